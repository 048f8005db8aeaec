// Tag saves against damaged, hostile and unusual files: each field stored under its exact
// frame, atom or comment name (read back from the bytes, not through TagLib), iTunes' own
// comment frames left alone, MP4 offset tables and RIFF/FORM sizes that do not fit refused,
// a save that would grow without bound abandoned, FIFOs never opened, protected files not
// replaced, extended attributes kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/copy_save.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "tag_inspect.hpp"
#include "tagfiles_fixture.hpp"
#include "tessera/tags/tagfiles.hpp"
#include "tessera/tags/tagfiles_internal.hpp"

namespace tagfiles = tessera::tagfiles;
namespace fs = std::filesystem;
using tagfiles_fixture::fresh_audio;
using testing_support::as_unprivileged;
using testing_support::read_file;
using testing_support::write_file;

namespace {

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Names of the entries of a folder (hidden ones included: a left-over copy is hidden).
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The message of the TagError `call` throws ("" when it throws none).
std::string tag_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const tagfiles::TagError& e) {
    return e.what();
  }
  return "";
}

const std::vector<std::pair<std::string, std::string>> kWritten = {
    {"artist", "Zaë Orbital"},   {"title", "Lumière Nocturne"}, {"album", "Cartographie Sud"},
    {"year", "2017"},            {"genre", "Minimal Techno"},   {"label", "Sillon Records"},
    {"comment", "Energy 6 warm-up"}};

tagfiles::Fields written_fields() {
  tagfiles::Fields out;
  for (const auto& [k, v] : kWritten) out.insert_or_assign(k, v);
  return out;
}

// ---------------------------------------------------------------------------------------
// Exact names, read from the bytes

struct NamesCase {
  std::string ext;
  std::map<std::string, std::string> names;  // field -> exact stored name
  std::string chunk;                          // the ID3 chunk's id in a RIFF/AIFF file
};

// A new ID3 tag is written as version 2.3, where the year has its own frame.
const std::map<std::string, std::string> kId3v23 = {
    {"artist", "TPE1"}, {"title", "TIT2"}, {"album", "TALB"}, {"year", "TYER"},
    {"genre", "TCON"},  {"label", "TPUB"}, {"comment", "COMM:"}};
const std::map<std::string, std::string> kMp4 = {
    {"artist", "©ART"}, {"title", "©nam"}, {"album", "©alb"}, {"year", "©day"},
    {"genre", "©gen"},  {"label", "----:com.apple.iTunes:LABEL"}, {"comment", "©cmt"}};
const std::map<std::string, std::string> kVorbis = {
    {"artist", "ARTIST"}, {"title", "TITLE"}, {"album", "ALBUM"}, {"year", "DATE"},
    {"genre", "GENRE"},   {"label", "ORGANIZATION"}, {"comment", "COMMENT"}};

class ExactNames : public tagfiles_fixture::AudioTest<::testing::TestWithParam<NamesCase>> {};

TEST_P(ExactNames, EachFieldIsStoredOnceUnderItsOwnName) {
  const NamesCase& c = GetParam();
  fs::path file = fresh_audio(dir_.path(), "names", c.ext);
  tagfiles::write_fields(file, written_fields());

  tag_inspect::Inspection seen = tag_inspect::inspect(file);
  for (const auto& [field, value] : kWritten) {
    const std::string& name = c.names.at(field);
    EXPECT_EQ(seen.names_of(value), std::vector<std::string>{name}) << field;
    EXPECT_EQ(seen.values(name), std::vector<std::string>{value}) << field;
  }
  if (c.names.at("artist") == "TPE1") {
    EXPECT_EQ(seen.id3_major, 3);
  }
  if (!c.chunk.empty()) {
    EXPECT_EQ(std::count(seen.chunks.begin(), seen.chunks.end(), c.chunk), 1);
    std::string other = c.chunk == "id3 " ? "ID3 " : "id3 ";
    EXPECT_EQ(std::count(seen.chunks.begin(), seen.chunks.end(), other), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(AllContainers, ExactNames,
                         ::testing::Values(NamesCase{".mp3", kId3v23, ""}, NamesCase{".wav", kId3v23, "id3 "},
                                           NamesCase{".aiff", kId3v23, "ID3 "}, NamesCase{".m4a", kMp4, ""},
                                           NamesCase{".flac", kVorbis, ""}, NamesCase{".ogg", kVorbis, ""},
                                           NamesCase{".opus", kVorbis, ""}),
                         [](const auto& param_info) { return param_info.param.ext.substr(1); });

class TagSaves : public tagfiles_fixture::AudioTest<> {};

// A tag read as 2.4 with frames stays 2.4, the year in the recording-time frame; one read as
// 2.3 stays 2.3 with its year frame.
TEST_F(TagSaves, Id3TagKeepsItsVersionAndTheYearFrameOfThatVersion) {
  struct Case {
    TagLib::ID3v2::Version version;
    int major;
    std::string year_frame;
    std::string other_year_frame;
  };
  for (const Case& c : {Case{TagLib::ID3v2::v4, 4, "TDRC", "TYER"}, Case{TagLib::ID3v2::v3, 3, "TYER", "TDRC"}}) {
    fs::path file = fresh_audio(dir_.path(), "v" + std::to_string(c.major), ".mp3");
    {
      TagLib::MPEG::File f(file.c_str());
      f.ID3v2Tag(true)->setArtist("Avant");
      f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, c.version);
    }
    ASSERT_EQ(tag_inspect::inspect(file).id3_major, c.major);
    tagfiles::write_fields(file, written_fields());
    tag_inspect::Inspection seen = tag_inspect::inspect(file);
    EXPECT_EQ(seen.id3_major, c.major);
    std::map<std::string, std::string> names = kId3v23;
    names["year"] = c.year_frame;
    for (const auto& [field, value] : kWritten)
      EXPECT_EQ(seen.names_of(value), std::vector<std::string>{names.at(field)}) << c.major << " " << field;
    EXPECT_TRUE(seen.values(c.other_year_frame).empty()) << c.major;
  }
}

// ID3 texts end at their first NUL: a value holding one is saved, and reads as its first part.
TEST_F(TagSaves, Id3ValueWithANulIsSavedUpToIt) {
  for (const std::string ext : {".mp3", ".wav", ".aiff"}) {
    fs::path file = fresh_audio(dir_.path(), "nul", ext);
    tagfiles::write_fields(file, tagfiles_fixture::fields({{"title", std::string("Avant\0Apr\xC3\xA8s", 12)}}));
    EXPECT_EQ(tagfiles::read_fields(file).at("title"), "Avant") << ext;
    EXPECT_EQ(tag_inspect::inspect(file).values("TIT2"), std::vector<std::string>{"Avant"}) << ext;
  }
}

// A tag in front of another container may end with a footer (ID3v2.4); the container after
// it is still recognised by its content, whatever the file is named.
TEST_F(TagSaves, ContainerAfterAnId3TagWithFooterIsRecognised) {
  fs::path flac = fresh_audio(dir_.path(), "source", ".flac");
  tagfiles::write_tags(flac, "Artiste FLAC", "Titre FLAC");
  const std::string header("ID3\x04\x00\x10\x00\x00\x00\x00", 10);  // empty tag, footer flag
  const std::string footer("3DI\x04\x00\x10\x00\x00\x00\x00", 10);
  fs::path file = dir_.path() / "nomme.mp3";
  write_file(file, header + footer + read_file(flac));
  EXPECT_EQ(tagfiles::read_tags(file), std::make_pair(std::string("Artiste FLAC"), std::string("Titre FLAC")));
}

// ---------------------------------------------------------------------------------------
// iTunes' comment frames

void add_comment(TagLib::ID3v2::Tag& tag, const std::string& description, const std::string& text) {
  auto* frame = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
  frame->setLanguage("eng");
  frame->setDescription(TagLib::String(description, TagLib::String::UTF8));
  frame->setText(TagLib::String(text, TagLib::String::UTF8));
  tag.addFrame(frame);
}

const std::vector<std::pair<std::string, std::string>> kItunesFrames = {
    {"iTunNORM", " 000002B1 00000289 00001A4E 000017C2 00000000"},
    {"iTunSMPB", " 00000000 00000210 00000A2C 0000000000027A14"},
    {"iTunPGAP", "0"},
    {"iTunes_CDDB_IDs", "11+1F5A+9B63"},
    {"iTunes_CDDB_1", "9A0B1C2D"}};

// An MP3 tagged as iTunes leaves it: its own COMM frames first, then the user's comment.
fs::path itunes_tagged(const fs::path& dir, const std::string& user_comment) {
  fs::path file = fresh_audio(dir, "itunes", ".mp3");
  TagLib::MPEG::File f(file.c_str());
  TagLib::ID3v2::Tag* tag = f.ID3v2Tag(true);
  for (const auto& [description, text] : kItunesFrames) add_comment(*tag, description, text);
  if (!user_comment.empty()) add_comment(*tag, "", user_comment);
  f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4);
  return file;
}

void expect_itunes_frames_kept(const fs::path& file) {
  tag_inspect::Inspection seen = tag_inspect::inspect(file);
  for (const auto& [description, text] : kItunesFrames)
    EXPECT_EQ(seen.values("COMM:" + description), std::vector<std::string>{text}) << description;
}

TEST_F(TagSaves, CommentSkipsItunesFramesOnRead) {
  EXPECT_EQ(tagfiles::read_fields(itunes_tagged(dir_.path() / "a", "Vrai commentaire")).at("comment"),
            "Vrai commentaire");
  EXPECT_EQ(tagfiles::read_fields(itunes_tagged(dir_.path() / "b", "")).at("comment"), "");
}

TEST_F(TagSaves, WritingTheCommentLeavesItunesFramesInPlace) {
  fs::path file = itunes_tagged(dir_.path(), "Ancien");
  tagfiles::write_fields(file, tagfiles_fixture::fields({{"comment", "Nouveau"}}));
  expect_itunes_frames_kept(file);
  EXPECT_EQ(tag_inspect::inspect(file).values("COMM:"), std::vector<std::string>{"Nouveau"});
  EXPECT_EQ(tagfiles::read_fields(file).at("comment"), "Nouveau");

  tagfiles::write_fields(file, tagfiles_fixture::fields({{"comment", ""}}));
  expect_itunes_frames_kept(file);
  EXPECT_TRUE(tag_inspect::inspect(file).values("COMM:").empty());
  EXPECT_EQ(tagfiles::read_fields(file).at("comment"), "");
}

// ---------------------------------------------------------------------------------------
// Damaged containers are refused for writing, untouched

// The position of the first "stco" atom's entry count in an MP4 file made by ffmpeg.
std::size_t stco_count_at(const std::string& bytes) {
  std::size_t type = bytes.find("stco");
  if (type == std::string::npos || type < 4) throw std::runtime_error("no stco atom");
  return type + 8;  // past the type, the version and the flags
}

void put_be32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}
void put_le32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint32_t get_be32(const std::string& bytes, std::size_t at) { return tag_inspect::detail::be(bytes, at); }

struct DamageCase {
  std::string name;
  std::string ext;
  std::function<void(std::string&)> damage;
  std::string reason;  // a part of the French reason
};

const std::vector<DamageCase>& damage_cases() {
  static const std::vector<DamageCase> cases = {
      {"stco_claims_four_billion", ".m4a",
       [](std::string& b) { put_be32(b, stco_count_at(b), 0xFFFFFFFFu); }, "« stco »"},
      {"stco_claims_one_more", ".m4a",
       [](std::string& b) {
         std::size_t at = stco_count_at(b);
         std::uint32_t atom = get_be32(b, at - 12);
         put_be32(b, at, (atom - 16) / 4 + 1);
       },
       "« stco »"},
      {"wav_cut_off", ".wav", [](std::string& b) { b.resize(b.size() - 1000); }, "taille RIFF"},
      {"wav_streamed", ".wav",
       [](std::string& b) {
         put_le32(b, 4, 0xFFFFFFFFu);
         std::size_t data = b.find("data");
         put_le32(b, data + 4, 0xFFFFFFFFu);
       },
       "taille RIFF"},
      {"wav_riff_one_short", ".wav", [](std::string& b) { put_le32(b, 4, static_cast<std::uint32_t>(b.size() - 8 - 2)); },
       "taille RIFF"},
      // One stray byte after an even-sized RIFF is not a pad byte.
      {"wav_one_stray_byte", ".wav", [](std::string& b) { b += '\0'; }, "taille RIFF"},
      {"aiff_cut_off", ".aiff", [](std::string& b) { b.resize(b.size() - 1000); }, "taille FORM"},
      {"aiff_form_too_large", ".aiff",
       [](std::string& b) { put_be32(b, 4, static_cast<std::uint32_t>(b.size() - 8 + 2)); }, "taille FORM"},
  };
  return cases;
}

class DamagedContainers : public tagfiles_fixture::AudioTest<::testing::TestWithParam<DamageCase>> {};

TEST_P(DamagedContainers, EverySaveIsRefusedAndTheFileLeftAsItWas) {
  const DamageCase& c = GetParam();
  fs::path file = fresh_audio(dir_.path(), "damaged", c.ext);
  std::string bytes = read_file(file);
  c.damage(bytes);
  write_file(file, bytes);
  const std::vector<std::string> before = entries_of(dir_.path());

  std::string written = tag_error_of([&] { tagfiles::write_fields(file, written_fields()); });
  EXPECT_TRUE(starts_with(written, "Écriture impossible : ")) << written;
  EXPECT_NE(written.find(c.reason), std::string::npos) << written;
  std::string cover = tag_error_of([&] { tagfiles::write_cover(file, "JPEG"); });
  EXPECT_TRUE(starts_with(cover, "Pochette impossible : ")) << cover;
  EXPECT_NE(cover.find(c.reason), std::string::npos) << cover;
  try {
    tagfiles::strip_junk(file);  // no tag block: nothing to save
  } catch (const tagfiles::TagError&) {
  }

  EXPECT_EQ(read_file(file), bytes);
  EXPECT_EQ(entries_of(dir_.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedContainers, ::testing::ValuesIn(damage_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// The same damage done to a file with a tag block: stripping is refused as well.
TEST_F(TagSaves, StrippingADamagedTaggedFileIsRefused) {
  fs::path file = fresh_audio(dir_.path(), "tagged", ".wav");
  tagfiles::write_fields(file, tagfiles_fixture::fields({{"comment", "www.promo.example"}}));
  std::string bytes = read_file(file);
  put_le32(bytes, 4, static_cast<std::uint32_t>(bytes.size() - 8 + 2));
  write_file(file, bytes);
  std::string message = tag_error_of([&] { tagfiles::strip_junk(file); });
  EXPECT_TRUE(starts_with(message, "Nettoyage impossible : ")) << message;
  EXPECT_NE(message.find("taille RIFF"), std::string::npos) << message;
  EXPECT_EQ(read_file(file), bytes);
}

// A well-formed WAV whose last chunk has an odd size ends with its pad byte: still written.
TEST_F(TagSaves, RiffSizeCountingThePadByteIsAccepted) {
  fs::path file = fresh_audio(dir_.path(), "odd", ".wav");
  std::string bytes = read_file(file);
  std::string odd = "LIST";
  odd += std::string("\x03\x00\x00\x00", 4);
  odd += "abc";
  odd += '\0';  // pad byte, not counted in the chunk size
  bytes += odd;
  put_le32(bytes, 4, static_cast<std::uint32_t>(bytes.size() - 8 - 1));
  write_file(file, bytes);
  tagfiles::write_tags(file, "Artiste", "Titre");
  EXPECT_EQ(tagfiles::read_tags(file), std::make_pair(std::string("Artiste"), std::string("Titre")));
}

// ---------------------------------------------------------------------------------------
// Growth bound

TEST_F(TagSaves, GuardedStreamRefusesToGrowPastItsLimit) {
  fs::path file = dir_.path() / "bytes.bin";
  write_file(file, std::string(100, 'a'));
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  tagfiles::detail::GuardedStream stream(fd, file.string(), false);
  stream.set_limit(110);
  stream.seek(95);
  stream.writeBlock(TagLib::ByteVector(15, 'b'));  // ends exactly at the limit
  EXPECT_EQ(stream.length(), 110);
  stream.seek(0);
  stream.writeBlock(TagLib::ByteVector(110, 'c'));  // overwrites, grows nothing
  stream.seek(100);
  EXPECT_THROW(stream.writeBlock(TagLib::ByteVector(11, 'd')), std::runtime_error);
  EXPECT_THROW(stream.insert(TagLib::ByteVector(1, 'e'), 0, 0), std::runtime_error);
  stream.insert(TagLib::ByteVector(5, 'f'), 0, 5);  // replaces as much as it adds
  EXPECT_THROW(stream.truncate(111), std::runtime_error);
  EXPECT_EQ(stream.length(), 110);
}

TEST_F(TagSaves, SaveGrowingBeyondTheMarginIsAbandoned) {
  fs::path file = fresh_audio(dir_.path(), "grow", ".mp3");
  const std::string before = read_file(file);
  const long long margin = tagfiles::detail::SAVE_GROWTH_MARGIN;
  auto append = [](long long n) {
    return [n](tagfiles::detail::Opened& copy) {
      copy.file->seek(0, TagLib::File::End);
      copy.file->writeBlock(TagLib::ByteVector(static_cast<unsigned>(n), '\0'));
    };
  };
  EXPECT_THROW(tagfiles::detail::change_through_copy(file, 0, append(margin + 1)), std::runtime_error);
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(entries_of(dir_.path()), std::vector<std::string>{"grow.mp3"});

  // The new tag bytes widen the bound by their own size.
  tagfiles::detail::change_through_copy(file, 1000, append(margin + 1000));
  EXPECT_EQ(fs::file_size(file), before.size() + static_cast<std::size_t>(margin) + 1000);
}

// ---------------------------------------------------------------------------------------
// Not regular files

TEST_F(TagSaves, FifoNamedLikeAudioIsSkippedByScansAndRefusedByEveryOperation) {
  fs::path real = fresh_audio(dir_.path(), "vrai", ".mp3");
  fs::path fifo = dir_.path() / "piege.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);

  std::vector<tagfiles::ScanRow> rows = tagfiles::scan_folder(dir_.path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "vrai.mp3");
  rows = tagfiles::scan_files({fifo.string(), real.string()});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "vrai.mp3");

  for (const auto& [what, call] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"read", [&] { tagfiles::read_fields(fifo); }},
           {"write", [&] { tagfiles::write_fields(fifo, written_fields()); }},
           {"strip", [&] { tagfiles::strip_junk(fifo); }},
           {"cover", [&] { tagfiles::write_cover(fifo, "JPEG"); }}}) {
    std::string message = tag_error_of(call);
    EXPECT_TRUE(starts_with(message, "Fichier illisible : ")) << what << ": " << message;
    EXPECT_NE(message.find("fichier ordinaire"), std::string::npos) << what << ": " << message;
  }
  EXPECT_FALSE(tagfiles::has_cover(fifo));
  EXPECT_EQ(tagfiles::read_dj_tags(fifo), tagfiles::DjMarks{});
  EXPECT_THROW(base::fsutil::save_through_copy(fifo, [](const fs::path&) {}), std::runtime_error);

  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// ---------------------------------------------------------------------------------------
// Permissions and extended attributes

// Root may write anything, so the refusal shows only as an unprivileged user: as root the
// body runs as nobody, in a folder of its own that nobody can reach.
TEST_F(TagSaves, FileTheProcessCannotWriteIsNotReplaced) {
  std::string why_not;
  const auto folder = testing_support::unprivileged_dir(why_not);
  if (!folder) GTEST_SKIP() << why_not;
  const fs::path& dir = folder->path();
  fs::path file = fresh_audio(dir, "protege", ".mp3");
  fs::path open_file = fresh_audio(dir, "ouvert", ".mp3");
  ::chmod(dir.c_str(), 0777);  // the folder would let the rename through
  ::chmod(file.c_str(), 0444);
  ::chmod(open_file.c_str(), 0666);
  const std::string before = read_file(file);

  int refused = as_unprivileged([&] {
    std::string message = tag_error_of([&] { tagfiles::write_fields(file, written_fields()); });
    if (!starts_with(message, "Écriture impossible : ")) return 1;
    if (message.find("protégé en écriture") == std::string::npos) return 2;
    return 0;
  });
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(read_file(file), before);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);

  // The same process may still save a file it can write.
  int saved = as_unprivileged([&] {
    try {
      tagfiles::write_tags(open_file, "Artiste", "Titre");
      return tagfiles::read_tags(open_file).second == "Titre" ? 0 : 3;
    } catch (const std::exception&) {
      return 4;
    }
  });
  EXPECT_EQ(saved, 0);
  EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"ouvert.mp3", "protege.mp3"}));
}

TEST_F(TagSaves, SavesKeepExtendedAttributes) {
  fs::path file = fresh_audio(dir_.path(), "attrs", ".flac");
  const std::string colour = "bleu\x01\x02";
  if (::setxattr(file.c_str(), "user.tessera.colour", colour.data(), colour.size(), 0) != 0)
    GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
  ASSERT_EQ(::setxattr(file.c_str(), "user.tessera.empty", "", 0, 0), 0);

  tagfiles::write_fields(file, written_fields());
  tagfiles::write_cover(file, "JPEG-BYTES");
  tagfiles::strip_junk(file);

  std::string value(64, '\0');
  ssize_t size = ::getxattr(file.c_str(), "user.tessera.colour", value.data(), value.size());
  ASSERT_GE(size, 0) << std::strerror(errno);
  value.resize(static_cast<std::size_t>(size));
  EXPECT_EQ(value, colour);
  EXPECT_EQ(::getxattr(file.c_str(), "user.tessera.empty", nullptr, 0), 0);
  EXPECT_EQ(tagfiles::read_fields(file).at("album"), "Cartographie Sud");
}

}  // namespace
