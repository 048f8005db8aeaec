// What a recovery of a stick publication takes as this system's own: only what the
// export's mark lists. The DJ's files added to its folders stay where the DJ put them and
// the export says so; two exports at once on one stick; the hidden leftovers of killed
// exports; the bytes of the record and of the mark, and their bounds.
#include "tessera/usbexport/publication_cut.hpp"

#include <functional>
#include <future>
#include <latch>
#include <thread>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/unprivileged.hpp"

#include "tessera/online/log_capture.hpp"
#include "tessera/usbexport/publication_internal.hpp"
#include "tessera/usbexport/staging.hpp"

namespace {

// The artist of every track of OwnedStick's collection: one folder under Contents, moved by
// the publication's first move.
constexpr const char* kArtist = "Chloé Girard";
const std::string kArtistFolder = std::string("Contents/") + kArtist;
const std::string kAlbumFolder = kArtistFolder + "/Unknown Album";

// The liveness test of a real computer: an export of this process, still running, is kept.
usbexport::World live(usbexport::World w) {
  w.process_alive = usbexport::real_world().process_alive;
  return w;
}

struct OwnedStick : PublicationCut {
  OwnedStick() { write_collection({kArtist, kArtist, kArtist}); }

  // A stick whose publication was cut before its change 6: the mark, the record, both top
  // folders and the artist's folder moved; the analysis and the database still staged.
  fs::path cut_after_first_move(const std::string& place) {
    const fs::path root = blank_stick(place);
    EXPECT_TRUE(export_cut_at(root, 6).cut);
    EXPECT_EQ(names_in(root / "Contents"), std::set<std::string>{kArtist});
    return root;
  }

  void expect_refusal(const fs::path& root, const std::string& text) {
    try {
      usbexport::exporter(xml, root, world);
      ADD_FAILURE() << "not refused";
    } catch (const usbexport::ExportRefused& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
};

// The stick after the export took its interrupted publication off: the DJ's own folder at
// the root, and `kept` (paths below Contents) with the folders that hold them.
Files blank_but(const Files& kept) {
  Files out{{"Mes sons/", ""}, {kDjFile, "the DJ's own"}, {"Contents/", ""}};
  for (const auto& [path, bytes] : kept) out["Contents/" + path] = bytes;
  return out;
}

// Each change the DJ made, after the cut, in the folder the publication had moved: what the
// export did not write stays, byte for byte, where it was; the rest of the export goes; the
// refusal names what stays.
TEST_F(OwnedStick, ARollBackKeepsWhatTheDjAddedWhereItWasAndSaysSo) {
  const std::string artist = std::string(kArtist) + "/";
  const std::string album = artist + "Unknown Album/";
  write_file(dir / "outside.mp3", "the DJ's elsewhere");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    Files kept;         // below Contents
    std::string named;  // as the refusal names it
  };
  const auto add = [](const std::string& relative, const std::string& bytes) {
    return [relative, bytes](const fs::path& r) { write_file(r / "Contents" / relative, bytes); };
  };
  const auto added = [&](int count) {
    return [&, count](const fs::path& r) {
      for (int i = 0; i < count; ++i) write_file(r / kArtistFolder / ("ajout " + std::to_string(i) + ".mp3"), "le DJ");
    };
  };
  const auto added_files = [&](int count) {
    Files kept{{artist, ""}};
    for (int i = 0; i < count; ++i) kept[artist + "ajout " + std::to_string(i) + ".mp3"] = "le DJ";
    return kept;
  };
  const std::string a0 = kArtistFolder + "/ajout 0.mp3", a1 = kArtistFolder + "/ajout 1.mp3",
                    a2 = kArtistFolder + "/ajout 2.mp3";
  const std::vector<Case> cases = {
      {"a file added beside the export's folder", add(artist + "ajout du DJ.mp3", "le DJ"),
       {{artist, ""}, {artist + "ajout du DJ.mp3", "le DJ"}}, kArtistFolder + "/ajout du DJ.mp3"},
      {"a file added among the export's files", add(album + "ajout.mp3", "le DJ"),
       {{artist, ""}, {album, ""}, {album + "ajout.mp3", "le DJ"}}, kAlbumFolder + "/ajout.mp3"},
      {"a file of the export replaced by one of another size", add(album + "titre2.mp3", "la version du DJ"),
       {{artist, ""}, {album, ""}, {album + "titre2.mp3", "la version du DJ"}}, kAlbumFolder + "/titre2.mp3"},
      {"an empty folder added", [&](const fs::path& r) { fs::create_directories(r / kArtistFolder / "Nouveau"); },
       {{artist, ""}, {artist + "Nouveau/", ""}}, kArtistFolder + "/Nouveau/"},
      {"a link added",
       [&](const fs::path& r) { fs::create_symlink(dir / "outside.mp3", r / kArtistFolder / "lien.mp3"); },
       {{artist, ""}, {artist + "lien.mp3", "-> " + (dir / "outside.mp3").string()}}, kArtistFolder + "/lien.mp3"},
      {"three files added", added(3), added_files(3), a0 + ", " + a1 + ", " + a2},
      {"four files added", added(4), added_files(4), a0 + ", " + a1 + ", " + a2 + " (et 1 autre)"},
      {"five files added", added(5), added_files(5), a0 + ", " + a1 + ", " + a2 + " (et 2 autres)"},
      {"a file named in no character set", add(artist + "\xff.mp3", "le DJ"),
       {{artist, ""}, {artist + "\xff.mp3", "le DJ"}}, kArtistFolder + "/\xef\xbf\xbd.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = cut_after_first_move("kept-" + std::to_string(&c - cases.data()));
    c.change(root);
    expect_refusal(root, left_text(c.named));
    EXPECT_EQ(everything_below(root), blank_but(c.kept));
  }
  EXPECT_EQ(read_file(dir / "outside.mp3"), "the DJ's elsewhere");
}

// A folder of thousands of the DJ's files is not walked to its end: the first thousand
// entries found are counted.
TEST_F(OwnedStick, WhatStaysIsCountedUpToAThousand) {
  const fs::path root = cut_after_first_move("many");
  for (int i = 0; i < 1001; ++i) write_file(root / kArtistFolder / "lot" / (std::to_string(i) + ".mp3"), "le DJ");
  try {
    usbexport::exporter(xml, root, world);
    ADD_FAILURE() << "not refused";
  } catch (const usbexport::ExportRefused& e) {
    EXPECT_TRUE(std::string(e.what()).ends_with(" (et 997 autres). Range-le hors des dossiers « Contents » et « PIONEER », "
                                                "puis recommence."))
        << e.what();
  }
  EXPECT_EQ(usbexport::left_in_place(root).size(), 1000u);
}

// That roll-back cut short at each of its changes: the export goes on from there to the same
// stick, and the stick page leaves the DJ's files where they were, with no hidden folder.
TEST_F(OwnedStick, ARollBackBesideTheDjsFilesCutShortGoesOn) {
  const fs::path interrupted = cut_after_first_move("interrupted");
  write_file(interrupted / kArtistFolder / "ajout du DJ.mp3", "le DJ");
  write_file(interrupted / kAlbumFolder / "titre2.mp3", "la version du DJ");
  const Files kept{{std::string(kArtist) + "/", ""},
                   {std::string(kArtist) + "/ajout du DJ.mp3", "le DJ"},
                   {std::string(kArtist) + "/Unknown Album/", ""},
                   {std::string(kArtist) + "/Unknown Album/titre2.mp3", "la version du DJ"}};
  const std::string named = kArtistFolder + "/Unknown Album/titre2.mp3, " + kArtistFolder + "/ajout du DJ.mp3";
  const auto place = [&](const std::string& what, std::size_t again) {
    return dir / (what + "-" + std::to_string(again)) / "KEY";
  };
  const CutRun removal = remove_cut_at(copy_of(interrupted, place("count", 0)), 0);
  // Two files back one by one (their folder first), PIONEER, the record and the root's
  // flush, the staging folder renamed and removed.
  ASSERT_EQ(removal.changes, 3u + 1 + 2 + 1 + kStageRemoval);
  for (std::size_t again = 1; again <= removal.changes; ++again) {
    SCOPED_TRACE("removal cut before change " + std::to_string(again));
    const fs::path root = copy_of(interrupted, place("removal", again));
    ASSERT_TRUE(remove_cut_at(root, again).cut);
    const fs::path page = copy_of(root, place("page", again));
    const bool recorded = fs::exists(root / usbexport::kPublicationRecord);
    expect_refusal(root, recorded ? left_text(named) : kNotBlank);
    EXPECT_EQ(everything_below(root), blank_but(kept));

    usbexport::complete_publications({page.parent_path()}, world);
    const Files after = everything_below(page);
    for (const auto& [path, bytes] : kept) EXPECT_EQ(after.at("Contents/" + path), bytes) << path;
    for (const auto& name : names_in(page)) EXPECT_FALSE(name.starts_with(".")) << name;
  }
}

// Through the stick page too, when the completion cannot end (the staged database damaged).
TEST_F(OwnedStick, ARollBackByTheStickPageKeepsWhatTheDjAdded) {
  const fs::path root = cut_after_first_move("page");
  write_file(root / kArtistFolder / "ajout du DJ.mp3", "le DJ");
  fs::remove(stage_in(root) / usbexport::PDB_PATH);
  const testing_support::LogCapture log;
  usbexport::complete_publications({root.parent_path()}, world);
  EXPECT_EQ(everything_below(root), blank_but({{std::string(kArtist) + "/", ""},
                                               {std::string(kArtist) + "/ajout du DJ.mp3", "le DJ"}}));
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "usbexport: " + root.string() + " : " + left_text(kArtistFolder + "/ajout du DJ.mp3")),
            lines.end());
  expect_refusal(root, kNotBlank);  // no record any more: a stick the DJ filled
}

// A record and a mark that name the DJ's own folder, but list its files by other sizes
// than they have: nothing of it is taken, though the record's shape is ours.
TEST_F(OwnedStick, AMarkListingOtherSizesTakesNoneOfTheDjsFiles) {
  const fs::path root = blank_stick("forged");
  write_file(root / "Contents/Mon artiste/titre.mp3", "the DJ's song");
  const std::string token(32, 'a');
  write_file(root / ".quillmarsh-1-000000000000" / usbexport::kStageMark,
             R"({"mark": ")" + token +
                 R"(", "folders": ["Contents/Mon artiste"], "files": [["Contents/Mon artiste/titre.mp3", 4]]})");
  write_file(root / usbexport::kPublicationRecord,
             R"({"stage": ".quillmarsh-1-000000000000", "mark": ")" + token +
                 R"(", "folders": ["Contents", "PIONEER"], "moves": [["Contents", "Mon artiste"]]})");
  ASSERT_EQ(usbexport::publication_state(root), usbexport::PublicationState::interrupted);
  usbexport::complete_publications({root.parent_path()}, world);
  EXPECT_EQ(everything_below(root), (Files{{"Contents/", ""},
                                           {"Contents/Mon artiste/", ""},
                                           {"Contents/Mon artiste/titre.mp3", "the DJ's song"},
                                           {"Mes sons/", ""},
                                           {kDjFile, "the DJ's own"}}));
}

// The record and the staging folder's mark as another computer's copy reads them: the
// record names the staging folder, the mark's token and every move (the database last);
// the mark repeats the token and lists every staged folder and file with its size.
TEST_F(PublicationCut, TheRecordAndTheMarkNameWhatThePublicationMoves) {
  const fs::path root = blank_stick("bytes");
  // A "._" entry directly in a top folder stays staged, and is not listed; one below is.
  const auto write = world.write_stick;
  world.write_stick = [&](const zadidevi::Library& lib, const fs::path& stage,
                          const zadidevi::RekordboxUsbOptions& options) {
    const auto result = write(lib, stage, options);
    write_file(stage / "PIONEER/._USBANLZ", "apple double");
    write_file(stage / "PIONEER/USBANLZ/._P001", "apple double too");
    return result;
  };
  const CutRun run = export_cut_at(root, 3);  // the mark and the record written
  ASSERT_TRUE(run.cut);
  ASSERT_EQ(run.staged.count("PIONEER/._USBANLZ"), 1u);
  const fs::path stage = stage_in(root);
  const std::string record = read_file(root / usbexport::kPublicationRecord);
  const auto parsed = nlohmann::ordered_json::parse(record);
  const std::string token = parsed.at("mark").get<std::string>();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  std::string moves;
  std::set<std::string> moved;
  for (const auto& m : parsed.at("moves")) {
    moves += std::string(moves.empty() ? "" : ", ") + "[\"" + m[0].get<std::string>() + "\", \"" +
             m[1].get<std::string>() + "\"]";
    moved.insert(m[0].get<std::string>() + "/" + m[1].get<std::string>() + "/");
  }
  EXPECT_EQ(record, "{\"stage\": \"" + stage.filename().string() + "\", \"mark\": \"" + token +
                        "\", \"folders\": [\"Contents\", \"PIONEER\"], \"moves\": [" + moves + "]}\n");
  EXPECT_EQ(parsed.at("moves").back(), nlohmann::ordered_json::array({"PIONEER", "rekordbox"}));

  std::set<std::string> folder_paths;
  std::set<std::string> top_entries;
  std::string files;
  for (const auto& [relative, bytes] : run.staged) {
    if (relative == "Contents/" || relative == "PIONEER/" || relative == "PIONEER/._USBANLZ") continue;
    if (relative.ends_with('/')) {
      folder_paths.insert(relative.substr(0, relative.size() - 1));
      if (std::count(relative.begin(), relative.end(), '/') == 2) top_entries.insert(relative);
    } else {
      files += std::string(files.empty() ? "" : ", ") + "[\"" + relative + "\", " + std::to_string(bytes.size()) + "]";
    }
  }
  std::string folders;
  for (const auto& f : folder_paths) folders += std::string(folders.empty() ? "" : ", ") + "\"" + f + "\"";
  EXPECT_EQ(moved, top_entries);
  EXPECT_EQ(read_file(stage / usbexport::kStageMark),
            "{\"mark\": \"" + token + "\", \"folders\": [" + folders + "], \"files\": [" + files + "]}\n");
}

// A completion whose two databases, once in place, do not give back the same playlists is
// not completed: the stick is put back as it was.
TEST_F(PublicationCut, ACompletionWhoseDatabasesDifferIsRolledBack) {
  const fs::path root = blank_stick("differ");
  ASSERT_TRUE(export_cut_at(root, 6).cut);  // the database still staged
  // The OneLibrary database of the same collection by its artists in another order.
  write_collection({"Artiste 2", "Artiste 1", "Artiste 3"});
  const fs::path other = blank_stick("other");
  ASSERT_EQ(usbexport::exporter(xml, other, world).morceaux, 3);
  const fs::path staged = stage_in(root) / usbexport::PLUS_PATH;
  ASSERT_EQ(fs::file_size(other / usbexport::PLUS_PATH), fs::file_size(staged));  // the mark's size still holds
  fs::copy_file(other / usbexport::PLUS_PATH, staged, fs::copy_options::overwrite_existing);
  EXPECT_EQ(usbexport::complete_publication(root, world), usbexport::Recovery::removed);
  expect_blank(root);
}

// A record or a mark at its bound is read; one byte more makes the record not ours.
TEST_F(PublicationCut, ARecordOrAMarkPastItsBoundIsNotOurs) {
  ScopedEnv off(std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), "off");
  const fs::path interrupted = blank_stick("bounds");
  ASSERT_TRUE(export_cut_at(interrupted, 6).cut);
  struct Case {
    std::string file;  // below the root; "" for the mark
    std::uintmax_t size;
    usbexport::PublicationState state;
  };
  const std::vector<Case> cases = {
      {std::string(usbexport::kPublicationRecord), usbexport::kMaxRecordBytes,
       usbexport::PublicationState::interrupted},
      {std::string(usbexport::kPublicationRecord), usbexport::kMaxRecordBytes + 1,
       usbexport::PublicationState::unusable},
      {"", usbexport::kMaxMarkBytes, usbexport::PublicationState::interrupted},
      {"", usbexport::kMaxMarkBytes + 1, usbexport::PublicationState::unusable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " of " + std::to_string(c.size) + " bytes");
    const fs::path root = copy_of(interrupted, dir / ("bound-" + std::to_string(&c - cases.data())) / "KEY");
    const fs::path file = c.file.empty() ? stage_in(root) / usbexport::kStageMark : root / c.file;
    std::string text = read_file(file);
    ASSERT_LT(text.size(), c.size);
    text.resize(static_cast<std::size_t>(c.size), ' ');  // blanks after the object: still the same JSON
    write_file(file, text);
    EXPECT_EQ(usbexport::publication_state(root), c.state);
    fs::remove_all(root.parent_path());
  }
}

// Hidden folders named like ours are removed only when their process is gone and they are
// provably ours (marked, or holding nothing but empty top folders); everything else stays.
TEST(UsbLeftovers, OnlyWhatIsProvablyOursAndNoLongerFilledIsRemoved) {
  TempDir dir;
  const fs::path root = dir / "KEY";
  const auto mark = [](const fs::path& folder) { write_file(folder / usbexport::kStageMark, ""); };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".quillmarsh-999-aa", [&](const fs::path& f) { mark(f); write_file(f / "Contents/A/a.mp3", "a"); }, true},
      {".quillmarsh-4242-aa", [&](const fs::path& f) { mark(f); }, false},  // its process runs
      {".quillmarsh-999-bb", [](const fs::path& f) { fs::create_directories(f); }, true},
      {".quillmarsh-999-cc",
       [](const fs::path& f) {
         fs::create_directories(f / "Contents");
         fs::create_directories(f / "PIONEER");
       },
       true},
      {".quillmarsh-999-dd", [](const fs::path& f) { fs::create_directories(f / "PIONEER"); }, true},
      {".quillmarsh-999-ee", [](const fs::path& f) { write_file(f / "Contents/x.mp3", "x"); }, false},
      {".quillmarsh-999-ff", [](const fs::path& f) { fs::create_directories(f / "Musique"); }, false},
      {".quillmarsh-999-gg",
       [](const fs::path& f) {
         fs::create_directories(f / "PIONEER");
         write_file(f / "notes.txt", "x");
       },
       false},
      {".quillmarsh-999-hh", [](const fs::path& f) { fs::create_directories(f / usbexport::kStageMark); }, false},
      {".quillmarsh-999-ii",
       [&](const fs::path& f) {
         write_file(dir / "elsewhere.json", "");
         fs::create_directories(f);
         fs::create_symlink(dir / "elsewhere.json", f / usbexport::kStageMark);
       },
       false},
      {".quillmarsh-removed-0123", [&](const fs::path& f) { mark(f); }, true},  // no owner
      {".quillmarsh-4242x-jj", [&](const fs::path& f) { mark(f); }, true},      // no owner either
      {".quillmarsh-4242", [&](const fs::path& f) { mark(f); }, true},
      {"quillmarsh-999-kk", [&](const fs::path& f) { mark(f); }, false},  // not our prefix
      {".quillmarsh-999-ll",
       [&](const fs::path& f) {
         mark(dir / "marked");
         fs::create_directory_symlink(dir / "marked", f);
       },
       false},
      {".quillmarsh-999-mm", [](const fs::path& f) { write_file(f, "a file"); }, false},
      {"..quillmarsh.publication.json.ab12.0123456789abcdef.tmp", [](const fs::path& f) { write_file(f, "{"); }, true},
      {"..quillmarsh.publication.json.old", [](const fs::path& f) { write_file(f, "{"); }, false},
  };
  fs::create_directories(root / "Mes sons");
  for (const auto& c : cases) c.make(root / c.name);
  usbexport::World world = usbexport::real_world();
  world.process_alive = [](long pid) { return pid == 4242; };
  {
    // While the root's lock is held (a publication runs), nothing is touched.
    const auto held = usbexport::detail::RootLock::try_take(root);
    const Files before = everything_below(dir.path());
    EXPECT_FALSE(usbexport::remove_leftovers(root, world));
    EXPECT_EQ(everything_below(dir.path()), before);
  }
  EXPECT_TRUE(usbexport::remove_leftovers(root, world));
  for (const auto& c : cases) {
    EXPECT_EQ(!fs::exists(fs::symlink_status(root / c.name)), c.removed) << c.name;
  }
  EXPECT_TRUE(fs::exists(root / "Mes sons"));
  EXPECT_TRUE(fs::exists(dir / "marked" / usbexport::kStageMark));
  EXPECT_TRUE(fs::exists(dir / "elsewhere.json"));
}

// Without a liveness test, no owner counts as running.
TEST(UsbLeftovers, WithoutALivenessTestEveryOwnerIsGone) {
  TempDir dir;
  const fs::path root = dir / "KEY";
  write_file(root / ".quillmarsh-4242-aa" / usbexport::kStageMark, "");
  usbexport::World world = usbexport::real_world();
  world.process_alive = nullptr;
  EXPECT_TRUE(usbexport::remove_leftovers(root, world));
  EXPECT_EQ(names_in(root), std::set<std::string>{});
}

// The removal of a killed export's whole staging folder, cut short at each of its changes,
// always leaves a folder the next removal takes.
TEST_F(PublicationCut, ALeftoverRemovalCutShortGoesOn) {
  ScopedEnv off(std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), "off");
  const fs::path killed = blank_stick("killed");
  ASSERT_TRUE(export_cut_at(killed, 1).cut);  // the whole stick staged, nothing published
  ASSERT_EQ(names_in(stage_in(killed)), (std::set<std::string>{std::string(usbexport::kStageMark), "Contents",
                                                               "PIONEER"}));
  CutRun count;
  usbexport::remove_leftovers(copy_of(killed, dir / "count" / "KEY"), counting(world, count, 0, dir / "count/KEY"));
  ASSERT_EQ(count.changes, 1 + kStageRemoval);  // renamed out of its owner's name, then removed
  for (std::size_t cut = 1; cut <= count.changes; ++cut) {
    SCOPED_TRACE("removal cut before change " + std::to_string(cut));
    const fs::path root = copy_of(killed, dir / ("removal-" + std::to_string(cut)) / "KEY");
    CutRun run;
    EXPECT_THROW(usbexport::remove_leftovers(root, counting(world, run, cut, root)), Cut);
    // Once renamed, the folder is this process's: a removal it began and died in.
    const std::string disowned = ".quillmarsh-" + std::to_string(::getpid()) + "-removed-";
    EXPECT_EQ(stage_in(root).filename().string().starts_with(disowned), cut > 1);
    EXPECT_TRUE(usbexport::remove_leftovers(root, world));
    expect_blank(root);
  }
}

// An export that finds the stick's root locked when it comes to remove a leftover (another
// export publishes there) says another runs, and changes nothing.
TEST_F(PublicationCut, AnExportFindingTheRootLockedSaysAnotherRuns) {
  const fs::path root = blank_stick("locked");
  write_file(root / ".quillmarsh-999-aa" / usbexport::kStageMark, "");
  const auto held = usbexport::detail::RootLock::try_take(root);
  const Files before = everything_below(root);
  try {
    usbexport::exporter(xml, root, world);
    ADD_FAILURE() << "not refused";
  } catch (const usbexport::ExportRefused& e) {
    EXPECT_EQ(std::string(e.what()), kRunning);
  }
  EXPECT_EQ(everything_below(root), before);
}

// The staging folder a record names is the recovery's, and a record that cannot be ours
// may name any of them: they stay.
TEST(UsbLeftovers, AFolderARecordMayNameStays) {
  TempDir dir;
  const fs::path root = dir / "KEY";
  const auto marked = [&](const std::string& name) { write_file(root / name / usbexport::kStageMark, ""); };
  marked(".quillmarsh-999-aa");
  marked(".quillmarsh-999-bb");
  write_file(root / usbexport::kPublicationRecord,
             R"({"stage": ".quillmarsh-999-aa", "mark": "x", "folders": ["Contents", "PIONEER"], "moves": []})");
  usbexport::World world = usbexport::real_world();
  world.process_alive = [](long) { return false; };
  EXPECT_TRUE(usbexport::remove_leftovers(root, world));
  EXPECT_EQ(names_in(root), (std::set<std::string>{".quillmarsh-999-aa", std::string(usbexport::kPublicationRecord)}));

  marked(".quillmarsh-999-bb");
  write_file(root / usbexport::kPublicationRecord, R"({"stage": ".quillmarsh-999-aa")");
  EXPECT_TRUE(usbexport::remove_leftovers(root, world));
  EXPECT_EQ(names_in(root), (std::set<std::string>{".quillmarsh-999-aa", ".quillmarsh-999-bb",
                                                   std::string(usbexport::kPublicationRecord)}));
}

// An export that, when it publishes, finds the stick another export published meanwhile
// says another export runs, and leaves that one's stick whole.
TEST_F(PublicationCut, AnExportThatFindsAnotherOnesPublicationSaysAnotherRuns) {
  const fs::path root = blank_stick("twice");
  bool other_ended = false;
  usbexport::World first = live(world);
  first.write_stick = [&, write = world.write_stick](const zadidevi::Library& lib, const fs::path& stage,
                                                     const zadidevi::RekordboxUsbOptions& options) {
    // Begun after this one's checks, the other export ends first.
    EXPECT_EQ(usbexport::exporter(xml, root, live(world)).morceaux, 3);
    other_ended = true;
    return write(lib, stage, options);
  };
  try {
    usbexport::exporter(xml, root, first);
    ADD_FAILURE() << "not refused";
  } catch (const usbexport::ExportRefused& e) {
    EXPECT_EQ(std::string(e.what()), kRunning);
  }
  EXPECT_TRUE(other_ended);
  EXPECT_EQ(names_in(root), (std::set<std::string>{"Contents", "Mes sons", "PIONEER"}));
  EXPECT_EQ(usbexport::read(root).tracks.size(), 3u);
}

// An export whose publication meets another one's running is refused, and the other ends.
TEST_F(PublicationCut, AnExportMeetingAnotherOnesPublicationSaysAnotherRuns) {
  const fs::path root = blank_stick("meeting");
  std::promise<void> staged, publishing, refused;
  auto staged_future = staged.get_future();
  auto publishing_future = publishing.get_future();
  auto refused_future = refused.get_future();
  std::string refusal;
  usbexport::World second = live(world);
  second.write_stick = [&, write = world.write_stick](const zadidevi::Library& lib, const fs::path& stage,
                                                      const zadidevi::RekordboxUsbOptions& options) {
    const auto result = write(lib, stage, options);
    staged.set_value();
    publishing_future.wait();
    return result;
  };
  std::thread other([&] {
    try {
      usbexport::exporter(xml, root, second);
    } catch (const usbexport::ExportRefused& e) {
      refusal = e.what();
    } catch (const std::exception& e) {
      refusal = std::string("other error: ") + e.what();
    }
    refused.set_value();
  });
  staged_future.wait();
  std::size_t changes = 0;
  usbexport::World first = live(world);
  first.before_change = [&] {
    if (++changes != 3) return;  // the mark and the record written, the lock held
    publishing.set_value();
    refused_future.wait();
  };
  EXPECT_EQ(usbexport::exporter(xml, root, first).morceaux, 3);
  other.join();
  EXPECT_EQ(refusal, kRunning);
  EXPECT_EQ(names_in(root), (std::set<std::string>{"Contents", "Mes sons", "PIONEER"}));
}

// Three exports started at once on one blank stick: one publishes, each other is refused
// with the same text, and the stick is that one's, with no hidden folder.
TEST_F(PublicationCut, ThreeExportsAtOnceOnOneStick) {
  ScopedEnv off(std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), "off");
  const fs::path root = blank_stick("three");
  constexpr int kExports = 3;
  std::latch checked(kExports);
  std::vector<std::string> outcomes(kExports);
  std::vector<std::thread> threads;
  for (int i = 0; i < kExports; ++i) {
    threads.emplace_back([&, i] {
      bool arrived = false;
      usbexport::World w = live(world);
      w.write_stick = [&, write = world.write_stick](const zadidevi::Library& lib, const fs::path& stage,
                                                     const zadidevi::RekordboxUsbOptions& options) {
        // Every export past its checks of the stick before any writes.
        arrived = true;
        checked.arrive_and_wait();
        return write(lib, stage, options);
      };
      try {
        outcomes[static_cast<std::size_t>(i)] = std::to_string(usbexport::exporter(xml, root, w).morceaux);
      } catch (const std::exception& e) {
        outcomes[static_cast<std::size_t>(i)] = e.what();
      }
      if (!arrived) checked.count_down();
    });
  }
  for (auto& t : threads) t.join();
  std::multiset<std::string> seen(outcomes.begin(), outcomes.end());
  EXPECT_EQ(seen, (std::multiset<std::string>{"3", kRunning, kRunning}));
  EXPECT_EQ(names_in(root), (std::set<std::string>{"Contents", "Mes sons", "PIONEER"}));
  EXPECT_EQ(usbexport::read(root).tracks.size(), 3u);
}

// An entry that appears on the stick where the publication is about to move one of its own
// (an empty folder the rename would silently replace) stops the publication; the stick
// page then takes off what is left, and the next export finds a blank stick.
TEST_F(OwnedStick, AnEntryOnTheStickAndInTheStagingFolderStopsThePublication) {
  const fs::path root = blank_stick("both");
  usbexport::World w = world;
  std::size_t changes = 0;
  w.before_change = [&] {
    // Before the first move, the DJ's own empty folder where the second (PIONEER/USBANLZ) goes.
    if (++changes == 5) fs::create_directories(root / "PIONEER/USBANLZ");
  };
  try {
    usbexport::exporter(xml, root, w);
    ADD_FAILURE() << "published over an entry already there";
  } catch (const std::exception& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("destination exists"), std::string::npos) << message;
    EXPECT_NE(message.find("annulation incomplète"), std::string::npos) << message;
  }
  EXPECT_TRUE(fs::exists(root / usbexport::kPublicationRecord));
  EXPECT_TRUE(fs::is_directory(root / "PIONEER/USBANLZ"));
  // That empty folder and PIONEER removed, the record removed and the root flushed, the
  // staging folder renamed and removed: every change announced.
  CutRun run;
  EXPECT_EQ(usbexport::complete_publication(root, counting(world, run, 0, root)), usbexport::Recovery::removed);
  EXPECT_EQ(run.changes, 2 + 2 + 1 + kStageRemoval);
  EXPECT_EQ(names_in(root), std::set<std::string>{"Mes sons"});
  EXPECT_EQ(usbexport::exporter(xml, root, world).morceaux, 3);
}

// An export whose undo fails leaves its record, and with it its staging folder: the stick
// page then completes the publication from it.
TEST_F(PublicationCut, AnExportWhoseUndoFailsLeavesItsStagingFolderToThePage) {
  ScopedEnv off(std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), "off");
  const fs::path root = blank_stick("undo");
  usbexport::World w = world;
  w.rename = [&](const fs::path& from, const fs::path& to) {
    // The database folder cannot be moved in, and the analysis folder cannot be moved back.
    if (from.filename() == "rekordbox" && to.parent_path() == root / "PIONEER") {
      throw fs::filesystem_error("refused by the test", from, to, std::make_error_code(std::errc::io_error));
    }
    if (from == root / "PIONEER/USBANLZ") {
      throw fs::filesystem_error("stuck", from, to, std::make_error_code(std::errc::io_error));
    }
    fs::rename(from, to);
  };
  try {
    usbexport::exporter(xml, root, w);
    ADD_FAILURE() << "the publication did not fail";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("annulation incomplète"), std::string::npos) << e.what();
  }
  const fs::path stage = stage_in(root);
  EXPECT_TRUE(fs::exists(stage / "PIONEER/rekordbox/export.pdb"));
  EXPECT_EQ(usbexport::complete_publication(root, world), usbexport::Recovery::completed);
  EXPECT_EQ(names_in(root), (std::set<std::string>{"Contents", "Mes sons", "PIONEER"}));
  EXPECT_EQ(usbexport::read(root).tracks.size(), 3u);
}

// The same failed undo on a stick whose record can no longer be read when the export gives
// up (a stick that answers reads with errors): the record may name the staging folder, so
// the folder stays, and once the stick reads again the page completes the publication from
// it. Root reads any file, so as root the export runs as nobody in a folder nobody reaches.
TEST_F(PublicationCut, AnExportThatCannotReadItsRecordAtTheEndKeepsItsStagingFolder) {
  ScopedEnv off(std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), "off");
  std::string why_not;
  const auto folder = testing_support::unprivileged_dir(why_not);
  if (!folder) GTEST_SKIP() << why_not;
  const int outcome = testing_support::as_unprivileged([&] {
    music = folder->path() / "music";
    xml = folder->path() / "collection.xml";
    write_collection({"Artiste 1", "Artiste 2", "Artiste 3"});
    const fs::path root = folder->path() / "undo" / "KEY";
    write_file(root / kDjFile, "the DJ's own");
    const fs::path record = root / usbexport::kPublicationRecord;
    usbexport::World w = world;
    w.rename = [&](const fs::path& from, const fs::path& to) {
      if (from.filename() == "rekordbox" && to.parent_path() == root / "PIONEER") {
        throw fs::filesystem_error("refused by the test", from, to, std::make_error_code(std::errc::io_error));
      }
      if (from == root / "PIONEER/USBANLZ") {
        ::chmod(record.c_str(), 0);
        throw fs::filesystem_error("stuck", from, to, std::make_error_code(std::errc::io_error));
      }
      fs::rename(from, to);
    };
    try {
      usbexport::exporter(xml, root, w);
      return 1;  // the publication did not fail
    } catch (const std::exception&) {
    }
    std::error_code ec;
    if (!fs::exists(record, ec) || ::access(record.c_str(), R_OK) == 0) return 2;  // not the case under test
    fs::path stage;
    for (const auto& e : fs::directory_iterator(root)) {
      if (e.path().filename().string().starts_with(".quillmarsh-")) stage = e.path();
    }
    if (stage.empty() || !fs::exists(stage / "PIONEER/rekordbox/export.pdb")) return 3;
    ::chmod(record.c_str(), 0644);
    if (usbexport::complete_publication(root, world) != usbexport::Recovery::completed) return 4;
    if (names_in(root) != std::set<std::string>{"Contents", "Mes sons", "PIONEER"}) return 5;
    return usbexport::read(root).tracks.size() == 3u ? 0 : 6;
  });
  EXPECT_EQ(outcome, 0);
}

}  // namespace
