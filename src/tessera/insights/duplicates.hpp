// The tracks of the collection that are copies of one recording: groups of copies with the
// copy to keep and the French reason it wins, the copies whose file is absent, and the plan
// that moves the other copies' playlist places onto the kept one.
// Callers: the duplicates routes, the advisor's rules on copies, the pruning candidates
// (playlists_of) and the owned-track matching (extras).
// Thread-safety: pure functions over an immutable Library; `exists` runs on the calling
// thread, except in find_groups, which asks it from the calling thread only after the
// identities (built on tache::coeurs() workers) are grouped. find_groups keeps the
// identities of its last call, by the track texts they come from, under a lock of its own,
// and takes them again for unchanged tracks: the result is the same.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ordered_map.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::duplicates {

// The words of one text, unique and in code-point order as a std::set keeps them, held in
// one block: a grouping holds four per track of the collection, and copies two of them
// from the words of the artist.
class WordSet {
 public:
  using value_type = std::string;
  using const_iterator = std::vector<std::string>::const_iterator;
  using iterator = const_iterator;

  WordSet() = default;
  WordSet(std::initializer_list<std::string> words) : words_(words) { settle(); }
  explicit WordSet(const std::set<std::string>& words) : words_(words.begin(), words.end()) {}

  const_iterator begin() const { return words_.begin(); }
  const_iterator end() const { return words_.end(); }
  std::size_t size() const { return words_.size(); }
  bool empty() const { return words_.empty(); }
  bool contains(std::string_view word) const { return std::binary_search(words_.begin(), words_.end(), word, Less{}); }
  std::size_t count(std::string_view word) const { return contains(word) ? 1 : 0; }
  // Every word of `other` is one of these.
  bool includes(const WordSet& other) const {
    return std::includes(words_.begin(), words_.end(), other.words_.begin(), other.words_.end());
  }
  void insert(std::string word) {
    const auto at = std::lower_bound(words_.begin(), words_.end(), word);
    if (at == words_.end() || *at != word) words_.insert(at, std::move(word));
  }
  void erase(std::string_view word) {
    const auto at = std::lower_bound(words_.begin(), words_.end(), word, Less{});
    if (at != words_.end() && *at == word) words_.erase(at);
  }
  bool operator==(const WordSet&) const = default;

 private:
  struct Less {
    bool operator()(std::string_view a, std::string_view b) const { return a < b; }
  };
  void settle() {
    std::sort(words_.begin(), words_.end());
    words_.erase(std::unique(words_.begin(), words_.end()), words_.end());
  }
  std::vector<std::string> words_;
};
using Exists = std::function<bool(const std::string& path)>;

// Largest length difference, in whole seconds, between two copies of one recording.
inline constexpr std::int64_t DURATION_TOLERANCE_SECONDS = 2;
// The date-added sort value of a copy without a date: after every real date.
inline constexpr std::string_view NEVER_ADDED = "9999-99-99";

// One set of copies of a recording.
struct Group {
  std::string keep;                 // the copy to keep, first of `copies`
  std::vector<std::string> copies;  // every copy, best first
  std::string reason;               // why `keep` wins over the second copy, in French
  std::vector<std::string> missing{};  // copies whose audio file was found absent, in cluster order
  bool is_missing(std::string_view track_id) const;
  bool operator==(const Group&) const = default;
};

// The additions and removals that merge copies: playlist id -> track ids, in the order the
// playlists were first met.
struct MergePlan {
  base::OrderedMap<std::vector<std::string>> additions;
  base::OrderedMap<std::vector<std::string>> removals;
};

// True when a regular file exists at `path` (links followed); false for "", a folder or nothing.
bool regular_file_exists(const std::string& path);

// Every group of copies of the collection, bucket by bucket in collection order.
// `exists` is asked once for each track that ends in a group, with its path ("" without one).
std::vector<Group> find_groups(const rekordbox::Library& library, const Exists& exists = regular_file_exists);

// The playlist changes that give `keep` the places of `others` (which must not hold it).
MergePlan merge_plan(const rekordbox::Library& library, const std::string& keep,
                     const std::vector<std::string>& others);

// merge_plan of each of the first `limit` groups, its kept copy against its other copies,
// the library's ordinary playlists found once for them all.
std::vector<MergePlan> merge_plans(const rekordbox::Library& library, const std::vector<Group>& groups,
                                   std::size_t limit);

// The ordinary playlists (not folders, known to the library) that hold the track.
std::set<std::string> playlists_of(const rekordbox::Library& library, std::string_view track_id);
// playlists_of for many tracks of one library, its ordinary playlists found once for them
// all (the listing of every copy). Refers to nothing of the library.
class PlaylistsOf {
 public:
  explicit PlaylistsOf(const rekordbox::Library& library);
  // playlists_of(library, track_id), `library` the one given to the constructor.
  std::set<std::string> operator()(const rekordbox::Library& library, std::string_view track_id) const;

 private:
  std::unordered_set<std::string> ids_;  // the ordinary playlists' ids
};

// The version words in a title's brackets: bracketed parts naming a guest are skipped and
// the filler words (extended, original, radio, edit, mix, version) removed.
WordSet extras(std::string_view title);

// The identity of one track as the grouping compares it (exposed for the tests).
struct Identity {
  std::string track_id;
  std::string title;  // as the cleaner proposes it from the tags
  WordSet base;
  WordSet extras;
  WordSet lead;
  WordSet mentions;
  std::int64_t seconds = 0;
  bool operator==(const Identity&) const = default;
};
Identity identity(const rekordbox::Library& library, const std::string& track_id);
// Whether two identities are copies of one recording. Symmetric.
bool same_track(const Identity& first, const Identity& second);

}  // namespace tessera::duplicates
