// fiches (private track records): one record per track of the collection, with its key,
// title, artist and a map of its credits, year, duration and file measures, which the
// account keeps for the phone app; the fingerprint of a record; and the preparation of
// one sync run: the records that differ from what the account last accepted, the keys of
// accepted records whose track has left the collection, and how many audio files still
// wait to be measured.
// Callers: the collection upload (preparer once per run, the preview included), and the
// publication (publier.hpp), which fingerprints the collection's version the same way.
// Thread-safety: no state; preparer runs on the sync's thread and owns `conn` for the
// call (only the measure reader it calls works on several threads).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/fiches_mobiles/credits.hpp"
#include "tessera/mesures_mobiles/cache.hpp"

namespace tessera::fiches_mobiles {

using mesures_mobiles::Progress;

// Limits of the text and number entries of a record's "tags".
inline constexpr std::size_t kMaxTextLength = 1024;  // code points
inline constexpr std::int64_t kMinYear = 1000;
inline constexpr std::int64_t kMaxYear = 9999;
inline constexpr std::int64_t kMinDuration = 1;
inline constexpr std::int64_t kMaxDuration = 999999999;

// A record and its fingerprint.
using PendingRecord = std::pair<nlohmann::ordered_json, std::string>;

// One run's work, in this order: the records to send in catalogue order; the withdrawn
// keys in the journal's order; the audio files still to measure (0 after a real run).
struct PreparedRecords {
  std::vector<PendingRecord> attente;
  std::vector<std::string> retirees;
  std::size_t fichiers_a_lire = 0;
};

// The private record of the catalogue record `track` under key `cle`:
// {"cle", "titre", "artiste", "tags"}, the tags taking "album", "label", "tonalite"
// (from "key"), "remixeur", "isrc", "annee" (from "year") and "duree" (from "seconds"),
// each only when the catalogue record has the field and its value passes its rule
// (texts trimmed, at most kMaxTextLength code points, never a path or an address; null when
// empty; numbers whole and within range, null for 0). Never throws for a field's value.
nlohmann::ordered_json track_record(const std::string& cle, const nlohmann::ordered_json& track);

// Lower-case hex SHA-256 of `valeur` written with sorted keys, "," and ":", non-ASCII
// characters as themselves.
std::string empreinte(const nlohmann::ordered_json& valeur);

// The records of `tracks` (the catalogue's, credits merged) whose tags are not empty and
// whose fingerprint differs from the one fiches_envoyees holds for `lib`, with the file
// measures of the cache (read when `publier` is true, only counted otherwise); the keys of
// fiches_envoyees of `lib` that name no track any more. Writes nothing but the measure
// cache. Throws base::sql::Error and the measure reader's errors.
PreparedRecords preparer(base::sql::Database& conn, const std::string& lib, const Tracks& tracks, bool publier,
                         const Progress& progress, const mesures_mobiles::World& world = {});

}  // namespace tessera::fiches_mobiles
