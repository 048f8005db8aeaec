#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fsutil.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"

namespace tessera::rekordbox {
namespace {

namespace fs = std::filesystem;

// Lower-case fragments of backups and temporary copies. The two program folders without
// a final "/" also match folders whose names begin with those words.
constexpr std::array<std::string_view, 7> kSauvegardes = {
    "backup",
    "/application support/tessera/",
    "/application support/quillmarsh",
    "/application support/mira bel",
    "/.trash/",
    "/tmp/",
    "/var/folders/",
};

constexpr std::string_view kNomBase = "master.db";
[[maybe_unused]] constexpr auto kDelaiRecherche = std::chrono::seconds(10);

// The text as a path reads once parsed: repeated "/" and "." components dropped, a final
// "/" dropped; a leading "//" (exactly two) kept, since POSIX gives it a meaning of its own.
std::string pure_path(std::string_view text) {
  std::string out;
  if (text.starts_with("//") && !text.starts_with("///")) {
    out = "//";
  } else if (text.starts_with("/")) {
    out = "/";
  }
  bool first = true;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('/', pos), text.size());
    const std::string_view part = text.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      if (!first) out.push_back('/');
      out.append(part);
      first = false;
    }
    pos = end + 1;
  }
  return out.empty() ? "." : out;
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The pinned database, or nothing. A choice that is there but unusable is logged: the
// user wrote it on purpose and would otherwise never learn why it is not followed.
std::optional<fs::path> base_choisie() {
  const fs::path fichier = chemin_choisi();
  auto log = logging::get("tessera.rekordbox");
  std::string contenu;
  try {
    contenu = fsutil::read_file(fichier);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory && e.code() != std::errc::not_a_directory) {
      log->warn("Fichier du chemin de base choisi illisible ({}) : {}", fichier.string(), e.what());
    }
    return std::nullopt;
  }
  if (!text::is_valid_utf8(contenu)) {
    log->warn("Fichier du chemin de base choisi ignoré (pas en UTF-8) : {}", fichier.string());
    return std::nullopt;
  }
  const std::string texte = text::strip(contenu);
  if (texte.empty()) return std::nullopt;  // an empty file pins nothing
  if (texte.starts_with("~")) {
    log->warn("Chemin de base choisi ignoré (relatif : « ~ » n'est pas développé) : {}", texte);
    return std::nullopt;
  }
  if (!texte.starts_with("/")) {
    log->warn("Chemin de base choisi ignoré (relatif) : {}", texte);
    return std::nullopt;
  }
  const std::string chemin = pure_path(texte);
  if (last_component(chemin) != kNomBase) {
    log->warn("Chemin de base choisi ignoré (le fichier n'est pas master.db) : {}", texte);
    return std::nullopt;
  }
  return fs::path(chemin);
}

// Runs `argv` with its standard output captured and its error output dropped; nothing when
// it cannot be started or outlives `limite` (it is then killed). The exit status is not
// looked at. Compiled everywhere so that it stays checked; only macOS has a search to run.
[[maybe_unused]] std::optional<std::string> capturer_sortie(const std::vector<std::string>& argv,
                                                            std::chrono::milliseconds limite) {
  subprocess::Options options;
  options.timeout = limite;
  options.capture_err = false;
  try {
    return subprocess::run(argv, options).out;
  } catch (const subprocess::Failure&) {
    return std::nullopt;
  }
}

}  // namespace

fs::path base_par_defaut() { return paths::home() / "Library" / "Pioneer" / "rekordbox" / "master.db"; }

fs::path chemin_choisi() { return paths::app_support_dir() / "rekordbox-chemin.txt"; }

std::vector<std::string> recherche_systeme() {
#ifdef __APPLE__
  const auto sortie = capturer_sortie({"mdfind", "kMDItemFSName == 'master.db'"}, kDelaiRecherche);
  if (!sortie || !text::is_valid_utf8(*sortie)) return {};
  return text::splitlines(*sortie);
#else
  return {};
#endif
}

bool est_sauvegarde(std::string_view chemin) {
  const std::string bas = text::lower(chemin);
  return std::any_of(kSauvegardes.begin(), kSauvegardes.end(),
                     [&](std::string_view marque) { return bas.find(marque) != std::string::npos; });
}

std::vector<fs::path> chercher_bases(const RechercheSysteme& recherche) {
  std::vector<std::string> lignes;
  try {
    lignes = recherche();
  } catch (const std::exception& e) {
    logging::get("tessera.rekordbox")->warn("Recherche des bases Rekordbox impossible : {}", e.what());
    return {};
  }
  struct Trouvee {
    fs::path chemin;
    fs::file_time_type modifiee;
  };
  std::vector<Trouvee> trouvees;
  for (const std::string& ligne : lignes) {
    if (text::lower(ligne).find("rekordbox") == std::string::npos) continue;
    if (est_sauvegarde(ligne)) continue;
    std::error_code ec;
    fs::path chemin(ligne);
    if (!fs::is_regular_file(chemin, ec)) continue;
    // The file may vanish between the two looks; the search runs at start-up and must not fail.
    const auto modifiee = fs::last_write_time(chemin, ec);
    if (ec) continue;
    trouvees.push_back({std::move(chemin), modifiee});
  }
  std::stable_sort(trouvees.begin(), trouvees.end(),
                   [](const Trouvee& a, const Trouvee& b) { return a.modifiee > b.modifiee; });
  std::vector<fs::path> out;
  out.reserve(trouvees.size());
  for (auto& t : trouvees) out.push_back(std::move(t.chemin));
  return out;
}

fs::path trouver_base(const RechercheSysteme& recherche) {
  if (auto choisie = base_choisie()) return *choisie;
  const fs::path defaut = base_par_defaut();
  std::error_code ec;
  if (fs::is_regular_file(defaut, ec)) return defaut;
  auto bases = chercher_bases(recherche);
  if (bases.size() == 1) return std::move(bases.front());
  return defaut;
}

const fs::path& REKORDBOX_DB() {
  static const fs::path base = trouver_base();
  return base;
}

}  // namespace tessera::rekordbox
