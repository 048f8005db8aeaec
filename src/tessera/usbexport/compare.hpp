// The comparison of one stick (stick.hpp's UsbLibrary) with the current collection
// catalogue: for each playlist on the stick whether it is up to date ("à jour"), must be
// exported again ("à réexporter") or no longer exists ("absente de Rekordbox"), and the
// stick's tracks whose key, genre, rating, comment or year differ from the collection's
// or that the collection does not hold. Keys differ when the two texts name two keys, in
// any notation the toolkit reads (Camelot, Open Key, note names: "D#m" and "Ebm" are one
// key); other fields compare as stored. Sticks number their tracks and playlists anew, as
// rekordbox's own exports do: a stick track is the collection track of its
// master_content_id (of its own id when that is 0), a stick playlist the collection
// playlist or folder of its id, else the collection playlist at the same path of names
// (folders, then its name).
// Called by the stick-state route GET /api/manage/usb, once per stick.
// Thread-safety: a pure function of its inputs; the catalogue is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tessera/rekordbox/manage.hpp"
#include "tessera/usbexport/stick.hpp"

namespace tessera::usbexport {

inline constexpr std::string_view kUpToDate = "à jour";
inline constexpr std::string_view kToReexport = "à réexporter";
inline constexpr std::string_view kAbsent = "absente de Rekordbox";
// Comments are shown cut to this many characters in a difference.
inline constexpr std::size_t kCommentShown = 60;
inline constexpr std::size_t kMissingSample = 5;

// One stick playlist's state. A playlist without a collection counterpart (state kAbsent)
// has only id, name, state and on_key; `counterpart` holds the rest for the others.
struct PlaylistState {
  struct Counterpart {
    std::int64_t in_rekordbox = 0;  // entries of the collection's playlist
    std::int64_t missing = 0;       // collection entries whose track the stick playlist lacks
    std::int64_t extra = 0;         // stick entries whose track the collection playlist lacks
    bool order_ok = true;           // the shared tracks come in the same order on both sides
    bool renamed = false;
    std::vector<std::string> missing_sample;  // titles of at most five missing tracks
    bool operator==(const Counterpart&) const = default;
  };
  std::string id;    // the stick playlist's
  std::string name;  // the collection's name when there is a counterpart, else the stick's
  std::string state;
  std::int64_t on_key = 0;
  std::optional<Counterpart> counterpart;
  bool operator==(const PlaylistState&) const = default;
};

// One differing field: first the stick's value, then the collection's.
struct Difference {
  std::string field;  // "key", "genre", "rating", "comment" or "year"
  std::variant<std::pair<std::string, std::string>, std::pair<std::int64_t, std::int64_t>> values;
  bool operator==(const Difference&) const = default;
};

struct StaleTrack {
  std::string id;      // the collection's
  std::string title;   // the collection's
  std::string artist;  // the collection's
  std::vector<Difference> diffs;
  bool operator==(const StaleTrack&) const = default;
};

struct UnknownTrack {
  std::string id;      // the stick's
  std::string title;   // the stick's
  std::string artist;  // the stick's
  bool operator==(const UnknownTrack&) const = default;
};

struct StickReport {
  std::filesystem::path device;
  bool has_plus = false;
  std::int64_t tracks_on_key = 0;
  std::int64_t playlists_on_key = 0;  // playlists, folders not counted
  std::int64_t missing_files = 0;
  std::int64_t missing_analysis = 0;
  std::vector<PlaylistState> playlists;  // not up to date first, then by name (code points)
  std::vector<StaleTrack> stale_tracks;
  std::vector<UnknownTrack> unknown_tracks;
  std::int64_t to_reexport = 0;  // states other than kUpToDate
};

// The report of `usb` against `catalog`. Throws StickError when a catalogue track's
// "rating" or "year" is present but not a whole number.
StickReport compare(const UsbLibrary& usb, const tessera::manage::Catalog& catalog);

}  // namespace tessera::usbexport
