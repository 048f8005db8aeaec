// Helpers of the edit operations' tests: a batch library (rbbatch_fixture.hpp) as the
// operations' target, and the rows a user would see read back from master.db.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "tessera/rbops/rbops_internal.hpp"

namespace entries_testing {

using batch_testing::BatchLibrary;
namespace rbops = tessera::rbops;
namespace sql = base::sql;

// The message of the exception of type E that `f` throws; a test failure when it throws
// nothing or something else.
template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other exception: " << e.what();
    return {};
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

inline rbops::Target target_of(const BatchLibrary& lib) {
  rbops::Target t;
  t.db = lib.db();
  t.backup_dir = lib.backups;
  t.world = lib.world;
  return t;
}

// One live entry as read back: ContentID and TrackNo.
struct Seen {
  std::string track;
  std::int64_t number;
  bool operator==(const Seen&) const = default;
};
inline void PrintTo(const Seen& s, std::ostream* os) { *os << s.track << "#" << s.number; }

// Live entries of each playlist, in TrackNo then ID order, read on one connection.
inline std::vector<std::vector<Seen>> live_rows(const BatchLibrary& lib, const std::vector<std::string>& pids) {
  auto db = lib.open();
  std::vector<std::vector<Seen>> out;
  for (const auto& pid : pids) {
    std::vector<Seen> rows;
    for (const auto& r : db.query("SELECT ContentID, TrackNo FROM djmdSongPlaylist WHERE PlaylistID = ? AND "
                                  "rb_local_deleted = 0 ORDER BY TrackNo, ID",
                                  {base::sql::Value(pid)})) {
      rows.push_back({rbops::cell_text(r[0]), std::get<std::int64_t>(r[1])});
    }
    out.push_back(std::move(rows));
  }
  return out;
}

// Entries numbered 1..n holding `tracks` in order.
inline std::vector<Seen> numbered(const std::vector<std::string>& tracks) {
  std::vector<Seen> out;
  std::int64_t n = 0;
  for (const auto& t : tracks) out.push_back({t, ++n});
  return out;
}

}  // namespace entries_testing
