/*
 * Turns numeric and text arrays into .npy bytes and packs them as members of a zip archive, and
 * reads such archives back. On the way out, the array builders lay down raw little-endian bytes
 * with a descriptor and shape, encode_npy puts a header before them and encode_npz gathers the
 * members in memory. On the way in, read_npz extracts the named members, the header parser
 * recovers descriptor, order and shape, and the to_* converters turn the bytes into values.
 * Element types and sizes are checked through the same descriptor parser in both directions, and
 * the problems detected here are raised as NpyError.
 */
#include "tessera/sound/anlz_npz.hpp"

#include <zip.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include "base/text.hpp"

namespace tessera::npz {
namespace {

// The builders copy floats and code points straight from memory, and load() swaps only big-endian
// input, so both directions rely on the host being little-endian.
static_assert(std::endian::native == std::endian::little, "the archive's arrays are written in native order");

// A member larger than this is taken as damage, not as data: the cache of a very large
// collection stays far below it.
constexpr std::uint64_t kMaxMemberBytes = std::uint64_t{1} << 31;

// Sizes come from headers that may be damaged, so a product that would wrap is refused instead of
// passing a later bounds check as a small number. The test on a only avoids dividing by zero; a
// zero factor simply gives 0.
std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) throw NpyError("taille de tableau démesurée");
  return a * b;
}

// ---------------------------------------------------------------------------
// Element types

struct Dtype {
  char order = '<';  // '<' or '>' once read ('=' and '|' are taken as little-endian)
  char kind = 0;
  std::uint64_t size = 0;  // bytes per element
};

// Splits a descriptor into byte order, kind letter and count: "<f4" gives '<', 'f' and 4 bytes.
// For text the count is in code points, so the element size is the count times kCodePointSize.
// Object arrays are refused outright.
Dtype parse_descr(std::string_view descr) {
  if (descr.size() < 3) throw NpyError("type d'élément inconnu : " + std::string(descr));
  Dtype type;
  const char order = descr[0];
  if (order != '<' && order != '>' && order != '|' && order != '=') throw NpyError("type d'élément inconnu : " + std::string(descr));
  type.order = order == '>' ? '>' : '<';
  type.kind = descr[1];
  if (type.kind == kKindObject) throw NpyError("tableau d'objets refusé");
  std::uint64_t count = 0;
  for (char c : descr.substr(2)) {
    // The bound is tested before each further digit, so count never exceeds 10,000,009 and the
    // multiplication below cannot overflow.
    if (c < '0' || c > '9' || count > 1'000'000) throw NpyError("type d'élément inconnu : " + std::string(descr));
    count = count * 10 + static_cast<std::uint64_t>(c - '0');
  }
  type.size = type.kind == kKindText ? checked_mul(count, kCodePointSize) : count;
  // Zero-width text is legitimate, every element being an empty string; a zero size for any other
  // kind is an error.
  if (type.size == 0 && type.kind != kKindText) throw NpyError("type d'élément inconnu : " + std::string(descr));
  return type;
}

inline std::uint32_t swap_bytes(std::uint32_t x) { return __builtin_bswap32(x); }
inline std::uint64_t swap_bytes(std::uint64_t x) { return __builtin_bswap64(x); }

// Reads one 4- or 8-byte number. The bytes pass through an unsigned integer of the same width so
// that they can be swapped before being seen as a float, and memcpy lets p be unaligned.
template <class T>
T load(const char* p, bool big_endian) {
  using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  U bits;
  std::memcpy(&bits, p, sizeof bits);
  if (big_endian) bits = swap_bytes(bits);
  return std::bit_cast<T>(bits);
}

// The element index in the stored order of element `k` in row-major order.
std::uint64_t stored_index(const Array& array, std::uint64_t k) {
  // With fewer than two axes both orders coincide, so the index is already right.
  if (!array.fortran_order || array.shape.size() < 2) return k;
  // Row-major multi-index of k, then its Fortran-order offset.
  std::uint64_t offset = 0;
  std::uint64_t stride = 1;
  std::vector<std::uint64_t> index(array.shape.size());
  // The last axis varies fastest in row-major order, so it is peeled off first. For shape (2, 3)
  // and k = 4 this gives index (1, 1); the loop after it, where the first axis has stride 1 and
  // the second stride 2, gives offset 1 + 2 = 3.
  for (std::size_t axis = array.shape.size(); axis-- > 0;) {
    index[axis] = k % array.shape[axis];
    k /= array.shape[axis];
  }
  for (std::size_t axis = 0; axis < array.shape.size(); ++axis) {
    offset += index[axis] * stride;
    stride *= array.shape[axis];
  }
  return offset;
}

// Decodes a float32 or float64 array into T, always in row-major order whatever the stored order.
// Data longer than the shape needs is tolerated, shorter data is refused before anything is read.
template <class T>
std::vector<T> to_floats(const Array& array) {
  const Dtype type = parse_descr(array.descr);
  if (type.kind != kKindFloat || (type.size != 4 && type.size != 8)) throw NpyError("tableau non réel : " + array.descr);
  const std::uint64_t n = array.elements();
  if (checked_mul(n, type.size) > array.data.size()) throw NpyError("tableau tronqué");
  std::vector<T> out(n);
  // A plain copy is right only when width, byte order and element order all match the result;
  // otherwise each element is located, swapped and converted by the loop below.
  if (type.size == sizeof(T) && type.order == '<' && (!array.fortran_order || array.shape.size() < 2)) {
    if (n) std::memcpy(out.data(), array.data.data(), n * sizeof(T));  // stored as wanted
    return out;
  }
  const bool big = type.order == '>';
  for (std::uint64_t k = 0; k < n; ++k) {
    const char* p = array.data.data() + stored_index(array, k) * type.size;
    out[k] = type.size == 4 ? static_cast<T>(load<float>(p, big)) : static_cast<T>(load<double>(p, big));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The header dictionary, a Python literal such as
// {'descr': '<f4', 'fortran_order': False, 'shape': (3, 64), }

class HeaderParser {
 public:
  explicit HeaderParser(std::string_view text) : s_(text) {}

  // Accepts the three keys in any order and a comma before the closing brace. A repeated key
  // overwrites the earlier value, an unknown one is an error, and all three must have been seen by
  // the end. Text after the closing brace is not examined.
  void parse(Array& array) {
    bool have_descr = false, have_order = false, have_shape = false;
    expect('{');
    while (true) {
      skip();
      if (peek() == '}') break;
      const std::string key = string_literal();
      expect(':');
      skip();
      if (key == kKeyDescr) {
        array.descr = string_literal();
        have_descr = true;
      } else if (key == kKeyFortranOrder) {
        array.fortran_order = boolean();
        have_order = true;
      } else if (key == kKeyShape) {
        array.shape = tuple();
        have_shape = true;
      } else {
        throw NpyError("clé d'en-tête inconnue : " + key);
      }
      skip();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != '}') throw NpyError("en-tête illisible");
    }
    ++i_;
    if (!have_descr || !have_order || !have_shape) throw NpyError("en-tête incomplet");
  }

 private:
  // At the end of the text this yields NUL, which matches none of the characters the callers look
  // for, so a truncated header ends in an error rather than a read out of bounds.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  void expect(char c) {
    skip();
    if (peek() != c) throw NpyError("en-tête illisible");
    ++i_;
  }
  // Takes everything up to the next quote of the same kind verbatim; backslash escapes are not
  // interpreted.
  std::string string_literal() {
    skip();
    const char quote = peek();
    if (quote != '\'' && quote != '"') throw NpyError("en-tête illisible");
    const std::size_t end = s_.find(quote, i_ + 1);
    if (end == std::string_view::npos) throw NpyError("en-tête illisible");
    std::string value(s_.substr(i_ + 1, end - i_ - 1));
    i_ = end + 1;
    return value;
  }
  // Does not skip blanks itself: parse() has to have moved to the first letter of the word.
  bool boolean() {
    if (s_.substr(i_, 4) == "True") {
      i_ += 4;
      return true;
    }
    if (s_.substr(i_, 5) == "False") {
      i_ += 5;
      return false;
    }
    throw NpyError("en-tête illisible");
  }
  // Reads "(3, 64)" as {3, 64}. After a comma the loop may meet the closing parenthesis, which is
  // how "(3,)" gives {3}. "()" gives no axes, which Array::elements() counts as one element.
  std::vector<std::uint64_t> tuple() {
    expect('(');
    std::vector<std::uint64_t> values;
    while (true) {
      skip();
      if (peek() == ')') break;
      std::uint64_t v = 0;
      bool digits = false;
      while (peek() >= '0' && peek() <= '9') {
        // Keeps v * 10 + 9 within 64 bits, so the next digit fits whatever it is.
        if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) throw NpyError("forme démesurée");
        v = v * 10 + static_cast<std::uint64_t>(peek() - '0');
        ++i_;
        digits = true;
      }
      // Python 2 era writers put an "L" after long integers.
      if (peek() == 'L') ++i_;
      if (!digits) throw NpyError("forme illisible");
      values.push_back(v);
      skip();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != ')') throw NpyError("forme illisible");
    }
    ++i_;
    return values;
  }

  std::string_view s_;
  // Never passes the end of s_, since it advances only over characters already matched; the substr
  // calls in boolean() depend on that, as a start beyond the end would throw std::out_of_range.
  std::size_t i_ = 0;
};

std::string shape_repr(const std::vector<std::uint64_t>& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  // Python reads "(5)" as a plain number; the comma in "(5,)" makes it a tuple.
  if (shape.size() == 1) out += ",";
  return out + ")";
}

// ---------------------------------------------------------------------------
// ZIP handles

struct ZipCloser {
  // Discards without writing, so an exception while an archive is being built leaves no attempt to
  // finish it.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Consumes the error: the text is copied first because it belongs to the error object, which
// zip_error_fini then releases.
std::string zip_message(zip_error_t* error) {
  std::string message = zip_error_strerror(error);
  zip_error_fini(error);
  return message;
}

}  // namespace

// The product starts at 1, so an array without axes holds one element. Throws if the product
// overflows.
std::uint64_t Array::elements() const {
  std::uint64_t n = 1;
  for (auto length : shape) n = checked_mul(n, length);
  return n;
}

Array float32_array(const std::vector<float>& values, std::vector<std::uint64_t> shape) {
  Array array{std::string(kFloat32), std::move(shape), false, {}};
  if (array.elements() != values.size()) throw NpyError("forme et valeurs ne concordent pas");
  array.data.assign(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
  return array;
}

Array float64_array(const std::vector<double>& values) {
  Array array{std::string(kFloat64), {values.size()}, false, {}};
  array.data.assign(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
  return array;
}

// Stores texts as fixed-width cells of code points, as wide as the longest one and at least 1.
// {"ab", "c"} becomes "<U2" with four code points, the last left at zero as padding.
Array text_array(const std::vector<std::string>& texts) {
  std::vector<std::u32string> wide;
  wide.reserve(texts.size());
  std::size_t width = 1;
  for (const auto& t : texts) {
    wide.push_back(base::text::to_u32(t));
    width = std::max(width, wide.back().size());
  }
  Array array{"<U" + std::to_string(width), {texts.size()}, false, {}};
  array.data.assign(texts.size() * width * kCodePointSize, '\0');
  for (std::size_t i = 0; i < wide.size(); ++i) {
    for (std::size_t j = 0; j < wide[i].size(); ++j) {
      const auto cp = static_cast<std::uint32_t>(wide[i][j]);
      std::memcpy(array.data.data() + (i * width + j) * kCodePointSize, &cp, kCodePointSize);
    }
  }
  return array;
}

std::vector<float> to_float32(const Array& array) { return to_floats<float>(array); }
std::vector<double> to_float64(const Array& array) { return to_floats<double>(array); }

// Inverse of text_array. Trailing NULs are removed as padding, so a text that itself ended in NUL
// comes back without it; NULs further inside are kept.
std::vector<std::string> to_texts(const Array& array) {
  if (array.shape.size() != 1) throw NpyError("liste de textes attendue");
  // Comes before the type check on purpose: write_cache stores an empty id list as an empty array
  // of reals, which would otherwise be rejected as not being text.
  if (array.shape[0] == 0) return {};
  const Dtype type = parse_descr(array.descr);
  if (type.kind != kKindText) throw NpyError("liste de textes attendue");
  const std::uint64_t n = array.shape[0];
  if (checked_mul(n, type.size) > array.data.size()) throw NpyError("tableau tronqué");
  const std::uint64_t width = type.size / kCodePointSize;
  std::vector<std::string> out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::u32string text;
    for (std::uint64_t j = 0; j < width; ++j) {
      std::uint32_t cp;
      std::memcpy(&cp, array.data.data() + (i * width + j) * kCodePointSize, sizeof cp);
      if (type.order == '>') cp = swap_bytes(cp);
      text.push_back(static_cast<char32_t>(cp));
    }
    while (!text.empty() && text.back() == U'\0') text.pop_back();
    out.push_back(base::text::to_utf8(text));
  }
  return out;
}

std::string encode_npy(const Array& array) {
  const Dtype type = parse_descr(array.descr);
  if (checked_mul(array.elements(), type.size) != array.data.size()) throw NpyError("forme et valeurs ne concordent pas");
  std::string header = "{'" + std::string(kKeyDescr) + "': '" + array.descr + "', '" + std::string(kKeyFortranOrder) +
                       "': " + (array.fortran_order ? "True" : "False") + ", '" + std::string(kKeyShape) +
                       "': " + shape_repr(array.shape) + ", }";
  // Counts the prelude, the dictionary and the final newline, so that the data starts on a
  // multiple of kHeaderAlign. With an alignment of 64, an unpadded length of 118 gets 10 spaces;
  // the outer modulo turns 64 into 0 when the length is already aligned.
  const std::size_t unpadded = kPreludeV1 + header.size() + 1;
  header.append((kHeaderAlign - unpadded % kHeaderAlign) % kHeaderAlign, ' ');
  header.push_back('\n');
  // The length field written below has only two bytes, low byte first.
  if (header.size() > std::numeric_limits<std::uint16_t>::max()) throw NpyError("en-tête trop long");
  std::string out(kMagic);
  out.push_back(static_cast<char>(kWriteMajor));
  out.push_back(static_cast<char>(kWriteMinor));
  out.push_back(static_cast<char>(header.size() & 0xff));
  out.push_back(static_cast<char>(header.size() >> 8));
  out += header;
  out += array.data;
  return out;
}

namespace {

// The header of .npy bytes and where its data begins.
std::pair<Array, std::uint64_t> decode_header(std::string_view bytes) {
  if (bytes.size() < kPreludeV1 || bytes.substr(0, kMagic.size()) != kMagic) throw NpyError("pas un tableau .npy");
  const auto major = static_cast<std::uint8_t>(bytes[kMagic.size()]);
  std::uint64_t header_length = 0;
  std::size_t prelude = 0;
  // Going through uint8_t matters where char is signed: a byte of 0x80 or more would otherwise
  // widen to a huge value and spoil the length.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[i])); };
  if (major == 1) {
    prelude = kPreludeV1;
    // Version 1 stores the header length in two bytes, versions 2 and 3 in four, all
    // little-endian.
    header_length = byte(8) | byte(9) << 8;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < kPreludeV2) throw NpyError("en-tête tronqué");
    prelude = kPreludeV2;
    header_length = byte(8) | byte(9) << 8 | byte(10) << 16 | byte(11) << 24;
  } else {
    throw NpyError("version de .npy inconnue");
  }
  // Must precede the data check below, whose subtraction would wrap around if the header ran past
  // the end.
  if (prelude + header_length > bytes.size()) throw NpyError("en-tête tronqué");
  Array array;
  HeaderParser(bytes.substr(prelude, header_length)).parse(array);
  const Dtype type = parse_descr(array.descr);
  const std::uint64_t size = checked_mul(array.elements(), type.size);
  // Both decoders rely on this check when they cut the data out of the bytes. Extra bytes after
  // the data are allowed, and the returned array's data is still empty.
  if (size > bytes.size() - prelude - header_length) throw NpyError("données tronquées");
  return {std::move(array), prelude + header_length};
}

// decode_npy of bytes it may keep: the data stays in their buffer.
Array decode_npy_owned(std::string&& bytes) {
  auto [array, start] = decode_header(bytes);
  const std::uint64_t size = checked_mul(array.elements(), parse_descr(array.descr).size);
  // Dropping the header and then any surplus reuses the member's buffer instead of allocating a
  // second one; decode_header has checked the size, so resize never lengthens it.
  bytes.erase(0, start);
  bytes.resize(size);
  array.data = std::move(bytes);
  // A structured binding is not moved implicitly on return, so without std::move the whole data
  // would be copied.
  return std::move(array);
}

}  // namespace

// Copies the data out, so the result does not depend on the caller's bytes staying alive.
Array decode_npy(std::string_view bytes) {
  auto [array, start] = decode_header(bytes);
  array.data.assign(bytes.substr(start, checked_mul(array.elements(), parse_descr(array.descr).size)));
  return std::move(array);
}

// Builds the whole archive in memory and returns its bytes, leaving the writing to the caller. The
// arrays are taken by value because each one's data is released once encoded.
std::string encode_npz(std::vector<std::pair<std::string, Array>> arrays) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) throw NpyError("archive impossible : " + zip_message(&error));
  // The archive writes its result back into the buffer source, which must outlive it.
  zip_source_keep(buffer.get());
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    // A failed open does not take over the reference added by zip_source_keep, so it is given back
    // here; the unique_ptr releases the other one.
    zip_source_free(buffer.get());
    throw NpyError("archive impossible : " + zip_message(&error));
  }
  zip_error_fini(&error);
  // libzip reads the members' bytes only when the archive is closed.
  std::vector<std::string> members;
  // libzip is handed pointers into these strings, so the vector must not reallocate while members
  // are added.
  members.reserve(arrays.size());
  for (auto& [name, array] : arrays) {
    members.push_back(encode_npy(array));
    array.data = std::string();  // the member holds the bytes from now on
    const std::string& bytes = members.back();
    zip_source_t* source = zip_source_buffer(archive.get(), bytes.data(), bytes.size(), 0);
    if (!source) throw NpyError(std::string("archive impossible : ") + zip_strerror(archive.get()));
    const std::string member = name + std::string(kMemberSuffix);
    const zip_int64_t index = zip_file_add(archive.get(), member.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    // zip_file_add takes ownership of the source only on success; after a failure it still has to
    // be freed here.
    if (index < 0) {
      zip_source_free(source);
      throw NpyError(std::string("archive impossible : ") + zip_strerror(archive.get()));
    }
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0)
      throw NpyError(std::string("archive impossible : ") + zip_strerror(archive.get()));
  }
  if (zip_close(archive.get()) != 0) throw NpyError(std::string("archive impossible : ") + zip_strerror(archive.get()));
  // A successful zip_close has already freed the archive, so the deleter must not run. After a
  // failed one the archive still exists and ZipCloser discards it.
  archive.release();

  zip_stat_t stat;
  zip_stat_init(&stat);
  // The finished archive now sits in the buffer source, which has to be opened like any other
  // source before it can be read.
  if (zip_source_stat(buffer.get(), &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE) || zip_source_open(buffer.get()) != 0)
    throw NpyError("archive illisible après écriture");
  std::string out(stat.size, '\0');
  const zip_int64_t got = zip_source_read(buffer.get(), out.data(), out.size());
  zip_source_close(buffer.get());
  if (got < 0 || static_cast<std::uint64_t>(got) != stat.size) throw NpyError("archive illisible après écriture");
  return out;
}

// Every requested name must be present and decodable; the first failure throws, so a caller never
// receives a partial set.
std::unordered_map<std::string, Array> read_npz(const std::filesystem::path& path, const std::vector<std::string>& names) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t error;
    // zip_open reports only an integer code, which is wrapped in an error object to obtain its
    // message.
    zip_error_init_with_code(&error, code);
    throw NpyError("archive illisible : " + zip_message(&error));
  }
  std::unordered_map<std::string, Array> out;
  for (const auto& name : names) {
    const std::string member = name + std::string(kMemberSuffix);
    const zip_int64_t index = zip_name_locate(archive.get(), member.c_str(), 0);
    if (index < 0) throw NpyError("tableau absent : " + name);
    zip_stat_t stat;
    zip_stat_init(&stat);
    // The declared size is bounded before the buffer is allocated from it, so a damaged entry
    // cannot demand an enormous allocation.
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE) ||
        stat.size > kMaxMemberBytes)
      throw NpyError("membre illisible : " + member);
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!file) throw NpyError("membre illisible : " + member);
    std::string bytes(stat.size, '\0');
    std::uint64_t done = 0;
    // zip_fread may deliver less than asked, hence the loop; reaching the end before the declared
    // size counts as an error.
    while (done < bytes.size()) {
      const zip_int64_t got = zip_fread(file.get(), bytes.data() + done, bytes.size() - done);
      if (got <= 0) throw NpyError("membre illisible : " + member);
      done += static_cast<std::uint64_t>(got);
    }
    // Reading to the end makes libzip check the member's CRC.
    char extra;
    // Both outcomes other than 0 are refused: a further byte means the member is longer than
    // declared, a negative result that reading failed.
    if (zip_fread(file.get(), &extra, 1) != 0) throw NpyError("membre illisible : " + member);
    out.emplace(name, decode_npy_owned(std::move(bytes)));
  }
  return out;
}

}  // namespace tessera::npz
