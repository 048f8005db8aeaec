// The route groups of the features, in the order the application mounts them. The
// order is fixed (later groups rely on the earlier ones answering first where prefixes
// meet); a feature's group joins its place in the list when the feature is built.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "http/web.hpp"
#include "services/app_state.hpp"
#include "services/tag_cleaner.hpp"
#include "tessera/recettes/recettes.hpp"

namespace app {

// The shared state the groups are built on.
struct GroupStates {
  std::shared_ptr<services::AppState> state;              // the application's state
  std::shared_ptr<tessera::recettes::Previews> recettes;  // the recipes' preview memo
  std::filesystem::path static_folder{};  // the page's folder (the intake's brand cover)
  std::function<void()> relancer{};       // the account's restart; empty: the program's own
};

// The groups both editions mount, in mount order, followed, in the personal edition
// only, by the four groups of that edition; each is given the application's state in its
// World (its collection, manager, caches, studio and launches).
std::vector<web::RouteGroup> mounted_groups(bool publique, const GroupStates& states);

// The rekordbox group's filing opinion on the state, whose accepted answers the judge
// route gives back: the tag cleaner's advice asks it.
services::FilingOpinion filing_opinion(const std::shared_ptr<services::AppState>& state);

// The tag cleaner's routes, on `state`, which the application registers on itself after
// its own routes: their endpoint names are those of no group.
void register_cleaner_routes(web::Application& app, services::CleanerState& state);

}  // namespace app
