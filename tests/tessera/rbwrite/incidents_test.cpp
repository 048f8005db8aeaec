// The write-incident journal: the line form, paths removed from messages, the 500-line
// cap, reading back newest first, the anonymous summary, and write failures swallowed.
#include "tessera/rbwrite/incidents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "base/jsontext.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace {

namespace fs = std::filesystem;
namespace inc = tessera::incidents;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Hands noter a clock that stands still, so that whole lines can be compared byte for byte: 1
// March 2024 plus 9 h, 5 min and 7 s is written as 2024-03-01T09:05:07Z.
inc::Clock fixed() {
  return [] { return std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 9h + 5min + 7s; };
}

// Builds count lines numbered from first, each with its line feed: numbered_lines(0, 2) gives
// {"n": 0} and {"n": 1}. The numbers show which lines survived a rewrite.
std::string numbered_lines(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) out += "{\"n\": " + std::to_string(i) + "}\n";
  return out;
}

TEST(Incidents, TheFirstNoteCreatesTheFolderAndOneExactLine) {
  TempDir dir;
  // Neither folder exists yet. The journal goes beside the backups folder, under its name with a
  // suffix, not inside it, so noter has to make "support".
  const fs::path backups = dir / "support" / "rekordbox-backups";
  const tessera::rbwrite::WriteRefused error("Échec sur /Users/dj/Music/rekordbox/master.db, voir la suite");
  inc::noter(backups, "playlists", "vérification", error, "sauvegarde remise", fixed());

  EXPECT_EQ(inc::fichier(backups), dir / "support" / "rekordbox-backups-incidents.jsonl");
  // The comparison is of raw bytes: the order of the keys, the space after each colon and comma,
  // and accents left as UTF-8 are all part of the format.
  EXPECT_EQ(read_file(inc::fichier(backups)),
            "{\"quand\": \"2024-03-01T09:05:07Z\", \"lot\": \"playlists\", \"etape\": \"vérification\", "
            "\"erreur\": \"WriteRefused\", \"issue\": \"sauvegarde remise\", "
            "\"message\": \"Échec sur …, voir la suite\"}\n");
}

TEST(Incidents, ErrorsAndTextsGiveTheirNameAndMessage) {
  struct Case {
    std::string name;
    // Takes the backups folder, so that each case makes its own call to noter with the kind of
    // error it needs.
    std::function<void(const fs::path&)> note;
    std::string erreur;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a text in place of an error",
       [](const fs::path& d) { inc::noter(d, "restauration", "vérification", "Mismatch", "sauvegarde remise", fixed()); },
       "Mismatch", ""},
      {"an error with an empty text",
       [](const fs::path& d) { inc::noter(d, "?", "avant la validation", std::runtime_error(""), "rien écrit", fixed()); },
       "runtime_error", ""},
      {"a file-system error names its bare class",
       [](const fs::path& d) {
         // The text of this exception ends with the path in square brackets. The closing bracket
         // touches the path and goes with it, which is why the expected message stops at "[…".
         const fs::filesystem_error e("cannot copy", fs::path("/Users/dj/a.db"),
                                      std::make_error_code(std::errc::no_space_on_device));
         inc::noter(d, "playlists", "avant la validation", e, "rien écrit", fixed());
       },
       "filesystem_error", "filesystem error: cannot copy: No space left on device […"},
      {"a nested refusal is named after the refusal",
       [](const fs::path& d) {
         try {
           try {
             throw std::runtime_error("dessous");
           } catch (...) {
             // What is thrown here is a library type derived from both WriteRefused and
             // std::nested_exception. The journal must name the refusal, not that wrapper, and
             // keeps "Refus." without the inner "dessous".
             std::throw_with_nested(tessera::rbwrite::WriteRefused("Refus."));
           }
         } catch (...) {
           // The call has to stay inside the handler: outside it, std::current_exception() would
           // be null.
           inc::noter(d, "playlists", "reprise", std::current_exception(), "à reprendre", fixed());
         }
       },
       "WriteRefused", "Refus."},
      {"something that is not an exception",
       [](const fs::path& d) {
         try {
           // An int has neither a class name worth noting nor a what(), so the note falls back to
           // "exception" and an empty message.
           throw 42;
         } catch (...) {
           inc::noter(d, "playlists", "reprise", std::current_exception(), "à reprendre", fixed());
         }
       },
       "exception", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.note(dir / "rekordbox-backups");
    const auto notes = inc::lire(dir / "rekordbox-backups");
    // Stops the test here if the count is wrong, since the next lines read notes[0].
    ASSERT_EQ(notes.size(), 1u) << c.name;
    EXPECT_EQ(notes[0]["erreur"], c.erreur) << c.name;
    EXPECT_EQ(notes[0]["message"], c.message) << c.name;
  }
}

TEST(Incidents, PathsAreReplacedByAnEllipsisAndMessagesCut) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A path runs from its first slash to a space, colon, semicolon, comma or closing parenthesis. A
  // quote does not end it, and a name with a space leaves its middle part visible. The cut at 400
  // counts characters, not bytes: 399 "a" and two "é" keep one whole "é". It comes after the
  // replacement: "… puis " takes 7 characters, leaving room for 393 "z".
  const std::vector<Case> cases = {
      {"Fichier /Users/dj/Music/a.mp3 introuvable", "Fichier … introuvable"},
      {"/a/b: non; /c/d, puis (/e/f) fin", "…: non; …, puis (…) fin"},
      {"dossier/morceau.mp3 manquant", "dossier… manquant"},
      {"dans /Users/dj/Mes Morceaux/a b.mp3 ici", "dans … Morceaux… b.mp3 ici"},
      {"le fichier \"/tmp/x.db\" est pris", "le fichier \"… est pris"},
      {"aucun chemin ici", "aucun chemin ici"},
      {"accentué : é à ü", "accentué : é à ü"},
      {std::string(450, 'x'), std::string(400, 'x')},
      {std::string(399, 'a') + "éé", std::string(399, 'a') + "é"},
      {"/" + std::string(500, 'y') + " puis " + std::string(420, 'z'), "… puis " + std::string(393, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(inc::sans_chemin(c.in), c.out) << c.in;
}

TEST(Incidents, TheJournalKeepsItsLast500Lines) {
  struct Case {
    int existing;
    int first_kept;  // number of the oldest line kept
  };
  const std::vector<Case> cases = {{0, -1}, {3, 0}, {499, 0}, {500, 1}, {600, 101}};
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path backups = dir / "rekordbox-backups";
    // With no existing line the file is not made at all, which covers a first note as well.
    if (c.existing > 0) write_file(inc::fichier(backups), numbered_lines(0, c.existing));
    inc::noter(backups, "playlists", "reprise", "reprise", "clos", fixed());
    const std::string content = read_file(inc::fichier(backups));
    // The message is empty because noter is given a text here, not an exception.
    const std::string last =
        inc::note_line("2024-03-01T09:05:07Z", "playlists", "reprise", "reprise", "clos", "") + "\n";
    const int kept = std::min(c.existing, 499);
    const std::string expected = (c.existing > 0 ? numbered_lines(c.first_kept, kept) : "") + last;
    EXPECT_EQ(content, expected) << c.existing;
    EXPECT_FALSE(fs::exists(fs::path(inc::fichier(backups).string() + ".tmp")));
  }
}

TEST(Incidents, ANoteStaysOnOneLineWhateverItsTexts) {
  TempDir dir;
  const fs::path backups = dir / "rekordbox-backups";
  // These characters can all be taken for line ends by some readers, so they must be escaped in
  // the file and come back unchanged from lire.
  inc::noter(backups, "lot\u2028deux", "étape\npuis", "erreur\u2029x\u0085y", "issue\r", fixed());
  const std::string content = read_file(inc::fichier(backups));
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);
  EXPECT_EQ(content.find("\u2028"), std::string::npos);
  const auto notes = inc::lire(backups);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["lot"], "lot\u2028deux");
  EXPECT_EQ(notes[0]["etape"], "étape\npuis");
  EXPECT_EQ(notes[0]["erreur"], "erreur\u2029x\u0085y");
}

TEST(Incidents, ReadingGivesTheValidNotesNewestFirst) {
  TempDir dir;
  const fs::path backups = dir / "rekordbox-backups";
  // A journal that does not exist reads as an empty list, not as an error.
  EXPECT_TRUE(inc::lire(backups).empty());
  // Only JSON objects count as notes: the blank line, the plain text, the array, and the object
  // broken over two lines with an invalid byte are skipped without stopping the reading. Missing
  // or unknown keys do not disqualify an object.
  write_file(inc::fichier(backups),
             "{\"lot\": \"a\"}\n\nune ligne de texte\n[1, 2]\n{\"lot\": \"b\", \"autre\": 1}\n{\"lot\": \n\"x\"\xff\n");
  const auto notes = inc::lire(backups);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].dump(), "{\"lot\":\"b\",\"autre\":1}");
  EXPECT_EQ(notes[1].dump(), "{\"lot\":\"a\"}");
}

// File operations that fail at a chosen step.
struct FailingOps : base::fsutil::FileOps {
  bool fail_write = false;
  bool fail_rename = false;
  void write_new(const fs::path& p, std::string_view data) override {
    // Thrown before the real write, so nothing reaches the disk.
    if (fail_write) throw std::system_error(std::make_error_code(std::errc::no_space_on_device), p.string());
    base::fsutil::FileOps::write_new(p, data);
  }
  void rename(const fs::path& from, const fs::path& to) override {
    // Fails once the new content has been written apart, the moment when the old journal must
    // still be whole.
    if (fail_rename) throw std::system_error(std::make_error_code(std::errc::io_error), from.string());
    base::fsutil::FileOps::rename(from, to);
  }
};

TEST(Incidents, WriteFailuresAreSwallowedAndTheJournalKept) {
  struct Case {
    std::string name;
    bool fail_write;
    bool fail_rename;
    bool folder_blocked;  // a file where the journal's folder should be
  };
  const std::vector<Case> cases = {
      {"write fails", true, false, false},
      {"rename fails", false, true, false},
      {"folder cannot be made", false, false, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path backups = dir / "support" / "rekordbox-backups";
    if (c.folder_blocked) {
      // A plain file takes the name of the parent folder, so creating the folder fails. No journal
      // can exist in this case, hence the check skipped below.
      write_file(dir / "support", "un fichier");
    } else {
      write_file(inc::fichier(backups), numbered_lines(0, 2));
    }
    FailingOps ops;
    ops.fail_write = c.fail_write;
    ops.fail_rename = c.fail_rename;
    EXPECT_NO_THROW(inc::noter(backups, "playlists", "reprise", std::runtime_error("x"), "clos", fixed(), ops))
        << c.name;
    if (!c.folder_blocked) {
      EXPECT_EQ(read_file(inc::fichier(backups)), numbered_lines(0, 2)) << c.name;
    }
  }
  // A leftover temporary file of a failed note is replaced by the next one.
  TempDir dir;
  const fs::path backups = dir / "rekordbox-backups";
  write_file(fs::path(inc::fichier(backups).string() + ".tmp"), "reste");
  inc::noter(backups, "playlists", "reprise", "reprise", "clos", fixed());
  EXPECT_EQ(inc::lire(backups).size(), 1u);
}

TEST(Incidents, TheAnonymousSummaryCountsWithoutTimesMessagesOrPaths) {
  // Without notes, the four groups are still present, as empty objects.
  EXPECT_EQ(base::jsontext::dump(inc::rapport_anonyme({}, "2.0.0", "6.8.5"), base::jsontext::stored_utf8()),
            "{\"app\": \"2.0.0\", \"base\": \"6.8.5\", \"total\": 0, \"par_lot\": {}, \"par_etape\": {}, "
            "\"par_issue\": {}, \"par_erreur\": {}}");
  // The second note has no "etape" and is counted under "?". Keys come out in the order they are
  // first met, not sorted: "reprise", "?", then "vérification".
  const std::vector<json> notes = {
      json::parse(R"({"quand": "t", "lot": "playlists", "etape": "reprise", "erreur": "reprise", "issue": "clos", "message": "/a"})"),
      json::parse(R"({"lot": "restauration", "erreur": "Mismatch", "issue": "sauvegarde remise"})"),
      json::parse(R"({"lot": "playlists", "etape": "vérification", "erreur": "Mismatch", "issue": "sauvegarde remise"})"),
  };
  EXPECT_EQ(base::jsontext::dump(inc::rapport_anonyme(notes, "2.0.0", "6.8.5"), base::jsontext::stored_utf8()),
            "{\"app\": \"2.0.0\", \"base\": \"6.8.5\", \"total\": 3, "
            "\"par_lot\": {\"playlists\": 2, \"restauration\": 1}, "
            "\"par_etape\": {\"reprise\": 1, \"?\": 1, \"vérification\": 1}, "
            "\"par_issue\": {\"clos\": 1, \"sauvegarde remise\": 2}, "
            "\"par_erreur\": {\"reprise\": 1, \"Mismatch\": 2}}");
  // Pins the constant to false: switching it on makes this test fail.
  EXPECT_FALSE(inc::ENVOI_ACTIF);
}

}  // namespace
