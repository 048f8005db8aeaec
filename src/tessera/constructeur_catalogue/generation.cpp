#include "tessera/constructeur_catalogue/generation.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <numbers>

#include "base/local_time.hpp"
#include "base/regex.hpp"
#include "tessera/compte/compte.hpp"

namespace tessera::constructeur_catalogue {

namespace {

constexpr std::string_view kBadSource = "Choisis une source pour préparer le set.";
constexpr std::string_view kBadDuration = "Choisis une durée du set.";
constexpr std::string_view kBadSlot = "Choisis une trajectoire pour le set.";
constexpr std::string_view kBadOpening = "Choisis un morceau d\u2019ouverture du catalogue.";
constexpr std::string_view kBadTempoGap = "L\u2019écart de tempo doit être 2, 4, 6 ou 10 BPM.";
constexpr std::string_view kBadKeyPreference = "Préférence de tonalité invalide.";
constexpr std::string_view kOpeningOutsideSelection = "Le morceau d\u2019ouverture doit appartenir à ta sélection.";
constexpr std::string_view kTooShort = "La durée choisie est trop courte pour conserver tous ces morceaux.";
constexpr std::string_view kBadStyle = "Choisis un style du catalogue.";
constexpr std::string_view kBadPeriod = "Choisis une période du catalogue.";
constexpr std::string_view kTrackUnavailable = "Un morceau sélectionné est indisponible dans le catalogue.";
constexpr std::string_view kChoiceDroppedTrack =
    "La proposition reçue ne conserve pas tous les morceaux de la sélection.";
constexpr std::string_view kBadOrder = "Le catalogue n\u2019a pas renvoyé l\u2019ordre demandé. Réessaie.";

// Minutes a set may last; one slot per five minutes.
constexpr std::array<std::int64_t, 5> kDurations = {60, 90, 120, 180, 200};
constexpr std::int64_t kMinutesPerSlot = 5;
// The opening track goes in front of the candidates sent to "choisir": 300 ids at most.
constexpr std::size_t kMaxCandidatesWithOpening = 300;

[[noreturn]] void refuse(std::string_view message) { throw ParametreInvalide(std::string(message)); }

// The member `name` of the body, or `fallback` when it is absent (an explicit null is a
// value of its own).
json member_or(const json& corps, const char* name, json fallback) {
  auto it = corps.find(name);
  return it == corps.end() ? fallback : *it;
}

// An integer written without fraction or exponent; true and false never are.
std::optional<std::int64_t> exact_integer(const json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

bool contains(const json& list, const json& x) { return std::find(list.begin(), list.end(), x) != list.end(); }

// The rows of a service answer that must be a list; null reads as no row.
std::vector<json> rows_of(const json& resultat, const char* operation) {
  if (resultat.is_null()) return {};
  if (!resultat.is_array()) throw std::out_of_range(std::string("resultat of ") + operation + " is not a list");
  return std::vector<json>(resultat.begin(), resultat.end());
}

std::string date_text(std::chrono::year_month_day d) {
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return out;
}

std::chrono::year_month_day local_today() { return base::local_time::date(std::chrono::system_clock::now()); }

// Months counted back keeping the day, or the last day of a shorter month.
std::chrono::year_month_day months_before(std::chrono::year_month_day d, int months) {
  const std::chrono::year_month ym = std::chrono::year_month{d.year(), d.month()} - std::chrono::months{months};
  const std::chrono::day last =
      std::chrono::year_month_day_last{ym.year(), std::chrono::month_day_last{ym.month()}}.day();
  return {ym.year(), ym.month(), std::min(d.day(), last)};
}

double warmup(double u) { return 0.08 + 0.5 * u; }
double peak(double u) {
  if (u < 0.2) return 0.62 + 0.3 * u / 0.2;
  return 0.92 - 0.06 * (0.5 - 0.5 * std::cos(4 * std::numbers::pi * (u - 0.2)));
}
double waves(double u) {
  const double s = std::sin(2 * std::numbers::pi * u);
  return 0.28 + 0.18 * u + 0.48 * s * s;
}
double final_curve(double u) { return 0.3 + 0.67 * std::pow(u, 1.4); }
double closing(double u) { return 0.85 - 0.62 * u; }

}  // namespace

const std::array<Curve, 5> COURBES = {{
    {"warmup", warmup},
    {"peak", peak},
    {"vagues", waves},
    {"final", final_curve},
    {"closing", closing},
}};

const Curve* curve_of(std::string_view nom) {
  for (const Curve& c : COURBES)
    if (c.nom == nom) return &c;
  return nullptr;
}

std::string creneau(const json& corps) {
  const json v = member_or(corps, "creneau", "peak");
  if (!v.is_string() || !curve_of(v.get<std::string>())) refuse(kBadSlot);
  return v.get<std::string>();
}

json depart(const json& corps) {
  json v = member_or(corps, "depart", nullptr);
  if (!v.is_null() && !est_id(v)) refuse(kBadOpening);
  return v;
}

ordered_json reglages(const json& corps) {
  const json tempo_gap = member_or(corps, "ecartBpmMax", nullptr);
  const json respect_keys = member_or(corps, "respectCles", false);
  if (!tempo_gap.is_null()) {
    const auto n = exact_integer(tempo_gap);
    if (!n || (*n != 2 && *n != 4 && *n != 6 && *n != 10)) refuse(kBadTempoGap);
  }
  if (!respect_keys.is_boolean()) refuse(kBadKeyPreference);
  ordered_json out = ordered_json::object();
  out["ecartBpmMax"] = tempo_gap;
  out["respectCles"] = respect_keys;
  return out;
}

std::string period_bounds(const std::string& periode, std::chrono::year_month_day today) {
  if (periode == "tout") return "|";
  int months = 0;
  if (periode == "3m") {
    months = 3;
  } else if (periode == "1an") {
    months = 12;
  } else {
    refuse(kBadPeriod);
  }
  return date_text(months_before(today, months)) + "|" + date_text(today);
}

json candidats(compte::Compte& compte, const json& corps, int n, const World& world) {
  static const base::Regex kStylePattern("[a-z0-9-]{1,100}");
  const json style = member_or(corps, "style", nullptr);
  if (!style.is_string() || !kStylePattern.fullmatch(style.get_ref<const std::string&>())) refuse(kBadStyle);
  const json periode = member_or(corps, "periode", "3m");
  if (!periode.is_string()) refuse(kBadPeriod);
  const std::string bounds = period_bounds(periode.get<std::string>(), world.today ? world.today() : local_today());
  ordered_json donnees = ordered_json::object();
  donnees["style"] = style;
  donnees["n"] = n;
  donnees["periode"] = bounds;
  return preparer(compte, "candidats", donnees);
}

ordered_json cible(std::string_view nom, std::size_t taille, const std::vector<json>& rows) {
  const Curve* curve = curve_of(nom);
  if (!curve) refuse(kBadSlot);
  std::vector<double> energies;
  for (const json& r : rows)
    if (auto it = r.find("energie"); it != r.end() && !it->is_null()) energies.push_back(it->get<double>());
  std::sort(energies.begin(), energies.end());
  ordered_json out = ordered_json::array();
  for (std::size_t i = 0; i < taille; ++i) {
    if (energies.empty()) {
      out.push_back(nullptr);
      continue;
    }
    const double u = taille > 1 ? static_cast<double>(i) / static_cast<double>(taille - 1) : 0.5;
    const double x = curve->c(u) * static_cast<double>(energies.size() - 1);
    const auto last = energies.size() - 1;
    const std::size_t lo = std::min(static_cast<std::size_t>(std::floor(x)), last);
    const std::size_t hi = std::min(static_cast<std::size_t>(std::ceil(x)), last);
    const double v = energies[lo] + (energies[hi] - energies[lo]) * (x - static_cast<double>(lo));
    out.push_back(std::floor(10 * v + 0.5) / 10);
  }
  return out;
}

namespace {

// What the body of a generation asks for, checked member by member.
struct SetRequest {
  bool selection = false;  // the set is the tracks given, in an order of the service's
  bool catalogue = false;  // drawn from the catalogue alone ("completer": the tracks given, completed)
  std::string trajectory;  // the slot name of its energy curve
  json opening;            // the opening track, or null
  ordered_json settings;   // tempo gap and key preference
  json ids;                // the tracks given
  json kept;               // the tracks the set must keep: those given and the opening track
  std::size_t n = 0;       // the set's slots
};

SetRequest read_request(const json& corps) {
  const json source = member_or(corps, "source", "catalogue");
  if (!source.is_string() || (source != "catalogue" && source != "selection" && source != "completer"))
    refuse(kBadSource);
  const std::optional<std::int64_t> duree = exact_integer(member_or(corps, "duree", 90));
  if (!duree || std::find(kDurations.begin(), kDurations.end(), *duree) == kDurations.end()) refuse(kBadDuration);
  SetRequest r;
  r.selection = source == "selection";
  r.catalogue = source == "catalogue";

  r.trajectory = creneau(corps);
  r.opening = depart(corps);
  r.settings = reglages(corps);

  r.ids = r.catalogue ? json::array() : ids_valides(member_or(corps, "ids", nullptr), r.selection ? 2 : 1);
  if (r.selection && !r.opening.is_null() && !contains(r.ids, r.opening)) refuse(kOpeningOutsideSelection);

  r.n = r.selection ? r.ids.size() : static_cast<std::size_t>(*duree / kMinutesPerSlot);
  r.kept = r.ids;
  if (!r.opening.is_null() && !contains(r.kept, r.opening)) r.kept.push_back(r.opening);
  if (r.kept.size() > r.n) refuse(kTooShort);
  return r;
}

// The rows a set is drawn from: the service's candidates (none for a selection), then
// every known row by id, a candidate's row winning over the loaded row of the same track.
struct Rows {
  std::vector<json> candidate_rows;
  json candidate_ids = json::array();
  std::map<json, json> by_id;
};

Rows load_rows(compte::Compte& compte, const json& corps, const SetRequest& r, const World& world) {
  Rows rows;
  if (!r.selection) {
    rows.candidate_rows = rows_of(candidats(compte, corps, static_cast<int>(r.n), world), "candidats");
  }
  for (const json& row : rows.candidate_rows) rows.candidate_ids.push_back(row.at("id"));

  json to_load = r.ids;
  if (!r.opening.is_null() && !contains(r.ids, r.opening) && !contains(rows.candidate_ids, r.opening))
    to_load.push_back(r.opening);
  std::vector<json> loaded;
  if (!to_load.empty()) {
    ordered_json donnees = ordered_json::object();
    donnees["ids"] = to_load;
    loaded = rows_of(preparer(compte, "morceaux", donnees), "morceaux");
  }
  for (const json& row : loaded) rows.by_id[row.at("id")] = row;
  for (const json& row : rows.candidate_rows) rows.by_id[row.at("id")] = row;
  for (const json& id : r.kept)
    if (!rows.by_id.count(id)) throw compte::CompteErreur(std::string(kTrackUnavailable));
  return rows;
}

// The service's choice ("choisir" from the catalogue, "completer" around the tracks
// given) among the candidates, the opening track sent first when it is not one of them.
std::vector<json> service_choice(compte::Compte& compte, const SetRequest& r, const Rows& rows,
                                 const ordered_json& targets) {
  json sent = rows.candidate_ids;
  if (!r.opening.is_null() && !contains(rows.candidate_ids, r.opening) && !contains(r.ids, r.opening)) {
    sent = json::array({r.opening});
    for (std::size_t i = 0; i < rows.candidate_ids.size() && sent.size() < kMaxCandidatesWithOpening; ++i)
      sent.push_back(rows.candidate_ids[i]);
  }
  const char* operation = r.catalogue ? "choisir" : "completer";
  ordered_json donnees = ordered_json::object();
  donnees["morceaux"] = r.ids;
  donnees["candidats"] = sent;
  donnees["n"] = r.n;
  donnees["cible"] = targets;
  donnees["depart"] = r.opening;
  return rows_of(preparer(compte, operation, donnees), operation);
}

// The chosen tracks in the service's order ("ordonner"), which must be a full order of
// them beginning with the opening track.
std::vector<ordered_json> ordered_set(compte::Compte& compte, const SetRequest& r, const std::vector<json>& chosen,
                                      const json& chosen_ids, const ordered_json& targets) {
  ordered_json donnees = ordered_json::object();
  donnees["morceaux"] = chosen_ids;
  ordered_json first_targets = ordered_json::array();
  for (std::size_t i = 0; i < chosen.size() && i < targets.size(); ++i) first_targets.push_back(targets[i]);
  donnees["cible"] = first_targets;
  donnees["depart"] = r.opening;
  donnees["ecartBpmMax"] = r.settings["ecartBpmMax"];
  donnees["respectCles"] = r.settings["respectCles"];
  const json resultat = preparer(compte, "ordonner", donnees);
  json ordre = json::array();
  if (resultat.is_object())
    if (auto it = resultat.find("ordre"); it != resultat.end() && truthy(*it)) ordre = *it;

  // Positions must be a full order of the chosen tracks; anything else (a position given
  // twice, one missing, a value that is no position) is an answer we cannot apply.
  std::vector<std::size_t> positions;
  bool full = ordre.is_array() && ordre.size() == chosen.size();
  if (full) {
    std::vector<bool> seen(chosen.size(), false);
    for (const json& p : ordre) {
      const auto i = exact_integer(p);
      if (!i || *i < 0 || static_cast<std::size_t>(*i) >= chosen.size() || seen[static_cast<std::size_t>(*i)]) {
        full = false;
        break;
      }
      seen[static_cast<std::size_t>(*i)] = true;
      positions.push_back(static_cast<std::size_t>(*i));
    }
  }
  if (!full || (!r.opening.is_null() && chosen_ids[positions.front()] != r.opening))
    throw compte::CompteErreur(std::string(kBadOrder));
  std::vector<ordered_json> out;
  for (std::size_t p : positions) out.push_back(morceau(chosen[p]));
  return out;
}

}  // namespace

std::vector<ordered_json> generer(compte::Compte& compte, const json& corps, const World& world) {
  const SetRequest r = read_request(corps);
  const Rows rows = load_rows(compte, corps, r, world);
  std::vector<json> known;
  known.reserve(rows.by_id.size());
  for (const auto& [id, row] : rows.by_id) known.push_back(row);
  const ordered_json targets = cible(r.trajectory, std::min(r.n, rows.by_id.size()), known);

  std::vector<json> chosen;
  if (r.selection) {
    for (const json& id : r.ids) chosen.push_back(rows.by_id.at(id));
  } else {
    if (rows.by_id.empty()) return {};
    chosen = service_choice(compte, r, rows, targets);
  }

  json chosen_ids = json::array();
  for (const json& row : chosen) chosen_ids.push_back(row.at("id"));
  for (const json& id : r.kept)
    if (!contains(chosen_ids, id)) throw compte::CompteErreur(std::string(kChoiceDroppedTrack));

  if (chosen.size() <= 1) {
    std::vector<ordered_json> out;
    for (const json& row : chosen) out.push_back(morceau(row));
    return out;
  }
  return ordered_set(compte, r, chosen, chosen_ids, targets);
}

}  // namespace tessera::constructeur_catalogue
