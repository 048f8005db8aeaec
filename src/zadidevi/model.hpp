// The toolkit's common model of one DJ library: tracks with their cues, beat grid, key
// and colour, and a tree of folders, playlists and crates under a root folder. Every
// format reader fills a Library, every writer takes one, the library editors hand out
// its records. Key notations, colour palettes and grid operations live in their own
// modules (keys, colours, grid); here a key, a colour or a grid is only in neutral form.
// Units: positions in double ms from the start of the audio, durations in double
// seconds, tempo in double bpm, colours 0xRRGGBB, hot-cue slots from 0.
// Records are plain values: nothing is validated, equality is exact field by field.
// Thread-safety: no shared state; a record is owned by whoever holds it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ordered_map.hpp"

namespace zadidevi {

// ---------------------------------------------------------------------------------------
// Enumerations whose members stand for their text values.

// The kinds of DJ library the toolkit reads and writes, in declaration order.
enum class Format { MIXXX, REKORDBOX_XML, REKORDBOX_DB, REKORDBOX_USB, SERATO };
inline constexpr std::array<Format, 5> kFormats{Format::MIXXX, Format::REKORDBOX_XML,
                                                Format::REKORDBOX_DB, Format::REKORDBOX_USB,
                                                Format::SERATO};
// "mixxx", "rekordbox_xml", "rekordbox_db", "rekordbox_usb", "serato".
std::string_view to_string(Format format);
// The member whose text is exactly `text`, else nothing.
std::optional<Format> format_from_text(std::string_view text);
inline bool operator==(Format format, std::string_view text) { return to_string(format) == text; }
std::ostream& operator<<(std::ostream& out, Format format);

// What a cue marks.
enum class CueRole { CUE, LOOP, MAIN, INTRO, OUTRO, FADE_IN, FADE_OUT };
inline constexpr std::array<CueRole, 7> kCueRoles{CueRole::CUE,   CueRole::LOOP,    CueRole::MAIN,
                                                  CueRole::INTRO, CueRole::OUTRO,   CueRole::FADE_IN,
                                                  CueRole::FADE_OUT};
// "cue", "loop", "main", "intro", "outro", "fade_in", "fade_out".
std::string_view to_string(CueRole role);
std::optional<CueRole> cue_role_from_text(std::string_view text);
inline bool operator==(CueRole role, std::string_view text) { return to_string(role) == text; }
std::ostream& operator<<(std::ostream& out, CueRole role);

// ---------------------------------------------------------------------------------------
// Track records.

// One cue point, loop or marker. `role` and `position_ms` are always given.
struct Cue {
  CueRole role = CueRole::CUE;
  double position_ms = 0.0;          // for a loop, its start
  std::optional<double> end_ms;      // end of a loop; nothing for a single point
  std::optional<int> slot;           // hot-cue slot from 0; nothing for a memory cue
  std::string name;
  std::optional<int> colour;         // 0xRRGGBB; nothing when the cue has no colour of its own
  bool locked = false;

  Cue() = default;
  // The fields in declaration order; those left out keep their defaults.
  Cue(CueRole cue_role, double position, std::optional<double> end = std::nullopt,
      std::optional<int> hot_slot = std::nullopt, std::string label = {}, std::optional<int> rgb = std::nullopt,
      bool is_locked = false)
      : role(cue_role), position_ms(position), end_ms(end), slot(hot_slot), name(std::move(label)), colour(rgb),
        locked(is_locked) {}

  // True when the role is LOOP (end_ms is not consulted).
  bool is_loop() const { return role == CueRole::LOOP; }
  // True when a slot is present (slot 0 included).
  bool is_hot() const { return slot.has_value(); }

  bool operator==(const Cue&) const = default;
};

// One marker of a beat grid: a beat at `position_ms`, beat `beat` (1 = downbeat) of its
// bar, and from there on beats at `bpm`.
struct TempoMarker {
  double position_ms = 0.0;
  double bpm = 0.0;
  int beat = 1;

  TempoMarker() = default;
  TempoMarker(double position, double tempo, int beat_in_bar = 1)
      : position_ms(position), bpm(tempo), beat(beat_in_bar) {}

  bool operator==(const TempoMarker&) const = default;
};

// A musical key: tonic as a pitch class (C = 0 ... B = 11) and a minor flag. Immutable:
// another key is another Key. Hashable (std::hash below).
class Key {
 public:
  Key(int tonic, bool minor) : tonic_(tonic), minor_(minor) {}
  int tonic() const { return tonic_; }
  bool (minor)() const { return minor_; }  // parenthesised: glibc may define a minor() macro
  bool operator==(const Key&) const = default;

 private:
  int tonic_;
  bool minor_;
};

// A calendar date without a time of day.
using Date = std::chrono::year_month_day;

// One track. `id` and `location` are always given; `id` carries the source's prefix
// ("rb:", "rbdb:", "rbusb:", "mixxx:", "serato:").
struct Track {
  std::string id;
  std::string location;  // as the source stores it: POSIX, Windows drive or network path
  std::string title;
  std::string artist;
  std::string album;
  std::string album_artist;
  std::string genre;
  std::string composer;
  std::string grouping;
  std::string comment;
  std::string label;
  std::string remixer;
  std::string year;
  std::optional<int> track_number;
  double duration_s = 0.0;
  int sample_rate = 0;
  int bitrate = 0;  // kbit/s
  std::int64_t file_size = 0;
  double bpm = 0.0;
  bool bpm_locked = false;
  std::optional<Key> key;
  int rating = 0;
  std::optional<int> colour;  // 0xRRGGBB
  int play_count = 0;
  std::optional<Date> date_added;
  std::vector<Cue> cues;
  std::vector<TempoMarker> grid;
  // Kept by a reader for the writers of its family ("anlz": the analysis file's path).
  // Left out of equality and of the textual form, as is `file`.
  std::map<std::string, std::string> extra;
  // The local audio file once `location` is resolved (set by the read entry point).
  std::optional<std::filesystem::path> file;

  Track() = default;
  // The two fields every track has; the others are assigned after construction.
  Track(std::string track_id, std::string stored_location)
      : id(std::move(track_id)), location(std::move(stored_location)) {}

  // The last component of `location` (path_name).
  std::string filename() const;
  // The file name's extension after its last dot, lower-cased; "" without a dot.
  std::string extension() const;
  // "artist - title" when both are set, else the title, else the file name.
  std::string display_name() const;
  // The cues that have a slot, by ascending slot (stable). The pointers are to the
  // track's own cues: valid while `cues` is not resized.
  std::vector<Cue*> hot_cues();
  std::vector<const Cue*> hot_cues() const;

  // Every field but `extra` and `file`, by name in declaration order: what equality
  // compares and the textual form prints. A field added above belongs here too.
  static constexpr auto fields() {
    return std::tuple{
        std::pair{"id", &Track::id},
        std::pair{"location", &Track::location},
        std::pair{"title", &Track::title},
        std::pair{"artist", &Track::artist},
        std::pair{"album", &Track::album},
        std::pair{"album_artist", &Track::album_artist},
        std::pair{"genre", &Track::genre},
        std::pair{"composer", &Track::composer},
        std::pair{"grouping", &Track::grouping},
        std::pair{"comment", &Track::comment},
        std::pair{"label", &Track::label},
        std::pair{"remixer", &Track::remixer},
        std::pair{"year", &Track::year},
        std::pair{"track_number", &Track::track_number},
        std::pair{"duration_s", &Track::duration_s},
        std::pair{"sample_rate", &Track::sample_rate},
        std::pair{"bitrate", &Track::bitrate},
        std::pair{"file_size", &Track::file_size},
        std::pair{"bpm", &Track::bpm},
        std::pair{"bpm_locked", &Track::bpm_locked},
        std::pair{"key", &Track::key},
        std::pair{"rating", &Track::rating},
        std::pair{"colour", &Track::colour},
        std::pair{"play_count", &Track::play_count},
        std::pair{"date_added", &Track::date_added},
        std::pair{"cues", &Track::cues},
        std::pair{"grid", &Track::grid},
    };
  }

  // Field by field over fields().
  bool operator==(const Track& other) const {
    return std::apply([&](const auto&... field) { return ((this->*field.second == other.*field.second) && ...); },
                      fields());
  }
};

// Textual forms for diagnostics: the type name, then each field by name in order.
std::string to_string(const Cue& cue);
std::string to_string(const TempoMarker& marker);
std::string to_string(const Key& key);
std::string to_string(const Track& track);  // without `extra` and `file`
std::ostream& operator<<(std::ostream& out, const Cue& cue);
std::ostream& operator<<(std::ostream& out, const TempoMarker& marker);
std::ostream& operator<<(std::ostream& out, const Key& key);
std::ostream& operator<<(std::ostream& out, const Track& track);

// ---------------------------------------------------------------------------------------
// Location texts. None touches the file system; none fails on any text.

// True when the second character is ":" (a drive; the first is not examined) or the
// text begins with two backslashes (a network path).
bool is_windows_path(std::string_view path);
// The last component: by Windows rules ("\" and "/" separate; the drive or network
// prefix set aside) for a Windows path, by POSIX rules otherwise. "" when none.
std::string path_name(std::string_view path);
// Every backslash turned into "/"; nothing else changes.
std::string normalise_path(std::string_view path);

// `text` as Python's repr writes it, for messages and textual forms (single quotes unless
// only ' occurs inside; backslash, quote and unprintable characters escaped).
std::string repr_quoted(std::string_view text);

// ---------------------------------------------------------------------------------------
// The playlist tree.

// A node: a folder when `track_ids` is absent, else a playlist (or a crate). Only folders
// are walked into; a playlist's own children are carried along untouched.
struct Playlist {
  std::string name;
  std::optional<std::vector<std::string>> track_ids;  // ids in order; repeats allowed
  std::vector<Playlist> children{};
  bool is_crate = false;

  bool is_folder() const { return !track_ids.has_value(); }

  // A new folder node holding `children`.
  static Playlist folder(std::string name, std::vector<Playlist> children = {});

  // Visits every playlist and crate below this node, depth first in document order, with
  // the names of the folders leading to it (`parents` first). Folders are not visited.
  // The visitor returns false to stop the walk early.
  using Visitor = std::function<bool(const std::vector<std::string>& parents, const Playlist& node)>;
  void walk(const Visitor& visit, std::vector<std::string> parents = {}) const;
  // The same pairs, gathered (node pointers into this tree).
  std::vector<std::pair<std::vector<std::string>, const Playlist*>> walk_all(
      std::vector<std::string> parents = {}) const;

  // The number of playlists and crates at any depth below this node.
  std::size_t count() const;

  // Puts `node` into the children: a folder merges into the first same-named folder
  // (made when missing) child by child; a playlist or crate replaces the first same-named
  // non-folder child in place, else is appended. Names compare exactly.
  void graft(Playlist node);

  bool operator==(const Playlist&) const = default;
};

// The separator of a playlist path: "House / Deep".
inline constexpr std::string_view kPathSeparator = " / ";

// Five counts of a library, in this order: "tracks", "playlists", "hot_cues",
// "memory_cues", "gridded".
using Summary = base::OrderedMap<std::int64_t>;

// One whole library. `tracks` keeps insertion order and is keyed by each track's id.
struct Library {
  std::string source;  // where it was read from, for people
  base::OrderedMap<Track> tracks;
  Playlist playlists = Playlist::folder("ROOT");
  std::vector<std::string> warnings;

  Library() = default;
  explicit Library(std::string source_text) : source(std::move(source_text)) {}

  // Stores `track` under its id unless that id is taken; returns the stored track
  // (the earlier one when the id was taken).
  Track& add_track(Track track);

  // The playlist path of every playlist and crate, in walk order.
  std::vector<std::string> playlist_paths() const;

  // A library holding only the playlists and crates whose path is one of `paths` (exact
  // text), under new folders, and only the tracks they list, in this library's order.
  // An empty `paths` gives an equal copy of this library.
  Library select(const std::vector<std::string>& paths) const;

  // A new library: a deep copy of this one plus what `other` adds. A track of `other`
  // whose file (file name without case, and known byte size) this library already holds
  // stands for that track; any other is added, its id prefixed by "+" until free.
  // `other`'s top-level nodes are grafted with renumbered ids; its warnings follow ours.
  // A size that cannot be known (0) never matches. Neither input is changed.
  Library merged(const Library& other) const;

  // Counts: tracks, playlists (and crates), hot cues, memory cues, gridded tracks.
  Summary summary() const;

  // Same source, same tracks by id (order aside), equal trees, same warnings.
  bool operator==(const Library& other) const;
};

}  // namespace zadidevi

template <>
struct std::hash<zadidevi::Key> {
  std::size_t operator()(const zadidevi::Key& key) const noexcept {
    return std::hash<int>{}(key.tonic() * 2 + ((key.minor)() ? 1 : 0));
  }
};
