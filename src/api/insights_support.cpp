/*
 * Completes the World the insight routes run on and gives them their shared body reading and
 * write. completed() goes in order of need: the database path, the collection over it, then the
 * functions that capture that collection, so that the defaults work on the same one.
 * guarded_write() then runs whichever write the World holds and turns its refusals into answers.
 */
#include "api/insights_support.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <thread>

#include "api/batch_refusal.hpp"
#include "api/unavailable.hpp"
#include "base/jsontext.hpp"
#include "base/local_time.hpp"
#include "tessera/insights/duplicates.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbtx.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "services/collection.hpp"
#include "services/filing_settings.hpp"
#include "services/playlist_write.hpp"

namespace api::insights {

using nlohmann::ordered_json;

World completed(World world) {
  if (!world.database) world.database = [] { return tessera::rekordbox::REKORDBOX_DB(); };
  if (!world.collection) world.collection = std::make_shared<services::Collection>(world.database());
  // The closures below hold this pointer by value, so the collection lives as long as any of them,
  // whatever becomes of the World.
  const auto collection = world.collection;
  // Decided before `library` gets its default: afterwards it would look as if the caller had given
  // one, and `latest` would wait for readings.
  if (!world.latest) {
    world.latest = world.library ? world.library : std::function([collection] { return collection->library_if_read(); });
  }
  if (!world.library) world.library = [collection] { return collection->library(); };
  if (!world.write) {
    world.write = [collection, database = world.database, batch_world = world.batch_world](
                      const tessera::rbops::Tracklists& add, const tessera::rbops::Tracklists& remove) {
      services::PlaylistWriteWorld writing;
      // The library the group reads, which need not be the setting's.
      writing.database = database;
      writing.batch_world = batch_world;
      writing.collection = collection;
      return services::write_memberships(add, remove, writing);
    };
  }
  if (!world.excluded) world.excluded = services::excluded_folders;
  if (!world.sound) world.sound = [collection](const Library& library) { return collection->sound_index(&library); };
  if (!world.sorting) {
    // `excluded` was filled just above, so the copy captured is callable; it is called at each
    // use, so changed settings count without a new World.
    world.sorting = [collection, excluded = world.excluded](const std::shared_ptr<const Library>& library) {
      return collection->filing_playlists(library, excluded());
    };
  }
  if (!world.today) world.today = local_today;
  if (!world.monotonic) {
    world.monotonic = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
  if (!world.now) {
    world.now = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
  }
  if (!world.exists) world.exists = tessera::duplicates::regular_file_exists;
  if (!world.written) world.written = [collection] { return collection->own_writes(); };
  if (!world.aside) {
    // Nobody joins this thread, so `work` must own what it uses and let no exception out: one that
    // escapes a thread ends the program.
    world.aside = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  }
  return world;
}

std::string local_today() { return base::local_time::today(); }

ordered_json lenient_body(const web::Request& req) {
  req.refuse_other_than_json();
  if (!base::jsontext::is_json_content_type(req.header("Content-Type"))) return nullptr;
  // Broken JSON comes back as a discarded value, which the next line turns into null.
  ordered_json body = base::jsontext::parse<ordered_json>(req.body, false);
  if (body.is_discarded()) return nullptr;
  return body;
}

std::set<std::string> sorting_playlists(const World& world, const Library& library) {
  return services::filing_playlists(library, world.excluded());
}

std::optional<web::Response> guarded_write(const World& world, const tessera::rbops::Tracklists& add,
                                           const tessera::rbops::Tracklists& remove,
                                           tessera::rbops::MembershipResult& result) {
  try {
    // `result` is assigned only once the write has returned; after a refusal it still holds what
    // the caller put there.
    result = world.write(add, remove);
  } catch (...) {
    return batch_refusal(std::current_exception());
  }
  return std::nullopt;
}

}  // namespace api::insights
