// The files a scan takes, the unknown files of a folder, and the audio facts of a file.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/intake/intake.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;
using namespace tessera;

// Only the last path component is kept and the order is untouched, so comparing the result checks
// the sorting as well as the choice of files.
std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const auto& path : paths) names.push_back(path.filename().string());
  return names;
}

// Folder names sort by byte value, capitals before small letters: "._x.wav", "A.flac", "UP.MP3",
// "b.mp3". The file in "sub" is left out because the folder is not descended into. "track." and
// ".mp3" have no usable extension, as a leading dot starts a name for std::filesystem, while
// "._x.wav" does end in one. "UP.MP3" shows that the extension's case does not matter.
TEST(CandidateFiles, FolderFilesSortedThenDroppedFilesOnce) {
  TempDir dir;
  const fs::path drop = dir / "drop";
  for (const char* name : {"b.mp3", "A.flac", "notes.txt", "sub/c.mp3", "UP.MP3", "track.", ".mp3", "._x.wav"}) {
    write_file(drop / name, "x");
  }
  write_file(dir / "loose.ogg", "x");
  write_file(dir / "loose.doc", "x");
  // Six entries add a single name. b.mp3 is already taken from the folder, and its "//./" spelling
  // must be recognised as the same file; the second loose.ogg is a repeat, loose.doc has the wrong
  // extension and missing.mp3 does not exist.
  const std::vector<std::string> dropped = {
      (dir / "loose.ogg").string(), (drop / "b.mp3").string(), (drop.string() + "//./b.mp3"),
      (dir / "loose.doc").string(), (dir / "missing.mp3").string(), (dir / "loose.ogg").string()};
  const auto chosen = intake::candidate_files(dropped, drop.string());
  EXPECT_EQ(names_of(chosen),
            (std::vector<std::string>{"._x.wav", "A.flac", "UP.MP3", "b.mp3", "loose.ogg"}));
}

TEST(CandidateFiles, EmptyOrFileFolderAddsNothing) {
  TempDir dir;
  write_file(dir / "a.mp3", "x");
  struct Case {
    std::optional<std::string> folder;
  };
  // No folder, an empty one, a path to a file and a path to nothing must each give an empty list
  // rather than throw.
  for (const Case& c : {Case{std::nullopt}, Case{std::string()}, Case{(dir / "a.mp3").string()},
                        Case{(dir / "nowhere").string()}}) {
    EXPECT_TRUE(intake::candidate_files({}, c.folder).empty()) << c.folder.value_or("<none>");
  }
}

TEST(CandidateFiles, HomeIsExpanded) {
  write_file(testing_support::test_home() / "intake-home" / "h.aiff", "x");
  // The tilde is used in both arguments and both lead to the same file, so a single entry is
  // expected, under its expanded path.
  const auto chosen = intake::candidate_files({"~/intake-home/h.aiff"}, std::string("~/intake-home"));
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], testing_support::test_home() / "intake-home" / "h.aiff");
}

// Folder files take their places before dropped ones, so 250 of each leave the dropped files only
// what remains under the limit: index 299 is 250 + 49, which is the loose f049.mp3.
TEST(CandidateFiles, AtMostMaxFilesFolderFirst) {
  TempDir dir;
  std::vector<std::string> dropped;
  for (int i = 0; i < 250; ++i) {
    char name[32];
    // The zero padding makes text order equal number order; without it "f10" would sort before
    // "f2" and the indexes checked below would not match.
    std::snprintf(name, sizeof name, "f%03d.mp3", i);
    write_file(dir / "folder" / name, "x");
    write_file(dir / "loose" / name, "x");
    dropped.push_back((dir / "loose" / name).string());
  }
  const auto chosen = intake::candidate_files(dropped, (dir / "folder").string());
  // Asserted rather than expected, since the fixed indexes below would read past the end of a
  // shorter list.
  ASSERT_EQ(chosen.size(), intake::MAX_FILES);
  EXPECT_EQ(chosen[0], dir / "folder" / "f000.mp3");
  EXPECT_EQ(chosen[249], dir / "folder" / "f249.mp3");
  EXPECT_EQ(chosen[250], dir / "loose" / "f000.mp3");
  EXPECT_EQ(chosen[299], dir / "loose" / "f049.mp3");
}

TEST(UnknownIn, LeavesOutWhatTheCollectionStoresInAnotherSpelling) {
  TempDir dir;
  const fs::path downloads = dir / "Downloads";
  // Of these five, only new.mp3 is both audio and absent from the library; readme.txt drops out by
  // its extension, and the é of "Café" is written here as one composed character.
  for (const char* name : {"new.mp3", "Known.mp3", "Caf\xC3\xA9.flac", "linked.wav", "readme.txt"}) {
    write_file(downloads / name, "x");
  }
  // The alias gives linked.wav a second path, so the library can hold it under a directory name
  // that differs from the one scanned.
  fs::create_directory_symlink(downloads, dir / "alias");
  rekordbox::Library library;
  // Stored in capitals while the disk has "Known.mp3": a comparison that minded case would report
  // the file as unknown.
  library.paths.insert_or_assign("1", (downloads / "KNOWN.MP3").string());
  // "Café" stored decomposed: e + combining acute accent.
  library.paths.insert_or_assign("2", (downloads / "Cafe\xCC\x81.flac").string());
  library.paths.insert_or_assign("3", (dir / "alias" / "linked.wav").string());
  EXPECT_EQ(names_of(intake::unknown_in(downloads, library)), (std::vector<std::string>{"new.mp3"}));
  EXPECT_TRUE(intake::unknown_in(dir / "absent", library).empty());
}

// A Camelot key is one or two digits and a letter A or B in either case. The digits are not held
// to 1-12: "13A" passes, while "123A" has one too many. Note names take a short mode such as "m",
// "min" or "maj"; a space anywhere, as in "A minor" or "8 A", refuses the text.
TEST(KeyText, CamelotAndNoteNamesOnly) {
  struct Case {
    const char* key;
    bool accepted;
  };
  for (const Case& c : {Case{"8A", true}, Case{"8a", true}, Case{"12B", true}, Case{"13A", true}, Case{"Am", true},
                        Case{"C#maj", true}, Case{"Ebmin", true}, Case{"Dmaj", true}, Case{"A minor", false},
                        Case{"8 A", false}, Case{"H", false}, Case{"", false}, Case{"123A", false}}) {
    EXPECT_EQ(intake::is_key_text(c.key), c.accepted) << c.key;
  }
}

TEST(AudioInfo, UnreadableFileGivesZeros) {
  TempDir dir;
  write_file(dir / "broken.mp3", "not audio at all");
  // All zeros is the answer for a file that cannot be read, and it is the same whether the content
  // is not audio or the file is absent.
  const intake::AudioFacts none{0, 0, 0, 0.0};
  EXPECT_EQ(intake::audio_info(dir / "broken.mp3"), none);
  EXPECT_EQ(intake::audio_info(dir / "absent.flac"), none);
}

TEST(AudioInfo, StreamFactsAndTempoTag) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  struct Case {
    const char* tbpm;
    double bpm;
  };
  int n = 0;
  // The tempo text is taken whole or not at all: surrounding spaces are allowed, but a comma, a
  // sign, an exponent or a missing leading digit gives 0.0. "1e2" is therefore neither 100 nor 1.
  for (const Case& c : {Case{" 128.00 ", 128.0}, Case{"128,5", 0.0}, Case{"-5", 0.0}, Case{"1e2", 0.0},
                        Case{".5", 0.0}, Case{"97", 97.0}}) {
    // Each case gets its own file name, so no case reads the tags of the one before.
    const fs::path path = dir / ("t" + std::to_string(n++) + ".mp3");
    testing_support::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2.7:sample_rate=48000", "-c:a",
                                 "libmp3lame", "-b:a", "320k", "-id3v2_version", "3", "-metadata",
                                 std::string("TBPM=") + c.tbpm, path.string()});
    const auto facts = intake::audio_info(path);
    // The tone lasts 2.7 seconds: the length is cut to whole seconds, not rounded to 3.
    EXPECT_EQ(facts.seconds, 2) << c.tbpm;
    // An MP3's rate is worked out from the stream's size: near the coded 320 only.
    EXPECT_NEAR(static_cast<double>(facts.bitrate), 320.0, 8.0) << c.tbpm;
    EXPECT_EQ(facts.sample_rate, 48000) << c.tbpm;
    EXPECT_EQ(facts.bpm, c.bpm) << c.tbpm;
  }
}

TEST(AudioInfo, PcmBitRateInWholeKilobits) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  const fs::path path = dir / "pcm.wav";
  // The sine source is mono, so "-ac 2" is what doubles the bit rate. 3.9 seconds are cut to 3,
  // and 1411.2 kilobits to 1411.
  testing_support::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=3.9:sample_rate=44100", "-ac",
                               "2", "-c:a", "pcm_s16le", path.string()});
  // 44100 x 16 x 2 = 1,411,200 bit/s.
  EXPECT_EQ(intake::audio_info(path), (intake::AudioFacts{3, 1411, 44100, 0.0}));
}

}  // namespace
