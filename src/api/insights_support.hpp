// What the collection-insight route groups (duplicates, pruning, advisor, owned tracks,
// health, events) share: their seams on the world, the lenient reading of a JSON body, the
// DJ's sorting playlists, today's local date, and the one playlist write with its refusals
// turned into answers. The sorting set shared between calls is the collection's
// (services::Collection::filing_playlists).
// Callers: duplicates_api, pruning_api, advisor_api, owned_api, health_api, events_api.
// Thread-safety: a World is read-only once built; the functions keep no state.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http/web.hpp"
#include "tessera/rbops/rbops.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace services {
class Collection;
}

namespace api::insights {

using tessera::rekordbox::Library;

// Where the insight routes reach the world; empty members are the running program's.
struct World {
  // The collection in use; null: one of the group's own over database().
  std::shared_ptr<services::Collection> collection{};
  std::function<std::shared_ptr<const Library>()> library;  // the collection's; throws RekordboxUnavailable
  // The collection when it is read and current, else nothing, never waiting for a reading
  // (Collection::library_if_read; `library` itself when only that is given); throws
  // RekordboxUnavailable without a library.
  std::function<std::shared_ptr<const Library>()> latest;
  // services::write_memberships(add, remove) on database(), told to the collection: one
  // verified batch of the tracks to add to and remove from each playlist; throws
  // WriteRefused and the batch's errors.
  std::function<tessera::rbops::MembershipResult(const tessera::rbops::Tracklists& add,
                                                 const tessera::rbops::Tracklists& remove)>
      write;
  std::function<std::vector<std::string>()> excluded;  // excluded_folders
  std::function<std::filesystem::path()> database;     // REKORDBOX_DB, for the change signature
  std::function<std::shared_ptr<const tessera::anlz::SoundIndex>(const Library&)> sound;  // the collection's
  // The sorting playlists of a snapshot shared between calls (the collection's filing
  // playlists for `excluded`).
  std::function<std::shared_ptr<const std::set<std::string>>(const std::shared_ptr<const Library>&)> sorting;
  std::function<std::string()> today;      // the local date, "YYYY-MM-DD"
  std::function<double()> monotonic;       // seconds of a clock that never goes back
  std::function<double()> now;             // seconds since the Unix epoch
  std::function<bool(const std::string&)> exists;  // a regular file at that path (links followed)
  // Runs `work` on a thread of its own and returns at once: the refreshes of kept answers.
  std::function<void(std::function<void()> work)> aside;
  // Called as a request starts waiting for a checkup another request computes (the first
  // one, or the one after a write of the application); empty: nothing.
  std::function<void()> waiting;
  // How many writes the application made itself to the collection so far, counted as
  // their batches end (the collection's own_writes): the kept answers show such a write to the
  // next request.
  std::function<std::uint64_t()> written;
  tessera::rbbatch::World batch_world{};  // the seams of the batches of the default write
};

// The world with every empty member filled with the program's own.
World completed(World world);

// The local calendar date as "YYYY-MM-DD".
std::string local_today();

// The request body as JSON when it is declared as JSON and parses; null otherwise. A body
// sent with a Content-Type that is not JSON raises HttpError 415, as on every JSON route.
nlohmann::ordered_json lenient_body(const web::Request& req);

// The target playlists for the excluded folders, less the event playlists.
std::set<std::string> sorting_playlists(const World& world, const Library& library);

// Runs the write. Refusals come back as the answer to give: WriteRefused and a failed check
// (Mismatch) 409 with their text, a batch left unverified 500 with its text and
// "unverified": true. Other failures pass.
std::optional<web::Response> guarded_write(const World& world, const tessera::rbops::Tracklists& add,
                                           const tessera::rbops::Tracklists& remove,
                                           tessera::rbops::MembershipResult& result);

}  // namespace api::insights
