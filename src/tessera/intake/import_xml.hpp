// The rekordbox import file of the intake: a DJ_PLAYLISTS document that lists every ledger
// entry as a collection track and groups them, under one import folder, into one playlist
// per target. Rewritten by the intake routes after every change of the ledger.
// Thread-safety: pure functions and a whole-file replacement; no state, no lock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::intake {

using Json = nlohmann::ordered_json;

// The import folder node's name (en dash, "à") and the file's name beside the filed tracks.
inline constexpr std::string_view IMPORT_FOLDER_NAME = "Mira Bel \u2013 \u00e0 importer";
inline constexpr std::string_view XML_NAME = "Mira Bel - a importer.xml";

// "file://localhost" and the path's UTF-8 bytes, all but ASCII letters, digits and
// "_.-~/" written %XX (upper-case hex).
std::string location_of(std::string_view path);
// The file's size in bytes (links followed); 0 when it cannot be examined.
std::uintmax_t size_of(const std::filesystem::path& path);

// The whole document for `entries` (ledger entries, in ledger order), each line ended by
// a line feed. Characters XML 1.0 does not allow are left out of the values.
std::string rekordbox_xml(const std::vector<Json>& entries);

// Replaces `xml_path` whole (temporary sibling, flush, rename) with rekordbox_xml(entries),
// creating its folder; returns `xml_path`. Throws std::system_error / filesystem_error.
std::filesystem::path write_xml(const std::vector<Json>& entries, const std::filesystem::path& xml_path);

}  // namespace tessera::intake
