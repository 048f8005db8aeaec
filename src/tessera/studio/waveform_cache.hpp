// The waveform overviews kept for the files they were made from: one holds as long as
// the audio file and rekordbox's analysis file are the very versions it was made from
// (device, inode, size and modification time of each).
// Callers: the studio's waveform overviews (services/studio_waveforms).
// Thread-safety: the cache has its own lock, held only while it is looked up or filled;
// the signatures are read without any.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace tessera::studio::waveform {

// Device, inode, size and modification time in nanoseconds of a regular file, links followed.
using FileSignature = std::array<std::int64_t, 4>;
// Throws std::filesystem::filesystem_error for a missing or unreadable file and
// std::invalid_argument for anything but a regular file.
FileSignature file_signature(const std::filesystem::path& file);
// file_signature, or nothing where it throws.
std::optional<FileSignature> signature_if_any(const std::filesystem::path& file);
// Whether both paths name one existing file (links followed).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The audio file's signature and the analysis file's, when there is one.
using CacheKey = std::pair<FileSignature, std::optional<FileSignature>>;

// An overview and where it came from ("rekordbox" or "audio").
struct Overview {
  std::vector<int> peaks;
  std::string source;
  bool operator==(const Overview&) const = default;
};

// At most `capacity` overviews, the least recently used dropped first.
class AnswerCache {
 public:
  explicit AnswerCache(std::size_t capacity) : capacity_(capacity) {}
  // The overview kept under `key`, which becomes the most recently used.
  std::optional<Overview> find(const CacheKey& key);
  // Keeps `overview` under `key`; a key already there keeps its place and its overview.
  void keep(const CacheKey& key, const Overview& overview);

 private:
  std::size_t capacity_;
  std::mutex lock_;
  std::vector<std::pair<CacheKey, Overview>> entries_;  // least recently used first
};

}  // namespace tessera::studio::waveform
