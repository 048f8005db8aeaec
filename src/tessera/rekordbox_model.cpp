#include <string>
#include <string_view>
#include <unordered_map>

#include "tessera/rekordbox.hpp"

namespace tessera::rekordbox {

// No index is kept on the Library: it is a plain value, and callers name few playlists.
std::string Library::folder_of(std::string_view playlist_id) const {
  std::unordered_map<std::string_view, const Playlist*> by_id;
  by_id.reserve(playlists.size());
  for (const Playlist& p : playlists) by_id.insert_or_assign(p.id, &p);  // the last of a repeated id wins
  const auto own = by_id.find(playlist_id);
  if (own == by_id.end()) return {};
  const auto parent = by_id.find(own->second->parent_id);
  return parent == by_id.end() ? std::string{} : parent->second->name;
}

}  // namespace tessera::rekordbox
