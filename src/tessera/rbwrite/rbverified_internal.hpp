// What the tests of the verified batch's record reach and no caller needs: the read that
// every digest of a file's pages and every comparison of two files make, so that a file that
// reads in pieces, is interrupted, fails or shrinks while it is read can be shown. Nothing
// outside src/tessera/rbwrite includes this header but those tests.
// Thread-safety: the digests' threads call read_at() side by side; it is set only while no
// digest or comparison runs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace tessera::rbverified::internal {

// Reads up to `size` bytes of `file` (open as `fd`) at `offset` into `buffer`, as pread(2)
// does: the count read, which may be fewer than asked; 0 at the end of the file; -1 with
// errno set.
using ReadAt = std::function<ssize_t(const std::filesystem::path& file, int fd, char* buffer, std::size_t size,
                                     std::uint64_t offset)>;

// The read of digest_pages and same_bytes; empty: pread itself.
ReadAt& read_at();

}  // namespace tessera::rbverified::internal
