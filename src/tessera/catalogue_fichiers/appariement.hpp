// appariement (tracklist matching): asks the cloud service which tracks of a tracklist
// its catalogue knows, in one call of its computation function, and maps the answer
// back onto the tracklist's positions. The matching itself is the service's; nothing is
// stored. Also the two readings of loose JSON values that the catalogue routes share.
// Callers: the catalogue routes (api/catalogue_fichiers_api).
// Thread-safety: any thread; the account takes its own lock only to obtain a token.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_truth.hpp"
#include "tessera/catalogue_fichiers/tracklist.hpp"

namespace tessera::compte {
class Compte;
}

namespace tessera::catalogue_fichiers {

// Most tracks of one matching request.
inline constexpr std::size_t kMaxMatchTracks = 200;
inline constexpr std::string_view kMatchFailedMessage = "La reconnaissance a échoué.";

// False for what a page's script or the service leaves empty: null, false, 0, 0.0, "",
// [] and {}; true for everything else.
using base::jsontext::truthy;
// A value as text: a string as it is; false-like values (see truthy) as ""; true as
// "True", other numbers in their shortest decimal form, lists and objects as JSON text.
std::string value_text(const nlohmann::json& value);

struct MatchedTrack {
  std::string id;  // the JSON text of the catalogue's track id, as the service gave it
  TracklistTrack track;  // the line as sent
};
struct MatchResult {
  std::vector<MatchedTrack> morceaux;  // in the request's order
  std::int64_t absents = 0;
};

// Sends the lines (each member cut to kMaxMember code points, "i" their position) to the
// function "calculs" (operation "apparier") and answers the matched ones. Requires 1 to
// kMaxMatchTracks lines (the route checks). Throws CompteErreur: the account's and the
// transport's, and kMatchFailedMessage (or the service's "erreur") without a
// status when the answer's "ok" is not set.
MatchResult apparier(const std::vector<TracklistTrack>& lignes, compte::Compte& compte);

}  // namespace tessera::catalogue_fichiers
