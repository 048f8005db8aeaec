/*
 * Builds the answers for browsing the service, from the discovery feed to the list of follows. The
 * record pages and the search go through memo, which asks the service only when no young enough
 * answer is stored. The feed handles the cache itself, because it must report when its answer was
 * stored and whether it replaces a failed refresh. Changing a follow drops the account's stored
 * feed, so the next decouvrir asks again.
 */
#include "tessera/quillmarsh/pages.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "base/text.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/constructeur_catalogue/catalogue.hpp"

namespace tessera::quillmarsh {

namespace fs = std::filesystem;
using constructeur_catalogue::truthy;

namespace {

// Anything but an object, or an object without the name, gives one shared static null, so lookups
// chain without checks. Otherwise the reference points into `value`, which must outlive it.
const json& member(const json& value, const char* nom) {
  static const json null_json;
  if (!value.is_object()) return null_json;
  auto it = value.find(nom);
  return it == value.end() ? null_json : *it;
}

// The test reads the message text for the same two case-sensitive words as memo, so rewording
// those messages changes which failures fall back to a stored answer.
bool about_sign_in(const compte::CompteErreur& e) {
  const std::string_view m = e.what();
  return m.find("Session") != std::string_view::npos || m.find("Connecte") != std::string_view::npos;
}

ordered_json id_body(std::int64_t id) {
  ordered_json corps = ordered_json::object();
  corps["p_id"] = id;
  return corps;
}

}  // namespace

ordered_json decouvrir(compte::Compte& compte, const std::optional<fs::path>& fichier, bool actualiser,
                       const World& world) {
  const fs::path f = fichier ? *fichier : FICHIER();
  const std::string email = account_identity(&compte);
  const std::string cle = "decouvrir:" + email;
  // Read whatever its age, because the same row serves as the fresh answer and as the fallback
  // after a failure. Without an e-mail nothing is read, so a failure then reaches the caller.
  const auto stored = email.empty() ? std::nullopt : cached_answer(cle, f);
  const double now = maintenant(world);

  json reponse;
  double quand = now;
  bool hors_ligne = false;
  // A feed stored at 100 is served until just before 160 and asked for again from 160 on.
  if (!actualiser && stored && stored->first + DUREE_DECOUVRIR > now) {
    reponse = stored->second;
    quand = stored->first;
  } else {
    try {
      reponse = compte.appeler("POST", "/rest/v1/rpc/pub_accueil_perso", ordered_json::object());
      // Thrown inside the try so that an answer of the wrong shape takes the path of a failed
      // call: the stored feed if there is one, else this message.
      if (!reponse.is_object()) throw compte::CompteErreur(std::string(kNewReleasesUnavailableMessage));
      if (!email.empty()) write_cache(cle, reponse, f, world);
    } catch (const compte::CompteErreur& e) {
      const bool refused = e.http_status == 401 || e.http_status == 403;
      if (!stored || refused || about_sign_in(e)) throw;
      reponse = stored->second;
      quand = stored->first;
      hors_ligne = true;
    }
  }

  const auto list_of = [&](const char* nom) {
    const json& v = member(reponse, nom);
    return truthy(v) ? ordered_json(v) : ordered_json::array();
  };
  ordered_json styles = ordered_json::array();
  const json& prefs = member(reponse, "prefs");
  // One branch is a reference and the other a temporary, so the result is a copy, which the
  // reference keeps alive to the end of the function.
  const json& noms = truthy(prefs) ? member(prefs, "styles") : json();
  if (noms.is_array())
    for (const auto& s : noms) {
      const json& nom = member(s, "name");
      if (truthy(nom)) styles.push_back(ordered_json(nom));
    }
  const json& followed_count = member(reponse, "n_suivis");
  ordered_json out = ordered_json::object();
  out["sorties"] = list_of("sorties");
  out["suivis_mixes"] = list_of("suivis_mixes");
  out["mixes_styles"] = list_of("mixes_styles");
  out["n_suivis"] = truthy(followed_count) ? ordered_json(followed_count) : ordered_json(0);
  out["styles"] = std::move(styles);
  out["actualise_le"] = static_cast<std::int64_t>(std::trunc(quand));
  out["hors_ligne"] = hors_ligne;
  return out;
}

// memo stores every answer but null, so an empty object is kept and gives the not-found error from
// the cache until `duree` has passed, while a null is asked for again at the next call.
json rpc_cache(compte::Compte& compte, const std::string& cle, double duree, const std::string& nom,
               const ordered_json& corps, const std::optional<fs::path>& fichier, const World& world) {
  json reponse = memo(
      cle, duree, [&] { return compte.appeler("POST", "/rest/v1/rpc/" + nom, corps); }, fichier, world);
  if (!truthy(reponse)) throw compte::CompteErreur(std::string(kNotFoundMessage));
  return reponse;
}

ordered_json fiche_morceau(compte::Compte& compte, std::int64_t tid, const std::optional<fs::path>& fichier,
                           const World& world) {
  const std::string id = std::to_string(tid);
  // nouveau uses the same key, procedure and lifetime, so either function can be served by the
  // record the other stored.
  const json record = rpc_cache(compte, "morceau:" + id, DUREE_MORCEAU, "pub_morceau", id_body(tid), fichier, world);
  json purchase;
  try {
    purchase = memo(
        "achat:" + id, DUREE_MORCEAU,
        [&] { return compte.appeler("POST", "/rest/v1/rpc/pub_achat_liens", id_body(tid)); }, fichier, world);
  } catch (const compte::CompteErreur&) {
    // A page without purchase links is still a page.
  }
  // A record that is not an object (the service never sends one) has no members to give.
  ordered_json out = record.is_object() ? ordered_json(record) : ordered_json::object();
  // An ordered object keeps an existing key in its place, so erasing first is what puts "achat"
  // last.
  out.erase("achat");
  out["achat"] = truthy(purchase) ? ordered_json(purchase) : ordered_json::object();
  return out;
}

json fiche_mix(compte::Compte& compte, std::int64_t mid, const std::optional<fs::path>& fichier, const World& world) {
  return rpc_cache(compte, "mix:" + std::to_string(mid), DUREE_MIX, "pub_mix", id_body(mid), fichier, world);
}

json fiche_dj(compte::Compte& compte, std::int64_t did, const std::optional<fs::path>& fichier, const World& world) {
  return rpc_cache(compte, "dj:" + std::to_string(did), DUREE_DJ, "pub_dj", id_body(did), fichier, world);
}

ordered_json chercher_dj(compte::Compte& compte, const std::string& q, const std::optional<fs::path>& fichier,
                         const World& world) {
  const std::string cleaned = constructeur_catalogue::clean_query(q);
  ordered_json out = ordered_json::array();
  if (base::text::length(cleaned) < 2) return out;
  ordered_json corps = ordered_json::object();
  corps["p_q"] = cleaned;
  corps["p_limite"] = 20;
  // The key is lower-cased, so spellings that differ only in case share one stored answer.
  const json reponse = memo(
      "recherche:" + base::text::lower(cleaned), DUREE_RECHERCHE,
      [&] { return compte.appeler("POST", "/rest/v1/rpc/pub_recherche", corps); }, fichier, world);
  if (!reponse.is_array()) return out;
  // Filtering comes after the cache, so the stored answer keeps the other kinds too.
  for (const auto& r : reponse)
    if (member(r, "kind") == json("artist")) out.push_back(ordered_json(r));
  return out;
}

json suivis(compte::Compte& compte) {
  json reponse = compte.appeler("POST", "/rest/v1/rpc/pub_carplay_suivis", ordered_json::object());
  return truthy(reponse) ? reponse : json::array();
}

json suivre(compte::Compte& compte, std::int64_t did, bool oui, const std::optional<fs::path>& fichier) {
  if (oui) {
    ordered_json corps = ordered_json::object();
    corps["artist_id"] = did;
    try {
      compte.appeler("POST", "/rest/v1/suivis", corps);
    } catch (const compte::CompteErreur& e) {
      // 23505: the row exists already, so the DJ is followed as asked.
      if (e.pg_code != "23505") throw;
    }
  } else {
    compte.appeler("DELETE", "/rest/v1/suivis?artist_id=eq." + std::to_string(did));
  }
  // Reached only when the change was accepted or already in place. It comes before suivis, so the
  // stored feed is gone even if reading the list back fails.
  oublier("decouvrir:" + account_identity(&compte), fichier);
  return suivis(compte);
}

}  // namespace tessera::quillmarsh
