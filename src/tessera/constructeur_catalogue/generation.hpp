// generation (catalogue set generation): a whole DJ set drawn from the service's catalogue.
// The request body is checked member by member, the service is asked for candidates of one
// style and period, a target energy is worked out for every slot from the energy curve of
// the chosen trajectory, and the service chooses and then orders the tracks; each answer is
// checked against what was asked before the tracks go back in set order.
// Callers: the catalogue route POST /api/quillmarsh/catalogue/generer; the replacement of
// one track (set_edits) uses creneau, depart, candidats and cible.
// Thread-safety: no state; COURBES is read only. Any thread, several at once.
// Throws: ParametreInvalide for a bad member of the body; CompteErreur (and HorsLigne) for
// an answer of the service that does not hold together and from the transport; an
// internal lookup or type error for a row without "id" or a list that is no list.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "tessera/constructeur_catalogue/catalogue.hpp"

namespace tessera::constructeur_catalogue {

// The seams of set generation: the calendar the catalogue periods count back from.
struct World {
  // Today's date on the machine's local calendar.
  std::function<std::chrono::year_month_day()> today;
};

// One energy curve: the position u in the set (0 first slot, 1 last) to a fraction 0-1 of
// the way up the candidates' sorted energies.
struct Curve {
  std::string_view nom;
  double (*c)(double u);
};

// The trajectories of a set, in the order the page knows them.
extern const std::array<Curve, 5> COURBES;

// The curve of a slot name, or none for a name that is not one.
const Curve* curve_of(std::string_view nom);

// The slot name of the body ("creneau", default "peak"); ParametreInvalide otherwise.
std::string creneau(const json& corps);
// The opening track of the body ("depart", default null): null or a catalogue track id.
json depart(const json& corps);
// {"ecartBpmMax": null or 2/4/6/10, "respectCles": true/false} read from the body.
ordered_json reglages(const json& corps);

// The bounds text of a catalogue period: "|" for "tout"; for "3m" and "1an" the date 3
// or 12 calendar months before `today` (the last day of a shorter month) and today,
// YYYY-MM-DD each, joined by "|". ParametreInvalide for any other period.
std::string period_bounds(const std::string& periode, std::chrono::year_month_day today);

// Checks "style" and "periode", then asks the service ("candidats") for the candidate
// rows of a set of `n` slots. Returns its resultat as it came.
json candidats(compte::Compte& compte, const json& corps, int n, const World& world = {});

// `taille` target energies (one decimal, halves upward) along the curve of `nom` through
// the sorted energies of `rows`; `taille` nulls when no row has an energy.
ordered_json cible(std::string_view nom, std::size_t taille, const std::vector<json>& rows);

// The set for the body, in set order, as catalogue track records; possibly empty.
std::vector<ordered_json> generer(compte::Compte& compte, const json& corps, const World& world = {});

}  // namespace tessera::constructeur_catalogue
