/*
 * Supplies the default lookups of Editor, built on its virtual tracks and playlists, so an editor
 * that provides those two gets track_at and playlist from here. Both fetch the lists afresh at
 * each call.
 */
#include "zadidevi/edit.hpp"

#include <unordered_map>

#include "base/text.hpp"

namespace zadidevi {

std::string to_string(const PlaylistPath& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += kPathSeparator;
    out += path[i];
  }
  return out;
}

bool same_location(std::string_view a, std::string_view b) {
  if (is_windows_path(a) || is_windows_path(b))
    return base::text::casefold(normalise_path(a)) == base::text::casefold(normalise_path(b));
  return a == b;
}

std::optional<Track> Editor::track_at(const std::filesystem::path& file) {
  const std::string stored = paths.to_app(file);
  for (auto& track : tracks())
    if (same_location(track.location, stored)) return std::move(track);
  return std::nullopt;
}

std::optional<std::vector<Track>> Editor::playlist(const PlaylistPath& path) {
  // Kept in a local because node points into this tree during the descent and after it.
  const Playlist root = playlists();
  const Playlist* node = &root;
  for (const auto& name : path) {
    const Playlist* next = nullptr;
    // Of siblings with the same name, the first one is followed.
    for (const auto& child : node->children)
      if (child.name == name) {
        next = &child;
        break;
      }
    if (!next) return std::nullopt;
    node = next;
  }
  if (node->is_folder()) return std::nullopt;

  std::unordered_map<std::string, Track> by_id;
  for (auto& track : tracks()) by_id.insert_or_assign(track.id, std::move(track));  // the later one wins
  std::vector<Track> out;
  for (const auto& id : *node->track_ids) {
    auto it = by_id.find(id);
    // Copied, not moved, since the playlist may name the same id again.
    if (it != by_id.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace zadidevi
