// The shared record of one collection track and the metadata functions over tracks:
// the energy level written in a comment, the tempo distance that treats half and
// double tempo as the same, the similarity of two tracks, and playlist suggestion by
// a vote of the most similar filed tracks.
// A prepared form of a collection makes suggestions for many tracks cheap (see below).
// Callers: the collection reader builds the tracks; filing, suggestions, set ordering,
// intake, advice and pruning read them. Thread-safety: pure functions, any thread; the
// prepared forms are immutable once built and may be shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ordered_map.hpp"

namespace tessera::playlists {

// One rekordbox track as every analysis feature sees it. Missing values are empty texts
// and zeros; nothing is null.
struct Track {
  std::string id;
  std::string title;
  std::string artist{};
  std::string genre{};
  double bpm = 0.0;  // beats per minute; 0.0: no tempo
  int energy = 0;    // 1..10 on the system's scale (0..99 can occur); 0: none
  int year = 0;      // 0: none
  std::string key{};  // the key's name as the collection stores it

  bool operator==(const Track&) const = default;
};

// The playlists that hold each track, in the order the entries first named them.
using PlaylistIds = std::vector<std::string>;
using TrackMap = base::OrderedMap<Track>;
using MembershipMap = base::OrderedMap<PlaylistIds>;

// ---------------------------------------------------------------------------
// Metadata similarity

// Weight of each part of `similarity`; their sum, 9.0, is the highest score.
struct SimilarityWeights {
  double genre;
  double bpm;
  double energy;
  double year;
  double artist;
};
inline constexpr SimilarityWeights WEIGHTS{3.0, 1.0, 1.0, 2.0, 2.0};
// Spreads of the Gaussian parts of `similarity`, in their own units.
inline constexpr double BPM_SPREAD = 3.0;     // beats per minute
inline constexpr double ENERGY_SPREAD = 1.2;  // energy levels
inline constexpr double YEAR_SPREAD = 4.0;    // years

// The one or two digits after the first "energy" (any case, optional Unicode white
// space) that carries any, read by their value (0..99, unclamped); 0 when none. A
// missing comment is passed as empty.
int energy_from_comment(std::string_view comment);
// exp(-(distance / spread)^2): 1 at distance 0, whatever the sign. Requires spread > 0.
double closeness(double distance, double spread);
// min(|a - b|, |a - 2b|, |2a - b|): half and double tempo are the same tempo. Symmetric.
double tempo_distance(double first, double second);
// Weighted sum (0.0..9.0) of the parts both tracks fill: genre and artist equal after
// full case folding, Gaussian closeness of tempo, energy and year. Symmetric.
double similarity(const Track& first, const Track& second);

// ---------------------------------------------------------------------------
// Playlist suggestion

inline constexpr std::size_t NEIGHBOURS = 25;      // the most tracks that vote
inline constexpr std::size_t MAX_SUGGESTIONS = 3;  // default number of suggestions
inline constexpr std::size_t MAX_EXAMPLES = 2;     // example titles per suggestion

struct Suggestion {
  std::string playlist_id;
  double share;                           // votes / votes of every credited target, 0..1
  std::vector<std::string> examples;      // titles of the first MAX_EXAMPLES neighbours held
  std::vector<std::string> neighbours{};  // ids of every neighbour held, most similar first
  bool operator==(const Suggestion&) const = default;
};

// The target playlists `track` belongs in, best first: the NEIGHBOURS tracks of `library`
// most similar to it (its own id and tracks in no target excluded, scores above 0 only)
// vote with their squared score for each target holding them. Playlists of `already_in`
// are never returned but their votes count in the shares. At most `limite` results;
// nothing returns every credited playlist. Reads its arguments only.
std::vector<Suggestion> suggest(const Track& track, const TrackMap& library, const MembershipMap& memberships,
                                const std::set<std::string>& targets,
                                const std::set<std::string>& already_in = {},
                                std::optional<std::size_t> limite = MAX_SUGGESTIONS);

// ---------------------------------------------------------------------------
// Prepared collection: `suggest` for many tracks of one collection
//
// `suggest` above compares the track with every track of the collection, folding texts
// and looking memberships up each time. A page of suggestions or a search over the
// unsorted tracks asks it hundreds of times of one collection: build a PreparedLibrary
// once per collection snapshot, a PreparedTargets once per target set, and call the
// `suggest` below, which gives exactly what the one above gives for the same arguments.

class PreparedTargets;

// The collection's tracks in their order, with what `similarity` compares made ready: genre
// and artist folded and numbered (equal numbers: equal after full case folding), and every
// track's memberships found, playlist ids numbered. Immutable.
class PreparedLibrary {
 public:
  // `tracks` and `memberships` must outlive the object unless `owner`, kept alive with
  // it, holds them (pass the collection snapshot).
  PreparedLibrary(const TrackMap& tracks, const MembershipMap& memberships, std::shared_ptr<const void> owner = {});

  std::size_t size() const { return tracks_.size(); }
  // The track at `position` (collection order) and the playlists that hold it (empty
  // when none). Require position < size().
  const Track& track(std::size_t position) const { return *tracks_[position]; }
  const PlaylistIds& memberships(std::size_t position) const;
  // The position of the track with that id; nothing for an id the collection lacks.
  std::optional<std::size_t> position(std::string_view id) const;

 private:
  friend class PreparedTargets;
  friend std::vector<Suggestion> suggest(const Track&, const PreparedTargets&, const std::set<std::string>&,
                                         std::optional<std::size_t>);

  // Number of a folded text: 0 for the empty text; kUnknownText for a text that no track
  // of the collection has, which therefore matches none.
  static constexpr std::uint32_t kUnknownText = UINT32_MAX;
  std::uint32_t genre_number(const std::string& genre) const;
  std::uint32_t artist_number(const std::string& artist) const;

  std::shared_ptr<const void> owner_;
  std::vector<const Track*> tracks_;
  std::vector<const PlaylistIds*> memberships_;  // null: in no playlist
  std::vector<std::vector<std::uint32_t>> playlist_numbers_;  // parallel to memberships_
  std::vector<std::string> playlist_ids_;                     // by number
  std::unordered_map<std::string_view, std::uint32_t> playlist_number_;
  std::unordered_map<std::string_view, std::uint32_t> position_;
  std::unordered_map<std::string, std::uint32_t> genres_;   // folded text -> number
  std::unordered_map<std::string, std::uint32_t> artists_;  // folded text -> number
  std::vector<std::uint32_t> genre_of_;                     // by position
  std::vector<std::uint32_t> artist_of_;                    // by position
};

// The tracks of a prepared collection that sit in at least one playlist of `targets`: the
// tracks that vote in `suggest`. Keeps the collection alive. Immutable.
class PreparedTargets {
 public:
  PreparedTargets(std::shared_ptr<const PreparedLibrary> library, std::set<std::string> targets);

  const PreparedLibrary& library() const { return *library_; }
  const std::set<std::string>& targets() const { return targets_; }
  // Whether the track at `position` sits in a target playlist. Requires position < size.
  bool in_target(std::size_t position) const { return in_target_[position] != 0; }
  // Whether the track with that id sits in a target playlist; false for an unknown id.
  bool in_target(std::string_view id) const;

 private:
  friend std::vector<Suggestion> suggest(const Track&, const PreparedTargets&, const std::set<std::string>&,
                                         std::optional<std::size_t>);

  std::shared_ptr<const PreparedLibrary> library_;
  std::set<std::string> targets_;
  std::vector<char> is_target_;  // by playlist number
  std::vector<char> in_target_;  // by track position
  // The voting tracks in collection order, with the fields `similarity` reads side by side.
  std::vector<std::uint32_t> voters_;
  std::vector<double> bpm_;
  std::vector<int> energy_;
  std::vector<int> year_;
  std::vector<std::uint32_t> genre_;
  std::vector<std::uint32_t> artist_;
};

// `suggest` of `track` over the collection and the targets of `prepared`: the same result
// as suggest(track, tracks, memberships, targets, already_in, limite). `track` need not
// be in the collection (a refined copy of one is excluded by its id as the track itself).
std::vector<Suggestion> suggest(const Track& track, const PreparedTargets& prepared,
                                const std::set<std::string>& already_in = {},
                                std::optional<std::size_t> limite = MAX_SUGGESTIONS);

}  // namespace tessera::playlists

template <>
struct std::hash<tessera::playlists::Track> {
  std::size_t operator()(const tessera::playlists::Track& t) const noexcept;
};

template <>
struct std::hash<tessera::playlists::Suggestion> {
  std::size_t operator()(const tessera::playlists::Suggestion& s) const noexcept;
};
