#include "tessera/rbwrite/rbhealth.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/sqlite.hpp"
#include "tessera/rbwrite/rbdiff.hpp"
#include "tessera/rbwrite/rbtx.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace tessera::rbhealth {
namespace {

namespace fs = std::filesystem;

struct Task {
  std::string sql;
  std::int64_t weight = 0;  // larger first, so that the longest checks start at once
  std::vector<std::string> lines;
};

sql::Database open(const fs::path& db) {
  sql::Database connection = rbwrite::open_database(db, rbwrite::OpenAs::kReadWrite, rbdiff::kCopyLockWaitMs);
  // The checks look every index entry up in its table: with the default cache they would
  // decrypt the same pages again and again.
  connection.cache_whole_file(db);
  return connection;
}

std::vector<std::string> answer_lines(sql::Database& connection, const std::string& sql) {
  std::vector<std::string> lines;
  for (const auto& row : connection.query(sql)) {
    for (const auto& value : row) {
      const auto* text = std::get_if<std::string>(&value);
      const std::string line = text != nullptr ? *text : sql::describe(value);
      if (line != "ok") lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace

std::vector<std::string> faults(const fs::path& db, int workers) {
  workers = std::max(workers, 1);
  std::vector<Task> tasks;
  {
    sql::Database connection = open(db);
    tasks.push_back(Task{"PRAGMA quick_check", INT64_MAX, {}});
    // Every table, SQLite's own included: each check covers the table and its indexes.
    const auto tables = connection.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    for (const auto& row : tables) {
      const auto* name = std::get_if<std::string>(&row.at(0));
      if (name == nullptr) continue;
      const std::string quoted = rbtx::quote_identifier(*name);
      // Rows times indexes, read from the ends of the b-trees only: a rough measure of
      // the work, enough to start the long checks first.
      std::int64_t weight = 0;
      try {
        const auto top = connection.scalar("SELECT max(rowid) FROM " + quoted);
        const auto indexes = connection.query("PRAGMA index_list(" + quoted + ")");
        if (top && std::holds_alternative<std::int64_t>(*top)) {
          weight = std::get<std::int64_t>(*top) * static_cast<std::int64_t>(indexes.size() + 1);
        }
      } catch (const sql::Error&) {
        weight = 0;  // a table without rowid, or unreadable: its own check will say
      }
      tasks.push_back(Task{"PRAGMA integrity_check(" + quoted + ")", weight, {}});
    }
  }

  std::vector<std::size_t> order(tasks.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return tasks[a].weight > tasks[b].weight; });

  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      std::optional<sql::Database> connection;
      for (std::size_t i = next++; i < order.size(); i = next++) {
        {
          const std::lock_guard lock(failure_mutex);
          if (failure) return;
        }
        if (!connection) connection.emplace(open(db));
        Task& task = tasks[order[i]];
        task.lines = answer_lines(*connection, task.sql);
      }
    } catch (...) {
      const std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  const auto count = std::min<std::size_t>(static_cast<std::size_t>(workers), tasks.size());
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (std::size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads share the same checks
    }
  }
  work();
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);

  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& task : tasks) {
    for (const auto& line : task.lines) {
      if (seen.insert(line).second) out.push_back(line);
    }
  }
  return out;
}

}  // namespace tessera::rbhealth
