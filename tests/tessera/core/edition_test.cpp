/*
 * Checks how the edition is worked out from the edition.txt files in a list of folders, then from
 * the MIRABEL_EDITION variable, with "perso" when neither gives a value. Tables of file contents
 * and variable values go through check(), which sets up a fresh folder and variable for each row.
 * Search order and unreadable content need several folders, so those tests build their own. The
 * last tests fix the set of reserved names and the two titles.
 */
#include "tessera/core/edition.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tessera::edition {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

struct Case {
  const char* file;      // content of edition.txt; nullptr: no file
  const char* variable;  // MIRABEL_EDITION; nullptr: unset
  std::string edition;
};

// The folder and the variable are scoped to one pass of the loop, so no row sees what the one
// before it left behind.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) write_file(dir / "edition.txt", c.file);
    ScopedEnv variable("MIRABEL_EDITION", c.variable);
    EXPECT_EQ(lire_edition({dir.path()}), c.edition)
        << "file=" << (c.file ? c.file : "(none)") << " variable=" << (c.variable ? c.variable : "(unset)");
  }
}

TEST(Edition, TheFileWinsOverTheVariable) {
  // Blanks around the content are trimmed, the carriage return of a Windows line ending included.
  check({
      {"publique\n", nullptr, "publique"},
      {"publique\n", "perso", "publique"},
      {"publique\n", "", "publique"},
      {"  publique \r\n", "autre", "publique"},
      {"perso", "publique", "perso"},
  });
}

TEST(Edition, AnEmptyFileMeansPerso) {
  // A blank file still counts as found, so "publique" in the variable is not consulted. The
  // ideographic space U+3000 is trimmed like the others.
  check({
      {"", "publique", "perso"},
      {" \n\t \u3000\n", "publique", "perso"},
      {"", nullptr, "perso"},
  });
}

TEST(Edition, WithoutAFileTheVariableDecides) {
  check({
      {nullptr, "  publique  ", "publique"},
      {nullptr, "publique", "publique"},
      {nullptr, "", "perso"},
      {nullptr, "   ", "perso"},
      {nullptr, nullptr, "perso"},
      {nullptr, "Publique", "Publique"},  // not "publique": a personal edition
  });
}

TEST(Edition, TheFirstFolderHoldingTheFileWins) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  write_file(dir / "pub/edition.txt", "publique");
  write_file(dir / "perso/edition.txt", "perso");
  fs::create_directories(dir / "folder_named/edition.txt");  // not a regular file
  // No file here holds this value, so getting it back proves that the search fell through to the
  // variable.
  ScopedEnv variable("MIRABEL_EDITION", "depuis la variable");

  struct Order {
    std::vector<fs::path> folders;
    std::string edition;
  };
  // A missing folder, or one where edition.txt is itself a folder, is passed over without an
  // error.
  const std::vector<Order> orders = {
      {{dir / "pub", dir / "perso"}, "publique"},
      {{dir / "perso", dir / "pub"}, "perso"},
      {{dir / "empty", dir / "pub"}, "publique"},
      {{dir / "folder_named", dir / "pub"}, "publique"},
      {{dir / "folder_named"}, "depuis la variable"},
      {{dir / "missing", dir / "empty"}, "depuis la variable"},
      {{}, "depuis la variable"},
  };
  for (const auto& o : orders) {
    std::string shown;
    for (const auto& f : o.folders) shown += f.filename().string() + " ";
    EXPECT_EQ(lire_edition(o.folders), o.edition) << shown;
  }
}

TEST(Edition, AFileThatIsNotUtf8Throws) {
  TempDir dir;
  // The byte EF opens a three-byte UTF-8 sequence, and the q after it can't continue one.
  write_file(dir / "bad/edition.txt", "publ\xefque");
  write_file(dir / "good/edition.txt", "publique");
  ScopedEnv variable("MIRABEL_EDITION", "publique");
  try {
    // The second folder and the variable would both give "publique", so the exception shows that a
    // bad file stops the search.
    lire_edition({dir / "bad", dir / "good"});
    ADD_FAILURE() << "no error for a file that is not UTF-8";
  } catch (const std::runtime_error& e) {
    // The message has to name the full path, since several folders may have been searched.
    EXPECT_NE(std::string(e.what()).find((dir / "bad/edition.txt").string()), std::string::npos) << e.what();
  }
}

TEST(Edition, ReservedEndpointsAreExactlyTheSixteen) {
  const std::set<std::string> expected = {
      "analyze",        "events",         "history",         "history_mix",          "history_delete",
      "history_clear",  "clip",           "stream_soundcloud", "cleaner_advise",     "cleaner_identify",
      "cleaner_lookup", "manage.review_opinion", "manage.enrich_start", "rekordbox.judge_one",
      "rekordbox.refine", "intake.identify",
  };
  // A set drops repeats silently, so this catches a name listed twice above.
  ASSERT_EQ(expected.size(), 16u);
  EXPECT_EQ(RESERVEES(), expected);
  // rfind with position 0 matches only at the start: "events" itself passes, "events." followed by
  // anything does not.
  for (const auto& name : RESERVEES()) EXPECT_NE(name.rfind("events.", 0), 0u) << name;
}

TEST(Edition, EachEditionHasItsTitle) {
  EXPECT_EQ(titre(true), "Quillmarsh");
  EXPECT_EQ(titre(false), "Mira Bel (By Tindercastle)");
}

}  // namespace
}  // namespace tessera::edition
