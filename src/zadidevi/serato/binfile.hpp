// Serato's two tagged file kinds, the library database "database V2" and the crate files of
// "Subcrates": a whole file read into a tree of Field records and a tree written back as a
// whole file. The codec is this module's own; it hands a file over as nested (tag, value)
// entries, and to_fields / to_entries convert between that shape and Field trees.
// Called by the Serato library reader, writer and editor; the payload decoders of the
// per-file tags report malformed data with the same SeratoFormatError.
// Thread-safety: no state; any thread. Files are read whole and written by one atomic
// replacement (temporary sibling, then rename).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zadidevi/errors.hpp"

namespace zadidevi::serato {

// A malformed Serato file or tag. An InvalidValue, so a handler of invalid values catches it.
struct SeratoFormatError : InvalidValue {
  using InvalidValue::InvalidValue;
};

// A fault of a file's framing that no reader skips over (a file ending inside a field
// header, an integer of the wrong width, no version field): the whole read ends.
struct SeratoFileError : Error {
  using Error::Error;
};

// The version texts of the two kinds, compared and written exactly.
inline constexpr std::string_view DATABASE_VERSION = "2.0/Serato Scratch LIVE Database";
inline constexpr std::string_view CRATE_VERSION = "1.0/Serato ScratchLive Crate";

// Raw bytes held in a value; no tag kind of the files stores them, so a write refuses them.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

struct Field;
// Text (UTF-8 in memory, UTF-16BE on disk), an unsigned integer ("s" 16 bits, "u" 32 bits;
// held wide so that a value out of range is refused on writing, not wrapped), a boolean,
// bytes, or the child fields of a record.
using Value = std::variant<std::string, std::int64_t, bool, Bytes, std::vector<Field>>;

struct Field {
  std::string tag;
  Value value;

  Field() = default;
  Field(std::string name, Value content) : tag(std::move(name)), value(std::move(content)) {}
  Field(std::string name, const char* text) : tag(std::move(name)), value(std::string(text)) {}
  Field(std::string name, int number) : tag(std::move(name)), value(std::int64_t{number}) {}

  // The value of the first child whose tag equals `child_tag`; nothing when this field is
  // no record or has no such child.
  const Value* get(std::string_view child_tag) const;

  bool operator==(const Field&) const = default;
};

// Typed views of a value: null when it holds another kind.
inline const std::string* as_text(const Value* v) { return v ? std::get_if<std::string>(v) : nullptr; }
inline const std::int64_t* as_int(const Value* v) { return v ? std::get_if<std::int64_t>(v) : nullptr; }
inline const std::vector<Field>* as_record(const Value* v) {
  return v ? std::get_if<std::vector<Field>>(v) : nullptr;
}

// ---------------------------------------------------------------------------------------
// The codec's entry shape: a dynamic item, an entry being a list of exactly two items (the
// tag as text, then the value; a record's value a list of entries).

struct Item {
  std::variant<std::string, std::int64_t, bool, Bytes, std::vector<Item>> value;
  bool operator==(const Item&) const = default;
};
// The entry (tag, value) as an item.
Item entry(std::string tag, Item value);

// Field trees from entries, in order, to any depth. Throws InvalidValue for a list entry of
// another length than two, TypeError for an entry that is no list or whose tag is no text.
std::vector<Field> to_fields(const std::vector<Item>& entries);
// Entries from Field trees; checks nothing.
std::vector<Item> to_entries(const std::vector<Field>& fields);

// ---------------------------------------------------------------------------------------
// The byte format (big-endian): tag (4 ASCII bytes), value length N (u32), N value bytes.
// The kind follows the tag: "vrsn" text; first letter o/r record, p/t UTF-16BE text,
// b one byte 0/1, s u16, u u32; any other first letter has no kind.

enum class FileKind { database, crate };
std::string_view version_of(FileKind kind);

// The entries of a file image. `name` is the file name put before every fault's text.
// Throws SeratoFormatError "<name>: ..." (bad tag, bad boolean, bad UTF-16, wrong version
// text, records nested more than base::nesting::kMaxDepth levels) and SeratoFileError
// "<name>: ..." (truncated header, integer width, no version).
std::vector<Item> decode_image(std::string_view bytes, FileKind kind, std::string_view name);
// The image of `entries`. Throws InvalidValue for an entry the format cannot hold (tag not
// four ASCII characters or of no kind, value unsuited to the tag, integer out of range, a
// version text other than the kind's, text that is not UTF-8).
std::string encode_image(const std::vector<Item>& entries, FileKind kind);

// ---------------------------------------------------------------------------------------
// Files.

// The top-level fields of the database file at `path`, the version field included.
// A missing file: std::filesystem::filesystem_error (no such file) naming the path.
std::vector<Field> read_database(const std::filesystem::path& path);
// The same for a crate file; a missing file gives the fields of a new, empty crate.
std::vector<Field> read_crate(const std::filesystem::path& path);
// Writes `fields` (nothing added) as the whole file, by atomic replacement. Every check is
// made before the target is touched: a refused write (InvalidValue) leaves it as it was.
void write_database(const std::filesystem::path& path, const std::vector<Field>& fields);
// The same for a crate; `path` must end in ".crate" (InvalidValue otherwise).
void write_crate(const std::filesystem::path& path, const std::vector<Field>& fields);

// The fields that read_crate gives for a missing file.
std::vector<Field> new_crate_fields();

}  // namespace zadidevi::serato
