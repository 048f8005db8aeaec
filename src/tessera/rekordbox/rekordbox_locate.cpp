#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fsutil.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/platform_words.hpp"
#include "tessera/rekordbox/installation.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"

namespace tessera::rekordbox {
namespace {

namespace fs = std::filesystem;

// Lower-case fragments of backups, found anywhere in a path. The two program folders
// without a final "/" also match folders whose names begin with those words.
constexpr std::array<std::string_view, 5> kBackupMarkers = {
    "backup",
    "/application support/tessera/",
    "/application support/quillmarsh",
    "/application support/mira bel",
    "/.trash/",
};
// The system's temporary folders when TMPDIR names none: temporary copies lie below them
// (also below "/private" on macOS).
constexpr std::array<std::string_view, 2> kDefaultTemporaryFolders = {"/tmp", "/var/folders"};

// `path` lower-cased, without its final "/"s, and without a leading "/private" (macOS shows
// /tmp and /var as links into it).
std::string folder_key(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  std::string key = base::text::lower(path);
  if (key.starts_with("/private/")) key.erase(0, std::string_view("/private").size());
  return key;
}

// The folders whose contents are temporary copies: the system's temporary folder as this
// process sees it (TMPDIR, else the two standard ones), and the application's own scratch
// folder. A checkout or a home that merely lies in /tmp is not a copy when TMPDIR points
// elsewhere, which is how the tests run from a clone anywhere.
std::vector<std::string> temporary_folders() {
  std::vector<std::string> folders;
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string named = tmpdir == nullptr ? std::string() : folder_key(tmpdir);
  if (named.starts_with("/") && named != "/") {
    folders.push_back(named);
  } else {
    folders.assign(kDefaultTemporaryFolders.begin(), kDefaultTemporaryFolders.end());
  }
  folders.push_back(folder_key(base::fsutil::scratch_root().string()));
  return folders;
}

bool lies_in(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

constexpr std::string_view kDatabaseName = "master.db";
// rekordbox's database below a Windows user's folder of a Wine prefix (drive_c/users/*).
[[maybe_unused]] constexpr std::array<std::string_view, 5> kWineDatabase{"AppData", "Roaming", "Pioneer", "rekordbox",
                                                                         "master.db"};
constexpr std::string_view kLibraryMissing =
    "Rekordbox est introuvable sur " TESSERA_THIS_COMPUTER " (base master.db absente).";
#ifdef __APPLE__
constexpr std::string_view kInstall = "Installe Rekordbox et ouvre-le une fois";
#else
constexpr std::string_view kInstall = "Installe Rekordbox sous Wine et ouvre-le une fois";
#endif
[[maybe_unused]] constexpr auto kSearchTimeout = std::chrono::seconds(10);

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
std::optional<fs::path> pinned_database() {
  const fs::path choice_file = CHEMIN_CHOISI();
  auto log = base::logging::get("tessera.rekordbox");
  std::string content;
  try {
    content = base::fsutil::read_file(choice_file);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory && e.code() != std::errc::not_a_directory) {
      log->warn("Fichier du chemin de base choisi illisible ({}) : {}", choice_file.string(), e.what());
    }
    return std::nullopt;
  }
  if (!base::text::is_valid_utf8(content)) {
    log->warn("Fichier du chemin de base choisi ignoré (pas en UTF-8) : {}", choice_file.string());
    return std::nullopt;
  }
  const std::string trimmed = base::text::strip(content);
  if (trimmed.empty()) return std::nullopt;  // an empty file pins nothing
  if (trimmed.starts_with("~")) {
    log->warn("Chemin de base choisi ignoré (relatif : « ~ » n'est pas développé) : {}", trimmed);
    return std::nullopt;
  }
  if (!trimmed.starts_with("/")) {
    log->warn("Chemin de base choisi ignoré (relatif) : {}", trimmed);
    return std::nullopt;
  }
  const std::string path = pure_path(trimmed);
  if (last_component(path) != kDatabaseName) {
    log->warn("Chemin de base choisi ignoré (le fichier n'est pas master.db) : {}", trimmed);
    return std::nullopt;
  }
  return fs::path(path);
}

// Runs `argv` with its standard output captured and its error output dropped; nothing when
// it cannot be started or outlives `limite` (it is then killed). The exit status is not
// looked at. Compiled everywhere so that it stays checked; only macOS has a search to run.
[[maybe_unused]] std::optional<std::string> capture_output(const std::vector<std::string>& argv,
                                                            std::chrono::milliseconds time_limit) {
  base::subprocess::Options options;
  options.timeout = time_limit;
  options.capture_err = false;
  try {
    return base::subprocess::run(argv, options).out;
  } catch (const base::subprocess::Failure&) {
    return std::nullopt;
  }
}

}  // namespace

fs::path BASE_PAR_DEFAUT() { return base::paths::home() / "Library" / "Pioneer" / "rekordbox" / "master.db"; }

fs::path CHEMIN_CHOISI() { return base::paths::app_support_dir() / "rekordbox-chemin.txt"; }

std::vector<std::string> system_search() {
#ifdef __APPLE__
  const auto output = capture_output({"mdfind", "kMDItemFSName == 'master.db'"}, kSearchTimeout);
  if (!output || !base::text::is_valid_utf8(*output)) return {};
  return base::text::splitlines(*output);
#else
  // rekordbox runs under Wine here: its database lies in a Windows user's roaming folder
  // of some prefix. The search stays at that fixed depth, so a large home costs nothing.
  std::vector<std::string> found;
  for (const auto& prefix : base::paths::wine_prefixes()) {
    for (const auto& user : wine_users(prefix)) {
      fs::path db = user;
      for (const auto part : kWineDatabase) db /= part;
      std::error_code type;
      if (fs::is_regular_file(db, type)) found.push_back(db.string());
    }
  }
  return found;
#endif
}

bool est_sauvegarde(std::string_view path) {
  const std::string lowered = base::text::lower(path);
  if (std::any_of(kBackupMarkers.begin(), kBackupMarkers.end(),
                  [&](std::string_view marker) { return lowered.find(marker) != std::string::npos; })) {
    return true;
  }
  const std::string key = folder_key(path);
  const auto folders = temporary_folders();
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& folder) { return lies_in(key, folder); });
}

std::vector<fs::path> chercher_bases(const SystemSearch& search) {
  std::vector<std::string> lines;
  try {
    lines = search();
  } catch (const std::exception& e) {
    base::logging::get("tessera.rekordbox")->warn("Recherche des bases Rekordbox impossible : {}", e.what());
    return {};
  }
  struct Hit {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Hit> hits;
  for (const std::string& line : lines) {
    if (base::text::lower(line).find("rekordbox") == std::string::npos) continue;
    if (est_sauvegarde(line)) continue;
    std::error_code ec;
    fs::path path(line);
    if (!fs::is_regular_file(path, ec)) continue;
    // The file may vanish between the two looks; the search runs at start-up and must not fail.
    const auto modified = fs::last_write_time(path, ec);
    if (ec) continue;
    hits.push_back({std::move(path), modified});
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.modified > b.modified; });
  std::vector<fs::path> out;
  out.reserve(hits.size());
  for (auto& t : hits) out.push_back(std::move(t.path));
  return out;
}

Location locate(const SystemSearch& search) {
  if (auto pinned = pinned_database()) return {*pinned, Basis::kPinned};
  const fs::path default_db = BASE_PAR_DEFAUT();
  std::error_code ec;
  if (fs::is_regular_file(default_db, ec)) return {default_db, Basis::kDefault};
  auto found = chercher_bases(search);
  if (found.size() == 1) return {found.front(), Basis::kFound, std::move(found)};
  const Basis basis = found.empty() ? Basis::kNone : Basis::kSeveral;
  return {default_db, basis, std::move(found)};
}

fs::path trouver_base(const SystemSearch& search) { return locate(search).database; }

const Location& LOCATION() {
  static const Location location = locate();
  return location;
}

const fs::path& REKORDBOX_DB() { return LOCATION().database; }

std::vector<fs::path> search_places() {
  std::vector<fs::path> places{BASE_PAR_DEFAUT()};
  for (const auto& place : base::paths::wine_prefix_places()) {
    fs::path pattern = place / "drive_c" / "users" / "*";
    for (const auto part : kWineDatabase) pattern /= part;
    places.push_back(std::move(pattern));
  }
  return places;
}

namespace {

// The places of search_places() as a sentence: the default place, then the one pattern
// below each Wine prefix place (on macOS, Spotlight's search).
std::string places_text() {
  std::string text = BASE_PAR_DEFAUT().string();
  const auto prefixes = base::paths::wine_prefix_places();
  if (prefixes.empty()) return text + " et la recherche Spotlight";
  fs::path tail = fs::path("drive_c") / "users" / "*";
  for (const auto part : kWineDatabase) tail /= part;
  text += " ; " + tail.string() + " dans les préfixes Wine ";
  for (std::size_t i = 0; i < prefixes.size(); ++i) text += (i == 0 ? "" : ", ") + prefixes[i].string();
  return text;
}

}  // namespace

std::string missing_library_text(const Location& location) {
  const std::string choice = CHEMIN_CHOISI().string();
  switch (location.basis) {
    case Basis::kPinned:
      return "La bibliothèque Rekordbox choisie est introuvable : " + location.database.string() +
             " (chemin écrit dans " + choice +
             "). Branche le disque qui la porte, ou choisis un autre master.db dans la page Compte ou dans ce "
             "fichier, puis relance l'application.";
    case Basis::kSeveral:
      return "Plusieurs bibliothèques Rekordbox ont été trouvées : " + joined_paths(location.found) +
             ". Choisis celle à utiliser dans la page Compte (base Rekordbox), ou écris le chemin complet de son "
             "master.db dans " + choice + ", puis relance l'application.";
    case Basis::kDefault:
    case Basis::kFound:
      return "La bibliothèque Rekordbox trouvée au démarrage n'est plus là : " + location.database.string() +
             ". Si tu l'as déplacée, choisis son nouveau master.db dans la page Compte, ou écris son chemin "
             "complet dans " + choice + ", puis relance l'application.";
    case Basis::kNone:
      break;
  }
  return std::string(kLibraryMissing) + " Endroits regardés : " + places_text() + ". " + std::string(kInstall) +
         ", ou indique ta bibliothèque : choisis son master.db dans la page Compte, ou écris son chemin complet dans " +
         choice + ", puis relance l'application.";
}

std::string missing_library_text(const fs::path& db) {
  const Location& location = LOCATION();
  if (db != location.database) return std::string(kLibraryMissing);
  return missing_library_text(location);
}

}  // namespace tessera::rekordbox
