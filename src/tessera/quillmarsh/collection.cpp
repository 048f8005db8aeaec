#include "tessera/quillmarsh/collection.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include "base/jsontext.hpp"
#include "base/ordered_map.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/constructeur_catalogue/catalogue.hpp"

namespace tessera::quillmarsh {

namespace fs = std::filesystem;
using constructeur_catalogue::truthy;

namespace {

fs::path ou(const std::optional<fs::path>& fichier) { return fichier ? *fichier : FICHIER(); }

std::optional<std::string> lire_texte(const fs::path& fichier) {
  try {
    auto bytes = fsutil::read_optional(fichier);
    if (!bytes || !text::is_valid_utf8(*bytes) || !jsontext::nesting_within(*bytes)) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A positive integer that fits an id; none for anything else (reals, booleans included).
std::optional<std::int64_t> id_positif(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u == 0 || u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer() && v.get<std::int64_t>() > 0) return v.get<std::int64_t>();
  return std::nullopt;
}

// Reads the members of the top-level "correspondance" object in file order; the decoded
// tree would keep them sorted, and an ordered tree of a large collection costs a linear
// search per member.
class PairesSax : public nlohmann::json_sax<json> {
 public:
  std::vector<std::pair<std::string, std::int64_t>> paires;

  bool null() override { return valeur(json()); }
  bool boolean(bool v) override { return valeur(json(v)); }
  bool number_integer(number_integer_t v) override { return valeur(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return valeur(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return valeur(json(v)); }
  bool string(string_t& v) override { return valeur(json(v)); }
  bool binary(binary_t&) override { return valeur(json()); }
  bool start_object(std::size_t) override {
    ouvrir(true);
    return true;
  }
  bool end_object() override {
    fermer();
    return true;
  }
  bool start_array(std::size_t) override {
    ouvrir(false);
    return true;
  }
  bool end_array() override {
    fermer();
    return true;
  }
  bool key(string_t& k) override {
    if (pile_.size() == 1) haut_ = k;
    if (pile_.size() == 2) cle_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    paires.clear();
    return false;
  }

 private:
  bool dans_correspondance() const { return pile_.size() == 2 && pile_[0] && pile_[1] && dedans_; }
  bool valeur(const json& v) {
    if (dans_correspondance())
      if (auto id = id_positif(v)) paires.emplace_back(cle_, *id);
    return true;
  }
  void ouvrir(bool objet) {
    pile_.push_back(objet);
    if (pile_.size() == 2) dedans_ = haut_ == "correspondance";
  }
  void fermer() {
    if (pile_.size() == 2) dedans_ = false;
    pile_.pop_back();
  }
  std::vector<bool> pile_;
  std::string haut_;
  std::string cle_;
  bool dedans_ = false;
};

ordered_json ligne(std::size_t i, const playlists::Track& track) {
  auto [titre, remix] = separer_titre(track.title);
  ordered_json l = ordered_json::object();
  l["i"] = i;
  l["artiste"] = text::first_code_points(track.artist, kMaxTexte);
  l["titre"] = text::first_code_points(titre, kMaxTexte);
  l["remix"] = text::first_code_points(remix, kMaxTexte);
  return l;
}

// The file's text: the summary, "compte", then the correspondence, written member by member
// so that a collection of tens of thousands of tracks stays linear.
std::string texte_fichier(const ordered_json& resume, const std::string& compte,
                          const OrderedMap<std::int64_t>& corr) {
  ordered_json tete = resume;
  tete["compte"] = compte;
  std::string out = jsontext::dump(tete, jsontext::stored_ascii());
  out.pop_back();  // the closing brace
  out += ", \"correspondance\": {";
  bool premier = true;
  for (const auto& [content_id, tid] : corr) {
    if (!premier) out += ", ";
    premier = false;
    out += jsontext::dump(ordered_json(content_id), jsontext::stored_ascii());
    out += ": ";
    out += std::to_string(tid);
  }
  out += "}}";
  return out;
}

bool parle_de_connexion(const compte::CompteErreur& e) {
  const std::string_view m = e.what();
  return m.find("Session") != std::string_view::npos || m.find("Connecte") != std::string_view::npos;
}

const json& membre(const json& objet, const char* nom) {
  static const json rien;
  if (!objet.is_object()) return rien;
  auto it = objet.find(nom);
  return it == objet.end() ? rien : *it;
}

}  // namespace

json lire(const std::optional<fs::path>& fichier) {
  auto texte = lire_texte(ou(fichier));
  if (!texte) return json::object();
  json v = jsontext::parse<json>(*texte, false);
  if (v.is_discarded()) return json::object();
  return v;
}

std::vector<std::pair<std::string, std::int64_t>> correspondance(const fs::path& fichier) {
  auto texte = lire_texte(fichier);
  if (!texte) return {};
  PairesSax sax;
  try {
    if (!json::sax_parse(*texte, &sax)) return {};
  } catch (const std::exception&) {
    return {};
  }
  return std::move(sax.paires);
}

ordered_json synchroniser(compte::Compte& compte, const rekordbox::Library& library,
                          const std::optional<fs::path>& fichier, const World& world) {
  const fs::path f = ou(fichier);
  const std::string identite = qui(&compte);

  std::vector<const playlists::Track*> envoyes;
  std::vector<std::string> content_ids;
  for (const auto& [content_id, track] : library.tracks) {
    if (text::strip(track.title).empty()) continue;
    envoyes.push_back(&track);
    content_ids.push_back(content_id);
  }

  OrderedMap<std::int64_t> corr;
  for (std::size_t debut = 0; debut < envoyes.size(); debut += LOT) {
    const std::size_t fin = std::min(envoyes.size(), debut + static_cast<std::size_t>(LOT));
    ordered_json lignes = ordered_json::array();
    for (std::size_t i = debut; i < fin; ++i) lignes.push_back(ligne(i, *envoyes[i]));
    ordered_json corps = ordered_json::object();
    corps["action"] = "preparer";
    corps["operation"] = "apparier";
    corps["donnees"] = ordered_json{{"lignes", std::move(lignes)}};
    const json reponse = compte.appeler("POST", "/functions/v1/calculs", corps);
    if (!reponse.is_object() || !truthy(membre(reponse, "ok"))) {
      const json& erreur = membre(reponse, "erreur");
      throw compte::CompteErreur(erreur.is_string() && !erreur.get<std::string>().empty()
                                     ? erreur.get<std::string>()
                                     : std::string(kLectureImpossible));
    }
    const json& resultat = membre(reponse, "resultat");
    if (!resultat.is_array()) continue;
    for (const auto& row : resultat) {
      const json& i = membre(row, "i");
      const auto tid = id_positif(membre(row, "track_id"));
      if (!tid || !i.is_number_integer()) continue;
      if (i.is_number_unsigned() ? i.get<std::uint64_t>() >= envoyes.size()
                                 : (i.get<std::int64_t>() < 0 ||
                                    static_cast<std::uint64_t>(i.get<std::int64_t>()) >= envoyes.size()))
        continue;
      corr.insert_or_assign(content_ids[i.get<std::size_t>()], *tid);
    }
  }

  ordered_json ids = ordered_json::array();
  std::set<std::int64_t> vus;
  for (const auto& [content_id, tid] : corr)
    if (vus.insert(tid).second) ids.push_back(tid);
  if (ids.empty()) throw compte::CompteErreur(std::string(kAucunReconnu));

  ordered_json corps = ordered_json::object();
  corps["p_ids"] = ids;
  corps["p_source"] = "import";
  json reponse = compte.appeler("POST", "/rest/v1/rpc/pub_caisse_remplacer", corps);
  if (!reponse.is_object()) reponse = json::object();

  ordered_json resume = ordered_json::object();
  resume["quand"] = static_cast<std::int64_t>(std::floor(maintenant(world)));
  resume["total"] = envoyes.size();
  resume["reconnus"] = corr.size();
  resume["envoyes"] = reponse.contains("n") ? ordered_json(reponse["n"]) : ordered_json(ids.size());
  resume["tronque"] = truthy(membre(reponse, "tronque"));
  resume["limite"] = ordered_json(membre(reponse, "limite"));

  // Replaced through a complete temporary sibling: a crash or a full disk while writing
  // leaves the previous correspondence whole, never an empty file.
  fsutil::write_atomically(f, texte_fichier(resume, identite, corr), {},
                           world.fichiers ? *world.fichiers : fsutil::real_ops());
  oublier("a_acheter:", f);
  return resume;
}

ordered_json etat(const std::optional<fs::path>& fichier, const compte::Compte* compte) {
  const json doc = lire(fichier);
  if (!doc.is_object()) return ordered_json::object();
  if (compte) {
    const json& stocke = membre(doc, "compte");
    if (!truthy(stocke) || stocke != json(qui(compte))) return ordered_json::object();
  }
  static const std::vector<std::string> ordre = {"quand", "total", "reconnus", "envoyes", "tronque", "limite"};
  ordered_json out = ordered_json::object();
  for (const auto& nom : ordre)
    if (doc.contains(nom)) out[nom] = doc[nom];
  // Members this version does not know are given back after the known ones.
  for (const auto& [nom, valeur] : doc.items())
    if (nom != "compte" && nom != "correspondance" && !out.contains(nom)) out[nom] = valeur;
  return out;
}

Possedes possedes(const fs::path& fichier) {
  Possedes out;
  for (const auto& [content_id, tid] : correspondance(fichier)) out.emplace(tid, content_id);
  return out;
}

ordered_json marquer(const json& lignes, const Possedes& poss) {
  ordered_json out = ordered_json::array();
  if (!lignes.is_array()) return out;
  for (const auto& l : lignes) {
    if (!l.is_object()) continue;
    ordered_json copie = l;
    ordered_json possede;
    if (auto id = id_positif(membre(l, "id"))) {
      auto it = poss.find(*id);
      if (it != poss.end()) possede = it->second;
    }
    copie["possede"] = possede;
    out.push_back(std::move(copie));
  }
  return out;
}

json apres_brut(compte::Compte& compte, std::int64_t tid, const std::string& sens, const std::optional<fs::path>& fichier,
                const World& world) {
  ordered_json corps = ordered_json::object();
  corps["p_id"] = tid;
  if (!sens.empty()) corps["p_sens"] = sens;
  const std::string cle = "apres:" + std::to_string(tid) + ":" + sens;
  json reponse = memo(
      cle, DUREE_APRES, [&] { return compte.appeler("POST", "/rest/v1/rpc/pub_apres", corps); }, fichier, world);
  if (!truthy(reponse)) return json::object();
  return reponse;
}

ordered_json apres(compte::Compte& compte, const std::string& content_id, const std::optional<fs::path>& fichier,
                   const World& world) {
  const fs::path f = ou(fichier);
  const auto tid = id_positif(membre(membre(lire(f), "correspondance"), content_id.c_str()));
  if (!tid) return ordered_json{{"reconnu", false}};
  const json reponse = apres_brut(compte, *tid, "", f, world);
  ordered_json out = ordered_json::object();
  out["reconnu"] = true;
  out["id"] = *tid;
  out["lien"] = SITE() + "/morceaux/" + std::to_string(*tid);
  out["total"] = reponse.is_object() && reponse.contains("total") ? ordered_json(reponse["total"]) : ordered_json(0);
  out["visibles"] = ordered_json(membre(reponse, "visibles"));
  out["lignes"] = marquer(membre(reponse, "lignes"), possedes(f));
  return out;
}

json a_acheter(compte::Compte& compte, const std::optional<fs::path>& fichier, const World& world) {
  return memo("a_acheter:" + qui(&compte), DUREE_A_ACHETER, [&] { return a_acheter_brut(compte); }, fichier, world);
}

json a_acheter_brut(compte::Compte& compte) {
  const auto demander = [&] { return compte.appeler("POST", "/rest/v1/rpc/pub_a_acheter", ordered_json::object()); };
  json reponse;
  try {
    reponse = demander();
  } catch (const compte::CompteErreur& e) {
    if (parle_de_connexion(e)) throw;
    reponse = demander();
  }
  if (reponse.is_null()) throw compte::CompteErreur(std::string(compte::kRateMessage));
  return reponse;
}

int energie10(const json& e) {
  double x = 0;
  if (e.is_number()) {
    x = e.get<double>();
  } else if (e.is_boolean()) {
    x = e.get<bool>() ? 1.0 : 0.0;
  } else if (e.is_string()) {
    const std::string t = text::strip(e.get<std::string>());
    if (t.empty()) return 0;
    const char* debut = t.data();
    const char* fin = t.data() + t.size();
    if (*debut == '+') ++debut;
    auto [p, ec] = std::from_chars(debut, fin, x);
    if (ec != std::errc() || p != fin) return 0;
  } else {
    return 0;
  }
  if (std::isnan(x)) return 0;
  // Bounded first: an infinite or huge energy is simply the top (or the bottom) of the scale.
  const double dix = std::clamp(x * 10, -1.0, 11.0);
  return static_cast<int>(std::clamp<std::int64_t>(round_half_even(dix), 1, 10));
}

std::int64_t entier(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return 0;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) return text::parse_int(text::strip(v.get<std::string>())).value_or(0);
  return 0;
}

ordered_json enchainements(compte::Compte& compte, const std::vector<std::string>& ids,
                           const std::optional<fs::path>& fichier, const World& world) {
  const fs::path f = ou(fichier);
  const json doc = lire(f);
  const json& corr = membre(doc, "correspondance");
  ordered_json paires = ordered_json::array();
  std::int64_t connues = 0;
  std::int64_t jouees = 0;
  const std::size_t n = ids.size() < 2 ? 0 : std::min<std::size_t>(ids.size() - 1, MAX_PAIRES);
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& a = ids[k];
    const std::string& b = ids[k + 1];
    const auto ta = id_positif(membre(corr, a.c_str()));
    const auto tb = id_positif(membre(corr, b.c_str()));
    ordered_json p = ordered_json::object();
    p["de"] = a;
    p["vers"] = b;
    if (!ta || !tb) {
      p["connu"] = false;
      p["joue"] = false;
      paires.push_back(std::move(p));
      continue;
    }
    const json reponse = apres_brut(compte, *ta, "", f, world);
    const json* trouvee = nullptr;
    const json& lignes = membre(reponse, "lignes");
    if (lignes.is_array())
      for (const auto& l : lignes)
        if (id_positif(membre(l, "id")) == tb) {
          trouvee = &l;
          break;
        }
    p["connu"] = true;
    p["joue"] = trouvee != nullptr;
    p["djs"] = trouvee ? entier(membre(*trouvee, "djs")) : 0;
    p["fois"] = trouvee ? entier(membre(*trouvee, "fois")) : 0;
    ++connues;
    if (trouvee) ++jouees;
    paires.push_back(std::move(p));
  }
  ordered_json out = ordered_json::object();
  out["paires"] = std::move(paires);
  out["connues"] = connues;
  out["jouees"] = jouees;
  return out;
}

}  // namespace tessera::quillmarsh
