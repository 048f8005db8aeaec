// constructeur_catalogue (catalogue set builder, base layer): the identifiers of catalogue
// tracks the page sends, the calls of the service's remote procedures and of its
// calculation function, the track record the page receives from a catalogue row, the
// catalogue search and the ranking of the tracks that can follow one.
// Callers: the catalogue routes of /api/quillmarsh and the set generation.
// Thread-safety: no state; any thread. The only lock on the way is the account's own.
// Throws: ParametreInvalide for a bad parameter of the page; CompteErreur (and HorsLigne)
// from the service; nlohmann out_of_range / type errors for a row without "id" or an
// answer of the wrong shape (an internal failure, never a partial list).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_truth.hpp"

namespace tessera::compte {
class Compte;
}

namespace tessera::constructeur_catalogue {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The most catalogue tracks one request may name.
inline constexpr int MAX_MORCEAUX = 200;
// The largest catalogue track identifier (2^53 - 1).
inline constexpr std::int64_t kMaxId = 9007199254740991;

// A bad parameter sent by the page; what() is the French message it shows.
class ParametreInvalide : public std::invalid_argument {
 public:
  explicit ParametreInvalide(const std::string& message) : std::invalid_argument(message) {}
};

// Absent, null, false, 0, "", [] and {} are not truthy; everything else is.
using base::jsontext::truthy;

// True for a JSON integer (never a boolean, a real or a text) from 1 to kMaxId.
bool est_id(const json& x);
// `ids` itself when it is an array of minimum..MAX_MORCEAUX distinct identifiers; else
// ParametreInvalide (range message first, then the repetition message).
const json& ids_valides(const json& ids, int minimum);

// POST /rest/v1/rpc/<nom> with `params` as body; the answer as it comes. A null answer
// raises CompteErreur.
json rpc(compte::Compte& compte, const std::string& nom, const ordered_json& params);
// POST /functions/v1/calculs with {"action", ...params}; the whole answer when it is an
// object whose "ok" is truthy, else CompteErreur.
json calcul(compte::Compte& compte, const std::string& action, const ordered_json& params);
// calcul "preparer" with {"operation", "donnees"}; the answer's "resultat" (null allowed).
json preparer(compte::Compte& compte, const std::string& operation, const ordered_json& donnees);

// The catalogue track record of one catalogue row (a fresh object, members in the
// record's order). Throws for a row without "id".
ordered_json morceau(const json& r);

// The catalogue search: the query cleaned (white space runs -> one blank, first 80 code
// points); under 2 characters nothing is asked. Records of the rows of kind "track".
std::vector<ordered_json> rechercher(compte::Compte& compte, const std::string& q);
// The cleaned query rechercher sends.
std::string clean_query(const std::string& q);

// The energy window (inclusive, 0-10 scale) of a local hour 0-23.
struct EnergyWindow {
  double low;
  double high;
};
EnergyWindow energy_window(int heure);

// The candidates of a pub_suivants answer as records, best first, with "energie"
// brought to the 0-10 scale at one decimal. Throws for an answer without "lignes" or a
// row without "id".
std::vector<ordered_json> classer_suivants(const json& reponse, int heure);
// pub_suivants for `tid`, ranked at the local hour read after the answer arrived.
std::vector<ordered_json> suivants(compte::Compte& compte, std::int64_t tid);

}  // namespace tessera::constructeur_catalogue
