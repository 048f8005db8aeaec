/*
 * Checks track identifiers, sends requests to the cloud service through the account, and turns
 * catalogue rows into track records. Named procedures go through rpc; calculations go through
 * calcul, which preparer wraps to take out the result. Search and ranking both build their records
 * with morceau, so they share one shape and member order. suivants fetches the candidates and the
 * hour, then leaves the scoring to classer_suivants, which makes no call itself and depends only
 * on its two arguments.
 */
#include "tessera/constructeur_catalogue/catalogue.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "base/blanks.hpp"
#include "base/json_truth.hpp"
#include "base/local_time.hpp"
#include "base/text.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/sets/transitions.hpp"

namespace tessera::constructeur_catalogue {

namespace {

const json* member(const json& r, const char* name) {
  auto it = r.find(name);
  return it == r.end() ? nullptr : &*it;
}

json first_truthy(const json& r, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (const json* v = member(r, n); v && truthy(*v)) return *v;
  return "";
}

// A number the record carries, or a text holding one; 0 when not truthy.
double nombre(const ordered_json& v) {
  // Tested first so that null and an empty text give 0 instead of making get or stod throw.
  if (!truthy(v)) return 0.0;
  if (v.is_string()) return std::stod(v.get<std::string>());
  return v.get<double>();
}

const ordered_json& champ(const ordered_json& record, const char* name) {
  // Static, so the reference returned for an absent member stays valid after the call.
  static const ordered_json none;
  auto it = record.find(name);
  return it == record.end() ? none : *it;
}

std::optional<std::string> cle(const ordered_json& v) {
  if (v.is_null()) return transitions::camelot("");
  if (!v.is_string()) return std::nullopt;
  return transitions::camelot(v.get<std::string>());
}

}  // namespace


bool est_id(const json& x) {
  // is_number_integer is true for unsigned values as well, so this test comes first and compares
  // them without a signed conversion.
  if (x.is_number_unsigned()) return x.get<std::uint64_t>() >= 1 && x.get<std::uint64_t>() <= std::uint64_t(kMaxId);
  if (x.is_number_integer()) return x.get<std::int64_t>() >= 1 && x.get<std::int64_t>() <= kMaxId;
  return false;
}

const json& ids_valides(const json& ids, int minimum) {
  // A negative minimum is raised to 0, since the cast would turn it into a huge size.
  const bool range_ok = ids.is_array() && ids.size() >= static_cast<std::size_t>(std::max(minimum, 0)) &&
                        ids.size() <= static_cast<std::size_t>(MAX_MORCEAUX) &&
                        std::all_of(ids.begin(), ids.end(), [](const json& x) { return est_id(x); });
  if (!range_ok)
    throw ParametreInvalide("Sélectionne entre " + std::to_string(minimum) + " et " + std::to_string(MAX_MORCEAUX) +
                            " morceaux du catalogue.");
  std::set<std::int64_t> seen;
  for (const auto& x : ids)
    if (!seen.insert(x.get<std::int64_t>()).second)
      throw ParametreInvalide("Le set contient plusieurs fois le même morceau.");
  return ids;
}

json rpc(compte::Compte& compte, const std::string& nom, const ordered_json& params) {
  json answer = compte.appeler("POST", "/rest/v1/rpc/" + nom, params);
  if (answer.is_null())
    throw compte::CompteErreur("Le catalogue est momentanément indisponible. Réessaie dans un instant.");
  return answer;
}

json calcul(compte::Compte& compte, const std::string& action, const ordered_json& params) {
  ordered_json body = ordered_json::object();
  body["action"] = action;
  // A member of `params` named "action" would replace the one set above.
  for (const auto& [k, v] : params.items()) body[k] = v;
  json answer = compte.appeler("POST", "/functions/v1/calculs", body);
  if (answer.is_object()) {
    auto ok = answer.find("ok");
    if (ok != answer.end() && truthy(*ok)) return answer;
  }
  throw compte::CompteErreur("Quillmarsh n\u2019a pas pu terminer le calcul. Réessaie.");
}

json preparer(compte::Compte& compte, const std::string& operation, const ordered_json& donnees) {
  ordered_json params = ordered_json::object();
  params["operation"] = operation;
  params["donnees"] = donnees.is_null() ? ordered_json::object() : donnees;
  json r = calcul(compte, "preparer", params);
  auto it = r.find("resultat");
  // Only a missing member is refused; a null result goes back to the caller, who decides what it
  // means.
  if (it == r.end()) throw compte::CompteErreur("La réponse du constructeur est incomplète.");
  return *it;
}

ordered_json morceau(const json& r) {
  ordered_json out = ordered_json::object();
  out["id"] = r.at("id");
  out["titre"] = first_truthy(r, {"titre", "title", "label"});
  out["artiste"] = first_truthy(r, {"artistes", "artists_display", "sub"});
  // Absent and null members are left out, but false and 0 are kept, unlike in the title and artist
  // fallbacks above.
  for (const char* name : {"remix", "bpm", "camelot", "energie", "preview_url", "preview_source", "djs", "fois", "caisse"})
    if (const json* v = member(r, name); v && !v->is_null()) out[name] = *v;
  return out;
}

std::string clean_query(const std::string& q) { return base::text::first_code_points(base::text::collapse_blanks(q), 80); }

std::vector<ordered_json> rechercher(compte::Compte& compte, const std::string& q) {
  const std::string cleaned = clean_query(q);
  if (base::text::length(cleaned) < 2) return {};
  ordered_json body = ordered_json::object();
  body["p_q"] = cleaned;
  // The limit applies before the filter on kind below, so fewer than 15 tracks may come back even
  // when more exist.
  body["p_limite"] = 15;
  json rows = rpc(compte, "pub_recherche", body);
  if (!rows.is_array()) throw std::out_of_range("pub_recherche");
  std::vector<ordered_json> out;
  for (const auto& row : rows) {
    const json& kind = row.at("kind");
    if (kind.is_string() && kind.get<std::string>() == "track") out.push_back(morceau(row));
  }
  return out;
}

EnergyWindow energy_window(int heure) {
  if (heure < 3 || heure >= 23) return {7, 9};
  if (heure < 7) return {4, 7};
  return {5, 7};
}

std::vector<ordered_json> classer_suivants(const json& reponse, int heure) {
  json courant = json::object();
  if (auto it = reponse.find("courant"); it != reponse.end() && truthy(*it)) courant = *it;
  const ordered_json current_record = courant;
  const auto current_key = cle(champ(current_record, "camelot"));
  const double current_bpm = nombre(champ(current_record, "bpm"));
  const EnergyWindow window = energy_window(heure);

  struct Ranked {
    std::int64_t tenths;
    double djs;
    ordered_json record;
  };
  std::vector<Ranked> classes;
  for (const auto& row : reponse.at("lignes")) {
    ordered_json record = morceau(row);
    const double djs = nombre(champ(record, "djs"));
    // The logarithm flattens large counts: 0 gives 0, 9 gives about 9.2 and 99 about 18.4.
    double score = 4 * std::log(1 + djs);
    if (truthy(champ(record, "caisse"))) score += 40;
    // A key missing on either side leaves the score alone; it is not counted as a clash.
    if (auto cand = cle(champ(record, "camelot")); cand && current_key)
      score += transitions::key_relation(*current_key, *cand) ? 25 : -25;
    const double bpm = nombre(champ(record, "bpm"));
    if (current_bpm > 0 && bpm > 0) {
      // Half and double tempo count as matches: 87 against 174 has a gap of 0. The tolerance is 6%
      // of the current tempo: at 128 it is 7.68, so 135 gains 20 and 136 loses 20.
      double gap =
          std::min({std::abs(current_bpm - bpm * 0.5), std::abs(current_bpm - bpm), std::abs(current_bpm - bpm * 2)});
      score += gap <= 0.06 * current_bpm ? 20 : -20;
    }
    double energie = nombre(champ(record, "energie"));
    if (energie > 0) {
      // A value up to 1 is read as a 0-1 scale: 0.75 becomes 7.5. Rounding comes before scoring,
      // so the score is based on the value the record shows.
      if (energie <= 1) energie *= 10;
      energie = std::floor(energie * 10 + 0.5) / 10;
      record["energie"] = energie;
      // Distance outside the window, 0 within it. With the window 5-7, an energy of 7.5 is 0.5
      // away and loses 2.5; the loss stops at 25.
      const double distance = std::max({0.0, window.low - energie, energie - window.high});
      score += distance == 0 ? 10 : -5 * std::min(distance, 5.0);
    }
    // Whole tenths make nearly equal scores tie exactly, so that `djs` decides between them; the
    // stable sort keeps the service's order for what is still equal.
    classes.push_back({static_cast<std::int64_t>(std::floor(score * 10 + 0.5)), djs, std::move(record)});
  }
  std::stable_sort(classes.begin(), classes.end(), [](const Ranked& a, const Ranked& b) {
    if (a.tenths != b.tenths) return a.tenths > b.tenths;
    return a.djs > b.djs;
  });
  std::vector<ordered_json> out;
  out.reserve(classes.size());
  for (auto& c : classes) out.push_back(std::move(c.record));
  return out;
}

std::vector<ordered_json> suivants(compte::Compte& compte, std::int64_t tid) {
  ordered_json body = ordered_json::object();
  body["p_id"] = tid;
  json reponse = rpc(compte, "pub_suivants", body);
  // The hour affects only the energy term, yet it can reorder the same answer: an energy of 8
  // gains 10 at 23 h and loses 5 at noon.
  return classer_suivants(reponse, base::local_time::parts(std::chrono::system_clock::now()).tm_hour);
}

}  // namespace tessera::constructeur_catalogue
