// exportLibrary.db, the SQLCipher device database that newer players read beside
// export.pdb: written from the same `Pdb` and read back into one, so that the USB export
// can check that both databases of a stick describe the same collection. Its cipher
// parameters and column types are not public: this writes SQLCipher's default parameters
// and the tables and columns that carry what a `Pdb` holds (content, playlist,
// playlist_content, property and the name tables); whether players accept it is
// unverified. Called by the stick writer and by the USB export's checks.
// Thread-safety: plain functions; each opens its own connection.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zadidevi/errors.hpp"
#include "zadidevi/rekordbox/pdb.hpp"

namespace zadidevi::rekordbox::onelibrary {

// The setting that holds the database's passphrase (the environment, then the .env files
// loaded at start): the same for every library, yet never a constant of the code.
inline constexpr std::string_view kKeySetting = "REKORDBOX_ONELIBRARY_KEY";

// The setting is unset or empty: nothing can be written or read.
struct KeyMissing : zadidevi::Error {
  using Error::Error;
};

// The passphrase, or nothing when the setting is unset or empty.
std::optional<std::string> onelibrary_key();

// Writes `base` as a new exportLibrary.db at `target`, replacing any file there. The file
// appears whole or not at all: it is built beside `target` and renamed into place, and a
// failure removes what was built. Playlist entries are numbered from 1 in `track_ids`
// order; the eight fixed colours are written as in export.pdb. Throws KeyMissing,
// pdb::PdbError for a folder that holds tracks, base::sql::Error, or
// std::filesystem::filesystem_error.
void write_onelibrary(const pdb::Pdb& base, const std::filesystem::path& target);

// The content of the exportLibrary.db at `file`, with read_pdb's conventions: tracks in
// stored order with their id and stick paths; every playlist and folder with parent,
// order, name and folder flag, ordered by parent, order and id; entries in entry order,
// dropped when their playlist is unknown or a folder. The analysis date, which this
// database does not carry, is left empty. Reads a private copy (with the "-wal" and
// "-shm" companions when present) in a scratch folder, so the stick's file is never
// touched. Throws KeyMissing, std::filesystem::filesystem_error when the file is missing
// (the copy fails), base::sql::Error when it cannot be opened with the key or read.
pdb::Pdb read_onelibrary(const std::filesystem::path& file);

}  // namespace zadidevi::rekordbox::onelibrary
