/*
 * Chooses the rekordbox database to read and gives playlist orders from a private snapshot of it.
 * The snapshot is taken at the first request and kept for the object's life, so later requests see
 * the same state even if the live database changes meanwhile.
 */
#include "tessera/playlist_mobile/world.hpp"

#include "base/fsutil.hpp"
#include "base/sqlite.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/cells.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::playlist_mobile {

std::filesystem::path live_db(const World& world) {
  return world.target.db.empty() ? rekordbox::REKORDBOX_DB() : world.target.db;
}

LiveOrders::LiveOrders(std::filesystem::path db) : db_(std::move(db)) {}

LiveOrders::~LiveOrders() {
  connection_.reset();  // closed before its folder goes
  scratch_.reset();
}

std::vector<std::string> LiveOrders::order(const std::string& pid) {
  if (!connection_) {
    scratch_ = std::make_unique<base::fsutil::ScratchDir>("tessera-ordres-");
    const auto copy = rekordbox::snapshot(db_, scratch_->path() / "copie");
    connection_ = std::make_unique<base::sql::Database>(rbwrite::open_database(copy, rbwrite::OpenAs::kReadWrite));
  }
  // Entries marked deleted are skipped; a playlist without rows gives an empty list, not an error.
  const auto rows = connection_->query(
      "SELECT ContentID FROM djmdSongPlaylist WHERE PlaylistID = ? AND rb_local_deleted = 0 ORDER BY TrackNo",
      {base::sql::Value(pid)});
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows)
    out.push_back(rekordbox::cell_text(row[0], rekordbox::RealText::kWhole, rekordbox::BlobText::kBytes));
  return out;
}

}  // namespace tessera::playlist_mobile
