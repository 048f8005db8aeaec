// The route group "transitions" (URL prefix /api/transitions): the title search of the
// collection, the transitions the DJ played most often in rekordbox's history, and for one
// track what was played after and before it with the tracks that would mix well after it.
// The computations are tessera::transitions'; the handlers read the request, take the
// current collection and the DJ's sorting playlists, and answer JSON. An unreadable
// collection answers 503 through the group's error handler.
// Thread-safety: the handlers share no mutable state and take no lock; the collection is
// immutable and shared.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/web.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace api {

namespace transitions_api {

// Where the routes take the collection and the user's settings from; empty members are
// the running program's (the library of a collection of the group's own over
// REKORDBOX_DB, excluded_folders).
struct World {
  std::function<std::shared_ptr<const tessera::rekordbox::Library>()> current_library;  // throws RekordboxUnavailable
  std::function<std::vector<std::string>()> excluded_folders;
};

}  // namespace transitions_api

// The group, its routes registered in order: GET /search, GET /top, GET /<track_id>.
web::RouteGroup transitions_bp(transitions_api::World world = {});

}  // namespace api
