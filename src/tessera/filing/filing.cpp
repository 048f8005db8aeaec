#include "tessera/filing/filing.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/fsutil.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace tessera::filing {
namespace fs = std::filesystem;

namespace {

// The components of a stored spelling as a pure path sees them: repeated separators and
// "." components drop out, ".." stays (nothing is resolved).
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

fs::path joined(const std::vector<std::string>& parts, std::size_t count) {
  fs::path out;
  for (std::size_t i = 0; i < count; ++i) out /= parts[i];
  return out;
}

// A file below the root has at least one component more than it: a stored path that is the
// root itself would make the root's parent, outside it, the playlist's folder.
bool lies_below(const std::vector<std::string>& parts, const std::vector<std::string>& root) {
  return parts.size() > root.size() && std::equal(root.begin(), root.end(), parts.begin());
}

// A folder level of the fallback: no separator can survive, and a name made only of dots
// is trimmed away, so the result never leaves the root.
std::string safe_level(std::string_view name) {
  std::string out(name);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '/' || c == ':' || c == '\\'; }, '-');
  const auto keep = [](char c) { return c != '.' && c != ' '; };
  const auto first = std::find_if(out.begin(), out.end(), keep);
  const auto last = std::find_if(out.rbegin(), out.rend(), keep).base();
  return first < last ? std::string(first, last) : std::string();
}

}  // namespace

const fs::path& PLAYLISTS_ROOT() {
  static const fs::path root = base::paths::home() / "Music" / "Playlists";
  return root;
}

std::string normal_path(const fs::path& path) {
  std::string out = base::fsutil::real_path(path).string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (!base::text::is_valid_utf8(out)) return out;
  return base::text::casefold(base::text::nfc(out));
}

KnownPaths known_paths(const rekordbox::Library& library) {
  KnownPaths known;
  known.reserve(library.paths.size());
  for (const auto& [track_id, stored] : library.paths) known.insert(normal_path(stored));
  return known;
}

bool is_known(const fs::path& path, const KnownPaths& known) { return known.count(normal_path(path)) != 0; }

std::optional<fs::path> playlist_folder(const rekordbox::Library& library, std::string_view playlist_id,
                                        const fs::path& root) {
  const auto playlist = std::find_if(library.playlists.begin(), library.playlists.end(), [&](const auto& p) {
    return p.id == playlist_id && !p.is_folder;
  });
  if (playlist == library.playlists.end()) return std::nullopt;

  // Folders in the order their first file was met, with their counts.
  const std::vector<std::string> root_parts = components(root);
  std::vector<std::pair<fs::path, std::size_t>> counted;
  std::unordered_map<std::string, std::size_t> place;
  for (const auto& [track_id, playlist_ids] : library.memberships) {
    if (std::find(playlist_ids.begin(), playlist_ids.end(), playlist_id) == playlist_ids.end()) continue;
    const std::string* stored = library.paths.find(track_id);
    if (stored == nullptr) continue;
    const std::vector<std::string> parts = components(fs::path(*stored));
    if (parts.empty() || !lies_below(parts, root_parts)) continue;
    const fs::path parent = joined(parts, parts.size() - 1);
    const auto [at, added] = place.emplace(parent.string(), counted.size());
    if (added) counted.emplace_back(parent, 0);
    ++counted[at->second].second;
  }

  if (!counted.empty()) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < counted.size(); ++i) {
      if (counted[i].second > counted[best].second) best = i;
    }
    const std::string folder_name = base::text::casefold(counted[best].first.filename().string());
    const bool named_like_another = std::any_of(library.playlists.begin(), library.playlists.end(), [&](const auto& p) {
      return !p.is_folder && p.id != playlist_id && base::text::casefold(p.name) == folder_name;
    });
    if (!named_like_another) return counted[best].first;
  }

  fs::path out = root;
  for (const std::string& level : {safe_level(library.folder_of(playlist_id)), safe_level(playlist->name)}) {
    if (!level.empty()) out /= level;
  }
  return out;
}

}  // namespace tessera::filing
