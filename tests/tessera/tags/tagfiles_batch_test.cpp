// Batch rename and retag with the undo journal: results per item, the journal on disk, undo,
// concurrent runs and failed journal writes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fsutil.hpp"
#include "tessera/tags/tagfiles.hpp"
#include "tessera/tags/tagfiles_internal.hpp"
#include "tagfiles_fixture.hpp"

namespace tagfiles = tessera::tagfiles;
namespace fs = std::filesystem;
using nlohmann::json;
using tagfiles_fixture::fields;
using tagfiles_fixture::fresh_audio;
using testing_support::TempDir;

namespace {


// Flattens the fields in iteration order, so EXPECT_EQ compares names, values and order together.
std::vector<std::pair<std::string, std::string>> as_pairs(const tagfiles::Fields& f) { return {f.begin(), f.end()}; }

// Fills a ChangeItem in member order. Texts go through as given, blanks included, so trimming is
// left for apply_changes to show. With an empty folder the renamed file stays beside the old one.
tagfiles::ChangeItem item(const fs::path& path, std::string artist, std::string title,
                          std::vector<std::pair<std::string, std::string>> extra = {}, std::string folder = "") {
  return {path.string(), std::move(artist), std::move(title), std::move(extra), std::move(folder)};
}

class Batch : public tagfiles_fixture::AudioTest<> {
 protected:
  // A skip raised in the base SetUp only returns from that function, so this one has to ask
  // IsSkipped() before it builds paths.
  void SetUp() override {
    AudioTest::SetUp();
    if (IsSkipped()) return;
    // Result rows hold paths as text and the tests compare them exactly, so the root is resolved
    // first; a symlink in the temporary path would otherwise make equal files look different. The
    // last component, "music", also appears in an expected message below.
    root_ = fs::canonical(dir_.path()) / "music";
    fs::create_directories(root_);
    // The "support" folder is deliberately not created here: tests check that a run creates it
    // when needed and that an empty run does not. The file name matters too, since the error text
    // quotes it and FlakyOps recognises the journal by it.
    journal_ = fs::canonical(dir_.path()) / "support" / "cleaner-journal.json";
  }
  // Puts a new audio file directly under root_, so it lies within scope(), and gives it the fields
  // that a later undo has to bring back.
  fs::path tagged(const std::string& stem, const std::string& ext, const tagfiles::Fields& f) {
    fs::path file = fresh_audio(root_, stem, ext);
    tagfiles::write_fields(file, f);
    return file;
  }
  // Parses the file again on each call, so a test sees what is on disk at that moment. json::parse
  // throws on damaged text, which fails the test here.
  json journal() const { return json::parse(base::fsutil::read_file(journal_)); }
  tagfiles::Scope scope() const { return tagfiles::Scope::of_folder(root_); }

  fs::path root_;
  fs::path journal_;
};

// Follows one batch of three items forward and back: the first is renamed and retagged in place,
// the second moves to a new folder, and the third keeps its name.
TEST_F(Batch, RenameRetagAndUndoRoundTrip) {
  // Names all seven fields, the blank genre included, so the comparison after the undo also shows
  // that an empty value comes back empty.
  const tagfiles::Fields before_a = fields({{"artist", "nova ash"}, {"title", "dawn"}, {"album", "Old Album"},
                                            {"year", "2019"}, {"genre", ""}, {"label", "Étoile"}, {"comment", "8A"}});
  const tagfiles::Fields before_b = fields({{"artist", ""}, {"title", "Track 2"}, {"album", ""}, {"year", ""},
                                            {"genre", "House"}, {"label", ""}, {"comment", ""}});
  fs::path a = tagged("01 nova ash - dawn", ".mp3", before_a);
  fs::path b = tagged("track2", ".FLAC", before_b);
  fs::path c = tagged("same", ".ogg", before_b);

  // For c the artist is blank, so the name comes from the title alone: "same" plus ".ogg" is the
  // name it already has, and the file must not be reported as clashing with itself. The folder for
  // b does not exist yet, and "bpm" is not one of the seven fields.
  std::vector<tagfiles::ChangeItem> items = {
      item(a, " Nova Ash ", "Dawn", {{"album", " New Album "}, {"year", "2020"}, {"bpm", "128"}}),
      item(b, "Kaï", "Track Two", {}, (root_ / "sorted" / "deep").string()),
      item(c, "", "same", {{"comment", ""}}),
  };
  std::vector<tagfiles::ResultRow> rows = tagfiles::apply_changes(scope(), items, journal_);
  fs::path new_a = root_ / "Nova Ash - Dawn.mp3";
  fs::path new_b = root_ / "sorted" / "deep" / "Kaï - Track Two.flac";
  fs::path new_c = root_ / "same.ogg";
  // Rows follow the order of the items. For a, " Nova Ash " is trimmed and joined to "Dawn" as
  // "Nova Ash - Dawn.mp3"; for b, ".FLAC" becomes ".flac".
  ASSERT_EQ(rows, (std::vector<tagfiles::ResultRow>{{a.string(), new_a.string(), "ok", ""},
                                                   {b.string(), new_b.string(), "ok", ""},
                                                   {c.string(), new_c.string(), "ok", ""}}));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  // Label and comment were not named in the item and keep their values, the album is trimmed, and
  // the unknown "bpm" does not show up among the fields read back.
  EXPECT_EQ(as_pairs(tagfiles::read_fields(new_a)),
            as_pairs(fields({{"artist", "Nova Ash"}, {"title", "Dawn"}, {"album", "New Album"}, {"year", "2020"},
                             {"genre", ""}, {"label", "Étoile"}, {"comment", "8A"}})));
  EXPECT_EQ(tagfiles::read_tags(new_b), std::make_pair(std::string("Kaï"), std::string("Track Two")));
  EXPECT_EQ(tagfiles::read_fields(new_b).at("genre"), "House");
  EXPECT_EQ(tagfiles::read_fields(new_c).at("artist"), "");

  // The journal: one line, one batch, entries in the order of the changes.
  std::string text = base::fsutil::read_file(journal_);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("\"old_path\": \""), std::string::npos);
  EXPECT_NE(text.find("Étoile"), std::string::npos);  // non-ASCII written as itself
  json j = json::parse(text);
  // The journal is an array of batches and each batch an array of entries, so j[0][1] is the
  // second change of the first run.
  ASSERT_EQ(j.size(), 1u);
  ASSERT_EQ(j[0].size(), 3u);
  EXPECT_EQ(j[0][0]["old_path"], a.string());
  EXPECT_EQ(j[0][0]["new_path"], new_a.string());
  EXPECT_EQ(j[0][0]["old_fields"]["label"], "Étoile");
  EXPECT_EQ(j[0][1]["new_path"], new_b.string());
  EXPECT_EQ(j[0][2]["old_path"], j[0][2]["new_path"]);  // only tags changed
  std::vector<std::string> keys;
  for (auto it = j[0][0]["old_fields"].begin(); it != j[0][0]["old_fields"].end(); ++it) keys.push_back(it.key());
  // The entry saves the seven old fields although the item set just four of them, so undo does not
  // depend on knowing which ones changed.
  EXPECT_EQ(keys.size(), 7u);

  // The return value counts restored files, here the three entries of the batch.
  EXPECT_EQ(tagfiles::undo_last(journal_), 3);
  EXPECT_EQ(as_pairs(tagfiles::read_fields(a)), as_pairs(before_a));
  EXPECT_EQ(as_pairs(tagfiles::read_fields(b)), as_pairs(before_b));
  EXPECT_EQ(as_pairs(tagfiles::read_fields(c)), as_pairs(before_b));
  EXPECT_FALSE(fs::exists(new_a));
  EXPECT_FALSE(fs::exists(new_b));
  EXPECT_FALSE(fs::exists(journal_));  // the journal's only batch is gone
  EXPECT_TRUE(fs::is_directory(root_ / "sorted" / "deep"));  // folders made by a move stay
  EXPECT_EQ(tagfiles::undo_last(journal_), 0);
}

// Each case is refused before anything is changed, which is why the same song can serve several of
// them in turn.
TEST_F(Batch, SkippedItemsSayWhy) {
  fs::path song = tagged("song", ".mp3", fields({{"title", "x"}}));
  fs::path taken = tagged("Taken - Name", ".mp3", fields({{"title", "y"}}));
  testing_support::write_file(root_ / "notes.txt", "text");
  TempDir outside;
  fs::path elsewhere = fresh_audio(fs::canonical(outside.path()), "far", ".mp3");
  fs::create_directories(root_ / "dest");
  // This name is free in root_ and taken in dest, so the clash case passes only if the check looks
  // in the destination folder.
  fresh_audio(root_ / "dest", "Artist - Title", ".mp3");

  struct Case {
    const char* name;
    tagfiles::ChangeItem item;
    std::string message;
  };
  // The missing file gets its own message because its path lies in scope; a text file inside the
  // folder is refused as out of scope. A title of two spaces counts as empty. Clash messages quote
  // the folder's last component, "music" or "dest", not its full path.
  const Case cases[] = {
      {"outside the scope", item(elsewhere, "A", "T"), "Fichier hors de la sélection analysée."},
      {"not audio", item(root_ / "notes.txt", "A", "T"), "Fichier hors de la sélection analysée."},
      {"missing", item(root_ / "gone.mp3", "A", "T"), "Fichier introuvable."},
      {"empty title", item(song, "A", "  "), "Le titre est vide ou ne donne aucun nom de fichier utilisable."},
      {"name taken", item(song, "Taken", "Name"), "Un fichier nommé « Taken - Name.mp3 » existe déjà dans music."},
      {"name taken in destination", item(song, "Artist", "Title", {}, (root_ / "dest").string()),
       "Un fichier nommé « Artist - Title.mp3 » existe déjà dans dest."},
      {"empty path", tagfiles::ChangeItem{}, "Fichier hors de la sélection analysée."},
  };
  std::string song_sha = base::fsutil::sha256_file(song);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = tagfiles::apply_changes(scope(), {c.item}, journal_);
    ASSERT_EQ(rows.size(), 1u);
    // A skipped row repeats the old path as its new path, so a caller can use new_path as the
    // file's current place whatever the status.
    EXPECT_EQ(rows[0], (tagfiles::ResultRow{c.item.path, c.item.path, "skipped", c.message}));
  }
  EXPECT_EQ(base::fsutil::sha256_file(song), song_sha);
  EXPECT_TRUE(fs::exists(taken));
  EXPECT_FALSE(fs::exists(journal_));  // no batch for a run where everything was skipped
}

TEST_F(Batch, SetScopeAdmitsOnlyItsFiles) {
  fs::path scanned = tagged("scanned", ".mp3", fields({{"title", "a"}}));
  fs::path neighbour = tagged("neighbour", ".mp3", fields({{"title", "b"}}));
  auto set = tagfiles::Scope::of_files({scanned.string()});
  EXPECT_TRUE(tagfiles::in_scope(scanned, set));
  EXPECT_FALSE(tagfiles::in_scope(neighbour, set));
  // The refused neighbour comes first to show that a skip does not stop the run and that rows keep
  // the order of the items.
  auto rows = tagfiles::apply_changes(set, {item(neighbour, "A", "B"), item(scanned, "A", "C")}, journal_);
  EXPECT_EQ(rows[0].status, "skipped");
  EXPECT_EQ(rows[1].status, "ok");
}

// Needs no files: these paths are compared by component. "/musical" starts with the text "/music"
// but is another component, so it is outside. A trailing slash changes nothing, the folder counts
// as inside itself, and "/" admits an absolute path.
TEST(BatchScope, FolderScopeComparesComponents) {
  struct Case {
    const char* folder;
    const char* path;
    bool inside;
  };
  const Case cases[] = {
      {"/music", "/music/a.mp3", true},      {"/music", "/music", true},
      {"/music/", "/music/x/y.mp3", true},   {"/music", "/musical/a.mp3", false},
      {"/music/sub", "/music/a.mp3", false}, {"/", "/anything.mp3", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tagfiles::in_scope(c.path, tagfiles::Scope::of_folder(c.folder)), c.inside) << c.folder << " " << c.path;
}

TEST_F(Batch, UpperCaseExtensionIsLoweredAndEmptyListTouchesNothing) {
  fs::path file = tagged("LOUD", ".MP3", fields({{"title", "x"}}));
  EXPECT_TRUE(tagfiles::apply_changes(scope(), {}, journal_).empty());
  // An empty list returns before the journal's folder is made, not merely before a batch is
  // written.
  EXPECT_FALSE(fs::exists(journal_.parent_path()));
  auto rows = tagfiles::apply_changes(scope(), {item(file, "Loud", "Song")}, journal_);
  EXPECT_EQ(rows[0].new_path, (root_ / "Loud - Song.mp3").string());
  EXPECT_TRUE(fs::exists(root_ / "Loud - Song.mp3"));
}

// One batch meets three outcomes: a is restored, b is blocked because its old name is occupied,
// and c cannot be restored because its renamed file is gone.
TEST_F(Batch, UndoOutcomes) {
  fs::path a = tagged("a", ".mp3", fields({{"artist", "A0"}, {"title", "a"}}));
  fs::path b = tagged("b", ".mp3", fields({{"artist", "B0"}, {"title", "b"}}));
  fs::path c = tagged("c", ".mp3", fields({{"artist", "C0"}, {"title", "c"}}));
  auto rows = tagfiles::apply_changes(scope(), {item(a, "A", "One"), item(b, "B", "Two"), item(c, "C", "Three")},
                                      journal_);
  for (const auto& r : rows) ASSERT_EQ(r.status, "ok") << r.message;
  // Another file takes b's old name; c's new file is deleted.
  fresh_audio(root_, "b", ".mp3");
  fs::remove(rows[2].new_path);
  // Only a counts as restored. The blocked entry for b stays in the batch for a later try, while
  // the entry for c is dropped, since there is no file left to bring back.
  EXPECT_EQ(tagfiles::undo_last(journal_), 1);
  EXPECT_EQ(tagfiles::read_fields(a).at("artist"), "A0");
  json j = journal();
  ASSERT_EQ(j.size(), 1u);
  ASSERT_EQ(j[0].size(), 1u);
  EXPECT_EQ(j[0][0]["old_path"], b.string());
  // Once the way is free the blocked entry is restored.
  fs::remove(b);
  EXPECT_EQ(tagfiles::undo_last(journal_), 1);
  EXPECT_EQ(tagfiles::read_fields(b).at("artist"), "B0");
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(Batch, UndoOfFilesAllGoneDropsTheBatch) {
  fs::path a = tagged("a", ".mp3", fields({{"title", "a"}}));
  fs::path b = tagged("b", ".mp3", fields({{"title", "b"}}));
  tagfiles::apply_changes(scope(), {item(a, "X", "Y")}, journal_);
  auto rows = tagfiles::apply_changes(scope(), {item(b, "B", "Two")}, journal_);
  fs::remove(rows[0].new_path);
  // Zero does not mean the journal is empty: this batch had no file left and was dropped, so the
  // next call reaches the earlier batch.
  EXPECT_EQ(tagfiles::undo_last(journal_), 0);
  EXPECT_EQ(journal().size(), 1u);  // the earlier batch stays
  EXPECT_EQ(tagfiles::undo_last(journal_), 1);
  EXPECT_TRUE(fs::exists(a));
}

TEST_F(Batch, UndoWithoutJournalCreatesNothing) {
  // With the folder already there, a lock or temporary file left behind by undo would make the
  // is_empty check fail.
  fs::create_directories(journal_.parent_path());
  EXPECT_EQ(tagfiles::undo_last(journal_), 0);
  EXPECT_TRUE(fs::is_empty(journal_.parent_path()));
}

TEST_F(Batch, JournalReadingRules) {
  fs::path a = tagged("a", ".mp3", fields({{"artist", "Old"}, {"title", "Old Title"}, {"album", "Kept"}}));
  // Writing two fields leaves the album alone, so "Kept" must still be there after an undo that
  // knows just artist and title.
  tagfiles::write_fields(a, fields({{"artist", "New"}, {"title", "New Title"}}));
  // An entry of the older form restores exactly artist and title; junk elements are ignored.
  json entry = {{"old_path", a.string()}, {"new_path", a.string()}, {"old_artist", "Old"}, {"old_title", "Old Title"}};
  // The usable batch is last, where undo looks first. The elements before it are an empty batch, a
  // number and a string; none of them counts as a batch worth keeping, so the journal file is
  // removed afterwards.
  testing_support::write_file(journal_, json::array({json::array(), 5, "x", json::array({entry})}).dump());
  EXPECT_EQ(tagfiles::undo_last(journal_), 1);
  EXPECT_EQ(as_pairs(tagfiles::read_fields(a)),
            as_pairs(fields({{"artist", "Old"}, {"title", "Old Title"}, {"album", "Kept"}, {"year", ""},
                             {"genre", ""}, {"label", ""}, {"comment", ""}})));
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(Batch, UnreadableJournalChangesNothing) {
  fs::path a = tagged("a", ".mp3", fields({{"title", "a"}}));
  std::string sha = base::fsutil::sha256_file(a);
  const std::string expected = "Journal d'annulation illisible (cleaner-journal.json) : rien n'a été modifié.";
  // Three ways to be unreadable: valid JSON that is not an array, JSON cut short, and a string
  // holding a byte that is not valid UTF-8.
  for (const std::string& content : {std::string("{\"a\": 1}"), std::string("[[{]"), std::string("[\"\xff\"]")}) {
    SCOPED_TRACE(content);
    testing_support::write_file(journal_, content);
    try {
      tagfiles::undo_last(journal_);
      // Reached when undo_last returns normally. ADD_FAILURE records the failure without throwing,
      // so the loop goes on to the next content.
      ADD_FAILURE() << "no error";
    } catch (const tagfiles::JournalUnreadable& e) {
      EXPECT_EQ(e.what(), expected);
    }
    auto rows = tagfiles::apply_changes(scope(), {item(a, "A", "B")}, journal_);
    // undo_last throws for a bad journal, whereas apply_changes reports the same text as an error
    // on the item and returns normally.
    EXPECT_EQ(rows[0], (tagfiles::ResultRow{a.string(), a.string(), "error", expected}));
    EXPECT_EQ(base::fsutil::sha256_file(a), sha);
    // The damaged journal must stay byte for byte as it was; starting a new one over it would lose
    // whatever it still holds.
    EXPECT_EQ(base::fsutil::read_file(journal_), content);
  }
}

// Fails renames onto the journal (the atomic replacement) or onto audio files, on demand.
struct FlakyOps : base::fsutil::FileOps {
  // Counts the journal renames still to fail: with 1, the first throws and the next goes through.
  // fail_audio, in contrast, lasts until it is cleared.
  std::atomic<int> fail_journal_writes{0};
  std::atomic<bool> fail_audio{false};
  void rename(const fs::path& from, const fs::path& to) override {
    // The target's name alone decides, so a rename onto any other name falls under fail_audio.
    bool journal = to.filename() == "cleaner-journal.json";
    if (journal && fail_journal_writes > 0) {
      --fail_journal_writes;
      throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "journal");
    }
    if (!journal && fail_audio) throw std::system_error(std::make_error_code(std::errc::io_error), "save");
    base::fsutil::FileOps::rename(from, to);
  }
};

TEST_F(Batch, FailedJournalWriteNeverDropsAnEarlierBatch) {
  fs::path first = tagged("first", ".mp3", fields({{"title", "1"}}));
  ASSERT_EQ(tagfiles::apply_changes(scope(), {item(first, "A", "First")}, journal_)[0].status, "ok");
  fs::path x = tagged("x", ".mp3", fields({{"title", "x"}}));
  fs::path y = tagged("y", ".mp3", fields({{"title", "y"}}));
  std::string x_sha = base::fsutil::sha256_file(x);
  FlakyOps ops;
  // Fails the journal write for x and lets the one for y succeed, so a single run holds both
  // outcomes.
  ops.fail_journal_writes = 1;
  std::vector<tagfiles::ResultRow> rows;
  {
    // The seam sits in its own block so that the flaky operations cover this run and not the setup
    // above.
    tagfiles::detail::ScopedFileOps seam(ops);
    rows = tagfiles::apply_changes(scope(), {item(x, "B", "Second"), item(y, "C", "Third")}, journal_);
  }
  EXPECT_EQ(rows[0].status, "error");
  // An unchanged hash shows the order that undo relies on: the journal entry is written before the
  // file is touched, so a failed entry leaves the file as it was.
  EXPECT_EQ(base::fsutil::sha256_file(x), x_sha);  // its file is not touched
  EXPECT_EQ(rows[1].status, "ok");
  json j = journal();
  // The earlier batch survives, and the new one holds y alone, because x failed and has nothing to
  // undo.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0][0]["new_path"], (root_ / "A - First.mp3").string());
  ASSERT_EQ(j[1].size(), 1u);
  EXPECT_EQ(j[1][0]["old_path"], y.string());
}

TEST_F(Batch, FailedTagWriteRenamesBackAndWithdrawsTheEntry) {
  fs::path first = tagged("first", ".mp3", fields({{"title", "1"}}));
  ASSERT_EQ(tagfiles::apply_changes(scope(), {item(first, "A", "First")}, journal_)[0].status, "ok");
  fs::path x = tagged("x", ".mp3", fields({{"title", "x"}}));
  std::string x_sha = base::fsutil::sha256_file(x);
  FlakyOps ops;
  // Journal renames still work in this test, so the error comes from the audio file's side and the
  // journal can still be brought back to its earlier state.
  ops.fail_audio = true;
  std::vector<tagfiles::ResultRow> rows;
  {
    tagfiles::detail::ScopedFileOps seam(ops);
    rows = tagfiles::apply_changes(scope(), {item(x, "B", "Second")}, journal_);
  }
  ASSERT_EQ(rows[0].status, "error");
  // After the failure new_path names the old location again, which is where the file really is.
  EXPECT_EQ(rows[0].new_path, x.string());
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(rows[0].message.rfind("Écriture impossible : ", 0), 0u) << rows[0].message;
  EXPECT_TRUE(fs::exists(x));
  EXPECT_FALSE(fs::exists(root_ / "B - Second.mp3"));
  EXPECT_EQ(base::fsutil::sha256_file(x), x_sha);
  EXPECT_EQ(journal().size(), 1u);  // only the earlier batch
}

TEST_F(Batch, ConcurrentRunsKeepEveryBatch) {
  constexpr int kRuns = 8;
  std::vector<fs::path> files;
  for (int i = 0; i < kRuns; ++i) files.push_back(tagged("f" + std::to_string(i), ".mp3", fields({{"title", "t"}})));
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    // The index is captured by value because the loop goes on changing it; the captured references
    // stay valid since the threads are joined before the test ends.
    threads.emplace_back([&, i] {
      tagfiles::apply_changes(scope(), {item(files[static_cast<std::size_t>(i)], "Artist " + std::to_string(i), "Song")}, journal_);
    });
  }
  for (auto& t : threads) t.join();
  json j = journal();
  // Eight runs must leave eight batches of one entry. Their order depends on the threads, so the
  // set below compares old paths without regard to order; a lost or doubled batch would make it
  // smaller than eight.
  ASSERT_EQ(j.size(), static_cast<std::size_t>(kRuns));
  std::set<std::string> olds;
  for (const auto& batch : j) {
    ASSERT_EQ(batch.size(), 1u);
    olds.insert(batch[0]["old_path"].get<std::string>());
  }
  EXPECT_EQ(olds.size(), static_cast<std::size_t>(kRuns));

  // Undos racing with new runs: every batch is either undone once or still in the journal.
  std::vector<fs::path> more;
  for (int i = 0; i < 4; ++i) more.push_back(tagged("m" + std::to_string(i), ".mp3", fields({{"title", "t"}})));
  std::atomic<int> restored{0};
  threads.clear();
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { tagfiles::apply_changes(scope(), {item(more[static_cast<std::size_t>(i)], "More", "Song " + std::to_string(i))}, journal_); });
    // An undo takes whichever batch is last at that moment, an old one or one just added.
    threads.emplace_back([&] { restored += tagfiles::undo_last(journal_); });
  }
  for (auto& t : threads) t.join();
  // Eight batches are there at the start and four undos remove at most four, so each undo finds a
  // batch with one file to restore, however the threads interleave.
  EXPECT_EQ(restored.load(), 4);
  EXPECT_EQ(journal().size(), static_cast<std::size_t>(kRuns + 4 - 4));
}

}  // namespace

namespace {

// Without its journal a run may not change files, since the change could not be undone.
TEST_F(Batch, JournalThatCannotBeLockedFailsEachItemAndTouchesNoFile) {
  fs::path a = tagged("a", ".mp3", fields({{"title", "a"}}));
  std::string sha = base::fsutil::sha256_file(a);
  // The journal's folder cannot exist: a file stands in its way.
  testing_support::write_file(journal_.parent_path(), "in the way");
  // The missing file is still reported as skipped, so an item's own problem takes precedence over
  // the journal's failure.
  auto rows = tagfiles::apply_changes(scope(), {item(a, "A", "B"), item(root_ / "gone.mp3", "A", "C")}, journal_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "error");
  EXPECT_FALSE(rows[0].message.empty());
  EXPECT_EQ(rows[1].status, "skipped");
  EXPECT_EQ(base::fsutil::sha256_file(a), sha);
  EXPECT_TRUE(fs::exists(a));
}

}  // namespace

namespace {

TEST_F(Batch, RunsFromSeveralProcessesKeepEveryBatch) {
  constexpr int kProcesses = 3;
  constexpr int kRunsEach = 3;
  std::vector<fs::path> files;
  // The files are made before the fork, so the children inherit the same list and need no
  // agreement about names.
  for (int i = 0; i < kProcesses * kRunsEach; ++i)
    files.push_back(tagged("p" + std::to_string(i), ".mp3", fields({{"title", "t"}})));
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child's gtest failures would not reach the parent, so it counts them and hands the
      // number back as its exit status.
      int failures = 0;
      for (int r = 0; r < kRunsEach; ++r) {
        // Gives each process its own slice of three: process 2, run 1 takes file 2 * 3 + 1 = 7.
        const fs::path& file = files[static_cast<std::size_t>(p * kRunsEach + r)];
        auto rows = tagfiles::apply_changes(scope(), {item(file, "P" + std::to_string(p), "Run " + std::to_string(r))},
                                            journal_);
        if (rows.size() != 1 || rows[0].status != "ok") ++failures;
      }
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WIFEXITED comes first because the exit status has meaning only for a child that ended
    // normally; one killed by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  json j = journal();
  // Three processes with three runs each leave nine batches, so the journal's locking has to hold
  // between processes and not just between threads.
  ASSERT_EQ(j.size(), static_cast<std::size_t>(kProcesses * kRunsEach));
  std::set<std::string> olds;
  for (const auto& batch : j) olds.insert(batch.at(0).at("old_path").get<std::string>());
  EXPECT_EQ(olds.size(), static_cast<std::size_t>(kProcesses * kRunsEach));
}

}  // namespace
