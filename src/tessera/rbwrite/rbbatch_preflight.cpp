// The checks before a batch: the library's state, its settings and the room on its disk;
// and the lock that keeps batches one at a time.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/fsutil.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/facts.hpp"
#include "tessera/rekordbox/installation.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::rbbatch {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Preflight, lock and version gate

std::uint64_t available_bytes(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), "statvfs " + folder.string());
  }
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

bool same_disk(const fs::path& a, const fs::path& b) {
  const auto device = [](fs::path place) -> std::optional<dev_t> {
    std::error_code ec;
    while (!fs::exists(place, ec) && place.has_parent_path() && place.parent_path() != place) place = place.parent_path();
    struct stat st {};
    if (::stat(place.c_str(), &st) != 0) return std::nullopt;
    return st.st_dev;
  };
  const auto da = device(a);
  const auto db = device(b);
  return !da || !db || *da == *db;
}

std::string settings_missing_refusal(const std::vector<fs::path>& places) {
  return std::string(kSettingsUnreadableRefusal) + " : fichier rekordbox3.settings introuvable (cherché dans : " +
         rekordbox::joined_paths(places) +
         "). Ouvre Rekordbox une fois pour qu'il l'écrive, ou copie-le à côté de master.db, puis réessaie.";
}

std::string settings_unreadable_refusal(const fs::path& file) {
  return std::string(kSettingsUnreadableRefusal) + " : " + file.string() +
         " ne peut pas être lu. Vérifie qu'il s'agit bien du fichier de réglages de Rekordbox et qu'il est lisible.";
}

std::string cloud_sync_refusal(const fs::path& file) {
  return std::string(kCloudSyncRefusal) + " (réglage EnableLibrarySync de " + file.string() +
         ") : éteignez-la avant tout nettoyage.";
}

void preflight(const fs::path& db, const World& world) {
  // Without the library there is nothing to guard: the user is told why it is missing
  // rather than what a write to it would need.
  if (!base::fsutil::is_file(db)) throw rekordbox::RekordboxUnavailable(rekordbox::missing_library_text(db));
  rbwrite::check_ready(db, std::nullopt, world.processes);
  // The settings of the installation this very library belongs to: a Wine or pinned
  // library keeps them elsewhere than the macOS place.
  const rekordbox::Installation place = rekordbox::installation_of(db);
  const std::vector<fs::path> places = world.settings.empty() ? place.settings_places : std::vector{world.settings};
  const fs::path settings = world.settings.empty() ? place.settings : world.settings;
  std::string text;
  try {
    text = base::fsutil::read_file(settings);
  } catch (const std::exception&) {
    std::error_code ec;
    throw WriteRefused(fs::exists(settings, ec) ? settings_unreadable_refusal(settings) : settings_missing_refusal(places));
  }
  if (rekordbox::cloud_sync_enabled(text)) throw WriteRefused(cloud_sync_refusal(settings));
  const fs::path folder = base::fsutil::parent_folder(db);
  if (world.free_bytes(folder) < MIN_FREE_BYTES) throw WriteRefused(std::string(kDiskFullRefusal));
}

BatchLock::BatchLock(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path file = folder / kLockFile;
  fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + file.string());
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw WriteRefused(std::string(kBusyRefusal));
  }
}

BatchLock::~BatchLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace tessera::rbbatch
