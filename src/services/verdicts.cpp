/*
 * Serves the playlist portraits and a mutex-guarded map of opinions that belongs to one
 * OpinionState at a time. A caller reads the state, calls find, and on a miss obtains an answer,
 * reads the state again and hands it to store with find's generation. Only find moves the cache to
 * another state; store just accepts or refuses.
 */
#include "services/verdicts.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <system_error>
#include <utility>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "services/filing_settings.hpp"

namespace services {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

fs::path PORTRAITS_FILE() { return base::paths::app_support_dir() / "playlist-portraits.json"; }

ordered_json portraits() {
  try {
    const auto text = base::fsutil::read_file(PORTRAITS_FILE());
    return base::jsontext::parse_object<ordered_json>(text).value_or(ordered_json::object());
  } catch (const std::exception&) {
    return ordered_json::object();
  }
}

namespace {

// Any reading of the file's time that changes when the file is created, replaced or
// written serves: it is only compared with itself.
std::int64_t portraits_mtime() {
  std::error_code ec;
  const auto time = fs::last_write_time(PORTRAITS_FILE(), ec);
  if (ec) return 0;
  return static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

}  // namespace

OpinionState opinion_state(const fs::path& database) {
  return {tessera::rekordbox::db_signature(database), excluded_folders(), portraits_mtime()};
}

Verdicts::Found Verdicts::find(const OpinionState& state, const OpinionKey& key) {
  std::lock_guard lock(mutex_);
  if (!state_ || *state_ != state) {
    opinions_.clear();
    state_ = state;
    ++generation_;
  }
  const auto it = opinions_.find(key);
  // The shared pointer keeps the opinion alive for the caller even if another thread empties the
  // map next.
  return {generation_, it == opinions_.end() ? nullptr : it->second};
}

bool Verdicts::store(std::uint64_t generation, const OpinionState& now, const OpinionKey& key, ordered_json opinion) {
  std::lock_guard lock(mutex_);
  // The generation catches a state that left and came back (A, B, A leaves equal states but a
  // number two higher); `now` catches a change that no find has seen yet.
  if (generation != generation_ || !state_ || *state_ != now) return false;
  opinions_.insert_or_assign(key, std::make_shared<const ordered_json>(std::move(opinion)));
  return true;
}

}  // namespace services
