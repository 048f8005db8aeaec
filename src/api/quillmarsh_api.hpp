// quillmarsh_api (cloud service routes): the route group "quillmarsh" (URL prefix
// /api/quillmarsh), the page's only door to the cloud service client: collection state and
// upload, played-after and to-buy lists, played-together pairs, discovery feed, track, mix
// and DJ pages, DJ search and follows. The catalogue routes (/catalogue/...) belong to the
// same group and share its error handlers.
// The handlers read the request, call one operation of tessera::quillmarsh with the
// process's account and answer its result. Errors of the whole group: CompteErreur 502,
// RekordboxUnavailable 503, ParametreInvalide 400, each {"error": message}.
// Thread-safety: handlers run concurrently and keep no state.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "http/web.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/quillmarsh/quillmarsh.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace api {

// The seams of the group; every empty member takes the running program's.
struct QuillmarshWorld {
  std::shared_ptr<tessera::compte::Compte> compte;                                     // COMPTE()
  std::function<std::shared_ptr<const tessera::rekordbox::Library>()> current_library;  // empty: a collection of the group's own
  std::filesystem::path fichier;                   // the collection file; empty: FICHIER() at each call
  tessera::quillmarsh::World quillmarsh;           // the cloud client's clock and file operations
};

// The group's error answers: CompteErreur (HorsLigne included) 502, RekordboxUnavailable
// 503, ParametreInvalide 400, each {"error": its message}; none for any other failure.
std::optional<web::Response> quillmarsh_errors(web::Request& request, std::exception_ptr error);

// The group, routes in this order: GET "", POST /synchroniser, GET /apres/<content_id>,
// GET /a-acheter, POST /enchainements, GET /decouvrir, GET /morceau/<int:tid>,
// GET /mix/<int:mid>, GET /dj/<int:did>, GET /djs, GET /suivis, POST /suivis; then the
// catalogue routes.
web::RouteGroup quillmarsh_bp(QuillmarshWorld world = {});

}  // namespace api
