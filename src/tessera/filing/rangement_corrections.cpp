// The correction memory: one JSON list replaced whole at each recording.
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <system_error>

#include "base/fsutil.hpp"
#include "base/json_truth.hpp"
#include "base/jsontext.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "tessera/filing/rangement_classement.hpp"

namespace tessera::rangement {
namespace {

// One mutex for noter and effacer_corrections, created on first use. It covers threads of this
// process only, whichever file they work on.
std::mutex& ecriture() {
  static std::mutex m;
  return m;
}

std::filesystem::path chosen(const std::optional<std::filesystem::path>& fichier) {
  return fichier ? *fichier : CORRECTIONS_FILE();
}

// Python's truth of a JSON value: null, false, 0, "", [] and {} are false.
bool well_formed(const Json& e) {
  // The order of the tests matters: reading an absent key of a constant JSON value with [] is
  // undefined, so each contains must come before its lookup.
  return e.is_object() && e.contains("choisie") && base::jsontext::truthy(e["choisie"]) && e.contains("track") && base::jsontext::truthy(e["track"]);
}

// The file's list, or nothing when it exists but holds no list; absent or unreadable
// files give an empty list.
std::optional<Json> read_list(const std::filesystem::path& file) {
  std::optional<std::string> text;
  try {
    text = base::fsutil::read_optional(file);
  } catch (const std::exception&) {
    return Json::array();
  }
  if (!text) return Json::array();
  Json doc = base::jsontext::parse<Json>(*text, false);
  // An empty result tells noter to move the file aside before writing; lire_corrections simply
  // takes it as no corrections.
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  return doc;
}

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::filesystem::path CORRECTIONS_FILE() { return base::paths::app_support_dir() / "rangement-corrections.json"; }

std::vector<Json> lire_corrections(const std::optional<std::filesystem::path>& fichier) {
  std::vector<Json> out;
  const auto list = read_list(chosen(fichier));
  if (!list) return out;
  for (const auto& e : *list) {
    if (well_formed(e)) out.push_back(e);
  }
  return out;
}

std::vector<Correction> corrections_of(const std::vector<Json>& records) {
  std::vector<Correction> out;
  out.reserve(records.size());
  for (const auto& record : records) {
    Correction correction{track_of(record.at("track")), "", record.at("choisie").get<std::string>()};
    const auto proposee = record.find("proposee");
    // A missing or non-text "proposee" becomes "", and ajuster then brakes nothing for that
    // correction. "choisie" has no such fallback.
    if (proposee != record.end() && proposee->is_string()) correction.proposee = proposee->get<std::string>();
    out.push_back(std::move(correction));
  }
  return out;
}

// Reads the whole list, filters it in memory, appends the new record and writes everything back.
bool noter(const Track& track, std::string_view proposee, std::string_view choisie,
           const std::optional<std::filesystem::path>& fichier) {
  if (choisie.empty() || choisie == proposee) return false;
  const auto file = chosen(fichier);
  // Held from the read to the write: otherwise two recordings could start from the same list and
  // the later write would drop the other's record.
  std::lock_guard lock(ecriture());

  std::vector<Json> kept;
  const auto list = read_list(file);
  if (!list) {
    // Keep what the user had, so that a hand-edited file is not lost to the next write.
    if (const auto aside = base::fsutil::set_aside(file))
      base::logging::get("tessera.rangement")->warn("Fichier de corrections illisible mis de côté : {} ({})", aside->string(), "renommé");
  } else {
    for (const auto& e : *list) {
      // Malformed elements are not carried over, so they leave the file at this write.
      if (!well_formed(e)) continue;
      const Json& snap = e["track"];
      // The kinds are checked before the id is read, because get would throw on a non-text id. A
      // record whose id cannot be read counts as another track and is kept.
      const bool same = snap.is_object() && snap.contains("id") && snap["id"].is_string() &&
                        snap["id"].get<std::string>() == track.id;
      if (!same) kept.push_back(e);
    }
  }

  Json record = Json::object();
  record["track"] = snapshot_of(track);
  record["proposee"] = std::string(proposee);
  record["choisie"] = std::string(choisie);
  record["quand"] = now_seconds();
  // Appended last even when it replaces an earlier correction, so a track corrected again becomes
  // the newest and is the last to be cut.
  kept.push_back(std::move(record));

  Json out = Json::array();
  // With 301 records this starts at 1 and drops the oldest. The test comes before the subtraction
  // because the sizes are unsigned and would wrap.
  const std::size_t from = kept.size() > MAX_CORRECTIONS ? kept.size() - MAX_CORRECTIONS : 0;
  for (std::size_t i = from; i < kept.size(); ++i) out.push_back(std::move(kept[i]));
  base::fsutil::write_atomically(file, base::jsontext::dump(out, base::jsontext::stored_utf8()));
  return true;
}

void effacer_corrections(const std::optional<std::filesystem::path>& fichier) {
  // Waits for a recording in progress, which could otherwise write the old list back just after
  // the deletion.
  std::lock_guard lock(ecriture());
  std::filesystem::remove(chosen(fichier));
}

}  // namespace tessera::rangement
