/*
 * Reads little-endian integers, byte runs and bit fields from memory or from a regular file, and
 * decodes ASCII and UTF-16LE runs to UTF-8. Reads that need fresh bytes go through take, which
 * checks the range, copies from either source and then moves pos_. Bits left over from a bit field
 * wait in bits_ and bits_left_; byte-wise reads and seek drop them first. Failures are reported as
 * exceptions.
 */
#include "base/kaitai.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace base::kaitai {

// Without a stated version, kUnstatedApi is judged instead. The message prints version_text as
// given, so the caller must pass the text that belongs to `stated`.
void check_api(std::optional<ApiVersion> stated, std::string_view version_text) {
  if (api_compatible(stated.value_or(kUnstatedApi))) return;
  throw std::runtime_error(fmt::format(
      "incompatible Kaitai Struct runtime API: version {}.{} or later is required, runtime has {}",
      kRequiredApi.major, kRequiredApi.minor, version_text));
}

EndOfStreamError::EndOfStreamError(std::int64_t requested, std::int64_t available)
    : KaitaiError(fmt::format("requested {} bytes, but only {} bytes available", requested,
                              available)) {}

NegativeCountError::NegativeCountError(std::int64_t count)
    : KaitaiError(fmt::format("requested invalid {} amount of bytes", count)) {}

InvalidPositionError::InvalidPositionError(std::int64_t position)
    : KaitaiError(fmt::format("cannot seek to invalid position {}", position)) {}

std::string printed_bytes(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{:02x}", bytes[i]);
  }
  out += ']';
  return out;
}

// The base class is built before the members, so the message is formatted from the parameters
// before they are moved into the fields.
ValidationNotEqualError::ValidationNotEqualError(Bytes expected_bytes, Bytes actual_bytes,
                                                 std::int64_t position, std::string path)
    : KaitaiError(fmt::format("{}: at pos {}: validation failed: not equal, expected {}, but got {}",
                              path, position, printed_bytes(expected_bytes),
                              printed_bytes(actual_bytes))),
      expected(std::move(expected_bytes)),
      actual(std::move(actual_bytes)),
      pos(position),
      src_path(std::move(path)) {}

// Only borrows the bytes: the caller must keep them alive and in place as long as the stream
// reads.
KaitaiStream::KaitaiStream(std::span<const std::uint8_t> bytes)
    : data_(bytes.data()), size_(static_cast<std::int64_t>(bytes.size())) {}

KaitaiStream::KaitaiStream(Bytes bytes) : owned_(std::move(bytes)) {
  // Set after the move, so that data_ points into the stream's own buffer and not into the
  // parameter.
  data_ = owned_.data();
  size_ = static_cast<std::int64_t>(owned_.size());
}

std::unique_ptr<KaitaiStream> KaitaiStream::open_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), path.string());
  }
  // Only a regular file has a size that can serve as the stream's end and allows reads at a chosen
  // offset.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            path.string() + " is not a regular file");
  }
  std::unique_ptr<KaitaiStream> stream(new KaitaiStream());
  stream->fd_ = fd;
  // The size is taken once: bytes added to the file later are not seen, while a shrinking file is
  // noticed in take.
  stream->size_ = static_cast<std::int64_t>(st.st_size);
  return stream;
}

KaitaiStream::~KaitaiStream() {
  if (fd_ >= 0) ::close(fd_);
}

// A position past the end is accepted; the next read that needs bytes then fails with 0 available.
// A negative one is refused before any state changes.
void KaitaiStream::seek(std::int64_t position) {
  if (position < 0) throw InvalidPositionError(position);
  align_to_byte();
  pos_ = position;
}

void KaitaiStream::align_to_byte() {
  bits_ = 0;
  bits_left_ = 0;
}

// `count` must not be negative, as the range test would let it through. A failed read leaves pos_
// where it was, though `out` may already be partly filled.
void KaitaiStream::take(std::uint8_t* out, std::int64_t count) {
  std::int64_t available = pos_ < size_ ? size_ - pos_ : 0;
  if (count > available) throw EndOfStreamError(count, available);
  if (count == 0) return;
  // An empty buffer may have a null data_, but it does not reach the file branch: any count above
  // 0 has already thrown.
  if (data_ != nullptr) {
    std::memcpy(out, data_ + pos_, static_cast<std::size_t>(count));
  } else {
    std::int64_t done = 0;
    while (done < count) {
      // pread may return less than asked, so the loop goes on from `done`; it takes its offset
      // from pos_ and leaves the descriptor's own offset alone.
      ssize_t got = ::pread(fd_, out + done, static_cast<std::size_t>(count - done),
                            static_cast<off_t>(pos_ + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "read");
      }
      // The file shrank under the stream: what it no longer holds is past its end.
      if (got == 0) throw EndOfStreamError(count, done);
      done += got;
    }
  }
  pos_ += count;
}

std::uint8_t KaitaiStream::read_u1() {
  align_to_byte();
  std::uint8_t b = 0;
  take(&b, 1);
  return b;
}

std::uint16_t KaitaiStream::read_u2le() {
  align_to_byte();
  std::uint8_t b[2];
  take(b, 2);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t KaitaiStream::read_u4le() {
  align_to_byte();
  std::uint8_t b[4];
  take(b, 4);
  std::uint32_t v = 0;
  // Goes from the last byte to the first, so the last ends up highest: 78 56 34 12 gives
  // 0x12345678.
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

std::uint64_t KaitaiStream::read_u8le() {
  align_to_byte();
  std::uint8_t b[8];
  take(b, 8);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

Bytes KaitaiStream::read_bytes(std::int64_t count) {
  if (count < 0) throw NegativeCountError(count);
  align_to_byte();
  // Checked before the buffer is allocated, so an absurd count read from the data throws here
  // rather than asking for that much memory.
  std::int64_t available = pos_ < size_ ? size_ - pos_ : 0;
  if (count > available) throw EndOfStreamError(count, available);
  Bytes out(static_cast<std::size_t>(count));
  take(out.data(), count);
  return out;
}

// Fields fill from the lowest bit up. From bytes B5 01, a 3-bit read gives 5 and keeps 0x16 with 5
// bits left; a 7-bit read then needs 2 more bits, takes 01 and gives 0x16 | (1 << 5) = 0x36, with
// 6 bits left.
std::uint64_t KaitaiStream::read_bits_int_le(int bits) {
  if (bits < 1 || bits > 32) throw std::invalid_argument("bit field width must be 1 to 32");
  std::uint64_t result = 0;
  if (bits > bits_left_) {
    int needed = bits - bits_left_;
    int bytes_needed = (needed + 7) / 8;
    // Four bytes are enough: at most 32 bits are needed. take runs before bits_ changes, so an end
    // of stream keeps the leftover bits.
    std::uint8_t buf[4] = {};
    take(buf, bytes_needed);
    std::uint64_t fresh = 0;
    for (int i = bytes_needed - 1; i >= 0; --i) fresh = (fresh << 8) | buf[i];
    result = bits_ | (fresh << bits_left_);
    bits_ = fresh >> needed;
    bits_left_ = bytes_needed * 8 - needed;
  } else {
    result = bits_;
    bits_ >>= bits;
    bits_left_ -= bits;
  }
  // Cuts off the bits that belong to later fields. The 64-bit one keeps the shift defined for a
  // width of 32.
  return result & ((std::uint64_t{1} << bits) - 1);
}

std::string decode_ascii(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] > 0x7F) {
      throw DecodingError(fmt::format("ascii: byte 0x{:02x} at {} is not ASCII", bytes[i], i));
    }
    out += static_cast<char>(bytes[i]);
  }
  return out;
}

namespace {

// Does not check for surrogates; decode_utf16le rejects unpaired ones before calling. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  auto put = [&out](unsigned v) { out += static_cast<char>(static_cast<unsigned char>(v)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string decode_utf16le(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) {
    throw DecodingError(fmt::format("utf-16-le: odd number of bytes ({})", bytes.size()));
  }
  std::string out;
  out.reserve(bytes.size());
  std::size_t n = bytes.size() / 2;
  auto unit = [&bytes](std::size_t i) -> char32_t {
    return static_cast<char32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  };
  for (std::size_t i = 0; i < n; ++i) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The length test comes first, so a high surrogate in last place does not read past the
      // span.
      if (i + 1 >= n || unit(i + 1) < 0xDC00 || unit(i + 1) > 0xDFFF) {
        throw DecodingError(fmt::format("utf-16-le: unpaired high surrogate at byte {}", 2 * i));
      }
      char32_t low = unit(i + 1);
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra step of i then passes
      // over the low half, which would otherwise be taken for an unpaired one.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      throw DecodingError(fmt::format("utf-16-le: unpaired low surrogate at byte {}", 2 * i));
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace base::kaitai
