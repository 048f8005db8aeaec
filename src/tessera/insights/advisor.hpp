// The collection advisor's twelve rules and their advice cards: copies of one recording and
// sound twins, unsorted tracks, playlist outliers, genres to fill, twin playlists, empty
// playlists, names to clean, low quality, missing fields, dormant and very big playlists;
// `advise` runs them all and grades the cards, `summary` counts them by rule. A card's id
// depends only on its rule and the ids it is about, so the user's hidden cards stay hidden.
// Callers: the advisor service, on its background thread; the routes call `summary`.
// Thread-safety: pure functions over an immutable Library and sound index. `advise` runs
// the rules that need no duplicate groups on a thread of its own beside the grouping's
// workers; every thread it starts has ended when it returns or throws.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessera/insights/duplicates.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace tessera::advisor {

using rekordbox::Library;
using Ids = std::set<std::string>;

inline constexpr std::size_t MAX_PER_RULE = 120;
inline constexpr std::size_t MAX_UNSORTED_CHECKED = 400;
inline constexpr double UNSORTED_MIN_SHARE = 0.55;
inline constexpr double GENRE_MAJORITY = 0.7;
inline constexpr std::size_t GENRE_MIN_TAGGED = 8;
inline constexpr double TWIN_SHARE = 0.6;
inline constexpr std::size_t TWIN_MIN = 8;
inline constexpr std::int64_t NEARLY_EMPTY = 3;
inline constexpr std::size_t OUTLIERS_PER_PLAYLIST = 5;
inline constexpr std::int64_t OUTLIER_MIN_GAPS = 2;
inline constexpr std::int64_t LOW_BITRATE = 320;
inline const std::vector<std::string> LOSSLESS = {".aif", ".aiff", ".wav", ".flac", ".alac"};
inline constexpr std::int64_t BIG_PLAYLIST = 300;
inline constexpr double STALE_SHARE = 0.8;
inline constexpr std::size_t MAX_TRACK_IDS = 50;

// The rules in the order of the summary, with their French labels and severities.
struct RuleInfo {
  std::string_view rule;
  std::string_view label;
  std::string_view severity;
};
inline constexpr RuleInfo RULE_LABELS[] = {
    {"duplicates", "Doublons", "warn"},
    {"sound_twins", "Doublons sonores", "warn"},
    {"unsorted", "Sans rangement", "suggest"},
    {"outlier", "Hors du cœur d'une playlist", "suggest"},
    {"genre_fill", "Style à compléter", "suggest"},
    {"twins", "Playlists jumelles", "warn"},
    {"empty", "Playlists vides", "info"},
    {"names", "Noms à nettoyer", "info"},
    {"quality", "Basse qualité", "info"},
    {"fields", "Champs manquants", "info"},
    {"stale", "Playlists dormantes", "info"},
    {"big", "Playlists très grosses", "info"},
};
// Throws std::out_of_range for a rule that is not one of the twelve.
const RuleInfo& rule_info(std::string_view rule);

// One piece of advice with its ready action for the page.
struct Card {
  std::string id;
  std::string rule;
  std::string label;
  std::string severity;
  std::string title;
  std::string detail;
  nlohmann::ordered_json action;  // the page's contract: {"type": ..., ...}
  std::optional<std::vector<std::string>> track_ids{};
  std::optional<std::string> playlist_id{};
  std::optional<std::int64_t> lines{};
  bool operator==(const Card&) const = default;
};
nlohmann::ordered_json to_json(const Card& card);

// rule + "-" + the first 12 hex digits of the SHA-1 of rule|sorted parts.
std::string advice_id(std::string_view rule, std::vector<std::string> parts);
Card make_card(std::string_view rule, const std::vector<std::string>& parts, std::string title, std::string detail,
               nlohmann::ordered_json action);
// The name of the first playlist or folder with that id, else the id.
std::string playlist_name(const Library& library, std::string_view playlist_id);
// The same names looked up by a hash built once, for the rules that name every playlist:
// the library must outlive it.
class PlaylistNames {
 public:
  explicit PlaylistNames(const Library& library);
  std::string of(std::string_view playlist_id) const;

 private:
  std::unordered_map<std::string_view, std::string_view> names_;
};
// "artist – title", or the title alone without an artist.
std::string display_title(const playlists::Track& track);
// The share as a whole percentage, halves to even.
std::int64_t percent(double share);

using Exists = duplicates::Exists;

std::vector<Card> duplicates_advice(const Library& library, const Exists& exists);
std::vector<Card> duplicates_advice(const Library& library, const std::vector<duplicates::Group>& groups);
std::vector<Card> sound_twins_advice(const Library& library, const anlz::SoundIndex* sound,
                                     const std::vector<duplicates::Group>& known_groups);
std::vector<Card> unsorted_advice(const Library& library, const Ids& sorting, const Ids& events,
                                  const anlz::SoundIndex* sound = nullptr);
std::vector<Card> outlier_advice(const Library& library, const Ids& sorting, const Ids& events, std::string_view today);
std::vector<Card> genre_fill_advice(const Library& library, const Ids& sorting);
std::vector<Card> twins_advice(const Library& library, const Ids& sorting);
std::vector<Card> empty_advice(const Library& library, const Ids& events);
std::vector<Card> names_advice(const Library& library, const Ids& events);
std::vector<Card> quality_advice(const Library& library, const Ids& sorting);
std::vector<Card> fields_advice(const Library& library, const Ids& sorting, bool publique);
std::vector<Card> fields_advice(const Library& library, const Ids& sorting);  // the running edition
std::vector<Card> stale_advice(const Library& library, const Ids& sorting);
std::vector<Card> big_advice(const Library& library, const Ids& sorting);

// The sorting playlists that hold tracks -> their tracks, each once, in membership order;
// keys in the order of their first track.
std::vector<std::pair<std::string, std::vector<std::string>>> per_playlist(const Library& library, const Ids& sorting);

// The twelve rules' cards, by severity, then label, then case-folded title (stable).
// Without `today`, the local date; without `exists`, every file counts as present.
std::vector<Card> advise(const Library& library, const Ids& sorting, const Ids& events,
                         std::optional<std::string> today = std::nullopt, const Exists& exists = nullptr,
                         const anlz::SoundIndex* sound = nullptr);

struct SummaryEntry {
  std::string rule;
  std::string label;
  std::int64_t count = 0;
  std::string severity;
  bool operator==(const SummaryEntry&) const = default;
};
std::vector<SummaryEntry> summary(const std::vector<Card>& advice);

}  // namespace tessera::advisor
