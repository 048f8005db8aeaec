/*
 * Sends the whole tracklist in one request, each line carrying its index, then uses the indexes in
 * the answer to tie catalogue ids back to lines. apparier copies the texts of the result from what
 * it sent, cuts included, not from its input. It also uses value_text to turn the service's error
 * value into exception text.
 */
#include "tessera/catalogue_fichiers/appariement.hpp"

#include <nlohmann/json.hpp>

#include <map>

#include "base/jsontext.hpp"
#include "base/text.hpp"
#include "tessera/compte/compte.hpp"

namespace tessera::catalogue_fichiers {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

std::string value_text(const json& value) {
  if (!truthy(value)) return "";
  if (value.is_string()) return value.get<std::string>();
  // False has already returned as empty text above, so only true gets here.
  if (value.is_boolean()) return "True";
  return base::jsontext::dump(value, base::jsontext::stored_utf8());
}

MatchResult apparier(const std::vector<TracklistTrack>& lignes, compte::Compte& compte) {
  ordered_json sent = ordered_json::array();
  for (std::size_t i = 0; i < lignes.size(); ++i) {
    ordered_json line = ordered_json::object();
    line["artiste"] = base::text::first_code_points(lignes[i].artiste, kMaxMember);
    line["titre"] = base::text::first_code_points(lignes[i].titre, kMaxMember);
    line["remix"] = base::text::first_code_points(lignes[i].remix, kMaxMember);
    line["i"] = i;
    sent.push_back(std::move(line));
  }
  ordered_json corps = ordered_json::object();
  corps["action"] = "preparer";
  corps["operation"] = "apparier";
  corps["donnees"] = ordered_json{{"lignes", sent}};
  json reponse = compte.appeler("POST", "/functions/v1/calculs", corps);
  // A null answer becomes an empty object, whose missing "ok" then raises CompteErreur below.
  if (reponse.is_null()) reponse = json::object();
  const auto member = [&](const char* name) { return reponse.is_object() && reponse.contains(name) ? reponse[name] : json(); };
  if (!truthy(member("ok"))) {
    const json erreur = member("erreur");
    throw compte::CompteErreur(truthy(erreur) ? value_text(erreur) : std::string(kMatchFailedMessage));
  }
  // Keyed by position: whatever the order of the answer, the map restores the request's order, and
  // a position given twice keeps its last id.
  std::map<std::size_t, json> found_by_position;
  const json resultat = member("resultat");
  if (resultat.is_array()) {
    for (const auto& entry : resultat) {
      if (!entry.is_object() || !entry.contains("track_id") || !truthy(entry["track_id"])) continue;
      // An entry without a usable position is malformed: it matches nothing.
      const auto& i = entry.contains("i") ? entry["i"] : json();
      if (!i.is_number_integer() || i.get<std::int64_t>() < 0) continue;
      const auto at = i.get<std::uint64_t>();
      // The positions kept here index sent below, so one at or past the line count has to be
      // dropped.
      if (at >= lignes.size()) continue;
      found_by_position[static_cast<std::size_t>(at)] = entry["track_id"];
    }
  }
  MatchResult out;
  for (const auto& [i, id] : found_by_position) {
    out.morceaux.push_back(MatchedTrack{
        id.dump(), TracklistTrack{sent[i]["artiste"].get<std::string>(), sent[i]["titre"].get<std::string>(),
                                  sent[i]["remix"].get<std::string>()}});
  }
  // Distinct positions count: with 5 lines and entries for 0, 3 and 3, two are matched and 3 are
  // absent.
  out.absents = static_cast<std::int64_t>(lignes.size() - found_by_position.size());
  return out;
}

}  // namespace tessera::catalogue_fichiers
