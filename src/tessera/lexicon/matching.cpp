/*
 * Finds the rekordbox track that plays the same file as a Lexicon track, by path key first, then
 * by device and inode when the path key is unknown. build_index walks the collection's paths once
 * and fills both maps; match looks a track up in them and reads file statuses only for the second
 * test; resolve calls match per id and sorts the verdicts into ids and two counters. The index
 * shares ownership of the library, because match still reads its paths.
 */
#include "tessera/lexicon/matching.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/text.hpp"

namespace tessera::lexicon {
namespace {

// An inode number is unique only within one device, so both are compared. Two hard links to one
// file give equal values.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path) {
  struct stat s {};
  if (::stat(path.c_str(), &s) != 0) return std::nullopt;
  return FileId{s.st_dev, s.st_ino};
}

bool holds(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void add_once(std::vector<std::string>& ids, const std::string& id) {
  if (!holds(ids, id)) ids.push_back(id);
}

}  // namespace

std::string name_key(std::string_view key) {
  const auto slash = key.rfind('/');
  return base::text::casefold(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

std::shared_ptr<const PathIndex> build_index(std::shared_ptr<const rekordbox::Library> library) {
  auto index = std::make_shared<PathIndex>();
  for (const auto& [id, path] : library->paths) {
    auto key = path_key(path);
    if (key.empty() || !library->tracks.contains(id)) continue;
    // The name key is taken first, because the next line moves the key away.
    add_once(index->names[name_key(key)], id);
    add_once(index->exact[std::move(key)], id);
  }
  index->library = std::move(library);
  return index;
}

Verdict match(const LexiconTrack* track, const PathIndex* index) {
  if (!index) return {std::nullopt, kMatchRekordboxUnavailable};
  if (!track || track->path.empty()) return {std::nullopt, kMatchUnmatched};
  const auto key = path_key(track->path);
  const std::string& origin = track->rekordbox_origin_id;
  if (const auto it = index->exact.find(key); it != index->exact.end() && !it->second.empty()) {
    const auto& ids = it->second;
    // With ids 7 and 9 on one path, an origin of 9 picks 9; without a listed origin the verdict is
    // ambiguous and file statuses are not tried.
    if (!origin.empty() && holds(ids, origin)) return {origin, kMatchPath};
    if (ids.size() == 1) return {ids.front(), kMatchPath};
    return {std::nullopt, kMatchAmbiguous};
  }
  const auto own = file_id(track->path);
  if (!own) return {std::nullopt, kMatchUnmatched};
  std::vector<std::string> candidates;
  if (const auto it = index->names.find(name_key(key)); it != index->names.end()) candidates = it->second;
  // The origin id brings in a file that was renamed since rekordbox saw it.
  if (!origin.empty() && index->paths().contains(origin)) add_once(candidates, origin);
  std::vector<std::string> same;
  for (const auto& candidate : candidates) {
    const auto other = file_id(index->paths().at(candidate));
    if (!other || !(*other == *own)) continue;
    // The origin wins at once, even if earlier candidates already proved to be the same file.
    if (candidate == origin) return {candidate, kMatchFileIdentity};
    same.push_back(candidate);
  }
  if (same.size() == 1) return {same.front(), kMatchFileIdentity};
  if (same.size() > 1) return {std::nullopt, kMatchAmbiguous};
  return {std::nullopt, kMatchUnmatched};
}

Resolution resolve(const Snapshot& snapshot, const std::vector<std::string>& lexicon_ids, const PathIndex* index) {
  Resolution out;
  out.total = lexicon_ids.size();
  out.rekordbox_available = index != nullptr;
  for (const auto& id : lexicon_ids) {
    const auto verdict = match(snapshot.tracks.find(id), index);
    if (verdict.rekordbox_id) {
      out.track_ids.push_back(*verdict.rekordbox_id);
    } else if (verdict.label == kMatchAmbiguous) {
      ++out.ambiguous;
    } else {
      // A null index ends here too, since each verdict then carries the unavailable label.
      ++out.unmatched;
    }
  }
  // An empty list with a readable collection is complete: 0 of 0.
  out.complete = out.rekordbox_available && out.matched() == out.total;
  return out;
}

}  // namespace tessera::lexicon
