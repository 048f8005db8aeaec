// Stamping a new track's file and filing it into its playlist's folder, on ffmpeg-made files.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/regex.hpp"
#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/intake/ledger.hpp"
#include "tessera/intake/stamp.hpp"
#include "tessera/tags/tagfiles.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;
using namespace tessera;
using Json = nlohmann::ordered_json;

// Each case builds an item and compares the comment field that fields_of derives from it. An old
// mark is taken out wherever it stands, and the new one goes in front of what is left.
TEST(FieldsOf, EnergyMarkLeadsTheComment) {
  struct Case {
    std::int64_t energy;
    const char* source;
    const char* comment;
    const char* expected;  // nullptr: no comment field
  };
  // In "deep energy 7 est. vibes" the mark goes and the blanks on both sides stay, hence the two
  // spaces in "deep  vibes": only the ends are trimmed. "Energy 123" is no mark because of its
  // third digit, so it is kept behind the new one. Level 0 and a source other than "estimée" give
  // no comment field at all.
  const std::vector<Case> cases = {
      {8, "estimée", "Energy 6 - Deep", "Energy 8 est. - Deep"},
      {8, "estimée", "deep energy 7 est. vibes", "Energy 8 est. deep  vibes"},
      {5, "estimée", "ENERGY 5 EST.", "Energy 5 est."},
      {4, "estimée", "Energy 123", "Energy 4 est. Energy 123"},
      {7, "estimée", "", "Energy 7 est."},
      // Tabs, line ends and the other control blanks from tab to carriage return are trimmed.
      {6, "estimée", "\tEnergy 5\tDeep\r", "Energy 6 est. Deep"},
      {6, "estimée", "\rDeep\x0b\t", "Energy 6 est. Deep"},
      {6, "estimée", "\b" "Deep" "\x0e", "Energy 6 est. \b" "Deep" "\x0e"},
      // The old mark as taggers leave it: glued to its level, two digits, without "est.",
      // several of them; not inside a word nor with a third digit.
      {9, "estimée", "Energy7 Deep", "Energy 9 est. Deep"},
      {9, "estimée", "Energy 10 est. Peak", "Energy 9 est. Peak"},
      {9, "estimée", "energy  8   est. x", "Energy 9 est. x"},
      {9, "estimée", "Energy 3 Energy 4 est.", "Energy 9 est."},
      {9, "estimée", "HighEnergy 5", "Energy 9 est. HighEnergy 5"},
      {9, "estimée", "Energy 56x", "Energy 9 est. Energy 56x"},
      {9, "estimée", "Energy 5 estimée", "Energy 9 est. estimée"},
      {10, "estimée", "", "Energy 10 est."},
      {1, "estimée", "Warm", "Energy 1 est. Warm"},
      {0, "estimée", "keep", nullptr},
      {7, "Mixed In Key", "keep", nullptr},
  };
  for (const auto& c : cases) {
    intake::Item item;
    item.artist = "A";
    item.title = "T";
    item.energy = c.energy;
    item.energy_source = c.source;
    item.comment = c.comment;
    const auto fields = intake::fields_of(item);
    // A null pointer means the field is absent, which is not the same as an empty comment: an
    // absent field leaves the file's comment out of the writing.
    const std::string* comment = fields.find("comment");
    const std::string what = std::to_string(c.energy) + " " + c.source + " " + c.comment;
    if (c.expected) {
      ASSERT_NE(comment, nullptr) << what;
      EXPECT_EQ(*comment, c.expected) << what;
    } else {
      EXPECT_EQ(comment, nullptr) << what;
    }
  }
  // An item without an energy yields five fields in this fixed order, empty ones included; a year
  // of 0 becomes an empty string and not "0".
  intake::Item item;
  item.genre = "G";
  const auto fields = intake::fields_of(item);
  std::vector<std::string> names;
  for (const auto& [name, value] : fields) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"artist", "title", "genre", "year", "label"}));
  EXPECT_EQ(fields.at("year"), "");
  item.year = 2021;
  EXPECT_EQ(intake::fields_of(item).at("year"), "2021");
}

TEST(FreeTarget, CountsPastTakenNames) {
  TempDir dir;
  // A free name is returned as it is, without a number.
  EXPECT_EQ(intake::free_target(dir.path(), "A - T.mp3"), dir / "A - T.mp3");
  write_file(dir / "A - T.mp3", "x");
  write_file(dir / "A - T (2).mp3", "x");
  // Counting starts at 2 and goes on past each taken name, so with the plain name and (2) in use
  // the result is (3).
  EXPECT_EQ(intake::free_target(dir.path(), "A - T.mp3"), dir / "A - T (3).mp3");
  // A number already in the name is part of the stem and is not counted up: the new one is added
  // behind it.
  EXPECT_EQ(intake::free_target(dir.path(), "A - T (2).mp3"), dir / "A - T (2) (2).mp3");
  // A directory occupies a name just as a file does, and without an extension the number goes at
  // the very end.
  fs::create_directory(dir / "noext");
  EXPECT_EQ(intake::free_target(dir.path(), "noext"), dir / "noext (2)");
}

TEST(MoveWithoutReplacing, AFileThatIsThereIsNeverReplaced) {
  TempDir dir;
  write_file(dir / "new.mp3", "new");
  write_file(dir / "A - T.mp3", "old");
  write_file(dir / "A - T (2).mp3", "older");
  // Taken since the name was chosen: the next free name beside it.
  EXPECT_EQ(intake::move_without_replacing(dir / "new.mp3", dir / "A - T.mp3"), dir / "A - T (3).mp3");
  EXPECT_EQ(testing_support::read_file(dir / "A - T.mp3"), "old");
  EXPECT_EQ(testing_support::read_file(dir / "A - T (2).mp3"), "older");
  EXPECT_EQ(testing_support::read_file(dir / "A - T (3).mp3"), "new");
  EXPECT_FALSE(fs::exists(dir / "new.mp3"));
  // A refusal of the system is an error, the file left where it was.
  write_file(dir / "kept.mp3", "kept");
  // The folder of the target does not exist, which is a different failure from a taken name:
  // trying further numbers could not help, so the error has to come out.
  EXPECT_THROW(intake::move_without_replacing(dir / "kept.mp3", dir / "missing" / "x.mp3"), std::system_error);
  EXPECT_EQ(testing_support::read_file(dir / "kept.mp3"), "kept");
}

// How many descriptors of this process refer to `file`.
int held_descriptors(const fs::path& file) {
  // Each entry of /proc/self/fd is a symbolic link to what a descriptor has open. The comparison
  // is between paths as written, so the file must be given as the system reports it.
  int held = 0;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty loop and a count of zero
  // instead of an exception.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    // A descriptor may close between the listing and the reading of its link. The error is then
    // swallowed, and the empty path returned matches no file.
    std::error_code gone;
    if (fs::read_symlink(entry.path(), gone) == file) ++held;
  }
  return held;
}

// Another volume: the rename of the file itself fails with EXDEV, so its bytes are copied
// beside the target and that copy is renamed into place. What arrives at the target while
// the bytes are copied is kept; a copy that cannot be put in place goes, the file stays.
TEST(MoveWithoutReplacing, AcrossVolumesTheFileIsCopiedThenRemoved) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& target)> meanwhile;  // before the copy is renamed
    int refusal;                                             // errno of that rename; 0: the system's
    std::optional<std::string> lands;                        // the file's name after; none: refused
  };
  // The second case makes the target appear only once the copy is being put in place, after the
  // name was chosen as free. The third fails with an error other than a taken name, so no other
  // name is tried and everything is undone.
  const std::vector<Case> cases = {
      {"a free name", [](const fs::path&) {}, 0, "A - T.mp3"},
      {"a file arrives at the name", [](const fs::path& t) { write_file(t, "arrived"); }, 0, "A - T (2).mp3"},
      {"the copy cannot be put in place", [](const fs::path&) {}, EACCES, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path source = dir / "in" / "new.mp3";
    const fs::path target = dir / "out" / "A - T.mp3";
    write_file(source, "new bytes");
    fs::create_directories(target.parent_path());
    // Four hundred days back, so that a copy stamped with the time of copying could not pass the
    // later check for an equal modification time.
    const auto written = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(source, written);
    std::vector<std::pair<fs::path, fs::path>> renames;
    // Stands in for the system's rename and keeps its contract: -1 on failure, with the reason in
    // errno. It also logs each attempt, so the order of the steps can be checked.
    const intake::Rename other_volume = [&](const fs::path& from, const fs::path& to) {
      renames.emplace_back(from, to);
      // Only a rename of the source itself meets the volume border. The copy already lies in the
      // target's folder, so its rename goes on to the lines below.
      if (from == source) {
        errno = EXDEV;
        return -1;
      }
      // Runs before every rename of the copy, including a second try under another name; writing
      // the same text to the same target again changes nothing.
      c.meanwhile(target);
      if (c.refusal != 0) {
        errno = c.refusal;
        return -1;
      }
      // The real call, which refuses an occupied name: that refusal is what sends the arrival case
      // on to "A - T (2).mp3".
      return intake::rename_noreplace(from, to);
    };
    if (!c.lands) {
      EXPECT_THROW(intake::move_without_replacing(source, target, other_volume), std::system_error);
      EXPECT_EQ(testing_support::read_file(source), "new bytes");
      // The target folder was empty before, so anything found in it now would be a leftover of the
      // copy.
      EXPECT_TRUE(fs::is_empty(target.parent_path())) << "no part of the copy stays";
      continue;
    }
    const fs::path moved = intake::move_without_replacing(source, target, other_volume);
    EXPECT_EQ(moved, target.parent_path() / *c.lands);
    EXPECT_EQ(testing_support::read_file(moved), "new bytes");
    EXPECT_EQ(fs::last_write_time(moved), written);
    EXPECT_EQ(held_descriptors(moved), 0) << "the copy's flush left it open";
    EXPECT_FALSE(fs::exists(source));
    // The first attempt is the source itself and the second the finished copy; an arriving file
    // adds another. The assertion also guards the index below.
    ASSERT_GE(renames.size(), 2u);
    // The partial copy bears the target's name with a dot in front and ".part" behind. It sits in
    // the target's folder, which keeps the final rename within one volume.
    EXPECT_EQ(renames[1].first, target.parent_path() / ".A - T.mp3.part");
    EXPECT_FALSE(fs::exists(renames[1].first));
    if (moved != target) {
      EXPECT_EQ(testing_support::read_file(target), "arrived");
    }
  }
}

class Filing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test's body from running, so a machine without ffmpeg reports
    // these tests as skipped and not as failed.
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  }
  // Encodes one second of a sine tone, creating the folders on the way. The artist "Orig" is a
  // marker: finding it later proves that a refused file's tags were not touched.
  fs::path mp3(const fs::path& path, const std::vector<std::string>& metadata = {}) {
    fs::create_directories(path.parent_path());
    std::vector<std::string> args = {"-f",      "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "libmp3lame",
                                     "-b:a",    "128k",  "-metadata", "artist=Orig"};
    for (const auto& m : metadata) {
      // Each "key=value" pair needs its own -metadata switch, and the pairs must come before the
      // output path, as ffmpeg applies options to the output that follows them.
      args.emplace_back("-metadata");
      args.push_back(m);
    }
    args.push_back(path.string());
    testing_support::run_ffmpeg(args);
    return path;
  }
  intake::Item row(const fs::path& path) const {
    // The row is not read from the file: it claims 241 seconds where the audio lasts one. Values
    // found in the ledger are therefore shown to come from the row.
    intake::Item item;
    item.path = path.string();
    item.artist = "Nova";
    item.title = "Glow";
    item.genre = "House";
    item.year = 2021;
    item.comment = "old";
    item.energy = 7;
    item.energy_source = "estimée";
    item.key = "8A";
    item.key_source = "fichier";
    item.bpm = 124.5;
    item.seconds = 241;
    item.bitrate = 128;
    item.sample_rate = 44100;
    item.playlist_id = "2";
    return item;
  }
  rekordbox::Library library() const {
    rekordbox::Library lib;
    // Deep has Club as its parent, so a row for playlist 2 is filed under Club/Deep below the
    // root.
    lib.playlists = {{"1", "Club", "root", true, 0, 0}, {"2", "Deep", "1", false, 1, 0}};
    return lib;
  }
  TempDir dir;
};

TEST_F(Filing, StampWritesTagsCoverAndName) {
  // The upper-case extension is deliberate: the stamped name must end in ".mp3".
  const fs::path file = mp3(dir / "in" / "track.MP3");
  const std::string cover = testing_support::read_file(fs::path(TESSERA_COVER_FILE));
  const intake::Stamped result = intake::stamp(row(file), library(), cover);
  ASSERT_FALSE(result.why) << *result.why;
  // The path stays the one the row came with, even after the rename, while the target tells where
  // the file now lies.
  EXPECT_EQ(result.path, file.string());
  EXPECT_EQ(result.name, "Nova - Glow.mp3");
  // ffmpeg's encoder frame is the one advertising field.
  EXPECT_EQ(result.done, (std::vector<std::string>{"étiquettes", "1 champ parasite retiré", "pochette", "renommé"}));
  ASSERT_TRUE(result.target);
  const fs::path target = *result.target;
  EXPECT_EQ(target, dir / "in" / "Nova - Glow.mp3");
  EXPECT_FALSE(fs::exists(file));
  const auto fields = tagfiles::read_fields(target);
  EXPECT_EQ(fields.at("artist"), "Nova");
  // The row's level 7 is put in front of its comment "old", as fields_of does.
  EXPECT_EQ(fields.at("comment"), "Energy 7 est. old");
  EXPECT_TRUE(tagfiles::has_cover(target, cover));

  // Again from the stamped file: tags rewritten, cover and name already in place.
  const intake::Stamped again = intake::stamp(row(target), library(), cover);
  // The first pass already removed the stray field, set the cover and gave the name, so only the
  // tags are reported. The file's own name must not count as taken, or it would become (2).
  EXPECT_EQ(again.done, (std::vector<std::string>{"étiquettes"}));
  // The target is filled in even when nothing was renamed.
  EXPECT_EQ(again.target, target.string());

  // Another file proposed under the same name gets the next free one; no cover offered.
  const fs::path other = mp3(dir / "in" / "other.mp3");
  const intake::Stamped second = intake::stamp(row(other), library(), std::nullopt);
  EXPECT_EQ(second.name, "Nova - Glow (2).mp3");
  EXPECT_EQ(second.done, (std::vector<std::string>{"étiquettes", "1 champ parasite retiré", "renommé"}));
  EXPECT_FALSE(tagfiles::has_cover(dir / "in" / "Nova - Glow (2).mp3"));
}

TEST_F(Filing, StampCountsEveryJunkFieldAndWritesNoEmptyCover) {
  // The encoder's frame and a copyright: two advertising fields, the first plural.
  const fs::path file = mp3(dir / "in" / "ads.mp3", {"copyright=Shop"});
  // An empty view is a cover offered without any bytes, unlike std::nullopt, which offers none.
  // Both must leave the file without a cover and without "pochette" in the list.
  const intake::Stamped result = intake::stamp(row(file), library(), std::string_view());
  ASSERT_FALSE(result.why) << *result.why;
  EXPECT_EQ(result.done, (std::vector<std::string>{"étiquettes", "2 champs parasites retirés", "renommé"}));
  ASSERT_TRUE(result.target);
  EXPECT_FALSE(tagfiles::has_cover(*result.target));
}

TEST_F(Filing, StampLeavesTheFileTagsOfEmptyFieldsButClearsAnEmptyArtist) {
  // The date and publisher given to ffmpeg come back as the fields year and label.
  const fs::path file = mp3(dir / "in" / "tagged.mp3", {"genre=Old Genre", "date=1999", "publisher=Old Label"});
  intake::Item item = row(file);
  item.artist = "";
  item.genre = "";
  item.year = 0;
  item.label = "";
  const intake::Stamped result = intake::stamp(item, library(), std::nullopt);
  ASSERT_FALSE(result.why) << *result.why;
  ASSERT_TRUE(result.target);
  const auto fields = tagfiles::read_fields(*result.target);
  // The artist is written even when empty and so wipes "Orig". Genre, year and label are left
  // alone when the row has nothing for them, a year of 0 counting as nothing.
  EXPECT_EQ(fields.at("artist"), "");
  EXPECT_EQ(fields.at("title"), "Glow");
  EXPECT_EQ(fields.at("genre"), "Old Genre");
  EXPECT_EQ(fields.at("year"), "1999");
  EXPECT_EQ(fields.at("label"), "Old Label");
}

TEST_F(Filing, StampRefusals) {
  const fs::path file = mp3(dir / "known.mp3");
  rekordbox::Library known = library();
  // The library knows this very path under another track's id, which alone is enough for a
  // refusal.
  known.paths.insert_or_assign("9", file.string());
  intake::Item untitled = row(file);
  untitled.title = "";
  struct Case {
    intake::Item item;
    const rekordbox::Library* lib;
    const char* why;
  };
  // Kept in a variable of its own because the cases hold pointers to it, which must stay valid
  // throughout the loop.
  const rekordbox::Library plain = library();
  for (const Case& c : {Case{row(dir / "gone.mp3"), &plain, "fichier introuvable"},
                        Case{row(file), &known, "déjà dans Rekordbox"}, Case{untitled, &plain, "titre vide"}}) {
    const intake::Stamped result = intake::stamp(c.item, *c.lib, std::nullopt);
    EXPECT_EQ(result.path, c.item.path) << c.why;
    EXPECT_EQ(result.why, c.why);
    EXPECT_FALSE(result.target) << c.why;
    EXPECT_TRUE(result.done.empty()) << c.why;
  }
  // Two of the refusals concerned this existing file, and neither may come after the tags have
  // been written.
  EXPECT_EQ(tagfiles::read_fields(file).at("artist"), "Orig");
}

TEST_F(Filing, PrepareMovesIntoThePlaylistFolderAndRecordsTheEntry) {
  // Neither the playlist root nor the ledger's folder exists yet; prepare has to create both.
  const fs::path root = dir / "Playlists";
  const fs::path ledger = dir / "support" / "nouveaux-morceaux.json";
  const fs::path first = mp3(dir / "dl" / "one.mp3");
  const fs::path second = mp3(dir / "dl" / "two.mp3");
  const intake::Filed ok1 = intake::prepare(row(first), library(), root, ledger);
  // Both rows carry the same artist and title, so the second file finds the name taken and gets
  // (2).
  const intake::Filed ok2 = intake::prepare(row(second), library(), root, ledger);
  ASSERT_FALSE(ok1.why) << *ok1.why;
  EXPECT_EQ(ok1.path, first.string());
  EXPECT_EQ(ok1.target, (root / "Club" / "Deep" / "Nova - Glow.mp3").string());
  EXPECT_EQ(ok1.playlist, "Deep");
  EXPECT_EQ(ok2.target, (root / "Club" / "Deep" / "Nova - Glow (2).mp3").string());
  const auto entries = intake::read_ledger(ledger);
  ASSERT_EQ(entries.size(), 2u);
  // The time is copied from the entry itself, since it depends on the clock; its form, a date with
  // hours and minutes, is checked by the pattern below.
  Json expected = {{"path", ok1.target}, {"from", first.string()}, {"playlist_id", "2"},
                   {"playlist", "Deep"},        {"folder", "Club"},       {"artist", "Nova"},
                   {"title", "Glow"},           {"genre", "House"},       {"year", 2021},
                   {"label", ""},               {"comment", "Energy 7 est. old"}, {"key", "8A"},
                   {"bpm", 124.5},              {"seconds", 241},         {"bitrate", 128},
                   {"sample_rate", 44100},      {"when", entries[0].at("when")}};
  EXPECT_EQ(entries[0], expected);
  EXPECT_TRUE(base::Regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d$)").contains(entries[0].at("when").get<std::string>()));

  // Filed again from its new place: it stays, and its entry moves to the end.
  intake::Item again = row(root / "Club" / "Deep" / "Nova - Glow.mp3");
  // A key that was estimated and not read from the file is recorded as empty in the ledger, as the
  // last check on this entry shows.
  again.key_source = "estimée";
  const intake::Filed ok3 = intake::prepare(again, library(), root, ledger);
  EXPECT_EQ(ok3.target, ok1.target);
  const auto after = intake::read_ledger(ledger);
  // Still two entries: the one with the same path was replaced, not doubled, and the other moved
  // up to the front.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].at("path"), ok2.target);
  EXPECT_EQ(after[1].at("path"), ok1.target);
  EXPECT_EQ(after[1].at("key"), "");

  // Already in the playlist's folder under another name: it takes the proposed one.
  const fs::path raw = mp3(root / "Club" / "Deep" / "raw.mp3");
  const intake::Filed ok4 = intake::prepare(row(raw), library(), root, ledger);
  // The plain name and (2) belong to the two files filed above, so the next free one is (3).
  EXPECT_EQ(ok4.target, (root / "Club" / "Deep" / "Nova - Glow (3).mp3").string());
  EXPECT_FALSE(fs::exists(raw));
}

TEST_F(Filing, PrepareRefusesWithoutTargetAndPutsTheFileBackWhenTheLedgerFails) {
  const fs::path root = dir / "Playlists";
  const fs::path file = mp3(dir / "dl" / "one.mp3");
  // An empty id and one that the library does not hold are refused alike.
  for (const std::string id : {"", "404"}) {
    intake::Item item = row(file);
    item.playlist_id = id;
    const intake::Filed result = intake::prepare(item, library(), root, dir / "ledger.json");
    EXPECT_EQ(result.why, "playlist de destination manquante") << id;
    EXPECT_EQ(result.path, file.string()) << id;
  }
  // The refusals come before any writing, so the tags are unchanged and no ledger has been
  // created.
  EXPECT_EQ(tagfiles::read_fields(file).at("artist"), "Orig");
  EXPECT_FALSE(fs::exists(dir / "ledger.json"));

  // A ledger that cannot be read or written: the row fails and the file is where it was.
  fs::create_directories(dir / "blocked");
  // A directory stands where the ledger file should be, so it can be neither read nor written as
  // one. The failure comes from the record and not from the move.
  const intake::Filed failed = intake::prepare(row(file), library(), root, dir / "blocked");
  ASSERT_TRUE(failed.why);
  EXPECT_EQ(failed.why->rfind("enregistrement impossible : ", 0), 0u) << *failed.why;
  // Both halves matter: the file is back under its first path and no second copy is left in the
  // playlist's folder, so the row can be filed again.
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_FALSE(fs::exists(root / "Club" / "Deep" / "Nova - Glow.mp3"));
}

}  // namespace
