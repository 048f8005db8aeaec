// The playlist review routes of the group "manage".
#include <variant>

#include <nlohmann/json.hpp>

#include "api/manage_review.hpp"
#include "api/rekordbox_api.hpp"
#include "base/platform_words.hpp"
#include "tessera/review/review.hpp"
#include "services/filing_settings.hpp"
#include "services/reviews.hpp"

namespace api::manage_api {

using services::Manager;

namespace {

using nlohmann::ordered_json;
using web::Request;
using web::Response;

inline constexpr std::string_view kUnknownPlaylist = "Playlist inconnue.";

// The review of the card with its own key, through the manager's model (Claude Code by
// default).
ordered_json review_model(const Manager& m, const ordered_json& card) {
  return tessera::review::review(card, std::string(tessera::judge::SUBSCRIPTION), m.world().transport);
}

// What both routes start with: the card of the playlist and the key of its opinion, or the
// answer that refuses.
struct Reviewed {
  std::string signature;
  ordered_json card;
};
std::variant<Reviewed, Response> reviewed(Manager& m, const std::string& playlist_id) {
  // The signature is taken before the library is read: an opinion is then never kept under
  // a signature newer than the card it was given.
  std::string signature = m.signature_text();
  const auto library = m.world().current_library();
  const auto events = services::event_playlists(*library);
  try {
    return Reviewed{std::move(signature), tessera::review::profile(*library, playlist_id, events)};
  } catch (const tessera::review::UnknownPlaylist&) {
    return Response::error(404, kUnknownPlaylist);
  }
}

Response answer(const ordered_json& card, const std::shared_ptr<const ordered_json>& opinion) {
  return Response::json(ordered_json{{"profile", card}, {"opinion", opinion ? *opinion : ordered_json(nullptr)}});
}

Response review_profile(Manager& m, Request& req) {
  const std::string& playlist_id = req.view_arg("playlist_id");
  auto start = reviewed(m, playlist_id);
  if (auto* refused = std::get_if<Response>(&start)) return std::move(*refused);
  const auto& [signature, card] = std::get<Reviewed>(start);
  return answer(card, m.reviews().find(signature, playlist_id));
}

// The opinion kept for this card, or a new one from the model when none is kept or the
// request asks "again"; a model that rejected the card answers 502.
Response review_opinion(Manager& m, Request& req) {
  const std::string& playlist_id = req.view_arg("playlist_id");
  auto start = reviewed(m, playlist_id);
  if (auto* refused = std::get_if<Response>(&start)) return std::move(*refused);
  const auto& [signature, card] = std::get<Reviewed>(start);
  const auto again = req.arg("again");
  auto opinion = m.reviews().find(signature, playlist_id);
  if (!opinion || (again && !again->empty())) {
    ordered_json result = review_model(m, card);
    const auto rejected = result.find("rejected");
    if (rejected != result.end() && rejected->is_string() && !rejected->get_ref<const std::string&>().empty()) {
      return Response::error(502, "Le mod\u00e8le n'a pas r\u00e9pondu (" + rejected->get<std::string>() +
                                      "). Claude Code est-il connect\u00e9 sur " TESSERA_THIS_COMPUTER " ?");
    }
    m.reviews().store(signature, playlist_id, result);
    opinion = std::make_shared<const ordered_json>(std::move(result));
  }
  return answer(card, opinion);
}

}  // namespace

void review_routes(web::RouteGroup& group, const std::shared_ptr<Manager>& manager) {
  group.get("/review/<playlist_id>", "review_profile", [m = manager](Request& req) { return review_profile(*m, req); });
  group.post("/review/<playlist_id>", "review_opinion",
             [m = manager](Request& req) { return review_opinion(*m, req); });
}

}  // namespace api::manage_api
