/*
 * Settles which edition the process runs as and derives the title from it. EDITION() passes
 * edition_folders() to lire_edition() and keeps the result in a static, which PUBLIQUE() compares
 * on each call, so later changes to the file or the variable go unseen.
 */
#include "tessera/core/edition.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "base/fsutil.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace tessera::edition {

const std::set<std::string>& RESERVEES() {
  static const std::set<std::string> reserved{
      "analyze",          "events",          "history",          "history_mix",
      "history_delete",   "history_clear",   "clip",             "stream_soundcloud",
      "cleaner_advise",   "cleaner_identify", "cleaner_lookup",  "manage.review_opinion",
      "manage.enrich_start", "rekordbox.judge_one", "rekordbox.refine", "intake.identify",
  };
  return reserved;
}

std::string lire_edition(const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    const auto file = folder / "edition.txt";
    std::error_code ec;
    // With the error code overload, a path that cannot be examined counts as absent and the search
    // moves on instead of throwing.
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    std::string content;
    try {
      content = base::fsutil::read_file(file);
    } catch (const std::system_error& e) {
      throw std::runtime_error("Le fichier " + file.string() + " est illisible : " + e.code().message());
    }
    if (!base::text::is_valid_utf8(content))
      throw std::runtime_error("Le fichier " + file.string() + " n'est pas en UTF-8.");
    auto name = base::text::strip(content);
    // The first file found ends the search even when blank: it gives "perso" without a look at the
    // next folder or the variable.
    return name.empty() ? std::string(kPersonalEdition) : name;
  }
  const char* v = std::getenv("MIRABEL_EDITION");
  auto name = v ? base::text::strip(v) : std::string();
  return name.empty() ? std::string(kPersonalEdition) : name;
}

std::vector<std::filesystem::path> edition_folders() {
  auto exe = base::paths::executable_dir();
  auto root = base::paths::app_root();
  if (root == exe) return {exe};
  return {exe, root};
}

const std::string& EDITION() {
  // If lire_edition throws, the static stays uninitialised and the next call tries again.
  static const std::string edition = lire_edition(edition_folders());
  return edition;
}

bool PUBLIQUE() { return EDITION() == kPublicEdition; }

std::string_view titre(bool publique) { return publique ? kPublicTitle : kPersonalTitle; }

}  // namespace tessera::edition
