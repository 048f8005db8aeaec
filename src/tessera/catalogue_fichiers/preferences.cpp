/*
 * Checks and stores an account's style slugs through REST calls made by the account object, and
 * turns one playlist of a catalogue snapshot into tracks for matching. Reads and updates address
 * the row by the canonical user id, while the insert carries the id in its body. The playlist side
 * makes no cloud call: it walks the playlist's entries, looks each one up among the tracks and
 * splits its title.
 */
#include "tessera/catalogue_fichiers/preferences.hpp"

#include <nlohmann/json.hpp>

#include "base/regex.hpp"
#include "tessera/catalogue_fichiers/brouillons.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/quillmarsh/quillmarsh.hpp"

namespace tessera::catalogue_fichiers {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// The account's row of the table, filtered on the canonical form of its user id.
std::string chemin(const std::string& uid) { return "/rest/v1/preferences?user_id=eq." + canonical_uuid(uid); }

}  // namespace

std::vector<std::string> valid_styles(const json& styles) {
  static const base::Regex kSlug("[a-z0-9-]{1,100}");
  if (!styles.is_array() || styles.size() > kMaxStyles) throw InputError(std::string(kStylesMessage));
  std::vector<std::string> out;
  for (const auto& style : styles) {
    // The whole text must match, so an empty string or a capital letter refuses the entire list;
    // repeated slugs are kept as they come.
    if (!style.is_string() || !kSlug.fullmatch(style.get<std::string>())) throw InputError(std::string(kStylesMessage));
    out.push_back(style.get<std::string>());
  }
  return out;
}

json read_styles(compte::Compte& compte, const std::string& uid) {
  const json lignes = compte.appeler("GET", chemin(uid) + "&select=styles");
  if (!lignes.is_array() || lignes.empty()) return json::array();
  const auto& first = lignes.front();
  // A row that lacks the key gives null, not [], so a caller has to expect both.
  return first.is_object() && first.contains("styles") ? first["styles"] : json();
}

void save_styles(compte::Compte& compte, const std::string& uid, const std::vector<std::string>& styles,
                 const std::string& email) {
  // Built before the POST so that a uid canonical_uuid refuses throws before anything is sent.
  const std::string filter_path = chemin(uid);
  ordered_json line = ordered_json::object();
  line["user_id"] = uid;
  line["styles"] = styles;
  try {
    compte.appeler("POST", "/rest/v1/preferences", line);
  } catch (const compte::CompteErreur& e) {
    // 23505 is PostgreSQL's unique violation: the insert itself reveals an existing row, so no
    // earlier check can go stale. Other errors pass through and skip the cache drop below.
    if (e.pg_code != "23505") throw;
    compte.appeler("PATCH", filter_path, ordered_json{{"styles", styles}});
  }
  quillmarsh::oublier("decouvrir:" + email);
}

std::optional<LocalPlaylist> playlist_locale(const manage::Catalog& catalog, std::string_view pid) {
  bool found = false;
  for (const auto& node : catalog.nodes) found = found || (node.id == pid && !node.is_folder);
  if (!found) return std::nullopt;
  LocalPlaylist out;
  const auto* entries = catalog.entries.find(pid);
  // A playlist without an entry list exists all the same: the result is empty with total 0, not
  // nullopt.
  if (!entries) return out;
  for (const auto& id : *entries) {
    const auto* track = catalog.tracks.find(id);
    if (!track) continue;
    const std::string& title = manage::text_of(track->title);
    if (title.empty()) continue;
    ++out.total;
    // Counting goes on past the cap: 250 titled entries give total 250 and 200 pistes.
    if (out.pistes.size() >= kMaxPlaylistTracks) continue;
    auto [titre, remix] = quillmarsh::separer_titre(title);
    out.pistes.push_back(TracklistTrack{manage::text_of(track->artist), std::move(titre), std::move(remix)});
  }
  return out;
}

}  // namespace tessera::catalogue_fichiers
