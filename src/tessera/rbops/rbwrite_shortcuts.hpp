// Playlist membership shortcuts of rbwrite, built on the edit operations, for features
// outside the batch engine: the mobile sync reads a playlist's order, the web API files tracks.
// Thread-safety: each call runs its own batch (or reads its own clone); batches exclude
// each other through the batch lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/rbops/rbops.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::rbwrite {

// The track ids of the playlist's live entries in TrackNo order, read from a private clone
// of the database file alone (what is still in the live -wal is not seen); the clone is
// removed in every case. A missing playlist gives an empty list. Errors of cloning,
// opening or reading pass unchanged.
std::vector<std::string> playlist_entries(const std::filesystem::path& db, std::string_view playlist_id);

// rbops::change_playlists as one batch on `db` in `world` (the real one by default): `add`
// and `remove` map playlist ids to track ids. Throws what it throws.
rbops::MembershipResult change_playlists(const rbops::Tracklists& add, const rbops::Tracklists& remove,
                                         const std::filesystem::path& db = rekordbox::REKORDBOX_DB(),
                                         const std::filesystem::path& backup_dir = BACKUP_DIR(),
                                         const rbbatch::World& world = {});
// change_playlists with `add` alone, and with `remove` alone.
rbops::MembershipResult add_to_playlists(const rbops::Tracklists& assignments,
                                         const std::filesystem::path& db = rekordbox::REKORDBOX_DB(),
                                         const std::filesystem::path& backup_dir = BACKUP_DIR(),
                                         const rbbatch::World& world = {});
rbops::MembershipResult remove_from_playlists(const rbops::Tracklists& removals,
                                              const std::filesystem::path& db = rekordbox::REKORDBOX_DB(),
                                              const std::filesystem::path& backup_dir = BACKUP_DIR(),
                                              const rbbatch::World& world = {});

}  // namespace tessera::rbwrite
