// export (tracklist export): turns a set of catalogue tracks into a playlist file that
// points at the DJ's own audio files: a rekordbox XML collection or an M3U8 list. Each
// catalogue track is looked up first through the correspondence that the last upload of
// the collection stored, then by artist, title and version label; ambiguous titles are
// never guessed. Writes nothing: the page saves the text.
// Callers: the catalogue routes (api/catalogue_fichiers_api).
// Thread-safety: pure functions of their arguments, apart from file-existence checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/platform_words.hpp"
#include "tessera/rekordbox/playlists.hpp"
#include "tessera/rekordbox/installation.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::catalogue_fichiers {

inline constexpr std::string_view kNoFileFoundMessage =
    "Aucun fichier audio du set n’a été retrouvé sur " TESSERA_THIS_COMPUTER
    ". La tracklist reste exportable en CSV ou en texte.";
// The playlist name when the request gives none, and the longest name kept.
inline constexpr std::string_view kDefaultName = "Mon set";
inline constexpr std::size_t kMaxName = 160;

// A tracklist entry of the set: the catalogue id and, when known, its texts.
struct SetEntry {
  std::int64_t id = 0;
  std::string artiste, titre, remix;
};

struct ExportRequest {
  std::vector<std::int64_t> ids;  // the set, in order, repeats kept
  std::string format;             // "xml" or "m3u8"
  std::vector<SetEntry> morceaux;
  std::string nom;  // the XML playlist's name
};

// One catalogue track's local file.
struct FoundFile {
  playlists::Track track;
  std::string path;
};

struct ExportResult {
  std::string texte;
  std::int64_t present_count = 0;
  std::int64_t absents = 0;
};

// Local rekordbox track id -> catalogue track id, in the order the upload stored them.
using Correspondence = std::vector<std::pair<std::string, std::int64_t>>;

// The correspondence of the upload record `record_text` (the JSON of
// quillmarsh-collection.json), only when its "compte" is `email` (non-empty); empty
// otherwise, and for a record that is missing, unreadable or malformed. Never throws.
Correspondence correspondence_of(std::string_view record_text, std::string_view email);
// The same, read from the record file; a file that cannot be read gives nothing.
Correspondence read_correspondence(const std::filesystem::path& fichier, std::string_view email);

// The export of `demande` (already checked: 1 to 200 ids above 0, a known format) against
// `library`, whose `installation` names the files as its rekordbox reads them (drive
// letters under Wine, in the XML's locations and the M3U8's lines). Throws
// InputError(kNoFileFoundMessage) when no track has a file.
ExportResult exporter(const ExportRequest& demande, const rekordbox::Library& library,
                      const Correspondence& correspondence, const rekordbox::Installation& installation = {});

// The rekordbox XML document of the found files (rekordbox imports it): one collection
// track per entry, one playlist `nom` of them, the locations as location_of writes them.
std::string xml_document(std::string_view nom, const std::vector<FoundFile>& pistes,
                         const rekordbox::Installation& installation = {});

// "file://localhost" and the path with every byte but letters, digits and "-._~/"
// percent-encoded (upper-case hexadecimal). For an installation with drive letters (a
// Wine library), the path in the drive-letter form rekordbox for Windows reads
// (rekordbox::stored_path), written "file://localhost/C:/..." with its colon.
std::string location_of(std::string_view path, const rekordbox::Installation& installation = {});

}  // namespace tessera::catalogue_fichiers
