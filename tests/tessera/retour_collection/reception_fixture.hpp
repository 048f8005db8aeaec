// The phone fixture with what the reception adds: the collection's library identity, the
// shared rows of playlists_rekordbox and the waiting sets on the fake cloud, reference
// copies of the library's playlists, and the reception's world over the test library.
#pragma once

#include "tessera/playlist_mobile/phone_fixture.hpp"
#include "tessera/retour_collection/retour_collection.hpp"

namespace phone_testing {

namespace rc = tessera::retour_collection;

inline constexpr const char* kSets = "sets_mobile_rekordbox";

inline ordered_json morceau(const std::string& cle, const std::string& titre) {
  return {{"cle", cle}, {"titre", titre}, {"artiste", ""}, {"genre", ""}, {"bpm", 128.0}, {"energie", 0}};
}

// A phone entry; `titre` set: the phone corrected the title.
inline json phone_entry(const std::string& cle, const std::optional<std::string>& titre = std::nullopt) {
  json e = {{"cle", cle}};
  if (titre) {
    e["corriges"] = json::array({"titre"});
    e["titre"] = *titre;
  }
  return e;
}

class ReceptionLibrary : public PhoneLibrary {
 public:
  std::string lib = pm::identite_source(kUid, kDevice, "collection");
  int shared_reads = 0;  // calls of the shared-values seam

  ReceptionLibrary() { write(); }

  // The reference copy of `pid` holding `keys` (titles of the library) at `revision`.
  void share(const std::string& pid, const std::string& nom, const std::vector<std::string>& keys,
             std::int64_t revision = 1) {
    static const std::map<std::string, std::string> titles{{"1", "Un"}, {"2", "Deux"}, {"3", "Trois"}, {"4", "Quatre"}};
    ordered_json entries = ordered_json::array();
    for (const auto& k : keys) entries.push_back(morceau(k, titles.at(k)));
    pm::memoriser_base(source(pid), pid, nom, {}, entries, revision);
  }
  // A shared row of the collection for `source_id`.
  json shared_row(const std::string& source_id, json morceaux, std::int64_t revision = 2) const {
    return {{"bibliotheque", lib},  {"source", source_id},  {"noeud", 0},
            {"revision", revision}, {"proprietaire", kUid}, {"morceaux", std::move(morceaux)}};
  }
  pm::CloudCall call() {
    return [this](const std::string& m, const std::string& p, const std::optional<ordered_json>& b) {
      return account->appeler(m, p, b);
    };
  }
  rc::World reception_world() {
    rc::World w;
    w.mobile = mobile();
    w.valeurs_partagees = [this](const std::string&) {
      ++shared_reads;
      return pm::TagsCollection{};
    };
    return w;
  }
  // The library's current orders, as the catalogue gives them.
  pm::OrdresActuels current_orders() const { return {{"10", order("10")}, {"11", order("11")}, {"21", order("21")}}; }
  std::vector<std::string> requests_on(const std::string& table) const {
    std::vector<std::string> out;
    for (const auto& r : cloud.server().requests())
      if (r.path == "/rest/v1/" + table) out.push_back(r.method + " " + r.query);
    return out;
  }
};

}  // namespace phone_testing
