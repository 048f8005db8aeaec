// The playlist review opinions the language model gave in this run, kept in memory by
// library signature and playlist, never on disk.
// Callers: the collection manager holds one (services/manager.hpp); the review routes of
// the group "manage" look opinions up and keep new ones.
// Thread-safety: each lookup and store is atomic; no lock is held while the model is
// asked, so two requests may ask at once and the last to finish stays.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace services {

// The opinions given (`_reviews`): by (signature text, playlist id), the accepted answer of
// the review. Entries are never removed; a new signature simply finds none.
class Reviews {
 public:
  // The opinion kept for the key, or null.
  std::shared_ptr<const nlohmann::ordered_json> find(const std::string& signature,
                                                     const std::string& playlist_id) const;
  // Keeps `opinion` for the key, replacing any earlier one.
  void store(const std::string& signature, const std::string& playlist_id, nlohmann::ordered_json opinion);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const nlohmann::ordered_json>> opinions_;
};

}  // namespace services
