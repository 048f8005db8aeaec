// The rekordbox web API: the filing routes (library tree, settings and playlist choice,
// suggestions, refining, the language model's opinion, apply and undo), and the one write
// of playlist memberships every feature goes through with the group's seams. The
// collection, the filing settings, the playlist sets, the filing's actions, the filing
// opinion with the cache the judge route shares with the cleaner's advice, and the
// playlist write are the application's (services/collection.hpp,
// services/filing_settings.hpp, services/filing_actions.hpp, services/filing_opinion.hpp,
// services/playlist_write.hpp).
// Thread-safety: nothing here keeps state of its own.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/unavailable.hpp"  // error_answer, which the intake's routes take from here
#include "http/web.hpp"
#include "services/collection.hpp"
#include "services/filing_settings.hpp"
#include "services/filing_suggestions.hpp"
#include "services/verdicts.hpp"
#include "tessera/judge/judge.hpp"
#include "tessera/online/trackinfo.hpp"
#include "tessera/rbops/rbops.hpp"
#include "tessera/rbwrite/historique.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rekordbox/playlists.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace api {

using tessera::rekordbox::Library;

// The most characters of a genre handed to the filing opinion.
using services::MAX_GENRE_LENGTH;

// The largest page of suggestions, and the most items one filing applies.
inline constexpr std::size_t MAX_ROWS = 200;

namespace rekordbox_api {

// What the route group reaches; empty members are the running program's.
struct World {
  std::function<std::filesystem::path()> database;    // REKORDBOX_DB
  std::function<std::filesystem::path()> backup_dir;  // BACKUP_DIR
  // The collection in use: the library, its sound index and prepared form, and the note of
  // the group's own writes; null: one of the group's own over database().
  std::shared_ptr<services::Collection> collection{};
  std::function<std::shared_ptr<const Library>()> library;  // the collection's
  std::function<std::shared_ptr<const tessera::anlz::SoundIndex>(const Library&)> sound;  // the collection's
  services::PreparedOf prepared{};  // the collection's
  // The online release facts of (artist, title); lookup::find_info (nothing in the public
  // edition). Called on the request thread; may take seconds.
  std::function<std::optional<tessera::lookup::TrackInfo>(const std::string& artist, const std::string& title)>
      find_info;
  tessera::rbbatch::World batch_world{};       // the seams of the filing's write batches
  tessera::historique::World restore_world{};  // and of the undo's restore
  tessera::judge::Transport transport{};       // the language model: judge::via_claude_code
  std::shared_ptr<services::Verdicts> verdicts{};  // the opinion cache: the application's; null: the group's own
};

// The one write of playlist memberships (services::write_memberships, which records the
// last write) with the route group's seams: `add` and `remove` are playlist id -> track
// ids. Throws WriteRefused and whatever the batch throws.
tessera::rbops::MembershipResult write_memberships(const tessera::rbops::Tracklists& add,
                                                   const tessera::rbops::Tracklists& remove, const World& world = {});

// The language model's opinion on where to file `track`, with the route group's seams
// (database, transport, verdicts): services::filing_opinion::opinion, whose answer the
// judge route and the cleaner's advice give unchanged.
nlohmann::ordered_json opinion(const Library& library, const tessera::playlists::Track& track, const World& world = {});

}  // namespace rekordbox_api

// The group "rekordbox" (/api/rekordbox) and its routes, in their order: signature,
// library tree, settings, playlist choice (GET, POST), suggestions, refining one track
// (its genre and year looked up online, nothing written), filing targets, the language
// model's opinion on one track (judge; reserved in the public edition), apply and undo.
// Request threads only; the group keeps no state of its own beyond `world` and the
// opinion cache.
web::RouteGroup rekordbox_bp(rekordbox_api::World world = {});

}  // namespace api
