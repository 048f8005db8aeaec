// Playlist review: the profile card of one playlist and a language model's opinion of it.
// The card is the playlist's fact sheet in 23 members of a fixed order (size, spread and
// distribution of tempo, energy and year, main keys and styles, missing values, plays,
// recent and low-quality tracks, tracks shared with other playlists, and the tracks the
// pruning finds far from the playlist's core); it names no track, so the model can cite
// nothing but these numbers. The review sends the card alone to the model and keeps a
// short assessment, at most MAX_CONSEILS tips and a mark from 1 to 10.
// Uses the pruning (tessera/insights) for the outliers and the filing verdict's model,
// answer reading and transports (tessera/judge).
// Callers: the collection manager's review routes, on request threads.
// Thread-safety: pure functions of their arguments (and of the date when none is given);
// review blocks its thread while the model answers (at most 180 s with Claude Code).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/judge/judge.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::review {

using rekordbox::Library;

// The most pruning candidates the card shows in "loin_du_coeur".
inline constexpr std::size_t MAX_OUTLIERS = 8;
// The most tips a review keeps.
inline constexpr std::size_t MAX_CONSEILS = 6;
// The review request's "max_tokens" (the filing verdict has its own).
inline constexpr int MAX_ANSWER_TOKENS = 900;

// Bucket edges of the card's distributions: a label "lo-hi" holds lo <= v < hi, the last
// label "top+" holds the top edge and above.
inline constexpr std::array<std::int64_t, 10> TEMPO_EDGES{0, 90, 100, 110, 118, 124, 128, 132, 140, 150};
inline constexpr std::array<std::int64_t, 5> ENERGY_EDGES{1, 3, 5, 7, 9};
inline constexpr std::array<std::int64_t, 7> YEAR_EDGES{1900, 1990, 2000, 2010, 2015, 2020, 2023};

// The system message of every review request (1,042 characters, ten lines).
extern const std::string SYSTEM_PROMPT;

// No playlist or folder of the collection has the id.
class UnknownPlaylist : public std::out_of_range {
 public:
  explicit UnknownPlaylist(std::string playlist_id);
  const std::string& playlist_id() const { return playlist_id_; }

 private:
  std::string playlist_id_;
};

// {"min", "mediane", "max", "renseignes"} of the values, the first three rounded to whole
// numbers (halves to even; an even count's median is the mean of the middle two before
// rounding); {} without values.
nlohmann::ordered_json spread(std::vector<double> values);

// The count of values under each label that received one, labels in text order
// ("150+" before "90-100"). A value below the first edge counts under no label.
nlohmann::ordered_json buckets(const std::vector<std::int64_t>& values, std::span<const std::int64_t> edges);

// The largest tempo distance (half and double tempo count as close) between neighbours
// of the sorted tempos, rounded to one decimal (halves to even); nothing for fewer than 3.
std::optional<double> tempo_gaps(std::vector<double> bpms);

// The card of the playlist or folder `playlist_id` (see the header's paragraph). `events`
// are the user's event playlists; `today` ("YYYY-MM-DD") dates "ajoutes_depuis_un_an" and
// the pruning, the local date when not given. Throws UnknownPlaylist before anything else
// is looked at; the pruning's failures pass.
nlohmann::ordered_json profile(const Library& library, const std::string& playlist_id,
                               const std::set<std::string>& events,
                               std::optional<std::string_view> today = std::nullopt);

// The chat-completions request: judge::MODEL, temperature 0, MAX_ANSWER_TOKENS, usage
// asked, the system prompt and, as the user message, the one-line JSON text of
// {"fiche_de_la_playlist": card} (UTF-8 as it is, ", " and ": " separators).
nlohmann::ordered_json build_request(const nlohmann::ordered_json& card);

// Asks the model through `transport` (judge::via_claude_code when empty) and gives
// {"bilan", "conseils", "note"}, or {"rejected": "appel échoué : <kind>"} when the call
// fails, or {"rejected": "réponse illisible"} when the answer holds no readable object.
// Never throws for the model's answer or a failed call.
nlohmann::ordered_json review(const nlohmann::ordered_json& card,
                              const std::string& key = std::string(judge::SUBSCRIPTION),
                              const judge::Transport& transport = {});

}  // namespace tessera::review
