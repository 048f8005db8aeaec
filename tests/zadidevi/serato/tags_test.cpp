/*
 * Checks how cues, loops and beat grids are stored in audio files and read back, mostly by writing
 * to a short generated tone and then looking at it through read_tags or directly through TagLib.
 * Raw TagLib handles that prepare a file live in inner blocks, so the file is saved and closed
 * before the library opens it. The same cues can stand in two records, Markers2 and the older
 * Markers_, and merge_v1 settles what each contributes. write_tags may also fill in the Markers2
 * it is given, so the expected values often come from a fresh sample_markers() and not from the
 * object passed in.
 */
#include "zadidevi/serato/tags.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <taglib/aifffile.h>
#include <taglib/flacfile.h>
#include <taglib/generalencapsulatedobjectframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include "base/copy_save.hpp"
#include "base/fsutil.hpp"
#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/tags/tagfiles_fixture.hpp"
#include "zadidevi/audiofile.hpp"

namespace fs = std::filesystem;
using namespace zadidevi::serato;
using tagfiles_fixture::fresh_audio;
using tagfiles_fixture::id3_major;

namespace {

// Two fixtures over one base, because a parameterised suite needs a TestWithParam parent; both get
// their temporary folder dir_ from AudioTest.
class SeratoTags : public tagfiles_fixture::AudioTest<::testing::Test> {};
class SeratoTagFormats : public tagfiles_fixture::AudioTest<::testing::TestWithParam<std::string>> {};

// An MP3 whose first frame carries no Xing/Info header (so no decoder offset for Serato).
fs::path mp3_without_xing(const fs::path& dir, const std::string& stem) {
  testing_support::AudioFormat format = tagfiles_fixture::format_for(".mp3");
  // Switching off the ID3v2 tag as well leaves a file of bare MPEG frames, which a test below
  // relies on when it puts its own hand-made tag in front.
  format.codec_args.insert(format.codec_args.end(), {"-write_xing", "0", "-id3v2_version", "0"});
  fs::path out = dir / (stem + ".mp3");
  testing_support::make_tone(out, 440.0, 0.25, 0.5, format);
  return out;
}

// A kind is either a plain suffix or the one special name ".mp3 without Xing", which must be
// caught first because it is no suffix the fixture could turn into a format.
fs::path audio(const fs::path& dir, const std::string& stem, const std::string& kind) {
  if (kind == ".mp3 without Xing") return mp3_without_xing(dir, stem);
  return fresh_audio(dir, stem, kind);
}

// The values cover the edge cases of a round trip: slots with gaps (0, 3, 6 and 0, 5), empty
// names, one locked and one unlocked loop. Cue 6 lies outside the slots that Markers_ decides, so
// it survives only if it is taken from Markers2.
Markers2 sample_markers() {
  Markers2 m;
  m.cues = {SeratoCue{0, 1000, 0xCC0000, "Intro"}, SeratoCue{3, 64000, 0x00CC00, ""},
            SeratoCue{6, 90000, 0x0000CC, "late"}};
  m.loops = {SeratoLoop{0, 2000, 6000, 0x27AAE1, true, "L1"}, SeratoLoop{5, 7000, 9000, 0x27AAE1, false, ""}};
  m.track_colour = 0xFF99FF;
  m.bpm_locked = true;
  return m;
}
// The two markers agree with each other: 64 beats between 0.5 s and 30.5 s are 64 beats in 30 s,
// which is 128 BPM. Only the last marker carries a tempo, and the ones before it carry a beat
// count.
const std::vector<GridMarker> kGrid{GridMarker{0.5, std::nullopt, 64}, GridMarker{30.5, 128.0, std::nullopt}};

// Gives the descriptions in the order of the tag's frames, so a test can check order and
// duplicates as well as presence. The cast to a reference throws if a GEOB frame was not parsed as
// one, which fails the test.
std::vector<std::string> geob_descriptions(TagLib::ID3v2::Tag& tag) {
  std::vector<std::string> out;
  for (auto* frame : tag.frameList("GEOB"))
    out.push_back(dynamic_cast<TagLib::ID3v2::GeneralEncapsulatedObjectFrame&>(*frame).description().to8Bit(true));
  return out;
}

// Collects every AUDIO_SHA256 frame, not just the first, so that a duplicate shows up as a second
// element.
std::vector<std::string> hash_frames(TagLib::ID3v2::Tag& tag) {
  std::vector<std::string> out;
  for (auto* frame : tag.frameList("TXXX")) {
    auto& txxx = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame&>(*frame);
    // For a user text frame TagLib keeps the description at index 0 of the field list, so the
    // value starts at index 1.
    if (txxx.description() == "AUDIO_SHA256") out.push_back(txxx.fieldList()[1].to8Bit(true));
  }
  return out;
}

// The tag takes ownership of the frame once it is added, so the frame must not be deleted here.
void add_geob(TagLib::ID3v2::Tag& tag, const std::string& description, const std::string& data) {
  auto* frame = new TagLib::ID3v2::GeneralEncapsulatedObjectFrame();
  frame->setDescription(description);
  // The explicit length keeps zero bytes inside binary payloads; a plain C string would end at the
  // first one.
  frame->setObject(TagLib::ByteVector(data.data(), static_cast<unsigned int>(data.size())));
  tag.addFrame(frame);
}

}  // namespace

// Runs once per container: an untagged file, a full write, then a smaller write over it. The
// second write shows that old loops, colour and grid do not linger.
TEST_P(SeratoTagFormats, WrittenTagsReadBack) {
  fs::path file = audio(dir_.path(), "song", GetParam());
  // A default SeratoTrackTags has nothing set, so this also checks that found is false before the
  // first write.
  EXPECT_EQ(read_tags(file), SeratoTrackTags{});

  Markers2 written = sample_markers();
  write_tags(file, written, kGrid);
  SeratoTrackTags back = read_tags(file);
  EXPECT_TRUE(back.found);
  // Compared with a new sample, not with the written object, because write_tags receives that
  // object by reference and can change it.
  EXPECT_EQ(back.markers, sample_markers());
  if (GetParam() == ".ogg") {
    EXPECT_TRUE(back.grid.empty());  // Ogg files carry no grid
  } else {
    EXPECT_EQ(back.grid, kGrid);
  }

  // An empty grid removes the file's grid; the markers are replaced, not added to.
  Markers2 fewer;
  fewer.cues = {SeratoCue{1, 500, 0xCC8800, "one"}};
  write_tags(file, fewer, {});
  SeratoTrackTags after = read_tags(file);
  EXPECT_EQ(after.markers.cues, fewer.cues);
  EXPECT_TRUE(after.markers.loops.empty());
  EXPECT_FALSE(after.markers.track_colour.has_value());
  EXPECT_TRUE(after.grid.empty());
}

INSTANTIATE_TEST_SUITE_P(Containers, SeratoTagFormats,
                         ::testing::Values(".mp3", ".mp3 without Xing", ".aiff", ".wav", ".flac", ".m4a", ".ogg"),
                         [](const auto& case_info) {
                           // Test names may hold only letters, digits and underscores, and must
                           // differ from each other. ".mp3 without Xing" therefore loses its dot
                           // and becomes "mp3_without_Xing".
                           std::string name = case_info.param.substr(1);
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

// The grid field is planted by hand. An empty grid removes the stored grid in other containers,
// but here the field must survive, since Ogg grids are neither written nor cleared.
TEST_F(SeratoTags, OggKeepsAGridFieldItNeverWrites) {
  fs::path file = fresh_audio(dir_.path(), "song", ".ogg");
  {
    TagLib::Ogg::Vorbis::File f(file.c_str());
    f.tag()->addField("SERATO_BEATGRID", "kept");
    f.save();
  }
  Markers2 m = sample_markers();
  write_tags(file, m, {});
  TagLib::Ogg::Vorbis::File f(file.c_str());
  EXPECT_EQ(f.tag()->fieldListMap()["SERATO_BEATGRID"].front(), "kept");
  const std::string text = f.tag()->fieldListMap()["SERATO_MARKERS2"].front().to8Bit(true);
  // The base64 text is stored without its padding, which is why it is decoded below with the
  // lenient decoder.
  EXPECT_EQ(text.find('='), std::string::npos);
  EXPECT_EQ(text.find("YXBwbGljYXRpb2"), std::string::npos);  // no "application/..." prefix
  EXPECT_EQ(parse_markers2_payload(b64decode_lenient(text)), sample_markers());
}

// Entries such as FLIP are ones this code does not interpret, so losing them on a write would
// destroy data. An empty list from the caller means "keep what the file has", and a non-empty one
// replaces it.
TEST_F(SeratoTags, EntriesOfOtherNamesAreCarriedOverOnlyWhenTheCallerHasNone) {
  fs::path file = fresh_audio(dir_.path(), "song", ".flac");
  Markers2 first;
  first.other = {{"FLIP", "file's own"}};
  write_tags(file, first, {});

  Markers2 without;
  write_tags(file, without, {});
  // The entries found in the file are also copied into the caller's object, so after the call it
  // describes what was really written.
  EXPECT_EQ(without.other, first.other);
  EXPECT_EQ(read_tags(file).markers.other, first.other);

  Markers2 with;
  with.other = {{"FLIP", "caller's"}};
  write_tags(file, with, {});
  EXPECT_EQ(read_tags(file).markers.other, with.other);
}

// An existing 2.3 or 2.4 tag keeps its version, and a file without a tag gets 2.4.
TEST_F(SeratoTags, Mp3KeepsItsId3VersionAndGetsOneAudioHash) {
  struct Case {
    const char* what;
    int before;  // 0: no tag
    int after;
  };
  for (const Case& c : {Case{"no tag", 0, 4}, Case{"2.3", 3, 3}, Case{"2.4", 4, 4}}) {
    SCOPED_TRACE(c.what);
    fs::path file = fresh_audio(dir_.path(), std::string("v") + std::to_string(c.before), ".mp3");
    if (c.before) {
      TagLib::MPEG::File f(file.c_str());
      f.ID3v2Tag(true)->setTitle("t");
      f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone,
             c.before == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4);
    }
    Markers2 m = sample_markers();
    write_tags(file, m, kGrid);
    // The second write is deliberate: frames that were added instead of replaced would now appear
    // twice in the lists checked below.
    write_tags(file, m, kGrid);
    EXPECT_EQ(id3_major(file), c.after);
    TagLib::MPEG::File f(file.c_str());
    auto hashes = hash_frames(*f.ID3v2Tag());
    // The digest is computed again on the tagged file and must equal the one stored inside it.
    // That can hold only if the tag's own bytes do not count towards it.
    EXPECT_EQ(hashes, std::vector<std::string>{zadidevi::audiofile::audio_sha256(file)});
    EXPECT_EQ(geob_descriptions(*f.ID3v2Tag()),
              (std::vector<std::string>{"Serato Markers2", "Serato Markers_", "Serato BeatGrid"}));
  }
}

TEST_F(SeratoTags, AHandMadeId3v22TagBecomes23) {
  fs::path bare = mp3_without_xing(dir_.path(), "bare");
  // ID3v2.2: "TT2" frame of 6 bytes: encoding 0 then "Title".
  std::string frame = std::string("TT2") + std::string("\x00\x00\x06", 3) + std::string(1, '\0') + "Title";
  // The tag size is spread over four bytes of seven bits each. The frame is 3 + 3 + 1 + 5 = 12
  // bytes, below 128, so three zero bytes and one byte of value 12 are enough. A longer title
  // could need the other bytes too.
  std::string header = std::string("ID3\x02\x00\x00", 6) + std::string("\x00\x00\x00", 3) +
                       std::string(1, static_cast<char>(frame.size()));
  fs::path file = dir_.path() / "old.mp3";
  testing_support::write_file(file, header + frame + base::fsutil::read_file(bare));
  // Guards the premise: if the hand-made header were not recognised as 2.2, the checks after the
  // write would prove nothing.
  ASSERT_EQ(id3_major(file), 2);

  Markers2 m = sample_markers();
  write_tags(file, m, kGrid);
  EXPECT_EQ(id3_major(file), 3);
  EXPECT_EQ(read_tags(file).markers, sample_markers());
  TagLib::MPEG::File f(file.c_str());
  // The old three-letter TT2 frame must come through the conversion as the title.
  EXPECT_EQ(f.ID3v2Tag()->title(), "Title");
}

// Unlike MP3, these two containers do not keep their earlier version: a tag saved as 2.3 comes
// back as 2.4.
TEST_F(SeratoTags, AiffAndWavTagsAreSavedAs24) {
  for (const char* ext : {".aiff", ".wav"}) {
    fs::path file = fresh_audio(dir_.path(), "song", ext);
    if (std::string(ext) == ".aiff") {
      TagLib::RIFF::AIFF::File f(file.c_str());
      f.tag()->setTitle("t");
      f.save(TagLib::ID3v2::v3);
    } else {
      TagLib::RIFF::WAV::File f(file.c_str());
      f.ID3v2Tag()->setTitle("t");
      f.save(TagLib::RIFF::WAV::File::AllTags, TagLib::File::StripNone, TagLib::ID3v2::v3);
    }
    // Confirms that the preparation really left a 2.3 tag, otherwise the 2.4 found later would not
    // show a change.
    ASSERT_EQ(id3_major(file), 3) << ext;
    Markers2 m = sample_markers();
    write_tags(file, m, kGrid);
    EXPECT_EQ(id3_major(file), 4) << ext;
  }
}

// Descriptions are matched exactly, including case. The two "Serato Markers2" frames collapse into
// one, while the lower-case name and the overview frame are left alone. No grid frame is expected,
// because the grid passed in is empty.
TEST_F(SeratoTags, GeobFramesOfOneDescriptionBecomeOneAndOthersStay) {
  fs::path file = fresh_audio(dir_.path(), "song", ".mp3");
  {
    TagLib::MPEG::File f(file.c_str());
    auto* tag = f.ID3v2Tag(true);
    add_geob(*tag, "Serato Markers2", encode_markers2_id3(Markers2{}));
    add_geob(*tag, "Serato Markers2", encode_markers2_id3(Markers2{}));
    add_geob(*tag, "serato markers2", "not ours");
    add_geob(*tag, "Serato Overview", "overview");
    f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4);
  }
  Markers2 m = sample_markers();
  write_tags(file, m, {});
  TagLib::MPEG::File f(file.c_str());
  auto names = geob_descriptions(*f.ID3v2Tag());
  // Sorting makes the check independent of where new frames land among kept ones. In byte order
  // '2' comes before '_' and capitals before small letters, which gives the order below.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Serato Markers2", "Serato Markers_", "Serato Overview", "serato markers2"}));
}

// Neither path exists, so reaching the file system would give some other error than the one
// expected. Reading answers with empty tags, whereas writing refuses, since silently dropping
// markers would lose them.
TEST_F(SeratoTags, UnsupportedSuffixesAreRefusedWithoutOpeningTheFile) {
  EXPECT_EQ(read_tags(dir_.path() / "missing.opus"), SeratoTrackTags{});
  EXPECT_EQ(read_tags(dir_.path() / "noext"), SeratoTrackTags{});
  Markers2 m;
  try {
    write_tags(dir_.path() / "missing.opus", m, {});
    ADD_FAILURE() << "accepted";
  } catch (const zadidevi::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Serato tags are not supported for .opus files");
  }
  try {
    write_tags(dir_.path() / "noext", m, {});
    ADD_FAILURE() << "accepted";
  } catch (const zadidevi::InvalidValue& e) {
    // The two spaces are right: the suffix is empty and the message puts it between two spaces.
    EXPECT_STREQ(e.what(), "Serato tags are not supported for  files");
  }
  // Upper-case suffixes are handled as their lower-case forms.
  fs::path flac = fresh_audio(dir_.path(), "LOUD", ".flac");
  fs::path upper = dir_.path() / "LOUD.FLAC";
  fs::rename(flac, upper);
  // The assignment yields m itself, which gives write_tags the modifiable object it needs; a
  // temporary would not do.
  write_tags(upper, m = sample_markers(), {});
  EXPECT_EQ(read_tags(upper).markers, sample_markers());
}

// A read must not pass damaged data off as an untagged file, so it throws. A write replaces the
// damaged payload and so must not be stopped by it.
TEST_F(SeratoTags, UndecodablePayloadsFailTheReadButNotTheWrite) {
  fs::path file = fresh_audio(dir_.path(), "song", ".mp3");
  {
    TagLib::MPEG::File f(file.c_str());
    add_geob(*f.ID3v2Tag(true), "Serato Markers2", "\x01\x00garbage");
    f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4);
  }
  try {
    read_tags(file);
    ADD_FAILURE() << "accepted";
  } catch (const SeratoFormatError& e) {
    EXPECT_STREQ(e.what(), "unreadable Serato tags: unexpected Markers2 tag header");
  }
  Markers2 m = sample_markers();
  write_tags(file, m, kGrid);
  // The file can be read again, so the unreadable frame was replaced and not left beside the new
  // one.
  EXPECT_EQ(read_tags(file).markers, sample_markers());

  // A good Markers2 beside a bad grid: the whole read fails.
  {
    TagLib::MPEG::File f(file.c_str());
    auto* tag = f.ID3v2Tag();
    for (auto* frame : tag->frameList("GEOB"))
      if (dynamic_cast<TagLib::ID3v2::GeneralEncapsulatedObjectFrame&>(*frame).description() == "Serato BeatGrid")
        dynamic_cast<TagLib::ID3v2::GeneralEncapsulatedObjectFrame&>(*frame).setObject("\x00\x01");
    f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4);
  }
  EXPECT_THROW(read_tags(file), SeratoFormatError);
}

// A payload that ends too early is reported as ShortBuffer, so a caller that catches only
// SeratoFormatError must not count on seeing this case.
TEST_F(SeratoTags, AShortMarkers1PayloadIsAShortBufferNotAFormatError) {
  fs::path file = fresh_audio(dir_.path(), "song", ".wav");
  {
    TagLib::RIFF::WAV::File f(file.c_str());
    add_geob(*f.ID3v2Tag(), "Serato Markers_", "\x02\x05");
    f.save();
  }
  EXPECT_THROW(read_tags(file), ShortBuffer);
}

// The older record holds neither names nor loop colours. The names "x", "y" and "z" are lost and
// the loop's 0x123456 comes back as kLoopColour, while cue colours survive. The cues go in as
// slots 2, 0 and come out in slot order.
TEST_F(SeratoTags, Markers1AloneGivesItsCuesAndLoopsWithoutNames) {
  fs::path file = fresh_audio(dir_.path(), "song", ".aiff");
  Markers2 v1;
  v1.cues = {SeratoCue{2, 300, 0xCC0000, "x"}, SeratoCue{0, 100, 0x00CC00, "y"}};
  v1.loops = {SeratoLoop{1, 10, 20, 0x123456, true, "z"}};
  {
    TagLib::RIFF::AIFF::File f(file.c_str());
    add_geob(*f.tag(), "Serato Markers_", encode_markers1_id3(v1));
    f.save();
  }
  SeratoTrackTags tags = read_tags(file);
  EXPECT_TRUE(tags.found);
  EXPECT_EQ(tags.markers.cues, (std::vector<SeratoCue>{SeratoCue{0, 100, 0x00CC00, ""}, SeratoCue{2, 300, 0xCC0000, ""}}));
  EXPECT_EQ(tags.markers.loops, (std::vector<SeratoLoop>{SeratoLoop{1, 10, 20, kLoopColour, true, ""}}));
  // Track colour and BPM lock stay unset, not false or zero, so a caller can tell "not stored"
  // from a stored value.
  EXPECT_FALSE(tags.markers.track_colour.has_value());
  EXPECT_FALSE(tags.markers.bpm_locked.has_value());
}

// For cue slots 0 to 4 Markers_ has the last word: cue 0, absent from it, is dropped, and cue 3
// takes its position and colour but keeps the name "three". Cue 6 is outside that range and stays.
// For loops, a slot that is not named, such as 0, stays as it is. Loop 2 takes the new positions
// and lock but keeps its own colour and name, as Markers_ has neither.
TEST(SeratoMergeV1, Markers1DecidesItsCueSlotsAndTheLoopSlotsItNames) {
  Markers2 m;
  m.cues = {SeratoCue{0, 1, 1, "zero"}, SeratoCue{3, 2, 2, "three"}, SeratoCue{6, 3, 3, "six"}};
  m.loops = {SeratoLoop{0, 1, 2, 0x111111, false, "keep"}, SeratoLoop{2, 3, 4, 0x222222, false, "two"}};
  merge_v1(m, {{SeratoCue{3, 30, 0x333333, ""}}, {SeratoLoop{2, 50, 60, kLoopColour, true, ""}}});
  EXPECT_EQ(m.cues, (std::vector<SeratoCue>{SeratoCue{3, 30, 0x333333, "three"}, SeratoCue{6, 3, 3, "six"}}));
  EXPECT_EQ(m.loops, (std::vector<SeratoLoop>{SeratoLoop{0, 1, 2, 0x111111, false, "keep"},
                                              SeratoLoop{2, 50, 60, 0x222222, true, "two"}}));

  // Pins the border between the two records: with an empty Markers_, slot 4 is dropped and slot 5
  // is kept.
  Markers2 slots;
  slots.cues = {SeratoCue{4, 1, 1, ""}, SeratoCue{5, 2, 2, ""}};
  merge_v1(slots, {});
  EXPECT_EQ(slots.cues, (std::vector<SeratoCue>{SeratoCue{5, 2, 2, ""}}));
}

// Saving works on a copy that is renamed over the original, so a failure at that last step must
// leave the old bytes in place and no copy behind.
TEST_F(SeratoTags, AFailedSaveLeavesTheFileAsItWas) {
  // Only rename is overridden. The other file operations are inherited and really run, so the save
  // gets as far as its final step before failing.
  struct FailingRename : base::fsutil::FileOps {
    void rename(const fs::path&, const fs::path&) override {
      throw std::system_error(std::make_error_code(std::errc::io_error), "rename");
    }
  };
  for (const char* ext : {".mp3", ".flac", ".m4a"}) {
    fs::path file = fresh_audio(dir_.path(), "song", ext);
    Markers2 m = sample_markers();
    write_tags(file, m, kGrid);
    const std::string before = base::fsutil::read_file(file);
    FailingRename failing;
    // Must be declared after the object it uses, so that it is destroyed first. It also ends with
    // each pass, which lets the next container's first write succeed.
    base::fsutil::ScopedSaveOps seam(failing);
    Markers2 other;
    other.cues = {SeratoCue{1, 5, 0xCC0000, ""}};
    EXPECT_THROW(write_tags(file, other, {}), std::system_error) << ext;
    EXPECT_EQ(base::fsutil::read_file(file), before) << ext;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_.path())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{file.filename().string()}) << "no copy left behind";
    // The listing above expects exactly one file in the folder, so each pass has to clear its own
    // before the next.
    fs::remove(file);
  }
}

// 0x1000000 is one more than 0xFFFFFF, the largest value that fits in 24 bits. The error must come
// while the payloads are being built, before any byte of the file changes.
TEST_F(SeratoTags, APositionBeyondMarkers1RangeFailsBeforeTheFileIsTouched) {
  fs::path file = fresh_audio(dir_.path(), "song", ".mp3");
  const std::string before = base::fsutil::read_file(file);
  Markers2 m;
  m.cues = {SeratoCue{0, 0x1000000, 0xCC0000, ""}};
  EXPECT_THROW(write_tags(file, m, {}), RangeError);
  EXPECT_EQ(base::fsutil::read_file(file), before);
}

TEST_F(SeratoTags, OnlyTheFirstValueCountsAndTheMp4Markers1AtomIsNeverRead) {
  fs::path flac = fresh_audio(dir_.path(), "two", ".flac");
  Markers2 first;
  first.cues = {SeratoCue{0, 1, 0xCC0000, "first"}};
  Markers2 second;
  second.cues = {SeratoCue{0, 2, 0xCC0000, "second"}};
  {
    TagLib::FLAC::File f(flac.c_str());
    // The last argument, false, adds a value instead of replacing. Field names in these comments
    // ignore case, so both spellings end up as two values of one field, with "first" in front.
    f.xiphComment(true)->addField("serato_markers_v2", encode_markers2_b64(first), false);
    f.xiphComment(true)->addField("SERATO_MARKERS_V2", encode_markers2_b64(second), false);
    f.save();
  }
  EXPECT_EQ(read_tags(flac).markers, first);

  fs::path m4a = fresh_audio(dir_.path(), "only-v1", ".m4a");
  {
    TagLib::MP4::File f(m4a.c_str());
    f.tag()->setItem("----:com.serato.dj:markers", TagLib::MP4::Item(TagLib::StringList(encode_markers1_mp4(first))));
    f.save();
  }
  // The result equals an untagged file, found included: in MP4 the older record does not even
  // count as a sign of Serato tags.
  EXPECT_EQ(read_tags(m4a), SeratoTrackTags{});
}
