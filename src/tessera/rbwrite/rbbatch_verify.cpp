// The commit verification of a batch: a clone of the library checked against the journal.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "tessera/core/tache.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbbatch_internal.hpp"
#include "tessera/rbwrite/rbpages.hpp"
#include "tessera/rbwrite/rbsound.hpp"
#include "tessera/rekordbox/facts.hpp"
#include "tessera/rekordbox/read_side_by_side.hpp"

namespace tessera::rbbatch {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnplannedRows = "Des lignes ont changé en dehors de ce qui était prévu.";
constexpr std::string_view kUnsound = "La base n'est plus saine.";
constexpr std::string_view kWrongCounter = "Le compteur de modifications n'est pas celui annoncé.";
constexpr std::string_view kWrongXml = "La liste des playlists n'est pas celle attendue.";
constexpr std::string_view kSchemaTable = "sqlite_master";

}  // namespace

namespace detail {

// The health of the copy, as "PRAGMA integrity_check" of the whole file judges it. Pages
// whose stored bytes are equal in the backup and the copy were not rewritten, so the
// tables and indexes they make up read as they did before the batch: the whole file's
// page accounting and structure (quick_check) and the full checks of the tables the batch
// wrote (integrity_check of each) give the verdict, reached side by side by rbsound. A
// written table whose indexes the backup is known to have right is checked by its
// structure (quick_check) and by its index pages written against its rows written
// (rbpages::indexes_follow), when the pages are `accounted`. When the pages are accounted
// without reading the unwritten ones (rbpages::pages_accounted), the structure left to
// judge is the written b-trees': the schema's own (its first page is rewritten at every
// commit) and the written tables', whose checks already include it, so quick_check is
// spared. When the written tables cannot be told, the single check of the whole file runs.
// A fault that the backup already had in a table the batch did not write is therefore not
// the batch's and does not fail it.
bool copy_is_sound(const fs::path& copy, const fs::path& backup, const std::vector<std::uint32_t>* written,
                   std::optional<std::vector<std::string>> tables, bool accounted,
                   const std::set<std::string>* proven, rbsound::TableProof* proof) {
  auto open = [&copy] { return rbwrite::open_database(copy, rbwrite::OpenAs::kReadWrite, rbdiff::kCopyLockWaitMs); };
  if (!tables) {
    base::sql::Database connection = open();
    // The integrity check looks every index entry up in its table: with the default
    // cache it decrypts the same pages again and again.
    connection.cache_whole_file(copy);
    return rbsound::answered_ok(connection.query("PRAGMA integrity_check"));
  }
  const auto workers = static_cast<unsigned>(std::max(1, tache::coeurs()));
  // The structure of the tables whose indexes the backup may prove is checked while that
  // proof ends: it is all they need when their indexes follow.
  std::vector<std::string> likely;  // outlives the check that reads it
  std::future<bool> early_quick;
  std::set<std::string> followed;
  if (accounted && written != nullptr && proven != nullptr) {
    for (const std::string& table : *tables) {
      if (proven->count(table) != 0 || (proof != nullptr && proof->covers(table))) likely.push_back(table);
    }
    if (!likely.empty()) {
      early_quick = std::async(std::launch::async, [&open, &likely, workers] {
        return rbsound::quick_tables(open, likely, workers);
      });
    }
    std::optional<base::sql::Database> newer;
    base::sql::Database older = rbwrite::open_database(backup, rbwrite::OpenAs::kImmutable);
    newer.emplace(open());
    std::vector<std::string> candidates;
    for (const std::string& table : *tables) {
      if (proven->count(table) != 0 || (proof != nullptr && proof->proven(table))) candidates.push_back(table);
    }
    if (!candidates.empty()) followed = rbpages::indexes_follow(older, *newer, *written, candidates);
  }
  std::set<std::string> quick_passed;
  if (early_quick.valid() && early_quick.get()) quick_passed.insert(likely.begin(), likely.end());
  if (accounted) tables->insert(tables->begin(), std::string(kSchemaTable));
  std::exception_ptr structure_failure;
  bool structure = true;
  std::thread whole;
  if (!accounted) {
    whole = std::thread([&] {
      try {
        // quick_check reads each page about once: a large cache would only cost allocations.
        base::sql::Database connection = open();
        structure = rbsound::answered_ok(connection.query("PRAGMA quick_check"));
      } catch (...) {
        structure_failure = std::current_exception();
      }
    });
  }
  std::exception_ptr tables_failure;
  bool written_sound = false;
  try {
    written_sound = rbsound::tables_sound(open, *tables, workers, followed, quick_passed);
  } catch (...) {
    tables_failure = std::current_exception();
  }
  if (whole.joinable()) whole.join();
  if (tables_failure) std::rethrow_exception(tables_failure);
  if (structure_failure) std::rethrow_exception(structure_failure);
  return written_sound && structure;
}

// The clone a verification checks: in a scratch folder, or at `keep` (on the file system of
// the record it may become the reference of), where it is removed unless kept.
class VerificationCopy {
 public:
  VerificationCopy(const fs::path& db, const fs::path* keep, const World& world) {
    if (keep != nullptr) {
      path_ = *keep;
      kept_ = false;
      // The side files of an earlier clone left by a stop would be read as this one's.
      for (const char* side : {"-wal", "-shm"}) {
        std::error_code ec;
        fs::remove(path_.string() + side, ec);
      }
    } else {
      scratch_.emplace("tessera-verification-");
      path_ = scratch_->path() / db.filename();
    }
    // A copy that does not fit tells the user where and how much, and leaves no part.
    WorldBackupOps copies(world);
    rbwrite::working_copy(db, path_, keep != nullptr ? keep->parent_path() : base::fsutil::scratch_root(), copies);
    base::fsutil::make_private(path_);
  }
  ~VerificationCopy() {
    std::error_code ec;
    if (!scratch_ && !kept_) fs::remove(path_, ec);
  }
  VerificationCopy(const VerificationCopy&) = delete;
  VerificationCopy& operator=(const VerificationCopy&) = delete;
  const fs::path& path() const { return path_; }
  // The verification passed: a clone made to be kept stays.
  void keep() { kept_ = true; }

 private:
  std::optional<ScratchDir> scratch_;
  fs::path path_;
  bool kept_ = true;
};

// What a clone that passed its verification is known to pass: every table the batch wrote
// proven whole beside those the backup had proven, every table when the whole file was
// checked, and the library read.
rbverified::Standing standing_after(base::sql::Database& checked,
                                    const std::optional<std::vector<std::string>>& written,
                                    const std::set<std::string>* proven) {
  rbverified::Standing standing;
  standing.library_read = true;
  if (written) {
    if (proven != nullptr) standing.proven = *proven;
    standing.proven.insert(written->begin(), written->end());
  } else {
    const auto all = rbtx::table_names(checked);
    standing.proven.insert(all.begin(), all.end());
  }
  return standing;
}

void verify(const fs::path& saved, const fs::path& db, const std::vector<rbtx::Entry>& journal, std::int64_t counter,
            const std::optional<std::string>& xml, const Check& check, const Outcome& outcome, const World& world,
            const Known& known) {
  {
    VerificationCopy clone(db, known.keep, world);
    const fs::path& copy = clone.path();
    world.faults.at(Step::kVerifying);
    const fs::path before = saved / db.filename();
    // The newer connection is declared first so that the older one is closed first, as
    // rbdiff::diff_databases does.
    std::optional<base::sql::Database> newer;
    base::sql::Database older = rbwrite::open_database(before, rbwrite::OpenAs::kReadWrite, rbdiff::kCopyLockWaitMs);
    newer.emplace(rbwrite::open_database(copy, rbwrite::OpenAs::kReadWrite, rbdiff::kCopyLockWaitMs));
    const auto page_size = older.scalar("PRAGMA page_size");
    std::optional<std::vector<std::uint32_t>> written;
    std::optional<std::vector<std::string>> tables;
    bool accounted = false;
    if (page_size && std::holds_alternative<std::int64_t>(*page_size) && std::get<std::int64_t>(*page_size) > 0 &&
        std::get<std::int64_t>(*page_size) <= 65536) {
      const auto size = static_cast<std::uint32_t>(std::get<std::int64_t>(*page_size));
      std::optional<rbverified::PageDigests> after;
      if (known.after_pages != nullptr) after = rbverified::digest_pages(copy, size);
      // A page whose digest is the backup's holds the backup's bytes.
      written = known.before_pages != nullptr && after && known.before_pages->page_size == size
                    ? rbverified::differing_pages(*known.before_pages, *after)
                    : rbpages::written_pages(before, copy, size);
      tables = rbpages::written_tables(older, *newer, *written);
      // Only pages whose tables are told can be accounted: no change of this line may call
      // them accounted unchecked.
      if (tables) accounted = rbpages::pages_accounted(older, *newer, *written);
      if (known.after_pages != nullptr) *known.after_pages = std::move(after);
    }
    const bool library_known = known.backup_verified && tables.has_value();

    // The comparison, the health checks and the library's reading are each bound by
    // decrypting pages: they run side by side on connections of their own. Failures are
    // reported in the order of the checks when they ran in turn: the comparison, the
    // health, the counter, the library.
    std::exception_ptr health_failure;
    bool sound = false;
    std::thread health([&] {
      try {
        sound = copy_is_sound(copy, before, written ? &*written : nullptr, tables, accounted, known.proven,
                              known.proof);
      } catch (...) {
        health_failure = std::current_exception();
      }
    });
    std::optional<base::sql::Database> connection;
    std::exception_ptr library_failure;
    bool counted = false;
    std::thread library([&] {
      try {
        connection.emplace(world.open_clone ? world.open_clone(copy)
                                            : rbwrite::open_database(copy, rbwrite::OpenAs::kReadWrite,
                                                                     rbdiff::kCopyLockWaitMs));
        const auto stored = connection->scalar("SELECT int_1 FROM agentRegistry WHERE registry_id = ?",
                                               {base::sql::Value(std::string(rekordbox::COUNTER))});
        counted = stored && rbtx::same_value(*stored, base::sql::Value(counter));
        // The copy is private to this verification: its parts may be read side by side.
        if (counted && !library_known && !(tables && known.backup_read && known.backup_read())) {
          rekordbox::load_library_side_by_side(*connection, [&copy] {
            return rbwrite::open_database(copy, rbwrite::OpenAs::kReadWrite, rbdiff::kCopyLockWaitMs);
          });
        }
      } catch (...) {
        library_failure = std::current_exception();
      }
    });
    std::exception_ptr diff_failure;
    bool diff_matches = false;
    try {
      // Only rows of the pages the batch wrote can differ: the comparison reads those.
      const rbdiff::Diff observed =
          written ? rbpages::diff_written(older, *newer, *written) : rbdiff::diff_connections(older, *newer);
      const rbdiff::Diff expected = rbdiff::expected_diff(journal);
      diff_matches = rbdiff::same_diff(expected, observed);
      if (!diff_matches) {
        for (const auto& line : rbdiff::describe_differences(expected, observed)) {
          detail::log()->warn("Vérification du lot : {}", line);
        }
      }
    } catch (...) {
      diff_failure = std::current_exception();
    }
    health.join();
    library.join();
    if (diff_failure) std::rethrow_exception(diff_failure);
    if (!diff_matches) throw Mismatch(std::string(kUnplannedRows));
    if (health_failure) std::rethrow_exception(health_failure);
    if (!sound) throw Mismatch(std::string(kUnsound));
    if (library_failure && !counted) std::rethrow_exception(library_failure);
    if (!counted) throw Mismatch(std::string(kWrongCounter));
    if (library_failure) std::rethrow_exception(library_failure);
    if (check) check(*connection, outcome);
    connection.reset();
    if (read_optional(rbwrite::playlists_xml(db)) != xml) throw Mismatch(std::string(kWrongXml));
    if (known.after_standing != nullptr) *known.after_standing = standing_after(*newer, tables, known.proven);
    clone.keep();
  }
}
}  // namespace detail
}  // namespace tessera::rbbatch
