/*
 * Finds the catalogue id of a track from its artist and title, and uses what DJs played around
 * that track to suggest playlists for it. reconnaitre answers from the cache or through
 * reconnaitre_raw, and nouveau and suite_par_titre start from the id it gives. nouveau turns the
 * tracks played before the new one into counts per playlist, by way of the collection file and the
 * playlist memberships. classer asks neither service nor cache: it blends local shares with counts
 * of the form nouveau produces and decides whether the first playlist is a sure choice.
 */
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

const json& member(const json& value, const char* nom) {
  static const json null_json;
  if (!value.is_object()) return null_json;
  auto it = value.find(nom);
  return it == value.end() ? null_json : *it;
}

const ordered_json& member(const ordered_json& value, const char* nom) {
  static const ordered_json null_json;
  if (!value.is_object()) return null_json;
  auto it = value.find(nom);
  return it == value.end() ? null_json : *it;
}

// The JSON parser stores non-negative integers as unsigned, hence the first branch; a value above
// the signed maximum is refused because the cast could not hold it. Zero, negatives, fractions,
// booleans and texts give none.
std::optional<std::int64_t> positive_id(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u == 0 || u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer() && v.get<std::int64_t>() > 0) return v.get<std::int64_t>();
  return std::nullopt;
}

// A value of the service as a number: numbers as they are, decimal texts read; else 0.
double number_of(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string t = base::text::strip(v.get<std::string>());
    double x = 0;
    const char* debut = t.data();
    // from_chars does not accept a leading plus sign, so it is skipped by hand.
    if (!t.empty() && *debut == '+') ++debut;
    auto [p, ec] = std::from_chars(debut, t.data() + t.size(), x);
    // The whole text must be consumed: "128.5" gives 128.5, but "128 bpm" gives 0.
    if (ec == std::errc() && p == t.data() + t.size()) return x;
  }
  return 0.0;
}

// A member the record gives as it stands when truthy, else the empty text.
ordered_json text_or_empty(const json& v) { return truthy(v) ? ordered_json(v) : ordered_json(""); }

// Joins artist and title with a dash when both are non-empty texts, else gives the one that is, or
// an empty text.
std::string example_of(const json& row) {
  std::vector<std::string> parts;
  for (const char* nom : {"artistes", "titre"}) {
    const json& v = member(row, nom);
    if (v.is_string() && !v.get<std::string>().empty()) parts.push_back(v.get<std::string>());
  }
  if (parts.size() == 2) return parts[0] + " \u2013 " + parts[1];
  return parts.empty() ? std::string() : parts[0];
}

// Unlike number_of, this does not read texts: a share given as "0.5" counts as 0.
double nombre(const ordered_json& v) {
  if (v.is_number()) return v.get<double>();
  return 0.0;
}

}  // namespace

// Dumping the pair as a JSON array keeps the border between artist and title, so "a b" with "c"
// and "a" with "b c" get different keys. Outer spaces and case do not matter.
std::string recognition_key(const std::string& artiste, const std::string& titre) {
  const ordered_json pair =
      ordered_json::array({base::text::casefold(base::text::strip(artiste)), base::text::casefold(base::text::strip(titre))});
  return "apparier:" + base::jsontext::dump(pair, base::jsontext::stored_utf8());
}

// A match and a miss live under two keys: the match is used at any age, the miss only for
// DUREE_NON_RECONNU. An error from the service passes through before either is written, so a
// failure is never remembered as a miss.
std::optional<std::int64_t> reconnaitre(compte::Compte& compte, const std::string& artiste, const std::string& titre,
                                        const std::optional<fs::path>& fichier, const World& world) {
  const fs::path f = fichier ? *fichier : FICHIER();
  const std::string cle = recognition_key(artiste, titre);
  if (auto hit = read_cache(cle, std::nullopt, f, world)) {
    // A stored value that is not a usable id counts as not recognised, and the service is not
    // asked.
    if (auto id = positive_id(*hit)) return id;
    return std::nullopt;
  }
  // Only the presence of this row matters; the 0 stored in it is never looked at. The key before
  // the suffix ends with the array's closing bracket, so it cannot equal another track's key.
  if (read_cache(cle + ":non", DUREE_NON_RECONNU, f, world)) return std::nullopt;
  const auto id = reconnaitre_raw(compte, artiste, titre);
  if (id)
    write_cache(cle, *id, f, world);
  else
    write_cache(cle + ":non", 0, f, world);
  return id;
}

std::optional<std::int64_t> reconnaitre_raw(compte::Compte& compte, const std::string& artiste,
                                            const std::string& titre) {
  // "Song (Extended Mix)" is sent as title "Song" and version "Extended Mix"; a title without such
  // a label goes with an empty version.
  const auto [base, remix] = separer_titre(titre);
  ordered_json line = ordered_json::object();
  line["i"] = 0;
  line["artiste"] = base::text::first_code_points(artiste, kMaxTextLength);
  line["titre"] = base::text::first_code_points(base, kMaxTextLength);
  line["remix"] = base::text::first_code_points(remix, kMaxTextLength);
  ordered_json corps = ordered_json::object();
  corps["action"] = "preparer";
  corps["operation"] = "apparier";
  corps["donnees"] = ordered_json{{"lignes", ordered_json::array({line})}};
  const json reponse = compte.appeler("POST", "/functions/v1/calculs", corps);
  // A refusal throws, with the service's own text when it gives one. An accepted answer without a
  // usable row returns none instead, which reconnaitre then stores as a miss.
  if (!reponse.is_object() || !truthy(member(reponse, "ok"))) {
    const json& erreur = member(reponse, "erreur");
    throw compte::CompteErreur(erreur.is_string() && !erreur.get<std::string>().empty()
                                   ? erreur.get<std::string>()
                                   : std::string(kNotRecognisedMessage));
  }
  const json& resultat = member(reponse, "resultat");
  if (!resultat.is_array()) return std::nullopt;
  for (const auto& row : resultat) {
    const json& i = member(row, "i");
    // One line was sent, numbered 0, so rows carrying another number or none are passed over.
    if (!i.is_number_integer() || i.get<std::int64_t>() != 0) continue;
    if (auto id = positive_id(member(row, "track_id"))) return id;
  }
  return std::nullopt;
}

ordered_json nouveau(compte::Compte& compte, const std::string& artiste, const std::string& titre,
                     const playlists::MembershipMap& memberships, const std::set<std::string>& targets,
                     const std::map<std::string, std::string>& noms, const std::optional<fs::path>& fichier,
                     const World& world) {
  const ordered_json not_recognised = {{"reconnu", false}};
  // A blank artist or title ends here, before the cache or the service is consulted.
  if (base::text::strip(artiste).empty() || base::text::strip(titre).empty()) return not_recognised;
  const fs::path f = fichier ? *fichier : FICHIER();
  const auto id = reconnaitre(compte, artiste, titre, f, world);
  if (!id) return not_recognised;

  ordered_json corps = ordered_json::object();
  corps["p_id"] = *id;
  json facts = memo(
      "morceau:" + std::to_string(*id), DUREE_MORCEAU,
      [&] { return compte.appeler("POST", "/rest/v1/rpc/pub_morceau", corps); }, f, world);
  // With an empty object in place of an unusable answer, the lookups below give nulls and the
  // record gets its empty texts and zeros.
  if (!truthy(facts) || !facts.is_object()) facts = json::object();
  const json avant = apres_raw(compte, *id, "prev", f, world);

  // Keeps every local copy of a catalogue track, where possedes keeps only the first, because each
  // copy may sit in different playlists.
  std::unordered_map<std::int64_t, std::vector<std::string>> locales;
  for (const auto& [content_id, tid] : correspondence(f)) locales[tid].push_back(content_id);

  std::vector<ordered_json> propositions;
  std::unordered_map<std::string, std::size_t> rank;
  const json& lignes = member(avant, "lignes");
  if (lignes.is_array()) {
    for (const auto& row : lignes) {
      if (!row.is_object()) continue;
      const auto tid = positive_id(member(row, "id"));
      if (!tid) continue;
      auto copies = locales.find(*tid);
      if (copies == locales.end()) continue;
      // One row counts once per playlist, however many local copies the playlist holds.
      std::vector<std::string> containing;
      for (const auto& content_id : copies->second) {
        const auto* ids = memberships.find(content_id);
        if (!ids) continue;
        for (const auto& pid : *ids)
          if (targets.count(pid) && std::find(containing.begin(), containing.end(), pid) == containing.end())
            containing.push_back(pid);
      }
      for (const auto& pid : containing) {
        // `rank` holds positions in `propositions`, which stay valid as the vector grows; the sort
        // further down breaks them, so it must come after the last use.
        auto [it, inserted] = rank.emplace(pid, propositions.size());
        if (inserted) {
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
        // Two rows with "fois" 3 and 5 whose tracks are both in a playlist give it "morceaux" 2
        // and "sets" 8.
        p["morceaux"] = p["morceaux"].get<std::int64_t>() + 1;
        p["sets"] = p["sets"].get<std::int64_t>() + count_of(member(row, "fois"));
        if (p["exemple"].get<std::string>().empty()) p["exemple"] = example_of(row);
      }
    }
  }
  // The number of tracks decides first and the sets only break ties: 2 tracks with 1 set come
  // before 1 track with 50. Full ties keep the order of first appearance.
  std::stable_sort(propositions.begin(), propositions.end(), [](const ordered_json& a, const ordered_json& b) {
    const auto ka = std::make_pair(a["morceaux"].get<std::int64_t>(), a["sets"].get<std::int64_t>());
    const auto kb = std::make_pair(b["morceaux"].get<std::int64_t>(), b["sets"].get<std::int64_t>());
    return ka > kb;
  });

  const json& raw_analysis = member(facts, "analyse");
  const json analyse = truthy(raw_analysis) && raw_analysis.is_object() ? raw_analysis : json::object();
  const double bpm = number_of(member(analyse, "bpm"));
  ordered_json record = ordered_json::object();
  record["reconnu"] = true;
  record["id"] = *id;
  record["lien"] = SITE() + "/morceaux/" + std::to_string(*id);
  record["style"] = text_or_empty(member(facts, "style"));
  record["djs"] = count_of(member(facts, "djs"));
  // number_of can read texts such as "inf" or "nan", which JSON cannot carry as numbers, so they
  // become 0.
  record["bpm"] = std::isfinite(bpm) ? bpm : 0.0;
  record["cle"] = text_or_empty(member(analyse, "cle"));
  record["energie"] = energie10(member(analyse, "energie"));
  record["cover"] = text_or_empty(member(facts, "cover"));
  record["playlists"] = propositions;
  return record;
}

ordered_json suite_par_titre(compte::Compte& compte, const std::string& artiste, const std::string& titre,
                             const World& world) {
  const auto id = reconnaitre(compte, artiste, titre, std::nullopt, world);
  if (!id) return ordered_json::array();
  // Must be a copy: member returns a reference into the temporary answer, which is gone at the end
  // of this statement.
  const json lignes = member(apres_raw(compte, *id, "", std::nullopt, world), "lignes");
  return lignes.is_array() ? ordered_json(lignes) : ordered_json::array();
}

// Merges both sources into one table by playlist id, scores each row, sorts, then judges the first
// row against the second and against the service's own favourite.
Ranking classer(const std::vector<ordered_json>& locales, const ordered_json& qm_playlists, const Thresholds& seuils) {
  // The service's playlists that hold at least one track, by id, in their first order.
  std::vector<ordered_json> service;
  std::unordered_map<std::string, std::size_t> service_rank;
  if (qm_playlists.is_array()) {
    for (const auto& r : qm_playlists) {
      const ordered_json& m = member(r, "morceaux");
      if (!m.is_number() || m.get<double>() == 0) continue;
      const std::string pid = member(r, "playlist_id").is_string() ? r["playlist_id"].get<std::string>()
                                                                   : base::jsontext::dump(member(r, "playlist_id"), {});
      auto [it, inserted] = service_rank.emplace(pid, service.size());
      // For a repeated id the later row replaces the earlier one but keeps its position; the local
      // rows below follow the same rule.
      if (inserted)
        service.push_back(r);
      else
        service[it->second] = r;
    }
  }
  double total_qm = 0;
  for (const auto& r : service) total_qm += r["morceaux"].get<double>();

  std::vector<ordered_json> table;
  std::unordered_map<std::string, std::size_t> table_rank;
  const auto id_of = [](const ordered_json& p) {
    const ordered_json& v = member(p, "playlist_id");
    return v.is_string() ? v.get<std::string>() : base::jsontext::dump(v, {});
  };
  for (const auto& p : locales) {
    auto [it, inserted] = table_rank.emplace(id_of(p), table.size());
    if (inserted)
      table.push_back(p);
    else
      table[it->second] = p;
  }
  // Playlists known only to the service join after the local ones with a share of 0, so they can
  // score on the service's part alone.
  for (const auto& r : service) {
    const std::string pid = id_of(r);
    if (table_rank.count(pid)) continue;
    ordered_json p = ordered_json::object();
    p["playlist_id"] = r["playlist_id"];
    p["name"] = truthy(member(r, "name")) ? r["name"] : r["playlist_id"];
    p["share"] = 0.0;
    p["examples"] = ordered_json::array();
    p["voisins"] = 0;
    table_rank.emplace(pid, table.size());
    table.push_back(std::move(p));
  }

  for (auto& p : table) {
    auto s = service_rank.find(id_of(p));
    const ordered_json* r = s == service_rank.end() ? nullptr : &service[s->second];
    const double part_qm = r && total_qm != 0 ? (*r)["morceaux"].get<double>() / total_qm : 0.0;
    p["qm_morceaux"] = r ? (*r)["morceaux"] : ordered_json(0);
    p["qm_sets"] = r && r->contains("sets") ? (*r)["sets"] : ordered_json(0);
    p["qm_exemple"] = r && r->contains("exemple") ? (*r)["exemple"] : ordered_json("");
    const double share = nombre(member(p, "share"));
    // With share 0.6 and 1 of the service's 2 tracks, the score is 0.55 * 0.6 + 0.45 * 0.5 =
    // 0.555. When the service counted nothing, the share stands alone, as weighting it would only
    // lower it.
    const double score = total_qm != 0 ? POIDS_LOCAL * share + POIDS_QM * part_qm : share;
    p["score"] = base::round_half_even(score, 3);
  }
  // Scores are compared after rounding to three decimals, so near-equal rows are ordered by local
  // share, then by their place in the table. `table_rank` no longer matches the table from here
  // on.
  std::stable_sort(table.begin(), table.end(), [](const ordered_json& a, const ordered_json& b) {
    const double sa = a["score"].get<double>();
    const double sb = b["score"].get<double>();
    if (sa != sb) return sa > sb;
    return nombre(member(a, "share")) > nombre(member(b, "share"));
  });

  Ranking out;
  if (table.empty()) return out;
  const ordered_json& first = table[0];
  const double score1 = first["score"].get<double>();
  const double share1 = nombre(member(first, "share"));
  const double qm1 = nombre(member(first, "qm_morceaux"));
  // With thresholds 0.45 and 1.5, a first score of 0.6 is clear ahead of 0.3 but not ahead of 0.5,
  // which would require 0.75.
  const bool nette = score1 >= seuils.seuil && (table.size() < 2 || score1 >= seuils.avance * table[1]["score"].get<double>());
  bool meme = false;
  if (total_qm != 0) {
    // The comparison is strict, so among equal counts the service's earliest playlist is its
    // favourite.
    const ordered_json* plus = &service[0];
    for (const auto& r : service)
      if (r["morceaux"].get<double>() > (*plus)["morceaux"].get<double>()) plus = &r;
    // Agreement between both sources is enough without a clear lead, provided the local share
    // reaches a third and the service counted at least two tracks there.
    meme = id_of(*plus) == id_of(first) && share1 >= 1.0 / 3.0 && qm1 >= 2;
  }
  // Once the service has counts, a clear lead also needs support from both sides. A share of 0.9
  // with no service track scores 0.495, above 0.45, yet is not sure by this route.
  const bool appuis = total_qm == 0 || (share1 >= 0.2 && qm1 >= 1);
  out.sure = (nette && appuis) || meme;
  out.propositions = std::move(table);
  return out;
}

}  // namespace tessera::quillmarsh
