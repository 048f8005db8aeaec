// The batch engine's internals, shared by its sources (rbbatch*.cpp) and reached by its
// tests; nothing outside the engine includes this header.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fsutil.hpp"
#include "base/logging.hpp"
#include "base/sqlite.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbsound.hpp"
#include "tessera/rbwrite/rbverified.hpp"

namespace tessera::rbbatch {


namespace detail {

// The engine's log, one for all its sources.
inline std::shared_ptr<spdlog::logger> log() { return base::logging::get("tessera.rbbatch"); }

// The bare type name of an error ("Mismatch", "filesystem_error"), a nested wrapper
// looked through.
std::string error_name(const std::exception& error);
std::string error_name(const std::exception_ptr& error);
// A value as text, as a journal or a message shows it (an integer in decimal, a text as is).
std::string value_text(const base::sql::Value& value);

using base::fsutil::read_optional;
using base::fsutil::ScratchDir;

// The file operations of a world (its own, else the system's), with the fault points of
// the XML write (kXmlWriting, before the ".provisoire" rename) and of the put-back
// (kPutBackDatabase / kPutBackPlaylists, before a ".restauration" rename).
class WorldFileOps : public base::fsutil::FileOps {
 public:
  explicit WorldFileOps(const World& world);
  void write_new(const std::filesystem::path& path, std::string_view data) override;
  void sync_file(const std::filesystem::path& path) override;
  void sync_dir(const std::filesystem::path& dir) override;
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  void remove(const std::filesystem::path& path) noexcept override;

 private:
  const World& world_;
  base::fsutil::FileOps& base_;
};
class WorldBackupOps : public rbwrite::BackupOps {
 public:
  explicit WorldBackupOps(const World& world);
  void clone(const std::filesystem::path& source, const std::filesystem::path& dest) override;
  void copy(const std::filesystem::path& source, const std::filesystem::path& dest) override;
  // The world's free_bytes (none when it fails): the room a batch's refusal names is the one
  // its preflight measures.
  std::optional<std::uint64_t> room(const std::filesystem::path& folder) override;
  void write_new(const std::filesystem::path& path, std::string_view data) override;
  void sync_file(const std::filesystem::path& path) override;
  void sync_dir(const std::filesystem::path& dir) override;
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  void remove(const std::filesystem::path& path) noexcept override;

 private:
  const World& world_;
  rbwrite::BackupOps& base_;
};

// The XML plan check: the planned file must differ from `before` by exactly the lines the
// outcome's records announce. Throws Mismatch.
void check_xml_plan(const std::optional<std::string>& before, const Outcome& outcome);
// What a batch knows of its backup, so that the verification spares the work the backup's
// bytes already passed. Empty: nothing is known.
struct Known {
  // The digests of the backup's database (taken when the backup was made): the written
  // pages are told by them rather than by reading the backup again.
  const rbverified::PageDigests* before_pages = nullptr;
  // Receives the digests of the checked clone.
  std::optional<rbverified::PageDigests>* after_pages = nullptr;
  // The library loaded from the backup's bytes, or from bytes of which every table that
  // changed since is a table proven whole.
  bool backup_verified = false;
  // The tables of the backup whose indexes are proven to hold exactly their rows.
  const std::set<std::string>* proven = nullptr;
  // The full checks of the backup's tables, run beside the batch when no verified state
  // told them: a table it proves counts as one of `proven`.
  rbsound::TableProof* proof = nullptr;
  // Receives what the checked clone is known to pass.
  rbverified::Standing* after_standing = nullptr;
  // Whether the library was read whole from the backup's own bytes; waits for that reading.
  std::function<bool()> backup_read;
  // Where the clone is made instead of a scratch folder; it is left there when verified
  // and removed otherwise.
  const std::filesystem::path* keep = nullptr;
};
// The commit verification on a clone of `db`: rows against `journal` (expected_diff),
// integrity, counter, library loads, `check`; then the live XML against `xml`. Throws
// Mismatch, or what a step throws.
// The library's reading fails only on an error of the database, and every table it reads
// is then either bytes it read before or a table checked whole: its reading is spared when
// the written tables are told and the backup's bytes were read whole (`backup_verified`,
// or `backup_read`).
void verify(const std::filesystem::path& saved, const std::filesystem::path& db,
            const std::vector<rbtx::Entry>& journal, std::int64_t counter, const std::optional<std::string>& xml,
            const Check& check, const Outcome& outcome, const World& world, const Known& known = {});
// Puts the batch's backup back unless rekordbox runs, side files exist or `db` is no
// longer exactly `noted`: then throws Unverified (reason + what to do + the backup).
void put_backup_back(const std::filesystem::path& saved, const std::filesystem::path& db,
                     const rbtx::Fingerprint& noted, const std::string& reason, const World& world);
// The origin check of an undo batch, before any backup. Throws WriteRefused.
void check_undo_origin(const std::filesystem::path& journal_file, const std::filesystem::path& db);

// Reads a journal file (UTF-8 JSON object); throws the read or parse error, and
// std::runtime_error for JSON that is not an object.
ordered_json read_journal(const std::filesystem::path& path);
// The change entries and XML records of a journal (empty when missing). Throw Mismatch
// "Entrée de journal illisible." / XmlRefused for a malformed member.
std::vector<rbtx::Entry> journal_changes(const ordered_json& data);
std::vector<rbdiff::XmlOp> journal_xml(const ordered_json& data);
// Refuses (Mismatch) a journal naming a table, a key column or a column that the
// database's schema does not have, before any name reaches SQL.
void check_names(const rbtx::Schema& schema, const std::vector<rbtx::Entry>& entries);

// The playlists and parents a journal touches, read with the rows of `connection`.
std::pair<std::set<std::string>, std::set<std::string>> scope(base::sql::Database& connection,
                                                              const std::vector<rbtx::Entry>& journal);
// Reverses one row change inside `tx`; false when the row changed since the batch.
bool undo_row(rbtx::Tx& tx, const rbtx::Entry& entry);
struct UndoneXml {
  std::optional<std::string> raw;
  ordered_json skipped = ordered_json::array();
  std::vector<rbdiff::XmlOp> done;
};
// Puts back, from the last record to the first, each line still as the batch left it.
UndoneXml undo_xml(std::optional<std::string> raw, const std::vector<rbdiff::XmlOp>& ops);

// After a failed batch, whose connection is closed: the side files beside `db` that the
// batch created (the preflight found none) go, unless a blocking program runs or another
// connection holds them. SQLite settles them first (a committed log is folded into the
// database); a log left then goes with its index only when it holds no committed frame
// (wal_has_commit), for it may otherwise hold the batch, which resumption settles. A
// -journal is always left to SQLite. Returns the side files still there; never throws.
std::vector<std::filesystem::path> clear_own_side_files(const std::filesystem::path& db, const World& world);

// Removes the engine's own leftovers beside `db` (.restauration, .provisoire) after
// settling the database when it has side files and nothing blocks.
void settle_own(const std::filesystem::path& db, const World& world);

}  // namespace detail

}  // namespace tessera::rbbatch
