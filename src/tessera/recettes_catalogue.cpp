/*
 * Reads the recipe catalogue straight from a keyed SQLite copy of the library and carries out
 * guarded writes. Three queries load tracks, playlist nodes and playlist entries, in that order,
 * because entries are kept only for tracks already loaded. A cache reuses the catalogue until the
 * file signature differs. Writes go through a wrapper that adds the batch kind and new signature
 * to a success and turns known exceptions into HTTP-style answers.
 */
#include <sys/stat.h>

#include <chrono>

#include "tessera/fsutil.hpp"
#include "tessera/jsontext.hpp"
#include "tessera/rbops.hpp"
#include "tessera/rbxml.hpp"
#include "tessera/recettes.hpp"
#include "tessera/rekordbox.hpp"
#include "tessera/secure_random.hpp"
#include "tessera/sqlite.hpp"

namespace tessera::recettes {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBaseAbsente = "Rekordbox est introuvable sur ce Mac (base master.db absente).";

// The left joins keep tracks without an artist or genre, whose names then come back null. The
// column order is relied on by position in lire_catalogue.
constexpr const char* kTracksSql =
    "SELECT c.ID, c.Title, a.Name, g.Name, c.Commnt FROM djmdContent c "
    "LEFT JOIN djmdArtist a ON a.ID = c.ArtistID "
    "LEFT JOIN djmdGenre g ON g.ID = c.GenreID "
    "WHERE c.rb_local_deleted = 0";
// ID breaks ties between equal Seq values, so the order is the same on each read.
constexpr const char* kNodesSql =
    "SELECT ID, Attribute FROM djmdPlaylist WHERE rb_local_deleted = 0 ORDER BY Seq, ID";
constexpr const char* kEntriesSql =
    "SELECT PlaylistID, ContentID FROM djmdSongPlaylist WHERE rb_local_deleted = 0 ORDER BY PlaylistID, TrackNo, ID";
// djmdPlaylist.Attribute of a folder.
constexpr std::int64_t kFolderAttribute = 1;

// An integer stored in a text column becomes its decimal text, so a title held as 1999 reads
// "1999". Other non-text values become null.
ordered_json text_or_null(const sql::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return nullptr;
}

// Ids become text whichever way SQLite stored them, so an entry's ContentID 12 finds the track
// whose ID is the text "12". Any other type gives an empty id.
std::string id_text(const sql::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return {};
}

// Anything but an integer reads as 0, so a node with a null Attribute is treated as a playlist,
// not a folder.
std::int64_t int_of(const sql::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return 0;
}

// The catalogue of the current library, read again when its change signature changes.
class CatalogueCache {
 public:
  explicit CatalogueCache(fs::path db) : db_(std::move(db)), scratch_("recettes") {}
  std::shared_ptr<const Catalogue> get() {
    // Taken before the library is read, so a change made during the load differs from the stored
    // signature and triggers a fresh read on the next call.
    const auto signature = rekordbox::db_signature(db_);
    if (!signature) throw rekordbox::RekordboxUnavailable(std::string(kBaseAbsente));
    // Held through the load, which makes concurrent callers share the scratch directory one at a
    // time.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!cached_ || *signature != signature_) {
      cached_ = std::make_shared<const Catalogue>(lire_catalogue(db_, scratch_.path()));
      signature_ = *signature;
    }
    return cached_;
  }

 private:
  fs::path db_;
  fsutil::ScratchDir scratch_;
  std::mutex mutex_;
  rekordbox::Signature signature_;
  std::shared_ptr<const Catalogue> cached_;
};

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Produces a JSON list of [mtime, size] pairs, or JSON null when the library has no signature.
std::string signature_text(const fs::path& db) {
  const auto signature = rekordbox::db_signature(db);
  ordered_json value;
  if (signature) {
    value = ordered_json::array();
    for (const auto& [mtime, size] : *signature) value.push_back({mtime, size});
  }
  return jsontext::dump(value, jsontext::stored_ascii());
}

}  // namespace

Catalogue lire_catalogue(const fs::path& db, const fs::path& workdir) {
  if (!rekordbox::db_signature(db)) throw rekordbox::RekordboxUnavailable(std::string(kBaseAbsente));
  // Queries run on a private copy in workdir, so they do not hold the live library open.
  const fs::path copy = rekordbox::snapshot(db, workdir);
  const std::string key = rekordbox::master_db_key();
  Catalogue out;
  try {
    sql::Database connection = sql::Database::open(sql::Database::file_uri(copy));
    // The key has to be set before the first query, as the encrypted pages cannot be read without
    // it.
    connection.key(key);
    for (const auto& row : connection.query(kTracksSql)) {
      out.tracks.insert_or_assign(id_text(row[0]), ordered_json{{"title", text_or_null(row[1])},
                                                                {"artist", text_or_null(row[2])},
                                                                {"genre", text_or_null(row[3])},
                                                                {"comment", text_or_null(row[4])}});
    }
    for (const auto& row : connection.query(kNodesSql))
      out.nodes.push_back(Node{id_text(row[0]), int_of(row[1]) == kFolderAttribute});
    for (const auto& row : connection.query(kEntriesSql)) {
      const std::string track = id_text(row[1]);
      // Entries of deleted or unknown tracks are dropped. A playlist left with none gets no key in
      // entries, though it still appears among the nodes, so lookups must allow for a missing key.
      if (out.tracks.contains(track)) out.entries[id_text(row[0])].push_back(track);
    }
  } catch (const sql::Error& e) {
    // Only SQLite errors are translated here; the original stays nested inside the new exception.
    // Errors from the snapshot or key lookup, which run before the try, pass through as they are.
    std::throw_with_nested(rekordbox::RekordboxUnavailable(std::string("Base Rekordbox illisible : ") + e.what()));
  }
  return out;
}

// An account lookup that throws is treated as no account. When stat fails, fichier stays empty and
// the path alone describes the library.
Identite identite_de(const fs::path& db, const std::function<std::optional<std::string>()>& compte) {
  Identite id;
  if (compte) {
    try {
      id.compte = compte();
    } catch (...) {
      id.compte = std::nullopt;
    }
  }
  id.base = db.string();
  struct stat st {};
  if (::stat(db.c_str(), &st) == 0)
    id.fichier = std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  return id;
}

// Success gives 200, an unavailable library 503, and a refused or mismatched write 409. An
// unverified write gives 500 with an extra flag, so the page can tell it from a plain refusal.
// Other exception types pass to the caller.
Reponse ecrire_sous_garde(const fs::path& db, const std::function<ordered_json()>& action) {
  try {
    ordered_json result = action();
    result["kind"] = KIND;
    // Computed after the action, so it reflects the library once the batch has been written.
    result["signature"] = signature_text(db);
    return Reponse{200, std::move(result)};
  } catch (const rekordbox::RekordboxUnavailable& e) {
    return Reponse{503, {{"error", e.what()}}};
  } catch (const rbbatch::Unverified& e) {
    return Reponse{500, {{"error", e.what()}, {"unverified", true}}};
  } catch (const rbwrite::WriteRefused& e) {
    return Reponse{409, {{"error", e.what()}}};
  } catch (const rbtx::Mismatch& e) {
    return Reponse{409, {{"error", e.what()}}};
  } catch (const rbxml::XmlRefused& e) {
    return Reponse{409, {{"error", e.what()}}};
  }
}

Monde monde_reel(fs::path db, fs::path backup_dir, bool publique, std::function<std::optional<std::string>()> compte,
                 rbbatch::World world) {
  // Shared ownership lets the closure be copied with the Monde while all copies use the same
  // cache.
  auto cache = std::make_shared<CatalogueCache>(db);
  Monde m;
  m.catalogue = [cache] { return cache->get(); };
  auto account = publique ? std::move(compte) : std::function<std::optional<std::string>()>{};
  m.identite = [db, account] { return identite_de(db, account); };
  m.horloge = steady_seconds;
  m.limite = [] { return rbops::MAX_LINES; };
  m.ecrire = [db, backup_dir, world](const ordered_json& changes, std::int64_t limit, bool confirm_large) {
    // The inner lambda may capture by reference because ecrire_sous_garde runs it before
    // returning.
    return ecrire_sous_garde(db, [&] {
      rbops::Target target;
      target.db = db;
      target.backup_dir = backup_dir;
      target.world = world;
      return rbops::edit_tracks(changes, rbops::LineOptions{limit, confirm_large}, target);
    });
  };
  m.jeton = [] { return secure_random::token_urlsafe(TAILLE_JETON); };
  return m;
}

}  // namespace tessera::recettes
