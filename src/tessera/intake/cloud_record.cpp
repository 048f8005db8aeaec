/*
 * Reads a loosely typed JSON answer into a CloudTrack that always has a value for each member.
 * Every member goes through a tolerant reader, so a missing or oddly typed one costs only its own
 * value and the rest of the record still counts.
 */
#include "tessera/intake/cloud_record.hpp"

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"

namespace tessera::intake {

namespace {

using Json = nlohmann::ordered_json;

// Absent and null both give an empty text. A string comes back without its JSON quotes, while
// another value is serialised, so 128 reads as "128".
std::string text_of(const Json& record, const char* name) {
  const auto found = record.find(name);
  if (found == record.end() || found->is_null()) return {};
  if (found->is_string()) return found->get<std::string>();
  return base::jsontext::dump(*found, {});
}

// A number written as a string, or a boolean, is not converted and gives zero. A fraction read as
// an integer loses its decimals: 3.7 gives 3.
template <typename T>
T number_of(const Json& record, const char* name) {
  const auto found = record.find(name);
  return found != record.end() && found->is_number() ? found->get<T>() : T{};
}

}  // namespace

CloudTrack cloud_track_of(const Json& record) {
  CloudTrack track;
  if (!record.is_object()) return track;
  const auto recognised = record.find("reconnu");
  track.recognised = recognised != record.end() && recognised->is_boolean() && recognised->get<bool>();
  track.id = number_of<std::int64_t>(record, "id");
  track.link = text_of(record, "lien");
  track.style = text_of(record, "style");
  track.djs = number_of<std::int64_t>(record, "djs");
  track.bpm = number_of<double>(record, "bpm");
  track.key = text_of(record, "cle");
  track.energy = number_of<int>(record, "energie");
  track.cover = text_of(record, "cover");
  if (const auto playlists = record.find("playlists"); playlists != record.end() && playlists->is_array()) {
    for (const auto& playlist : *playlists) {
      // An entry that is no object is passed over, and the others keep their order.
      if (!playlist.is_object()) continue;
      track.playlists.push_back(CloudPlaylist{text_of(playlist, "playlist_id"), text_of(playlist, "name"),
                                              number_of<std::int64_t>(playlist, "morceaux"),
                                              number_of<std::int64_t>(playlist, "sets"), text_of(playlist, "exemple")});
    }
  }
  return track;
}

}  // namespace tessera::intake
