// A file opened for reading bytes at given positions, closed by the destructor on every
// way out. Used by the toolkit's readers of audio containers (offsets, audiofile).
// Thread-safety: one object per thread; reads at positions move no shared cursor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zadidevi {

class BinaryFile {
 public:
  // Opens `path` for reading; throws std::system_error naming the path when it cannot.
  explicit BinaryFile(const std::filesystem::path& path);
  ~BinaryFile();
  BinaryFile(const BinaryFile&) = delete;
  BinaryFile& operator=(const BinaryFile&) = delete;

  // Up to `count` bytes from `offset`: fewer when the file ends first, none beyond it.
  // Throws std::system_error on an input error.
  std::string read_at(std::uint64_t offset, std::size_t count) const;
  // Exactly `count` bytes from `offset`; throws std::runtime_error when the file ends first.
  std::string read_exact(std::uint64_t offset, std::size_t count) const;
  // The file's size now, in bytes.
  std::uint64_t size() const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace zadidevi
