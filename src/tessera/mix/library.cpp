/*
 * Stores mix analyses on disk, one folder per mix under a root, each with a JSON record and
 * possibly a folder of clips. An id is the start of a hash of the mix's address and serves as the
 * folder name, so ids are checked before they become paths. A new set of clips is first gathered
 * in the folder from `staging_clips`; `save` then writes the record and swaps that set in. The
 * object holds just the root path, so lookups and listings read the disk afresh.
 */
#include "tessera/mix/library.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace tessera::library {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = base::logging::get("tessera.library");
  return log;
}

// Since an id becomes a folder name, this test also keeps out separators and "..". Upper-case
// hexadecimal is refused, in line with what `mix_id_for` produces.
bool is_mix_id(std::string_view id) {
  return id.size() == kMixIdLength &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The id as Python's repr writes a text, so the message reads the same whatever the
// caller passed.
std::string quoted(std::string_view id) { return base::text::python_repr(id); }

// Only an absent member becomes an empty text; one that is present is copied as it is, null
// included.
ordered_json member_or_empty(const ordered_json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? ordered_json("") : *it;
}

std::string sort_key(const ordered_json& summary) {
  // Reading through a const reference requires the key to exist, which `summary` guarantees. A
  // value that is not text yields an empty key and sorts last in `list`.
  const auto& value = summary["analyzed_at"];
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Sizes of the regular files under `dir`, without following folder links (no loops);
// whatever cannot be examined is left out.
std::uint64_t tree_size(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  // An error while advancing ends this folder's loop but keeps the sizes added so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const auto own = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (fs::is_directory(own)) {
      total += tree_size(it->path());
      continue;
    }
    // `status` follows links, unlike the test above, so a link to a regular file counts with its
    // target's size while a link to a folder adds nothing.
    if (!fs::is_regular_file(it->status(entry_ec)) || entry_ec) continue;
    const auto size = it->file_size(entry_ec);
    if (!entry_ec) total += size;
  }
  return total;
}

}  // namespace

fs::path default_library_dir() { return base::paths::app_support_dir() / "library"; }

// Blanks around the address are removed before hashing, so they do not change the id; another
// difference, even of letter case, gives another one.
std::string mix_id_for(std::string_view url) {
  const std::string address = base::text::strip(url);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(address.data(), address.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 indisponible");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // Each digest byte adds two characters, high half first: 0x3f gives "3" then "f". The length is
  // tested between bytes, so the id comes out exact for an even kMixIdLength.
  for (std::size_t i = 0; id.size() < kMixIdLength; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 0x0f];
  }
  return id;
}

ordered_json summary(const ordered_json& record) {
  // Static so that `meta` can be a reference in both cases, without copying the record's own
  // object.
  static const ordered_json kNoMeta = ordered_json::object();
  const auto meta_it = record.find("meta");
  const ordered_json& meta = (meta_it != record.end() && meta_it->is_object()) ? *meta_it : kNoMeta;
  const auto tracks_it = record.find("tracks");
  // A missing or malformed track list counts as 0 tracks instead of failing the whole listing.
  const std::size_t track_count = (tracks_it != record.end() && tracks_it->is_array()) ? tracks_it->size() : 0;
  ordered_json s = ordered_json::object();
  s["id"] = member_or_empty(record, "id");
  s["url"] = member_or_empty(record, "url");
  s["analyzed_at"] = member_or_empty(record, "analyzed_at");
  s["title"] = member_or_empty(meta, "title");
  s["uploader"] = member_or_empty(meta, "uploader");
  s["thumbnail"] = member_or_empty(meta, "thumbnail");
  s["duration_display"] = member_or_empty(meta, "duration_display");
  s["track_count"] = track_count;
  return s;
}

Library::Library(fs::path root) : root_(std::move(root)) {}

// Throws on a malformed id, whereas `get` and `remove` treat one as simply not found.
fs::path Library::mix_dir(std::string_view mix_id) const {
  if (!is_mix_id(mix_id)) throw MixIdError("Identifiant de mix invalide : " + quoted(mix_id));
  return root_ / std::string(mix_id);
}

fs::path Library::clip_dir(std::string_view mix_id) const { return mix_dir(mix_id) / kClipsDir; }

fs::path Library::staging_clips(std::string_view mix_id) const {
  const fs::path staged = mix_dir(mix_id) / kStagingClipsDir;
  std::error_code ignored;
  // The error can be ignored because `create_directory` below returns false if the folder is still
  // there.
  fs::remove_all(staged, ignored);
  // Creates the mix folder alone, so that the creation of the staging folder itself can be checked
  // separately.
  fs::create_directories(staged.parent_path());
  // Still there means the old set could not be thrown away: mixing sets is worse than failing.
  if (!fs::create_directory(staged)) {
    throw fs::filesystem_error("cannot create", staged, std::make_error_code(std::errc::file_exists));
  }
  return staged;
}

void Library::save(const ordered_json& record) const {
  // The type is tested first, so a record that is not an object takes the same path as one without
  // an id.
  const auto id = record.is_object() ? record.find("id") : record.end();
  if (id == record.end() || !id->is_string()) {
    throw std::invalid_argument("Analyse sans identifiant de mix (membre \"id\" texte attendu)");
  }
  // Both the id check and the serialisation come before the first change on disk, so a failure in
  // either leaves the earlier record untouched.
  const fs::path dir = mix_dir(id->get_ref<const std::string&>());
  const std::string data = base::jsontext::dump(record, base::jsontext::stored_utf8());
  fs::create_directories(dir);

  // One rename is what keeps readers from ever seeing half a record; the memory is a
  // cache of analyses that can be redone, so it does without flushing to the disk.
  const fs::path target = dir / kAnalysisFile;
  // The temporary file sits in the same folder as its target, which keeps the rename within one
  // file system.
  const fs::path temp = dir / (std::string(kAnalysisFile) + std::string(kTempSuffix));
  auto& ops = base::fsutil::real_ops();
  ops.remove(temp);  // left by an earlier failed save
  ops.write_new(temp, data);
  ops.rename(temp, target);

  const fs::path staged = dir / kStagingClipsDir;
  std::error_code ec;
  // With no staged folder the existing clips stay as they are; with one, the old set is replaced
  // whole and never merged.
  if (fs::is_directory(staged, ec)) {
    const fs::path clips = dir / kClipsDir;
    fs::remove_all(clips, ec);  // what it fails to remove makes the rename below fail
    fs::rename(staged, clips);
  }
}

std::optional<ordered_json> Library::read(const fs::path& mix_dir) const {
  // Gives the failure branches one exit: the reason is logged with the folder name and the caller
  // gets none, so one damaged record does not stop a listing.
  const auto unreadable = [&](std::string_view error) {
    logger()->warn("Analyse illisible ignorée ({}) : {}", mix_dir.filename().string(), error);
    return std::nullopt;
  };
  std::string content;
  try {
    content = base::fsutil::read_file(mix_dir / kAnalysisFile);
  } catch (const std::system_error& e) {
    return unreadable(e.what());
  }
  // The two checks are separate because a byte-order mark is itself valid UTF-8.
  if (!base::text::is_valid_utf8(content)) return unreadable("texte UTF-8 invalide");
  // The JSON reader would skip a byte-order mark silently; the file form has none.
  if (content.starts_with("\xEF\xBB\xBF")) return unreadable("marque d'ordre des octets (BOM) inattendue");
  ordered_json value;
  try {
    value = base::jsontext::parse<ordered_json>(content);
  } catch (const nlohmann::json::exception& e) {
    return unreadable(e.what());
  }
  // Valid JSON of another kind is dropped without a warning.
  if (!value.is_object()) return std::nullopt;
  return value;
}

std::optional<ordered_json> Library::get(std::string_view mix_id) const {
  if (!is_mix_id(mix_id)) return std::nullopt;
  return read(root_ / std::string(mix_id));
}

std::vector<ordered_json> Library::records() const {
  std::vector<ordered_json> out;
  std::error_code ec;
  if (!fs::is_directory(root_, ec)) return out;
  // The order is whatever the file system gives. Folder names are not checked against the id
  // format, so a subfolder with a readable record is returned whatever its name.
  for (const auto& entry : fs::directory_iterator(root_)) {
    std::error_code entry_ec;
    if (!entry.is_directory(entry_ec)) continue;
    if (auto record = read(entry.path())) out.push_back(std::move(*record));
  }
  return out;
}

std::optional<ordered_json> Library::find_by_url(std::string_view url) const {
  // Blanks are removed from the requested address only; the stored ones must then match it
  // exactly.
  const std::string address = base::text::strip(url);
  const auto same = [&](const ordered_json& record, const char* name) {
    const auto it = record.find(name);
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == address;
  };
  // All records are loaded before the first comparison, and the first match in directory order
  // wins.
  for (auto& record : records()) {
    if (same(record, "url") || same(record, "webpage_url")) return std::move(record);
  }
  return std::nullopt;
}

std::vector<ordered_json> Library::list() const {
  std::vector<ordered_json> summaries;
  for (const auto& record : records()) summaries.push_back(summary(record));
  // Newest first, by comparing the dates as text, which follows time only if they share a
  // year-first, fixed-width form: "2024-05-02" comes before "2024-05-01". Equal dates keep their
  // directory order.
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const ordered_json& a, const ordered_json& b) { return sort_key(a) > sort_key(b); });
  return summaries;
}

bool Library::remove(std::string_view mix_id) const {
  if (!is_mix_id(mix_id)) return false;
  const fs::path dir = root_ / std::string(mix_id);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  // A folder that cannot be removed throws, so false means the id was malformed or had no folder.
  fs::remove_all(dir);
  return true;
}

void Library::clear() const {
  std::error_code ec;
  // The root goes too; the next `save` or `staging_clips` creates it again along with the mix
  // folder.
  if (fs::is_directory(root_, ec)) fs::remove_all(root_);
}

std::uint64_t Library::size_bytes() const {
  std::error_code ec;
  if (!fs::is_directory(root_, ec)) return 0;
  // Counts what lies under the root, including staged clips and temporary files not yet moved into
  // place.
  return tree_size(root_);
}

}  // namespace tessera::library
