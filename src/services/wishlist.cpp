/*
 * Reads and rewrites a JSON list of tracks to find. Each call asks `file_` for the path and loads
 * the list afresh, so nothing is cached between calls. Both add and remove go through change,
 * which applies a function from tessera::owned to the loaded items and saves only a different
 * result. Saving first moves an unreadable file out of the way, then replaces the list atomically.
 */
#include "services/wishlist.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "tessera/insights/owned.hpp"

namespace services {

std::filesystem::path WISHLIST_FILE() { return base::paths::app_support_dir() / "wishlist.json"; }

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const char* const kItemFields[] = {"artist", "title", "mix", "added"};

struct Loaded {
  bool unreadable = false;  // present but not UTF-8 JSON (or not readable at all)
  ordered_json items = ordered_json::array();
};

bool is_item(const ordered_json& entry) {
  if (!entry.is_object()) return false;
  // All four fields must be present as strings, even if empty; further members do not disqualify
  // an entry.
  return std::all_of(std::begin(kItemFields), std::end(kItemFields), [&](const char* field) {
    const auto it = entry.find(field);
    return it != entry.end() && it->is_string();
  });
}

Loaded load(const fs::path& file) {
  Loaded out;
  ordered_json value;
  try {
    const auto bytes = base::fsutil::read_optional(file);
    // A missing file is an ordinary empty list: nothing is logged and `unreadable` stays false, so
    // save has nothing to set aside.
    if (!bytes) return out;
    if (!base::text::is_valid_utf8(*bytes)) throw std::runtime_error("texte qui n'est pas de l'UTF-8");
    value = base::jsontext::parse<ordered_json>(*bytes);
  } catch (const std::exception& e) {
    base::logging::get("owned_api")->warn("Liste « À trouver » illisible ({}) : {}", file.string(), e.what());
    out.unreadable = true;
    return out;
  }
  if (!value.is_array()) return out;
  for (const auto& entry : value) {
    if (is_item(entry)) out.items.push_back(entry);
  }
  return out;
}

// An unreadable list is set aside under the first free name, so that an earlier copy set
// aside is never overwritten, even by another writer choosing a name at the same time.
void set_aside_numbered(const fs::path& file) {
  const fs::path first = fs::path(file.string() + std::string(BROKEN_SUFFIX));
  if (base::fsutil::rename_noreplace(file, first)) return;
  // Numbering starts at 2 because the bare suffix counts as the first copy:
  // wishlist.json.illisible, then wishlist.json.illisible.2. A failed rename means trying the next
  // number.
  for (int n = 2;; ++n) {
    if (base::fsutil::rename_noreplace(file, fs::path(first.string() + "." + std::to_string(n)))) return;
  }
}

void save(const fs::path& file, const ordered_json& items) {
  fs::create_directories(file.parent_path());
  // The check must come before the write, which would otherwise replace the damaged text and lose
  // it.
  if (load(file).unreadable) set_aside_numbered(file);
  base::jsontext::Style style;
  style.item_separator = ",";
  style.key_separator = ": ";
  style.ensure_ascii = false;
  style.indent = 1;
  base::fsutil::write_atomically(file, base::jsontext::dump(items, style));
}

}  // namespace

Wishlist::Wishlist(std::function<fs::path()> file) : file_(std::move(file)) {}

ordered_json Wishlist::items() const { return load(file_()).items; }

ordered_json Wishlist::add(std::string_view artist, std::string_view title, std::string_view mix,
                           std::string_view added) {
  return change([&](const ordered_json& items) { return tessera::owned::with_item(items, artist, title, mix, added); });
}

ordered_json Wishlist::remove(std::string_view artist, std::string_view title) {
  return change([&](const ordered_json& items) { return tessera::owned::without_item(items, artist, title); });
}

ordered_json Wishlist::change(const std::function<ordered_json(const ordered_json&)>& apply) {
  // The lock covers the reading as well as the writing: two adds that both started from the same
  // list would otherwise each save their own version, and the later one would erase the earlier.
  const std::lock_guard<std::mutex> guard(lock_);
  const fs::path file = file_();
  const ordered_json before = load(file).items;
  ordered_json after = apply(before);
  if (after != before) save(file, after);
  return after;
}

}  // namespace services
