// The seven tag fields in every container: written, read back, removed, and the versions,
// frames and names the files end with.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include <taglib/aifffile.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>

#include "tessera/tags/tagfiles.hpp"
#include "tessera/tags/tagfiles_internal.hpp"
#include "tagfiles_fixture.hpp"

namespace tagfiles = tessera::tagfiles;
namespace fs = std::filesystem;
using tagfiles_fixture::fields;
using tagfiles_fixture::fresh_audio;
using tagfiles_fixture::id3_major;
using tagfiles_fixture::kFormats;
using testing_support::TempDir;

namespace {


// Turns the fields into a plain list of pairs, so that a comparison covers their order as well as
// their values.
std::vector<std::pair<std::string, std::string>> as_pairs(const tagfiles::Fields& f) {
  return {f.begin(), f.end()};
}

// The marker `<absent>` keeps a missing frame apart from one with an empty text. With several
// frames of one id, the first is read.
std::string frame_text(const TagLib::ID3v2::Tag& tag, const char* id) {
  auto list = tag.frameList(id);
  return list.isEmpty() ? std::string("<absent>") : list.front()->toString().to8Bit(true);
}

// Runs each test below once per extension in `kFormats`, so an expectation written here must hold
// for ID3, MP4 and Vorbis comments alike.
class TagFormats : public tagfiles_fixture::AudioTest<::testing::TestWithParam<std::string>> {};

// The values are chosen to come back unchanged from each container: no blanks at the ends, which
// writing trims, and a bare year, since ID3 2.3 cannot hold a year and month without a day.
// Accents and the umbrella sign check the text encoding.
const tagfiles::Fields kAll = fields({{"artist", "Nova Ash"},
                                      {"title", "Dawn Çà ☂"},
                                      {"album", "Horizons"},
                                      {"year", "2019"},
                                      {"genre", "Deep House"},
                                      {"label", "Étoile Records"},
                                      {"comment", "8A - Energy 6"}});

TEST_P(TagFormats, WrittenFieldsReadBackInOrder) {
  fs::path file = fresh_audio(dir_.path(), "song", GetParam());
  tagfiles::write_fields(file, kAll);
  EXPECT_EQ(as_pairs(tagfiles::read_fields(file)), as_pairs(kAll));
  EXPECT_EQ(tagfiles::read_tags(file), std::make_pair(std::string("Nova Ash"), std::string("Dawn Çà ☂")));
}

// Reading an untagged file is not an error: the seven names are there with empty values, which is
// why other tests can call `at` without looking first.
TEST_P(TagFormats, FileWithoutTagReadsSevenEmptyFields) {
  fs::path file = fresh_audio(dir_.path(), "bare", GetParam());
  tagfiles::Fields read = tagfiles::read_fields(file);
  // Stops here on a wrong size, because the loop below uses its counter as an index into `FIELDS`.
  ASSERT_EQ(read.size(), 7u);
  std::size_t i = 0;
  for (const auto& [name, value] : read) {
    EXPECT_EQ(name, tagfiles::FIELDS[i++]);
    EXPECT_EQ(value, "") << name;
  }
}

// Empty and blank values both mean removal, and a no-break space counts as blank. A name outside
// the seven, `bpm`, is ignored without an error, and fields that are not mentioned stay.
TEST_P(TagFormats, EmptyOrBlankValueRemovesOnlyThatField) {
  fs::path file = fresh_audio(dir_.path(), "song", GetParam());
  tagfiles::write_fields(file, kAll);
  tagfiles::write_fields(file, fields({{"album", ""}, {"comment", " \u00a0 "}, {"bpm", "128"}}));
  tagfiles::Fields expected = kAll;
  expected.insert_or_assign("album", "");
  expected.insert_or_assign("comment", "");
  EXPECT_EQ(as_pairs(tagfiles::read_fields(file)), as_pairs(expected));
}

TEST_P(TagFormats, WriteOfOneFieldLeavesTheOthers) {
  fs::path file = fresh_audio(dir_.path(), "song", GetParam());
  tagfiles::write_fields(file, kAll);
  // The trimming goes beyond ASCII: the no-break space and the line separator U+2028 are cut from
  // the ends just like ordinary blanks.
  tagfiles::write_tags(file, "  Other Artist ", "\u00a0New Title\u2028");
  tagfiles::Fields expected = kAll;
  expected.insert_or_assign("artist", "Other Artist");
  expected.insert_or_assign("title", "New Title");
  EXPECT_EQ(as_pairs(tagfiles::read_fields(file)), as_pairs(expected));
}

// A save that replaces the file by a copy would give it the copy's permissions unless they are
// carried over. Mode 640 is set first so that a loss would show.
TEST_P(TagFormats, SaveKeepsTheAudioAndTheFileMode) {
  fs::path file = fresh_audio(dir_.path(), "song", GetParam());
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  tagfiles::write_fields(file, kAll);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // No temporary copy is left beside the file.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  // The file still opens as audio of its kind.
  EXPECT_NO_THROW(tagfiles::read_fields(file));
}

// A failing rename shows that the save is made on a copy: the original stays as it was.
struct FailingRename : base::fsutil::FileOps {
  // Only the rename fails; the other operations are inherited unchanged, so a save gets as far as
  // this last step.
  void rename(const fs::path&, const fs::path&) override {
    throw std::system_error(std::make_error_code(std::errc::io_error), "rename");
  }
};

// Goes through the three writing operations with a failing rename. Each must report a `TagError`,
// leave the bytes alone and clean up its copy. The hash is taken after the first, successful
// write, so it stands for a tagged file.
TEST_P(TagFormats, FailedSaveLeavesTheOriginalUntouched) {
  fs::path file = fresh_audio(dir_.path(), "keep", GetParam());
  tagfiles::write_fields(file, kAll);
  std::string before = base::fsutil::sha256_file(file);
  FailingRename failing;
  {
    // Replaces the file operations until the block ends. `failing` is declared outside so that it
    // outlives the object holding it, and the checks after the block run with the normal
    // operations again.
    tessera::tagfiles::detail::ScopedFileOps seam(failing);
    try {
      tagfiles::write_fields(file, fields({{"title", "Changed"}}));
      ADD_FAILURE() << "no error";
    } catch (const tagfiles::TagError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Écriture impossible : ", 0), 0u) << e.what();
    }
    // The fields hold no advertising, yet an error is expected: a tagged file is saved again even
    // when nothing is removed, so the strip reaches the rename too.
    EXPECT_THROW(tagfiles::strip_junk(file), tagfiles::TagError);
    EXPECT_THROW(tagfiles::write_cover(file, "img"), tagfiles::TagError);
  }
  EXPECT_EQ(base::fsutil::sha256_file(file), before);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary copy was left behind";
}

INSTANTIATE_TEST_SUITE_P(AllContainers, TagFormats, ::testing::ValuesIn(kFormats),
                         [](const auto& test_info) { return test_info.param.substr(1); });

class TagFiles : public tagfiles_fixture::AudioTest<> {};

// Makes an MP3 whose ID3 tag has the given major version and frames.
fs::path mp3_with_tag(const fs::path& dir, const std::string& stem, int major,
                      const std::function<void(TagLib::ID3v2::Tag&)>& fill) {
  fs::path file = fresh_audio(dir, stem, ".mp3");
  TagLib::MPEG::File f(file.c_str());
  fill(*f.ID3v2Tag(true));
  // Writes the ID3v2 tag alone, in the version asked for, and drops other tags, so what a test
  // reads back can only come from the frames it added.
  f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers,
         major == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate);
  return file;
}

// Several texts go into one frame as a list, not into several frames. The tag owns the frame once
// it is added.
void add_text(TagLib::ID3v2::Tag& tag, const char* id, const std::vector<std::string>& texts) {
  auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
  TagLib::StringList list;
  for (const auto& t : texts) list.append(TagLib::String(t, TagLib::String::UTF8));
  frame->setText(list);
  tag.addFrame(frame);
}

void add_comment(TagLib::ID3v2::Tag& tag, const char* lang, const char* desc, const char* text) {
  auto* frame = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
  frame->setLanguage(lang);
  frame->setDescription(desc);
  frame->setText(TagLib::String(text, TagLib::String::UTF8));
  tag.addFrame(frame);
}

// A version already in the file is kept, and a new tag is written as 2.3.
TEST_F(TagFiles, Id3VersionIsKeptAsTheRuleSays) {
  struct Case {
    const char* name;
    int major_before;  // 0: no tag at all
    bool with_frame;
    int major_after;
  };
  const Case cases[] = {
      {"no tag", 0, false, 3},
      {"2.4 with frames", 4, true, 4},
      {"2.3 with frames", 3, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = c.major_before == 0
                        ? fresh_audio(dir_.path(), c.name, ".mp3")
                        : mp3_with_tag(dir_.path(), c.name, c.major_before,
                                       [](TagLib::ID3v2::Tag& t) { add_text(t, "TPE1", {"Someone"}); });
    // Checks the starting point first: if the helper had saved another version, a right result
    // below would prove nothing.
    ASSERT_EQ(id3_major(file), c.major_before);
    tagfiles::write_fields(file, fields({{"title", "Song"}}));
    EXPECT_EQ(id3_major(file), c.major_after);
    EXPECT_EQ(tagfiles::read_fields(file).at("title"), "Song");
  }
}

// Starts without a tag, where the first write must choose 2.3, then has TagLib convert the tag to
// 2.4 and writes again. The second write must keep 2.4.
TEST_F(TagFiles, Id3VersionOfAiffAndWavIsKeptToo) {
  for (const char* ext : {".aiff", ".wav"}) {
    SCOPED_TRACE(ext);
    fs::path file = fresh_audio(dir_.path(), "riff", ext);
    tagfiles::write_fields(file, fields({{"artist", "A"}}));
    EXPECT_EQ(id3_major(file), 3);  // a new tag is saved as 2.3
    {
      // Closed at the end of this block, before the version is read from the disk.
      std::unique_ptr<TagLib::File> f;
      if (std::string(ext) == ".aiff") {
        auto* a = new TagLib::RIFF::AIFF::File(file.c_str());
        a->save(TagLib::ID3v2::v4);
        f.reset(a);
      } else {
        auto* w = new TagLib::RIFF::WAV::File(file.c_str());
        // `StripNone` leaves the other tags of the WAV in place, so only the ID3 version changes.
        w->save(TagLib::RIFF::WAV::File::AllTags, TagLib::File::StripNone, TagLib::ID3v2::v4);
        f.reset(w);
      }
    }
    ASSERT_EQ(id3_major(file), 4);
    tagfiles::write_fields(file, fields({{"title", "T"}}));
    EXPECT_EQ(id3_major(file), 4);
    // Index 0 is the artist, the first of the seven fields; it must survive both the conversion
    // and the write of another field.
    EXPECT_EQ(as_pairs(tagfiles::read_fields(file))[0].second, "A");
  }
}

// Reading takes the first COMM frame whatever its language or description. Writing replaces both
// frames by one, in English and with no description, so the French note is gone afterwards. An
// empty value removes the frames altogether.
TEST_F(TagFiles, CommentFramesReadTheFirstAndWriteOneInEnglish) {
  fs::path file = mp3_with_tag(dir_.path(), "comm", 4, [](TagLib::ID3v2::Tag& t) {
    add_comment(t, "fra", "note", "Premier");
    add_comment(t, "eng", "", "Second");
  });
  EXPECT_EQ(tagfiles::read_fields(file).at("comment"), "Premier");

  tagfiles::write_fields(file, fields({{"comment", "Nouveau"}}));
  {
    TagLib::MPEG::File f(file.c_str());
    auto list = f.ID3v2Tag()->frameList("COMM");
    ASSERT_EQ(list.size(), 1u);
    auto* c = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(list.front());
    EXPECT_EQ(c->language(), TagLib::ByteVector("eng"));
    EXPECT_EQ(c->description(), TagLib::String());
    EXPECT_EQ(c->text().to8Bit(true), "Nouveau");
  }
  tagfiles::write_fields(file, fields({{"comment", ""}}));
  TagLib::MPEG::File f(file.c_str());
  EXPECT_TRUE(f.ID3v2Tag()->frameList("COMM").isEmpty());
}

TEST_F(TagFiles, TextFrameWithSeveralTextsReadsTheFirstAndIsRewrittenWithOne) {
  fs::path file = mp3_with_tag(dir_.path(), "multi", 4,
                               [](TagLib::ID3v2::Tag& t) { add_text(t, "TPE1", {"First", "Second"}); });
  EXPECT_EQ(tagfiles::read_fields(file).at("artist"), "First");
  tagfiles::write_fields(file, fields({{"artist", "Only"}}));
  TagLib::MPEG::File f(file.c_str());
  auto list = f.ID3v2Tag()->frameList("TPE1");
  ASSERT_EQ(list.size(), 1u);
  // Counts the texts inside the frame as well as the frames: a write that changed only the first
  // text would leave `Second` behind.
  EXPECT_EQ(dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(list.front())->fieldList().size(), 1u);
  EXPECT_EQ(frame_text(*f.ID3v2Tag(), "TPE1"), "Only");
}

// The stored T between date and time is read as a blank, and a shorter date is not filled up.
TEST_F(TagFiles, RecordingTimeReadsRendered) {
  struct Case {
    const char* stored;
    const char* read;
  };
  const Case cases[] = {
      {"2019-05-12T10:30", "2019-05-12 10:30"},
      {"2019", "2019"},
      {"2019-05", "2019-05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    fs::path file = mp3_with_tag(dir_.path(), "time", 4, [&](TagLib::ID3v2::Tag& t) { add_text(t, "TDRC", {c.stored}); });
    EXPECT_EQ(tagfiles::read_fields(file).at("year"), c.read);
  }
}

// The parts are read one after another and padded, the year to four digits and the others to two:
// `2019/5/2 7:3` gives `2019-05-02 07:03`. The first part that is empty or no number ends the
// result, so `2019-xx-12` loses its day as well. A run of blanks is one separator, whereas two
// dashes enclose an empty part.
TEST(TagTimestamp, RenderingStopsAtTheFirstMissingOrNonNumericPart) {
  struct Case {
    const char* stored;
    const char* rendered;
  };
  const Case cases[] = {
      {"2019-05-12T10:30:05", "2019-05-12 10:30:05"},
      {"2019/5/2 7:3", "2019-05-02 07:03"},
      {"2019.05.12  10", "2019-05-12 10"},
      {"805", "0805"},
      {"2019-xx-12", "2019"},
      {"abcd", ""},
      {"", ""},
      {"2019--05", "2019"},
  };
  for (const auto& c : cases) EXPECT_EQ(tagfiles::detail::render_timestamp(c.stored), c.rendered) << c.stored;
}

// Year and label each have two possible names. With both present, DATE wins over YEAR and
// ORGANIZATION over LABEL, and a write drops the other one. With one present, the write keeps that
// name, so programs that look for it still find the value.
TEST_F(TagFiles, VorbisNamesKeepTheNameAlreadyUsed) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> stored;
    const char* read_year;
    const char* read_label;
    std::vector<const char*> present_after;  // upper case, as the comment block lists them
    std::vector<const char*> absent_after;
  };
  const Case cases[] = {
      {"date and year", {{"DATE", "2001"}, {"YEAR", "1999"}}, "2001", "", {"DATE"}, {"YEAR"}},
      {"year alone", {{"YEAR", "1999"}}, "1999", "", {"YEAR"}, {"DATE"}},
      {"label under its second name", {{"LABEL", "Disques"}}, "", "Disques", {"LABEL"}, {"ORGANIZATION"}},
      {"organization before label", {{"LABEL", "Second"}, {"ORGANIZATION", "First"}}, "", "First", {"ORGANIZATION"},
       {"LABEL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = fresh_audio(dir_.path(), "names", ".flac");
    {
      TagLib::FLAC::File f(file.c_str());
      // `false` adds the value without replacing one stored under the same name.
      for (const auto& [k, v] : c.stored) f.xiphComment(true)->addField(k, TagLib::String(v), false);
      f.save();
    }
    tagfiles::Fields read = tagfiles::read_fields(file);
    EXPECT_EQ(read.at("year"), c.read_year);
    EXPECT_EQ(read.at("label"), c.read_label);
    tagfiles::write_fields(file, fields({{"year", "2024"}, {"label", "Maison"}}));
    TagLib::FLAC::File f(file.c_str());
    for (const char* name : c.present_after) EXPECT_TRUE(f.xiphComment()->contains(name)) << name;
    for (const char* name : c.absent_after) EXPECT_FALSE(f.xiphComment()->contains(name)) << name;
    EXPECT_EQ(tagfiles::read_fields(file).at("year"), "2024");
  }
}

// With no earlier name to keep, the year goes to DATE and the label to ORGANIZATION, the same
// names that win when both are present.
TEST_F(TagFiles, NewVorbisFieldsGoUnderTheFirstName) {
  fs::path file = fresh_audio(dir_.path(), "names", ".ogg");
  tagfiles::write_fields(file, fields({{"year", "2020"}, {"label", "Maison"}, {"comment", "Hi"}}));
  TagLib::Ogg::Vorbis::File f(file.c_str());
  EXPECT_TRUE(f.tag()->contains("DATE"));
  EXPECT_TRUE(f.tag()->contains("ORGANIZATION"));
  EXPECT_TRUE(f.tag()->contains("COMMENT"));
  EXPECT_FALSE(f.tag()->contains("YEAR"));
}

TEST_F(TagFiles, Mp4LabelIsAFreeformItemOfUtf8Bytes) {
  fs::path file = fresh_audio(dir_.path(), "label", ".m4a");
  tagfiles::write_fields(file, fields({{"label", "Étoile ♪"}}));
  TagLib::MP4::File f(file.c_str());
  ASSERT_TRUE(f.tag()->contains("----:com.apple.iTunes:LABEL"));
  // Read through TagLib directly, so a wrong encoding that writing and reading shared would still
  // show.
  TagLib::MP4::Item item = f.tag()->item("----:com.apple.iTunes:LABEL");
  EXPECT_EQ(item.toStringList().front().to8Bit(true), "Étoile ♪");
  EXPECT_EQ(tagfiles::read_fields(file).at("label"), "Étoile ♪");
}

// The level must consist of digits alone: a leading blank, a sign or a decimal point gives 0,
// which also stands for no level. The key is handed back as stored, blanks included.
TEST_F(TagFiles, DjMarksComeFromId3FramesOnly) {
  struct Case {
    const char* name;
    const char* level;  // nullptr: no frame
    const char* key;
    tagfiles::DjMarks expected;
  };
  const Case cases[] = {
      {"level seven", "7", "8A", {7, "8A"}},
      {"level with blank", " 7", "8A", {0, "8A"}},
      {"signed level", "+7", "", {0, ""}},
      {"decimal level", "7.0", nullptr, {0, ""}},
      {"key untrimmed", "10", " 11B ", {10, " 11B "}},
      {"no frames", nullptr, nullptr, {0, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = mp3_with_tag(dir_.path(), "marks", 4, [&](TagLib::ID3v2::Tag& t) {
      // The title gives the tag a frame even in the case where level and key are both null.
      add_text(t, "TIT2", {"x"});
      if (c.level) t.addFrame(new TagLib::ID3v2::UserTextIdentificationFrame("EnergyLevel", TagLib::StringList(c.level)));
      if (c.key) add_text(t, "TKEY", {c.key});
    });
    EXPECT_EQ(tagfiles::read_dj_tags(file), c.expected);
  }
  fs::path flac = fresh_audio(dir_.path(), "marks", ".flac");
  EXPECT_EQ(tagfiles::read_dj_tags(flac), (tagfiles::DjMarks{0, ""}));
  // A missing file gives the same empty marks and no exception, unlike `read_fields`.
  EXPECT_EQ(tagfiles::read_dj_tags(dir_ / "missing.mp3"), (tagfiles::DjMarks{0, ""}));
}

// The old values live in the ID3v1 tag alone. Writing the title creates a 2.3 tag that must also
// take over the artist, and the ID3v1 tag stays and gets the new title, so readers of either tag
// see the same.
TEST_F(TagFiles, Id3v1OnlyFileReadsItsFieldsAndIsSavedAs23) {
  fs::path file = fresh_audio(dir_.path(), "v1", ".mp3");
  {
    TagLib::MPEG::File f(file.c_str());
    f.ID3v1Tag(true)->setArtist("Old Artist");
    f.ID3v1Tag(true)->setTitle("Old Title");
    // Saving only ID3v1 and stripping the rest makes sure that no ID3v2 tag is there; the version
    // argument has no effect, as no ID3v2 tag is written.
    f.save(TagLib::MPEG::File::ID3v1, TagLib::File::StripOthers, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate);
  }
  EXPECT_EQ(tagfiles::read_tags(file), std::make_pair(std::string("Old Artist"), std::string("Old Title")));
  tagfiles::write_fields(file, fields({{"title", "New Title"}}));
  EXPECT_EQ(id3_major(file), 3);
  EXPECT_EQ(tagfiles::read_tags(file), std::make_pair(std::string("Old Artist"), std::string("New Title")));
  TagLib::MPEG::File f(file.c_str());
  ASSERT_TRUE(f.hasID3v1Tag());
  EXPECT_EQ(f.ID3v1Tag()->title().to8Bit(true), "New Title");
}

// ---- refused input: the error of the text, the file unchanged ----

struct BadInput {
  const char* name;
  // Creates the bad file in the folder it is given and returns its path; each case gets a folder
  // of its own.
  std::function<fs::path(const fs::path& dir)> make;
  const char* message_prefix;
};

std::string write_bytes(const fs::path& file, const std::string& bytes) {
  testing_support::write_file(file, bytes);
  return bytes;
}

// Runs reading, writing, stripping and cover writing on each bad file. Each must throw a
// `TagError` with the expected beginning, and the hash after the four shows that none touched the
// file.
TEST_F(TagFiles, BadInputIsRefusedAndLeftUnchanged) {
  const BadInput cases[] = {
      {"zero-length mp3", [](const fs::path& d) { write_bytes(d / "empty.mp3", ""); return d / "empty.mp3"; },
       "Fichier illisible : "},
      {"zero-length flac", [](const fs::path& d) { write_bytes(d / "empty.flac", ""); return d / "empty.flac"; },
       "Fichier illisible : "},
      {"text under an audio name",
       [](const fs::path& d) { write_bytes(d / "notes.m4a", "just some notes, not audio\n"); return d / "notes.m4a"; },
       "Fichier illisible : "},
      {"unknown format", [](const fs::path& d) { write_bytes(d / "notes.txt", "hello"); return d / "notes.txt"; },
       "Format audio non pris en charge."},
      {"truncated flac",
       [](const fs::path& d) {
         fs::path f = fresh_audio(d, "cut", ".flac");
         // A FLAC file starts with a 4-byte marker, a 4-byte block header and 34 bytes of stream
         // information, so 20 bytes end inside that first block.
         fs::resize_file(f, 20);
         return f;
       },
       "Fichier illisible : "},
      {"truncated ogg",
       [](const fs::path& d) {
         fs::path f = fresh_audio(d, "cut", ".ogg");
         // An Ogg page header takes at least 27 bytes, so 40 bytes cut the first page in the
         // middle of the identification header.
         fs::resize_file(f, 40);
         return f;
       },
       "Fichier illisible : "},
      {"truncated m4a",
       [](const fs::path& d) {
         fs::path f = fresh_audio(d, "cut", ".m4a");
         // 32 bytes end before the `moov` box is complete, the one that describes the track and
         // holds the tags.
         fs::resize_file(f, 32);
         return f;
       },
       "Fichier illisible : "},
      {"id3 tag larger than the file",
       [](const fs::path& d) {
         // A tag header claiming 200 MB followed by a few bytes.
         std::string header = std::string("ID3\x04\x00\x00", 6) + std::string("\x7f\x7f\x7f\x7f", 4);
         // Four 7F bytes are the largest syncsafe size, 2^28 - 1 or 268,435,455 bytes, claimed
         // here by the tag and again by its frame. The length 11 covers id, size, flags and
         // encoding byte. `abc` is added separately, as its letters would otherwise extend the
         // hexadecimal escape.
         write_bytes(d / "huge.mp3", header + std::string("TIT2\x7f\x7f\x7f\x7f\x00\x00\x03", 11) + "abc");
         return d / "huge.mp3";
       },
       "Fichier illisible : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path file = c.make(dir.path());
    std::string before = base::fsutil::sha256_file(file);
    for (int op = 0; op < 4; ++op) {
      try {
        switch (op) {
          case 0: tagfiles::read_fields(file); break;
          case 1: tagfiles::write_fields(file, fields({{"title", "x"}})); break;
          case 2: tagfiles::strip_junk(file); break;
          case 3: tagfiles::write_cover(file, "jpeg"); break;
        }
        // Reached only when the call returned; an exception of another type is not caught here and
        // fails the test by itself.
        ADD_FAILURE() << "operation " << op << " did not throw";
      } catch (const tagfiles::TagError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(c.message_prefix, 0), 0u) << op << ": " << e.what();
      }
    }
    EXPECT_EQ(base::fsutil::sha256_file(file), before);
    // The two lookups that only answer a question do not throw on a bad file: they report no cover
    // and no marks.
    EXPECT_FALSE(tagfiles::has_cover(file));
    EXPECT_EQ(tagfiles::read_dj_tags(file), (tagfiles::DjMarks{0, ""}));
  }
}

// A missing path and a folder fail alike. The message must name the path, and the error must carry
// its underlying cause.
TEST_F(TagFiles, MissingFileOrFolderIsUnreadable) {
  for (const fs::path& p : {dir_ / "missing.mp3", dir_.path()}) {
    try {
      tagfiles::read_fields(p);
      ADD_FAILURE() << "no error for " << p;
    } catch (const tagfiles::TagError& e) {
      std::string m = e.what();
      EXPECT_EQ(m.rfind("Fichier illisible : ", 0), 0u) << m;
      EXPECT_NE(m.find(p.string()), std::string::npos) << m;
      EXPECT_TRUE(e.cause() != nullptr);
    }
  }
}

// The container is recognised by its content and not by its name, for writing too. Opening the
// result as FLAC shows that the save did not turn it into something else to suit `.mp3`.
TEST_F(TagFiles, WrongExtensionIsReadByContent) {
  fs::path flac = fresh_audio(dir_.path(), "real", ".flac");
  fs::path named_mp3 = dir_ / "real-flac.mp3";
  fs::rename(flac, named_mp3);
  tagfiles::write_fields(named_mp3, fields({{"title", "Inside"}}));
  EXPECT_EQ(tagfiles::read_fields(named_mp3).at("title"), "Inside");
  TagLib::FLAC::File f(named_mp3.c_str());
  ASSERT_TRUE(f.isValid());
  EXPECT_EQ(f.xiphComment()->title().to8Bit(true), "Inside");
}

// E9 is an accented e in Latin-1 but no complete character in UTF-8. It becomes one U+FFFD, the
// bytes EF BF BD, and the text around it is kept.
TEST_F(TagFiles, InvalidUtf8InAValueIsStoredWithReplacementCharacters) {
  fs::path file = fresh_audio(dir_.path(), "bad", ".mp3");
  tagfiles::write_fields(file, fields({{"title", std::string("Caf\xe9 Noir")}}));
  EXPECT_EQ(tagfiles::read_fields(file).at("title"), "Caf\xEF\xBF\xBD Noir");
}

// The save ends in a rename, and a rename onto the link's own path would replace the link by a
// file and leave the target with its old tags. The link must therefore be resolved first.
TEST_F(TagFiles, SaveThroughALinkReplacesTheTargetAndKeepsTheLink) {
  fs::path file = fresh_audio(dir_.path(), "target", ".mp3");
  fs::path link = dir_ / "link.mp3";
  fs::create_symlink(file, link);
  tagfiles::write_fields(link, fields({{"title", "Via link"}}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(tagfiles::read_fields(file).at("title"), "Via link");
}

// Each thread has a file of its own, MP3 and FLAC in turn, so the test covers state shared inside
// the library and not two writers on one file.
TEST_F(TagFiles, ConcurrentWritesToDifferentFiles) {
  std::vector<fs::path> files;
  for (int i = 0; i < 6; ++i) files.push_back(fresh_audio(dir_.path(), "f" + std::to_string(i), i % 2 ? ".flac" : ".mp3"));
  std::vector<std::thread> threads;
  // `i` is captured by value because the loop changes it while the threads run; the list of files
  // is captured by reference and must not grow any more.
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] { tagfiles::write_tags(files[static_cast<std::size_t>(i)], "Artist " + std::to_string(i), "Title"); });
  // The threads must be finished before the files are read, and before `files` goes out of scope.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(tagfiles::read_fields(files[i]).at("artist"), "Artist " + std::to_string(i));
}

}  // namespace

namespace {

// Writes an ASCII label that is easy to find in the raw file, then damages it there, since writing
// through the library would already replace the bad bytes.
TEST_F(TagFiles, Mp4LabelBytesThatAreNotUtf8ReadWithReplacementCharacters) {
  fs::path file = fresh_audio(dir_.path(), "badlabel", ".m4a");
  tagfiles::write_fields(file, fields({{"label", "QQZZ-label"}}));
  std::string bytes = base::fsutil::read_file(file);
  std::size_t pos = bytes.find("QQZZ-label");
  ASSERT_NE(pos, std::string::npos);
  // Two bytes are exchanged for two, so the sizes stored in the MP4 boxes stay right. FF and FE
  // never occur in UTF-8, and each gives one replacement character.
  bytes.replace(pos, 2, "\xff\xfe");
  testing_support::write_file(file, bytes);
  EXPECT_EQ(tagfiles::read_fields(file).at("label"), "\xEF\xBF\xBD\xEF\xBF\xBDZZ-label");
}

}  // namespace

namespace {

// The same value can come back differently from the two versions, hence two expected columns. ID3
// 2.3 has no UTF-8, so the headphones sign has to pass through UTF-16 as a pair of units. It also
// splits the date into year, day with month, and time, so `2019-05` keeps only its year there. The
// genre `13` must stay text and not turn into the name with that number in the ID3v1 list.
TEST_F(TagFiles, AwkwardValuesSurviveEveryId3Version) {
  struct Case {
    const char* field;
    const char* value;
    const char* read_as_23;
    const char* read_as_24;
  };
  const Case cases[] = {
      {"title", "Headphones \xF0\x9F\x8E\xA7 night", "Headphones \xF0\x9F\x8E\xA7 night", "Headphones \xF0\x9F\x8E\xA7 night"},
      {"genre", "13", "13", "13"},
      {"genre", "Drum & Bass / Jungle", "Drum & Bass / Jungle", "Drum & Bass / Jungle"},
      {"year", "2019-05-12T10:30", "2019-05-12 10:30", "2019-05-12 10:30"},
      {"year", "2019-05", "2019", "2019-05"},
      {"artist", "A\u00a0B", "A\u00a0B", "A\u00a0B"},
  };
  for (const auto& c : cases) {
    for (int major : {3, 4}) {
      SCOPED_TRACE(std::string(c.field) + " " + c.value + " v2." + std::to_string(major));
      // The album frame is there so that a tag of the wanted version exists; on an untagged file
      // the write would choose 2.3 by itself.
      fs::path file = mp3_with_tag(dir_.path(), "awk", major, [](TagLib::ID3v2::Tag& t) { add_text(t, "TALB", {"x"}); });
      tagfiles::write_fields(file, fields({{c.field, c.value}}));
      EXPECT_EQ(id3_major(file), major);
      EXPECT_EQ(tagfiles::read_fields(file).at(c.field), major == 3 ? c.read_as_23 : c.read_as_24);
    }
  }
}

}  // namespace
