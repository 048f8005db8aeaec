#include <string>
#include <string_view>
#include <unordered_map>

#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::rekordbox {

PlaylistIndex::PlaylistIndex(const Library& library) {
  by_id_.reserve(library.playlists.size());
  for (const Playlist& p : library.playlists) by_id_.insert_or_assign(p.id, &p);
}

const Playlist* PlaylistIndex::find(std::string_view id) const {
  const auto found = by_id_.find(id);
  return found == by_id_.end() ? nullptr : found->second;
}

std::string PlaylistIndex::folder_of(std::string_view playlist_id) const {
  const Playlist* own = find(playlist_id);
  if (own == nullptr) return {};
  const Playlist* parent = find(own->parent_id);
  return parent == nullptr ? std::string{} : parent->name;
}

// No index is kept on the Library: it is a plain value, and callers name few playlists.
std::string Library::folder_of(std::string_view playlist_id) const { return PlaylistIndex(*this).folder_of(playlist_id); }

}  // namespace tessera::rekordbox
