/*
 * Keeps a JSON map from each undone batch to the batch that undid it, and joins that map to the
 * batch history. An undo runs first and its link is then merged into the file; the listing takes
 * links already loaded and looks them up in both directions by journal file name.
 */
#include "tessera/manager/undo_links.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"

namespace tessera::manage {

using nlohmann::ordered_json;

std::filesystem::path ANNULES_FILE() { return base::paths::app_support_dir() / "lots-annules.json"; }

ordered_json annules(const std::filesystem::path& file) {
  try {
    const auto text = base::fsutil::read_file(file);
    return base::jsontext::parse_object<ordered_json>(text).value_or(ordered_json::object());
  } catch (const std::exception&) {
    return ordered_json::object();
  }
}

void noter_annule(const std::filesystem::path& file, const std::string& lot, const std::string& annulation) {
  auto links = ordered_json::object();
  if (const auto text = base::fsutil::read_optional(file)) {
    if (auto parsed = base::jsontext::parse_object<ordered_json>(*text)) {
      links = std::move(*parsed);
    } else {
      // The damaged file is moved out of the way before the write below takes its place; the new
      // file then starts with this one link.
      const auto aside = base::fsutil::set_aside(file);
      base::logging::get("manage")->warn("lots-annules.json illisible : mis de côté sous {}", aside.value_or(file).string());
    }
  }
  links[lot] = annulation;
  std::filesystem::create_directories(file.parent_path());
  base::fsutil::write_atomically(file, base::jsontext::dump(links, base::jsontext::stored_ascii()));
}

std::vector<HistoryEntry> batches_with_links(const std::filesystem::path& backup_dir, const ordered_json& links) {
  // The inverse of `links`, for lookup by undo batch. With {"A": "B"}, entry A gets "annule_par" B
  // and entry B gets "annule" A.
  std::map<std::string, std::string> undone_by_undo;  // later links win
  for (const auto& [undone, undo] : links.items()) {
    if (undo.is_string()) undone_by_undo[undo.get<std::string>()] = undone;
  }
  auto entries = batches(backup_dir);
  for (auto& entry : entries) {
    const auto name = entry["journal"].get<std::string>();
    const auto link = links.find(name);
    entry["annule_par"] = link != links.end() && link->is_string() ? link->get<std::string>() : "";
    const auto reverse = undone_by_undo.find(name);
    entry["annule"] = reverse != undone_by_undo.end() ? reverse->second : "";
  }
  return entries;
}

ordered_json undo_batch(const std::string& name, const std::filesystem::path& journal, const std::filesystem::path& db,
                        const std::filesystem::path& backup_dir, const rbbatch::World& world,
                        const std::filesystem::path& links_file) {
  ordered_json result = rbbatch::undo(journal, db, backup_dir, world);
  const auto written = result.value("journal", std::string());
  // Only the file name is stored, since the listing matches links against the bare names in
  // "journal". If recording fails, the exception reaches the caller although the undo has already
  // been carried out.
  if (!written.empty()) noter_annule(links_file, name, std::filesystem::path(written).filename().string());
  return result;
}

}  // namespace tessera::manage
