/*
 * Translates track locations by replacing their leading folders, and looks up the local files they
 * lead to. Both directions of a PathMap run through apply_rules: to_app hands it the pairs as
 * stored, to_local hands it the same pairs swapped. Matching works on normalised, lower-cased code
 * points, while the remainder that is kept comes from the normalised original, so its letter case
 * survives. Lookups test for an untranslated drive before the text becomes a path. Each call
 * prepares its rules afresh and keeps nothing.
 */
#include "zadidevi/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/text.hpp"
#include "zadidevi/model.hpp"
#include "zadidevi/paths_discovery.hpp"

namespace zadidevi {
namespace {

namespace fs = std::filesystem;
namespace text = base::text;

std::u32string normalised(std::string_view path) { return base::text::to_u32(normalise_path(path)); }

// Lower-cases one code point at a time, so that positions in the lowered text are the
// positions in the original: the remainder is cut from the original by that count.
std::u32string lowered(const std::u32string& cps) {
  std::u32string out;
  out.reserve(cps.size());
  for (const char32_t cp : cps) {
    if (cp < 0x80) {
      out += (cp >= U'A' && cp <= U'Z') ? cp + (U'a' - U'A') : cp;
      continue;
    }
    const std::u32string one = base::text::to_u32(base::text::lower(base::text::to_utf8(cp)));
    // A letter whose lower-case form is not exactly one code point stays as it is; letting it grow
    // would shift the later positions and make apply_rules cut the remainder in the wrong place.
    out += one.size() == 1 ? one[0] : cp;
  }
  return out;
}

struct PreparedRule {
  std::u32string prefix_lower;  // effective prefix, lower-cased
  std::size_t length = 0;       // effective prefix length in code points
  std::u32string target;
  bool backslash = false;
};

PreparedRule prepare(const Rule& rule) {
  PreparedRule out;
  std::u32string prefix = normalised(rule.first);
  while (!prefix.empty() && prefix.back() == U'/') prefix.pop_back();
  out.length = prefix.size();
  out.prefix_lower = lowered(prefix);
  out.target = base::text::to_u32(rule.second);
  while (!out.target.empty() && (out.target.back() == U'/' || out.target.back() == U'\\')) out.target.pop_back();
  // Tested on the untrimmed text: a target of "D:\" is trimmed to "D:" and would otherwise lose
  // the only sign that the result needs backslashes.
  out.backslash = rule.second.find('\\') != std::string::npos;
  return out;
}

bool is_windows_drive(std::string_view s) {
  const std::u32string cps = base::text::to_u32(s);
  return cps.size() >= 2 && cps[1] == U':';
}

std::optional<fs::path> existing_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec) && !ec) return path;
  return std::nullopt;
}

// A text as Python's repr writes it, which is the text form of the map the callers log.
std::string repr_text(std::string_view s) { return base::text::python_repr(s); }

}  // namespace

std::string apply_rules(std::string_view path, const RuleList& rules) {
  const std::u32string norm = normalised(path);
  const std::u32string norm_lower = lowered(norm);
  std::optional<PreparedRule> chosen;
  for (const Rule& rule : rules) {
    PreparedRule prepared = prepare(rule);
    // A prefix made only of slashes is empty after trimming; without this test it would match
    // every path that starts with "/".
    if (prepared.length == 0) continue;
    const std::u32string& prefix = prepared.prefix_lower;
    // The character after the prefix must be "/", so "/Music" matches "/Music/a.mp3" but not
    // "/Music2/a.mp3".
    const bool matches = norm_lower == prefix ||
                         (norm_lower.size() > prefix.size() && norm_lower.compare(0, prefix.size(), prefix) == 0 &&
                          norm_lower[prefix.size()] == U'/');
    if (!matches) continue;
    if (!chosen || prepared.length > chosen->length) chosen = std::move(prepared);
  }
  if (!chosen) return std::string(path);
  std::u32string result = chosen->target + norm.substr(chosen->length);
  if (chosen->backslash) std::replace(result.begin(), result.end(), U'/', U'\\');
  return base::text::to_utf8(result);
}

RuleList parse_rules(std::string_view input) {
  RuleList rules;
  for (const std::string& line : base::text::splitlines(input)) {
    const auto arrow = line.find("=>");
    if (arrow == std::string::npos) continue;
    std::string from = base::text::strip(std::string_view(line).substr(0, arrow));
    if (from.empty()) continue;
    // Later arrows belong to the target: "a => b => c" maps "a" to "b => c". An empty target is
    // kept, and such a rule simply cuts the prefix off.
    rules.emplace_back(std::move(from), base::text::strip(std::string_view(line).substr(arrow + 2)));
  }
  return rules;
}

RuleList parse_rules(const RuleList& items) {
  RuleList rules;
  for (const Rule& item : items) {
    if (base::text::strip(item.first).empty()) continue;
    rules.push_back(item);
  }
  return rules;
}

fs::path local_path(std::string_view s) {
  if (s.empty()) return ".";
  // POSIX keeps exactly two leading slashes as they are; one or three and more are one.
  std::size_t leading = 0;
  while (leading < s.size() && s[leading] == '/') ++leading;
  std::string out = leading == 2 ? "//" : leading > 0 ? "/" : "";
  bool first = true;
  std::size_t pos = leading;
  // The last round may start at s.size(), where the part is empty and drops out; "/a//./b/" comes
  // out as "/a/b".
  while (pos <= s.size()) {
    std::size_t next = s.find('/', pos);
    if (next == std::string_view::npos) next = s.size();
    const std::string_view part = s.substr(pos, next - pos);
    if (!part.empty() && part != ".") {
      if (!first) out += '/';
      out += part;
      first = false;
    }
    pos = next + 1;
  }
  if (out.empty()) out = ".";
  return fs::path(out);
}

Resolver make_resolver(RuleList access_rules) {
  // The closure owns its rules, so the resolver stays usable after the caller's list is gone.
  return [rules = std::move(access_rules)](const std::string& location) -> std::optional<fs::path> {
    const std::string rewritten = apply_rules(location, rules);
    if (is_windows_drive(rewritten)) return std::nullopt;
    return existing_file(local_path(rewritten));
  };
}

PathMap::PathMap(const std::vector<std::pair<std::string, std::string>>& entries) {
  for (const auto& [key, value] : entries) mapping.insert_or_assign(key, value);
}

std::string PathMap::to_app(std::string_view file) const {
  RuleList rules;
  rules.reserve(mapping.size());
  for (const auto& [key, value] : mapping) rules.emplace_back(key, value);
  return apply_rules(file, rules);
}

std::string PathMap::to_app(const fs::path& file) const { return to_app(local_path(file.string()).string()); }

std::optional<fs::path> PathMap::to_local(std::string_view location) const {
  RuleList rules;
  rules.reserve(mapping.size());
  // Two keys with the same value give equally long prefixes here, so the entry inserted first
  // decides the local folder.
  for (const auto& [key, value] : mapping) rules.emplace_back(value, key);
  const std::string rewritten = apply_rules(location, rules);
  if (is_windows_drive(rewritten)) return std::nullopt;
  return local_path(rewritten);
}

std::optional<fs::path> PathMap::find(std::string_view location) const {
  const auto local = to_local(location);
  if (!local) return std::nullopt;
  return existing_file(*local);
}

PathMap PathMap::from_access_rules(const RuleList& access_rules) {
  PathMap map;
  for (const auto& [stored, local] : access_rules) map.mapping.insert_or_assign(local, stored);
  return map;
}

PathMap PathMap::infer(const std::vector<std::string>& locations, const std::vector<fs::path>& roots) {
  return from_access_rules(infer_access_rules(locations, roots));
}

std::string PathMap::to_string() const {
  std::string out = "PathMap({";
  bool first = true;
  for (const auto& [key, value] : mapping) {
    if (!first) out += ", ";
    first = false;
    out += repr_text(key) + ": " + repr_text(value);
  }
  return out + "})";
}

bool PathMap::operator==(const PathMap& other) const {
  if (mapping.size() != other.mapping.size()) return false;
  for (const auto& [key, value] : mapping) {
    // With equal sizes and unique keys, finding each key of one map in the other is enough; no
    // reverse check is needed.
    const std::string* theirs = other.mapping.find(key);
    if (theirs == nullptr || *theirs != value) return false;
  }
  return true;
}

}  // namespace zadidevi
