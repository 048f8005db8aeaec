/*
 * Tells whether a given artist and title are already in the library, and edits the JSON list of
 * items. make_entry normalises library tracks and the wanted track in the same way, and
 * build_index groups the entries by the words of their title. check looks up the group with the
 * same words, grades each entry with match and keeps the best grade. IndexCache holds the index of
 * the last snapshot used, so it is rebuilt only when the snapshot changes.
 */
#include "tessera/insights/owned.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/blanks.hpp"
#include "base/text.hpp"
#include "tessera/cleaner/cleaner.hpp"
#include "tessera/insights/duplicates.hpp"
#include "tessera/online/sources.hpp"

namespace tessera::owned {

namespace {

// An empty `small` is a subset of anything, which is why callers rule out empty sets themselves.
bool subset(const WordSet& small, const WordSet& big) {
  return std::all_of(small.begin(), small.end(), [&](const std::string& w) { return big.count(w) != 0; });
}

}  // namespace

// Cuts the title at the first separator when the part before it has only words of the artist. With
// artist words {a, b}, a head of {a} is dropped, while a head of {a, c} leaves the title whole.
std::string without_repeated_artist(const std::string& title, const WordSet& artist_words) {
  const auto at = title.find(CREDIT_SEPARATOR);
  if (at == std::string::npos) return title;
  const std::string tail = base::text::strip(title.substr(at + CREDIT_SEPARATOR.size()));
  const WordSet head = sources::base_title_words(title.substr(0, at));
  if (tail.empty() || head.empty() || !subset(head, artist_words)) return title;
  return tail;
}

Entry make_entry(const std::string& track_id, std::string_view artist, std::string_view title) {
  const auto proposal = cleaner::propose(artist, title, "");
  Entry out;
  out.id = track_id;
  out.artist = proposal.artist;
  out.artist_words = sources::base_title_words(proposal.artist);
  out.main_words = sources::base_title_words(sources::main_artist(proposal.artist));
  // Falls back to the full credit when the main artist yields no words, so same_artist still has
  // something to compare.
  if (out.main_words.empty()) out.main_words = out.artist_words;
  out.title = without_repeated_artist(proposal.title.empty() ? std::string(title) : proposal.title, out.artist_words);
  return out;
}

Index build_index(const rekordbox::Library& library) {
  Index index;
  for (const auto& [id, track] : library.tracks) {
    Entry entry = make_entry(track.id, track.artist, track.title);
    // Must be taken before the entry is moved into the index below.
    WordSet words = sources::base_title_words(entry.title);
    // Titles without words would all share the empty key and match one another, so they stay out;
    // looking up such a title gives MISSING.
    if (words.empty()) continue;
    index[std::move(words)].push_back(std::move(entry));
  }
  return index;
}

IndexCache::IndexCache(Builder builder) : builder_(std::move(builder)) {}

// `library` must not be null. Each caller gets an index built from the snapshot it passed, even if
// another thread replaces the cached one meanwhile.
std::shared_ptr<const Index> IndexCache::get(const std::shared_ptr<const rekordbox::Library>& library) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Compares the pointers, not the contents. Holding library_ keeps the old snapshot alive, so a
    // new one cannot take its address and be mistaken for it.
    if (library_ == library && index_) return index_;
  }
  // Built outside the lock so that other callers are not held up. Two threads may then build at
  // the same time; the last to finish stays in the cache.
  auto fresh = std::make_shared<const Index>(builder_(*library));
  std::lock_guard<std::mutex> guard(mutex_);
  library_ = library;
  index_ = fresh;
  return fresh;
}

std::shared_ptr<const Index> index_for(const std::shared_ptr<const rekordbox::Library>& library) {
  static IndexCache cache;
  return cache.get(library);
}

// Tests both directions, so a credit naming one artist matches a longer credit that includes that
// artist, whichever side is longer.
bool same_artist(const Entry& wanted, const Entry& entry) {
  return (!wanted.main_words.empty() && subset(wanted.main_words, entry.artist_words)) ||
         (!entry.main_words.empty() && subset(entry.main_words, wanted.artist_words));
}

// Returns the status and whether the artist confirms it, or nothing when the entry should not
// count as a match.
std::optional<std::pair<std::string, bool>> match(const Entry& wanted, const Entry& entry) {
  const bool exact = sources::same_version(wanted.title, entry.title) &&
                     duplicates::extras(wanted.title) == duplicates::extras(entry.title);
  const std::string status(exact ? EXACT : OTHER_VERSION);
  // With no artist on one side, the title alone decides and the match is marked unsure.
  if (wanted.artist_words.empty() || entry.artist_words.empty()) return std::pair{status, false};
  if (same_artist(wanted, entry)) return std::pair{status, true};
  // True when the wanted title differs in version from an empty title. Such a title is specific
  // enough to keep an exact match under another artist, though as unsure.
  const bool particular = !sources::same_version(wanted.title, "");
  if (exact && particular) return std::pair{std::string(EXACT), false};
  return std::nullopt;
}

CheckResult check(const Index& index, std::string_view artist, std::string_view title) {
  const Entry wanted = make_entry("", artist, title);
  const auto found_key = index.find(sources::base_title_words(wanted.title));
  std::vector<std::pair<std::pair<std::string, bool>, const Entry*>> found;
  if (found_key != index.end()) {
    for (const Entry& e : found_key->second) {
      if (auto outcome = match(wanted, e)) found.emplace_back(*outcome, &e);
    }
  }
  // Finding nothing is reported as sure.
  if (found.empty()) return CheckResult{std::string(MISSING), true, {}};
  const bool any_exact = std::any_of(found.begin(), found.end(), [](const auto& f) { return f.first.first == EXACT; });
  CheckResult out;
  out.status = any_exact ? std::string(EXACT) : std::string(OTHER_VERSION);
  std::vector<std::pair<std::pair<std::string, bool>, const Entry*>> kept;
  // One exact match hides all the other versions; they are listed only when none is exact.
  for (const auto& f : found) {
    if (f.first.first == out.status) kept.push_back(f);
  }
  // Confirmed matches come first, so the front one tells whether the result is sure, and the cut
  // at MAX_MATCHES drops unconfirmed ones first.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first.second && !b.first.second; });
  out.sure = kept.front().first.second;
  for (std::size_t i = 0; i < kept.size() && i < MAX_MATCHES; ++i) {
    out.matches.push_back(Match{kept[i].second->id, kept[i].second->artist, kept[i].second->title});
  }
  return out;
}

// Shared by with_item and without_item, so adding and removing agree on which items are the same.
std::pair<std::string, std::string> item_key(std::string_view artist, std::string_view title) {
  return {base::text::collapse_blanks(base::text::casefold(artist)), base::text::collapse_blanks(base::text::casefold(title))};
}

// An item with the same key stays as it is, with its own mix and date. The mix is not part of the
// key, so a second mix of the same title is not added.
nlohmann::ordered_json with_item(const nlohmann::ordered_json& items, std::string_view artist, std::string_view title,
                                 std::string_view mix, std::string_view added) {
  const auto key = item_key(artist, title);
  nlohmann::ordered_json out = items;
  for (const auto& item : items) {
    // Every stored item must have an artist and a title that are strings.
    if (item_key(item["artist"].get<std::string>(), item["title"].get<std::string>()) == key) return out;
  }
  out.push_back(nlohmann::ordered_json{
      {"artist", base::text::strip(artist)}, {"title", base::text::strip(title)}, {"mix", base::text::strip(mix)}, {"added", added}});
  return out;
}

nlohmann::ordered_json without_item(const nlohmann::ordered_json& items, std::string_view artist, std::string_view title) {
  const auto key = item_key(artist, title);
  // Starts as an array so that removing the last item leaves an empty list rather than null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) {
    if (item_key(item["artist"].get<std::string>(), item["title"].get<std::string>()) != key) out.push_back(item);
  }
  return out;
}

}  // namespace tessera::owned
