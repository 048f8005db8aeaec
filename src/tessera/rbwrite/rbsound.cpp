#include "tessera/rbwrite/rbsound.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/logging.hpp"
#include "tessera/rbwrite/rbpages_internal.hpp"
#include "tessera/rbwrite/rbtx.hpp"

namespace tessera::rbsound {
namespace {

std::shared_ptr<spdlog::logger> log() { return base::logging::get("tessera.rbsound"); }

// One pragma over one table, on the connection of the worker that runs it.
struct Part {
  std::string pragma;  // "PRAGMA quick_check" or "PRAGMA integrity_check"
  std::string table;
};

// Runs the parts on up to `workers` threads, each with one connection; no part starts once
// one answered otherwise than "ok". False when one did. A failure passes once every thread
// has ended, or counts as "not ok" when `doubting`.
bool run_parts(const Opener& open, const std::vector<Part>& parts, unsigned workers, bool doubting) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> sound{true};
  std::mutex failure_lock;
  std::exception_ptr failure;
  auto worker = [&] {
    try {
      std::optional<base::sql::Database> connection;
      for (std::size_t i = next++; i < parts.size() && sound; i = next++) {
        const Part& part = parts[i];
        if (!connection) {
          connection.emplace(open());
          // The full check looks every index entry up in its table: with the default cache
          // it decrypts the same pages again and again.
          connection->set_cache_bytes(std::uint64_t{1} << 30);
        }
        if (!answered_ok(connection->query(part.pragma + "(" + rbtx::quote_identifier(part.table) + ")"))) {
          sound = false;
        }
      }
    } catch (const std::exception& e) {
      sound = false;
      if (doubting) {
        log()->info("Contrôle partiel confié au contrôle complet : {}", e.what());
        return;
      }
      const std::lock_guard guard(failure_lock);
      if (!failure) failure = std::current_exception();
    } catch (...) {
      sound = false;
      const std::lock_guard guard(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  const auto count = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, workers), parts.size()));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) threads.emplace_back(worker);
  if (count > 0) worker();
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
  return sound;
}

}  // namespace

bool answered_ok(const std::vector<std::vector<base::sql::Value>>& rows) {
  return rows.size() == 1 && rows[0].size() == 1 && rbtx::same_value(rows[0][0], base::sql::Value(std::string("ok")));
}

bool quick_tables(const Opener& open, const std::vector<std::string>& tables, unsigned workers) {
  std::vector<Part> parts;
  for (const auto& table : tables) parts.push_back(Part{"PRAGMA quick_check", table});
  return run_parts(open, parts, workers, true);
}

bool tables_sound(const Opener& open, const std::vector<std::string>& tables, unsigned workers,
                  const std::set<std::string>& indexes_known, const std::set<std::string>& quick_passed) {
  std::vector<Part> parts;
  for (const auto& table : tables) {
    const bool known = indexes_known.count(table) != 0;
    if (known && quick_passed.count(table) != 0) continue;
    parts.push_back(Part{known ? "PRAGMA quick_check" : "PRAGMA integrity_check", table});
  }
  if (run_parts(open, parts, workers, true)) return true;
  std::vector<Part> whole;
  for (const auto& table : tables) whole.push_back(Part{"PRAGMA integrity_check", table});
  return run_parts(open, whole, workers, false);
}

bool image_sound(const Opener& open, unsigned workers, std::int64_t pages_per_turn, std::uint64_t largest) {
  pages_per_turn = std::max<std::int64_t>(1, pages_per_turn);
  try {
    std::int64_t pages = 0;
    std::int64_t page_size = 0;
    {
      base::sql::Database connection = open();
      const auto count = connection.scalar("PRAGMA page_count");
      const auto size = connection.scalar("PRAGMA page_size");
      if (!count || !size || !std::holds_alternative<std::int64_t>(*count) ||
          !std::holds_alternative<std::int64_t>(*size)) {
        return false;
      }
      pages = std::get<std::int64_t>(*count);
      page_size = std::get<std::int64_t>(*size);
    }
    if (pages < 1 || page_size < 512 || page_size > 65536 ||
        static_cast<std::uint64_t>(pages) > largest / static_cast<std::uint64_t>(page_size)) {
      return false;
    }
    base::sql::Image image(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size));
    std::atomic<std::int64_t> next{1};
    std::atomic<bool> whole{true};
    auto worker = [&] {
      try {
        base::sql::Database connection = open();
        base::sql::Statement read = connection.prepare("SELECT data FROM sqlite_dbpage WHERE pgno = ?1");
        for (std::int64_t first = next.fetch_add(pages_per_turn); first <= pages && whole;
             first = next.fetch_add(pages_per_turn)) {
          connection.exec("BEGIN");
          for (std::int64_t page = first; page < first + pages_per_turn && page <= pages; ++page) {
            read.reset(true);
            read.bind(1, base::sql::Value(page));
            if (!read.step()) throw std::runtime_error("page " + std::to_string(page) + " manquante");
            const std::string_view bytes = read.column_bytes(0);
            if (bytes.size() != static_cast<std::size_t>(page_size)) {
              throw std::runtime_error("page " + std::to_string(page) + " incomplète");
            }
            std::memcpy(image.data() + (page - 1) * page_size, bytes.data(), bytes.size());
          }
          // SQLCipher gives a page that does not decrypt as zeros and fails only the reads
          // that follow it in the same transaction: one more read tells for the whole turn.
          read.reset(true);
          read.bind(1, base::sql::Value(first));
          if (!read.step()) throw std::runtime_error("page " + std::to_string(first) + " manquante");
          read.reset(true);
          connection.exec("COMMIT");
        }
      } catch (const std::exception& e) {
        whole = false;
        log()->info("Image de la base non lue, contrôle sur le fichier : {}", e.what());
      } catch (...) {
        whole = false;
      }
    };
    const auto count = static_cast<unsigned>(std::clamp<std::int64_t>(
        (pages + pages_per_turn - 1) / pages_per_turn, 1, static_cast<std::int64_t>(std::max(1u, workers))));
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < count; ++i) {
      try {
        threads.emplace_back(worker);
      } catch (const std::system_error&) {
        break;  // fewer readers read the same pages
      }
    }
    worker();
    for (auto& t : threads) t.join();
    if (!whole) return false;
    // A write-ahead log has no place in memory, and the pages read are the database's whole
    // content, whatever log it had.
    image.data()[rbpages::detail::kWriteVersionAt] = rbpages::detail::kLegacyVersion;
    image.data()[rbpages::detail::kReadVersionAt] = rbpages::detail::kLegacyVersion;
    base::sql::Database memory = base::sql::Database::open_image(std::move(image));
    return answered_ok(memory.query("PRAGMA quick_check"));
  } catch (const std::exception& e) {
    log()->info("Image de la base non contrôlée, contrôle sur le fichier : {}", e.what());
    return false;
  }
}

bool whole_sound(const Opener& open, unsigned workers) {
  if (image_sound(open, workers)) return true;
  base::sql::Database connection = open();
  return answered_ok(connection.query("PRAGMA quick_check"));
}

TableProof::TableProof(Opener open, std::vector<std::string> tables, unsigned workers)
    : open_(std::move(open)), tables_(std::move(tables)) {
  for (const auto& table : tables_) states_.emplace(table, State::kPending);
  const auto count = std::min<std::size_t>(std::max(1u, workers), tables_.size());
  for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
}

TableProof::~TableProof() {
  {
    const std::lock_guard guard(lock_);
    stopping_ = true;
  }
  for (auto& t : threads_) t.join();
}

void TableProof::work() {
  std::optional<base::sql::Database> connection;
  for (;;) {
    std::string table;
    {
      const std::lock_guard guard(lock_);
      if (stopping_ || next_ >= tables_.size()) return;
      table = tables_[next_++];
    }
    bool ok = false;
    try {
      if (!connection) connection.emplace(open_());
      // The full check looks every index entry up in its table: with the default cache it
      // decrypts the same pages again and again. The cache of one table is let go before
      // the next, so that the threads together hold about one file.
      connection->set_cache_bytes(std::uint64_t{1} << 30);
      ok = answered_ok(connection->query("PRAGMA integrity_check(" + rbtx::quote_identifier(table) + ")"));
      connection->exec("PRAGMA shrink_memory");
    } catch (const std::exception& e) {
      log()->info("Contrôle complet de {} non mené : {}", table, e.what());
      connection.reset();
    } catch (...) {
      connection.reset();
    }
    {
      const std::lock_guard guard(lock_);
      states_[table] = ok ? State::kProven : State::kUnproven;
    }
    settled_.notify_all();
  }
}

bool TableProof::covers(const std::string& table) const {
  return std::find(tables_.begin(), tables_.end(), table) != tables_.end();
}

bool TableProof::proven(const std::string& table) {
  std::unique_lock guard(lock_);
  const auto it = states_.find(table);
  if (it == states_.end()) return false;
  settled_.wait(guard, [&] { return it->second != State::kPending; });
  return it->second == State::kProven;
}

}  // namespace tessera::rbsound
