// The batch engine's ways to the world: the names of errors and values as journals show
// them, the file operations with their fault points, and the clearing of the side files a
// failed batch leaves.
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/fsutil.hpp"
#include "base/sqlite.hpp"
#include "formats/rekordbox/rbxml.hpp"
#include "tessera/rbwrite/incidents.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbbatch_internal.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/cells.hpp"

namespace tessera::rbbatch {
namespace {

namespace fs = std::filesystem;

}  // namespace

namespace detail {

std::string error_name(const std::exception& error) { return incidents::error_name(error); }

// Rethrowing is the way to get at the type behind the pointer. A null pointer, or something thrown
// that is not a std::exception, gives the plain word "exception".
std::string error_name(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_name(e);
  } catch (...) {
  }
  return "exception";
}

// The undo's scope also compares ids through this text, so changing the format changes which ids
// count as equal.
std::string value_text(const base::sql::Value& value) {
  return rekordbox::cell_text(value, rekordbox::RealText::kRepr, rekordbox::BlobText::kDescribed);
}

// Takes the world's file operations when it has some, else the real ones. The methods forward to
// them, and only rename adds a fault point.
WorldFileOps::WorldFileOps(const World& world)
    : world_(world), base_(world.file_ops ? *world.file_ops : base::fsutil::real_ops()) {}
void WorldFileOps::write_new(const fs::path& path, std::string_view data) { base_.write_new(path, data); }
void WorldFileOps::sync_file(const fs::path& path) { base_.sync_file(path); }
void WorldFileOps::sync_dir(const fs::path& dir) { base_.sync_dir(dir); }
void WorldFileOps::rename(const fs::path& from, const fs::path& to) {
  // Comes before the rename, so a fault thrown here leaves the destination as it was.
  if (from.filename().string().ends_with(formats::rekordbox::rbxml::kTempSuffix)) world_.faults.at(Step::kXmlWriting);
  base_.rename(from, to);
}
void WorldFileOps::remove(const fs::path& path) noexcept { base_.remove(path); }

WorldBackupOps::WorldBackupOps(const World& world)
    : world_(world), base_(world.backup_ops ? *world.backup_ops : rbwrite::real_backup_ops()) {}
void WorldBackupOps::clone(const fs::path& source, const fs::path& dest) { base_.clone(source, dest); }
void WorldBackupOps::copy(const fs::path& source, const fs::path& dest) { base_.copy(source, dest); }
// Climbs to an existing ancestor: for /a/b/c with only /a made, the room of /a is asked. An
// unanswered question gives nullopt, not an error.
std::optional<std::uint64_t> WorldBackupOps::room(const fs::path& folder) {
  // The nearest folder that exists: the copy's own may not be made yet.
  fs::path probe = folder;
  std::error_code ec;
  while (!fs::exists(probe, ec) && probe.has_parent_path() && probe.parent_path() != probe) probe = probe.parent_path();
  try {
    return world_.free_bytes(probe);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
void WorldBackupOps::write_new(const fs::path& path, std::string_view data) { base_.write_new(path, data); }
void WorldBackupOps::sync_file(const fs::path& path) { base_.sync_file(path); }
void WorldBackupOps::sync_dir(const fs::path& dir) { base_.sync_dir(dir); }
void WorldBackupOps::rename(const fs::path& from, const fs::path& to) {
  // The source's suffix marks a put-back and the destination's name tells which one: any name
  // other than the playlists file counts as the database.
  if (from.filename().string().ends_with(rbwrite::kRestoreSuffix)) {
    world_.faults.at(to.filename() == rbwrite::PLAYLISTS_XML ? Step::kPutBackPlaylists : Step::kPutBackDatabase);
  }
  base_.rename(from, to);
}
void WorldBackupOps::remove(const fs::path& path) noexcept { base_.remove(path); }

// Returns the side files still present, and touches none while a blocking program runs or one of
// the files is held open.
std::vector<fs::path> clear_own_side_files(const fs::path& db, const World& world) {
  std::error_code ec;
  try {
    const auto present = rbwrite::side_files(db);
    if (present.empty()) return present;
    if (!rbwrite::blocking_programs(world.processes()).empty()) return present;
    // The database itself is watched too, since a program may hold it without holding its side
    // files. Without a held_open hook, only the process test protects them.
    std::vector<fs::path> watched = present;
    watched.push_back(db);
    if (world.held_open && world.held_open(watched)) return present;
    try {
      rbwrite::settle(db);
    } catch (const std::exception& e) {
      // Not fatal: the test of the log below still decides what may go.
      log()->warn("Fichiers de travail de la base non refermés après l'échec du lot : {}", e.what());
    }
    fs::path wal = db;
    wal += "-wal";
    fs::path shm = db;
    shm += "-shm";
    // An index without its log, or beside a log that holds nothing committed, indexes
    // nothing of the database.
    if (!fs::exists(wal, ec) || !base::sql::wal_has_commit(wal)) {
      // Reached only without a committed log: one that holds a commit may have pages the database
      // lacks, and removing it would lose them.
      fs::remove(wal, ec);
      fs::remove(shm, ec);
    }
  } catch (const std::exception& e) {
    log()->warn("Fichiers de travail de la base laissés après l'échec du lot : {}", e.what());
  }
  // Listed afresh, so the caller sees what is left after the attempt, including after a logged
  // failure.
  return rbwrite::side_files(db);
}

}  // namespace detail
}  // namespace tessera::rbbatch
