// A stick export cut short at every change of its publication (and of the recovery that
// follows it), as a crash, a pulled plug or a killed process would: the next export must
// give the stick an uninterrupted export would, and the stick-state page a usable or a
// blank stick; folders and records that are not ours are still refused and left alone.
#include "tessera/usbexport/publication_cut.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST_F(PublicationCut, EveryCutLeavesAStickTheNextExportAndTheStickPageCanUse) {
  const fs::path reference_root = blank_stick("reference");
  const CutRun whole = export_cut_at(reference_root, 0);
  ASSERT_FALSE(whole.cut);
  const Published reference = published(reference_root);
  EXPECT_EQ(player_files(reference_root), whole.staged);
  EXPECT_EQ(names_in(reference_root), (std::set<std::string>{"Contents", "Mes sons", "PIONEER"}));
  const std::size_t publication = changes_of_a_publication(whole.staged);
  ASSERT_EQ(whole.changes, publication + kStageRemoval);
  ASSERT_GE(whole.changes, 17u);  // three artists' folders, USBANLZ and rekordbox at least

  for (std::size_t cut = 1; cut <= whole.changes; ++cut) {
    SCOPED_TRACE("cut before change " + std::to_string(cut));
    const fs::path root = blank_stick("cut-" + std::to_string(cut));
    const CutRun run = export_cut_at(root, cut);
    ASSERT_TRUE(run.cut);
    EXPECT_EQ(fs::exists(root / usbexport::kPublicationRecord), cut > 2 && cut < publication);
    // The same stick plugged into another computer, mounted elsewhere.
    const fs::path elsewhere = copy_of(root, dir / ("elsewhere-" + std::to_string(cut)) / "DJKEY");

    if (cut < publication) {
      expect_exported_again(root, reference);
    } else {
      expect_refused_as_used(root, run.staged);  // the record was gone: the stick was published
    }

    usbexport::complete_publications({elsewhere.parent_path()}, world);
    if (cut <= 2) {
      expect_blank(elsewhere);  // cut before the record: nothing visible had changed
    } else {
      expect_usable(elsewhere, run.staged);
    }
    EXPECT_FALSE(fs::exists(elsewhere / usbexport::kPublicationRecord));
  }
}

// A recovery may be cut short too, at any of its own changes: the next one goes on. From a
// publication cut after its first folder, in the middle of its moves, and after them all.
// OneLibrary is off here: its key derivation would make each of the many reads slow.
TEST_F(PublicationCut, ARecoveryCutShortGoesOnAtTheNextOne) {
  ScopedEnv off(std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), "off");
  const fs::path reference_root = blank_stick("reference");
  const CutRun whole = export_cut_at(reference_root, 0);
  const Published reference = published(reference_root);
  // Before the second folder, before the second move, and before the record's removal.
  const std::size_t last = changes_of_a_publication(whole.staged) - 1;
  for (const std::size_t cut : {std::size_t{4}, std::size_t{6}, last}) {
    const fs::path interrupted = blank_stick("cut-" + std::to_string(cut));
    const CutRun run = export_cut_at(interrupted, cut);
    ASSERT_TRUE(run.cut);
    const auto place = [&](const std::string& what, std::size_t again) {
      return dir / (what + "-" + std::to_string(cut) + "-" + std::to_string(again)) / "KEY";
    };

    // What the cut publication had done: the top folders it had made, the entries it had moved.
    std::size_t tops = 0, placed = 0;
    for (const char* top : {"Contents", "PIONEER"}) {
      if (!fs::exists(interrupted / top)) continue;
      ++tops;
      placed += names_in(interrupted / top).size();
    }
    // The record's removal and the root's flush, the staging folder renamed, then removed.
    constexpr std::size_t kEnd = 2 + 1 + kStageRemoval;

    // The stick page's completion, cut before each of its changes, then run again: the top
    // folders missing made, every staged entry moved, both flushed, then the end.
    const CutRun completion = complete_cut_at(copy_of(interrupted, place("count", 0)), 0);
    ASSERT_EQ(completion.changes, (2 - tops) + (entries_of(run.staged) - placed) + 2 + kEnd);
    for (std::size_t again = 1; again <= completion.changes; ++again) {
      SCOPED_TRACE("publication cut before change " + std::to_string(cut) + ", completion before change " +
                   std::to_string(again));
      const fs::path root = copy_of(interrupted, place("complete", again));
      ASSERT_TRUE(complete_cut_at(root, again).cut);
      // Cut after the record's removal, the completion had ended: only its leftover remains.
      const bool recorded = fs::exists(root / usbexport::kPublicationRecord);
      EXPECT_EQ(usbexport::complete_publication(root, world),
                recorded ? usbexport::Recovery::completed : usbexport::Recovery::nothing);
      usbexport::complete_publications({root.parent_path()}, world);
      expect_usable(root, run.staged);
    }

    // The export's removal, cut before each of its changes; then the export, or the page.
    // Each entry moved back, each top folder removed, then the end.
    const CutRun removal = remove_cut_at(copy_of(interrupted, place("count-removal", 0)), 0);
    ASSERT_EQ(removal.changes, placed + tops + kEnd);
    for (std::size_t again = 1; again <= removal.changes; ++again) {
      SCOPED_TRACE("publication cut before change " + std::to_string(cut) + ", removal before change " +
                   std::to_string(again));
      const fs::path root = copy_of(interrupted, place("remove", again));
      ASSERT_TRUE(remove_cut_at(root, again).cut);
      const fs::path page = copy_of(root, place("page", again));
      expect_exported_again(root, reference);
      expect_page_result(page, run.staged);
    }
  }
}

// A publication that fails (the database folder cannot be moved) and is cut short while
// it puts everything back: the next export and the stick page still find their way.
TEST_F(PublicationCut, AFailedPublicationCutDuringItsUndo) {
  ScopedEnv off(std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), "off");
  const fs::path reference_root = blank_stick("reference");
  export_cut_at(reference_root, 0);
  const Published reference = published(reference_root);
  usbexport::World failing = world;
  failing.rename = [](const fs::path& from, const fs::path& to) {
    if (from.filename() == "rekordbox" && to.parent_path().filename() == "PIONEER" &&
        to.parent_path().parent_path().filename() == "KEY") {
      throw fs::filesystem_error("rename refused by the test", from, to, std::make_error_code(std::errc::io_error));
    }
    fs::rename(from, to);
  };
  CutRun failed;
  const fs::path first = blank_stick("failed");
  try {
    usbexport::exporter(xml, first, counting(failing, failed, 0, first));
    ADD_FAILURE() << "the publication did not fail";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("rename refused by the test"), std::string::npos);
  }
  EXPECT_EQ(names_in(first), std::set<std::string>{"Mes sons"});
  // Up to the failing move: the mark, the record, two folders, every move; then each move
  // but the failed one undone, both folders removed, the record removed and the root
  // flushed; then the staging folder removed.
  const std::size_t entries = entries_of(failed.staged);
  const std::size_t publication = 2 + 2 + entries;
  ASSERT_EQ(failed.changes, publication + (entries - 1) + 2 + 2 + kStageRemoval);

  for (std::size_t cut = publication + 1; cut <= failed.changes; ++cut) {
    SCOPED_TRACE("undo cut before change " + std::to_string(cut));
    const fs::path root = blank_stick("undo-" + std::to_string(cut));
    const CutRun run = export_cut_at(root, cut, failing);
    ASSERT_TRUE(run.cut);
    const bool recorded = fs::exists(root / usbexport::kPublicationRecord);
    EXPECT_EQ(recorded, cut <= failed.changes - kStageRemoval - 1);
    const fs::path page = copy_of(root, dir / ("undo-page-" + std::to_string(cut)) / "KEY");
    expect_exported_again(root, reference);
    EXPECT_EQ(usbexport::complete_publication(page, world),
              recorded ? usbexport::Recovery::completed : usbexport::Recovery::nothing);
    expect_page_result(page, run.staged);
    EXPECT_EQ(fs::exists(page / usbexport::PDB_PATH), recorded);
  }
}

// Folders and records this system did not leave are refused by the export and left as they
// are by the stick page.
TEST_F(PublicationCut, WhatIsNotOursIsRefusedAndLeftAlone) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> prepare;
  };
  const auto record = [](const fs::path& root, const std::string& text) {
    write_file(root / usbexport::kPublicationRecord, text);
  };
  const std::string ours_shape =
      R"({"stage": ".quillmarsh-1-ab", "folders": ["Contents", "PIONEER"], "moves": [["Contents", "A"]]})";
  const std::vector<Case> cases = {
      {"a PIONEER folder without a record",
       [](const fs::path& r) { write_file(r / "PIONEER/rekordbox/export.pdb", "x"); }},
      {"a Contents folder and a damaged record",
       [&](const fs::path& r) {
         write_file(r / "Contents/A/a.mp3", "a");
         record(r, ours_shape.substr(0, 40));
       }},
      {"a record whose staging folder lies outside the stick",
       [&](const fs::path& r) {
         write_file(r / "Contents/A/a.mp3", "a");
         write_file(r.parent_path() / "outside/Contents/B/b.mp3", "b");
         record(r, R"({"stage": "../outside", "folders": ["Contents", "PIONEER"], "moves": [["Contents", "A"]]})");
       }},
      {"a record whose move climbs out of its folder",
       [&](const fs::path& r) {
         write_file(r / "Contents/A/a.mp3", "a");
         write_file(r / ".quillmarsh-1-ab/Contents/x", "x");
         record(r,
                R"({"stage": ".quillmarsh-1-ab", "folders": ["Contents", "PIONEER"], "moves": [["Contents", ".."]]})");
       }},
      {"a record whose move names no text",
       [&](const fs::path& r) {
         write_file(r / "Contents/A/a.mp3", "a");
         record(r, R"({"stage": ".quillmarsh-1-ab", "folders": ["Contents", "PIONEER"], "moves": [["Contents", 7]]})");
       }},
      {"a record whose move names its folder by no text",
       [&](const fs::path& r) {
         write_file(r / "Contents/A/a.mp3", "a");
         record(r, R"({"stage": ".quillmarsh-1-ab", "folders": ["Contents", "PIONEER"], "moves": [[0, "A"]]})");
       }},
      {"a record whose moves are no list",
       [&](const fs::path& r) {
         write_file(r / "Contents/A/a.mp3", "a");
         record(
             r,
             R"({"stage": ".quillmarsh-1-ab", "folders": ["Contents", "PIONEER"], "moves": {"x": ["Contents", "A"]}})");
       }},
      {"a record naming a top folder of another name",
       [&](const fs::path& r) {
         write_file(r / "Contents/A/a.mp3", "a");
         record(r, R"({"stage": ".quillmarsh-1-ab", "folders": ["Contents", "Music"], "moves": [["Contents", "A"]]})");
       }},
      {"a record of ours with Contents a link to another folder",
       [&](const fs::path& r) {
         // A publication of ours cut short, all but the link: the link alone decides.
         ASSERT_TRUE(export_cut_at(r, 6).cut);
         fs::rename(r / "Contents", r.parent_path() / "music");
         fs::create_directory_symlink(r.parent_path() / "music", r / "Contents");
       }},
      {"a record of ours whose staged PIONEER is a link to another folder",
       [&](const fs::path& r) {
         ASSERT_TRUE(export_cut_at(r, 6).cut);
         const fs::path stage = stage_in(r);
         fs::rename(stage / "PIONEER", r.parent_path() / "analysis");
         fs::create_directory_symlink(r.parent_path() / "analysis", stage / "PIONEER");
       }},
      {"a record of ours whose staging folder became a file",
       [&](const fs::path& r) {
         ASSERT_TRUE(export_cut_at(r, 6).cut);
         const fs::path stage = stage_in(r);
         fs::remove_all(stage);
         write_file(stage, "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = blank_stick("foreign-" + std::to_string(&c - cases.data()));
    c.prepare(root);
    const Files before = everything_below(root.parent_path());
    try {
      usbexport::exporter(xml, root, world);
      ADD_FAILURE() << "not refused";
    } catch (const usbexport::ExportRefused& e) {
      EXPECT_EQ(std::string(e.what()), kNotBlank);
    }
    EXPECT_EQ(everything_below(root.parent_path()), before);
    usbexport::complete_publications({root.parent_path()}, world);
    EXPECT_EQ(everything_below(root.parent_path()), before);
  }
}

// A stick exported where OneLibrary was off, cut short, then plugged into a computer where
// it is on: the stick has no OneLibrary database to check, and is completed all the same.
TEST_F(PublicationCut, AStickWithoutOneLibraryIsCompletedWhereItIsOn) {
  const fs::path root = blank_stick("without-plus");
  CutRun run;
  {
    ScopedEnv off(std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), "off");
    run = export_cut_at(root, 6);
  }
  ASSERT_TRUE(run.cut);
  ASSERT_EQ(run.staged.count(std::string(usbexport::PLUS_PATH)), 0u);
  EXPECT_EQ(usbexport::complete_publication(root, world), usbexport::Recovery::completed);
  EXPECT_EQ(player_files(root), run.staged);
}

// The publication refuses, before it changes anything, a staging folder that is not ours
// to record: elsewhere than directly in the root, without our prefix, or holding an entry
// whose name the record cannot carry.
TEST_F(PublicationCut, APublicationThatCannotBeRecordedChangesNothing) {
  struct Case {
    std::string name;
    std::string stage;  // relative to the test folder
    std::string entry;  // a file to stage under Contents
  };
  const std::vector<Case> cases = {
      {"a staging folder below another folder", "plan/KEY/sub/.quillmarsh-1-ab", "A/a.mp3"},
      {"a staging folder beside the stick", "plan/.quillmarsh-1-ab", "A/a.mp3"},
      {"a staging folder without the prefix", "plan/KEY/.stage", "A/a.mp3"},
      {"an entry named in no character set", "plan/KEY/.quillmarsh-1-ab", "\xff\xfe/a.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "plan");
    const fs::path root = blank_stick("plan");
    const fs::path stage = dir / c.stage;
    write_file(stage / "Contents" / c.entry, "a");
    write_file(stage / "PIONEER/rekordbox/export.pdb", "x");
    const Files before = everything_below(dir / "plan");
    EXPECT_ANY_THROW(usbexport::publier(stage, root, world));
    EXPECT_EQ(everything_below(dir / "plan"), before);
  }
}

// What the export and a completion check before they accept a stick: each track's audio
// and analysis file, not empty, inside the stick.
TEST_F(PublicationCut, EveryNamedFileMustBeThereInsideTheStick) {
  const fs::path root = dir / "named";
  write_file(root / "Contents/a.mp3", "a");
  write_file(root / "PIONEER/a.DAT", "d");
  write_file(root / "empty.mp3", "");
  write_file(dir / "outside.mp3", "o");
  fs::create_symlink(dir / "outside.mp3", root / "link.mp3");
  struct Case {
    std::string file;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"/Contents/a.mp3", true},
      {"Contents/a.mp3", true},
      {"//Contents/a.mp3", true},
      {"/empty.mp3", false},
      {"", false},
      {"/", false},
      {"/Contents/gone.mp3", false},
      {"/../outside.mp3", false},
      {"/link.mp3", false},
      {"/Contents", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.file + "\"");
    for (const bool as_audio : {true, false}) {
      pdb::Pdb base;
      pdb::TrackRow row;
      row.id = 1;
      row.file_path = as_audio ? c.file : "/Contents/a.mp3";
      row.analyze_path = as_audio ? "/PIONEER/a.DAT" : c.file;
      base.tracks = {row};
      if (c.accepted) {
        EXPECT_NO_THROW(usbexport::check_named_files(base, root));
      } else {
        EXPECT_THROW(usbexport::check_named_files(base, root), usbexport::ExportRefused);
      }
    }
  }
}

// A kill while the record itself is written leaves its temporary copy at the root; the next
// export removes it, and nothing else of that kind.
TEST_F(PublicationCut, TheTemporaryCopyOfARecordCutShortIsRemoved) {
  const fs::path root = blank_stick("record-write");
  const std::string stray = "." + std::string(usbexport::kPublicationRecord) + ".5f3a9c.tmp";
  write_file(root / stray, R"({"stage": ".quillmarsh-)");
  write_file(root / "notes.tmp", "the DJ's");
  write_file(root / ("." + std::string(usbexport::kPublicationRecord) + ".old"), "the DJ's too");
  EXPECT_EQ(usbexport::exporter(xml, root, world).morceaux, 3);
  EXPECT_EQ(names_in(root), (std::set<std::string>{"." + std::string(usbexport::kPublicationRecord) + ".old",
                                                   "Contents", "Mes sons", "PIONEER", "notes.tmp"}));
}

// A record of ours does not let an older player's folder through.
TEST_F(PublicationCut, AnOlderPlayersFolderIsRefusedBesideARecordOfOurs) {
  const fs::path root = blank_stick("older");
  ASSERT_TRUE(export_cut_at(root, 6).cut);
  write_file(root / ".PIONEER/x", "x");
  const Files before = everything_below(root.parent_path());
  try {
    usbexport::exporter(xml, root, world);
    ADD_FAILURE() << "not refused";
  } catch (const usbexport::ExportRefused& e) {
    EXPECT_EQ(std::string(e.what()), kNotBlank);
  }
  EXPECT_EQ(everything_below(root.parent_path()), before);
}

// What the DJ put in a folder of an interrupted publication is not ours: the export takes
// its own entries off and then refuses the stick, naming the DJ's file, which stays.
TEST_F(PublicationCut, AnEntryAddedAfterTheCutIsKept) {
  const fs::path root = blank_stick("added");
  ASSERT_TRUE(export_cut_at(root, 6).cut);  // the mark, the record, both folders, one move done
  write_file(root / "Contents/Mes ajouts/nouveau.mp3", "added by the DJ");
  try {
    usbexport::exporter(xml, root, world);
    ADD_FAILURE() << "not refused";
  } catch (const usbexport::ExportRefused& e) {
    EXPECT_EQ(std::string(e.what()), left_text("Contents/Mes ajouts/nouveau.mp3"));
  }
  EXPECT_EQ(everything_below(root / "Contents"),
            (Files{{"Mes ajouts/", ""}, {"Mes ajouts/nouveau.mp3", "added by the DJ"}}));
  EXPECT_EQ(names_in(root), (std::set<std::string>{"Contents", "Mes sons"}));
}

// While a publication runs, the stick page leaves it alone and a second export is refused
// before it touches anything; the publication then ends as if nothing had happened.
TEST_F(PublicationCut, ARunningPublicationIsLeftAlone) {
  const fs::path root = blank_stick("running");
  const fs::path other = blank_stick("other");
  std::size_t changes = 0;
  Files seen_before, seen_after;
  std::string refusal;
  usbexport::World w = world;
  w.before_change = [&] {
    if (++changes != 5) return;
    seen_before = everything_below(root);
    usbexport::complete_publications({root.parent_path()}, world);
    EXPECT_EQ(usbexport::complete_publication(root, world), usbexport::Recovery::running);
    EXPECT_EQ(usbexport::remove_publication(root, world), usbexport::Recovery::running);
    EXPECT_EQ(usbexport::publication_state(root), usbexport::PublicationState::running);
    try {
      usbexport::exporter(xml, root, world);
    } catch (const usbexport::ExportRefused& e) {
      refusal = e.what();
    }
    seen_after = everything_below(root);
    // Another stick is not held by this one's publication.
    EXPECT_EQ(usbexport::exporter(xml, other, world).morceaux, 3);
  };
  EXPECT_EQ(usbexport::exporter(xml, root, w).morceaux, 3);
  EXPECT_GT(changes, 5u);
  EXPECT_EQ(refusal, kRunning);
  EXPECT_EQ(seen_after, seen_before);
  EXPECT_EQ(names_in(root), (std::set<std::string>{"Contents", "Mes sons", "PIONEER"}));
  EXPECT_EQ(usbexport::publication_state(root), usbexport::PublicationState::none);
}

// A real process killed inside its publication: nothing of it runs any more, its lock went
// with it, and what the stick holds is enough for the next export and the stick page.
TEST_F(PublicationCut, AProcessKilledInItsPublication) {
  const fs::path reference_root = blank_stick("reference");
  export_cut_at(reference_root, 0);
  const Published reference = published(reference_root);
  const fs::path root = blank_stick("killed");
  const fs::path marker = dir / "stopped";
  std::vector<std::string> args{TESSERA_EXPORT_CHILD, xml.string(), root.string(), marker.string(), "7"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, TESSERA_EXPORT_CHILD, nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(fs::exists(marker));
  // What a player or the old export saw: a partial stick.
  EXPECT_TRUE(fs::exists(root / usbexport::kPublicationRecord));
  EXPECT_FALSE(fs::exists(root / usbexport::PDB_PATH));
  EXPECT_EQ(usbexport::publication_state(root), usbexport::PublicationState::interrupted);

  // Every move before the kill in place, the others still staged: together, the stick.
  Files expected = player_files(fs::path(read_file(marker)));
  expected.merge(player_files(root));
  const fs::path page = copy_of(root, dir / "killed-page" / "KEY");
  usbexport::complete_publications({page.parent_path()}, world);
  expect_usable(page, expected);
  expect_exported_again(root, reference);
}

}  // namespace

namespace {

// The liveness test that decides whether a leftover staging folder may still be filled:
// this process and the first one run, a child that ended and was waited for does not, nor
// ids below 1.
TEST(UsbExportWorld, TheRealLivenessTestKnowsThisProcessAndAChildThatEnded) {
  const auto alive = tessera::usbexport::real_world().process_alive;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The probe sends no signal: one sent to this process while all are blocked stays pending
  // (even one it ignores), and is taken back here before the mask is restored.
  sigset_t all, before, pending;
  sigfillset(&all);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &all, &before), 0);
  const bool self = alive(static_cast<long>(::getpid()));
  ASSERT_EQ(::sigpending(&pending), 0);
  std::vector<int> sent;
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&pending, s) != 1) continue;
    sent.push_back(s);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, s);
    int taken = 0;
    ::sigwait(&one, &taken);
  }
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
  EXPECT_TRUE(self);
  EXPECT_EQ(sent, std::vector<int>{});
  EXPECT_TRUE(alive(1));  // the system's first process, whoever owns it
  EXPECT_FALSE(alive(static_cast<long>(child)));
  EXPECT_FALSE(alive(0));
  EXPECT_FALSE(alive(-1));
}

}  // namespace
