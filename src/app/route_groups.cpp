#include "app/route_groups.hpp"

#include <utility>

#include "api/advisor_api.hpp"
#include "api/cleaner_api.hpp"
#include "api/compte_api.hpp"
#include "api/duplicates_api.hpp"
#include "api/events_api.hpp"
#include "api/health_api.hpp"
#include "api/intake_api.hpp"
#include "api/lexicon_api.hpp"
#include "api/lexicon_live.hpp"
#include "api/manage_api.hpp"
#include "api/owned_api.hpp"
#include "api/pruning_api.hpp"
#include "api/quillmarsh_api.hpp"
#include "api/quernfold_api.hpp"
#include "api/rangement_api.hpp"
#include "api/recettes_api.hpp"
#include "api/rekordbox_api.hpp"
#include "api/studio_api.hpp"
#include "api/studio_wave.hpp"
#include "api/transitions_api.hpp"

namespace app {

namespace {

// The personal edition's own groups, in their mount order: they are not part of this
// program, so their place in the order is kept with empty groups (name, prefix).
constexpr std::pair<const char*, const char*> kPersonalEditionGroups[] = {
    {"calibration", "/api/calibration"},
    {"chemistry", "/api/chemistry"},
    {"mixrec", "/api/mixrec"},
    {"releases", "/api/releases"},
};

// The library in use, as the groups' worlds name it.
std::function<std::filesystem::path()> database_of(const std::shared_ptr<services::AppState>& state) {
  return [collection = state->collection()] { return collection->database(); };
}

// The intake's seams: the brand cover stamped on new files lies in the page's folder.
api::intake_api::World intake_world(const GroupStates& states) {
  api::intake_api::World intake;
  intake.collection = states.state->collection();
  intake.database = database_of(states.state);
  if (!states.static_folder.empty()) intake.cover_file = states.static_folder / "brand" / "cover.jpg";
  return intake;
}

api::insights::World insights_world(const std::shared_ptr<services::AppState>& state) {
  api::insights::World insights;
  insights.collection = state->collection();
  insights.database = database_of(state);
  return insights;
}

api::rekordbox_api::World rekordbox_world(const std::shared_ptr<services::AppState>& state) {
  api::rekordbox_api::World rekordbox;
  rekordbox.database = database_of(state);
  rekordbox.collection = state->collection();
  rekordbox.verdicts = state->verdicts();
  return rekordbox;
}

api::rangement_api::World rangement_world(const std::shared_ptr<services::AppState>& state) {
  api::rangement_api::World rangement;
  rangement.collection = state->collection();
  rangement.launches = state->launches();
  rangement.db = database_of(state);
  rangement.signature = [collection = state->collection()] {
    return tessera::rekordbox::db_signature(collection->database());
  };
  return rangement;
}

// The library of the state's collection, for the groups that take only that.
std::function<std::shared_ptr<const tessera::rekordbox::Library>()> library_of(
    const std::shared_ptr<services::AppState>& state) {
  return [collection = state->collection()] { return collection->library(); };
}

// Groups 6 to 18 of the mount order, in that order, each given the state in its World.
void push_feature_groups(std::vector<web::RouteGroup>& groups, const GroupStates& states) {
  const auto& state = states.state;
  api::CompteWorld compte;
  compte.relancer = states.relancer;
  groups.push_back(api::compte_bp(std::move(compte)));
  api::advisor_api::World advisor;
  advisor.insights = insights_world(state);
  groups.push_back(api::advisor_bp(std::move(advisor)));
  groups.push_back(api::duplicates_bp(insights_world(state)));
  groups.push_back(api::events_bp(insights_world(state)));
  groups.push_back(api::health_bp(insights_world(state)));
  groups.push_back(api::intake_api::intaking(intake_world(states)));
  groups.push_back(api::managing(state->manager()));
  api::owned_api::World owned;
  owned.insights = insights_world(state);
  groups.push_back(api::owned_bp(std::move(owned)));
  groups.push_back(api::pruning_bp(insights_world(state)));
  api::QuillmarshWorld quillmarsh;
  quillmarsh.current_library = library_of(state);
  groups.push_back(api::quillmarsh_bp(std::move(quillmarsh)));
  groups.push_back(api::rangement_bp(rangement_world(state)));
  api::QuernfoldWorld quernfold;
  quernfold.database = database_of(state);
  groups.push_back(api::quernfold_bp(std::move(quernfold)));
  api::transitions_api::World transitions;
  transitions.current_library = library_of(state);
  groups.push_back(api::transitions_bp(std::move(transitions)));
}

}  // namespace

std::vector<web::RouteGroup> mounted_groups(bool publique, const GroupStates& states) {
  std::vector<web::RouteGroup> groups;
  // Mount order of the features' groups, both editions:
  //  1 studio (/api/studio, with catalogue_fichiers at /catalogue and lexicon_live at
  //    /lexicon nested), 2 recettes, 3 studio_wave, 4 rekordbox, 5 lexicon, then in one
  //  pass 6 compte, 7 advisor, 8 duplicates, 9 events, 10 health, 11 intake, 12 manage,
  //  13 owned, 14 pruning, 15 quillmarsh, 16 rangement (no prefix), 17 quernfold,
  //  18 transitions.
  // Each is added here, at its place, when its feature lands.
  // lexicon_live answers under /api/studio/lexicon: mounted before the studio so that its
  // longer prefix is matched first.
  const auto& state = states.state;
  groups.push_back(api::lexicon_live::lexicon_live_bp({}, state->lexicon()));
  api::CatalogueWorld catalogue;
  catalogue.database = database_of(state);
  groups.push_back(api::studio_bp(state->studio(), std::move(catalogue)));
  groups.push_back(api::recettes_bp(states.recettes));
  groups.push_back(api::studio_wave_bp(state->studio()));
  groups.push_back(api::rekordbox_bp(rekordbox_world(state)));
  groups.push_back(api::lexicon_bp(state->lexicon()));
  push_feature_groups(groups, states);
  if (!publique) {
    for (const auto& [name, prefix] : kPersonalEditionGroups) groups.emplace_back(name, prefix);
  }
  return groups;
}

services::FilingOpinion filing_opinion(const std::shared_ptr<services::AppState>& state) {
  return [world = rekordbox_world(state)](const tessera::rekordbox::Library& library,
                                          const tessera::playlists::Track& track) {
    return api::rekordbox_api::opinion(library, track, world);
  };
}

void register_cleaner_routes(web::Application& app, services::CleanerState& state) {
  api::cleaner_api::register_cleaner_routes(app, state);
}

}  // namespace app
