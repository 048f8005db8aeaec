// collection_mobile's inner contract: the rows, the journal, the account index, the
// decisions and the run with its World of seams, for the module's sources, its tests and
// its benchmark. The callers outside the module use collection_mobile.hpp.
// Thread-safety: as collection_mobile.hpp says.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ordered_map.hpp"
#include "tessera/collection_mobile/collection_mobile.hpp"
#include "tessera/fiches_mobiles/fiches.hpp"
#include "tessera/playlist_mobile/identite.hpp"
#include "tessera/rekordbox/manage.hpp"

namespace base::sql {
class Database;
}

namespace tessera::collection_mobile {

// The account tables the rows go to.
inline constexpr std::string_view INDEX = "index_collections_rekordbox";
inline constexpr std::string_view PLAYLISTS = "playlists_rekordbox";
// Tracks in no playlist are spread over this many rows, numbered 1 to kShards.
inline constexpr std::int64_t kShards = 64;
// Rows a page of the account index asks for.
inline constexpr std::int64_t kIndexPage = 200;
// The journal, directly in the application-support folder.
inline constexpr std::string_view kJournalFile = "collection-mobile.sqlite3";

inline constexpr std::string_view kReconnect = "Reconnecte le compte avant la synchronisation.";
inline constexpr std::string_view kWriting = "rekordbox écrit dans sa collection. Réessaie dans un instant.";
inline constexpr std::string_view kBadParent = "La hiérarchie rekordbox comporte un parent invalide.";
inline constexpr std::string_view kMissingTrack = "Une playlist contient un titre absent de la collection.";
inline constexpr std::string_view kUnreadableIndex = "Impossible de lire l’index du compte.";


// (table, source, noeud): the key of a row, of its journal entry and of its account revision.
using Key = std::tuple<std::string, std::string, std::int64_t>;

// One row to publish. `donnees` is {"nom", "dossier", "morceaux"} in that order.
struct Ligne {
  std::string table;
  std::string source;
  std::int64_t noeud = 0;
  ordered_json donnees;
  std::string pid{};
  bool retrait = false;
  bool indisponible = false;

  Key cle() const { return {table, source, noeud}; }
  bool operator==(const Ligne&) const = default;
};

// Rows in the order they were added, found by key.
class Rows {
 public:
  // Appends `row`; a row of the same key is replaced in place.
  void add(Ligne row);
  const Ligne* find(const Key& key) const;
  // Removes and returns the row of `key`; none when absent.
  std::optional<Ligne> take(const Key& key);
  // Keeps only the rows `keep` accepts, in their order.
  void keep_if(const std::function<bool(const Ligne&)>& keep);
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  std::vector<Ligne>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Ligne>::const_iterator end() const { return rows_.end(); }

 private:
  void reindex();
  std::vector<Ligne> rows_;
  std::map<Key, std::size_t> index_;
};

// The journal's memory of one row: what this Mac last published or adopted.
struct Memo {
  std::int64_t revision = 0;
  std::string empreinte;
  std::string nom;
  std::string pid;
  bool retire = false;
  bool operator==(const Memo&) const = default;
};

// The journal entries of a library, in the order the journal gives them.
struct Memos {
  std::vector<std::pair<Key, Memo>> entries;
  const Memo* find(const Key& key) const;
  bool empty() const { return entries.empty(); }
};

// Account revision of each row of a library; a row absent here does not exist there.
using Revisions = std::map<Key, std::int64_t>;

// The run's account caller: method, path with its query, body (none: no body).
using Caller = std::function<json(const std::string& method, const std::string& path,
                                  const std::optional<ordered_json>& body)>;

// The private track records' preparation (the private-records module): the records to
// send with their fingerprints, in catalogue order; the keys to withdraw; the audio files
// still to read.
struct PrivateRecords {
  std::vector<fiches_mobiles::PendingRecord> to_send{};
  std::vector<std::string> to_withdraw{};
  std::int64_t fichiers_a_lire = 0;
};

// (track key, track-record field) -> value, of the tag corrections applied on the Mac.
using ReceivedTags = std::map<std::pair<std::string, std::string>, json>;

// The other mobile modules and the places the sync works with. An empty member takes the
// real operation named beside it; tests replace them.
struct World {
  std::filesystem::path rekordbox_db{};  // empty: rekordbox::REKORDBOX_DB()
  // The journal and the shared playlist XML files go here. Empty: base::paths::app_support_dir().
  // The memory of what the Mac applied from the phone is playlist_mobile's own, always in
  // base::paths::app_support_dir().
  std::filesystem::path app_support{};
  // The identity of a published source. Empty: playlist_mobile::identite_source.
  std::function<std::string(const std::string& uid, const std::string& appareil, const std::string& what)>
      identite_source{};
  // Adds "remixer" and "isrc" to the private records' tracks. Empty: fiches_mobiles::lire_credits.
  std::function<void(base::sql::Database& connection, fiches_mobiles::Tracks& tracks)> lire_credits{};
  // Creates the private records' tables in the journal. Empty: fiches_mobiles::initialiser.
  std::function<void(base::sql::Database& journal)> initialiser{};
  // The private track records waiting, to withdraw, and the files to read. Empty:
  // fiches_mobiles::preparer.
  std::function<PrivateRecords(base::sql::Database& journal, const std::string& lib, const fiches_mobiles::Tracks& tracks,
                               bool publier, const Progress& progress)>
      prepare_records{};
  // Sends the private records and raises the report's records_sent by each batch the
  // account accepted. Empty: fiches_mobiles::publier.
  std::function<void(base::sql::Database& journal, const Caller& appeler, const std::string& lib, const Revisions& revisions,
                     const std::vector<fiches_mobiles::PendingRecord>& to_send,
                     const std::vector<std::string>& to_withdraw, SyncReport& report, const Progress& progress)>
      publish_records{};
  // Writes a playlist's shared playlist XML. Empty: playlist_mobile::write_reference_copy
  // into app_support's "playlists-partagees" (playlist_mobile::memoriser_base's file when
  // app_support is the default).
  std::function<void(const std::string& source, const std::string& pid, const std::string& nom,
                     const std::vector<std::string>& dossiers, const ordered_json& morceaux, std::int64_t revision)>
      memoriser_base{};
  // The track order last applied from the phone for a version identity, or none. Empty:
  // playlist_mobile::derniere_version.
  std::function<std::optional<json>(const std::string& identite)> derniere_version{};
  // The tag corrections applied for a corrections base. Empty: playlist_mobile::tags_recus.
  std::function<ReceivedTags(const std::string& base)> tags_recus{};
};

// World with every empty member replaced by its default.
World complete(World world);

// ---------------------------------------------------------------------------
// Rows (collection read, preparation, fingerprint)

// The identity of a published source: the playlist sharing's own, so that a playlist
// shared alone and the same playlist in the collection upload are one row.
using playlist_mobile::identite_source;

// The collection, its smart-playlist map (id -> "" or the refusal text) and the tracks as
// the private records read them, credits merged.
struct CollectionRead {
  manage::Catalog catalogue;
  base::OrderedMap<std::string> smart;
  fiches_mobiles::Tracks record_tracks{};
};

// The tracks as the private records and their file measures read them: track key to
// {"title", "artist", "album", "label", "key", "year", "seconds", "path"}, each value in the
// JSON form of the catalogue's own, in catalogue order.
fiches_mobiles::Tracks private_record_tracks(const base::OrderedMap<manage::CatalogTrack>& tracks);

// Reads world.rekordbox_db through a private snapshot (removed afterwards), opened
// read-only and immutable with the key set through sqlite3_key, in one read transaction:
// catalogue, credits, smart playlists. Throws SyncError(kWriting) when the library's
// signature is empty or moved during the copy; RekordboxUnavailable from the snapshot;
// base::sql::Error of the reading unchanged.
CollectionRead catalogue(const World& world);

struct Preparation {
  std::string lib;
  Rows lignes;
  CollectionCounts counts;
};

// Cuts the collection into rows: playlists and smart playlists in node order, then the
// shards by number, then the tree row (INDEX, lib, 0). Throws SyncError(kBadParent) for a
// parent chain that loops or passes through a playlist, SyncError(kMissingTrack) for an
// entry that names no track, SyncError for a track id that is not a decimal integer.
Preparation preparer(const manage::Catalog& catalogue, const base::OrderedMap<std::string>& smart, const std::string& uid,
                     const std::string& appareil, const World& world = {});

// SHA-256 of the canonical JSON text of `data` (sorted keys, "," and ":", UTF-8 as is).
std::string hash(const ordered_json& data);
// The canonical JSON text itself.
std::string canonical_text(const ordered_json& data);

// ---------------------------------------------------------------------------
// Journal

// Opens the journal (creating the folder and the tables), busy timeout 10 s, and calls
// world.initialiser. Throws std::filesystem::filesystem_error and base::sql::Error.
base::sql::Database journal(const World& world);
// Replaces the shared tag values of `lib` in one transaction.
void remember_tags(base::sql::Database& conn, const std::string& lib, const base::OrderedMap<manage::CatalogTrack>& tracks);
// The journal entries of `lib`.
Memos references(base::sql::Database& conn, const std::string& lib);
// Records `row` at `rev` (writing a live playlist's shared playlist XML first) and commits.
void remember(base::sql::Database& conn, const std::string& lib, const Ligne& row, std::int64_t rev,
             const std::string& empreinte, const World& world);

// ---------------------------------------------------------------------------
// Account index, single rows and the phone's changes

// Every revision of `table` for `lib`, in pages of kIndexPage. Throws SyncError
// (kUnreadableIndex) for an answer that is not a list; CompteErreur passes unchanged.
Revisions revisions(const Caller& appeler, const std::string& lib, std::string_view table);
// "/rest/v1/<table>?source=eq.<source>&noeud=eq.<noeud>".
std::string chemin(const Ligne& row);
// The account's (data, revision) of the row; (none, none) when it has no such row.
std::pair<std::optional<ordered_json>, std::optional<std::int64_t>> lire(const Caller& appeler, const Ligne& row);
// The path of a row's shared playlist XML, in app_support's "playlists-partagees".
std::filesystem::path base_path(const World& world, const std::string& source);
// The revision the row's shared playlist XML was written for; none for a row without
// pid, a missing file or one written for another playlist.
std::optional<std::int64_t> base_xml(const Ligne& row, const World& world);
// Whether the account's content already says what the row says.
bool equivalent(const std::optional<ordered_json>& remote, const Ligne& row);
// Whether every difference of the account's copy is one the Mac already has.
bool changes_received(const Ligne& row, const ordered_json& distant, const std::string& uid,
                          std::optional<std::int64_t> revision_base, const World& world);

// ---------------------------------------------------------------------------
// Decisions and guarded writes

struct Decision {
  std::string action;  // "creer", "actualiser", "retirer", "inchange", "adopter", "conserver"
  std::optional<std::int64_t> revision;
  bool operator==(const Decision&) const = default;
};

// What to do with the row. Reads the account only through `lire`. Throws Conflit.
Decision decision(const Caller& appeler, const Ligne& row, const std::string& empreinte, const Memo* memo,
                  std::optional<std::int64_t> revision, const std::string& uid, const World& world);
// Writes the row and answers its new revision. Throws Conflit when the read-back shows
// another writer's change; the service's failures otherwise.
std::int64_t ecrire(const Caller& appeler, const std::string& lib, const Ligne& row, const std::string& action,
                    std::optional<std::int64_t> rev);

// ---------------------------------------------------------------------------
// The run


// The sign-in check: the token (under the account lock) and the keychain's "uid" equal
// to `uid`, else CompteErreur(kReconnect). Answers a caller bound to that one token.
Caller session(compte::Compte& compte, const std::string& uid);

// shared_values, apercu_collection and synchroniser_collection with another World.
base::OrderedMap<json> shared_values(const std::string& lib, const World& world);
SyncReport apercu_collection(compte::Compte& compte, const World& world);
SyncReport synchroniser_collection(compte::Compte& compte, const Progress& progress, const World& world);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_text(std::string_view bytes);

// The run: the sign-in check, the collection read and cut into rows, the account's
// revisions, each row decided and written, then the private records. Throws what the
// steps before the row loop throw; the row loop's and the private records' failures are
// in the report.
SyncReport run_sync(compte::Compte& compte, bool publier, const Progress& progress, const World& world);

}  // namespace tessera::collection_mobile
