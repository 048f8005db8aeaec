/*
 * Computes a hash of the file listing of each folder that holds a library's tracks and stores it
 * in LibraryHashes. store_folder_hashes resolves a track's file to find the local folder, has
 * listing_if_known list it, and passes the resulting paths to folder_hash. The paths are built
 * from the database's folder text, not the local one, since both the lookup of known files and the
 * hash depend on that text.
 */
#include "zadidevi/mixxx/folders.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include <openssl/evp.h>

#include "base/text.hpp"

namespace zadidevi::mixxx {

namespace fs = std::filesystem;

// Only the text after the last dot counts, in lower case: "a.b.MP3" is listed, while "notes" and
// ".mp3" are not.
bool scanned_by_mixxx(std::string_view file_name) {
  if (file_name.empty() || file_name.front() == '.') return false;
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string extension = base::text::lower(file_name.substr(dot + 1));
  return std::find(kScannedExtensions.begin(), kScannedExtensions.end(), extension) != kScannedExtensions.end();
}

std::int64_t folder_hash(const std::vector<std::string>& paths) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  bool done = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  // Order counts, as all paths feed one running digest. Once a step fails, done stays false and
  // later steps are skipped, so control still reaches the free before the throw.
  for (const std::string& path : paths) done = done && EVP_DigestUpdate(context, path.data(), path.size()) == 1;
  done = done && EVP_DigestFinal_ex(context, digest.data(), &size) == 1;
  EVP_MD_CTX_free(context);
  if (!done || size < 8) throw std::runtime_error("SHA-256 unavailable");
  std::uint64_t value = 0;
  // The first byte ends up highest: two bytes 1 and 2 would fold to 1 * 256 + 2 = 258. A first
  // digest byte of 128 or more makes the signed result negative.
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  return static_cast<std::int64_t>(value);
}

namespace {

// The full paths of the files Mixxx lists in the local folder `local`, as Mixxx names
// them under `directory`, in the folder's own order; nothing when the folder cannot be
// listed or holds a listed file that `known` lacks.
std::optional<std::vector<std::string>> listing_if_known(const fs::path& local, const std::string& directory,
                                                         const std::unordered_map<std::string, std::int64_t>& known) {
  // The root folder already ends in a slash; a second one would give "//a.mp3", which does not
  // equal a location stored as "/a.mp3".
  const std::string prefix = directory.ends_with('/') ? directory : directory + "/";
  std::vector<std::string> paths;
  std::error_code ec;
  fs::directory_iterator it(local, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!scanned_by_mixxx(name)) continue;
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) continue;
    std::string path = prefix + name;
    if (known.count(path) == 0) return std::nullopt;
    paths.push_back(std::move(path));
  }
  // An error part-way also ends the loop, so a partial listing is dropped here and not hashed.
  if (ec) return std::nullopt;
  return paths;
}

}  // namespace

void store_folder_hashes(base::sql::Database& db, const Library& library, const Resolver& resolve,
                         const std::unordered_map<std::string, std::int64_t>& locations) {
  base::sql::Statement store = db.prepare(
      "INSERT OR REPLACE INTO LibraryHashes (directory_path, hash, directory_deleted, needs_verification) "
      "VALUES (?, ?, 0, 0)");
  std::unordered_set<std::string> seen;
  for (const auto& [id, track] : library.tracks) {
    const std::string& location = track.location;
    const std::size_t slash = location.rfind('/');
    if (slash == std::string::npos || location.find('\\') != std::string::npos) continue;
    const std::string directory = slash == 0 ? "/" : location.substr(0, slash);
    if (!seen.insert(directory).second) continue;
    const std::optional<fs::path> local = resolve(location);
    if (!local) {
      seen.erase(directory);  // another track of the folder may be found
      continue;
    }
    const auto paths = listing_if_known(local->parent_path(), directory, locations);
    // The folder stays in seen, so it is not listed again for its other tracks.
    if (!paths) continue;
    store.bind(1, directory).bind(2, folder_hash(*paths));
    store.step();
    store.reset();
  }
}

}  // namespace zadidevi::mixxx
