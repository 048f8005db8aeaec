// Lexicon DJ's library, read strictly read-only from its SQLite database main.db into one
// immutable Snapshot: the library's identity, every track not archived, every playlist,
// folder and smart list with its track order, and the sessions of the play history. Also
// the database's change signature, by which callers tell whether a snapshot is current,
// and the path key by which file paths of Lexicon, rekordbox and Lexicon's local API are
// compared.
// Called by the Lexicon catalogue routes (which cache one snapshot per signature) and by
// the publication of a set. Nothing is ever written to Lexicon's files.
// Thread-safety: no shared state; every function may be called from any thread, each read
// using its own connection. A Snapshot is never changed once built and may be shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ordered_map.hpp"
#include "base/platform_words.hpp"

namespace tessera::lexicon {

// Lexicon's main library is missing or cannot be read. Carries the French message for the
// user; a failed SQLite read is attached as nested cause (std::throw_with_nested).
struct LexiconUnavailable : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
// A chosen Lexicon playlist or track cannot be used as asked; French message for the user.
struct LexiconSelection : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The French messages, shared with the routes and their tests.
inline constexpr std::string_view kNoLibrary = "Aucune bibliothèque Lexicon principale trouvée sur " TESSERA_THIS_COMPUTER ".";
inline constexpr std::string_view kReadFailed =
    "Lecture de Lexicon impossible. Vérifie que sa bibliothèque est disponible et à jour.";
inline constexpr std::string_view kNoIdentity = "La bibliothèque Lexicon ne contient pas d’identifiant.";
inline constexpr std::string_view kPlaylistAbsent = "Cette playlist est absente de la bibliothèque Lexicon ouverte.";
inline constexpr std::string_view kPlaylistIsFolder = "Choisis une playlist dans ce dossier Lexicon.";
inline constexpr std::string_view kPlaylistIsSmart =
    "Convertis cette smartlist en playlist dans Lexicon pour reprendre son ordre.";
inline constexpr std::string_view kPlaylistUnordered =
    "Ce type de liste Lexicon ne possède pas d’ordre de morceaux pris en charge.";
inline constexpr std::string_view kPathIncomplete = "Le chemin de cette playlist Lexicon est incomplet.";

// A value as Lexicon stored it: null, whole number, real or text (a blob is kept as its
// bytes in a text). Whole numbers and reals stay distinct up to the page's JSON.
using Scalar = std::variant<std::monostate, std::int64_t, double, std::string>;

// One track that is not archived. Texts are "" when Lexicon stored nothing; numbers keep
// their stored type and are the whole number 0 when empty.
struct LexiconTrack {
  std::string id;                   // library identity, "-t", Lexicon's row id
  Scalar lexicon_id;                // Lexicon's row id as stored
  std::string title;
  std::string artist;
  std::string genre;
  std::string rekordbox_origin_id;  // data's rekordbox.trackId as text, "" when none
  std::string key;
  Scalar bpm;
  Scalar energy;
  std::string path;  // the location as stored when absolute and not streamed, else ""
  std::string album;
  std::string label;
  Scalar year;
  Scalar seconds;
  Scalar rating;
  std::string comment;
  std::vector<std::string> tags;       // category position, tag position, tag id
  std::vector<std::string> playlists;  // names of the readable playlists, one per entry
  bool operator==(const LexiconTrack&) const = default;
};

// One row of Lexicon's playlist table: a folder, a smart list or a playlist.
struct Playlist {
  std::string id;                        // library identity, "-p", Lexicon's row id
  std::string name;
  std::optional<std::string> parent_id;  // playlist id of the parent row
  Scalar order;                          // Lexicon's position, null included
  bool is_folder = false;                // type "1"
  bool is_smart = false;                 // a smartlist set, or type "3"
  bool readable = false;                 // type "2" without a smartlist: its own order
  std::int64_t count = 0;                // entries kept by the reader
  bool operator==(const Playlist&) const = default;
};

// One history entry: the track it resolves to, or nothing (a gap, a stream, a location
// held by no track or by several).
using HistoryEntry = std::optional<std::string>;

struct Snapshot {
  std::string library_id;  // 32 lower-case hexadecimal characters
  base::OrderedMap<LexiconTrack> tracks;                      // ascending Lexicon row id
  base::OrderedMap<Playlist> playlists;                // by parent, position, id
  base::OrderedMap<std::vector<std::string>> order;    // every playlist id, its track ids
  std::vector<std::vector<HistoryEntry>> sessions;  // ascending session id

  // The record of `pid` when it is an ordinary playlist with its own track order. Throws
  // LexiconSelection: absent, a folder, a smart list, an unsupported list type (first
  // check that fails).
  const Playlist& playlist(std::string_view pid) const;
  // Names of the folders enclosing `pid` (a playlist that playlist() accepted), outermost
  // first; empty at the top. Throws LexiconSelection on a cycle or a missing ancestor.
  std::vector<std::string> parents(std::string_view pid) const;

  bool operator==(const Snapshot&) const = default;
};

// A file's identity and change marks; compared only for equality.
struct Stamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const Stamp&) const = default;
};
// The database path, the stamp of main.db and of its "-wal" file (nothing when missing).
struct Signature {
  std::string path;
  std::optional<Stamp> database;
  std::optional<Stamp> wal;
  bool operator==(const Signature&) const = default;
};

// The path of Lexicon's main database (base::paths::lexicon_database). Never throws.
std::filesystem::path database_path();

// The change signature of `db`, from file metadata only. A missing file gives nothing for
// its stamp; any other failure of the file system throws std::system_error.
Signature signature(const std::filesystem::path& db);

// A new snapshot of the database at `db`, read-only (mode=ro, query_only, one read
// transaction, a 2-second wait for a lock). Throws LexiconUnavailable with kNoLibrary when
// `db` is not a regular file (nothing opened), kNoIdentity without a uuid, kReadFailed on
// any SQLite failure (nested). The connection is closed in every case.
std::shared_ptr<const Snapshot> read(const std::filesystem::path& db);

// The comparison key of a file path: "" for an empty or relative path, else the path
// normalised lexically as POSIX does (no file consulted) in Unicode form NFC, letter case
// unchanged.
std::string path_key(std::string_view path);

}  // namespace tessera::lexicon
