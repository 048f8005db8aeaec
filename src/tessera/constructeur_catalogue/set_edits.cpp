/*
 * Carries out four requests on a set of tracks: reordering it, rating a pair, saving it and
 * replacing one track. Each function reads and checks its own members of the body before its first
 * call to the service, and a bad one ends in ParametreInvalide. ordonner and remplacer also
 * compare the answer with the ids they sent and throw CompteErreur when the two disagree, while
 * score and enregistrer pass theirs on unchanged. remplacer works in two steps, feeding the rows
 * from candidats into a second call.
 */
#include "tessera/constructeur_catalogue/set_edits.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "base/jsontext.hpp"
#include "base/text.hpp"
#include "tessera/compte/compte.hpp"

namespace tessera::constructeur_catalogue {

namespace {

// kOrderChanged and kProposalUnavailable go out with CompteErreur, since they concern an answer;
// the other messages go through refuse.
constexpr std::string_view kBadShape = "Choisis une forme d\u2019énergie.";
constexpr std::string_view kOrderChanged =
    "Un morceau de la sélection est devenu indisponible. Ton ordre actuel est conservé.";
constexpr std::string_view kBadName = "Donne à la playlist un nom de 1 à 120 caractères.";
constexpr std::string_view kBadSaveId = "Identifiant d\u2019enregistrement invalide.";
constexpr std::string_view kBadPosition = "Choisis le morceau du set à remplacer.";
constexpr std::string_view kSelectionChanged = "La sélection du set a changé. Relance la proposition.";
constexpr std::string_view kTrackKept = "Ce morceau est conservé dans le set.";
constexpr std::string_view kProposalUnavailable = "La proposition de remplacement est devenue indisponible.";

constexpr std::size_t kMaxNameLength = 120;
// Must stay in lower case: canonical_uuid compares it with lowered text.
constexpr std::string_view kUrnPrefix = "urn:uuid:";

// Never returns, so code after a check may rely on it: enregistrer dereferences `operation`
// without testing again.
[[noreturn]] void refuse(std::string_view message) { throw ParametreInvalide(std::string(message)); }

// The fallback stands in for an absent member only. A member present as null comes back as null,
// so "forme": null is refused instead of becoming "montee".
json member_or(const json& corps, const char* name, json fallback) {
  auto it = corps.find(name);
  return it == corps.end() ? fallback : *it;
}

bool contains(const json& list, const json& x) { return std::find(list.begin(), list.end(), x) != list.end(); }

// The texts of a JSON value that may hold a UUID: a text as it is, a number by its
// decimal digits; nothing else ever does.
std::optional<std::string> uuid_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return base::jsontext::float_repr(v.get<double>());
  return std::nullopt;
}

}  // namespace

json ordonner(compte::Compte& compte, const json& corps) {
  const json ids = ids_valides(member_or(corps, "ids", nullptr), 2);
  const json forme = member_or(corps, "forme", std::string(FORMES.front()));
  // The type test comes first because get<std::string>() throws a JSON type error on a value that
  // is no string.
  if (!forme.is_string() || std::find(FORMES.begin(), FORMES.end(), forme.get<std::string>()) == FORMES.end())
    refuse(kBadShape);
  ordered_json params = ordered_json::object();
  params["ids"] = ids;
  params["forme"] = forme;
  json answer = calcul(compte, "ordonner", params);
  // A missing or falsy "ordre" leaves this list empty, which then fails the comparison with any
  // non-empty ids.
  json ordre = json::array();
  if (auto it = answer.find("ordre"); it != answer.end() && truthy(*it)) ordre = *it;
  // The page keeps its own order unless the new one holds the same tracks, each once.
  bool same = ordre.is_array();
  if (same) {
    std::vector<json> got(ordre.begin(), ordre.end());
    std::vector<json> want(ids.begin(), ids.end());
    // Sorting both copies makes the comparison ignore order but still count repeats: for ids a, b,
    // c the answer c, a, b passes, while a, a, b and a, b fail.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    same = got == want;
  }
  if (!same) throw compte::CompteErreur(std::string(kOrderChanged));
  return answer;
}

json score(compte::Compte& compte, const json& corps) {
  // Wrapping both members in one array lets the id check for lists judge them together; an absent
  // one enters it as null.
  const json pair = ids_valides(json::array({member_or(corps, "a", nullptr), member_or(corps, "b", nullptr)}), 2);
  ordered_json params = ordered_json::object();
  params["a"] = pair[0];
  params["b"] = pair[1];
  return calcul(compte, "score", params);
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  std::string s(text);
  if (s.size() >= kUrnPrefix.size() && base::text::lower(s.substr(0, kUrnPrefix.size())) == kUrnPrefix)
    s.erase(0, kUrnPrefix.size());
  // Braces are stripped after the prefix, so "urn:uuid:{...}" is accepted but "{urn:uuid:...}"
  // fails at the letter u. Text made of braces alone, or empty text, gives none.
  const auto first = s.find_first_not_of("{}");
  if (first == std::string::npos) return std::nullopt;
  s = s.substr(first, s.find_last_not_of("{}") - first + 1);
  std::string hex;
  for (char ch : s) {
    if (ch == '-') continue;
    // The cast matters for non-ASCII bytes: a negative char passed to isxdigit is undefined
    // behaviour.
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  if (hex.size() != 32) return std::nullopt;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

json enregistrer(compte::Compte& compte, const json& corps) {
  const json ids = ids_valides(member_or(corps, "ids", nullptr), 1);
  const json nom = member_or(corps, "nom", nullptr);
  if (!nom.is_string()) refuse(kBadName);
  const std::string trimmed = base::text::strip(nom.get<std::string>());
  // Measured after trimming, so a name of blanks alone has length 0 and is refused.
  const std::size_t length = base::text::length(trimmed);
  if (length < 1 || length > kMaxNameLength) refuse(kBadName);
  const std::optional<std::string> raw = uuid_text(member_or(corps, "operation", nullptr));
  const std::optional<std::string> operation = raw ? canonical_uuid(*raw) : std::nullopt;
  if (!operation) refuse(kBadSaveId);
  ordered_json params = ordered_json::object();
  params["p_nom"] = trimmed;
  params["p_tracks"] = ids;
  params["p_operation"] = *operation;
  return rpc(compte, "pub_enregistrer_set", params);
}

std::optional<ordered_json> remplacer(compte::Compte& compte, const json& corps, const World& world) {
  const json ids = ids_valides(member_or(corps, "ids", nullptr), 1);
  const json pos_value = member_or(corps, "pos", nullptr);
  const json opening = depart(corps);
  const std::string nom = creneau(corps);
  // The integer test must lead, because JSON values of different types still compare, by type
  // rank. For a set of 5, positions 0 to 4 pass and 2.0 is refused.
  const bool pos_ok =
      (pos_value.is_number_integer() || pos_value.is_number_unsigned()) && pos_value >= 0 && pos_value < ids.size();
  if (!pos_ok) refuse(kBadPosition);
  const auto pos = pos_value.get<std::size_t>();
  const json proteges = ids_valides(member_or(corps, "proteges", json::array()), 0);
  for (const json& id : proteges)
    if (!contains(ids, id)) refuse(kSelectionChanged);
  if (!opening.is_null() && !contains(ids, opening)) refuse(kSelectionChanged);
  // A null opening equals no id, so without an opening track only `proteges` can hold the track in
  // place.
  if (contains(proteges, ids[pos]) || ids[pos] == opening) refuse(kTrackKept);
  const json exclure = ids_valides(member_or(corps, "exclure", json::array()), 0);

  const json resultat = candidats(compte, corps, std::min(kMaxReplacementSlots, static_cast<int>(ids.size())), world);
  if (!resultat.is_null() && !resultat.is_array()) throw std::out_of_range("resultat of candidats is not a list");
  const std::vector<json> rows =
      resultat.is_array() ? std::vector<json>(resultat.begin(), resultat.end()) : std::vector<json>{};
  json available = json::array();
  // The set and its candidates share one limit: a set of 30 leaves room for 310 candidates, taken
  // in the order of the rows.
  const std::size_t room = kMaxReplacementIds - ids.size();
  for (const json& r : rows) {
    if (available.size() >= room) break;
    if (!contains(ids, r.at("id"))) available.push_back(r.at("id"));
  }
  if (available.empty()) return std::nullopt;

  json excluded = exclure;
  // The outgoing track joins the exclusions sent to the service, while the body's own list stays
  // as it was for the check on the answer.
  if (!contains(excluded, ids[pos])) excluded.push_back(ids[pos]);
  ordered_json donnees = ordered_json::object();
  donnees["morceaux"] = ids;
  donnees["pos"] = pos;
  donnees["candidats"] = available;
  // Targets cover every slot of the set and draw on all rows, even those left out of `available`.
  // A set of 60 asks for candidates for 40 slots but still gets 60 targets, so that `pos` indexes
  // both lists.
  donnees["cible"] = cible(nom, ids.size(), rows);
  donnees["depart"] = opening;
  donnees["proteges"] = proteges;
  donnees["exclure"] = excluded;
  const json proposal = preparer(compte, "remplacer", donnees);
  if (!truthy(proposal)) return std::nullopt;
  const json& id = proposal.at("id");
  // `exclure` suffices here, as the outgoing track is itself in `ids`.
  if (contains(ids, id) || contains(exclure, id)) throw compte::CompteErreur(std::string(kProposalUnavailable));
  return morceau(proposal);
}

}  // namespace tessera::constructeur_catalogue
