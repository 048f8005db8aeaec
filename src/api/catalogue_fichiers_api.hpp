// catalogue_fichiers_api (catalogue file routes): the route group "catalogue_fichiers"
// that the set studio nests at /api/studio/catalogue: the per-account draft of the
// catalogue set, reading a tracklist file, matching it against the online catalogue,
// exporting a set as a file, the account's style preferences, the set the product's web
// site kept in the window's web storage, and one rekordbox playlist as a tracklist.
// Handlers read and check the request, call one function of tessera/catalogue_fichiers
// or tessera/ancien_set_catalogue, and answer JSON. Input errors answer 400, account
// errors their status or 502; RekordboxUnavailable goes on to the studio's handler (503).
// Thread-safety: handlers run concurrently and keep no state of their own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/multipart.hpp"
#include "http/web.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace api {

// The seams of the group; every empty member takes the running program's.
struct CatalogueWorld {
  std::shared_ptr<tessera::compte::Compte> compte;                              // COMPTE()
  std::function<std::filesystem::path()> app_support;                           // base::paths::app_support_dir
  // The collection's library and the manager's catalogue; either empty: those of a studio
  // of the group's own over `database`.
  std::function<std::shared_ptr<const tessera::rekordbox::Library>()> library;
  std::function<std::filesystem::path()> database;                              // REKORDBOX_DB: its installation
  std::function<std::shared_ptr<const tessera::manage::Catalog>()> catalog;
  std::function<std::filesystem::path()> racine;                                // ancien_set RACINE
  std::function<std::string()> origine;                                         // ancien_set ORIGINE
};

namespace catalogue_fichiers_api {

// The upload route's body limit: a file one byte over the reader's limit still reaches the
// reader, which refuses it in French, with room for the form's own framing. The route takes
// its body as a stream: the file part goes to the reader as it arrives.
inline constexpr std::size_t kUploadBodyLimit = 157286400 + 1 + (1u << 20);
inline constexpr std::string_view kUnreadableDataMessage = "Données illisibles.";
inline constexpr std::string_view kChooseFileMessage = "Choisis un fichier ou colle une tracklist.";
inline constexpr std::string_view kMatchCountMessage = "Choisis entre 1 et 200 morceaux à rechercher.";
inline constexpr std::string_view kUnreadableTrackMessage = "Morceau illisible.";
inline constexpr std::string_view kExportRequestMessage = "Choisis des morceaux et un format d’export.";
inline constexpr std::string_view kUnreadableTitlesMessage = "Les titres de la tracklist sont illisibles.";

// The uploaded file parts of a multipart/form-data body, as the server layer reads them.
using web::multipart::file_part;
using web::multipart::FilePart;
using web::multipart::locate;
using web::multipart::PartSink;
using web::multipart::stream_file_part;
using web::multipart::take_file_part;

}  // namespace catalogue_fichiers_api

// The group, routes in this order: GET|PUT /brouillon, POST /lire, POST /apparier,
// POST /export, GET|PUT /preferences, GET /ancien, GET /rekordbox/<int:pid>.
web::RouteGroup catalogue_fichiers_bp(CatalogueWorld world = {});

}  // namespace api
