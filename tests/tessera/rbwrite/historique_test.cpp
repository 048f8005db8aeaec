// The backup history: display times, folder sizes, the lookup of a backup by name, the
// restore registry and the listing of the backups of the library in use.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "historique_fixture.hpp"

namespace {

using namespace historique_testing;

// The sentence is compared whole, so a change to the counts or the wording in the constant has to
// be made here too.
TEST(Historique, PolicyTellsTheRetentionRule) {
  EXPECT_EQ(hq::POLITIQUE,
            "Quillmarsh garde la toute première sauvegarde, la première de chaque jour pendant 30 jours, les 5 "
            "dernières, et toutes celles d'une modification que tu n'as pas encore confirmée « vue dans rekordbox ». "
            "Les autres sont effacées après chaque nouvelle modification.");
}

// The name is cut at its first dash. With exactly eight characters before it and at least six
// after, they are regrouped as 4-2-2 and 2:2:2 and the rest is dropped; otherwise the name comes
// back unchanged. Digits are not required, as the letters-only case shows.
TEST(Historique, DisplayTimeOfAFolderName) {
  struct Case {
    std::string nom;
    std::string expected;
  };
  // In "20240301-1000009" seven characters follow the dash and only the first six are used, giving
  // 10:00:00. In "2024030é" the last letter takes two bytes in UTF-8, so counting bytes would find
  // nine before the dash and return the name as it stands.
  const std::vector<Case> cases = {
      {"20240301-100000", "2024-03-01 10:00:00"},
      {"20240301-100000-2", "2024-03-01 10:00:00"},
      {"20241231-235959-99", "2024-12-31 23:59:59"},
      {"abcdefgh-ijklmn", "abcd-ef-gh ij:kl:mn"},
      {"2024030é-10h00m", "2024-03-0é 10:h0:0m"},  // characters, not bytes
      {"sauvegarde", "sauvegarde"},
      {"2024031-100000", "2024031-100000"},
      {"202403011-100000", "202403011-100000"},
      {"20240301-10000", "20240301-10000"},
      {"20240301-", "20240301-"},
      {"20240301-1000009", "2024-03-01 10:00:00"},
      // Without a dash there is no time, however long the name.
      {"20240301", "20240301"},
      {"20240301100000", "20240301100000"},
      // The first dash ends the date.
      {"2024-03-01-100000", "2024-03-01-100000"},
      {"-20240301-100000", "-20240301-100000"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hq::quand(c.nom), c.expected) << c.nom;
}

// The size is a sum over the direct entries of one folder: files count, links count as their
// target, and subfolders are not entered.
TEST(Historique, SizeCountsTheFilesDirectlyInside) {
  Bench b;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> fill;
    std::uintmax_t expected;
  };
  const std::vector<Case> cases = {
      {"vide", [](const fs::path&) {}, 0},
      {"deux fichiers",
       [](const fs::path& f) {
         write_file(f / "a", "abc");
         write_file(f / "b", "12345");
       },
       8},
      {"sous-dossier ignoré",
       [](const fs::path& f) {
         // The nested file is far larger than its neighbour, so a recursive count would give 103
         // instead of 3.
         write_file(f / "a", "abc");
         write_file(f / "s" / "c", std::string(100, 'x'));
       },
       3},
      {"lien suivi, lien cassé ignoré",
       [](const fs::path& f) {
         write_file(f / "a", "abc");
         // The link adds the three bytes of its target to the three of the file itself, hence 6.
         // The broken link made next must add nothing and must not make the whole count fail.
         fs::create_symlink(f / "a", f / "lien");
         fs::create_symlink(f / "absent", f / "casse");
       },
       6},
  };
  for (const auto& c : cases) {
    const fs::path folder = b.dir.path() / c.name;
    fs::create_directories(folder);
    c.fill(folder);
    EXPECT_EQ(hq::taille(folder), c.expected) << c.name;
  }
  // A missing folder throws instead of counting as 0, which keeps it distinct from the empty
  // folder of the first case.
  EXPECT_THROW(hq::taille(b.dir.path() / "absent"), fs::filesystem_error);
}

// A name is accepted only if it is a plain folder name, the folder is a real directory directly
// inside the backups, and its database is a regular file there. Everything else gives an empty
// result, not an exception.
TEST(Historique, LookupKeepsRequestNamesInsideTheBackupFolder) {
  Bench b;
  // Nothing is written at this path, so the successful lookup below also shows that no live
  // library has to exist.
  const fs::path db = b.dir.path() / "rekordbox" / "master.db";
  write_file(b.backups / "20240301-100000" / "master.db", "base");
  write_file(b.backups / "20240301-100000" / "masterPlaylists6.xml", "xml");
  fs::create_directories(b.backups / "vide");
  write_file(b.dir.path() / "ailleurs" / "master.db", "ailleurs");
  // Two links with different targets: this one stays inside the backups and the next one leaves
  // them. Both must be refused, so checking where a link ends up would not be enough.
  fs::create_directory_symlink(b.backups / "20240301-100000", b.backups / "lien");
  fs::create_directory_symlink(b.dir.path() / "ailleurs", b.backups / "dehors");
  fs::create_directories(b.backups / "20240301-100001");
  fs::create_symlink(b.dir.path() / "ailleurs" / "master.db", b.backups / "20240301-100001" / "master.db");
  // This creates a directory named like the database file, so testing for mere existence would
  // wrongly accept the backup.
  fs::create_directories(b.backups / "20240301-100002" / "master.db");
  // A database lying in the backup folder itself: "." must still name no backup.
  write_file(b.backups / "master.db", "base égarée");

  struct Case {
    std::string nom;
    bool found;
  };
  // The case with an explicit length of 16 keeps a NUL after the 15 visible characters. Without
  // that length the string would stop at the NUL and equal the valid first name. A trailing slash
  // is refused as well, although the path would lead to the same folder.
  const std::vector<Case> cases = {
      {"20240301-100000", true},
      {"", false},
      {"20240301-100000/", false},
      {"a/b", false},
      {"/etc", false},
      {"a\\b", false},
      {"..", false},
      {"...", false},
      {"..20240301-100000", false},
      {"2024..0301", false},
      {".", false},
      {std::string("20240301-100000\0", 16), false},
      {"vide", false},             // no database file
      {"inconnu", false},          // no such folder
      {"lien", false},             // a symbolic link, even to a backup
      {"dehors", false},           // a link that leaves the backup folder
      {"20240301-100001", false},  // its master.db is a link to a file outside
      {"20240301-100002", false},  // its master.db is a folder
  };
  for (const auto& c : cases) {
    const auto found = hq::trouver(c.nom, b.backups, db);
    if (c.found) {
      // This must be an ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(found.has_value()) << c.nom;
      EXPECT_EQ(*found, b.backups / c.nom);
    } else {
      EXPECT_FALSE(found.has_value()) << c.nom;
    }
  }
  // A backup folder that does not exist gives the same empty result as an unknown name.
  EXPECT_FALSE(hq::trouver("20240301-100000", b.dir.path() / "absent", db).has_value());
}

// A registry that is absent, empty, cut short, badly encoded or of another JSON type reads as an
// empty object, so callers can look up keys without checking the type first.
TEST(Historique, RegistryReadsAsEmptyUnlessItHoldsAnObject) {
  Bench b;
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    ordered_json expected;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, ordered_json::object()},
      {"tableau", "[1, 2]", ordered_json::object()},
      {"tronqué", "{\"20240301-100000\": {\"restaure\": ", ordered_json::object()},
      {"pas UTF-8", "{\"\xff\": 1}", ordered_json::object()},
      {"texte", "\"registre\"", ordered_json::object()},
      {"vide", "", ordered_json::object()},
      {"objet", "{\"20240301-110000\": {\"restaure\": \"20240301-100000\", \"quand\": 1709290800}, \"é\": [1]}",
       ordered_json::parse(
           "{\"20240301-110000\": {\"restaure\": \"20240301-100000\", \"quand\": 1709290800}, \"é\": [1]}")},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case starts without a registry, so a result cannot come from the file of the case
    // before.
    fs::remove(hq::registre(b.backups), ec);
    if (c.content) write_file(hq::registre(b.backups), *c.content);
    const ordered_json read_back = hq::lire_registre(b.backups);
    // The texts are compared, so the order of the keys counts as well as their values.
    EXPECT_EQ(read_back.dump(), c.expected.dump()) << c.name;
  }
  // The registry lies beside the backup folder, not among the backups.
  EXPECT_EQ(hq::registre(b.backups), b.backups.parent_path() / "rekordbox-backups-restaurations.json");
}

// Fails the rename that would put the new registry in place.
struct RenameFails : base::fsutil::FileOps {
  // Throws without moving anything, so the file prepared for the replacement still exists and the
  // caller has to remove it.
  void rename(const fs::path&, const fs::path& to) override {
    throw fs::filesystem_error("rename", to, std::make_error_code(std::errc::io_error));
  }
};

// The key is the safety backup made before the restore; the value holds the backup that was
// restored and the Unix time. The instant used here is 1709287200 + 3600 = 1709290800.
TEST(Historique, RegistryRecordsEachRestoreLastAndIsReplacedWhole) {
  Bench b;
  const fs::path file = hq::registre(b.backups);
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::string safety;
    std::string after;
  };
  // A new key goes to the end, while a key already present has its value replaced and keeps its
  // position. A damaged registry counts as empty, so recording a restore still succeeds and leaves
  // just the new entry.
  const std::vector<Case> cases = {
      {"premier", std::nullopt, "20240301-110000",
       R"({"20240301-110000": {"restaure": "20240301-100000", "quand": 1709290800}})"},
      {"ajouté à la fin", R"({"é": {"restaure": "x", "quand": 1}})", "20240301-110000",
       R"({"é": {"restaure": "x", "quand": 1}, "20240301-110000": {"restaure": "20240301-100000", "quand": 1709290800}})"},
      {"même nom gardé à sa place",
       R"({"20240301-110000": {"restaure": "x", "quand": 1}, "z": {"restaure": "y", "quand": 2}})",
       "20240301-110000",
       R"({"20240301-110000": {"restaure": "20240301-100000", "quand": 1709290800}, "z": {"restaure": "y", "quand": 2}})"},
      {"registre abîmé remplacé", "[1, 2", "20240301-110000",
       R"({"20240301-110000": {"restaure": "20240301-100000", "quand": 1709290800}})"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(file, ec);
    if (c.before) write_file(file, *c.before);
    hq::note_restore(b.backups, c.safety, "20240301-100000", at(3600s));
    // The comparison is byte for byte: it also fixes the spaces after colons and commas, and "é"
    // written as itself and not as an escape.
    EXPECT_EQ(read_file(file), c.after) << c.name;
  }

  // A failed replacement leaves the registry as it was and no temporary file behind.
  const std::string before = read_file(file);
  // The folder is listed before the failing call, so that a leftover temporary file would show up
  // as an extra name.
  const auto names = names_in(file.parent_path());
  RenameFails fails;
  EXPECT_THROW(hq::note_restore(b.backups, "20240301-120000", "20240301-100000", at(7200s), fails),
               fs::filesystem_error);
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(names_in(file.parent_path()), names);
}

// Adds up the expected size independently of the function under test. Names that are absent count
// for nothing, since old copies lack the identity file. A backup holding any further file would
// make the listing's size differ from this sum.
std::uintmax_t sizes(const fs::path& folder) {
  std::uintmax_t total = 0;
  for (const char* name : {"master.db", "masterPlaylists6.xml", "bibliotheque.json"}) {
    if (fs::exists(folder / name)) total += fs::file_size(folder / name);
  }
  return total;
}

// Two libraries share one backup folder, and each listing must show only its own backups. The
// expected entries are built by hand from three sources: the folder, the journal that names it and
// the restore registry.
TEST(Historique, ListsTheBackupsOfTheLibraryInUseNewestFirstWithTheirFacts) {
  Bench b;
  const fs::path db_a = make_library(b.dir.path() / "a" / "rekordbox", "AAAA");
  const fs::path db_b = make_library(b.dir.path() / "b" / "rekordbox", "BBBB");
  const fs::path a1 = rbwrite::backup(db_a, b.backups, fixed(0s));
  // Same library and same second as the backup before, so the name gets the suffix "-2" instead of
  // overwriting the first.
  const fs::path a2 = rbwrite::backup(db_a, b.backups, fixed(0s));
  const fs::path a3 = rbwrite::backup(db_a, b.backups, fixed(3600s));
  const fs::path b1 = rbwrite::backup(db_b, b.backups, fixed(1800s));
  ASSERT_EQ(a1.filename(), "20240301-100000");
  ASSERT_EQ(a2.filename(), "20240301-100000-2");
  ASSERT_EQ(a3.filename(), "20240301-110000");
  ASSERT_EQ(b1.filename(), "20240301-103000");
  // These copies keep the identity file, so they belong to the same library as the original. The
  // suffixes 9 and 10 are there to fix the sort order checked below.
  fs::copy(a1, b.backups / "20240301-100000-9", fs::copy_options::recursive);
  fs::copy(a1, b.backups / "20240301-100000-10", fs::copy_options::recursive);
  const fs::path old_a = old_copy(a1, "20240301-090000");  // same DBID: listed
  old_copy(b1, "20240301-080000");                         // another DBID: left out
  // The database in this copy still carries the right DBID. Leaving it out shows that a damaged
  // identity file is not treated like a missing one, where the DBID decides.
  fs::copy(a3, b.backups / "20240301-120000", fs::copy_options::recursive);
  write_file(b.backups / "20240301-120000" / "bibliotheque.json", "{");  // damaged identity: left out
  // A link to a backup is no backup of ours, however new its name.
  fs::create_directory_symlink(a3, b.backups / "20240301-130000");
  write_file(b.backups / "notes" / "lisez-moi.txt", "rien");
  write_file(b.backups / "lisez-moi.txt", "rien");

  const ordered_json song = {{"op", "insert"}, {"table", "djmdSongPlaylist"}};
  // A journal is tied to its backup by the path under "sauvegarde". The last of the four changes
  // names no table and is counted under "?".
  write_journal(b.backups, "20240301-100000-playlists.json",
                {{"type", "playlists"},
                 {"etat", "écrit et vérifié"},
                 {"sauvegarde", a1.string()},
                 {"changements", {song, song, song, {{"op", "update"}}}}});
  // With neither type nor state given, the entry must show empty strings, not omit the keys.
  write_journal(b.backups, "20240301-100000-2-informations.json",
                {{"sauvegarde", a2.string()}, {"changements", ordered_json::array()}});
  // Nothing from this journal may reach the entry: its type, state, single change and filled mark
  // all give way to the later journal, and the two are not merged.
  write_journal(b.backups, "20240301-110000-informations.json",
                {{"type", "informations"},
                 {"etat", "en cours"},
                 {"sauvegarde", a3.string()},
                 {"changements", {{{"table", "djmdContent"}}}},
                 {"vu_dans_rekordbox", "2024-03-01 11:00:00.000 +00:00"}});
  // Names the same backup (a final separator does not matter) and sorts last: it wins.
  write_journal(b.backups, "20240301-110000-zz.json",
                {{"type", "mytags"},
                 {"etat", "écrit et vérifié"},
                 {"sauvegarde", a3.string() + "/"},
                 {"vu_dans_rekordbox", ""}});
  // Changes that are no list (a hand-edited or foreign journal) count as none.
  write_journal(b.backups, "20240301-100000-9-informations.json",
                {{"type", "informations"},
                 {"sauvegarde", (b.backups / "20240301-100000-9").string()},
                 {"changements", {{"0", {{"table", "djmdContent"}}}}}});
  write_journal(b.backups, "20240301-103000-playlists.json", {{"type", "playlists"}, {"sauvegarde", b1.string()}});
  // A journal that cannot be parsed is skipped and does not stop the listing.
  write_file(b.journals() / "zz-illisible.json", "{pas du json");
  // The first key is an existing backup and appears in its entry. The second matches no folder and
  // must not produce an entry of its own.
  write_file(hq::registre(b.backups),
             R"({"20240301-110000": {"restaure": "20240301-100000", "quand": 1709290800}, )"
             R"("20240101-000000": {"restaure": "x", "quand": 1}})");

  const std::string source = fs::weakly_canonical(db_a).string();
  // Builds the keys that all entries share, in the order the listing writes them; the order
  // matters because the final comparison is on text. A backup without an identity file has a null
  // source.
  auto entry = [&](const fs::path& folder, bool old) {
    ordered_json e = ordered_json::object();
    e["nom"] = folder.filename().string();
    e["quand"] = hq::quand(folder.filename().string());
    e["taille"] = sizes(folder);
    e["source"] = old ? ordered_json(nullptr) : ordered_json(source);
    e["ancienne_sauvegarde"] = old;
    return e;
  };
  ordered_json e_a3 = entry(a3, false);
  e_a3["lot"] = "mytags";
  e_a3["etat"] = "écrit et vérifié";
  e_a3["lignes"] = 0;
  e_a3["tables"] = ordered_json::object();
  e_a3["journal"] = "20240301-110000-zz.json";
  e_a3["vu"] = false;
  e_a3["avant_restauration"] = {{"restaure", "20240301-100000"}, {"quand", 1709290800}};
  ordered_json e_a2 = entry(a2, false);
  e_a2["lot"] = "";
  e_a2["etat"] = "";
  e_a2["lignes"] = 0;
  e_a2["tables"] = ordered_json::object();
  e_a2["journal"] = "20240301-100000-2-informations.json";
  e_a2["vu"] = false;
  ordered_json e_a1 = entry(a1, false);
  e_a1["lot"] = "playlists";
  e_a1["etat"] = "écrit et vérifié";
  // Three changes on djmdSongPlaylist and one without a table make four.
  e_a1["lignes"] = 4;
  e_a1["tables"] = {{"djmdSongPlaylist", 3}, {"?", 1}};
  e_a1["journal"] = "20240301-100000-playlists.json";
  e_a1["vu"] = false;
  ordered_json e_a9 = entry(b.backups / "20240301-100000-9", false);
  e_a9["lot"] = "informations";
  e_a9["etat"] = "";
  e_a9["lignes"] = 0;
  e_a9["tables"] = ordered_json::object();
  e_a9["journal"] = "20240301-100000-9-informations.json";
  e_a9["vu"] = false;
  // Newest first means descending order of the names as text: after the common start, "-9" comes
  // before "-2", "-2" before "-10", and the name without a suffix last. The suffix is not compared
  // as a number.
  const ordered_json expected = {e_a3,
                                 e_a9,
                                 e_a2,
                                 entry(b.backups / "20240301-100000-10", false),
                                 e_a1,
                                 entry(old_a, true)};

  // Bytes and modification time are recorded first, to show that listing does not write to the
  // live library.
  const FileState live_before = state_of(db_a);
  const ordered_json listed = hq::sauvegardes(b.backups, db_a);
  EXPECT_EQ(base::jsontext::dump(listed, base::jsontext::stored_utf8()),
            base::jsontext::dump(expected, base::jsontext::stored_utf8()));
  EXPECT_EQ(state_of(db_a), live_before);

  // The other library sees only its own backups, with its own journal.
  const ordered_json other = hq::sauvegardes(b.backups, db_b);
  // The size is asserted before the entries are indexed. The second one is the old copy, matched
  // by its DBID.
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[0]["nom"], "20240301-103000");
  EXPECT_EQ(other[0]["source"], fs::weakly_canonical(db_b).string());
  EXPECT_EQ(other[0]["lot"], "playlists");
  EXPECT_EQ(other[0]["journal"], "20240301-103000-playlists.json");
  EXPECT_EQ(other[0]["vu"], false);
  EXPECT_EQ(other[1]["nom"], "20240301-080000");
  EXPECT_EQ(other[1]["ancienne_sauvegarde"], true);
  // A backup that no journal names lacks the journal keys altogether; they are not filled with
  // empty values.
  EXPECT_FALSE(other[1].contains("lot"));
}

TEST(Historique, NothingToListLeavesTheLibraryUnopened) {
  Bench b;
  // The library does not even exist: with no candidate it is never read.
  const fs::path db = b.dir.path() / "absent" / "master.db";
  struct Case {
    std::string name;
    std::function<void()> prepare;
  };
  // The order of the cases matters: the first needs a backup folder that does not exist yet, and
  // the second creates it.
  const std::vector<Case> cases = {
      {"pas de dossier", [] {}},
      {"ni base ni dossier de sauvegarde",
       [&] {
         write_file(b.backups / "lisez-moi.txt", "rien");
         write_file(b.backups / "20240301-100000" / "masterPlaylists6.xml", "xml");
         // Writing a file below "master.db" turns that name into a directory, so this folder is no
         // candidate either.
         write_file(b.backups / "20240301-100001" / "master.db" / "dedans", "un dossier");
       }},
  };
  for (const auto& c : cases) {
    c.prepare();
    EXPECT_EQ(hq::sauvegardes(b.backups, db).dump(), "[]") << c.name;
  }
}

// One folder with a database file is enough of a candidate for the library's identity to be
// needed. When it cannot be read, the listing is refused with this exact message; an empty list
// would look as if there were no backups.
TEST(Historique, UnreadableLibraryIdentityRefusesTheListing) {
  Bench b;
  const fs::path db = b.dir.path() / "rekordbox" / "master.db";
  write_file(db, "pas une base");
  write_file(b.backups / "20240301-100000" / "master.db", "pas une base");
  EXPECT_EQ(refusal_of([&] { hq::sauvegardes(b.backups, db); }), kIdentityFailed);
}

}  // namespace
