// The sample, the prediction of one case, the summary, the calibration and the stored
// measure. The worker pool is in rangement_workers.cpp.
#include "tessera/filing/rangement_fiabilite.hpp"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/pyrandom.hpp"
#include "base/rounding.hpp"
#include "tessera/filing/soundsuggest.hpp"

namespace tessera::rangement {
namespace {

using Json = nlohmann::ordered_json;

std::filesystem::path chosen(const std::optional<std::filesystem::path>& fichier) {
  return fichier ? *fichier : FIABILITE_FILE();
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Gives null for an empty sample, which avoids dividing by zero and keeps "nothing measured" apart
// from a rate of 0. For example, 7 of 9 gives 0.778.
Json rate(std::int64_t count, std::size_t of) {
  if (of == 0) return nullptr;
  return base::round_half_even(static_cast<double>(count) / static_cast<double>(of), 3);
}

// The stored object, or nothing when the file exists but holds no object.
std::optional<Json> read_object(const std::filesystem::path& file) {
  std::optional<std::string> text;
  try {
    text = base::fsutil::read_optional(file);
  } catch (const std::exception&) {
    return Json::object();
  }
  if (!text) return Json::object();
  Json doc = base::jsontext::parse<Json>(*text, false);
  // Text that is not a JSON object gives an empty result, which makes ecrire_fiabilite move the
  // file aside; lire_fiabilite turns it into an empty object.
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

}  // namespace

// The 27 pairs calibrer tries: three leads, each with nine thresholds from 0.35 to 0.75. Their
// order counts, since calibrer keeps the earlier pair on a tie.
const std::vector<std::pair<double, double>>& CANDIDATS() {
  static const std::vector<std::pair<double, double>> pairs = [] {
    std::vector<std::pair<double, double>> out;
    for (double avance : {1.5, 2.0, 2.5}) {
      // Counting in whole hundredths keeps rounding errors from building up and makes sure 0.75 is
      // reached.
      for (int t = 35; t <= 75; t += 5) out.emplace_back(base::round_half_even(t / 100.0, 2), avance);
    }
    return out;
  }();
  return pairs;
}

std::filesystem::path FIABILITE_FILE() { return base::paths::app_support_dir() / "rangement-fiabilite.json"; }

// Draws the same tracks whenever the eligible ids are the same, so repeated measures can be
// compared.
std::vector<std::string> echantillon(const rekordbox::Library& library, const std::set<std::string>& targets,
                                     std::size_t taille) {
  std::vector<std::string> ids;
  for (const auto& [id, track] : library.tracks) {
    const auto* member = library.memberships.find(id);
    if (!member) continue;
    if (std::any_of(member->begin(), member->end(), [&targets](const std::string& p) { return targets.count(p) != 0; })) {
      ids.push_back(id);
    }
  }
  // Byte order of UTF-8 is code-point order.
  std::sort(ids.begin(), ids.end());
  // The seed is the number of eligible tracks, so adding or removing one generally changes the
  // whole draw, not just one place in it.
  base::PyRandom random(static_cast<std::uint64_t>(ids.size()));
  random.shuffle(ids);
  if (ids.size() > taille) ids.resize(taille);
  return ids;
}

// Fingerprints the library signature and the targets: both go into one JSON text, whose SHA-1 is
// cut to its first 8 bytes, giving 16 hex digits. A missing signature is written as null, which
// differs from an empty one.
std::string cle(const std::optional<rekordbox::Signature>& signature, const std::set<std::string>& targets) {
  Json doc = Json::array();
  if (signature) {
    Json pairs = Json::array();
    for (const auto& [mtime, size] : *signature) pairs.push_back(Json::array({mtime, size}));
    doc.push_back(std::move(pairs));
  } else {
    doc.push_back(nullptr);
  }
  doc.push_back(Json(std::vector<std::string>(targets.begin(), targets.end())));  // a std::set is sorted
  // The text style is part of the key: another spacing or escaping would give a different key for
  // the same library and targets.
  base::jsontext::Style style = base::jsontext::stored_ascii();
  const std::string text = base::jsontext::dump(doc, style);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  std::string hex;
  for (std::size_t i = 0; i < 8; ++i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

// Prepares for each track the true answer and both rankings, without blending them; resumer does
// that once the part is learned. The ids must be tracks of the library, as those of echantillon
// are.
std::vector<SampledTrack> predire(const Context& context, const std::vector<std::string>& track_ids) {
  const auto& library = *context.library;
  std::vector<SampledTrack> out;
  out.reserve(track_ids.size());
  for (const auto& id : track_ids) {
    const auto& track = library.tracks.at(id);
    SampledTrack c;
    c.id = id;
    if (const auto* member = library.memberships.find(id)) {
      for (const auto& p : *member) {
        // Each target is kept once even if the track sits in it twice; otherwise resumer would
        // count the track twice for that playlist.
        if (context.targets.count(p) && !contains(c.vraies, p)) c.vraies.push_back(p);
      }
    }
    std::sort(c.vraies.begin(), c.vraies.end());

    const auto meta = playlists::suggest(track, library.tracks, library.memberships, context.targets, {}, std::nullopt);
    for (const auto& s : meta) c.vm.insert_or_assign(s.playlist_id, base::round_half_even(s.share, 4));
    for (std::size_t i = 0; i < meta.size() && i < 3; ++i) c.mtop.push_back(meta[i].playlist_id);
    // Rounded from the raw share, not from the 4-decimal one in vm, so no value is rounded twice.
    // A missing choice counts as 0.
    c.s1 = meta.empty() ? 0.0 : base::round_half_even(meta[0].share, 3);
    c.s2 = meta.size() < 2 ? 0.0 : base::round_half_even(meta[1].share, 3);

    // Without an index vs stays empty: classement then ranks by metadata alone, and the case has
    // no say in the learned part.
    if (context.index) {
      const auto sound = soundsuggest::suggest(*context.index, library, context.targets, id, soundsuggest::NEIGHBOURS,
                                               {}, std::nullopt);
      for (const auto& s : sound) c.vs.insert_or_assign(s.playlist_id, base::round_half_even(s.share, 4));
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Looks for the threshold and lead that call the most cases sure while the first metadata choice
// is right often enough. Sound scores play no part, since only mtop, s1 and s2 are read.
Calibration calibrer(const std::vector<SampledTrack>& cas) {
  struct Best {
    double seuil;
    double avance;
    double precision;
    std::size_t sure;
  };
  std::optional<Best> best;
  for (const auto& [seuil, avance] : CANDIDATS()) {
    std::size_t sure = 0;
    std::size_t right = 0;
    for (const auto& c : cas) {
      if (c.mtop.empty() || !(c.s1 >= seuil)) continue;
      // With 0.6 against 0.25, a lead of 2.0 asks for 0.5 and passes, while 2.5 asks for 0.625 and
      // fails.
      if (!(c.s2 == 0.0 || c.s1 >= avance * c.s2)) continue;
      ++sure;
      if (contains(c.vraies, c.mtop.front())) ++right;
    }
    if (sure < MIN_SURE_CASES) continue;
    const double precision = static_cast<double>(right) / static_cast<double>(sure);
    // The unrounded precision is tested, so a value just under the goal is not lifted over it by
    // rounding. Only a strictly larger number of sure cases replaces the best pair.
    if (precision >= PRECISION_VOULUE && (!best || sure > best->sure)) {
      best = Best{seuil, avance, base::round_half_even(precision, 3), sure};
    }
  }
  if (!best) return Calibration{};
  // The last figure is the share of sure cases among all of them. A pair can be chosen only with
  // at least one sure case, so the division is never by zero.
  return Calibration{best->seuil, best->avance, best->precision,
                     base::round_half_even(static_cast<double>(best->sure) / static_cast<double>(cas.size()), 3)};
}

// Learns the part first, ranks every case with it, counts the hits overall and per playlist, then
// calibrates. It also fills top in the caller's cases.
Json resumer(std::vector<SampledTrack>& cas, const rekordbox::Library& library, double duree, int workers) {
  std::unordered_map<std::string, std::string> names;
  for (const auto& p : library.playlists) names[p.id] = p.name;
  // Must stay alive as long as dossier_de, which refers to this map and does not copy it.
  const auto folders = dossiers(library);
  const FolderOf dossier_de = folder_lookup(folders);
  const double part = apprendre_part(cas, dossier_de);

  std::int64_t right = 0;
  std::int64_t right_folder = 0;
  std::int64_t right_meta = 0;
  std::int64_t right_three = 0;
  struct PerPlaylist {
    std::int64_t justes = 0;
    std::int64_t morceaux = 0;
  };
  base::OrderedMap<PerPlaylist> per;
  for (auto& c : cas) {
    // Cleared so that summing up the same cases again does not add to the earlier choices.
    c.top.clear();
    const auto ranking = classement(c.vm, c.vs, part, dossier_de);
    for (std::size_t i = 0; i < ranking.size() && i < 3; ++i) c.top.push_back(ranking[i].first);
    const bool ok = !c.top.empty() && contains(c.vraies, c.top.front());
    if (ok) ++right;
    if (!c.top.empty()) {
      const std::string first_folder = dossier_de(c.top.front());
      // The folder counts as right when any true playlist shares it, even if the playlist itself
      // is wrong. Root playlists all have "" and so count as one folder.
      if (std::any_of(c.vraies.begin(), c.vraies.end(),
                      [&](const std::string& v) { return dossier_de(v) == first_folder; })) {
        ++right_folder;
      }
    }
    if (!c.mtop.empty() && contains(c.vraies, c.mtop.front())) ++right_meta;
    if (std::any_of(c.top.begin(), c.top.end(), [&c](const std::string& t) { return contains(c.vraies, t); })) {
      ++right_three;
    }
    // A track counts once for each of its playlists, and a right first choice credits them all: if
    // it sits in P and Q and P is proposed, both gain a hit.
    for (const auto& v : c.vraies) {
      auto& entry = per[v];
      entry.justes += ok ? 1 : 0;
      entry.morceaux += 1;
    }
  }
  const Calibration cal = calibrer(cas);

  struct Row {
    std::string id;
    PerPlaylist counts;
    double fiabilite;
  };
  std::vector<Row> rows;
  for (const auto& [id, counts] : per) {
    // Playlists with too few sampled tracks are left out of the list, though their cases still
    // count in the overall rates.
    if (counts.morceaux < MIN_PLAYLIST) continue;
    rows.push_back(Row{id, counts,
                       base::round_half_even(static_cast<double>(counts.justes) / static_cast<double>(counts.morceaux), 3)});
  }
  // Least reliable first; at equal rates the playlist with more sampled tracks comes first, and
  // the stable sort keeps any remaining ties in the order met.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.fiabilite != b.fiabilite) return a.fiabilite < b.fiabilite;
    return a.counts.morceaux > b.counts.morceaux;
  });
  Json list = Json::array();
  for (const auto& r : rows) {
    Json row = Json::object();
    row["playlist_id"] = r.id;
    const auto name = names.find(r.id);
    row["name"] = name == names.end() ? r.id : name->second;
    row["justes"] = r.counts.justes;
    row["morceaux"] = r.counts.morceaux;
    row["fiabilite"] = r.fiabilite;
    list.push_back(std::move(row));
  }

  Json out = Json::object();
  out["quand"] = now_seconds();
  out["morceaux"] = cas.size();
  out["justes"] = right;
  // The rates are taken over all cases, so a track with no suggestion counts as a miss.
  out["fiabilite"] = rate(right, cas.size());
  out["top3"] = rate(right_three, cas.size());
  out["part_infos"] = part;
  out["fiabilite_dossier"] = rate(right_folder, cas.size());
  out["fiabilite_nouveaux"] = rate(right_meta, cas.size());
  out["duree_s"] = duree;
  out["processus"] = workers;
  out["seuil"] = cal.seuil;
  out["avance"] = cal.avance;
  out["precision_sur"] = cal.precision ? Json(*cal.precision) : Json(nullptr);
  out["part_sure"] = cal.part_sure;
  out["playlists"] = std::move(list);
  return out;
}

Json lire_fiabilite(const std::optional<std::filesystem::path>& fichier) {
  auto doc = read_object(chosen(fichier));
  return doc ? *doc : Json::object();
}

void ecrire_fiabilite(const Json& resultat, const std::string& library_key,
                      const std::optional<std::filesystem::path>& fichier) {
  const auto file = chosen(fichier);
  // Read only to learn whether the file holds an object. One that does is replaced whole, and none
  // of its old fields are merged.
  if (!read_object(file)) {
    if (const auto aside = base::fsutil::set_aside(file))
      base::logging::get("tessera.rangement")->warn("Mesure de fiabilité illisible mise de côté : {} ({})", aside->string(), "renommée");
  }
  // A copy, so the key goes into the stored document and not into the caller's result.
  Json doc = resultat;
  doc["cle"] = library_key;
  base::fsutil::write_atomically(file, base::jsontext::dump(doc, base::jsontext::stored_utf8()));
}

std::pair<double, double> seuils(const std::optional<std::filesystem::path>& fichier) {
  const Json doc = lire_fiabilite(fichier);
  const auto s = doc.find("seuil");
  const auto a = doc.find("avance");
  // Both values or neither: they were calibrated as a pair, so one is never combined with the
  // default of the other.
  if (s != doc.end() && a != doc.end() && s->is_number() && a->is_number()) {
    return {s->get<double>(), a->get<double>()};
  }
  return {SEUIL_DEFAUT, AVANCE_DEFAUT};
}

double part_infos(const std::optional<std::filesystem::path>& fichier) {
  const Json doc = lire_fiabilite(fichier);
  const auto p = doc.find("part_infos");
  if (p != doc.end() && p->is_number()) {
    const double v = p->get<double>();
    // Only the range is checked, not membership of PARTS: 0.42 is accepted, while 0.9 falls back
    // to the default.
    if (v >= PARTS[0] && v <= PARTS[std::size(PARTS) - 1]) return v;
  }
  return PART_INFOS_DEFAUT;
}

}  // namespace tessera::rangement
