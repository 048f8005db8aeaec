/*
 * Resolves catalogue ids to local audio files in two passes, then writes the files found as XML or
 * as a plain list of paths. exporter first follows the stored correspondence, then searches the
 * library by normalised artist, title and label for the ids still without a file. Both passes fill
 * the same map, and the output is then built by walking the requested ids, so the order of the set
 * survives whatever order the files were found in. Only files that exist on disk at that moment
 * are kept.
 */
#include "tessera/catalogue_fichiers/export.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "base/jsontext.hpp"
#include "base/text.hpp"
#include "tessera/catalogue_fichiers/tracklist.hpp"
#include "tessera/quillmarsh/quillmarsh.hpp"

namespace tessera::catalogue_fichiers {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using MatchKey = std::tuple<std::string, std::string, std::string>;

// Folded, with white space collapsed to single blanks, so that "DJ  X " meets "dj x".
std::string normalise(std::string_view s) {
  const std::string folded = base::text::casefold(s);
  std::string out;
  std::size_t i = 0;
  bool pending_blank = false;
  const auto u32 = base::text::to_u32(folded);
  for (const char32_t cp : u32) {
    if (base::text::is_space(cp)) {
      // The blank is only noted here and written once another character follows, which drops
      // leading and trailing white space: " A  b " gives "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out += base::text::to_utf8(cp);
    ++i;
  }
  return out;
}

// The request's entries and the library's tracks both get their keys here; a key built in any
// other way would not meet its counterpart in exporter.
MatchKey cle(std::string_view artiste, std::string_view titre, std::string_view remix) {
  return {normalise(artiste), normalise(titre), normalise(remix)};
}

// A stored location that names an existing regular file by an absolute path.
std::optional<std::string> usable_file(const rekordbox::Library& library, const std::string& cid) {
  const std::string* location = library.paths.find(cid);
  if (!location || location->empty()) return std::nullopt;
  const fs::path path(*location);
  std::error_code ec;
  // A relative path would be resolved against the process's working directory, so it is refused.
  // With the error_code overload a check that fails counts as no file instead of throwing.
  if (!path.is_absolute() || !fs::is_regular_file(path, ec)) return std::nullopt;
  return *location;
}

// XML 1.0 refuses most control characters even as references: a title holding one
// would make the whole file unreadable to rekordbox, so it becomes U+FFFD.
void append_attribute_text(std::string& out, std::string_view value) {
  for (const char32_t cp : base::text::to_u32(value)) {
    switch (cp) {
      case U'&': out += "&amp;"; break;
      case U'<': out += "&lt;"; break;
      case U'>': out += "&gt;"; break;
      case U'"': out += "&quot;"; break;
      // Line breaks and tabs are written as references because an XML parser turns raw ones inside
      // an attribute into blanks.
      case U'\n': out += "&#10;"; break;
      case U'\r': out += "&#13;"; break;
      case U'\t': out += "&#09;"; break;
      default:
        if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF) {
          out += "\xEF\xBF\xBD";
        } else {
          out += base::text::to_utf8(cp);
        }
    }
  }
}

// With `empty` false the tag stays open and the caller has to write the closing tag. Values are
// escaped here, but element and attribute names are written as they are and must already be valid
// XML.
void element(std::string& out, std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> attributes,
             bool empty) {
  out += '<';
  out += name;
  for (const auto& [key, value] : attributes) {
    out += ' ';
    out += key;
    out += "=\"";
    append_attribute_text(out, value);
    out += '"';
  }
  out += empty ? " />" : ">";
}

}  // namespace

std::string location_of(std::string_view path, const rekordbox::Installation& installation) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // rekordbox for Windows takes a path without a drive letter on its current drive.
  const std::string stored = installation.drives.empty() ? std::string(path) : rekordbox::stored_path(path, installation);
  const bool drive = rekordbox::drive_path(stored);
  std::string out = drive ? "file://localhost/" : "file://localhost";
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const char c = stored[i];
    const auto b = static_cast<unsigned char>(c);
    // The test works on bytes, so each byte of a UTF-8 character is encoded on its own: "é" (C3
    // A9) becomes "%C3%A9". A colon is kept only at index 1 of a drive path.
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~' || b == '/' || (drive && i == 1)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

std::string xml_document(std::string_view nom, const std::vector<FoundFile>& pistes,
                         const rekordbox::Installation& installation) {
  std::string out = "<?xml version='1.0' encoding='utf-8'?>\n";
  const std::string entries = std::to_string(pistes.size());
  element(out, "DJ_PLAYLISTS", {{"Version", "1.0.0"}}, false);
  element(out, "PRODUCT", {{"Name", "Quillmarsh"}, {"Version", "1"}, {"Company", "Quillmarsh"}}, true);
  // Without tracks this element closes itself, and the matching end tag below is skipped on the
  // same condition; the two must stay in step. The playlist node works the same way.
  element(out, "COLLECTION", {{"Entries", entries}}, pistes.empty());
  for (std::size_t n = 0; n < pistes.size(); ++n) {
    const auto& file = pistes[n];
    const double bpm = file.track.bpm;
    // TrackID here and Key in the playlist are both n + 1 over the same vector. That number is the
    // only link between a playlist line and its collection track, so both loops must number alike.
    element(out, "TRACK",
            {{"TrackID", std::to_string(n + 1)},
             {"Name", file.track.title},
             {"Artist", file.track.artist},
             {"AverageBpm", bpm == 0.0 ? std::string("0") : base::jsontext::float_repr(bpm)},
             {"Location", location_of(file.path, installation)}},
            true);
  }
  if (!pistes.empty()) out += "</COLLECTION>";
  element(out, "PLAYLISTS", {}, false);
  element(out, "NODE", {{"Type", "0"}, {"Name", "ROOT"}, {"Count", "1"}}, false);
  element(out, "NODE", {{"Type", "1"}, {"KeyType", "0"}, {"Name", std::string(nom)}, {"Entries", entries}},
          pistes.empty());
  for (std::size_t n = 0; n < pistes.size(); ++n) element(out, "TRACK", {{"Key", std::to_string(n + 1)}}, true);
  if (!pistes.empty()) out += "</NODE>";
  out += "</NODE></PLAYLISTS></DJ_PLAYLISTS>";
  return out;
}

Correspondence correspondence_of(std::string_view record_text, std::string_view email) {
  Correspondence out;
  const auto record = base::jsontext::parse_object<nlohmann::ordered_json>(record_text);
  if (!record || email.empty()) return out;
  const auto compte = record->find("compte");
  // The comparison is exact, so `email` has to be in the very form the record holds; a difference
  // in case alone gives an empty correspondence.
  if (compte == record->end() || !compte->is_string() || compte->get<std::string>() != email) return out;
  const auto mapping = record->find("correspondance");
  if (mapping == record->end() || !mapping->is_object()) return out;
  for (const auto& [cid, tid] : mapping->items()) {
    // Only an integer names a catalogue track; anything else can match no request.
    if (tid.is_number_integer()) out.emplace_back(cid, tid.get<std::int64_t>());
  }
  return out;
}

Correspondence read_correspondence(const fs::path& fichier, std::string_view email) {
  std::ifstream in(fichier, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return correspondence_of(text.str(), email);
}

ExportResult exporter(const ExportRequest& demande, const rekordbox::Library& library,
                      const Correspondence& correspondence, const rekordbox::Installation& installation) {
  const std::set<std::int64_t> demandes(demande.ids.begin(), demande.ids.end());
  std::map<std::int64_t, FoundFile> found_files;
  // Several local tracks may point to one catalogue id; the first in stored order with a usable
  // file wins. With (a, 7) then (b, 7) and the file of a gone, b is used.
  for (const auto& [cid, tid] : correspondence) {
    if (found_files.contains(tid) || !demandes.contains(tid)) continue;
    const playlists::Track* track = library.tracks.find(cid);
    if (!track) continue;
    if (auto path = usable_file(library, cid)) found_files.emplace(tid, FoundFile{*track, std::move(*path)});
  }

  std::map<MatchKey, std::int64_t> cibles;
  for (const auto& entry : demande.morceaux) {
    if (entry.artiste.empty() || entry.titre.empty()) continue;
    // Ids already settled by the correspondence stay out, so the title search cannot override
    // them, and the library is not scanned at all when no target is left.
    if (!demandes.contains(entry.id) || found_files.contains(entry.id)) continue;
    cibles[cle(entry.artiste, entry.titre, entry.remix)] = entry.id;
  }
  if (!cibles.empty()) {
    // Per catalogue id, the distinct files whose track has its key (one file counts once).
    std::map<std::int64_t, std::map<std::string, const playlists::Track*>> solutions;
    for (const auto& [cid, track] : library.tracks) {
      // The library keeps title and version label in one text; it is split so that the parts line
      // up with an entry's titre and remix.
      const auto [titre, label] = quillmarsh::separer_titre(track.title);
      const auto cible = cibles.find(cle(track.artist, titre, label));
      if (cible == cibles.end()) continue;
      if (auto path = usable_file(library, cid)) solutions[cible->second][*path] = &track;
    }
    for (const auto& [tid, files] : solutions) {
      // Two different files for one key leave the track absent rather than picking one of them.
      if (files.size() == 1) found_files.emplace(tid, FoundFile{*files.begin()->second, files.begin()->first});
    }
  }

  std::vector<FoundFile> pistes;
  // Walking the requested ids restores the set's order and writes a repeated id each time it
  // occurs.
  for (const auto id : demande.ids) {
    if (const auto found = found_files.find(id); found != found_files.end()) pistes.push_back(found->second);
  }
  if (pistes.empty()) throw InputError(std::string(kNoFileFoundMessage));
  ExportResult out;
  if (demande.format == "xml") {
    out.texte = xml_document(demande.nom, pistes, installation);
  } else {
    out.texte = "#EXTM3U\n";
    for (const auto& file : pistes) {
      out.texte += installation.drives.empty() ? file.path : rekordbox::stored_path(file.path, installation);
      out.texte += "\n";
    }
  }
  // Repeats count on both sides: for ids 5, 5 and 9 with a file for 5 only, 2 are present and 1 is
  // absent.
  out.present_count = static_cast<std::int64_t>(pistes.size());
  out.absents = static_cast<std::int64_t>(demande.ids.size()) - out.present_count;
  return out;
}

}  // namespace tessera::catalogue_fichiers
