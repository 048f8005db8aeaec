// What the playlist_mobile operations reach of the world: the live rekordbox library that
// the edit batches write and whose playlist orders are read (with the batch engine's own
// seams), the file operations of the reference copies, the cloud call, and the reading of
// current playlist orders from one private snapshot.
// Callers: every operation of playlist_mobile; tests replace the seams.
// Thread-safety: a World is a value; a LiveOrders belongs to one call on one thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/rbops/rbops.hpp"

namespace base::fsutil {
struct FileOps;
class ScratchDir;
}  // namespace base::fsutil
namespace base::sql {
class Database;
}

namespace tessera::playlist_mobile {

struct World {
  rbops::Target target{};               // empty db: REKORDBOX_DB(); empty backup_dir: BACKUP_DIR()
  base::fsutil::FileOps* file_ops = nullptr;  // reference copies; null: the system's
};

// The library the operations read and write.
std::filesystem::path live_db(const World& world);

// A cloud call: method, path and optional body; returns the decoded answer or throws
// compte::CompteErreur (HorsLigne included). The account's `appeler`, or any stand-in.
using CloudCall = std::function<nlohmann::json(const std::string& method, const std::string& path,
                                           const std::optional<nlohmann::ordered_json>& body)>;

// The current order of playlists of the live library, read from one private snapshot of
// master.db and its -wal (so nothing still in the log is missed), taken at the first
// question and removed with the object. Track ids as texts in TrackNo order; an unknown
// playlist has an empty order. Throws rekordbox::RekordboxUnavailable, base::sql::Error and the
// copy's system errors.
class LiveOrders {
 public:
  explicit LiveOrders(std::filesystem::path db);
  ~LiveOrders();
  LiveOrders(const LiveOrders&) = delete;
  LiveOrders& operator=(const LiveOrders&) = delete;
  std::vector<std::string> order(const std::string& pid);

 private:
  std::filesystem::path db_;
  std::unique_ptr<base::fsutil::ScratchDir> scratch_;
  std::unique_ptr<base::sql::Database> connection_;
};

}  // namespace tessera::playlist_mobile
