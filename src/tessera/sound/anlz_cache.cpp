// Building the sound index of a whole collection, with its .npz cache on disk.
#include <sys/stat.h>

#include <cstring>
#include <exception>
#include <limits>
#include <system_error>

#include "tessera/sound/anlz.hpp"
#include "tessera/sound/anlz_npz.hpp"
#include "base/logging.hpp"

namespace tessera::anlz {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> log() { return base::logging::get("tessera.anlz"); }

// The arrays of the cache archive, in the order they are written.
constexpr const char* kIds = "ids";
constexpr const char* kVectors = "vectors";
constexpr const char* kVocal = "vocal";
constexpr const char* kSeconds = "seconds";
constexpr const char* kMtimes = "mtimes";
constexpr std::string_view kFingerprintSuffix = ".3EX";

struct CachedRow {
  double mtime = 0.0;
  Vector vector{};
  double vocal = 0.0;
  double seconds = 0.0;
};

// The file's modification time in seconds as a real, as the file system reports it; absent
// when its status cannot be read.
std::optional<double> modification_time(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
#ifdef __APPLE__
  const struct timespec& t = st.st_mtimespec;
#else
  const struct timespec& t = st.st_mtim;
#endif
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// True when the stored path's ".." components lead above the share folder.
bool climbs_out(std::string_view stored) {
  std::int64_t depth = 0;
  for (const auto& part : fs::path(stored).relative_path()) {
    if (part == "..") {
      if (--depth < 0) return true;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return false;
}

// The rows of the cache archive by track id; none at all when anything in it cannot be
// used, so that a damaged archive costs one full decoding and nothing worse.
std::unordered_map<std::string, CachedRow> load_cache(const fs::path& cache) {
  std::unordered_map<std::string, CachedRow> rows;
  std::error_code ec;
  if (!fs::is_regular_file(cache, ec) || ec) return rows;
  try {
    auto arrays = npz::read_npz(cache, {kIds, kVectors, kVocal, kSeconds, kMtimes});
    const std::vector<std::string> ids = npz::to_texts(arrays.at(kIds));
    const std::uint64_t n = ids.size();
    const npz::Array& vectors = arrays.at(kVectors);
    if (vectors.shape.size() != 2 || vectors.shape[1] != EMBEDDING_DIM || vectors.shape[0] < n)
      throw npz::NpyError("vecteurs incomplets");
    for (const char* name : {kVocal, kSeconds, kMtimes}) {
      const npz::Array& a = arrays.at(name);
      if (a.shape.size() != 1 || a.shape[0] < n) throw npz::NpyError(std::string("tableau incomplet : ") + name);
    }
    const std::vector<float> flat = npz::to_float32(vectors);
    const std::vector<double> vocal = npz::to_float64(arrays.at(kVocal));
    const std::vector<double> seconds = npz::to_float64(arrays.at(kSeconds));
    const std::vector<double> mtimes = npz::to_float64(arrays.at(kMtimes));
    for (std::size_t i = 0; i < n; ++i) {
      CachedRow row{mtimes[i], {}, vocal[i], seconds[i]};
      std::memcpy(row.vector.data(), flat.data() + i * EMBEDDING_DIM, sizeof(float) * EMBEDDING_DIM);
      rows.insert_or_assign(ids[i], row);
    }
  } catch (const std::exception& e) {
    log()->info("Cache des empreintes sonores ignoré ({}) : {}", cache.string(), e.what());
    rows.clear();
  }
  return rows;
}

std::vector<float> as_float32(const std::vector<std::string>& ids, const base::OrderedMap<double>& values) {
  std::vector<float> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    const double x = values.at(id);
    // Beyond the float range a plain narrowing is undefined; the archive holds an infinity.
    if (x > std::numeric_limits<float>::max())
      out.push_back(std::numeric_limits<float>::infinity());
    else if (x < -std::numeric_limits<float>::max())
      out.push_back(-std::numeric_limits<float>::infinity());
    else
      out.push_back(static_cast<float>(x));
  }
  return out;
}

void write_cache(const fs::path& cache, const std::vector<std::string>& ids, const std::vector<float>& flat,
                 const base::OrderedMap<double>& vocal, const base::OrderedMap<double>& seconds, const std::vector<double>& mtimes,
                 base::fsutil::FileOps& ops) {
  try {
    // An empty list of texts has no text width: it is stored as an empty array of reals.
    std::vector<std::pair<std::string, npz::Array>> arrays;
    arrays.emplace_back(kIds, ids.empty() ? npz::float64_array({}) : npz::text_array(ids));
    arrays.emplace_back(kVectors, npz::float32_array(flat, {ids.size(), static_cast<std::uint64_t>(EMBEDDING_DIM)}));
    arrays.emplace_back(kVocal, npz::float32_array(as_float32(ids, vocal), {ids.size()}));
    arrays.emplace_back(kSeconds, npz::float32_array(as_float32(ids, seconds), {ids.size()}));
    arrays.emplace_back(kMtimes, npz::float64_array(mtimes));
    const std::string bytes = npz::encode_npz(std::move(arrays));
    // A reader never meets half an archive: a complete sibling is renamed over the old one.
    base::fsutil::write_atomically(cache, bytes, {}, ops);
  } catch (const std::exception& e) {
    log()->warn("Cache des empreintes sonores non écrit ({}) : {}", cache.string(), e.what());
  }
}

}  // namespace

SoundIndex build_index(const base::OrderedMap<std::string>& analysis_paths, const fs::path& root,
                       const std::optional<fs::path>& cache, base::fsutil::FileOps& ops) {
  std::unordered_map<std::string, CachedRow> cached;
  if (cache) cached = load_cache(*cache);

  std::vector<std::string> ids;
  std::vector<float> flat;
  base::OrderedMap<double> vocal;
  base::OrderedMap<double> seconds;
  std::vector<double> mtimes;
  ids.reserve(analysis_paths.size());
  flat.reserve(analysis_paths.size() * EMBEDDING_DIM);
  mtimes.reserve(analysis_paths.size());
  vocal.reserve(analysis_paths.size());
  seconds.reserve(analysis_paths.size());
  for (const auto& [track_id, stored] : analysis_paths) {
    if (stored.empty()) continue;
    if (climbs_out(stored)) {
      log()->warn("Chemin d'analyse hors du dossier de rekordbox ignoré pour le morceau {} : {}", track_id, stored);
      continue;
    }
    const fs::path file = anlz_path(stored, kFingerprintSuffix, root);
    const std::optional<double> mtime = modification_time(file);
    if (!mtime) continue;

    Vector vector{};
    double track_vocal = 0.0;
    double track_seconds = 0.0;
    const auto hit = cached.find(track_id);
    if (hit != cached.end() && hit->second.mtime == *mtime) {
      vector = hit->second.vector;
      track_vocal = hit->second.vocal;
      track_seconds = hit->second.seconds;
    } else {
      std::optional<Fingerprint> fingerprint;
      try {
        fingerprint = read_fingerprint(file);
      } catch (const FingerprintError& e) {
        // One damaged file must not keep the whole collection out of the index.
        log()->warn("Empreinte sonore inutilisable, morceau {} ignoré ({}) : {}", track_id, file.string(), e.what());
        continue;
      }
      if (!fingerprint) {
        log()->info("Empreinte sonore illisible, morceau {} ignoré : {}", track_id, file.string());
        continue;
      }
      vector = fingerprint->vector;
      track_vocal = fingerprint->vocal;
      track_seconds = fingerprint->seconds;
    }
    ids.push_back(track_id);
    flat.insert(flat.end(), vector.begin(), vector.end());
    vocal.insert_or_assign(track_id, track_vocal);
    seconds.insert_or_assign(track_id, track_seconds);
    mtimes.push_back(*mtime);
  }

  Matrix vectors(static_cast<Eigen::Index>(ids.size()), EMBEDDING_DIM);
  if (!flat.empty()) std::memcpy(vectors.data(), flat.data(), flat.size() * sizeof(float));
  if (cache) write_cache(*cache, ids, flat, vocal, seconds, mtimes, ops);
  return SoundIndex(std::move(ids), std::move(vectors), std::move(vocal), std::move(seconds));
}

}  // namespace tessera::anlz
