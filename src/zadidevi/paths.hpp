// Track locations as a DJ library stores them (often written on another computer:
// C:\Users\ann\Music\a.mp3, /Volumes/USB/...) and the files they stand for here.
// Rewrite rules translate locations by their leading folders; a PathMap holds pairs of
// local and stored prefixes and translates both ways. Called by the toolkit's read and
// write entry points, its library editors and the stick writer.
// Locations are matched on whole folder names, after every backslash is turned into "/",
// without regard to letter case. A location whose second character is ":" (a Windows
// drive) that no rule translates is never opened here.
// Thread-safety: no state between calls; a PathMap and a resolver may be shared by
// threads (they only read the file system). Nothing here throws on a text or writes a
// message: a failed file-system query counts as "not there".
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ordered_map.hpp"

namespace zadidevi {

// (from prefix, to prefix), taken as given; all interpretation happens in apply_rules.
using Rule = std::pair<std::string, std::string>;
// Order matters only between matching rules of equally long prefixes: the earlier wins.
using RuleList = std::vector<Rule>;
// From a stored location to an existing local file, or nothing.
using Resolver = std::function<std::optional<std::filesystem::path>(const std::string& location)>;

// Rewrites `path` by the rule of the longest matching from prefix (trailing "/" ignored,
// empty prefixes never match): its to prefix (trailing separators removed) followed by the
// rest of the path with "/" separators. When that to prefix holds a backslash, every
// separator of the result is a backslash. No matching rule: `path` itself, unchanged.
std::string apply_rules(std::string_view path, const RuleList& rules);

// Reads rules from lines "from => to" (cut at the first "=>", both sides trimmed; lines
// without "=>" or with an empty from prefix are ignored), in line order.
RuleList parse_rules(std::string_view text);
// Takes pairs as they are (untrimmed), dropping those whose from text is blank.
RuleList parse_rules(const RuleList& items);

// A resolver that rewrites a location by `access_rules` (stored prefix -> local prefix)
// and answers the local path when it names an existing regular file (links followed).
// Untranslated Windows drive locations, folders and missing files answer nothing.
Resolver make_resolver(RuleList access_rules);

// The path a local path value would hold for `text`: repeated separators, a trailing
// separator and "." components drop out ("" gives "."; ".." stays). Backslashes are
// ordinary characters here.
std::filesystem::path local_path(std::string_view text);

// Prefix map from local prefixes (keys, folders here) to the stored prefixes a library
// writes for them (values), in insertion order. A plain value; no operation changes it.
struct PathMap {
  base::OrderedMap<std::string> mapping;

  PathMap() = default;
  explicit PathMap(base::OrderedMap<std::string> entries) : mapping(std::move(entries)) {}
  // Entries in order; a repeated key keeps its first position and takes the later value.
  explicit PathMap(const std::vector<std::pair<std::string, std::string>>& entries);
  PathMap(std::initializer_list<std::pair<std::string, std::string>> entries)
      : PathMap(std::vector<std::pair<std::string, std::string>>(entries)) {}

  // The location the library stores for a local file: rewritten key -> value.
  // A file under no key comes back as its own text.
  std::string to_app(std::string_view file) const;
  std::string to_app(const char* file) const { return to_app(std::string_view(file)); }
  std::string to_app(const std::string& file) const { return to_app(std::string_view(file)); }
  // A path value's text (as local_path writes it), then as above.
  std::string to_app(const std::filesystem::path& file) const;

  // The local path for a stored location (value -> key), whether or not it exists;
  // nothing for a Windows drive location that no entry translates.
  std::optional<std::filesystem::path> to_local(std::string_view location) const;
  // to_local when it names an existing regular file (links followed), else nothing.
  std::optional<std::filesystem::path> find(std::string_view location) const;

  // The map built from access rules (stored prefix, local prefix): key local, value
  // stored; a later rule for the same local prefix replaces the value in place.
  static PathMap from_access_rules(const RuleList& access_rules);
  // The map that the access rules inferred from `locations` and `roots` give (see
  // infer_access_rules in paths_discovery.hpp); empty when nothing is inferred.
  static PathMap infer(const std::vector<std::string>& locations, const std::vector<std::filesystem::path>& roots);

  // "PathMap({'key': 'value', ...})", texts quoted as Python's repr writes them.
  std::string to_string() const;

  // Same key and value pairs, whatever their order.
  bool operator==(const PathMap& other) const;
};

}  // namespace zadidevi
