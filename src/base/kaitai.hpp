// A small runtime for declarative binary-structure parsers: a seekable byte stream over a
// file or a byte buffer with little-endian integer and bit reads, the base class of every
// parsed structure, the lookup of integers in an enumeration, and the runtime's errors.
// Used by the device-database parser (tessera/vendor/rekordbox_pdb); the stream contract
// is the one that parser's structure classes are written against.
// Thread-safety: a stream has one position shared by every structure reading from it; one
// stream (and what reads from it) is used by one thread at a time. Separate streams are
// independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace base::kaitai {

using Bytes = std::vector<std::uint8_t>;

// The version of the runtime's interface that structure classes are written against.
struct ApiVersion {
  int major = 0;
  int minor = 0;
  friend constexpr auto operator<=>(const ApiVersion&, const ApiVersion&) = default;
};
inline constexpr ApiVersion API_VERSION{0, 11};
inline constexpr std::string_view kRuntimeVersionText = "0.11";
// The oldest interface the parsers accept, and the version assumed of a runtime that
// states none.
inline constexpr ApiVersion kRequiredApi{0, 11};
inline constexpr ApiVersion kUnstatedApi{0, 9};

constexpr bool api_compatible(ApiVersion stated) { return stated >= kRequiredApi; }

// Refuses a runtime whose interface is older than kRequiredApi (unstated counts as
// kUnstatedApi). Throws std::runtime_error naming the required version and, at its end,
// `version_text`, the runtime's own version text.
void check_api(std::optional<ApiVersion> stated, std::string_view version_text);

// Every error the runtime raises.
class KaitaiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A read that needs more bytes than the stream has left.
class EndOfStreamError : public KaitaiError {
 public:
  EndOfStreamError(std::int64_t requested, std::int64_t available);
};

// A byte count below zero (a length field shorter than its own header).
class NegativeCountError : public KaitaiError {
 public:
  explicit NegativeCountError(std::int64_t count);
};

// A position below zero.
class InvalidPositionError : public KaitaiError {
 public:
  explicit InvalidPositionError(std::int64_t position);
};

// Bytes that cannot be decoded in the encoding the structure declares.
class DecodingError : public KaitaiError {
 public:
  using KaitaiError::KaitaiError;
};

// Fixed contents that differ from the declared bytes. `src_path` names the field by its
// place among the declared sequence fields ("/seq/6"); `pos` is the stream position just
// after the compared bytes.
class ValidationNotEqualError : public KaitaiError {
 public:
  ValidationNotEqualError(Bytes expected, Bytes actual, std::int64_t pos, std::string src_path);
  Bytes expected;
  Bytes actual;
  std::int64_t pos;
  std::string src_path;
};

// Bytes as the errors print them: "[00 0a ff]".
std::string printed_bytes(std::span<const std::uint8_t> bytes);

// A seekable byte stream. A position is a byte offset from the source's first byte; a
// position past the end is accepted by seek and the next read fails.
class KaitaiStream {
 public:
  // A stream over `bytes`, which must outlive the stream (parsers keep the buffer beside
  // the stream that reads it).
  explicit KaitaiStream(std::span<const std::uint8_t> bytes);
  // A stream that owns its bytes.
  explicit KaitaiStream(Bytes bytes);
  // A stream over the file at `path`, opened for reading now and kept open for the
  // stream's life; the file is read only where a read asks. Throws std::system_error
  // with the system's message when the file cannot be opened.
  static std::unique_ptr<KaitaiStream> open_file(const std::filesystem::path& path);
  ~KaitaiStream();
  KaitaiStream(const KaitaiStream&) = delete;
  KaitaiStream& operator=(const KaitaiStream&) = delete;

  std::int64_t pos() const { return pos_; }
  std::int64_t size() const { return size_; }
  bool is_eof() const { return pos_ >= size_ && bits_left_ == 0; }
  // The bytes of a memory source, empty for a file: a structure over a page image hands
  // them to the reader that locates and decodes its fields.
  std::span<const std::uint8_t> memory() const {
    return data_ != nullptr ? std::span<const std::uint8_t>(data_, static_cast<std::size_t>(size_))
                            : std::span<const std::uint8_t>();
  }
  // Throws InvalidPositionError for a negative position.
  void seek(std::int64_t position);

  // Integer reads, least significant byte first; each throws EndOfStreamError when the
  // stream has fewer bytes left, and leaves the position unchanged then.
  std::uint8_t read_u1();
  std::uint16_t read_u2le();
  std::uint32_t read_u4le();
  std::uint64_t read_u8le();
  // The next `count` bytes unchanged. The remaining size is checked before anything is
  // allocated, so a huge count on a short stream fails at once. Throws NegativeCountError
  // for a count below zero, EndOfStreamError when fewer bytes are left.
  Bytes read_bytes(std::int64_t count);
  // An unsigned integer of `bits` bits (1 to 32) in little-endian bit order: bits come
  // from the least significant end of each byte upward, bytes in stream order; the unused
  // high bits of the last byte wait for the next bit read. Byte reads and seek drop them.
  // Throws std::invalid_argument for a width outside 1 to 32.
  std::uint64_t read_bits_int_le(int bits);
  void align_to_byte();

 private:
  KaitaiStream() = default;
  // Copies `count` bytes at the position into `out` and advances; checks first.
  void take(std::uint8_t* out, std::int64_t count);

  Bytes owned_;
  const std::uint8_t* data_ = nullptr;  // memory source, or null for a file
  int fd_ = -1;                         // file source
  std::int64_t size_ = 0;
  std::int64_t pos_ = 0;
  std::uint64_t bits_ = 0;
  int bits_left_ = 0;
};

// Base of every parsed structure: keeps the stream it was built on. Structures own the
// structures they build and point back to their parent and root without owning them.
class KaitaiStruct {
 public:
  explicit KaitaiStruct(KaitaiStream* io) : io_(io) {}
  virtual ~KaitaiStruct() = default;
  KaitaiStruct(const KaitaiStruct&) = delete;
  KaitaiStruct& operator=(const KaitaiStruct&) = delete;

  KaitaiStream* io() const { return io_; }
  // Reads every lazy field now, following the structures it holds (the fetch-all).
  virtual void fetch_instances() = 0;

 private:
  KaitaiStream* io_;
};

// Decoding of the texts structures declare; both strict, both give UTF-8.
// Throws DecodingError on a byte above 0x7F.
std::string decode_ascii(std::span<const std::uint8_t> bytes);
// Throws DecodingError on an odd byte count or an ill-formed surrogate sequence.
std::string decode_utf16le(std::span<const std::uint8_t> bytes);

// One member of an integer enumeration.
struct EnumMember {
  std::uint32_t value;
  std::string_view name;
};

// An integer read from a file, looked up in an enumeration E: the member when one has the
// value (it then has a name), otherwise the plain number, which has none. It compares
// equal to its integer and, when it is a member, to that member.
template <class E>
class EnumValue {
 public:
  constexpr EnumValue(std::uint32_t value, std::string_view name) : value_(value), name_(name) {}
  constexpr std::uint32_t value() const { return value_; }
  constexpr bool is_member() const { return !name_.empty(); }
  constexpr std::optional<E> member() const {
    return is_member() ? std::optional<E>(static_cast<E>(value_)) : std::nullopt;
  }
  constexpr std::optional<std::string_view> name() const {
    return is_member() ? std::optional<std::string_view>(name_) : std::nullopt;
  }
  friend constexpr bool operator==(const EnumValue& a, const EnumValue& b) {
    return a.value_ == b.value_;
  }
  friend constexpr bool operator==(const EnumValue& a, std::uint32_t b) { return a.value_ == b; }
  friend constexpr bool operator==(const EnumValue& a, E b) {
    return a.is_member() && static_cast<E>(a.value_) == b;
  }

 private:
  std::uint32_t value_;
  std::string_view name_;
};

// The member of `members` with `value`, or the plain number when none has it.
template <class E>
EnumValue<E> resolve_enum(std::span<const EnumMember> members, std::uint32_t value) {
  for (const auto& m : members) {
    if (m.value == value) return EnumValue<E>(value, m.name);
  }
  return EnumValue<E>(value, {});
}

}  // namespace base::kaitai
