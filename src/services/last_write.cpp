/*
 * Keeps a single JSON object on disk that pairs a backup with a library signature. Recording
 * replaces the earlier pair, reading turns a malformed one into an empty optional, and forgetting
 * deletes the file. Nothing is held in memory, so each call goes back to the disk.
 */
#include "services/last_write.hpp"

#include <nlohmann/json.hpp>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace services {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

fs::path LAST_WRITE_FILE() { return base::paths::app_support_dir() / "rekordbox-last-write.json"; }

void record_last_write(const std::string& backup, const fs::path& db) {
  ordered_json record = ordered_json::object();
  record["backup"] = backup;
  const std::string signature = tessera::rekordbox::signature_text(db);
  // Parsed so that it nests as JSON instead of a quoted string; last_write dumps it back to text.
  record["signature"] = base::jsontext::parse<ordered_json>(signature);
  const fs::path file = LAST_WRITE_FILE();
  fs::create_directories(file.parent_path());
  base::fsutil::write_atomically(file, base::jsontext::dump(record, base::jsontext::stored_ascii()));
}

std::optional<LastWrite> last_write() {
  const auto text = base::fsutil::read_optional(LAST_WRITE_FILE());
  // Absent or non-object text becomes an empty object, so the one check below refuses it too.
  const ordered_json record =
      text ? base::jsontext::parse_object<ordered_json>(*text).value_or(ordered_json::object()) : ordered_json::object();
  if (!record.contains("signature") || !record.contains("backup") || !record["backup"].is_string()) return std::nullopt;
  return LastWrite{record["backup"].get<std::string>(),
                   base::jsontext::dump(record["signature"], base::jsontext::stored_utf8())};
}

void forget_last_write() { fs::remove(LAST_WRITE_FILE()); }

}  // namespace services
