#include "tessera/insights/duplicates.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "tessera/cleaner/cleaner.hpp"
#include "tessera/cleaner/remix.hpp"
#include "tessera/core/tache.hpp"
#include "tessera/online/sources.hpp"

namespace tessera::duplicates {

namespace {

using rekordbox::FileInfo;
using rekordbox::Library;

const WordSet kFeatWords = {"feat", "featuring", "ft", "with"};
const WordSet kFillerWords = {"extended", "original", "radio", "edit", "mix", "version"};

bool is_open(char c) { return c == '(' || c == '['; }
bool is_close(char c) { return c == ')' || c == ']'; }

// The texts inside the innermost bracketed parts, left to right; "(" may close with "]".
std::vector<std::string_view> bracketed(std::string_view title) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < title.size()) {
    if (!is_open(title[i])) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < title.size() && !is_open(title[j]) && !is_close(title[j])) ++j;
    if (j < title.size() && is_close(title[j])) {
      out.push_back(title.substr(i + 1, j - i - 1));
      i = j + 1;
    } else {
      i = j;  // an opening bracket or the end: a match can only start there
    }
  }
  return out;
}

bool subset(const WordSet& small, const WordSet& big) { return big.includes(small); }

// The ordinary playlists of a library, looked up many times in one pass.
class Ordinary : public PlaylistsOf {
 public:
  using PlaylistsOf::PlaylistsOf;
  std::set<std::string> of(const Library& library, std::string_view track_id) const {
    return (*this)(library, track_id);
  }
};

const FileInfo& file_of(const Library& library, std::string_view track_id) {
  static const FileInfo none{};
  const FileInfo* f = library.files.find(track_id);
  return f ? *f : none;
}

std::string path_of(const Library& library, std::string_view track_id) {
  const std::string* p = library.paths.find(track_id);
  return p ? *p : std::string();
}

using RankKey = std::tuple<bool, std::int64_t, std::int64_t, std::int64_t, std::string>;

RankKey rank(const Library& library, const Ordinary& ordinary, const std::string& track_id, const Group& partial) {
  const FileInfo& f = file_of(library, track_id);
  const auto places = static_cast<std::int64_t>(ordinary.of(library, track_id).size());
  return {partial.is_missing(track_id), -f.plays, -places, -f.bitrate,
          f.added.empty() ? std::string(NEVER_ADDED) : f.added};
}

std::string reason(const RankKey& kept, const RankKey& runner) {
  if (std::get<0>(kept) != std::get<0>(runner)) return "son fichier est présent sur le disque, pas celui de l'autre copie";
  if (std::get<1>(kept) != std::get<1>(runner)) {
    return "le plus de lectures comptées par Rekordbox (" + std::to_string(-std::get<1>(kept)) + " contre " +
           std::to_string(-std::get<1>(runner)) + ")";
  }
  if (std::get<2>(kept) != std::get<2>(runner)) {
    return "déjà dans le plus de playlists (" + std::to_string(-std::get<2>(kept)) + " contre " +
           std::to_string(-std::get<2>(runner)) + ")";
  }
  if (std::get<3>(kept) != std::get<3>(runner)) {
    const std::int64_t other = -std::get<3>(runner);
    return "meilleur débit (" + std::to_string(-std::get<3>(kept)) + " kbit/s contre " +
           (other == 0 ? std::string("inconnu") : std::to_string(other)) + ")";
  }
  if (std::get<4>(kept) != std::get<4>(runner) && std::get<4>(kept) != NEVER_ADDED) {
    return "la plus ancienne dans la collection (ajoutée le " + std::get<4>(kept) + ")";
  }
  return "copies équivalentes : rien ne les départage, c'est la première trouvée";
}

// The identity of one track with the texts it was computed from, and its bucket.
struct Remembered {
  std::string id;
  std::string artist;
  std::string title;
  std::string path;  // "" for none
  std::int64_t seconds = 0;
  Identity identity;
  std::string bucket;  // "" for none
  std::size_t bucket_hash = 0;
};
using Entry = std::shared_ptr<const Remembered>;
using Members = std::vector<const Remembered*>;

// The copies of the cluster whose file is absent, in cluster order: the first part of its
// group. The path asked for is the one the identity was made from, which is the track's.
Group missing_of(const Members& cluster, const Exists& exists) {
  Group group;
  for (const Remembered* member : cluster) {
    if (!exists(member->path)) group.missing.push_back(member->id);
  }
  return group;
}

// The group of the cluster, its missing copies found by missing_of: the copies ranked.
void rank_group(const Library& library, const Ordinary& ordinary, const Members& cluster, Group& group) {
  std::vector<std::pair<RankKey, std::string>> ranked;
  for (const Remembered* member : cluster) ranked.emplace_back(rank(library, ordinary, member->id, group), member->id);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : ranked) group.copies.push_back(entry.second);
  group.keep = group.copies.front();
  group.reason = reason(ranked[0].first, ranked[1].first);
}

// The identities of one grouping, in the collection's order then. A track is looked for
// first at the place it held, where it still is unless tracks were added or removed
// before it; the index by id is built at the first track found elsewhere.
class IdentityMemo {
 public:
  explicit IdentityMemo(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  const Entry& at(std::size_t position) const { return entries_[position]; }
  // The entry of the track with that id, nothing for none. Any thread.
  const Entry* find(std::size_t position, std::string_view id) const {
    if (position < entries_.size() && entries_[position]->id == id) return &entries_[position];
    std::call_once(indexed_, [this] {
      index_.reserve(entries_.size());
      for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i]->id, i);
    });
    const auto found = index_.find(id);
    return found == index_.end() ? nullptr : &entries_[found->second];
  }

 private:
  std::vector<Entry> entries_;
  mutable std::once_flag indexed_;
  mutable std::unordered_map<std::string_view, std::size_t> index_;
};

std::mutex g_memo_lock;
std::shared_ptr<const IdentityMemo> g_memo;

std::shared_ptr<const IdentityMemo> last_identities() {
  const std::lock_guard<std::mutex> guard(g_memo_lock);
  return g_memo;
}

// Installs `memo` for the next grouping; the one it replaces is freed by the caller.
std::shared_ptr<const IdentityMemo> keep_identities(std::shared_ptr<const IdentityMemo> memo) {
  const std::lock_guard<std::mutex> guard(g_memo_lock);
  std::swap(g_memo, memo);
  return memo;
}

// Whether `kept` was computed from everything identity() reads of the track as it is now.
bool computed_from(const Remembered& kept, const Library& library, const std::string& track_id,
                   const playlists::Track& track) {
  const std::string* path = library.paths.find(track_id);
  return kept.seconds == file_of(library, track_id).seconds && kept.title == track.title &&
         kept.artist == track.artist && kept.path == (path ? std::string_view(*path) : std::string_view());
}

std::string bucket_key(const Identity& identity) {
  std::string key;
  for (const auto& w : identity.base) key += w + '\x1f';
  key += '\x1e';
  for (const auto& w : identity.extras) key += w + '\x1f';
  return key;
}

// same_track, the versions compared by `same_versions` (asked last, as it costs the most).
template <class SameVersions>
bool same_track_by(const Identity& first, const Identity& second, const SameVersions& same_versions) {
  if (first.seconds == 0 || second.seconds == 0) return false;
  const std::int64_t gap = first.seconds > second.seconds ? first.seconds - second.seconds : second.seconds - first.seconds;
  if (gap > DURATION_TOLERANCE_SECONDS) return false;
  const auto named_in = [](const WordSet& lead, const WordSet& mentions) { return !lead.empty() && subset(lead, mentions); };
  if (!named_in(first.lead, second.mentions) && !named_in(second.lead, first.mentions)) return false;
  return same_versions();
}

// The clusters of one bucket of identities. A track joins the first cluster, in the order
// they were opened, whose every member is a copy of it. Copies are at most
// DURATION_TOLERANCE_SECONDS apart and never of length 0, so only the clusters opened by a
// track of a near length are tried: the others would fail on their first member. Without
// this a bucket of many distinct recordings tried every pair, which grows with the square
// of the library. Each member's version is worked out once, at its first comparison.
std::vector<Members> clusters_of(const Members& bucket) {
  std::vector<std::optional<sources::WordSet>> versions(bucket.size());
  const auto version = [&](std::size_t at) -> const sources::WordSet& {
    if (!versions[at]) versions[at] = sources::version_signature(bucket[at]->identity.title);
    return *versions[at];
  };
  std::vector<std::vector<std::size_t>> clusters;  // positions in the bucket
  std::unordered_map<std::int64_t, std::vector<std::size_t>> opened_at;  // opener's length -> clusters
  std::vector<std::size_t> tried;
  for (std::size_t at = 0; at < bucket.size(); ++at) {
    const Identity* candidate = &bucket[at]->identity;
    tried.clear();
    if (candidate->seconds != 0) {
      for (std::int64_t s = candidate->seconds - DURATION_TOLERANCE_SECONDS;
           s <= candidate->seconds + DURATION_TOLERANCE_SECONDS; ++s) {
        if (const auto found = opened_at.find(s); found != opened_at.end()) tried.insert(tried.end(), found->second.begin(), found->second.end());
      }
      std::sort(tried.begin(), tried.end());
    }
    bool placed = false;
    for (const std::size_t c : tried) {
      auto& cluster = clusters[c];
      const auto copy_of = [&](std::size_t member) {
        return same_track_by(*candidate, bucket[member]->identity, [&] { return version(at) == version(member); });
      };
      if (std::all_of(cluster.begin(), cluster.end(), copy_of)) {
        cluster.push_back(at);
        placed = true;
        break;
      }
    }
    if (!placed) {
      if (candidate->seconds != 0) opened_at[candidate->seconds].push_back(clusters.size());
      clusters.push_back({at});
    }
  }
  std::vector<Members> out;
  for (const auto& cluster : clusters) {
    if (cluster.size() < 2) continue;
    auto& members = out.emplace_back();
    for (const std::size_t at : cluster) members.push_back(bucket[at]);
  }
  return out;
}

// The words of an artist text as the grouping compares them.
struct ArtistWords {
  WordSet lead;      // of the main artist
  WordSet mentions;  // of the whole artist text
};

ArtistWords artist_words(const std::string& artist) {
  return {WordSet(sources::words(sources::main_artist(artist))), WordSet(sources::words(artist))};
}

// One artist tag cleaned, with the words of its cleaned text: a collection names each
// artist on many tracks, and the grouping makes this once for all of them.
struct CleanedArtist {
  cleaner::Cleaning cleaning;
  ArtistWords words;  // of cleaning.value
};

CleanedArtist cleaned_artist(std::string_view tag) {
  CleanedArtist out{cleaner::explain(tag), {}};
  out.words = artist_words(out.cleaning.value);
  return out;
}

// One title tag cleaned, with the words of its cleaned text: a collection gives one title
// to many tracks, and the grouping makes this once for all of them.
struct TitleForms {
  cleaner::CleanedTitle cleaned;
  WordSet base;    // of cleaned.cleaning.value, read with its version
  WordSet extras;  // of cleaned.cleaning.value
};

TitleForms title_forms(std::string_view tag) {
  TitleForms out{cleaner::clean_title(tag), {}, {}};
  out.base = WordSet(sources::base_title_words(out.cleaned.cleaning.value, out.cleaned.version));
  out.extras = extras(out.cleaned.cleaning.value);
  return out;
}

// A text with its hash, found once: the grouping's tables are split by the hash, and a
// table looks its share up without hashing again.
struct Hashed {
  std::string_view text;
  std::size_t hash = 0;
  bool operator==(const Hashed& other) const { return text == other.text; }
};
struct HashOf {
  std::size_t operator()(const Hashed& h) const { return h.hash; }
};

// The distinct texts of many tracks, each placed once, in tables split by hash that the
// workers fill side by side: a place names a table and a rank in it, and becomes an index
// into texts() once every text is placed.
class DistinctTexts {
 public:
  explicit DistinctTexts(std::size_t expected) {
    for (auto& table : tables_) table.place.reserve(expected / kTables + 1);
  }
  // The place of `text` (which must outlive this), the same for every sight of it. Any thread.
  std::uint64_t place(std::string_view text) {
    const std::size_t hash = std::hash<std::string_view>{}(text);
    const std::size_t t = hash % kTables;
    Table& table = tables_[t];
    const std::lock_guard<std::mutex> guard(table.lock);
    const auto [at, added] = table.place.try_emplace(Hashed{text, hash}, table.texts.size());
    if (added) table.texts.push_back(text);
    return (static_cast<std::uint64_t>(t) << 32) | at->second;
  }
  // Every text placed, table by table; then index_of(place) is its index here. One thread,
  // after every place() has returned.
  const std::vector<std::string_view>& texts() {
    if (all_.empty()) {
      for (std::size_t t = 0; t < kTables; ++t) {
        starts_[t] = all_.size();
        all_.insert(all_.end(), tables_[t].texts.begin(), tables_[t].texts.end());
      }
    }
    return all_;
  }
  std::size_t index_of(std::uint64_t place) const {
    return starts_[place >> 32] + static_cast<std::size_t>(place & 0xffffffffU);
  }

 private:
  static constexpr std::size_t kTables = 64;
  struct Table {
    std::mutex lock;
    std::unordered_map<Hashed, std::uint32_t, HashOf> place;
    std::vector<std::string_view> texts;
  };
  std::array<Table, kTables> tables_;
  std::array<std::size_t, kTables> starts_{};
  std::vector<std::string_view> all_;
};

// A bucket: the position of its first track in the collection, and its tracks in
// collection order.
struct Bucket {
  std::size_t first = 0;
  Members members;
};
struct Buckets {
  std::vector<std::vector<Bucket>> tables;  // every bucket, in the table that made it
  std::vector<const Bucket*> shared;        // those of two tracks or more, in the order of their first track
};

// The buckets of the identities, `hashes` holding each one's bucket hash. The tracks are
// split between a few tables by that hash, each table made by a worker; the buckets of two
// tracks or more are then put back in the order of their first track.
Buckets buckets_of(const IdentityMemo& memo, const std::vector<std::size_t>& hashes, std::size_t workers) {
  Buckets out;
  const std::size_t tables = workers * 4;
  out.tables.resize(tables);
  tache::each_index(tables, workers, [&](std::size_t t, std::size_t) {
    std::unordered_map<Hashed, std::size_t, HashOf> bucket_of;
    std::vector<Bucket>& own = out.tables[t];
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      if (hashes[i] % tables != t) continue;
      const Remembered& entry = *memo.at(i);
      if (entry.bucket.empty()) continue;
      const auto [it, fresh] = bucket_of.try_emplace(Hashed{entry.bucket, hashes[i]}, own.size());
      if (fresh) own.push_back({i, {}});
      own[it->second].members.push_back(&entry);
    }
  });
  for (const auto& own : out.tables) {
    for (const auto& bucket : own) {
      if (bucket.members.size() >= 2) out.shared.push_back(&bucket);
    }
  }
  std::sort(out.shared.begin(), out.shared.end(), [](const Bucket* a, const Bucket* b) { return a->first < b->first; });
  return out;
}

// The words of the file stems one worker met: a collection names many files after their title.
using StemWords = std::unordered_map<std::string, WordSet>;

const WordSet& stem_words(StemWords& known, const std::string& stem) {
  if (const auto found = known.find(stem); found != known.end()) return found->second;
  return known.emplace(stem, WordSet(sources::words(stem))).first->second;
}

// The path and the length are those the caller looked up for the track: the grouping
// keeps them beside the identity and finds them once. `artist_tag` and `title_tag` are the
// track's tags cleaned; `stems` the words of the stems met before.
Identity identity_with(const std::string& track_id, std::string_view path, std::int64_t seconds,
                       const CleanedArtist& artist_tag, const TitleForms& title_tag, StemWords& stems) {
  remix::RemixInfo version;
  const cleaner::Proposal name = cleaner::propose(artist_tag.cleaning, title_tag.cleaned, "", version);
  // A title proposed as its tag was cleaned has the words found once for that tag.
  const bool as_cleaned = name.title == title_tag.cleaned.cleaning.value;
  Identity out;
  out.track_id = track_id;
  out.title = name.title;
  out.base = as_cleaned ? title_tag.base : WordSet(sources::base_title_words(name.title, version));
  const std::string_view file_name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const std::string stem = std::filesystem::path(file_name).stem().string();
  std::string artist = name.artist;
  if (artist.empty() && !out.base.empty()) {
    const cleaner::Proposal from_file = cleaner::propose("", "", stem);
    if (subset(out.base, WordSet(sources::base_title_words(from_file.title)))) artist = from_file.artist;
  }
  out.seconds = seconds;
  out.extras = as_cleaned ? title_tag.extras : extras(name.title);
  // The proposal names the cleaned tag unless it found its artist in the title or the file.
  const bool tagged = artist == artist_tag.cleaning.value;
  const ArtistWords found = tagged ? ArtistWords{} : artist_words(artist);
  const ArtistWords& named = tagged ? artist_tag.words : found;
  out.lead = named.lead;
  out.mentions = named.mentions;
  for (const auto& w : stem_words(stems, stem)) {
    if (out.base.count(w) == 0) out.mentions.insert(w);
  }
  return out;
}

// As many workers as the machine has cores, one more per 256 items, at least one.
std::size_t workers_for(std::size_t count) {
  return std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(tache::coeurs()), count / 256 + 1));
}

// Each track's identity in collection order, with its bucket hash, and what the workers
// made to build them: the grouping frees that last.
struct Identities {
  std::vector<Entry> entries;
  std::vector<std::size_t> hashes;
  std::vector<CleanedArtist> artists;
  std::vector<TitleForms> title_tags;
  std::vector<StemWords> stems;
};

// Identities cost one cleaner proposal each: they are built on a few workers, each
// taking the next run of tracks, and read back in collection order. An identity is a
// function of the track's artist, title, file path and length alone: those of the last
// grouping (`known`, or null) are taken again for the tracks that kept all four, so that
// the grouping of a library a batch changed computes only the tracks it changed. They are
// shared, not copied.
Identities identities_of(const Library& library, const std::vector<const std::string*>& ids,
                         const std::vector<const playlists::Track*>& tracks, const IdentityMemo* known,
                         std::size_t workers) {
  Identities out;
  out.entries.resize(ids.size());
  out.hashes.resize(ids.size());
  // The artist and title tags of the tracks left, each cleaned once: the workers share
  // them. They are placed as the known identities are looked for, in the same pass.
  std::vector<std::uint64_t> artist_of(ids.size());  // each track left: its artist tag's place
  std::vector<std::uint64_t> title_of(ids.size());   // and its title tag's
  DistinctTexts artist_tags(known ? 0 : ids.size());
  DistinctTexts title_texts(known ? 0 : ids.size());
  tache::each_index(ids.size(), workers, [&](std::size_t i, std::size_t) {
    if (known) {
      if (const Entry* found = known->find(i, *ids[i]);
          found != nullptr && computed_from(**found, library, *ids[i], *tracks[i])) {
        out.entries[i] = *found;
        out.hashes[i] = (*found)->bucket_hash;
        return;
      }
    }
    artist_of[i] = artist_tags.place(tracks[i]->artist);
    title_of[i] = title_texts.place(tracks[i]->title);
  });
  std::vector<std::size_t> left;  // positions of the tracks left
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!out.entries[i]) left.push_back(i);
  }
  const std::size_t identity_workers = workers_for(left.size());
  const std::vector<std::string_view>& tags = artist_tags.texts();
  const std::vector<std::string_view>& titles = title_texts.texts();
  out.artists.resize(tags.size());
  tache::each_index(tags.size(), workers_for(tags.size()),
                    [&](std::size_t k, std::size_t) { out.artists[k] = cleaned_artist(tags[k]); });
  out.title_tags.resize(titles.size());
  tache::each_index(titles.size(), workers_for(titles.size()),
                    [&](std::size_t k, std::size_t) { out.title_tags[k] = title_forms(titles[k]); });
  out.stems.resize(identity_workers);
  tache::each_index(left.size(), identity_workers, [&](std::size_t k, std::size_t worker) {
    const std::size_t i = left[k];
    auto made = std::make_shared<Remembered>();
    made->id = *ids[i];
    made->artist = tracks[i]->artist;
    made->title = tracks[i]->title;
    made->path = path_of(library, *ids[i]);
    made->seconds = file_of(library, *ids[i]).seconds;
    made->identity = identity_with(*ids[i], made->path, made->seconds, out.artists[artist_tags.index_of(artist_of[i])],
                                   out.title_tags[title_texts.index_of(title_of[i])], out.stems[worker]);
    if (!made->identity.base.empty()) {
      made->bucket = bucket_key(made->identity);
      made->bucket_hash = std::hash<std::string>{}(made->bucket);
    }
    out.hashes[i] = made->bucket_hash;
    out.entries[i] = std::move(made);
  });
  return out;
}

// The groups of the clusters, in their order. The files are asked for on the calling
// thread, group by group; the copies are then ranked on the workers.
std::vector<Group> ranked_groups(const Library& library, const std::vector<std::vector<Members>>& clusters,
                                 const Exists& exists) {
  std::vector<const Members*> grouped;
  for (const auto& found : clusters) {
    for (const auto& cluster : found) grouped.push_back(&cluster);
  }
  std::vector<Group> groups;
  groups.reserve(grouped.size());
  for (const auto* cluster : grouped) groups.push_back(missing_of(*cluster, exists));
  const Ordinary ordinary(library);
  tache::each_index(grouped.size(), workers_for(grouped.size()),
                    [&](std::size_t g, std::size_t) { rank_group(library, ordinary, *grouped[g], groups[g]); });
  return groups;
}

}  // namespace

bool Group::is_missing(std::string_view track_id) const {
  return std::find(missing.begin(), missing.end(), track_id) != missing.end();
}

bool regular_file_exists(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

WordSet extras(std::string_view title) {
  std::set<std::string> out;
  for (const auto part : bracketed(title)) {
    std::set<std::string> words = sources::words(part);
    if (std::any_of(words.begin(), words.end(), [](const std::string& w) { return kFeatWords.count(w) != 0; })) continue;
    out.merge(words);
  }
  for (const auto& filler : kFillerWords) out.erase(filler);
  return WordSet(out);
}

Identity identity(const Library& library, const std::string& track_id) {
  const playlists::Track& track = library.tracks.at(track_id);
  StemWords stems;
  return identity_with(track_id, path_of(library, track_id), file_of(library, track_id).seconds,
                       cleaned_artist(track.artist), title_forms(track.title), stems);
}

bool same_track(const Identity& first, const Identity& second) {
  return same_track_by(first, second, [&] { return sources::same_version(first.title, second.title); });
}

std::vector<Group> find_groups(const Library& library, const Exists& exists) {
  std::vector<const std::string*> ids;
  std::vector<const playlists::Track*> tracks;
  ids.reserve(library.tracks.size());
  tracks.reserve(library.tracks.size());
  for (const auto& [id, track] : library.tracks) {
    ids.push_back(&id);
    tracks.push_back(&track);
  }
  const std::size_t workers = workers_for(ids.size());
  auto known = last_identities();
  Identities made = identities_of(library, ids, tracks, known.get(), workers);
  // The memo of the next grouping is in place before this one goes on, and holds the
  // identities that the rest of it reads. The memo read above is let go first, so that the
  // one replaced is freed here, outside the lock.
  known.reset();
  const auto memo = std::make_shared<const IdentityMemo>(std::move(made.entries));
  keep_identities(memo);

  Buckets buckets = buckets_of(*memo, made.hashes, workers);
  // The buckets are clustered on the workers, each by itself; the groups are then made
  // in the buckets' order.
  std::vector<std::vector<Members>> clusters(buckets.shared.size());
  tache::each_index(buckets.shared.size(), workers,
                    [&](std::size_t i, std::size_t) { clusters[i] = clusters_of(buckets.shared[i]->members); });
  std::vector<Group> groups = ranked_groups(library, clusters, exists);
  // What the grouping made for itself is freed on the workers too, not after them on the
  // calling thread: tens of thousands of cleaned tags, stems and buckets.
  tache::each_index(4 + made.stems.size(), workers, [&](std::size_t j, std::size_t) {
    if (j == 0) {
      std::vector<CleanedArtist>().swap(made.artists);
    } else if (j == 1) {
      std::vector<TitleForms>().swap(made.title_tags);
    } else if (j == 2) {
      std::vector<std::vector<Bucket>>().swap(buckets.tables);
    } else if (j == 3) {
      std::vector<std::vector<Members>>().swap(clusters);
    } else {
      StemWords().swap(made.stems[j - 4]);
    }
  });
  return groups;
}

std::set<std::string> playlists_of(const Library& library, std::string_view track_id) {
  return Ordinary(library).of(library, track_id);
}

PlaylistsOf::PlaylistsOf(const Library& library) {
  for (const auto& p : library.playlists) {
    if (!p.is_folder) ids_.insert(p.id);
  }
}

std::set<std::string> PlaylistsOf::operator()(const Library& library, std::string_view track_id) const {
  std::set<std::string> out;
  if (const auto* held = library.memberships.find(track_id)) {
    for (const auto& id : *held) {
      if (ids_.count(id) != 0) out.insert(id);
    }
  }
  return out;
}

namespace {

MergePlan plan_with(const Library& library, const Ordinary& ordinary, const std::string& keep,
                    const std::vector<std::string>& others) {
  const std::set<std::string> kept_in = ordinary.of(library, keep);
  MergePlan plan;
  for (const auto& other : others) {
    for (const auto& playlist : ordinary.of(library, other)) {
      plan.removals[playlist].push_back(other);
      if (kept_in.count(playlist) == 0) plan.additions.insert_or_assign(playlist, std::vector<std::string>{keep});
    }
  }
  return plan;
}

}  // namespace

MergePlan merge_plan(const Library& library, const std::string& keep, const std::vector<std::string>& others) {
  return plan_with(library, Ordinary(library), keep, others);
}

std::vector<MergePlan> merge_plans(const Library& library, const std::vector<Group>& groups, std::size_t limit) {
  const Ordinary ordinary(library);
  std::vector<MergePlan> plans;
  for (std::size_t g = 0; g < groups.size() && g < limit; ++g) {
    std::vector<std::string> others;
    for (const auto& id : groups[g].copies) {
      if (id != groups[g].keep) others.push_back(id);
    }
    plans.push_back(plan_with(library, ordinary, groups[g].keep, others));
  }
  return plans;
}

}  // namespace tessera::duplicates
