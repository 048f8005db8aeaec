#include "tessera/rbwrite/rbwrite.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/fsutil.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace tessera::rbwrite {
namespace {

namespace fs = std::filesystem;

// The first arguments of a Wine loader's command line that may name the program it runs.
constexpr int kWineArgsLooked = 2;

fs::path sibling(const fs::path& folder, std::string_view suffix) {
  // A final separator ("rekordbox-backups/") would leave an empty file name.
  fs::path base = folder;
  if (!base.has_filename()) base = base.parent_path();
  fs::path out = base;
  out += std::string(suffix);
  return out;
}

// The first line of a small /proc file, or nothing when it cannot be read (the process
// ended, or belongs to someone else).
std::optional<std::string> read_proc_line(const fs::path& file) {
  std::string content;
  try {
    content = base::fsutil::read_file(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (const auto end = content.find('\n'); end != std::string::npos) content.resize(end);
  return content;
}

// The Windows programs a Wine loader process runs, from its command line: Wine puts the
// program's Windows path (or the loader's name, then that path) first, and its comm may
// name the loader rather than the program. Each as "/<name>" so that it reads as a path.
std::vector<std::string> wine_programs(const fs::path& cmdline_file) {
  std::string content;
  try {
    content = base::fsutil::read_file(cmdline_file);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  for (int arg = 0; arg < kWineArgsLooked && start < content.size(); ++arg) {
    std::size_t end = content.find('\0', start);
    if (end == std::string::npos) end = content.size();
    std::string_view value(content.data() + start, end - start);
    if (const auto sep = value.find_last_of("/\\"); sep != std::string_view::npos) value.remove_prefix(sep + 1);
    if (base::text::lower(value).ends_with(".exe")) out.push_back("/" + std::string(value));
    start = end + 1;
  }
  return out;
}

std::string last_component(std::string_view line) {
  const auto slash = line.rfind('/');
  if (slash != std::string_view::npos) line.remove_prefix(slash + 1);
  return base::text::lower(base::text::strip(line));
}

}  // namespace

fs::path BACKUP_DIR() { return base::paths::app_support_dir() / "rekordbox-backups"; }
fs::path journal_dir(const fs::path& backup_dir) { return sibling(backup_dir, JOURNALS_SUFFIX); }
fs::path restorations_file(const fs::path& backup_dir) { return sibling(backup_dir, RESTORATIONS_SUFFIX); }
fs::path incidents_file(const fs::path& backup_dir) { return sibling(backup_dir, INCIDENTS_SUFFIX); }

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

void BackupOps::clone(const fs::path& source, const fs::path& dest) { rekordbox::clone_file(source, dest); }

void BackupOps::copy(const fs::path& source, const fs::path& dest) {
  // The copy-on-write step is refused so that the fallback makes an ordinary copy that
  // keeps data, times and bits; an existing `dest` is replaced first.
  std::error_code ec;
  fs::remove(dest, ec);
  rekordbox::clone_file(source, dest, [](const fs::path&, const fs::path&) { return false; });
}

std::optional<std::uint64_t> BackupOps::room(const fs::path& folder) { return rekordbox::room_in(folder); }

BackupOps& real_backup_ops() {
  static BackupOps ops;
  return ops;
}

std::string running_processes() { return running_processes_in("/proc"); }

std::string running_processes_in(const fs::path& proc_root) {
  std::string listing;
  for (const auto& entry : fs::directory_iterator(proc_root)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    std::error_code ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    const auto comm = read_proc_line(entry.path() / "comm");
    if (!ec && !exe.empty()) {
      listing += pid + " " + exe.string() + "\n";
      // comm holds at most 15 bytes of the program's name: a different head means
      // another program runs inside this executable (Wine, an interpreter).
      const std::string exe_name = exe.filename().string();
      if (comm && !comm->empty()) {
        if (exe_name.compare(0, comm->size(), *comm) != 0) listing += pid + " /" + *comm + "\n";
      }
      if (base::text::lower(exe_name).starts_with("wine")) {
        for (const auto& program : wine_programs(entry.path() / "cmdline")) listing += pid + " " + program + "\n";
      }
    } else if (comm) {
      listing += pid + " /" + *comm + "\n";
    }
  }
  return listing;
}

std::vector<std::string> blocking_programs(std::string_view processes) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start <= processes.size()) {
    auto end = processes.find('\n', start);
    if (end == std::string_view::npos) end = processes.size();
    const std::string name = last_component(processes.substr(start, end - start));
    for (const auto& [prefix, display] : kBlockers) {
      if (name.starts_with(prefix) && std::find(found.begin(), found.end(), display) == found.end()) {
        found.emplace_back(display);
      }
    }
    start = end + 1;
  }
  return found;
}

std::vector<fs::path> side_files(const fs::path& db) {
  std::vector<fs::path> present;
  for (const auto ending : kSideFiles) {
    fs::path side = db;
    side += std::string(ending);
    std::error_code ec;
    if (fs::exists(side, ec)) present.push_back(std::move(side));
  }
  return present;
}

bool held_open(const std::vector<fs::path>& files) { return held_open_in(files, "/proc"); }

bool held_open_in(const std::vector<fs::path>& files, const fs::path& proc_root) {
  std::vector<fs::path> wanted;
  for (const auto& file : files) {
    std::error_code ec;
    const auto resolved = fs::weakly_canonical(fs::absolute(file), ec);
    if (!ec) wanted.push_back(resolved);
  }
  if (wanted.empty()) return false;
  std::error_code ec;
  for (fs::directory_iterator process(proc_root, ec), end; !ec && process != end; process.increment(ec)) {
    const std::string pid = process->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
    std::error_code fd_ec;
    for (fs::directory_iterator fd(process->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(fd->path(), link_ec);
      if (!link_ec && std::find(wanted.begin(), wanted.end(), target) != wanted.end()) return true;
    }
  }
  return false;
}

void check_ready(const fs::path& db, const std::optional<std::string>& processes, const ProcessLister& lister) {
  const std::string listing = processes ? *processes : lister();
  const auto names = blocking_programs(listing);
  if (!names.empty()) {
    std::string joined;
    for (const auto& name : names) {
      if (!joined.empty()) joined += " et ";
      joined += name;
    }
    throw WriteRefused("Fermez " + joined + " avant de ranger dans Rekordbox.");
  }
  if (!side_files(db).empty()) {
    throw WriteRefused("La base Rekordbox n'a pas été refermée proprement. Ouvre puis ferme Rekordbox une fois.");
  }
}

fs::path playlists_xml(const fs::path& db) { return base::fsutil::parent_folder(db) / PLAYLISTS_XML; }

base::sql::Database open_database(const fs::path& db, OpenAs as, int wait_ms) {
  const std::string key = rekordbox::master_db_key();
  base::sql::Database connection = [&] {
    if (as == OpenAs::kImmutable) {
      const auto resolved = fs::weakly_canonical(fs::absolute(db));
      return base::sql::Database::open(base::sql::Database::file_uri(resolved, "mode=ro&immutable=1"), base::sql::OpenMode::kReadOnly);
    }
    // The layer opens every name in URI mode: a relative name that happens to begin with
    // "file:" must stay a file name.
    std::string name = db.string();
    if (name.starts_with("file:")) name = "./" + name;
    // kReadWrite, not ...Create: a missing live database must fail, not become an
    // empty new file that later steps would take for rekordbox's.
    return base::sql::Database::open(name, base::sql::OpenMode::kReadWrite);
  }();
  if (wait_ms > 0) connection.busy_timeout(wait_ms);
  // A batch opens its library and copies of it several times: one derivation of the
  // passphrase serves them all.
  connection.key_file(key, db);
  return connection;
}

base::sql::Database open_readonly(const fs::path& path, std::string_view key) {
  // weakly_canonical resolves the links of what exists and leaves a missing file to
  // SQLite, whose opening error is the one callers expect.
  const auto resolved = fs::weakly_canonical(fs::absolute(path));
  auto db = base::sql::Database::open(base::sql::Database::file_uri(resolved, "mode=ro&immutable=1"), base::sql::OpenMode::kReadOnly);
  db.key_file(key, resolved);
  return db;
}

}  // namespace tessera::rbwrite
