// The folder hashes of Mixxx's library scan (`LibraryHashes`), as Debian's Mixxx 2.3.3
// writes them: the writer stores them for the folders of the tracks it writes, so that
// Mixxx's first scan takes those folders as already scanned.
// Mixxx's scan hashes the listing of every folder under its music folders and looks again
// only at those whose hash has changed; looking at one, it imports the folder's files in
// a task that the scan does not wait for, and about one first scan in three ends first
// and marks every track of the folder missing, Mixxx's own included, until the folder's
// listing changes again. A folder whose hash Mixxx finds unchanged is not imported, and
// its tracks are kept as found.
// Called by the Mixxx writer (write.cpp), inside its transaction.
// Thread-safety: no state; reads the folders listed and writes through the caller's connection.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/sqlite.hpp"
#include "zadidevi/model.hpp"
#include "zadidevi/paths.hpp"

namespace zadidevi::mixxx {

// The file extensions Mixxx reads, in any case: the files its scan lists in a folder
// (Debian's Mixxx 2.3.3 registers these for its FFmpeg, MAD, FLAC, Ogg, Opus, WavPack,
// sndfile and ModPlug readers). Names beginning with "." are hidden and never listed.
inline constexpr std::array<std::string_view, 24> kScannedExtensions{
    "3g2", "3gp", "aac", "aif", "aiff", "caf", "flac", "it", "m4a", "m4v", "med", "mj2",
    "mod", "mov", "mp3", "mp4", "ogg", "okt", "opus", "s3m", "stm", "wav", "wv", "xm"};

// Whether Mixxx's scan lists a file of this name: not hidden, and one of its extensions.
bool scanned_by_mixxx(std::string_view file_name);

// Mixxx's `LibraryHashes.hash` of a folder: the SHA-256 of the full paths of the files it
// lists there, in the folder's own listing order, joined without separator; its first 8
// bytes as a signed big-endian number. An empty folder hashes the empty text.
std::int64_t folder_hash(const std::vector<std::string>& paths);

// Stores the hash of the listing of each folder that holds a track of `library` whose file
// `resolve` finds, when every file Mixxx lists in that folder is a location of `locations`
// (the database's, by location text): Mixxx then finds nothing new there. A folder that
// holds another file Mixxx lists, or that cannot be listed, gets no row of ours and keeps
// any row the database had, for Mixxx to scan it. Locations are paths with "/" separators
// as Mixxx stores them; the folder listed is the parent of the file found.
// Throws base::sql::Error when a row cannot be stored.
void store_folder_hashes(base::sql::Database& db, const Library& library, const Resolver& resolve,
                         const std::unordered_map<std::string, std::int64_t>& locations);

}  // namespace zadidevi::mixxx
