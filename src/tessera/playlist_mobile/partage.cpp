/*
 * Gathers a playlist from two sources, the loaded library for names, folders and track texts and
 * the live database for the order, then brings the account's row in line with it. One comparison
 * decides whether anything has to be sent, a narrower one together with the reference copy's
 * revision decides whether the row may be replaced. The reference copy is written last, so a
 * refusal or a failed call before that leaves the earlier copy and its revision in place.
 */
#include "base/jsontext.hpp"
#include "tessera/playlist_mobile/partage.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>
#include <unordered_map>

#include "base/fsutil.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/playlist_mobile/identite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::playlist_mobile {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Refuses an empty text, a sign or a space, so "-1" and "12a" are turned away before the index is
// searched.
bool decimal_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A missing member, a null and an empty text all compare as equal.
std::string member_text(const json& entry, const char* member) {
  const auto found = entry.find(member);
  if (found == entry.end() || found->is_null()) return {};
  return base::jsontext::text_or_json(*found);
}

// What decides whether the phone changed the entries: keys and texts, pair by pair.
bool same_entries(const json& first, const json& second) {
  // Position counts: A, B against B, A differs at index 0. Tempo and energy are left out, so a
  // difference in these alone does not count as a change made on the phone.
  if (!first.is_array() || !second.is_array() || first.size() != second.size()) return false;
  for (std::size_t i = 0; i < first.size(); ++i)
    for (const char* member : {"cle", "titre", "artiste", "genre"})
      if (member_text(first[i], member) != member_text(second[i], member)) return false;
  return true;
}

// Equal members with equal values; numbers by value (128 equals 128.0).
bool same_content(const json& row, const json& morceaux, const json& nom, const json& dossier) {
  // The object test must come first, as `value` throws on anything else. A missing member reads as
  // null, which equals neither an array nor a text, so the row counts as different.
  return row.is_object() && row.value("morceaux", json()) == morceaux && row.value("nom", json()) == nom &&
         row.value("dossier", json()) == dossier;
}

}  // namespace

std::string partager_playlist(compte::Compte& compte, const rekordbox::Library& library, const std::string& pid,
                              const World& world) {
  const rekordbox::PlaylistIndex index(library);
  const rekordbox::Playlist* playlist = decimal_digits(pid) ? index.find(pid) : nullptr;
  if (playlist == nullptr || playlist->is_folder) throw std::invalid_argument(std::string(kChoosePlaylist));

  std::vector<std::string> dossiers;
  // Starting the set with the playlist itself catches a chain that comes back to it as well as a
  // loop among folders; without the set, such a chain would never end.
  std::set<std::string> visited{pid};
  for (const rekordbox::Playlist* parent = index.find(playlist->parent_id); parent != nullptr;
       parent = index.find(parent->parent_id)) {
    if (!visited.insert(parent->id).second) throw std::invalid_argument(std::string(kTreeLoop));
    // The walk climbs from the playlist, so inserting at the front leaves the outermost folder
    // first, the order in which the reference copy nests them.
    dossiers.insert(dossiers.begin(), parent->name);
  }

  const std::vector<std::string> entries = LiveOrders(live_db(world)).order(pid);
  ordered_json morceaux = ordered_json::array();
  for (const auto& cle : entries) {
    const auto* track = library.tracks.find(cle);
    // The order is read live while the texts come from `library`, so a track may be in the first
    // and not in the second. The whole share is refused rather than sent with an entry short.
    if (track == nullptr) throw std::invalid_argument(std::string(kCollectionChanged));
    const auto& t = *track;
    morceaux.push_back({{"cle", cle},
                        {"titre", t.title},
                        {"artiste", t.artist},
                        {"genre", t.genre},
                        {"bpm", t.bpm},
                        {"energie", t.energy}});
  }

  const std::string source = identite_partage(compte, pid);
  const auto copy = reference_copy(source);
  // Done before the first network call, so a folder that cannot be created stops the share while
  // the row is still untouched.
  std::filesystem::create_directories(copy.parent_path());

  ordered_json row = {{"source", source},    {"bibliotheque", identite_partage(compte, std::string(kCollectionId))},
                      {"noeud", 0},          {"nom", playlist->name},
                      {"dossier", dossiers}, {"morceaux", morceaux}};
  const std::string table = "/rest/v1/" + std::string(kPlaylistsTable);
  const std::string row_filter = "source=eq." + source + "&noeud=eq.0";
  auto lire = [&] { return compte.appeler("GET", table + "?select=revision,morceaux,nom,dossier&" + row_filter); };

  // Converted to the plain JSON type, whose members are sorted, so that the order of members has
  // no part in the comparisons below.
  const json wanted_tracks = json(morceaux);
  const json wanted_name = playlist->name;
  const json wanted_folders = dossiers;

  std::int64_t revision = 1;
  const json rows = lire();
  if (!rows.is_array() || rows.empty()) {
    compte.appeler("POST", table, row);
  } else {
    const json& current = rows.front();
    revision = current.at("revision").get<std::int64_t>();
    // When the content is the same nothing is sent, yet the copy is still rewritten below with the
    // row's current revision.
    if (!same_content(current, wanted_tracks, wanted_name, wanted_folders)) {
      std::optional<std::int64_t> base;
      if (base::fsutil::is_file(copy)) base = revision_of_copy(copy);
      // Differing entries may be replaced only if the copy records the row's revision. Copy at 3
      // and row at 4: refused. Both at 3: the difference comes from this side and is sent. Without
      // a copy `base` is empty and equals no revision, so it is refused too.
      if (!same_entries(current.value("morceaux", json::array()), wanted_tracks) && base != revision)
        throw std::invalid_argument(std::string(kPendingOnPhone));
      const ordered_json update = {
          {"morceaux", morceaux}, {"nom", playlist->name}, {"dossier", dossiers}, {"revision", revision + 1}};
      // The filter names the revision just read. If another writer has moved the row on, no row
      // matches and nothing is changed, which only the read-back reveals.
      compte.appeler("PATCH", table + "?" + row_filter + "&revision=eq." + std::to_string(revision), update);
      ++revision;
      const json after = lire();
      // Both checks are needed: another writer may have taken the row from 4 to 5 as well, so the
      // number alone would match over different content.
      if (!after.is_array() || after.empty() || after.front().value("revision", json()) != json(revision) ||
          !same_content(after.front(), wanted_tracks, wanted_name, wanted_folders))
        throw std::invalid_argument(std::string(kChangedDuringShare));
    }
  }

  // If this write fails the row is already up to date; sharing the unchanged playlist again finds
  // the same content and only writes the copy.
  memoriser_base(source, pid, playlist->name, dossiers, morceaux, revision, world.file_ops);
  return playlist->name + " · " + std::to_string(entries.size()) + std::string(kShareSentence);
}

}  // namespace tessera::playlist_mobile
