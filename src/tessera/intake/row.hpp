// The intake row: what a scan tells the page of one new audio file, from its tags and the
// tag cleaner, its audio, the online facts, the estimates and the cloud service, with the
// target playlists proposed for it. describe builds it, the scan's ranking completes it and
// the intake routes answer it (its JSON form is theirs: each member below names its key).
// An optional member is absent from the row when it holds nothing, but where its comment
// says null: then it is there, null.
// Thread-safety: plain values, copied between the scan's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace tessera::intake {

// What the blend with the cloud service's playlists gave a proposal (quillmarsh::classer).
struct Blend {
  std::int64_t tracks = 0;  // "qm_morceaux": tracks of the playlist that DJs played before this one
  std::int64_t sets = 0;    // "qm_sets": the sets they were played in
  std::string example;      // "qm_exemple": "artist – title" of one of them, or ""
  double score = 0.0;       // "score": local share and service part blended, three decimals
  bool operator==(const Blend&) const = default;
};

// What the collection's tracks nearest to the new one say of a playlist they are in.
struct Neighbourhood {
  std::optional<double> tempo_gap;           // "tempo_ecart": median tempo gap, one decimal; null without tempos
  std::optional<std::int64_t> related_keys;  // "cles_proches": those in a related key; null when none has a key
  std::int64_t known_keys = 0;               // "cles_connues": those with a key
  bool operator==(const Neighbourhood&) const = default;
};

// A target playlist proposed for the row.
struct Suggestion {
  std::string playlist_id;                     // "playlist_id"
  std::string name;                            // "name"
  std::optional<std::string> folder;           // "folder": absent on one that only the corrections or the
                                               // service bring in, until the ranking names it
  double share = 0.0;                          // "share": the metadata share
  std::vector<std::string> examples;           // "examples": titles of the neighbours it holds
  std::optional<std::size_t> neighbours;       // "voisins": absent on one the corrections bring in
  std::optional<Neighbourhood> neighbourhood;  // absent unless the neighbours proposed it
  std::optional<int> learned;                  // "appris": past corrections that moved it
  std::optional<Blend> blend;                  // set by the ranking
  bool operator==(const Suggestion&) const = default;
};

// One playlist of the cloud service's record: a target holding a local copy of a track
// that DJs played before this one.
struct CloudPlaylist {
  std::string playlist_id;  // "playlist_id"
  std::string name;         // "name"
  std::int64_t tracks = 0;  // "morceaux"
  std::int64_t sets = 0;    // "sets"
  std::string example;      // "exemple"
  bool operator==(const CloudPlaylist&) const = default;
};

// The cloud service's record of a new track, as quillmarsh::nouveau gives it. A track the
// catalogue does not know has `recognised` false and nothing else.
struct CloudTrack {
  bool recognised = false;  // "reconnu"
  std::int64_t id = 0;      // "id": the catalogue's
  std::string link;         // "lien": its page
  std::string style;        // "style"
  std::int64_t djs = 0;     // "djs"
  double bpm = 0.0;         // "bpm": 0.0 when unknown
  std::string key;          // "cle": "" when unknown
  int energy = 0;           // "energie": 1..10, 0 when unknown
  std::string cover;        // "cover"
  std::vector<CloudPlaylist> playlists;  // "playlists": most such tracks first
  bool operator==(const CloudTrack&) const = default;
};

// The row of one file. When `error` is set the row is only `path`, `name`, `known` and
// `error` (and `order`): the members between them and `order` are not part of it.
struct Row {
  std::string path;                  // "path"
  std::string name;                  // "name": the file's name
  std::optional<bool> known;         // "known": rekordbox holds the file; absent when describing it failed
  std::optional<std::string> error;  // "error": the tags could not be read, or describing failed

  // The tags, the cleaner's proposal and the audio facts.
  std::string artist;                // "artist": proposed by the cleaner
  std::string title;                 // "title": proposed by the cleaner
  bool doubtful = false;             // "doubtful"
  std::vector<std::string> notes;    // "notes": the cleaner's
  std::string tag_artist;            // "tag_artist"
  std::string tag_title;             // "tag_title"
  std::string genre;                 // "genre"
  int year = 0;                      // "year": 0 for none
  std::string label;                 // "label"
  std::string comment;               // "comment"
  int energy = 0;                    // "energy": 1..10, 0 for none
  std::string energy_source;         // "energy_source": "Mixed In Key", "estimée", "Quillmarsh" or ""
  std::string key;                   // "key": "" for none
  std::int64_t seconds = 0;          // "seconds"
  std::int64_t bitrate = 0;          // "bitrate": kbit/s
  std::int64_t sample_rate = 0;      // "sample_rate"
  double bpm = 0.0;                  // "bpm": 0.0 for none
  std::string new_name;              // "new_name": the file name proposed
  std::optional<std::string> why;    // "why": a file rekordbox holds stops here

  // Online facts.
  std::optional<int> year_online;              // "year_online": a year found but not taken
  std::optional<std::string> year_confidence;  // "year_confidence"
  std::optional<std::string> year_detail;      // "year_detail": "source year · source year"
  std::optional<std::string> genre_confidence; // "genre_confidence"
  std::optional<std::string> genre_source;     // "genre_source"
  std::optional<std::string> online_source;    // "online_source"
  std::optional<std::string> online_url;       // "online_url"

  // Where the tempo and the key come from ("fichier", "estimé(e)", "Quillmarsh"), and
  // how sure an estimate is (two decimals).
  std::optional<std::string> bpm_source;   // "bpm_source"
  std::optional<double> bpm_confidence;    // "bpm_confidence"
  std::optional<std::string> key_source;   // "key_source"
  std::optional<double> key_confidence;    // "key_confidence"

  // The proposals, best first; absent on a file rekordbox holds.
  std::optional<std::vector<Suggestion>> suggestions;  // "suggestions"
  std::optional<std::string> playlist_id;              // "playlist_id": the first one's, or ""

  // What the scan adds.
  std::optional<std::string> energy_range;  // "energy_range": "6–8" beside an estimated energy
  std::optional<std::string> energy_label;  // "energy_label": whose range it is
  std::optional<std::string> cloud_error;   // "qm_erreur": why the cloud service gave no record
  std::optional<CloudTrack> cloud;          // "qm": its record, less the playlists
  std::optional<std::string> verdict;       // "verdict": "sûr" or "à vérifier"
  std::optional<std::string> proposed;      // "proposee": the playlist first proposed, or ""
  std::size_t order = 0;                    // "order": the file's place in the scan
  bool operator==(const Row&) const = default;
};

// A failure's kind as a row names it: its class name without namespaces ("TagError",
// "runtime_error").
std::string kind_of(const std::exception& failure);

}  // namespace tessera::intake
