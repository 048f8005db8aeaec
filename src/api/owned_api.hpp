// The route group "owned" (URL prefix /api/owned): whether tracks named by artist and title
// are already in the collection, with the sorting playlists and the number of event
// playlists that hold each match (POST /check), and the wishlist of tracks to find, kept in
// wishlist.json and shown with the same check (GET, POST and DELETE /wishlist).
// Thread-safety: the check keeps nothing; the wishlist's read-change-write runs under the
// lock of the group's store (services/wishlist.hpp), the listing after it. The index of
// the collection is shared through
// tessera::owned's cache.
#pragma once

#include <filesystem>
#include <string_view>

#include "api/insights_support.hpp"
#include "http/web.hpp"

namespace api {

inline constexpr std::size_t MAX_TRACKS = 500;
inline constexpr std::size_t MAX_TEXT_LENGTH = 300;
inline constexpr std::string_view kTrackListExpected = "Liste de morceaux attendue (500 au plus).";
inline constexpr std::string_view kNamedTrack = "Un morceau se décrit par un artiste et un titre.";

namespace owned_api {
struct World {
  insights::World insights{};
  std::function<std::filesystem::path()> wishlist;  // services::WISHLIST_FILE
};
}  // namespace owned_api

// POST /check (check_tracks); GET, POST, DELETE /wishlist (wishlist, add_to_wishlist,
// remove_from_wishlist).
web::RouteGroup owned_bp(owned_api::World world = {});

}  // namespace api
