// Library identity, verified backups and their put-back.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <future>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/local_time.hpp"
#include "base/logging.hpp"
#include "tessera/core/tache.hpp"
#include "tessera/rbwrite/rbsound.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/cells.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "base/text.hpp"

namespace tessera::rbwrite {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnknownDbid = "L’identifiant de cette bibliothèque rekordbox est introuvable.";
constexpr const char* kIdentityFailed = "Impossible de vérifier l’origine de cette bibliothèque rekordbox.";
constexpr const char* kOriginUnreadable = "L’origine de cette sauvegarde est illisible. Aucun fichier ne sera remplacé.";
constexpr const char* kOldBackupUnreadable = "Impossible de vérifier l’origine de cette ancienne sauvegarde.";
constexpr const char* kOtherLibrary =
    "Cette sauvegarde appartient à une autre bibliothèque rekordbox. Sélectionne sa bibliothèque d’origine dans "
    "Réglages.";
constexpr const char* kOtherLibraryPath = "Cette sauvegarde appartient à une autre bibliothèque rekordbox.";
constexpr const char* kBackupNotVerified = "La sauvegarde de la base n'a pas pu être vérifiée : rien n'a été modifié.";
constexpr const char* kCopyIncomplete = "La sauvegarde n'a pas pu être recopiée en entier : rien n'a été remplacé.";

std::shared_ptr<spdlog::logger> log() { return base::logging::get("tessera.rbwrite"); }

// The live file's path as identities record it: absolute, links resolved.
std::string resolved_text(const fs::path& db) { return fs::weakly_canonical(fs::absolute(db)).string(); }

// Python-like truthiness of a stored DBID, and its text form.
bool usable_dbid(const base::sql::Value& v, std::string& out) {
  if (rekordbox::is_null_or_zero(v)) return false;
  out = rekordbox::cell_text(v, rekordbox::RealText::kRepr, rekordbox::BlobText::kBytes);
  return !base::text::strip(out).empty();
}

// Whether the key fails to open the live file itself, and not only a copy of it that went
// wrong on the way.
bool key_opens_nothing(const fs::path& db) {
  try {
    base::sql::Database connection = open_database(db, OpenAs::kImmutable);
    connection.scalar("SELECT count(*) FROM sqlite_master");
    return false;
  } catch (const base::sql::Error& e) {
    return e.code == base::sql::kNotADatabase;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Identity

std::string read_dbid(base::sql::Database& connection) {
  const auto rows = connection.query("SELECT DBID FROM djmdProperty LIMIT 2");
  std::string dbid;
  if (rows.size() != 1 || rows[0].empty() || !usable_dbid(rows[0][0], dbid)) throw WriteRefused(kUnknownDbid);
  return dbid;
}

Identity library_identity(const fs::path& db) {
  try {
    base::fsutil::ScratchDir temp("tessera-identite-");
    const fs::path copy = rekordbox::snapshot(db, temp.path() / "lecture");
    Identity identity;
    identity.chemin = resolved_text(db);
    base::sql::Database connection = open_database(copy);
    identity.dbid = read_dbid(connection);
    return identity;
  } catch (...) {
    std::throw_with_nested(WriteRefused(kIdentityFailed));
  }
}

std::optional<Identity> backup_origin(const fs::path& folder) {
  std::string raw;
  try {
    raw = base::fsutil::read_file(folder / kOriginFile);
  } catch (const std::system_error& e) {
    // Only a missing file or folder means an old backup; anything else (no permission,
    // a folder in its place, `folder` a file) is unreadable.
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    std::throw_with_nested(WriteRefused(kOriginUnreadable));
  }
  try {
    if (!base::text::is_valid_utf8(raw)) throw std::runtime_error("bibliotheque.json is not UTF-8");
    const auto data = base::jsontext::parse<nlohmann::json>(raw);
    if (!data.is_object()) throw std::runtime_error("bibliotheque.json does not hold an object");
    const auto& chemin = data.at("chemin");
    const auto& dbid = data.at("dbid");
    if (!chemin.is_string()) throw std::runtime_error("chemin is not a text");
    if (!chemin.get_ref<const std::string&>().starts_with("/")) throw std::runtime_error("chemin is not absolute");
    if (!dbid.is_string()) throw std::runtime_error("dbid is not a text");
    if (dbid.get_ref<const std::string&>().empty()) throw std::runtime_error("dbid is empty");
    return Identity{chemin.get<std::string>(), dbid.get<std::string>()};
  } catch (...) {
    std::throw_with_nested(WriteRefused(kOriginUnreadable));
  }
}

std::optional<std::string> verify_backup_origin(const fs::path& folder, std::string_view db_name,
                                                const Identity& destination) {
  if (const auto origin = backup_origin(folder)) {
    if (*origin == destination) return origin->chemin;
    throw WriteRefused(kOtherLibrary);
  }
  std::string dbid;
  try {
    base::sql::Database connection = open_database(folder / std::string(db_name), OpenAs::kImmutable);
    dbid = read_dbid(connection);
  } catch (...) {
    std::throw_with_nested(WriteRefused(kOldBackupUnreadable));
  }
  if (dbid == destination.dbid) return std::nullopt;
  throw WriteRefused(kOtherLibrary);
}

std::string origin_json(const Identity& identity) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["chemin"] = identity.chemin;
  data["dbid"] = identity.dbid;
  return base::jsontext::dump(data, base::jsontext::stored_utf8());
}

// ---------------------------------------------------------------------------
// Backups

std::string backup_stamp(std::chrono::system_clock::time_point moment) {
  ::tzset();  // the local zone as the environment gives it now
  return base::local_time::format(moment, std::string(kBackupStampFormat).c_str());
}

namespace {

// A folder of `backup_dir` named after `stamp` that nothing takes yet: the stamp itself,
// then the stamp with -2, -3... Throws when every name of the second is taken.
fs::path free_backup_folder(const fs::path& backup_dir, const std::string& stamp) {
  for (int i = 1; i < kSameSecondBackups; ++i) {
    const fs::path candidate = backup_dir / (i == 1 ? stamp : stamp + "-" + std::to_string(i));
    std::error_code ec;
    // symlink_status: a dangling link also takes the name.
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
  throw std::runtime_error("Plus aucun nom libre pour une sauvegarde dans la seconde " + stamp + ".");
}

// Whether the backup's copy of `db` is sound: bytes `known` recognises, or else a
// quick_check that answers "ok". Fills `identity` with the live file's path and the copy's
// DBID; throws what reading the copy throws.
bool judge_copy(const fs::path& copy, const fs::path& db, const KnownSound& known, Identity& identity) {
  bool healthy = false;
  // quick_check reads each page about once: a cache of the whole file would only add
  // allocations (measured a third slower).
  base::sql::Database connection = open_database(copy);
  identity.chemin = resolved_text(db);
  if (known) {
    // Anything that goes wrong here only means the bytes are not known: the checks
    // below then run as they always did, in their order, with their own failures.
    try {
      identity.dbid = read_dbid(connection);
      const auto page_size = connection.scalar("PRAGMA page_size");
      if (page_size && std::holds_alternative<std::int64_t>(*page_size) &&
          std::get<std::int64_t>(*page_size) > 0 && std::get<std::int64_t>(*page_size) <= 65536) {
        healthy = known(copy, identity, static_cast<std::uint32_t>(std::get<std::int64_t>(*page_size)));
      }
    } catch (const std::exception& e) {
      log()->info("Octets de la sauvegarde non reconnus : {}", e.what());
      healthy = false;
    }
  }
  if (!healthy) {
    const auto check = connection.scalar("PRAGMA quick_check");
    healthy = check && std::holds_alternative<std::string>(*check) && std::get<std::string>(*check) == "ok";
    identity.dbid = read_dbid(connection);
  }
  return healthy;
}

// Throws, nested in the failure `e` of a backup of `db`, what the user is told of it: no
// room, the library unreadable, or the backup not made.
[[noreturn]] void refuse_failed_backup(const std::exception& e, const fs::path& db, const fs::path& backup_dir,
                                       BackupOps& ops) {
  if (base::failure::out_of_space(e)) {
    std::error_code ec;
    std::uint64_t needed = fs::file_size(db, ec);
    if (ec) needed = 0;
    if (const auto xml = fs::file_size(playlists_xml(db), ec); !ec) needed += xml;
    std::throw_with_nested(no_room(backup_dir, needed, ops.room(backup_dir)));
  }
  // A key that does not open the library, or an empty master.db, is told as every reader
  // tells it: the user's setting or file to fix, not a backup that went wrong.
  const auto sql = rekordbox::sql_error_in(std::current_exception());
  std::error_code size_ec;
  if (sql && ((sql->code == base::sql::kNotADatabase && key_opens_nothing(db)) ||
              (fs::file_size(db, size_ec) == 0 && !size_ec))) {
    std::throw_with_nested(rekordbox::RekordboxUnavailable(rekordbox::unreadable_library_text(*sql, db, {})));
  }
  std::throw_with_nested(WriteRefused("La sauvegarde de la base n'a pas pu être faite (" + base::failure::reason(e) +
                                      ") : rien n'a été modifié."));
}

}  // namespace

fs::path backup(const fs::path& db, const fs::path& backup_dir, const Clock& now, BackupOps& ops,
                const KnownSound& known, const CopyAtHand& at_hand) {
  const fs::path folder = free_backup_folder(backup_dir, backup_stamp(now()));
  bool created = false;
  bool verified = false;
  auto discard = [&] {
    std::error_code ec;
    if (created) fs::remove_all(folder, ec);
  };
  try {
    fs::create_directories(backup_dir);
    if (!fs::create_directory(folder)) {
      throw fs::filesystem_error("backup folder already exists", folder,
                                 std::make_error_code(std::errc::file_exists));
    }
    created = true;

    const fs::path copy = folder / db.filename();
    bool moved = false;
    if (at_hand) {
      try {
        moved = at_hand(copy);
      } catch (const std::exception& e) {
        log()->info("Copie de la base à portée de main non reprise : {}", e.what());
        moved = false;
      }
    }
    if (!moved) ops.clone(db, copy);
    const fs::path xml = playlists_xml(db);
    const bool has_xml = fs::exists(xml);
    if (has_xml) ops.copy(xml, folder / PLAYLISTS_XML);
    // The copy goes to the disk while it is judged, which reads it from memory: the batch
    // still writes nothing before both ended. Its failure counts only for a backup that
    // would have been flushed; an unverified one is discarded as it always was.
    auto copy_flushed = std::async(std::launch::async, [&ops, &copy] { ops.sync_file(copy); });

    Identity identity;
    const bool healthy = judge_copy(copy, db, known, identity);
    // The backup's operations are never called side by side.
    copy_flushed.wait();
    verified = healthy && fs::file_size(copy) == fs::file_size(db);

    ops.write_new(folder / kOriginFile, origin_json(identity));
    if (verified) {
      // The backup must be on the disk before the batch writes anything.
      copy_flushed.get();
      if (has_xml) ops.sync_file(folder / PLAYLISTS_XML);
      ops.sync_file(folder / kOriginFile);
      ops.sync_dir(folder);
      ops.sync_dir(backup_dir);
    }
  } catch (const std::exception& e) {
    discard();
    refuse_failed_backup(e, db, backup_dir, ops);
  } catch (...) {
    discard();
    std::throw_with_nested(
        WriteRefused("La sauvegarde de la base n'a pas pu être faite (erreur inconnue) : rien n'a été modifié."));
  }
  if (!verified) {
    discard();
    throw WriteRefused(kBackupNotVerified);
  }
  return folder;
}

void check_backup_copy(const fs::path& copy) {
  bool healthy = false;
  try {
    // Read as the immutable file a backup is: the connection that made it may still be
    // open, and no lock or log of either may stand in the way.
    healthy = rbsound::whole_sound([&copy] { return open_database(copy, OpenAs::kImmutable); },
                                   static_cast<unsigned>(std::max(1, tache::coeurs())));
  } catch (const std::exception& e) {
    std::throw_with_nested(WriteRefused("La sauvegarde de la base n'a pas pu être faite (" + base::failure::reason(e) +
                                        ") : rien n'a été modifié."));
  }
  if (!healthy) throw WriteRefused(kBackupNotVerified);
}

NoRoom::NoRoom(std::string room_text) : WriteRefused(room_text + " Rien n'a été modifié."), room(std::move(room_text)) {}

NoRoom no_room(const fs::path& folder, std::uint64_t needed, std::optional<std::uint64_t> available) {
  return NoRoom(rekordbox::no_room_message(folder, needed, available));
}

void working_copy(const fs::path& source, const fs::path& dest, const fs::path& shown, BackupOps& ops) {
  try {
    ops.clone(source, dest);
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove(dest, ec);
    if (!base::failure::out_of_space(e)) throw;
    std::uint64_t needed = fs::file_size(source, ec);
    if (ec) needed = 0;
    std::throw_with_nested(no_room(shown, needed, ops.room(base::fsutil::parent_folder(dest))));
  }
}

// ---------------------------------------------------------------------------
// Put-back

void put_back(const fs::path& source, const fs::path& target, BackupOps& ops) {
  fs::path temp = target;
  temp += std::string(kRestoreSuffix);
  struct RemoveTemp {
    BackupOps& ops;
    const fs::path& temp;
    ~RemoveTemp() { ops.remove(temp); }
  } remove_temp{ops, temp};

  ops.copy(source, temp);
  if (fs::file_size(temp) != fs::file_size(source)) throw WriteRefused(kCopyIncomplete);
  ops.sync_file(temp);
  ops.rename(temp, target);
  // The target is already whole (old or new content): a folder that cannot be flushed is
  // worth a warning, not a failure that would make callers think nothing was replaced.
  try {
    ops.sync_dir(base::fsutil::parent_folder(target));
  } catch (const std::exception& e) {
    log()->warn("Dossier non synchronisé après la remise de {} : {}", target.string(), e.what());
  }
}

void restore(const fs::path& folder, const fs::path& db, const std::optional<std::string>& processes, BackupOps& ops,
             const ProcessLister& lister) {
  check_ready(db, processes, lister);
  if (const auto origin = backup_origin(folder)) {
    if (origin->chemin != resolved_text(db)) throw WriteRefused(kOtherLibraryPath);
  }
  put_back(folder / db.filename(), db, ops);
  const fs::path saved_xml = folder / PLAYLISTS_XML;
  if (fs::exists(saved_xml)) put_back(saved_xml, playlists_xml(db), ops);
}

void settle(const fs::path& db) {
  if (side_files(db).empty()) return;
  base::sql::Database connection = open_database(db);
  connection.query("SELECT count(*) FROM sqlite_master");
  connection.query("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace tessera::rbwrite
