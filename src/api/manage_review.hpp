// The playlist review part of the collection manager's route group "manage": the profile
// card of one playlist with the language model's opinion already given for the library
// as it stands (GET /review/<playlist_id>), and a new opinion asked of the model
// (POST /review/<playlist_id>, reserved in the public edition). Opinions are kept in
// memory by library signature and playlist, never on disk.
// Callers: `managing` registers the routes on its group after the batch history.
// Thread-safety: each lookup and store of the opinions is atomic; no lock is held while
// the model is asked, so two requests may ask at once and the last to finish stays.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "api/manage_api.hpp"

namespace api::manage_api {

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

// Registers GET and POST /review/<playlist_id> on `group`.
void review_routes(web::RouteGroup& group, const std::shared_ptr<Manager>& manager);

}  // namespace api::manage_api
