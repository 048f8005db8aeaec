// Named numeric arrays in NumPy's own file forms: one array per .npy member, several of
// them in an uncompressed .npz archive (a ZIP file). The sound index keeps its disk cache
// in this form so that the same file opens in NumPy. Every fact of the .npy layout (magic,
// header dictionary, element type strings) lives here and nowhere else.
// Callers: the sound-index cache (anlz_cache.cpp) and its tests.
// Thread-safety: pure functions; two writers of one archive path are not ordered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessera::npz {

// ---------------------------------------------------------------------------
// The .npy layout: magic, version, header length (16 bits little-endian in version 1,
// 32 bits in versions 2 and 3), then a Python dictionary literal with the keys 'descr',
// 'fortran_order' and 'shape', padded with blanks and one final line end so that the data
// starts on a multiple of kHeaderAlign bytes.
inline constexpr std::string_view kMagic{"\x93NUMPY", 6};
inline constexpr std::uint8_t kWriteMajor = 1;
inline constexpr std::uint8_t kWriteMinor = 0;
inline constexpr std::size_t kHeaderAlign = 64;
inline constexpr std::size_t kPreludeV1 = 10;  // magic, 2 version bytes, 16-bit length
inline constexpr std::size_t kPreludeV2 = 12;  // magic, 2 version bytes, 32-bit length
inline constexpr std::string_view kKeyDescr = "descr";
inline constexpr std::string_view kKeyFortranOrder = "fortran_order";
inline constexpr std::string_view kKeyShape = "shape";

// Element type strings ('descr'): byte order ('<' little, '>' big, '|' not applicable,
// '=' native), kind letter, element size in bytes; for texts the size counts code points
// of 4 bytes each ("<U12"). Kind 'O' marks stored Python objects, which are never loaded.
inline constexpr std::string_view kFloat32 = "<f4";
inline constexpr std::string_view kFloat64 = "<f8";
inline constexpr char kKindFloat = 'f';
inline constexpr char kKindText = 'U';
inline constexpr char kKindObject = 'O';
inline constexpr std::size_t kCodePointSize = 4;

// An archive member holds the array named N as "N.npy".
inline constexpr std::string_view kMemberSuffix = ".npy";

// A .npy text or .npz archive that cannot be read as the caller needs it.
struct NpyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One array: its element type string, shape, storage order and raw element bytes.
struct Array {
  std::string descr;
  std::vector<std::uint64_t> shape;
  bool fortran_order = false;
  std::string data;  // exactly elements() × element size bytes once decoded
  // The product of the shape's lengths (1 for a shape of no axis).
  std::uint64_t elements() const;
  bool operator==(const Array&) const = default;
};

// Little-endian 32-bit floats of the given shape; `values` must hold the shape's product.
Array float32_array(const std::vector<float>& values, std::vector<std::uint64_t> shape);
// Little-endian 64-bit floats of shape (n).
Array float64_array(const std::vector<double>& values);
// Fixed-width texts of shape (n), as wide as the longest in code points (at least one);
// shorter texts are padded with zero code points. Invalid UTF-8 bytes become U+FFFD.
Array text_array(const std::vector<std::string>& texts);

// The element values as floats of the wanted precision, in row-major order (a Fortran-order
// array is reordered). Accepts 4- and 8-byte floats of either byte order; throws NpyError
// for any other element type.
std::vector<float> to_float32(const Array& array);
std::vector<double> to_float64(const Array& array);
// The texts of a fixed-width text array of one axis, trailing zero code points removed.
// An empty array of any element type gives no text. Throws NpyError otherwise.
std::vector<std::string> to_texts(const Array& array);

// The .npy bytes of an array (version 1.0 header). Throws NpyError when the array's
// data does not match its shape.
std::string encode_npy(const Array& array);
// Reads .npy bytes, checking every length against the buffer. Throws NpyError for a bad
// magic or version, a header that is not the expected dictionary, an element type of
// stored objects, or data shorter than the shape requires (bytes past it are ignored).
Array decode_npy(std::string_view bytes);

// The bytes of an archive holding one uncompressed member "name.npy" per array, in order.
// Throws NpyError when the archive cannot be made.
std::string encode_npz(std::vector<std::pair<std::string, Array>> arrays);
// Reads the named arrays of the archive at `path`. Throws NpyError when the file cannot
// be opened as a ZIP archive, a name has no member, or a member is damaged.
std::unordered_map<std::string, Array> read_npz(const std::filesystem::path& path, const std::vector<std::string>& names);

}  // namespace tessera::npz
