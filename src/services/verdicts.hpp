// The language model's filing opinions accepted in this run (`_verdicts`), kept in memory
// for one state of what they were asked under: the library's change signature, the
// excluded folders and the portraits file (what each filing playlist is for, in the
// user's words, handed to the model). A kept opinion is the model's answer in the form it
// was accepted in, a JSON object, kept as such; never on disk.
// Callers: the filing opinion (services/filing_opinion.hpp), which the judge route and the
// cleaner's advice both reach, looks opinions up under the present state and keeps the
// accepted ones, in the one cache of the application's state (services/app_state.hpp).
// Thread-safety: every member function of Verdicts is atomic; no lock is held while the
// model is asked, so two requests may ask at once. The state and portraits readings take
// no lock and read the disk at each call.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tessera/rekordbox/rekordbox.hpp"

namespace services {

// APP_SUPPORT_DIR / "playlist-portraits.json": what each filing playlist is for, in the
// user's words, handed to the language model. Optional; nothing here writes it.
std::filesystem::path PORTRAITS_FILE();

// The portraits by playlist id; {} when the file is missing, unreadable, not JSON or not
// an object. Never throws for these.
nlohmann::ordered_json portraits();

// What the language model's filing opinions are valid for: the library's change
// signature, the excluded folders in their order, and the portraits file's modification
// time (0 when it cannot be read).
struct OpinionState {
  std::optional<tessera::rekordbox::Signature> signature;
  std::vector<std::string> excluded;
  std::int64_t portraits_mtime = 0;
  bool operator==(const OpinionState&) const = default;
};

// The state now, for the library at `database`: its signature (none when it cannot be
// read), the excluded folders of the filing settings and the portraits file's time.
OpinionState opinion_state(const std::filesystem::path& database);

// The track an opinion was asked for: (id, artist, title, genre, year).
using OpinionKey = std::tuple<std::string, std::string, std::string, std::string, int>;

// The cache of accepted opinions, valid for one state at a time and emptied whole when
// the state moves.
class Verdicts {
 public:
  struct Found {
    std::uint64_t generation = 0;                           // the state's number, for store
    std::shared_ptr<const nlohmann::ordered_json> opinion;  // null when none is kept
  };
  // Makes `state` the cache's state (emptying the cache when it differs) and gives the
  // opinion kept for `key`.
  Found find(const OpinionState& state, const OpinionKey& key);
  // Keeps `opinion` for `key` only while the cache still holds the state of the find that
  // began the call (same generation) and that state is still `now`: an answer asked
  // before a change of library, settings or portraits is never kept for the new state.
  // Returns whether it was kept.
  bool store(std::uint64_t generation, const OpinionState& now, const OpinionKey& key, nlohmann::ordered_json opinion);

 private:
  std::mutex mutex_;
  std::optional<OpinionState> state_;
  std::uint64_t generation_ = 0;
  std::map<OpinionKey, std::shared_ptr<const nlohmann::ordered_json>> opinions_;
};

}  // namespace services
