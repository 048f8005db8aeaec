// Finding where a library's music now lies when its stored locations lead nowhere here:
// access rules inferred from a sample of locations and a few local roots, and location
// discovery, which indexes the music folders below given start folders and lets every
// unresolved track vote for the (stored prefix, local prefix) pair its file implies.
// Part of the toolkit's path module (paths.hpp); offered to the toolkit's users.
// Nothing here fails on a file-system error: it counts as "not there".
// Thread-safety: every call holds its own state; the progress callable runs on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zadidevi/paths.hpp"

namespace zadidevi {

// File extensions the music-folder index keeps (lower-case, with the dot).
extern const std::set<std::string, std::less<>> AUDIO_EXTENSIONS;

// (stored prefix, local root) pairs, at most one per stored prefix, from an evenly spread
// sample of `locations` (every step-th, step = max(1, count / sample)): for each sampled
// location the shortest stored prefix whose tail names an existing file under a root (roots
// in order of preference) votes; each prefix keeps the root with the most votes.
RuleList infer_access_rules(const std::vector<std::string>& locations, const std::vector<std::filesystem::path>& roots,
                            std::size_t sample = 200);

// A track for discovery: its stored location and its size in bytes (0: unknown).
using TrackLocation = std::pair<std::string, std::int64_t>;
using Progress = std::function<void(const std::string&)>;

// The music-folder index of one discovery: audio files by lower-cased name.
struct Index {
  explicit Index(Progress report) : progress(std::move(report)) {}
  // Adds the audio files below `top` (depth first, hidden names skipped, folder links not
  // entered, file links followed); says "Looking for music in <top>" once per new top.
  void add(const std::filesystem::path& top);

  std::map<std::string, std::vector<std::pair<std::filesystem::path, std::int64_t>>> files;
  std::set<std::filesystem::path> listed;
  Progress progress;
};

// True when `path` equals one of `bounds` or lies below one (components only).
bool within(const std::filesystem::path& path, const std::vector<std::filesystem::path>& bounds);
// The nearest existing folder at or above `path`, climbing only within `bounds`.
std::optional<std::filesystem::path> existing(const std::filesystem::path& path,
                                              const std::vector<std::filesystem::path>& bounds);
// The (stored prefix, local prefix) that a stored location and its local file imply, or
// nothing when no folder matches or the location is wholly a tail of the file's path.
std::optional<std::pair<std::string, std::string>> rule(std::string_view location, const std::filesystem::path& file);
// `app_lower` in the letter case of the first missing location that begins with it.
std::string stored_case(const std::vector<TrackLocation>& missing, std::string_view app_lower);

// A new map holding `paths`' entries plus one entry per accepted (local prefix -> stored
// prefix) pair, found by indexing the folders below `start` and widening them one level
// at a time up to `bounds` while no pair is accepted. `paths` is never changed.
PathMap discover(const std::vector<TrackLocation>& tracks, const std::vector<std::filesystem::path>& start,
                 const std::vector<std::filesystem::path>& bounds, const std::optional<PathMap>& paths = std::nullopt,
                 int min_votes = 2, const Progress& progress = [](const std::string&) {});

}  // namespace zadidevi
