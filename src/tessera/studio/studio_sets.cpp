// M3U8 export, names, stored track lists and history followers of the studio.
#include "tessera/studio/studio_sets.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"
#include "base/text.hpp"

namespace tessera::studio {

namespace {

using nlohmann::ordered_json;

// The pieces of a text between its line boundaries joined by one blank each.
std::string one_line(std::string_view s) {
  // Line breaks in an artist or title become blanks, because an #EXTINF entry must stay on one
  // line.
  const auto pieces = base::text::splitlines(s);
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ' ';
    out += pieces[i];
  }
  return out;
}

constexpr std::size_t kMostFollowers = 8;

}  // namespace

std::string m3u_document(const std::vector<StudioTrack>& tracks, const PathForm& form) {
  if (tracks.empty()) throw Invalid(std::string(kEmptySelection));
  std::string out = "#EXTM3U\n";
  for (const auto& t : tracks) {
    // The explicit length 3 keeps the NUL in the searched set; a plain literal would end before
    // it. The test is on the stored path, before `form` rewrites it, and the text of `form` is
    // appended as it comes.
    if (!t.path.starts_with('/') || t.path.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw Invalid(std::string(kNoLocalPath));
    }
    out += "#EXTINF:" + (t.seconds == 0 ? std::string("-1") : std::to_string(t.seconds)) + ",";
    out += one_line(t.artist + " - " + t.title);
    out += '\n';
    out += form ? form(t.path) : t.path;
    out += '\n';
  }
  return out;
}

std::string download_name(const std::optional<std::string>& name) {
  // The steps run in order: slashes, first line, length, then the fallback. For "\nMix" the first
  // line is empty, so the result is "Set" and not the default name.
  std::string s = name && !name->empty() ? *name : std::string(kDefaultDownloadName);
  std::replace(s.begin(), s.end(), '/', '-');
  const auto lines = base::text::splitlines(s);
  s = lines.empty() ? std::string() : lines.front();
  s = base::text::first_code_points(s, kMaxNameLength);
  return s.empty() ? std::string("Set") : s;
}

std::string checked_name(const std::optional<std::string>& name) {
  if (!name) throw Invalid(std::string(kBadName));
  const std::string& raw = *name;
  // Measured before the trim: 119 letters with a blank at each end make 121 and are refused.
  if (base::text::length(raw) > kMaxNameLength) throw Invalid(std::string(kBadName));
  for (char c : raw) {
    // The cast matters where char is signed: the UTF-8 bytes of "é" would be negative, hence below
    // 0x20, and the name would be refused.
    if (static_cast<unsigned char>(c) < 0x20) throw Invalid(std::string(kBadName));
  }
  std::string trimmed = base::text::strip(raw);
  if (trimmed.empty()) throw Invalid(std::string(kBadName));
  return trimmed;
}

// Keeps only id and path, in set order and with repeats. stored_pairs relies on this order within
// each pair.
std::string stored_tracks(const std::vector<StudioTrack>& tracks) {
  ordered_json list = ordered_json::array();
  for (const auto& t : tracks) list.push_back(ordered_json::array({t.id, t.path}));
  return base::jsontext::dump(list, base::jsontext::stored_ascii());
}

std::vector<std::pair<std::string, std::string>> stored_pairs(std::string_view text) {
  const auto list = base::jsontext::parse<ordered_json>(text);
  if (!list.is_array()) throw Invalid("Liste de morceaux illisible.");
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& pair : list) {
    // The size is tested before the indexing, since reading a missing element of a const JSON
    // array is undefined. One bad pair rejects the whole list.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      throw Invalid("Liste de morceaux illisible.");
    }
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

// Example for track A: ids A, B, A, B, A, C with a break at 5 give B a count of 1. B follows twice
// but counts once for the sequence, and C is cut off by the break.
std::vector<std::pair<std::string, std::int64_t>> personal_after(const std::vector<PlayedSequence>& sequences,
                                                                 const std::string& track) {
  std::map<std::string, std::int64_t> counts;
  for (const auto& seq : sequences) {
    const std::set<std::int64_t> breaks(seq.breaks.begin(), seq.breaks.end());
    std::set<std::string> followers;
    // Starts at 1 because each entry is judged with the one before it; a sequence of fewer than
    // two entries adds nothing.
    for (std::size_t i = 1; i < seq.ids.size(); ++i) {
      const auto& before = seq.ids[i - 1];
      const auto& here = seq.ids[i];
      if (!before || *before != track || !here || here->empty() || *here == track) continue;
      if (breaks.contains(static_cast<std::int64_t>(i))) continue;
      followers.insert(*here);
    }
    for (const auto& id : followers) ++counts[id];
  }
  std::vector<std::pair<std::string, std::int64_t>> out(counts.begin(), counts.end());
  // The map yields ids in ascending order and the stable sort keeps that order among equal counts:
  // a:1, b:3, c:1 becomes b, a, c. The cut to 8 must come after it, or frequent followers could be
  // lost.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > kMostFollowers) out.resize(kMostFollowers);
  return out;
}

}  // namespace tessera::studio
