/*
 * Builds the shared services and joins them through callbacks. Construction follows the member
 * order in the header, not the order of this list: the collection comes first because the manager,
 * the Lexicon cache and the studio are built over it, and the studio comes after the manager, the
 * cache and the sessions it receives.
 */
#include "services/app_state.hpp"

#include <utility>

namespace services {
namespace {

ManagerWorld manager_world(const std::shared_ptr<Collection>& collection) {
  ManagerWorld world;
  // Capturing the shared pointer by value keeps the collection alive as long as the callback.
  world.database = [collection] { return collection->database(); };
  world.collection = collection;
  return world;
}

LexiconWorld lexicon_world(const std::shared_ptr<Collection>& collection) {
  LexiconWorld world;
  world.current_library = [collection] { return collection->library(); };
  return world;
}

StudioWorld studio_world(const std::shared_ptr<Collection>& collection, const std::shared_ptr<Manager>& manager,
                         const std::shared_ptr<LexiconCache>& lexicon) {
  StudioWorld world;
  world.database = [collection] { return collection->database(); };
  world.collection = collection;
  // Asked at each call, so the studio gets the manager's catalogue of that moment.
  world.catalog = [manager] { return manager->current_catalog(); };
  world.lexicon = lexicon_source(lexicon);
  return world;
}

}  // namespace

AppState::AppState(StateOptions options)
    : collection_(std::make_shared<Collection>(std::move(options.database))),
      manager_(std::make_shared<Manager>(manager_world(collection_))),
      verdicts_(std::make_shared<Verdicts>()),
      lexicon_(std::make_shared<LexiconCache>(lexicon_world(collection_))),
      sessions_(std::make_shared<PreviewSessions>()),
      studio_(std::make_shared<Studio>(studio_world(collection_, manager_, lexicon_), sessions_)),
      launches_(std::make_shared<FilingLaunches>()),
      mix_(std::move(options.mix)) {}

}  // namespace services
