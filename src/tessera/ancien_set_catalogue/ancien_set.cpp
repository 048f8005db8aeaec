/*
 * Recovers a list of tracks (id, title, artist) that a web page left in a web view's local
 * storage. The expected bytes of an origin record are built from the site's address, and storage
 * folders two levels under a root are kept only when their origin file holds exactly those bytes.
 * The SQLite databases beside them are then read from the newest to the oldest, and the first one
 * with a usable value has its JSON checked entry by entry. A failure on one folder or database
 * moves on to the next, and an empty list is the answer when none serves.
 */
#include "tessera/ancien_set_catalogue/ancien_set.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "tessera/quillmarsh/quillmarsh.hpp"

namespace tessera::ancien_set_catalogue {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Exclusive bound: below 2^53 a double, JavaScript's number type, holds each integer exactly.
constexpr std::int64_t kMaxId = std::int64_t{1} << 53;

// Lowest byte first, four bytes: 5 becomes 05 00 00 00. Bits above the 32nd are dropped.
void put_u32_le(std::string& out, std::size_t n) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
}

// Strict UTF-16: an odd length or an unpaired surrogate is an error.
std::string strict_utf16(std::string_view bytes, bool little_endian) {
  if (bytes.size() % 2 != 0) throw std::invalid_argument("truncated UTF-16 data");
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(static_cast<char16_t>(little_endian ? (a | (b << 8)) : ((a << 8) | b)));
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        throw std::invalid_argument("unpaired surrogate");
      }
      // Steps over the low half just checked, which the next branch would otherwise reject as
      // unpaired.
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      throw std::invalid_argument("unpaired surrogate");
    }
  }
  return base::text::from_utf16(units);
}

// Encoding is told by a byte order mark, else by a zero byte after "[" or a space (ASCII in
// little-endian UTF-16), else taken as UTF-8. Malformed text throws, which makes ancien_set try
// the next database.
std::string decode_blob(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) return strict_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return strict_utf16(bytes.substr(2), false);
  // The explicit length 2 keeps the zero byte in the pattern; a plain literal would stop before it
  // and match UTF-8 text too.
  if (bytes.starts_with(std::string_view("[\0", 2)) || bytes.starts_with(std::string_view(" \0", 2))) {
    return strict_utf16(bytes, true);
  }
  if (!base::text::is_valid_utf8(bytes)) throw std::invalid_argument("invalid UTF-8");
  return std::string(bytes);
}

std::string read_prefix(const fs::path& file, std::size_t size) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  if (static_cast<std::size_t>(in.gcount()) != size) throw std::system_error(std::make_error_code(std::errc::io_error));
  return bytes;
}

// Visible entries of a folder (glob's "*" skips names beginning with "."), sorted.
std::vector<fs::path> visible_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A path that cannot be listed, a plain file included, gives no entries rather than an
  // exception.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(".")) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::int64_t mtime_ns(const fs::path& file) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(fs::last_write_time(file).time_since_epoch()).count();
}

}  // namespace

fs::path RACINE() { return base::paths::app_support_dir() / "webview" / "data" / "storage"; }

// The path is cut before the user name and port are looked for, so an "@" or ":" in it does no
// harm: "Host:8080/a@b" gives "host".
std::string origin_of(std::string_view site) {
  std::string_view rest = site;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A host with "]" is an IPv6 literal, whose last colon may lie inside the brackets, so it is
  // left whole.
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos && rest.find(']') == std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  const std::string host = base::text::lower(rest);
  std::string record;
  // The length of "https", to be changed along with it.
  put_u32_le(record, 5);
  record += '\x01';
  record += "https";
  put_u32_le(record, host.size());
  record += '\x01';
  record += host;
  record += '\0';
  // The record appears twice in a row; for a four-letter host that makes 2 * 20 = 40 bytes.
  return record + record;
}

std::string ORIGINE() { return origin_of(quillmarsh::SITE()); }

// Keeps the stored order. An unfit entry is skipped alone, and a value that is not an array gives
// an empty list.
std::vector<StoredTrack> lire(std::string_view valeur, bool blob) {
  const std::string texte = blob ? decode_blob(valeur) : std::string(valeur);
  const json parsed = base::jsontext::parse<json>(texte);
  std::vector<StoredTrack> out;
  if (!parsed.is_array()) return out;
  std::set<std::int64_t> taken;
  for (const auto& element : parsed) {
    if (!element.is_object()) continue;
    const auto id = element.find("id");
    if (id == element.end() || !id->is_number_integer()) continue;
    // Compared as unsigned first, because a value from 2^63 up would turn negative in the signed
    // type.
    if (id->is_number_unsigned() && id->get<std::uint64_t>() >= static_cast<std::uint64_t>(kMaxId)) continue;
    const std::int64_t value = id->get<std::int64_t>();
    if (value <= 0 || value >= kMaxId || taken.contains(value)) continue;
    const auto label = element.find("label");
    if (label == element.end() || !label->is_string()) continue;
    const std::string titre = base::text::strip(label->get<std::string>());
    if (titre.empty()) continue;
    const auto sub = element.find("sub");
    const std::string artiste = sub != element.end() && sub->is_string() ? base::text::strip(sub->get<std::string>()) : "";
    // Cut by code points, so no UTF-8 sequence is split.
    out.push_back(StoredTrack{value, base::text::first_code_points(titre, kMaxTextLength),
                              base::text::first_code_points(artiste, kMaxTextLength)});
    // Marked only once the entry is kept: one rejected for its label does not block a later entry
    // with the same id.
    taken.insert(value);
    if (out.size() >= kMaxTracks) break;
  }
  return out;
}

std::vector<StoredTrack> ancien_set(const fs::path& racine, const std::string& origine) {
  std::vector<std::pair<std::int64_t, fs::path>> candidates;
  for (const auto& top : visible_entries(racine)) {
    for (const auto& frame : visible_entries(top)) {
      const fs::path origin = frame / "origin";
      try {
        std::error_code ec;
        const auto status = fs::symlink_status(origin, ec);
        if (ec || !fs::exists(status) || fs::is_symlink(status) || fs::is_directory(status)) continue;
        const fs::path db = fs::absolute(frame / "LocalStorage" / "localstorage.sqlite3");
        // Resolving links must leave the path unchanged, so a `racine` itself reached through a
        // link yields no candidates.
        if (fs::weakly_canonical(db) != db.lexically_normal()) continue;  // a link on the way
        if (!fs::is_regular_file(db)) continue;
        // The size must match too, since read_prefix alone would accept a longer file with the
        // same beginning.
        if (fs::file_size(origin) != origine.size()) continue;
        if (read_prefix(origin, origine.size()) != origine) continue;
        candidates.emplace_back(mtime_ns(db), db);
      } catch (const std::exception&) {
        continue;  // a file that vanished or cannot be read: this candidate only
      }
    }
  }
  // Newest first; equal times fall back on the path, so that the order stays the same between
  // runs.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second.string() > b.second.string();
  });
  for (const auto& [time, db] : candidates) {
    try {
      auto conn = base::sql::Database::open(base::sql::Database::file_uri(db, "mode=ro"), base::sql::OpenMode::kReadOnly);
      conn.busy_timeout(kLockWaitMs);
      std::optional<base::sql::Value> value;
      {
        // An oversized value counts as absent, and the next older database is tried.
        auto rows = conn.query("SELECT value FROM ItemTable WHERE key=? AND length(value)<=?",
                               {std::string(kStorageKey), kMaxValueBytes});
        if (!rows.empty()) value = rows.front().front();
      }
      if (!value) continue;
      if (const auto* blob = std::get_if<base::sql::Blob>(&*value)) {
        // The first text or blob that parses decides, even when its list is empty; only an
        // exception leads on to an older database.
        return lire(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()), true);
      }
      if (const auto* txt = std::get_if<std::string>(&*value)) return lire(*txt, false);
      continue;  // a number or null: not a stored set
    } catch (const std::exception&) {
      continue;
    }
  }
  return {};
}

}  // namespace tessera::ancien_set_catalogue
