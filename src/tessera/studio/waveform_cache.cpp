/*
 * Tells by stat which version of a file is on disk and keeps overviews under such signatures. The
 * cache is a vector scanned linearly under one lock: a hit moves to the back and a new entry is
 * appended there, so the front entry is the one to drop when the vector outgrows its capacity.
 */
#include "tessera/studio/waveform_cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace tessera::studio::waveform {

FileSignature file_signature(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    throw std::filesystem::filesystem_error("stat", file, std::error_code(errno, std::generic_category()));
  }
  if (!S_ISREG(st.st_mode)) throw std::invalid_argument("not a regular file: " + file.string());
  // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
  return {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<FileSignature> signature_if_any(const std::filesystem::path& file) {
  try {
    return file_signature(file);
  } catch (const std::invalid_argument&) {
  } catch (const std::filesystem::filesystem_error&) {
  }
  return std::nullopt;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::optional<Overview> AnswerCache::find(const CacheKey& key) {
  std::lock_guard hold(lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      // Moved out before the erase, which shifts the later entries down and invalidates `it`.
      auto entry = std::move(*it);
      entries_.erase(it);
      entries_.push_back(std::move(entry));
      return entries_.back().second;
    }
  }
  return std::nullopt;
}

void AnswerCache::keep(const CacheKey& key, const Overview& overview) {
  std::lock_guard hold(lock_);
  for (const auto& entry : entries_) {
    if (entry.first == key) return;
  }
  entries_.emplace_back(key, overview);
  // With a capacity of 0 the entry just added is dropped at once.
  if (entries_.size() > capacity_) entries_.erase(entries_.begin());
}

}  // namespace tessera::studio::waveform
