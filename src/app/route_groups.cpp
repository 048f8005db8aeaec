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

// The intake's seams: the brand cover stamped on new files lies in the page's folder.
api::intake_api::World intake_world(const GroupStates& states) {
  api::intake_api::World intake;
  if (!states.static_folder.empty()) intake.cover_file = states.static_folder / "brand" / "cover.jpg";
  return intake;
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
  groups.push_back(api::lexicon_live::lexicon_live_bp());
  groups.push_back(api::studio_bp());
  groups.push_back(api::recettes_bp(states.recettes));
  groups.push_back(api::studio_wave_bp());
  groups.push_back(api::rekordbox_bp());
  groups.push_back(api::lexicon_bp());
  api::CompteWorld compte;
  compte.relancer = states.relancer;
  groups.push_back(api::compte_bp(std::move(compte)));
  groups.push_back(api::advisor_bp());
  groups.push_back(api::duplicates_bp());
  groups.push_back(api::events_bp());
  groups.push_back(api::health_bp());
  groups.push_back(api::intake_api::intaking(intake_world(states)));
  groups.push_back(api::managing());
  groups.push_back(api::owned_bp());
  groups.push_back(api::pruning_bp());
  groups.push_back(api::quillmarsh_bp());
  groups.push_back(api::rangement_bp());
  groups.push_back(api::quernfold_bp());
  groups.push_back(api::transitions_bp());

  if (!publique) {
    for (const auto& [name, prefix] : kPersonalEditionGroups) groups.emplace_back(name, prefix);
  }
  return groups;
}

void register_cleaner_routes(web::Application& app, services::CleanerState& state) {
  api::cleaner_api::register_cleaner_routes(app, state);
}

}  // namespace app
