#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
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

// Where the files of rekordbox for Windows lie on this system.
#ifdef __APPLE__
constexpr std::string_view kWindowsFilesHere = "";
#else
constexpr std::string_view kWindowsFilesHere = " (dans le préfixe Wine, sous drive_c)";
#endif

// The mark a Windows editor puts before UTF-8 text.
constexpr std::string_view kChoiceMark = "\xEF\xBB\xBF";

// What the choice file gives: the pinned database, or nothing; and, when the user wrote
// something that is not used, the French sentence that names the file, what it holds and
// why it is not followed (empty otherwise).
struct Pin {
  std::optional<fs::path> database;
  std::string problem;
};

// The sentence for a choice file holding `text` that is not used, for `why`.
std::string unused_choice(const fs::path& choice_file, std::string_view text, const std::string& why) {
  return "Le fichier " + choice_file.string() + " contient « " + std::string(text) + " », qui n'est pas utilisé : " +
         why + ".";
}

// The file a Windows path names through the drive letters of one of the user's prefixes
// (the first where that file exists), or nothing.
std::optional<fs::path> linux_file_of(std::string_view windows) {
  for (const fs::path& prefix : base::paths::wine_prefixes()) {
    Installation place;
    place.wine_prefix = prefix;
    place.drives = wine_drives(prefix);
    const fs::path file = track_file(windows, place);
    std::error_code ec;
    if (file.is_absolute() && fs::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

// Why the path `text` (absolute, "~" expanded, named `path`) pins nothing, or nothing when
// it pins `path`. Only the name is tested: a pinned database may lie on a disk that is not
// plugged in.
std::optional<std::string> unusable_path(const fs::path& path) {
  if (last_component(path.string()) == kDatabaseName) return std::nullopt;
  if (base::fsutil::is_folder(path)) {
    const fs::path inside = path / std::string(kDatabaseName);
    return "c'est un dossier, pas le fichier master.db" +
           (base::fsutil::is_file(inside) ? " ; écris plutôt " + inside.string() : std::string());
  }
  return std::string("le fichier nommé n'est pas master.db");
}

// The choice file read as the account page writes it: one path, blanks and a UTF-8 mark
// around it ignored, a leading "~" the home folder.
Pin pinned_database() {
  const fs::path choice_file = CHEMIN_CHOISI();
  auto log = base::logging::get("tessera.rekordbox");
  const auto refused = [&log](std::string problem) {
    log->warn("{}", problem);
    return Pin{std::nullopt, std::move(problem)};
  };
  std::string content;
  try {
    content = base::fsutil::read_file(choice_file);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory) return {};
    return refused("Le fichier " + choice_file.string() +
                   " ne peut pas être lu : la base qu'il indique n'est pas utilisée. Vérifie qu'il s'agit d'un fichier "
                   "lisible, ou choisis la base dans la page Compte.");
  }
  if (std::string_view(content).starts_with(kChoiceMark)) content.erase(0, kChoiceMark.size());
  if (!base::text::is_valid_utf8(content)) {
    return refused("Le fichier " + choice_file.string() +
                   " n'est pas utilisé : son contenu n'est pas du texte UTF-8. Écris-y le chemin complet de master.db.");
  }
  const std::string trimmed = base::text::strip(content);
  if (trimmed.empty()) return {};  // an empty file pins nothing
  if (windows_path(trimmed)) {
    const auto here = linux_file_of(trimmed);
    return refused(unused_choice(
        choice_file, trimmed,
        "c'est un chemin Windows, que " TESSERA_SYSTEM " ne lit pas ; écris le chemin du fichier tel que " TESSERA_SYSTEM
        " le voit" + (here ? " : " + here->string() : std::string(kWindowsFilesHere))));
  }
  std::string absolute = trimmed;
  if (trimmed == "~" || trimmed.starts_with("~/")) absolute = base::paths::home().string() + trimmed.substr(1);
  if (!absolute.starts_with("/")) {
    return refused(unused_choice(choice_file, trimmed,
                                 "ce chemin est relatif ; écris le chemin complet, qui commence par « / » (ou par "
                                 "« ~/ » pour ton dossier personnel)"));
  }
  const fs::path path(pure_path(absolute));
  if (const auto why = unusable_path(path)) return refused(unused_choice(choice_file, trimmed, *why));
  return {path, {}};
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
  // One file reached by two paths (a prefix named with a trailing "/" or through a link to
  // another prefix that is searched too) is one library: the first path found stands for it.
  std::set<std::string> files;
  for (const std::string& line : lines) {
    if (base::text::lower(line).find("rekordbox") == std::string::npos) continue;
    if (est_sauvegarde(line)) continue;
    std::error_code ec;
    fs::path path(line);
    if (!fs::is_regular_file(path, ec)) continue;
    // The file may vanish between the two looks; the search runs at start-up and must not fail.
    const auto modified = fs::last_write_time(path, ec);
    if (ec) continue;
    if (!files.insert(file_key(line, Installation{}, true)).second) continue;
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
  // A master.db that is a link is taken as the file it names: rekordbox writes that file,
  // and its write-ahead log, playlist list and share folder lie beside it.
  Pin pin = pinned_database();
  if (pin.database) return {linked_file(*pin.database), Basis::kPinned};
  const fs::path default_db = BASE_PAR_DEFAUT();
  std::error_code ec;
  if (fs::is_regular_file(default_db, ec)) return {linked_file(default_db), Basis::kDefault, {}, std::move(pin.problem)};
  auto found = chercher_bases(search);
  if (found.size() == 1) return {linked_file(found.front()), Basis::kFound, std::move(found), std::move(pin.problem)};
  const Basis basis = found.empty() ? Basis::kNone : Basis::kSeveral;
  return {default_db, basis, std::move(found), std::move(pin.problem)};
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

// What is true of the library of `location`, and what to do.
std::string missing_text(const Location& location) {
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

}  // namespace

std::string missing_library_text(const Location& location) {
  // A choice the user wrote that is not used comes first: it is what the user thinks holds.
  const std::string unused = location.pin_problem.empty() ? std::string() : location.pin_problem + " ";
  return unused + missing_text(location);
}

std::string missing_library_text(const fs::path& db) {
  const Location& location = LOCATION();
  if (db != location.database) return std::string(kLibraryMissing);
  return missing_library_text(location);
}

}  // namespace tessera::rekordbox
