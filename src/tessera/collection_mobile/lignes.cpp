// The collection read from a snapshot and cut into the rows the phone reads.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "tessera/collection_mobile/collection_mobile_internal.hpp"
#include "tessera/fiches_mobiles/credits.hpp"
#include "tessera/fiches_mobiles/publier.hpp"
#include "tessera/playlist_mobile/application.hpp"
#include "tessera/manager/collection_smart.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::collection_mobile {
namespace {

// Copies the rekordbox database, loads the catalogue from the copy and cuts it into rows found by
// table, source and node. catalogue does the reading; preparer then builds the track objects, one
// row per playlist, the shards of unlisted tracks and last the tree manifest. That order matters,
// since node_rows collects the listed tracks that add_shards leaves out. Rows keeps insertion
// order beside an index by key, complete fills a World's empty hooks with the real functions, and
// hash gives the fingerprint that the journal compares from run to run.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::int64_t track_number(const std::string& id) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
  // The whole text must be a number: "12a" stops before the end and throws, as do an empty id and
  // one too large for 64 bits.
  if (error != std::errc{} || end != id.data() + id.size() || id.empty())
    throw SyncError("Identifiant de morceau illisible dans la collection : " + id);
  return value;
}

// The identity of a published source (playlist_mobile::identite_source for this account
// and device, or the world's).
using Identity = std::function<std::string(const std::string& what)>;

// The tracks as the rows give them ({"cle", "titre", "artiste", "genre", "bpm", "energie"}),
// by track key in catalogue order, and how many fill each field.
struct RowTracks {
  base::OrderedMap<ordered_json> objects;
  std::int64_t titles = 0, artists = 0, genres = 0, tempos = 0, energies = 0;
};

RowTracks row_tracks(const base::OrderedMap<manage::CatalogTrack>& tracks) {
  RowTracks out;
  out.objects.reserve(tracks.size());
  for (const auto& [id, record] : tracks) {
    ordered_json object = ordered_json::object();
    object["cle"] = id;
    object["titre"] = manage::text_of(record.title);
    object["artiste"] = manage::text_of(record.artist);
    object["genre"] = manage::text_of(record.genre);
    object["bpm"] = record.bpm;
    object["energie"] = record.energy;
    // A text counts as filled only if something is left after stripping blanks; a tempo or an
    // energy counts only above zero.
    if (!base::text::strip(object["titre"].get_ref<const std::string&>()).empty()) ++out.titles;
    if (!base::text::strip(object["artiste"].get_ref<const std::string&>()).empty()) ++out.artists;
    if (!base::text::strip(object["genre"].get_ref<const std::string&>()).empty()) ++out.genres;
    if (object["bpm"].get<double>() > 0) ++out.tempos;
    if (object["energie"].get<std::int64_t>() > 0) ++out.energies;
    out.objects.emplace(id, std::move(object));
  }
  return out;
}

// The names of the folders above a node, from the top, each folder's walked once and kept.
// Throws SyncError(kBadParent) for a chain that loops or passes through a playlist.
class FolderPaths {
 public:
  // nodes_ holds pointers to the nodes and views of their ids, not copies, so the vector must
  // outlive this object and must not change meanwhile.
  explicit FolderPaths(const std::vector<manage::Node>& nodes) {
    nodes_.reserve(nodes.size());
    for (const auto& node : nodes) nodes_.emplace(node.id, &node);
  }

  bool holds(const std::string& id) const { return nodes_.count(id) != 0; }

  std::vector<std::string> above(const std::string& parent) {
    // A parent that is no known node means the top level, which has an empty path.
    if (!nodes_.count(parent)) return {};
    std::vector<std::string> walk;
    std::unordered_set<std::string> seen;
    std::string current = parent;
    // Climbs until a folder whose path is already kept, or until a parent outside the node set.
    // Paths are stored only after the climb succeeds, so a loop always reaches a node in seen and
    // throws.
    while (nodes_.count(current) && !paths_.count(current)) {
      const manage::Node& node = *nodes_.at(current);
      if (seen.count(current) || !node.is_folder) throw SyncError(std::string(kBadParent));
      seen.insert(current);
      walk.push_back(current);
      current = node.parent;
    }
    // Unwinds the climb from the top down and keeps the path of each folder on the way. For C in B
    // in A, with A already kept as [A], walk is [C, B]; reversed, it stores [A, B] for B and [A,
    // B, C] for C.
    std::vector<std::string> path = paths_.count(current) ? paths_.at(current) : std::vector<std::string>{};
    for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
      path.push_back(nodes_.at(*it)->name);
      paths_[*it] = path;
    }
    return paths_.at(parent);
  }

 private:
  std::unordered_map<std::string_view, const manage::Node*> nodes_;
  std::unordered_map<std::string, std::vector<std::string>> paths_;
};

// The tree manifest's entries, the tracks some playlist lists, and the counts of
// playlists and folders.
struct NodeRows {
  ordered_json tree = ordered_json::array();
  std::unordered_set<std::string> listed;
  std::int64_t playlists = 0, folders = 0;
};

// Adds one row per playlist and smart playlist, in node order, to `lignes`. Throws
// SyncError(kMissingTrack) for an entry that names no track.
NodeRows node_rows(const manage::Catalog& catalogue, const base::OrderedMap<std::string>& smart,
                   const base::OrderedMap<ordered_json>& objects, const Identity& identite, Rows& lignes) {
  NodeRows out;
  FolderPaths folders(catalogue.nodes);
  for (const auto& node : catalogue.nodes) {
    // Presence in the map is what makes a playlist smart, even with an empty text. A text that is
    // not empty also marks its row unavailable, and decision then keeps what the account already
    // holds.
    const std::string* warning = smart.find(node.id);
    const bool is_smart = warning != nullptr;
    ordered_json object = ordered_json::object();
    object["id"] = node.id;
    object["parent"] = folders.holds(node.parent) ? ordered_json(node.parent) : ordered_json();
    object["nom"] = node.name;
    object["ordre"] = node.seq;
    object["type"] = node.is_folder ? "dossier" : is_smart ? "intelligente" : "playlist";
    // Runs for folders as well, so a broken chain throws even when no playlist lies under it.
    const std::vector<std::string> dossier = folders.above(node.parent);
    // A folder appears only in the tree manifest; it has no row of its own and does not count as a
    // playlist.
    if (node.is_folder) {
      ++out.folders;
      out.tree.push_back(std::move(object));
      continue;
    }
    ++out.playlists;
    const std::string source = identite(node.id);
    object["source"] = source;
    const bool unavailable = is_smart && !warning->empty();
    if (unavailable) object["avertissement"] = *warning;
    out.tree.push_back(std::move(object));

    ordered_json morceaux = ordered_json::array();
    if (const auto* ids = catalogue.entries.find(node.id)) {
      for (const auto& id : *ids) {
        // The full track object is copied into each playlist that lists it, so a changed title
        // alters the fingerprint of all those rows.
        const ordered_json* track = objects.find(id);
        if (!track) throw SyncError(std::string(kMissingTrack));
        morceaux.push_back(*track);
        // A set, so a track found in three playlists counts once.
        out.listed.insert(id);
      }
    }
    ordered_json donnees = ordered_json::object();
    donnees["nom"] = node.name;
    donnees["dossier"] = dossier;
    donnees["morceaux"] = std::move(morceaux);
    // Smart playlists go to the index table with an empty pid, and remember writes no shared
    // reference copy for a row without one. Other playlists keep their node id as pid.
    lignes.add(Ligne{std::string(is_smart ? INDEX : PLAYLISTS), source, 0, std::move(donnees),
                     is_smart ? std::string() : node.id, false, unavailable});
  }
  return out;
}

// Adds the shards of the tracks no playlist lists: by the track number modulo kShards,
// numbered from 1, each by track number.
void add_shards(const base::OrderedMap<ordered_json>& objects, const std::unordered_set<std::string>& listed,
                const std::string& lib, Rows& lignes) {
  std::array<std::vector<std::pair<std::int64_t, const ordered_json*>>, kShards> shards;
  for (const auto& [id, object] : objects) {
    if (listed.count(id)) continue;
    const std::int64_t number = track_number(id);
    // The remainder takes the sign of the number in C++, so kShards is added before a second
    // modulo. If kShards were 10, -3 would give -3, then 7, and 13 would give 3.
    const auto shard = static_cast<std::size_t>(((number % kShards) + kShards) % kShards);
    shards[shard].emplace_back(number, &object);
  }
  for (std::size_t i = 0; i < shards.size(); ++i) {
    auto& members = shards[i];
    // An empty shard gives no row. If it was published before, add_withdrawals finds it in the
    // journal but not among the rows and withdraws it.
    if (members.empty()) continue;
    // Sorting by number keeps the fingerprint steady when the catalogue merely lists the same
    // tracks in another order.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ordered_json morceaux = ordered_json::array();
    for (const auto& member : members) morceaux.push_back(*member.second);
    ordered_json donnees = ordered_json::object();
    donnees["nom"] = "Hors playlist";
    donnees["dossier"] = ordered_json::array();
    donnees["morceaux"] = std::move(morceaux);
    // Numbering starts at 1 because node 0 of the same table and source is the tree manifest.
    lignes.add(Ligne{std::string(INDEX), lib, static_cast<std::int64_t>(i) + 1, std::move(donnees)});
  }
}

CollectionCounts counts_of(const RowTracks& tracks, const NodeRows& nodes, std::size_t smart) {
  CollectionCounts counts;
  counts.playlists = nodes.playlists;
  counts.folders = nodes.folders;
  counts.smart = static_cast<std::int64_t>(smart);
  counts.tracks = static_cast<std::int64_t>(tracks.objects.size());
  counts.filled = {tracks.titles, tracks.artists, tracks.genres, tracks.tempos, tracks.energies};
  // Cannot go below zero, because node_rows adds an id to listed only after finding it among the
  // objects. With 100 tracks and 60 listed, 40 remain.
  counts.outside_playlists =
      static_cast<std::int64_t>(tracks.objects.size()) - static_cast<std::int64_t>(nodes.listed.size());
  return counts;
}

}  // namespace

std::string sha256_text(std::string_view bytes) { return sha256_hex(bytes); }

void Rows::add(Ligne row) {
  // The key is taken before the row is moved from. A row with a known key replaces the old one at
  // its place, so the order of publication does not change.
  const Key key = row.cle();
  if (const auto found = index_.find(key); found != index_.end()) {
    rows_[found->second] = std::move(row);
    return;
  }
  index_.emplace(key, rows_.size());
  rows_.push_back(std::move(row));
}

const Ligne* Rows::find(const Key& key) const {
  const auto found = index_.find(key);
  // Points into the vector, so it is good only until the next add, take or keep_if.
  return found == index_.end() ? nullptr : &rows_[found->second];
}

std::optional<Ligne> Rows::take(const Key& key) {
  const auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  Ligne row = std::move(rows_[found->second]);
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(found->second));
  // The erase shifts every later row down by one, which makes their stored positions wrong until
  // the index is rebuilt.
  reindex();
  return row;
}

void Rows::keep_if(const std::function<bool(const Ligne&)>& keep) {
  std::vector<Ligne> kept;
  for (auto& row : rows_)
    if (keep(row)) kept.push_back(std::move(row));
  rows_ = std::move(kept);
  reindex();
}

void Rows::reindex() {
  index_.clear();
  for (std::size_t i = 0; i < rows_.size(); ++i) index_.emplace(rows_[i].cle(), i);
}

const Memo* Memos::find(const Key& key) const {
  for (const auto& [k, memo] : entries)
    if (k == key) return &memo;
  return nullptr;
}

World complete(World world) {
  // Only empty members are filled, so a World that already has its own hooks or paths keeps them,
  // and completing one twice changes nothing.
  if (world.rekordbox_db.empty()) world.rekordbox_db = rekordbox::REKORDBOX_DB();
  if (world.app_support.empty()) world.app_support = base::paths::app_support_dir();
  if (!world.identite_source) {
    world.identite_source = [](const std::string& uid, const std::string& appareil, const std::string& what) {
      return playlist_mobile::identite_source(uid, appareil, what);
    };
  }
  if (!world.lire_credits) world.lire_credits = fiches_mobiles::lire_credits;
  if (!world.initialiser) world.initialiser = fiches_mobiles::initialiser;
  if (!world.prepare_records) {
    world.prepare_records = [](base::sql::Database& journal, const std::string& lib, const fiches_mobiles::Tracks& tracks,
                               bool publier, const Progress& progress) {
      fiches_mobiles::PreparedRecords prepared = fiches_mobiles::preparer(journal, lib, tracks, publier, progress);
      return PrivateRecords{std::move(prepared.attente), std::move(prepared.retirees),
                             static_cast<std::int64_t>(prepared.fichiers_a_lire)};
    };
  }
  if (!world.publish_records)
    world.publish_records = [](base::sql::Database& journal, const Caller& appeler, const std::string& lib,
                               const Revisions& revisions, const std::vector<fiches_mobiles::PendingRecord>& to_send,
                               const std::vector<std::string>& to_withdraw, SyncReport& report, const Progress& progress) {
      fiches_mobiles::publier(journal, appeler, lib, revisions, to_send, to_withdraw, report.records_sent, progress);
    };
  if (!world.memoriser_base) {
    // The folder is computed here and captured, so app_support must have received its default
    // before this point.
    world.memoriser_base = [folder = world.app_support / std::string(playlist_mobile::kSharedFolder)](
                               const std::string& source, const std::string& pid, const std::string& nom,
                               const std::vector<std::string>& dossiers, const ordered_json& morceaux,
                               std::int64_t revision) {
      playlist_mobile::write_reference_copy(folder, source, pid, nom, dossiers, morceaux, revision);
    };
  }
  if (!world.derniere_version) {
    world.derniere_version = [](const std::string& identite) -> std::optional<json> {
      const auto order = playlist_mobile::derniere_version(identite);
      if (!order) return std::nullopt;
      return json(*order);
    };
  }
  if (!world.tags_recus) {
    world.tags_recus = [](const std::string& base) {
      ReceivedTags out;
      for (auto& [key, value] : playlist_mobile::tags_recus(base)) out.emplace(key, json(std::move(value)));
      return out;
    };
  }
  return world;
}

CollectionRead catalogue(const World& given) {
  const World world = complete(given);
  // Declared before the database, so the connection is closed before the scratch folder holding
  // its file is removed.
  base::fsutil::ScratchDir scratch("collection_mobile_");
  const auto before = rekordbox::db_signature(world.rekordbox_db);
  const auto copy = rekordbox::snapshot(world.rekordbox_db, scratch.path() / "db");
  // The copy counts only if the signature was readable and is the same after copying. Otherwise
  // rekordbox may have written halfway through and the copy could mix two states.
  if (!before || rekordbox::db_signature(world.rekordbox_db) != before) throw SyncError(std::string(kWriting));
  base::sql::Database db = rbwrite::open_database(copy, rbwrite::OpenAs::kImmutable);
  db.exec("PRAGMA query_only=ON");
  db.exec("BEGIN");
  manage::Catalog read = manage::load_catalog(db);
  // Taken from the catalogue as loaded, before the smart playlists are added, and completed with
  // the credits while the snapshot is open.
  fiches_mobiles::Tracks record_tracks = private_record_tracks(read.tracks);
  if (world.lire_credits) world.lire_credits(db, record_tracks);
  auto [augmented, smart] = manage::augmenter_catalogue(db, read);
  return CollectionRead{std::move(augmented), std::move(smart), std::move(record_tracks)};
}

fiches_mobiles::Tracks private_record_tracks(const base::OrderedMap<manage::CatalogTrack>& tracks) {
  // Cells go through json_of here, whereas row_tracks turns title, artist and genre into text with
  // text_of.
  const auto cell = [](const manage::Cell& value) { return manage::json_of<ordered_json>(value); };
  fiches_mobiles::Tracks out;
  out.reserve(tracks.size());
  for (const auto& [id, track] : tracks) {
    ordered_json fields = ordered_json::object();
    fields["title"] = cell(track.title);
    fields["artist"] = cell(track.artist);
    fields["album"] = cell(track.album);
    fields["label"] = cell(track.label);
    fields["key"] = cell(track.key);
    fields["year"] = cell(track.year);
    fields["seconds"] = cell(track.seconds);
    fields["path"] = cell(track.path);
    out.insert_or_assign(id, std::move(fields));
  }
  return out;
}

Preparation preparer(const manage::Catalog& catalogue, const base::OrderedMap<std::string>& smart, const std::string& uid,
                     const std::string& appareil, const World& given) {
  // This World may not have been through complete, so an empty hook falls back to the real
  // function.
  const Identity identite = [&](const std::string& what) {
    return given.identite_source ? given.identite_source(uid, appareil, what)
                                 : playlist_mobile::identite_source(uid, appareil, what);
  };
  Preparation out;
  out.lib = identite("collection");
  const RowTracks tracks = row_tracks(catalogue.tracks);
  NodeRows nodes = node_rows(catalogue, smart, tracks.objects, identite, out.lignes);
  add_shards(tracks.objects, nodes.listed, out.lib, out.lignes);
  ordered_json donnees = ordered_json::object();
  donnees["nom"] = "Collection rekordbox";
  donnees["dossier"] = ordered_json::array();
  // Read before the tree is moved out of nodes just below.
  out.counts = counts_of(tracks, nodes, smart.size());
  donnees["morceaux"] = std::move(nodes.tree);
  // The manifest has node 0 under the library's own source. run_sync relies on its being there
  // when it takes it out by that key.
  out.lignes.add(Ligne{std::string(INDEX), out.lib, 0, std::move(donnees)});
  return out;
}

std::string canonical_text(const ordered_json& data) {
  // Sorted keys and fixed separators give equal data one text: {"b": 1, "a": 2} becomes
  // {"a":2,"b":1}. Array order still counts. A change of style here would alter the fingerprints
  // compared with the journal and turn unchanged rows into updates.
  base::jsontext::Style style;
  style.item_separator = ",";
  style.key_separator = ":";
  style.ensure_ascii = false;
  style.sort_keys = true;
  return base::jsontext::dump(data, style);
}

std::string hash(const ordered_json& data) { return sha256_hex(canonical_text(data)); }

}  // namespace tessera::collection_mobile
