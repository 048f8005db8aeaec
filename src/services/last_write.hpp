// The record of the last write of playlist memberships (rekordbox-last-write.json): the
// backup taken before it and the library's change signature after it, so that the filing
// undo can restore that backup while nothing else has changed the library since.
// Written by every write of memberships that changed something; read and dropped by the
// filing undo.
// Thread-safety: no lock; the record is replaced atomically, so a reader sees the old or
// the new one whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace services {

// APP_SUPPORT_DIR / "rekordbox-last-write.json".
std::filesystem::path LAST_WRITE_FILE();

struct LastWrite {
  std::string backup;     // the backup folder taken before the write
  std::string signature;  // the signature after it, as stored JSON text (UTF-8 form)
};

// Makes the write whose backup is `backup` the last one, with the signature of `db` now.
// Write failures pass.
void record_last_write(const std::string& backup, const std::filesystem::path& db);
// The record; nothing when it is missing, unreadable, not an object, without a signature
// or without a backup text.
std::optional<LastWrite> last_write();
// Drops the record (after its undo).
void forget_last_write();

}  // namespace services
