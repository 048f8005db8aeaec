/*
 * Checks audio hashing, stream probing, tag reading and hash stamping on real files in temporary
 * folders. The first tests build their bytes by hand and compare audio_sha256 with the hash of the
 * part that should count as audio, so they need no encoder. The AudioFiles fixture encodes a short
 * tone with ffmpeg, caches it for the process and hands out copies, which tests may edit through
 * TagLib or stamp. The stamping tests record the hash or the raw bytes first, call
 * stamp_audio_hash, then read the outcome back through stored_hash or straight from the file.
 */
#include "zadidevi/audiofile.hpp"

#include <gtest/gtest.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/xiphcomment.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "base/fsutil.hpp"

namespace zadidevi::audiofile {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The SHA-256 of `bytes`, computed through a file of just those bytes.
std::string sha_of(const TempDir& dir, const std::string& bytes) {
  // expected.bin is overwritten on each call and stays in the test's folder, so a test that lists
  // its folder can't use this helper.
  write_file(dir / "expected.bin", bytes);
  return base::fsutil::sha256_file(dir / "expected.bin");
}

// Gives the ten-byte ID3v2 header when size_bytes holds four bytes: marker, major version, a zero
// revision, flags, size. The size doesn't count these ten bytes.
std::string id3_header(const std::string& size_bytes, unsigned char major, unsigned char flags) {
  return std::string("ID3", 3) + static_cast<char>(major) + '\0' + static_cast<char>(flags) + size_bytes;
}

TEST(AudioHash, LeavesOutTheLeadingId3v2TagAndTheTrailingId3v1Block) {
  TempDir dir;
  const std::string audio = "\xFF\xFB\x90\xC0 audio frames";
  // The explicit length keeps the leading zero bytes, where a plain C string would end. Seven bits
  // count in each byte, so this reads as 2 * 128 + 1 = 257.
  const std::string size257("\x00\x00\x02\x01", 4);
  // 3 + 125 = 128 bytes, the fixed length of an ID3v1 block.
  const std::string id3v1 = "TAG" + std::string(125, 'v');
  struct Case {
    const char* name;
    std::string bytes;
    std::string hashed;
  };
  // The footer rows carry 267 filler bytes: 257 from the size plus a ten-byte footer, which the
  // flag announces even in a 2.3 header. 0x80 0x80 0x82 0x81 without the top bits is 257 again.
  // "ID3abcdef" has nine bytes, one short of a header, and the 127-byte row is one short of an
  // ID3v1 block, so both are hashed whole.
  const std::vector<Case> cases{
      {"empty", "", ""},
      {"short ID3 hashed whole", "ID3abcdef", "ID3abcdef"},
      {"size 257", id3_header(size257, 4, 0) + std::string(257, 't') + audio, audio},
      {"footer flag", id3_header(size257, 4, 0x10) + std::string(267, 't') + audio, audio},
      {"footer flag in 2.3", id3_header(size257, 3, 0x10) + std::string(267, 't') + audio, audio},
      {"high bits ignored", id3_header("\x80\x80\x82\x81", 4, 0) + std::string(257, 't') + audio, audio},
      {"size beyond the file", id3_header("\x00\x00\x7F\x7F", 4, 0) + audio, ""},
      {"ID3v1 block", audio + id3v1, audio},
      {"both tags", id3_header(size257, 4, 0) + std::string(257, 't') + audio + id3v1, audio},
      {"only a TAG block", id3v1, ""},
      {"127 bytes from TAG", "TAG" + std::string(124, 'v'), "TAG" + std::string(124, 'v')},
      {"a second ID3 tag is audio", audio + "ID3\x04" + audio, audio + "ID3\x04" + audio},
  };
  for (const auto& c : cases) {
    write_file(dir / "file.mp3", c.bytes);
    EXPECT_EQ(audio_sha256(dir / "file.mp3"), sha_of(dir, c.hashed)) << c.name;
  }
  // file.mp3 still holds the last row's bytes. The 32-byte digest is written as 64 hex characters.
  EXPECT_EQ(audio_sha256(dir / "file.mp3").size(), 64u);
  // An empty file has a valid hash of its own, so a missing one must throw to be told apart from
  // it.
  EXPECT_THROW(audio_sha256(dir / "missing.mp3"), std::system_error);
}

TEST(AudioHash, BigAudioIsHashedInChunks) {
  TempDir dir;
  // 3 MiB plus 12345 bytes, so the data doesn't end on a round block boundary.
  std::string audio(3 * (1 << 20) + 12345, '\0');
  // The pattern repeats every 251 bytes, which divides no power of two, so neighbouring
  // power-of-two blocks differ and swapping them would change the hash.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 31 % 251);
  // The tag takes 10 + 5 bytes, so the audio starts at offset 15 and not at an aligned position.
  write_file(dir / "big.mp3", id3_header(std::string("\x00\x00\x00\x05", 4), 4, 0) + "ttttt" + audio);
  EXPECT_EQ(audio_sha256(dir / "big.mp3"), sha_of(dir, audio));
}

class AudioFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so the bodies can rely on
    // ffmpeg.
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  // A copy of a tone made once per process for each format (tests change their copies).
  fs::path tone(const std::string& name, std::vector<std::string> codec, int rate = 44100, int channels = 2) {
    // Both statics outlive a single test, so tests with the same settings share one encoded
    // source.
    static TempDir made_dir("tessera-made-");
    static std::map<std::string, fs::path> made;
    // The key covers whatever changes the encoded bytes: extension, rate, channels and codec
    // arguments. The file's base name is left out, so a.flac and b.flac with equal settings share
    // a source.
    std::string key = fs::path(name).extension().string() + "-" + std::to_string(rate) + "-" + std::to_string(channels);
    for (const auto& arg : codec) key += "|" + arg;
    auto it = made.find(key);
    if (it == made.end()) {
      // Entries are not erased from the map, so its size gives an unused name: 0.mp3, then 1.wav,
      // and so on.
      const fs::path source = made_dir / (std::to_string(made.size()) + fs::path(name).extension().string());
      // codec is moved from here, so the key has to be built before this point.
      testing_support::make_tone(source, 440, 0.5, 0.5, {rate, channels, std::move(codec)});
      it = made.emplace(key, source).first;
    }
    // Overwriting lets a test ask for the same name again and get a fresh copy, as the stamping
    // loop does with stamp.mp3.
    fs::copy_file(it->second, dir / name, fs::copy_options::overwrite_existing);
    return dir / name;
  }
  TempDir dir;
};

std::vector<std::string> with_tags(std::vector<std::string> codec) {
  // The spaces around Song are there to be trimmed by basic_tags.
  const std::vector<std::string> tags{"-metadata", "title= Song ", "-metadata", "artist=Ann", "-metadata", "album=Blue",
                                      "-metadata", "genre=House",  "-metadata", "date=2019-05-03"};
  codec.insert(codec.end(), tags.begin(), tags.end());
  return codec;
}

TEST_F(AudioFiles, ProbeReadsStreamFacts) {
  struct Case {
    const char* name;
    fs::path path;
    int rate;
    int channels;
    int bitrate;  // -1: not checked exactly
  };
  // The exact WAV bitrate is 48000 samples * 16 bits * 1 channel = 768 kbit/s. The compressed
  // formats have no such fixed figure.
  const std::vector<Case> cases{
      {"mp3", tone("a.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}), 44100, 2, -1},
      {"wav", tone("a.wav", {"-c:a", "pcm_s16le"}, 48000, 1), 48000, 1, 768},
      {"flac", tone("a.flac", {"-c:a", "flac"}, 44100, 1), 44100, 1, -1},
      {"m4a", tone("a.m4a", {"-c:a", "aac", "-b:a", "96k"}, 48000, 2), 48000, 2, -1},
  };
  for (const auto& c : cases) {
    const auto info = probe(c.path);
    ASSERT_TRUE(info.has_value()) << c.name;
    EXPECT_EQ(info->sample_rate, c.rate) << c.name;
    EXPECT_EQ(info->channels, c.channels) << c.name;
    if (c.bitrate >= 0) {
      EXPECT_EQ(info->bitrate, c.bitrate) << c.name;
    }
    if (std::string(c.name) == "mp3") {
      EXPECT_NEAR(info->bitrate, 128, 13);  // the short file's average, frames plus tags
    }
    EXPECT_GT(info->bitrate, 0) << c.name;
    // The tolerance leaves room for the padding that lossy encoders add around the tone.
    EXPECT_NEAR(info->duration_s, 0.5, 0.1) << c.name;
    EXPECT_EQ(info->file_size, static_cast<std::int64_t>(fs::file_size(c.path))) << c.name;
  }
  write_file(dir / "notes.txt", "not audio");
  // The extension alone must not be enough: 300 letters hold no MPEG frame. With the missing file
  // and the folder below, it must give nullopt and not an exception.
  write_file(dir / "fake.mp3", std::string(300, 'x'));
  for (const fs::path& path : {dir / "notes.txt", dir / "missing.mp3", dir.path()}) {
    EXPECT_EQ(probe(path), std::nullopt) << path;
  }
}

TEST_F(AudioFiles, BasicTagsTakeTheFirstTrimmedValue) {
  // The date is kept whole under "year", not cut to 2019.
  const std::map<std::string, std::string> expected{
      {"title", "Song"}, {"artist", "Ann"}, {"album", "Blue"}, {"genre", "House"}, {"year", "2019-05-03"}};
  struct Case {
    const char* name;
    fs::path path;
  };
  const std::vector<Case> cases{
      {"mp3", tone("t.mp3", with_tags({"-c:a", "libmp3lame"}))},
      {"flac", tone("t.flac", with_tags({"-c:a", "flac"}))},
      {"m4a", tone("t.m4a", with_tags({"-c:a", "aac"}))},
      {"ogg", tone("t.ogg", with_tags({"-c:a", "libvorbis"}))},
  };
  for (const auto& c : cases) EXPECT_EQ(basic_tags(c.path), expected) << c.name;

  write_file(dir / "notes.txt", "not audio");
  EXPECT_TRUE(basic_tags(dir / "notes.txt").empty());
  EXPECT_TRUE(basic_tags(dir / "missing.flac").empty());
  EXPECT_TRUE(basic_tags(tone("bare.mp3", {"-c:a", "libmp3lame"})).empty());
}

TEST_F(AudioFiles, BasicTagsSkipABlankFirstValueAndNameGenres) {
  const fs::path flac = tone("two.flac", {"-c:a", "flac"}, 44100, 1);
  {
    TagLib::FLAC::File file(flac.c_str());
    auto* comment = file.xiphComment(true);
    // The last argument, false, appends a value and keeps the earlier ones, so TITLE ends up with
    // a blank value followed by "Second".
    comment->addField("TITLE", "  ", false);
    comment->addField("TITLE", "Second", false);
    comment->addField("artist", "Lower-case name", false);
    ASSERT_TRUE(file.save());
  }
  const auto tags = basic_tags(flac);
  // A blank first value drops the key altogether; the second value is not used in its place.
  EXPECT_EQ(tags.count("title"), 0u);
  EXPECT_EQ(tags.at("artist"), "Lower-case name");

  const fs::path mp3 = tone("genre.mp3", {"-c:a", "libmp3lame"});
  {
    TagLib::MPEG::File file(mp3.c_str());
    // addFrame hands the frame over to the tag, which deletes it, so there is no delete here.
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame("TCON", TagLib::String::UTF8);
    // 17 is the ID3v1 number for Rock, and basic_tags must return the name.
    frame->setText("17");
    file.ID3v2Tag(true)->addFrame(frame);
    ASSERT_TRUE(file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone));
  }
  EXPECT_EQ(basic_tags(mp3).at("genre"), "Rock");
}

// A 128-byte ID3v1 block with a title (ffmpeg writes none without an ID3v2 tag).
std::string id3v1_block(const std::string& title) {
  // Title and padding fill 125 bytes, then two zeros and the genre byte make 128. For "One" that
  // is 6 bytes of text and 119 zeros. Genre 255 means none set. A title above 30 characters would
  // run into the artist field.
  std::string block = "TAG" + title;
  block.resize(125, '\0');
  block += std::string("\0\0", 2) + static_cast<char>(255);
  return block;
}

fs::path with_id3v1(const fs::path& path, const std::string& title) {
  // The file is read in full before write_file is called, so rewriting the same path is fine.
  write_file(path, read_file(path) + id3v1_block(title));
  return path;
}

std::string stored_hash(const fs::path& path, int* count = nullptr, int* version = nullptr,
                        TagLib::String::Type* encoding = nullptr) {
  // Reads the AUDIO_SHA256 frame back through TagLib, apart from the code under test. If there is
  // no ID3v2 tag it returns an empty string and leaves the out parameters as they were, so callers
  // set starting values.
  TagLib::MPEG::File file(path.c_str(), false);
  auto* tag = file.ID3v2Tag();
  if (tag == nullptr) return "";
  if (version) *version = static_cast<int>(tag->header()->majorVersion());
  int found = 0;
  std::string value;
  // The loop goes on after a match so that count reveals duplicates; with several, the last value
  // is returned.
  for (auto* frame : tag->frameList("TXXX")) {
    auto* user = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
    if (user && user->description() == TagLib::String("AUDIO_SHA256")) {
      ++found;
      // TagLib puts the description first in the field list, so the value is at index 1.
      value = user->fieldList()[1].to8Bit(true);
      if (encoding) *encoding = user->textEncoding();
    }
  }
  if (count) *count = found;
  return value;
}

TEST_F(AudioFiles, StampKeepsTheTagVersionAndTheAudioHash) {
  struct Case {
    const char* name;
    std::vector<std::string> codec;
    int expected_version;
  };
  // Turns off both tag kinds that ffmpeg could write, leaving bare audio.
  const std::vector<std::string> bare{"-c:a", "libmp3lame", "-id3v2_version", "0", "-write_id3v1", "0"};
  const std::vector<Case> cases{
      {"2.4 tag", with_tags({"-c:a", "libmp3lame"}), 4},
      {"2.3 tag", {"-c:a", "libmp3lame", "-id3v2_version", "3", "-metadata", "title=Three"}, 3},
      {"no tag at all", bare, 4},
      {"only ID3v1", bare, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = tone("stamp.mp3", c.codec);
    // This row has the same codec arguments as the one before it; the appended block is what makes
    // it differ.
    if (std::string(c.name) == "only ID3v1") with_id3v1(path, "One");
    const std::string before = audio_sha256(path);
    stamp_audio_hash(path);
    int count = 0;
    int version = 0;
    // Starts as Latin1, which neither version expects, so an encoding that was not filled in fails
    // the check.
    TagLib::String::Type encoding = TagLib::String::Latin1;
    EXPECT_EQ(stored_hash(path, &count, &version, &encoding), before);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(version, c.expected_version);
    // 2.3 has no UTF-8: the text goes as UTF-16 with a byte-order mark.
    EXPECT_EQ(encoding, c.expected_version == 4 ? TagLib::String::UTF8 : TagLib::String::UTF16);
    EXPECT_EQ(audio_sha256(path), before);
    // Looks at the raw header bytes, so the version check doesn't rest on TagLib alone.
    EXPECT_EQ(read_file(path).substr(0, 4), std::string("ID3") + static_cast<char>(c.expected_version));
    // Stamping again must replace the frame, not add a second one, and must store the same hash.
    stamp_audio_hash(path);
    EXPECT_EQ(stored_hash(path, &count), before);
    EXPECT_EQ(count, 1);
  }
  // The tag made from an ID3v1 block carries its fields.
  const fs::path only_v1 = with_id3v1(tone("v1.mp3", bare), "One");
  const std::string before = audio_sha256(only_v1);
  stamp_audio_hash(only_v1);
  EXPECT_EQ(audio_sha256(only_v1), before);
  // The block is the last 128 bytes, so its marker and title must still stand there after the
  // stamp.
  EXPECT_EQ(read_file(only_v1).substr(read_file(only_v1).size() - 128, 6), "TAGOne");
  TagLib::MPEG::File file(only_v1.c_str(), false);
  ASSERT_NE(file.ID3v2Tag(), nullptr);
  EXPECT_EQ(file.ID3v2Tag()->title().to8Bit(true), "One");
  EXPECT_TRUE(file.hasID3v1Tag());
}

TEST_F(AudioFiles, TagEditsLeaveTheAudioHashAlone) {
  const fs::path path = with_id3v1(tone("edit.mp3", with_tags({"-c:a", "libmp3lame"})), "Short");
  const std::string before = audio_sha256(path);
  const std::string bytes_before = read_file(path);
  {
    TagLib::MPEG::File file(path.c_str());
    // The long title makes the tag grow and pushes the audio to a later offset; the short one
    // further down covers the opposite edit. The hash must hold in both cases.
    file.ID3v2Tag(true)->setTitle(TagLib::String(std::string(5000, 'L'), TagLib::String::UTF8));
    file.ID3v1Tag(true)->setArtist("Someone");
    ASSERT_TRUE(file.save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone));
  }
  // Without this check the test would also pass if the save had changed nothing.
  ASSERT_NE(read_file(path), bytes_before);
  EXPECT_EQ(audio_sha256(path), before);
  {
    TagLib::MPEG::File file(path.c_str());
    file.ID3v2Tag(true)->setTitle("x");
    ASSERT_TRUE(file.save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone));
  }
  EXPECT_EQ(audio_sha256(path), before);
}

TEST_F(AudioFiles, StampRefusesFilesThatAreNoMp3) {
  const fs::path flac_named_mp3 = dir / "flac.mp3";
  fs::copy_file(tone("b.flac", {"-c:a", "flac"}, 44100, 1), flac_named_mp3);
  write_file(dir / "text.mp3", std::string(500, 'x'));
  // flac.mp3 has the right extension but the wrong content, so the refusal has to look at the
  // data. A file that exists but isn't MP3 gives StampError and keeps its bytes, while a missing
  // one gives system_error.
  const std::vector<fs::path> files{tone("a.flac", {"-c:a", "flac"}, 44100, 1), tone("a.wav", {"-c:a", "pcm_s16le"}, 48000, 1),
                                    flac_named_mp3, dir / "text.mp3"};
  for (const fs::path& path : files) {
    const std::string before = read_file(path);
    EXPECT_THROW(stamp_audio_hash(path), StampError) << path;
    EXPECT_EQ(read_file(path), before) << path;
  }
  EXPECT_THROW(stamp_audio_hash(dir / "missing.mp3"), std::system_error);
}

// Makes the final rename fail, as a full disk or a yanked drive would.
struct FailingRename : base::fsutil::FileOps {
  // Only the rename is replaced; the other operations keep the behaviour of FileOps, so the stamp
  // runs normally up to this step.
  void rename(const fs::path&, const fs::path&) override {
    throw std::system_error(std::make_error_code(std::errc::io_error), "rename");
  }
};

TEST_F(AudioFiles, AFailedStampLeavesTheFileUntouched) {
  const fs::path path = tone("keep.mp3", with_tags({"-c:a", "libmp3lame"}));
  const std::string before = read_file(path);
  FailingRename ops;
  EXPECT_THROW(stamp_audio_hash(path, ops), std::system_error);
  EXPECT_EQ(read_file(path), before);
  std::vector<std::string> names;
  // keep.mp3 must be the sole entry, which shows that no temporary file is left behind. The cached
  // tone lives in another folder and doesn't appear here.
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"keep.mp3"});
}

TEST(AudioHashFrame, AddReplacesAnEarlierFrame) {
  TempDir dir;
  write_file(dir / "a.mp3", "some audio");
  // The tag lives in memory and belongs to no file; add_audio_hash takes only the audio from the
  // path. a.mp3 has no tags, so its hash covers all ten bytes.
  TagLib::ID3v2::Tag tag;
  tag.addFrame(new TagLib::ID3v2::UserTextIdentificationFrame("AUDIO_SHA256", TagLib::StringList("old")));
  tag.addFrame(new TagLib::ID3v2::UserTextIdentificationFrame("OTHER", TagLib::StringList("kept")));
  add_audio_hash(tag, dir / "a.mp3");
  int count = 0;
  for (auto* frame : tag.frameList("TXXX")) {
    auto* user = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
    if (user->description() == "AUDIO_SHA256") {
      ++count;
      EXPECT_EQ(user->fieldList()[1].to8Bit(true), sha_of(dir, "some audio"));
      EXPECT_EQ(user->textEncoding(), TagLib::String::UTF8);
    }
  }
  EXPECT_EQ(count, 1);
  // One new hash frame plus OTHER: the replacement goes by description, not by the frame ID that
  // both share.
  EXPECT_EQ(tag.frameList("TXXX").size(), 2u);
  TagLib::ID3v2::Tag untouched;
  // The hash has to be computed before the tag is changed, or a failed read would leave a partial
  // edit.
  EXPECT_THROW(add_audio_hash(untouched, dir / "missing.mp3"), std::system_error);
  EXPECT_TRUE(untouched.frameList("TXXX").isEmpty());
}

}  // namespace
}  // namespace zadidevi::audiofile
