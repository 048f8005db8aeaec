/*
 * Holds one file descriptor from constructor to destructor and reads from it at given offsets with
 * pread, so no read depends on an earlier one. Failed system calls become std::system_error with
 * errno; the exact read builds on the lenient one and adds the length check.
 */
#include "zadidevi/binaryfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace zadidevi {

BinaryFile::BinaryFile(const std::filesystem::path& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
}

BinaryFile::~BinaryFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string BinaryFile::read_at(std::uint64_t offset, std::size_t count) const {
  std::string out;
  // An offset beyond off_t's range gives an empty result instead of a negative position.
  if (count == 0 || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return out;
  out.resize(count);
  std::size_t done = 0;
  // pread may return less than asked, so the loop goes on until `count` or the end: 10 bytes asked
  // at 95 of a 100-byte file give 5.
  while (done < count) {
    const ssize_t got = ::pread(fd_, out.data() + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + path_.string());
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  out.resize(done);
  return out;
}

std::string BinaryFile::read_exact(std::uint64_t offset, std::size_t count) const {
  std::string out = read_at(offset, count);
  if (out.size() != count) throw std::runtime_error("unexpected end of file in " + path_.string());
  return out;
}

std::uint64_t BinaryFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot stat " + path_.string());
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace zadidevi
