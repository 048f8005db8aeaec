/*
 * Works out which local folders stand for the stored prefixes of a library, by finding its files
 * on disk and letting the tracks vote. infer_access_rules samples locations and tries them
 * directly under the given roots. discover instead lists folders into an Index, turns matches by
 * name and size into prefix pairs with rule, and repeats until no track is missing or neither a
 * new pair nor a wider folder is left. Its one Index lasts for the whole call, so widening the
 * search reads only folders not yet listed.
 */
#include "zadidevi/paths_discovery.hpp"

#include <algorithm>
#include <system_error>

#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "zadidevi/model.hpp"

namespace zadidevi {
namespace fs = std::filesystem;

const std::set<std::string, std::less<>> AUDIO_EXTENSIONS{".aac", ".aif", ".aiff", ".alac", ".flac", ".m4a",
                                                          ".mp3", ".mp4", ".ogg",  ".opus", ".wav"};

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

using base::fsutil::is_file;

// Normalising first and dropping the empty last element makes "/m/House/" and "/m/./House" give
// the same components.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p.lexically_normal()) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

std::string lower(std::string_view s) { return base::text::lower(s); }

}  // namespace

RuleList infer_access_rules(const std::vector<std::string>& locations, const std::vector<fs::path>& roots,
                            std::size_t sample) {
  // The division rounds down, so sample is a guide and not a limit: 1000 locations with a sample
  // of 200 give step 5 and 200 looks, but 399 give step 1 and 399 looks.
  const std::size_t step = std::max<std::size_t>(1, locations.size() / std::max<std::size_t>(1, sample));
  std::vector<std::pair<Rule, std::size_t>> votes;  // in order of first vote
  for (std::size_t at = 0; at < locations.size(); at += step) {
    const std::vector<std::string> parts = split(normalise_path(locations[at]), '/');
    std::optional<Rule> hit;
    // Cuts as few leading folders as possible first, so the longest remainder found under a root
    // wins. For "/Volumes/USB/House/a.mp3" the prefix "/Volumes" is tried with USB/House/a.mp3,
    // then "/Volumes/USB" with House/a.mp3. At equal length the earlier root wins.
    for (std::size_t i = 1; i < parts.size() && !hit; ++i) {
      std::string prefix;
      for (std::size_t k = 0; k < i; ++k) prefix += (k ? "/" : "") + parts[k];
      if (prefix.empty()) continue;
      for (const auto& root : roots) {
        fs::path candidate = root;
        for (std::size_t k = i; k < parts.size(); ++k) {
          if (!parts[k].empty()) candidate /= parts[k];
        }
        if (is_file(candidate)) {
          hit = Rule{prefix, root.string()};
          break;
        }
      }
    }
    if (!hit || hit->first == hit->second) continue;
    auto it = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == *hit; });
    if (it == votes.end()) {
      votes.emplace_back(*hit, 1);
    } else {
      ++it->second;
    }
  }
  std::vector<std::pair<std::string, std::pair<std::string, std::size_t>>> best;  // prefix -> (root, count)
  for (const auto& [rule, count] : votes) {
    const std::string& wanted = rule.first;  // clang 14 lets no lambda capture a structured binding
    auto it = std::find_if(best.begin(), best.end(), [&](const auto& b) { return b.first == wanted; });
    if (it == best.end()) {
      best.emplace_back(rule.first, std::make_pair(rule.second, count));
    } else if (count > it->second.second) {
      it->second = {rule.second, count};
    }
  }
  RuleList rules;
  for (const auto& [prefix, choice] : best) rules.emplace_back(prefix, choice.first);
  return rules;
}

void Index::add(const fs::path& top) {
  if (listed.count(top)) return;
  progress("Looking for music in " + top.string());
  std::vector<fs::path> stack{top};
  while (!stack.empty()) {
    const fs::path folder = stack.back();
    stack.pop_back();
    // Marked before it is opened, so a folder that cannot be read is not tried again, and a later
    // add of a parent skips the subtrees already listed.
    if (!listed.insert(folder).second) continue;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      const std::string name = entry.path().filename().string();
      if (name.empty() || name[0] == '.') continue;
      std::error_code st;
      // Linked folders are not entered, which keeps a link to a parent from sending the walk round
      // in circles. A link to a regular file is still indexed.
      if (entry.is_directory(st) && !entry.is_symlink(st)) {
        stack.push_back(entry.path());
        continue;
      }
      if (!entry.is_regular_file(st) || st) continue;
      const std::size_t dot = name.rfind('.');
      if (dot == std::string::npos || !AUDIO_EXTENSIONS.count(lower(name.substr(dot)))) continue;
      const auto size = fs::file_size(entry.path(), st);
      if (st) continue;
      files[lower(name)].emplace_back(entry.path(), static_cast<std::int64_t>(size));
    }
  }
}

// Compares whole components, so "/media/usb2" is not within "/media/usb"; a path equal to a bound
// is within it. With no bounds the answer is false.
bool within(const fs::path& path, const std::vector<fs::path>& bounds) {
  const auto pc = components(path);
  for (const auto& bound : bounds) {
    const auto bc = components(bound);
    if (bc.size() <= pc.size() && std::equal(bc.begin(), bc.end(), pc.begin())) return true;
  }
  return false;
}

// Climbs from start to the nearest folder that exists. The bounds limit the climb: each parent
// must lie within one of them, or the answer is nothing.
std::optional<fs::path> existing(const fs::path& start, const std::vector<fs::path>& bounds) {
  fs::path path = start;
  while (true) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return path;
    const fs::path parent = path.parent_path();
    if (parent == path || parent.empty() || !within(parent, bounds)) return std::nullopt;
    path = parent;
  }
}

// Strips the trailing components that both paths share, ignoring case, and pairs what is left.
// "C:\Users\ann\Music\House\a.mp3" and "/media/usb/House/a.mp3" share two, which gives
// "C:/Users/ann/Music" and "/media/usb".
std::optional<std::pair<std::string, std::string>> rule(std::string_view location, const fs::path& file) {
  const std::string normal = normalise_path(location);
  std::vector<std::string> stored;
  for (auto& part : split(normal, '/')) {
    if (!part.empty()) stored.push_back(std::move(part));
  }
  std::vector<std::string> local;
  for (const auto& c : file) local.push_back(c.string());
  std::size_t k = 0;
  // Holding back one local component keeps the local prefix from becoming empty.
  const std::size_t limit = std::min(stored.size(), local.size() > 0 ? local.size() - 1 : 0);
  while (k < limit && lower(stored[stored.size() - 1 - k]) == lower(local[local.size() - 1 - k])) ++k;
  if (k == 0 || k == stored.size()) return std::nullopt;
  std::string app;
  for (std::size_t i = 0; i < stored.size() - k; ++i) app += (i ? "/" : "") + stored[i];
  if (!normal.empty() && normal[0] == '/') {
    app = "/" + app;
  } else if (app.size() == 2 && app[1] == ':') {
    app += "/";
  }
  fs::path prefix;
  for (std::size_t i = 0; i < local.size() - k; ++i) prefix /= local[i];
  return std::make_pair(app, prefix.string());
}

// Votes are counted on lower-cased prefixes; this recovers the spelling from the first missing
// location that starts with the prefix.
std::string stored_case(const std::vector<TrackLocation>& missing, std::string_view app_lower) {
  std::string p(app_lower);
  while (!p.empty() && p.back() == '/') p.pop_back();
  for (const auto& [location, size] : missing) {
    const std::string normal = normalise_path(location);
    if (lower(normal).rfind(p, 0) == 0) {
      // The lower-cased text may differ in length from the original; cut by code points.
      const std::u32string cps = base::text::to_u32(normal);
      const std::size_t n = base::text::to_u32(p).size();
      const std::string cased = base::text::to_utf8(std::u32string_view(cps).substr(0, std::min(n, cps.size())));
      return cased.empty() ? std::string(app_lower) : cased;
    }
  }
  return std::string(app_lower);
}

PathMap discover(const std::vector<TrackLocation>& tracks, const std::vector<fs::path>& start,
                 const std::vector<fs::path>& bounds, const std::optional<PathMap>& paths, int min_votes,
                 const Progress& progress) {
  base::OrderedMap<std::string> mapping = paths ? paths->mapping : base::OrderedMap<std::string>{};
  Index index(progress);
  std::vector<fs::path> scopes;
  for (const auto& s : start) {
    const auto folder = existing(s, bounds);
    if (folder && std::find(scopes.begin(), scopes.end(), *folder) == scopes.end()) scopes.push_back(*folder);
  }
  for (const auto& scope : scopes) index.add(scope);
  using PrefixPair = std::pair<std::string, std::string>;  // stored prefix, local prefix
  std::set<PrefixPair> tried;

  while (true) {
    const PathMap current(mapping);
    std::vector<TrackLocation> missing;
    for (const auto& track : tracks) {
      if (!current.find(track.first)) missing.push_back(track);
    }
    if (missing.empty()) break;

    std::vector<std::pair<PrefixPair, int>> votes;  // in order of first vote
    std::set<PrefixPair> unique;
    for (const auto& [location, size] : missing) {
      const std::string normal = normalise_path(location);
      const std::size_t slash = normal.rfind('/');
      const std::string name = lower(slash == std::string::npos ? normal : normal.substr(slash + 1));
      const auto found = index.files.find(name);
      std::vector<fs::path> hits;
      if (found != index.files.end()) {
        for (const auto& [file, file_size] : found->second) {
          // A size of 0 counts as unknown, so the name alone decides.
          if (size == 0 || file_size == size) hits.push_back(file);
        }
      }
      std::vector<PrefixPair> candidates;
      for (const auto& hit : hits) {
        auto pair = rule(location, hit);
        if (pair && std::find(candidates.begin(), candidates.end(), *pair) == candidates.end()) {
          candidates.push_back(*pair);
        }
      }
      // A track whose files suggest several different pairs casts no vote; several files that
      // agree on one pair still count as one vote.
      if (candidates.size() != 1) continue;
      const PrefixPair key{lower(candidates[0].first), candidates[0].second};
      auto it = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == key; });
      if (it == votes.end()) {
        votes.emplace_back(key, 1);
      } else {
        ++it->second;
      }
      if (size != 0 && hits.size() == 1) unique.insert(key);
    }
    std::stable_sort(votes.begin(), votes.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // An accepted pair may leave its tracks missing, and would then win again on each pass;
    // dropping tried pairs is what lets the loop end.
    votes.erase(std::remove_if(votes.begin(), votes.end(), [&](const auto& v) { return tried.count(v.first) > 0; }),
                votes.end());
    std::vector<PrefixPair> accepted;
    for (const auto& [key, count] : votes) {
      if (count >= min_votes) accepted.push_back(key);
    }
    // Below min_votes, only the leading pair can pass, and only if some track of known size
    // matched exactly one file. With min_votes 3, two votes are enough on that condition.
    if (accepted.empty() && !votes.empty() && unique.count(votes.front().first)) accepted.push_back(votes.front().first);

    if (!accepted.empty()) {
      for (const auto& key : accepted) {
        tried.insert(key);
        const std::string app = stored_case(missing, key.first);
        // An entry already in the map, including one the caller gave, keeps its value.
        if (!mapping.contains(key.second)) mapping.insert_or_assign(key.second, app);
      }
      continue;
    }
    std::vector<fs::path> widened;
    for (const auto& scope : scopes) {
      const fs::path parent = scope.parent_path();
      // Reached only when no pair was accepted. Each scope moves up one folder if the bounds allow
      // and otherwise stays; when none moves, the search is over.
      const fs::path next = parent != scope && !parent.empty() && within(parent, bounds) ? parent : scope;
      if (std::find(widened.begin(), widened.end(), next) == widened.end()) widened.push_back(next);
    }
    if (widened == scopes) break;
    scopes = std::move(widened);
    for (const auto& scope : scopes) index.add(scope);
  }
  return PathMap(mapping);
}

}  // namespace zadidevi
