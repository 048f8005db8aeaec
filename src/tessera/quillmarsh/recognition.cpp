#include "tessera/quillmarsh/recognition.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/jsontext.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/constructeur_catalogue/catalogue.hpp"
#include "tessera/quillmarsh/collection.hpp"

namespace tessera::quillmarsh {

namespace fs = std::filesystem;
using constructeur_catalogue::truthy;

namespace {

const json& membre(const json& objet, const char* nom) {
  static const json rien;
  if (!objet.is_object()) return rien;
  auto it = objet.find(nom);
  return it == objet.end() ? rien : *it;
}

const ordered_json& membre(const ordered_json& objet, const char* nom) {
  static const ordered_json rien;
  if (!objet.is_object()) return rien;
  auto it = objet.find(nom);
  return it == objet.end() ? rien : *it;
}

std::optional<std::int64_t> id_positif(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u == 0 || u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer() && v.get<std::int64_t>() > 0) return v.get<std::int64_t>();
  return std::nullopt;
}

// A value of the service as a number: numbers as they are, decimal texts read; else 0.
double reel(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string t = text::strip(v.get<std::string>());
    double x = 0;
    const char* debut = t.data();
    if (!t.empty() && *debut == '+') ++debut;
    auto [p, ec] = std::from_chars(debut, t.data() + t.size(), x);
    if (ec == std::errc() && p == t.data() + t.size()) return x;
  }
  return 0.0;
}

// A member the record gives as it stands when truthy, else the empty text.
ordered_json texte_ou_vide(const json& v) { return truthy(v) ? ordered_json(v) : ordered_json(""); }

std::string exemple_de(const json& row) {
  std::vector<std::string> parts;
  for (const char* nom : {"artistes", "titre"}) {
    const json& v = membre(row, nom);
    if (v.is_string() && !v.get<std::string>().empty()) parts.push_back(v.get<std::string>());
  }
  if (parts.size() == 2) return parts[0] + " \u2013 " + parts[1];
  return parts.empty() ? std::string() : parts[0];
}

double nombre(const ordered_json& v) {
  if (v.is_number()) return v.get<double>();
  return 0.0;
}

}  // namespace

std::string cle_reconnaissance(const std::string& artiste, const std::string& titre) {
  const ordered_json paire = ordered_json::array({text::casefold(text::strip(artiste)), text::casefold(text::strip(titre))});
  return "apparier:" + jsontext::dump(paire, jsontext::stored_utf8());
}

std::optional<std::int64_t> reconnaitre(compte::Compte& compte, const std::string& artiste, const std::string& titre,
                                        const std::optional<fs::path>& fichier, const World& world) {
  const fs::path f = fichier ? *fichier : FICHIER();
  const std::string cle = cle_reconnaissance(artiste, titre);
  if (auto trouve = lire_cache(cle, std::nullopt, f, world)) {
    if (auto id = id_positif(*trouve)) return id;
    return std::nullopt;
  }
  if (lire_cache(cle + ":non", DUREE_NON_RECONNU, f, world)) return std::nullopt;
  const auto id = reconnaitre_brut(compte, artiste, titre);
  if (id)
    ecrire_cache(cle, *id, f, world);
  else
    ecrire_cache(cle + ":non", 0, f, world);
  return id;
}

std::optional<std::int64_t> reconnaitre_brut(compte::Compte& compte, const std::string& artiste,
                                             const std::string& titre) {
  const auto [base, remix] = separer_titre(titre);
  ordered_json ligne = ordered_json::object();
  ligne["i"] = 0;
  ligne["artiste"] = text::first_code_points(artiste, kMaxTexte);
  ligne["titre"] = text::first_code_points(base, kMaxTexte);
  ligne["remix"] = text::first_code_points(remix, kMaxTexte);
  ordered_json corps = ordered_json::object();
  corps["action"] = "preparer";
  corps["operation"] = "apparier";
  corps["donnees"] = ordered_json{{"lignes", ordered_json::array({ligne})}};
  const json reponse = compte.appeler("POST", "/functions/v1/calculs", corps);
  if (!reponse.is_object() || !truthy(membre(reponse, "ok"))) {
    const json& erreur = membre(reponse, "erreur");
    throw compte::CompteErreur(erreur.is_string() && !erreur.get<std::string>().empty() ? erreur.get<std::string>()
                                                                                         : std::string(kNonReconnu));
  }
  const json& resultat = membre(reponse, "resultat");
  if (!resultat.is_array()) return std::nullopt;
  for (const auto& row : resultat) {
    const json& i = membre(row, "i");
    if (!i.is_number_integer() || i.get<std::int64_t>() != 0) continue;
    if (auto id = id_positif(membre(row, "track_id"))) return id;
  }
  return std::nullopt;
}

ordered_json nouveau(compte::Compte& compte, const std::string& artiste, const std::string& titre,
                     const playlists::MembershipMap& memberships, const std::set<std::string>& targets,
                     const std::map<std::string, std::string>& noms, const std::optional<fs::path>& fichier,
                     const World& world) {
  const ordered_json non_reconnu = {{"reconnu", false}};
  if (text::strip(artiste).empty() || text::strip(titre).empty()) return non_reconnu;
  const fs::path f = fichier ? *fichier : FICHIER();
  const auto id = reconnaitre(compte, artiste, titre, f, world);
  if (!id) return non_reconnu;

  ordered_json corps = ordered_json::object();
  corps["p_id"] = *id;
  json faits = memo(
      "morceau:" + std::to_string(*id), DUREE_MORCEAU,
      [&] { return compte.appeler("POST", "/rest/v1/rpc/pub_morceau", corps); }, f, world);
  if (!truthy(faits) || !faits.is_object()) faits = json::object();
  const json avant = apres_brut(compte, *id, "prev", f, world);

  std::unordered_map<std::int64_t, std::vector<std::string>> locales;
  for (const auto& [content_id, tid] : correspondance(f)) locales[tid].push_back(content_id);

  std::vector<ordered_json> propositions;
  std::unordered_map<std::string, std::size_t> rang;
  const json& lignes = membre(avant, "lignes");
  if (lignes.is_array()) {
    for (const auto& row : lignes) {
      if (!row.is_object()) continue;
      const auto tid = id_positif(membre(row, "id"));
      if (!tid) continue;
      auto copies = locales.find(*tid);
      if (copies == locales.end()) continue;
      // One row counts once per playlist, however many local copies the playlist holds.
      std::vector<std::string> dans;
      for (const auto& content_id : copies->second) {
        const auto* ids = memberships.find(content_id);
        if (!ids) continue;
        for (const auto& pid : *ids)
          if (targets.count(pid) && std::find(dans.begin(), dans.end(), pid) == dans.end()) dans.push_back(pid);
      }
      for (const auto& pid : dans) {
        auto [it, neuf] = rang.emplace(pid, propositions.size());
        if (neuf) {
          auto nom = noms.find(pid);
          ordered_json p = ordered_json::object();
          p["playlist_id"] = pid;
          p["name"] = nom != noms.end() ? nom->second : pid;
          p["morceaux"] = 0;
          p["sets"] = 0;
          p["exemple"] = "";
          propositions.push_back(std::move(p));
        }
        ordered_json& p = propositions[it->second];
        p["morceaux"] = p["morceaux"].get<std::int64_t>() + 1;
        p["sets"] = p["sets"].get<std::int64_t>() + entier(membre(row, "fois"));
        if (p["exemple"].get<std::string>().empty()) p["exemple"] = exemple_de(row);
      }
    }
  }
  std::stable_sort(propositions.begin(), propositions.end(), [](const ordered_json& a, const ordered_json& b) {
    const auto ka = std::make_pair(a["morceaux"].get<std::int64_t>(), a["sets"].get<std::int64_t>());
    const auto kb = std::make_pair(b["morceaux"].get<std::int64_t>(), b["sets"].get<std::int64_t>());
    return ka > kb;
  });

  const json& brute = membre(faits, "analyse");
  const json analyse = truthy(brute) && brute.is_object() ? brute : json::object();
  const double bpm = reel(membre(analyse, "bpm"));
  ordered_json record = ordered_json::object();
  record["reconnu"] = true;
  record["id"] = *id;
  record["lien"] = SITE() + "/morceaux/" + std::to_string(*id);
  record["style"] = texte_ou_vide(membre(faits, "style"));
  record["djs"] = entier(membre(faits, "djs"));
  record["bpm"] = std::isfinite(bpm) ? bpm : 0.0;
  record["cle"] = texte_ou_vide(membre(analyse, "cle"));
  record["energie"] = energie10(membre(analyse, "energie"));
  record["cover"] = texte_ou_vide(membre(faits, "cover"));
  record["playlists"] = propositions;
  return record;
}

ordered_json suite_par_titre(compte::Compte& compte, const std::string& artiste, const std::string& titre,
                             const World& world) {
  const auto id = reconnaitre(compte, artiste, titre, std::nullopt, world);
  if (!id) return ordered_json::array();
  const json lignes = membre(apres_brut(compte, *id, "", std::nullopt, world), "lignes");
  return lignes.is_array() ? ordered_json(lignes) : ordered_json::array();
}

Classement classer(const std::vector<ordered_json>& locales, const ordered_json& qm_playlists, const Seuils& seuils) {
  // The service's playlists that hold at least one track, by id, in their first order.
  std::vector<ordered_json> service;
  std::unordered_map<std::string, std::size_t> service_rang;
  if (qm_playlists.is_array()) {
    for (const auto& r : qm_playlists) {
      const ordered_json& m = membre(r, "morceaux");
      if (!m.is_number() || m.get<double>() == 0) continue;
      const std::string pid = membre(r, "playlist_id").is_string() ? r["playlist_id"].get<std::string>()
                                                                    : jsontext::dump(membre(r, "playlist_id"), {});
      auto [it, neuf] = service_rang.emplace(pid, service.size());
      if (neuf)
        service.push_back(r);
      else
        service[it->second] = r;
    }
  }
  double total_qm = 0;
  for (const auto& r : service) total_qm += r["morceaux"].get<double>();

  std::vector<ordered_json> table;
  std::unordered_map<std::string, std::size_t> table_rang;
  const auto id_de = [](const ordered_json& p) {
    const ordered_json& v = membre(p, "playlist_id");
    return v.is_string() ? v.get<std::string>() : jsontext::dump(v, {});
  };
  for (const auto& p : locales) {
    auto [it, neuf] = table_rang.emplace(id_de(p), table.size());
    if (neuf)
      table.push_back(p);
    else
      table[it->second] = p;
  }
  for (const auto& r : service) {
    const std::string pid = id_de(r);
    if (table_rang.count(pid)) continue;
    ordered_json p = ordered_json::object();
    p["playlist_id"] = r["playlist_id"];
    p["name"] = truthy(membre(r, "name")) ? r["name"] : r["playlist_id"];
    p["share"] = 0.0;
    p["examples"] = ordered_json::array();
    p["voisins"] = 0;
    table_rang.emplace(pid, table.size());
    table.push_back(std::move(p));
  }

  for (auto& p : table) {
    auto s = service_rang.find(id_de(p));
    const ordered_json* r = s == service_rang.end() ? nullptr : &service[s->second];
    const double part_qm = r && total_qm != 0 ? (*r)["morceaux"].get<double>() / total_qm : 0.0;
    p["qm_morceaux"] = r ? (*r)["morceaux"] : ordered_json(0);
    p["qm_sets"] = r && r->contains("sets") ? (*r)["sets"] : ordered_json(0);
    p["qm_exemple"] = r && r->contains("exemple") ? (*r)["exemple"] : ordered_json("");
    const double share = nombre(membre(p, "share"));
    const double score = total_qm != 0 ? POIDS_LOCAL * share + POIDS_QM * part_qm : share;
    p["score"] = round_half_even(score, 3);
  }
  std::stable_sort(table.begin(), table.end(), [](const ordered_json& a, const ordered_json& b) {
    const double sa = a["score"].get<double>();
    const double sb = b["score"].get<double>();
    if (sa != sb) return sa > sb;
    return nombre(membre(a, "share")) > nombre(membre(b, "share"));
  });

  Classement out;
  if (table.empty()) return out;
  const ordered_json& premier = table[0];
  const double score1 = premier["score"].get<double>();
  const double share1 = nombre(membre(premier, "share"));
  const double qm1 = nombre(membre(premier, "qm_morceaux"));
  const bool nette = score1 >= seuils.seuil && (table.size() < 2 || score1 >= seuils.avance * table[1]["score"].get<double>());
  bool meme = false;
  if (total_qm != 0) {
    const ordered_json* plus = &service[0];
    for (const auto& r : service)
      if (r["morceaux"].get<double>() > (*plus)["morceaux"].get<double>()) plus = &r;
    meme = id_de(*plus) == id_de(premier) && share1 >= 1.0 / 3.0 && qm1 >= 2;
  }
  const bool appuis = total_qm == 0 || (share1 >= 0.2 && qm1 >= 1);
  out.sur = (nette && appuis) || meme;
  out.propositions = std::move(table);
  return out;
}

}  // namespace tessera::quillmarsh
