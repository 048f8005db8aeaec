/*
 * Serves a shared song map that is rebuilt when the database file's modification time differs from
 * the kept one.
 */
#include "tessera/enrichment/mik_songs.hpp"

#include <system_error>

namespace tessera::enrichment {

namespace fs = std::filesystem;

MikSongs::MikSongs(std::function<fs::path()> db, Reader reader) : db_(std::move(db)), reader_(std::move(reader)) {
  if (!db_) db_ = [] { return mik::MIK_DB(); };
  if (!reader_) reader_ = [](const fs::path& path) { return mik::read_songs(path); };
}

std::shared_ptr<const MikMap> MikSongs::get() {
  std::error_code ec;
  const auto path = db_();
  // Taken before the read, so a change made during it leaves an older time kept and triggers
  // another read.
  const auto mtime = fs::last_write_time(path, ec);
  if (ec || !fs::is_regular_file(path, ec)) return std::make_shared<const MikMap>();
  std::lock_guard lock(lock_);
  if (!songs_ || mtime_ != mtime) {
    // Built aside first: if the reader throws, the kept map and time stay as they were.
    auto songs = std::make_shared<const MikMap>(reader_(path));
    songs_ = std::move(songs);
    mtime_ = mtime;
  }
  return songs_;
}

}  // namespace tessera::enrichment
