// The rekordbox collection as it stood in master.db when it was read: playlists and
// folders, tracks, memberships, file paths and facts, played sets and analysis-file
// paths, as one immutable Library; where master.db is (fixed once at start); private
// snapshot copies and the change signature; the reader; playlist profiles.
// Callers: the rekordbox web API caches the current Library (a new signature builds a new
// one) and hands it to every feature that works on the collection; the batch engine
// reads a clone with load_library; write safety takes snapshots and clones.
// Thread-safety: a Library is built once and shared as std::shared_ptr<const Library>;
// readers take no lock. Two snapshots into one work folder must not run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/hashing.hpp"
#include "base/ordered_map.hpp"
#include "tessera/rekordbox/playlists.hpp"

namespace base::sql {
class Database;
struct Error;
}

namespace tessera::rekordbox {

// ---------------------------------------------------------------------------
// The model

struct Playlist {
  std::string id{};
  std::string name{};       // empty when rekordbox stores none
  std::string parent_id{};  // "root" at the top level; empty when none
  bool is_folder = false;
  std::int64_t order = 0;  // rekordbox's Seq among its siblings
  std::int64_t count = 0;  // live entries whose track is in the collection (a double entry counts twice)
  bool operator==(const Playlist&) const = default;
};

struct FileInfo {
  std::int64_t plays = 0;
  std::int64_t bitrate = 0;  // kbit/s as rekordbox stores it
  std::string added{};       // YYYY-MM-DD of the track row's creation; empty when none
  std::int64_t seconds = 0;
  bool operator==(const FileInfo&) const = default;
};

struct PlayedSet {
  std::string id;
  std::string name;
  std::string date;  // YYYY-MM-DD of the history's creation; empty when none
  std::vector<std::string> tracks;   // collection tracks in play order
  std::vector<std::int64_t> breaks{};  // positions where the play numbers do not follow
  bool operator==(const PlayedSet&) const = default;
};

struct Library {
  std::vector<Playlist> playlists;  // live playlists and folders by Seq over the whole tree
  playlists::TrackMap tracks;
  playlists::MembershipMap memberships;
  base::OrderedMap<std::string> paths{};
  base::OrderedMap<FileInfo> files{};
  std::vector<PlayedSet> sets{};
  base::OrderedMap<std::string> analysis{};

  // The name of the folder that directly holds `playlist_id`; empty at the top level,
  // for an unknown id, or when the parent is not among the playlists.
  std::string folder_of(std::string_view playlist_id) const;
  bool operator==(const Library&) const = default;
};

// The playlists and folders of a Library by id (the last of a repeated id wins), for
// callers that look up many of them: Library::folder_of builds this index at each call.
// It refers into the Library, which must outlive it.
class PlaylistIndex {
 public:
  explicit PlaylistIndex(const Library& library);
  // The entry with that id, or null.
  const Playlist* find(std::string_view id) const;
  // The name of the entry's direct parent, as Library::folder_of gives it.
  std::string folder_of(std::string_view playlist_id) const;

 private:
  std::unordered_map<std::string_view, const Playlist*> by_id_;
};

// The rekordbox database is missing or unreadable. The message is French, for the user;
// routes answer it with 503.
struct RekordboxUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Where master.db is

// ~/Library/Pioneer/rekordbox/master.db under $HOME.
std::filesystem::path BASE_PAR_DEFAUT();
// APP_SUPPORT_DIR / "rekordbox-chemin.txt": the database the user pinned.
std::filesystem::path CHEMIN_CHOISI();

// The system-wide search for rekordbox databases (Spotlight on macOS). Gives raw
// candidate lines; the filtering is chercher_bases's.
using SystemSearch = std::function<std::vector<std::string>()>;
// The platform's search: on macOS `mdfind` bounded to 10 seconds; on Linux, where rekordbox
// runs under Wine, drive_c/users/*/AppData/Roaming/Pioneer/rekordbox/master.db in each of
// base::paths::wine_prefixes() (at most 64 users a prefix, in name order), regular files only.
std::vector<std::string> system_search();

// True when the lower-cased path contains a marker of backups and temporary copies.
bool est_sauvegarde(std::string_view chemin);
// The live databases the search finds, newest first (equal times in the search's order):
// lines that name "rekordbox" in any case, are no backup and name a regular file, taken
// untrimmed; a line naming a file an earlier line named (by device and inode) is dropped.
// A search that throws finds nothing.
std::vector<std::filesystem::path> chercher_bases(const SystemSearch& search = system_search);
// How the database in use was decided, and what the search found when it ran.
enum class Basis {
  kPinned,   // named by the choice file
  kDefault,  // BASE_PAR_DEFAUT(), which existed
  kFound,    // the one live database the search found
  kNone,     // nothing found: BASE_PAR_DEFAUT(), which names no file
  kSeveral,  // several found, none chosen: BASE_PAR_DEFAUT(), which names no file
};
struct Location {
  std::filesystem::path database;
  Basis basis = Basis::kNone;
  std::vector<std::filesystem::path> found{};  // chercher_bases's hits, when the search ran
  // When the choice file holds something that is not used: the French sentence naming the
  // file, what it holds and why; empty otherwise.
  std::string pin_problem{};
  bool operator==(const Location&) const = default;
};

// The database to use: the pinned one, else the default when it exists, else the one
// live database the search finds, else the default (which then names no file); a pinned,
// default or found master.db that is a symbolic link is taken as the file it names
// (linked_file). The choice file is read as the account page writes it: blanks and a
// UTF-8 mark around the path ignored, a leading "~/" the home folder. A pinned path is not
// tested beyond its last component, "master.db"; a choice file that holds a relative path,
// a Windows path, a folder or another file name, that is not UTF-8 or cannot be read, pins
// nothing: its sentence goes into pin_problem (a Windows path that one of the user's
// prefixes maps to a file names that file as the one to write) and is logged as a warning
// under "tessera.rekordbox". The search runs only when nothing is pinned and the default
// does not exist; one file found through two paths is one hit (chercher_bases).
Location locate(const SystemSearch& search = system_search);
// locate(search).database.
std::filesystem::path trouver_base(const SystemSearch& search = system_search);
// locate() computed once, at the first call, for the whole run.
const Location& LOCATION();
// LOCATION().database.
const std::filesystem::path& REKORDBOX_DB();

// The places this platform looks at for a library when nothing is pinned, as the user is
// told of them: BASE_PAR_DEFAUT(), then on Linux the search's pattern in each place of
// base::paths::wine_prefix_places() ("<place>/drive_c/users/*/AppData/Roaming/Pioneer/
// rekordbox/master.db"); on macOS BASE_PAR_DEFAUT() alone (Spotlight searches the rest).
std::vector<std::filesystem::path> search_places();

// The French text for the user when the database of `location` names no file, saying what
// is true and what to do: a pinned library that is not there (plug its disk in or choose
// another: the account page or the choice file); several libraries found (each named; choose
// one there); none found (the places looked at: the default, then the search's pattern and
// the Wine prefix places it is looked for in; install rekordbox or choose a library); a
// library found at start that has gone since. Each names CHEMIN_CHOISI() and ends by asking
// for a restart; the location's pin_problem, when there is one, comes first.
std::string missing_library_text(const Location& location);
// The text for the library `db`: missing_library_text(LOCATION()) when `db` is the library
// in use; for a path handed by a caller, which no search decided, "Rekordbox est introuvable
// sur <this computer> (base master.db absente)." alone.
std::string missing_library_text(const std::filesystem::path& db);

// ---------------------------------------------------------------------------
// Snapshots and the change signature

// (modification time in nanoseconds, size in bytes) of master.db, then of its -wal file,
// each present when the file exists.
using Signature = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Copies `source` to `dest`: a copy-on-write clone where the file system offers one,
// else an ordinary copy keeping permission bits and times.
void clone_file(const std::filesystem::path& source, const std::filesystem::path& dest);
// The copy-on-write step of clone_file: makes `dest`, which does not exist, a clone of
// `source` sharing its data blocks and returns true; returns false, leaving no `dest`,
// when the file system cannot clone (or either file cannot be opened).
using CloneOp = std::function<bool(const std::filesystem::path& source, const std::filesystem::path& dest)>;
// The platform's clone: ioctl FICLONE (reflink) on Linux, clonefile on macOS.
bool reflink_clone(const std::filesystem::path& source, const std::filesystem::path& dest);
// clone_file with `clone` as the copy-on-write step; the ordinary copy when it gives false.
// Either way `dest` ends with the permission bits and access/modification times of
// `source`. Throws std::filesystem::filesystem_error when the copy fails.
void clone_file(const std::filesystem::path& source, const std::filesystem::path& dest, const CloneOp& clone);
// Clears `dest_dir`, copies `path` and its -wal file (never -shm) into it, the folder
// made 0700 and the copies 0600 (they are the user's library); returns the copy. Throws
// RekordboxUnavailable when `path` is not a regular file: missing_library_text(LOCATION())
// for the library in use, "Base Rekordbox introuvable : <path>" for any other. A copy
// that fails leaves `dest_dir` empty; one that does not fit on its disk throws
// RekordboxUnavailable(no_room_message(dest_dir, size of the files, room left)) with the
// system's failure nested. `copy` copies one file (empty: clone_file).
using FileCopy = std::function<void(const std::filesystem::path& source, const std::filesystem::path& dest)>;
std::filesystem::path snapshot(const std::filesystem::path& path, const std::filesystem::path& dest_dir,
                               const FileCopy& copy = {});

// A size as the messages show it, in binary units ("2 Go" is 2 GiB): "512 octets",
// "20 Ko", "1,4 Mo", "12 Go"; one decimal below ten units, halves to even, a comma.
std::string size_text(std::uint64_t bytes);
// The user's words for a copy of the library that does not fit: "Le disque est plein : la
// copie de la bibliothèque rekordbox ne tient pas dans <folder> (il lui faut <needed>, il
// reste <available>). Libère de la place sur ce disque puis recommence." (without ", il
// reste ..." when the room left is unknown).
std::string no_room_message(const std::filesystem::path& folder, std::uint64_t needed,
                            std::optional<std::uint64_t> available);
// The space the user may still fill on the disk that holds `folder` (statvfs), or none
// when it cannot be asked.
std::optional<std::uint64_t> room_in(const std::filesystem::path& folder) noexcept;
// The change signature, or nothing when neither file exists or cannot be examined.
std::optional<Signature> db_signature(const std::filesystem::path& path);
std::optional<Signature> db_signature();  // of REKORDBOX_DB()
// A change signature as the answers give it: JSON text "[[mtime_ns, size], ...]" (", "
// between items), "null" for none.
std::string signature_text(const std::optional<Signature>& signature);
// The change signature of `path` as that text; "null" when neither master.db nor its -wal
// file can be examined.
std::string signature_text(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Reading

// The SQLCipher passphrase of master.db: the setting REKORDBOX_MASTER_DB_KEY. Throws
// RekordboxUnavailable when it is not set.
std::string master_db_key();
// The French text of a database error met while opening or reading `copy`, a private copy
// of the library `db`, always beginning "Base Rekordbox illisible : ". A key that does not
// open the file (SQLITE_NOTADB), and an empty `db` or `copy` (0 bytes), name `db` and the
// setting REKORDBOX_MASTER_DB_KEY, with where to set it; any other error gives its own
// text, `copy` in it written as `db`.
std::string unreadable_library_text(const base::sql::Error& error, const std::filesystem::path& db,
                                    const std::filesystem::path& copy);
// The French text of a write refused because the library `db` may only be read (its file's
// or folder's permissions, a disk mounted read-only): what is true and what to do.
std::string read_only_library_text(const std::filesystem::path& db);
// The SQLite error that `failure` is or holds among its nested causes, the outermost first;
// nothing when none.
std::optional<base::sql::Error> sql_error_in(const std::exception_ptr& failure);

// Snapshot of `path` into `workdir` (cleared first, left in place after), the copy alone
// opened with the key (derived once per salt and process: Database::key_file) and read as
// load_library reads it, its parts side by side on connections of their own
// (load_library_side_by_side). Throws RekordboxUnavailable: "Base
// Rekordbox introuvable : <path>" from the snapshot, the key's own message when
// master_db_key() has none, and unreadable_library_text for any base::sql::Error of the
// opening, the key or the reading (the base::sql::Error nested as its cause). Other errors,
// such as a failed copy, pass unchanged.
Library read_library(const std::filesystem::path& path, const std::filesystem::path& workdir);
// The collection from an open, keyed connection: five read statements (the track rows in
// one pass, the entries, the playlists, the plays and the histories), each read to the
// end; nothing committed, the connection left open. Ids are texts whatever their storage
// class; a DJPlayCount text that is no whole number counts as 0 plays. Database errors
// reach the caller as base::sql::Error.
Library load_library(base::sql::Database& connection);

// ---------------------------------------------------------------------------
// Profiles

// What a playlist holds, as the filing judge is told about it.
struct PlaylistProfile {
  std::string id{};
  std::string name{};
  std::string folder{};  // the direct parent folder's name; empty at the top
  std::size_t tracks = 0;  // collection tracks held, each once
  // Medians of the tracks that have a value, rounded half to even; none when no track has one.
  std::optional<std::int64_t> bpm_median{};
  std::optional<std::int64_t> energy_median{};
  std::optional<std::int64_t> year_median{};
  // The three most frequent non-empty genres as "Genre (n)", most frequent first; equal
  // counts keep the order of first appearance.
  std::vector<std::string> main_genres{};

  bool operator==(const PlaylistProfile&) const = default;
};

// One profile per target playlist that holds tracks, in playlist order.
std::vector<PlaylistProfile> playlist_profiles(const Library& library, const std::set<std::string>& targets);

}  // namespace tessera::rekordbox

// Playlist, FileInfo and PlayedSet serve as keys of hash maps and sets: the hash follows
// every field, in field order, so records that differ anywhere hash apart in practice.

template <>
struct std::hash<tessera::rekordbox::Playlist> {
  std::size_t operator()(const tessera::rekordbox::Playlist& p) const noexcept {
    return base::Hasher().add(p.id).add(p.name).add(p.parent_id).add(p.is_folder).add(p.order).add(p.count).value();
  }
};
template <>
struct std::hash<tessera::rekordbox::FileInfo> {
  std::size_t operator()(const tessera::rekordbox::FileInfo& f) const noexcept {
    return base::Hasher().add(f.plays).add(f.bitrate).add(f.added).add(f.seconds).value();
  }
};
template <>
struct std::hash<tessera::rekordbox::PlayedSet> {
  std::size_t operator()(const tessera::rekordbox::PlayedSet& s) const noexcept {
    return base::Hasher().add(s.id).add(s.name).add(s.date).add(s.tracks).add(s.breaks).value();
  }
};
