// Small collections built in memory for the insight tests: tracks with their file facts and
// paths, playlists and folders, memberships and played sets, added in the order given.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tessera/rekordbox/rekordbox.hpp"

namespace insights_testing {

using tessera::rekordbox::FileInfo;
using tessera::rekordbox::Library;
using tessera::rekordbox::Playlist;
using tessera::rekordbox::PlayedSet;
using tessera::playlists::Track;

struct TrackSpec {
  std::string id{};
  std::string title{};
  std::string artist{};
  std::string genre{};
  double bpm = 0.0;
  int energy = 0;
  int year = 0;
  std::string key{};
  std::int64_t seconds = 300;
  std::int64_t plays = 0;
  std::int64_t bitrate = 320;
  std::string added = "2020-01-01";
  std::string path = "-";  // "-": "/m/<id>.mp3"; empty: no path
  bool facts = true;       // false: no FileInfo at all
};

class Maker {
 public:
  Maker& track(const TrackSpec& spec) {
    lib.tracks.insert_or_assign(spec.id, Track{spec.id, spec.title, spec.artist, spec.genre, spec.bpm, spec.energy,
                                               spec.year, spec.key});
    if (spec.facts) lib.files.insert_or_assign(spec.id, FileInfo{spec.plays, spec.bitrate, spec.added, spec.seconds});
    const std::string path = spec.path == "-" ? "/m/" + spec.id + ".mp3" : spec.path;
    if (!path.empty()) lib.paths.insert_or_assign(spec.id, path);
    return *this;
  }
  Maker& playlist(const std::string& id, const std::string& name, const std::string& parent = "root",
                  std::int64_t count = -1) {
    lib.playlists.push_back(Playlist{id, name, parent, false, 0, count});
    return *this;
  }
  Maker& folder(const std::string& id, const std::string& name, const std::string& parent = "root") {
    lib.playlists.push_back(Playlist{id, name, parent, true, 0, 0});
    return *this;
  }
  // Puts the tracks into the playlist (memberships keep the first meeting's order) and
  // counts its entries unless a count was given.
  Maker& put(const std::string& playlist_id, const std::vector<std::string>& track_ids) {
    for (const auto& t : track_ids) {
      auto& held = lib.memberships[t];
      if (std::find(held.begin(), held.end(), playlist_id) == held.end()) held.push_back(playlist_id);
    }
    for (auto& p : lib.playlists) {
      if (p.id == playlist_id && p.count < 0) p.count = 0;
      if (p.id == playlist_id) p.count += static_cast<std::int64_t>(track_ids.size());
    }
    return *this;
  }
  Maker& played(const std::string& date, const std::vector<std::string>& track_ids) {
    lib.sets.push_back(PlayedSet{"h" + std::to_string(lib.sets.size()), "set", date, track_ids, {}});
    return *this;
  }
  Library done() {
    for (auto& p : lib.playlists) {
      if (p.count < 0) p.count = 0;
    }
    return lib;
  }
  Library lib;
};

}  // namespace insights_testing
