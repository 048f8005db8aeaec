// The check pragmas of SQLite over several tables of one file, on several connections side
// by side: a pragma checks on one thread, and the tables a batch wrote are judged at once.
// A table whose indexes the caller proved otherwise (rbpages::indexes_follow) is judged by
// its structure alone (quick_check); every other table by its full check (integrity_check).
// A verdict is only ever "sound" when every pragma answered "ok"; when one part answers
// otherwise or fails, the full checks of all the tables give the verdict, as they did one
// after the other, so that their answers and failures stand unchanged.
// A proof (TableProof) runs the full check of each table of a file aside and tells each
// table's verdict as soon as its own check ended, so that a caller waits only for the
// tables it needs.
// Callers: the batch engine (the backup's pages that differ from the last verified state,
// the tables a batch wrote, the full checks of a backup that no verified state describes)
// and the backups' own check of a copy (rbwrite::check_backup_copy).
// Thread-safety: no state; each part opens its own connection through the opener, which
// must be callable from any thread. The file must not change while it is checked.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite.hpp"

namespace tessera::rbsound {

// Opens a new connection to the file being checked (a private copy, key set).
using Opener = std::function<base::sql::Database()>;

// Whether the rows of a check pragma are the single row "ok".
bool answered_ok(const std::vector<std::vector<base::sql::Value>>& rows);

// quick_check(t) of each table of `tables` (the schema table "sqlite_master" among them when
// given) on up to `workers` connections. True when every one is "ok"; false when one is not
// or fails (the caller then runs the whole pragma). Throws what the opener throws.
bool quick_tables(const Opener& open, const std::vector<std::string>& tables, unsigned workers);

// "PRAGMA integrity_check(t)" of each table of `tables` (the schema table among them when
// given) on up to `workers` connections; quick_check(t) alone for the tables of
// `indexes_known`, and nothing for those of them in `quick_passed` (whose quick_check(t)
// already answered "ok" on this file). True when every one is "ok". When one is not or
// fails, integrity_check(t) of every table decides, its failure passing unchanged.
bool tables_sound(const Opener& open, const std::vector<std::string>& tables, unsigned workers,
                  const std::set<std::string>& indexes_known = {}, const std::set<std::string>& quick_passed = {});

// Files larger than this are checked where they lie: their image would hold too much memory.
inline constexpr std::uint64_t kLargestImage = std::uint64_t{1} << 30;
// The pages a reader of an image reads at a time, in one read transaction.
inline constexpr std::int64_t kPagesPerTurn = 256;

// Whether "PRAGMA quick_check" answers "ok" on the image of the file in memory: its pages
// read (each decrypted and its code checked) `pages_per_turn` at a time on up to `workers`
// connections side by side, then checked on one connection that decrypts nothing. False
// whenever that is not told: a page that does not read, a file of more than `largest`
// bytes, an opener that fails, an answer other than "ok". Never throws for the file.
bool image_sound(const Opener& open, unsigned workers, std::int64_t pages_per_turn = kPagesPerTurn,
                 std::uint64_t largest = kLargestImage);

// The verdict of "PRAGMA quick_check" of the whole file: image_sound when it says "ok",
// else the pragma on one connection to the file, whose answer and failure pass as they
// are. Decrypting is what the pragma costs, and the image's readers share it.
bool whole_sound(const Opener& open, unsigned workers);

// "PRAGMA integrity_check(t)" of each table of `tables`, on up to `workers` threads of its
// own started at construction, each with one connection from the opener. A check that
// fails (the opener or the pragma throws) only leaves its table unproven. Its destruction
// starts no further check and waits for those running.
class TableProof {
 public:
  TableProof(Opener open, std::vector<std::string> tables, unsigned workers);
  ~TableProof();
  TableProof(const TableProof&) = delete;
  TableProof& operator=(const TableProof&) = delete;

  // Whether `table` is one of the proof's tables; never waits.
  bool covers(const std::string& table) const;
  // Whether integrity_check(table) answered "ok"; waits for that table's check alone.
  // False for a table that is not one of the proof's.
  bool proven(const std::string& table);

 private:
  enum class State { kPending, kProven, kUnproven };
  void work();

  const Opener open_;
  const std::vector<std::string> tables_;
  std::mutex lock_;
  std::condition_variable settled_;
  std::map<std::string, State> states_;
  std::size_t next_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tessera::rbsound
