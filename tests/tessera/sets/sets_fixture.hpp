// Small collections made in memory for the set-ordering and transitions tests: tracks with
// their file facts, paths and playlists, and played sets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessera/rekordbox/rekordbox.hpp"

namespace sets_testing {

using tessera::rekordbox::Library;

// Builds a rekordbox library in memory from short chained calls, so that a test states just the
// facts it cares about. One set of track facts is spread over several maps that share the track id
// as key, and playlists and played sets are appended in call order. The library lives inside the
// builder and is handed out by const reference, so the builder must outlive that reference, and
// later calls show through it.
struct TrackFacts {
  std::string id;
  std::string title;
  std::string artist = "";
  double bpm = 0.0;
  int energy = 0;
  std::string key = "";
  std::int64_t plays = -1;             // -1: no file facts
  bool playable = true;                // a path is recorded
  std::vector<std::string> playlists = {};
};

class LibraryBuilder {
 public:
  LibraryBuilder& track(const TrackFacts& facts) {
    tessera::playlists::Track t;
    t.id = facts.id;
    t.title = facts.title;
    t.artist = facts.artist;
    t.bpm = facts.bpm;
    t.energy = facts.energy;
    t.key = facts.key;
    library_.tracks.insert_or_assign(facts.id, t);
    // A negative count leaves the map untouched, so 0 plays and no file facts stay distinct.
    // Adding the same id again without plays therefore keeps the earlier count.
    if (facts.plays >= 0) library_.files.insert_or_assign(facts.id, tessera::rekordbox::FileInfo{facts.plays});
    if (facts.playable) library_.paths.insert_or_assign(facts.id, "/musique/" + facts.id + ".mp3");
    if (!facts.playlists.empty()) library_.memberships.insert_or_assign(facts.id, facts.playlists);
    return *this;
  }
  // A track known by its id alone (title "T<id>").
  LibraryBuilder& tracks(const std::vector<std::string>& ids) {
    for (const auto& id : ids) track({id, "T" + id});
    return *this;
  }
  LibraryBuilder& played(const std::string& date, std::vector<std::string> ids, std::vector<std::int64_t> breaks = {}) {
    const std::string id = "h" + std::to_string(library_.sets.size() + 1);
    library_.sets.push_back({id, "", date, std::move(ids), std::move(breaks)});
    return *this;
  }
  LibraryBuilder& playlist(const std::string& id, const std::string& name, const std::string& parent = "root",
                           bool folder = false) {
    tessera::rekordbox::Playlist p;
    p.id = id;
    p.name = name;
    p.parent_id = parent;
    p.is_folder = folder;
    // Taken before the push, so the first playlist gets 0. The numbering runs over all playlists
    // and does not restart under each parent.
    p.order = static_cast<std::int64_t>(library_.playlists.size());
    library_.playlists.push_back(p);
    return *this;
  }
  const Library& get() const { return library_; }

 private:
  Library library_;
};

}  // namespace sets_testing
