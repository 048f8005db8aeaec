// Mixed In Key's songs by file path, kept in memory and read again only when Mixed In
// Key's database file changes (its modification time differs from the one read).
// Callers: the collection manager (its energy overlay, the energy routes, the Mixed In Key
// and mashup routes). Thread-safety: any thread; one lock serialises the refreshes (the
// reader copies the database into one fixed file) and guards the kept map, which is
// immutable once handed out.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/ordered_map.hpp"
#include "tessera/analysis/mik.hpp"

namespace tessera::enrichment {

using MikMap = base::OrderedMap<mik::MikSong>;

class MikSongs {
 public:
  using Reader = std::function<MikMap(const std::filesystem::path& db)>;
  // `db` gives the database file (default mik::MIK_DB()), `reader` reads it (default
  // mik::read_songs with its own work folder).
  explicit MikSongs(std::function<std::filesystem::path()> db = {}, Reader reader = {});

  // The songs; an empty map while the database file cannot be examined (the kept songs
  // stay for its return). A failure of the read passes and keeps the previous songs.
  std::shared_ptr<const MikMap> get();

 private:
  std::function<std::filesystem::path()> db_;
  Reader reader_;
  std::mutex lock_;
  std::optional<std::filesystem::file_time_type> mtime_;
  std::shared_ptr<const MikMap> songs_;
};

}  // namespace tessera::enrichment
