// Owned tracks: whether a track named only by artist and title is already in the collection,
// as the same version or another one, through an index of one snapshot that files every
// track under the words of its base title; and the wishlist's list operations, which
// identify an item by its case-folded artist and title.
// Callers: the owned-track check route and the wishlist routes.
// Thread-safety: Index and Entry are immutable once built; check reads only. IndexCache
// replaces its pair under a short lock, never holding it while an index is built.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::owned {

using WordSet = std::set<std::string>;

inline constexpr std::string_view EXACT = "exact";
inline constexpr std::string_view OTHER_VERSION = "other_version";
inline constexpr std::string_view MISSING = "missing";
inline constexpr std::size_t MAX_MATCHES = 3;
inline constexpr std::string_view CREDIT_SEPARATOR = " - ";

// One track as the matching sees it.
struct Entry {
  std::string id;      // empty for a wanted track
  std::string artist;  // as the cleaner proposes it
  std::string title;   // as proposed, without a leading credit repeating the artist
  WordSet artist_words;
  WordSet main_words;
  bool operator==(const Entry&) const = default;
};

// Base-title words -> the collection's entries with those words, in collection order.
using Index = std::map<WordSet, std::vector<Entry>>;

struct Match {
  std::string id;
  std::string artist;
  std::string title;
  bool operator==(const Match&) const = default;
};
struct CheckResult {
  std::string status;  // EXACT, OTHER_VERSION or MISSING
  bool sure = true;
  std::vector<Match> matches{};
  bool operator==(const CheckResult&) const = default;
};

Entry make_entry(const std::string& track_id, std::string_view artist, std::string_view title);
// The tail after the first " - " when the head's words are all artist words.
std::string without_repeated_artist(const std::string& title, const WordSet& artist_words);
Index build_index(const rekordbox::Library& library);

// The index of the last snapshot given, built again for another snapshot object. The
// snapshot is held with its index, so its address cannot be reused while compared.
class IndexCache {
 public:
  using Builder = std::function<Index(const rekordbox::Library&)>;
  explicit IndexCache(Builder builder = build_index);
  std::shared_ptr<const Index> get(const std::shared_ptr<const rekordbox::Library>& library);

 private:
  Builder builder_;
  std::mutex mutex_;
  std::shared_ptr<const rekordbox::Library> library_;
  std::shared_ptr<const Index> index_;
};
// The process's cache.
std::shared_ptr<const Index> index_for(const std::shared_ptr<const rekordbox::Library>& library);

// Whether the artists agree: the main artist of either side is named in the other's credit.
bool same_artist(const Entry& wanted, const Entry& entry);
// The status and sureness of two entries, or nothing when they do not match.
std::optional<std::pair<std::string, bool>> match(const Entry& wanted, const Entry& entry);
CheckResult check(const Index& index, std::string_view artist, std::string_view title);

// The identity of a wishlist item: both texts case-folded with white space collapsed.
std::pair<std::string, std::string> item_key(std::string_view artist, std::string_view title);
// The items and the named track at the end ({"artist", "title", "mix" trimmed, "added"})
// unless an item with its key is there. Items are objects with text "artist" and "title".
nlohmann::ordered_json with_item(const nlohmann::ordered_json& items, std::string_view artist, std::string_view title,
                                 std::string_view mix, std::string_view added);
// The items without any item of that key.
nlohmann::ordered_json without_item(const nlohmann::ordered_json& items, std::string_view artist, std::string_view title);

}  // namespace tessera::owned
