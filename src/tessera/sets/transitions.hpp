// Transitions between tracks: the one reading of key texts on the Camelot wheel and the
// French name of the relation of two keys; the transitions the DJ played in rekordbox's
// history (per track and the most repeated ones); the tracks that mix well after a track;
// and the title search of the collection. Every track these answers name is described to
// the page by one record, TrackPayload.
// Callers: the /api/transitions routes (history, compatible tracks, search), the set
// builder and the mashup scoring (wheel positions), the intake of new tracks and the
// catalogue's next-track ranking (camelot, key_relation).
// Thread-safety: pure functions over an immutable Library and constant tables; any thread
// may call them at any time without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::transitions {

using rekordbox::Library;
using playlists::Track;

// ---------------------------------------------------------------------------
// Keys on the Camelot wheel

inline constexpr int WHEEL = 12;                    // numbers on the wheel, the modulus of its arithmetic
inline constexpr int MINOR_TO_RELATIVE_MAJOR = 3;   // semitones from a minor tonic up to its relative major
inline constexpr int FIFTH = 7;                     // semitones in a fifth: one step around the wheel
inline constexpr int C_MAJOR_POSITION = 8;          // the wheel number of C major

// The relation texts of key_relation, shown to the DJ as they stand.
inline constexpr std::string_view SAME = "même tonalité";
inline constexpr std::string_view NEIGHBOUR = "tonalité voisine";
inline constexpr std::string_view RELATIVE_MAJOR = "relatif majeur";  // "relatif", then the second key's mode
inline constexpr std::string_view RELATIVE_MINOR = "relatif mineur";

// A place on the wheel: number 1..12, letter 'A' (minor) or 'B' (major). A minor key and
// its relative major share the number; neighbouring numbers are a fifth apart.
struct WheelPosition {
  int number = 0;
  char letter = 'A';
  bool operator==(const WheelPosition&) const = default;
};

// The wheel position of a Camelot code ("8A", "08a", " 8 A ") or of a musical name (a note
// A-G, an optional "#", "♯", "b" or "♭", an optional "m", "min", "minor", "maj" or "major",
// any case: "CM" is C minor, "AB" is A flat major); nothing for an empty, blank or unreadable
// text. White space around the text and blanks inside it are ignored. Never throws.
std::optional<WheelPosition> wheel_position(std::string_view key);

// The Camelot code of a key text ("8A", "12B"), or nothing when wheel_position gives nothing.
std::optional<std::string> camelot(std::string_view key);

// The relation from `first` to `second`: SAME, NEIGHBOUR (one step, same letter, 12 and 1
// included), RELATIVE_MAJOR or RELATIVE_MINOR (same number, the word naming the second
// key's mode); nothing when either key is unreadable or they stand in no such relation.
std::optional<std::string_view> key_relation(std::string_view first, std::string_view second);

// ---------------------------------------------------------------------------
// How a track is shown to the page

struct TrackPayload {
  std::string id;
  std::string title;
  std::string artist;
  double bpm = 0.0;                     // to one decimal, halves to even
  std::string key;                      // as stored
  std::optional<std::string> camelot;   // nothing when the key text names no key
  std::int64_t energy = 0;              // 0: none
  std::int64_t plays = 0;               // from the library's file facts, 0 without an entry
  bool playable = false;                // the collection records a file path for it
  bool operator==(const TrackPayload&) const = default;
};

// The payload of one collection track.
TrackPayload track_payload(const Library& library, const Track& track);

// ---------------------------------------------------------------------------
// Transitions played in rekordbox's history

inline constexpr std::int64_t MIN_PAIR_COUNT = 2;  // fewest plays of a transition in top_transitions
inline constexpr std::size_t MAX_TOP = 50;         // most rows of top_transitions

// Two tracks played one right after the other, with the date of their played set. The
// views refer into the Library, which must outlive them.
struct PlayedPair {
  std::string_view first;
  std::string_view second;
  std::string_view date;
};

// Every transition of the history: sets in the library's order, pairs in play order. A
// track played twice in a row and two tracks on either side of a break give none.
std::vector<PlayedPair> played_pairs(const Library& library);

// A track played after (or before) another, how often and when last.
struct NeighbourRow {
  TrackPayload track;
  std::int64_t count = 0;
  std::string last;    // the latest date, as the played set gives it
  std::string reason;  // played_reason(count, last)
  bool operator==(const NeighbourRow&) const = default;
};

struct Neighbours {
  std::vector<NeighbourRow> played_after;
  std::vector<NeighbourRow> played_before;
};

// A transition the DJ played at least MIN_PAIR_COUNT times.
struct TopRow {
  TrackPayload first;
  TrackPayload second;
  std::int64_t count = 0;
  std::string last;
  std::string reason;
};

// "2024-05-12" as "12/05/2024", parts copied unchanged; a text without a day part (fewer
// than two hyphens, or nothing after the second) is returned unchanged.
std::string french_date(std::string_view date);
// "enchaîné 3 fois, dernière fois le 12/05/2024"; for one play "enchaîné 1 fois, le 12/05/2024".
std::string played_reason(std::int64_t count, std::string_view last);

// The tracks played after and before `track_id`, each ranked by count, then latest date,
// then the first met in the history. Two empty lists for an id never played.
Neighbours played_neighbours(const Library& library, std::string_view track_id);
// The transitions played at least MIN_PAIR_COUNT times (A then B and B then A apart), in
// the same ranking, at most MAX_TOP.
std::vector<TopRow> top_transitions(const Library& library);
// The number of transitions of the whole history, every occurrence counted.
std::int64_t transitions_counted(const Library& library);

// ---------------------------------------------------------------------------
// Compatible next tracks and title search

inline constexpr double BPM_TOLERANCE = 0.04;           // of the given track's tempo
inline constexpr std::int64_t ENERGY_TOLERANCE = 1;     // when both energies are set
inline constexpr std::size_t MAX_COMPATIBLE = 30;
inline constexpr std::size_t MIN_QUERY_LENGTH = 2;      // characters of the folded words
inline constexpr std::size_t MAX_SEARCH = 20;
inline constexpr std::string_view SCOPE_PLAYLISTS = "playlists";
inline constexpr std::string_view SCOPE_COLLECTION = "collection";

struct CompatibleRow {
  TrackPayload track;
  std::string relation;  // the key_relation text
  std::string reason;    // "tonalité voisine 8A → 9A, 124 → 126 BPM, énergie 6 → 7"
  bool operator==(const CompatibleRow&) const = default;
};

struct Compatible {
  std::vector<CompatibleRow> compatible;  // best first, at most MAX_COMPATIBLE
  std::string scope;                      // SCOPE_PLAYLISTS or SCOPE_COLLECTION
  std::string note;                       // why nothing can be proposed; empty otherwise
  std::int64_t total = 0;                 // matches before the cut; 0 with a note
};

// The tracks that can follow `track_id`: a key related by key_relation, a tempo within
// BPM_TOLERANCE of its tempo, an energy at most ENERGY_TOLERANCE away when both are set.
// Candidates come from the `sorting` playlists that hold the track, or from the whole
// collection when `whole_collection` is true or no such playlist holds it. Ranked: energies
// comparable first, then same key, neighbour, relative; smaller tempo gap, smaller energy
// gap, more plays, title by character code, collection order. A track without key or tempo
// gives no candidate and a French note. Requires `track_id` to be a collection track;
// throws std::out_of_range otherwise.
Compatible compatible(const Library& library, std::string_view track_id, const std::set<std::string>& sorting,
                      bool whole_collection = false);

// A text folded for search: full case folding, canonical decomposition, every character
// of non-zero combining class dropped ("Déjà" -> "deja", "ß" -> "ss"; "ø" stays).
std::string fold(std::string_view text);

// The tracks whose folded "artist title" holds every folded word of `query` (anywhere, in
// any order); most played first, then folded title by character code, then collection
// order; at most MAX_SEARCH. Empty when the words hold fewer than MIN_QUERY_LENGTH
// characters.
std::vector<TrackPayload> search(const Library& library, std::string_view query);

}  // namespace tessera::transitions
