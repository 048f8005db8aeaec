/*
 * Turns the bytes of a tagged binary file into a tree of Field records and back. Reading runs from
 * load() through Decoder, which yields nested Items, to to_fields(); writing goes the other way,
 * from to_entries() through Encoder to one atomic replacement of the target. In both directions
 * kind_of() picks the value's form from the tag, and a record's value is handled by recursion,
 * since it is itself a run of fields. A Decoder gathers state while it parses, so its version flag
 * can be judged only after parse() has returned.
 */
#include "zadidevi/serato/binfile.hpp"

#include <system_error>
#include <utility>

#include "base/fsutil.hpp"
#include "base/nesting.hpp"

namespace fs = std::filesystem;

namespace zadidevi::serato {

namespace {

constexpr std::size_t kHeaderSize = 8;  // tag, then the value length

enum class Kind { version, record, text, boolean, u16, u32, none };

// "vrsn" is matched whole because 'v' has no case below; for other tags the first letter alone
// decides, so "otrk" is a record, "tvcn" text and "brev" a boolean. Decoder and Encoder both rely
// on this mapping, so a change here alters reading and writing together.
Kind kind_of(std::string_view tag) {
  if (tag == "vrsn") return Kind::version;
  if (tag.empty()) return Kind::none;
  switch (tag[0]) {
    case 'o':
    case 'r':
      return Kind::record;
    case 'p':
    case 't':
      return Kind::text;
    case 'b':
      return Kind::boolean;
    case 's':
      return Kind::u16;
    case 'u':
      return Kind::u32;
    default:
      return Kind::none;
  }
}

// The caller must make sure that four bytes exist at `at`. Each byte goes through unsigned char
// first, because where char is signed a byte such as 0xFF would widen to 0xFFFFFFFF and spoil the
// higher bits. The bytes 00 00 01 02 give 258.
std::uint32_t read_u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24 & 0xFF));
  out.push_back(static_cast<char>(v >> 16 & 0xFF));
  out.push_back(static_cast<char>(v >> 8 & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Checks nothing itself: from_utf16be() has already ruled out lone surrogates, and a surrogate
// pair cannot exceed 0x10FFFF. For 0xE9 the two-byte branch gives 0xC0 | 3 and 0x80 | 0x29, that
// is C3 A9.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16BE to UTF-8; nothing for an odd length or an unpaired surrogate.
std::optional<std::string> from_utf16be(std::string_view b, std::string& fault) {
  if (b.size() % 2 != 0) {
    fault = "text of odd length " + std::to_string(b.size());
    return std::nullopt;
  }
  std::string out;
  // One byte per code unit is exact for ASCII and a lower bound otherwise; the string grows when
  // it has to.
  out.reserve(b.size() / 2);
  for (std::size_t i = 0; i < b.size(); i += 2) {
    std::uint32_t unit = static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])) << 8 |
                         static_cast<unsigned char>(b[i + 1]);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // The low half takes bytes i + 2 and i + 3, so a high surrogate in the last unit is refused
      // before they are read.
      if (i + 3 >= b.size()) {
        fault = "unpaired surrogate in text";
        return std::nullopt;
      }
      std::uint32_t low = static_cast<std::uint32_t>(static_cast<unsigned char>(b[i + 2])) << 8 |
                          static_cast<unsigned char>(b[i + 3]);
      if (low < 0xDC00 || low > 0xDFFF) {
        fault = "unpaired surrogate in text";
        return std::nullopt;
      }
      // Each half carries ten bits on top of the 0x10000 base: D83D DE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600.
      put_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      // Steps over the low half; the loop's own increment steps over the high one.
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      fault = "unpaired surrogate in text";
      return std::nullopt;
    } else {
      put_utf8(out, unit);
    }
  }
  return out;
}

// UTF-8 to UTF-16BE; throws InvalidValue for bytes that are not well-formed UTF-8.
std::string to_utf16be(std::string_view s) {
  std::string out;
  // A character never takes more than twice its UTF-8 size in UTF-16, so this reservation covers
  // the whole result.
  out.reserve(s.size() * 2);
  auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<char>(u >> 8));
    out.push_back(static_cast<char>(u & 0xFF));
  };
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    std::size_t more = 0;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // C0 and C1 are kept out of this range because they could only begin an overlong form of an
      // ASCII character.
      cp = c & 0x1Fu;
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0Fu;
      more = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07u;
      more = 3;
    } else {
      throw InvalidValue("text is not valid UTF-8");
    }
    for (std::size_t k = 1; k <= more; ++k) {
      if (i + k >= s.size()) throw InvalidValue("text is not valid UTF-8");
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) throw InvalidValue("text is not valid UTF-8");
      cp = cp << 6 | (cc & 0x3Fu);
    }
    // The lead byte's range does not settle these cases: E0 80 80 would be an overlong zero, ED A0
    // 80 the surrogate 0xD800, and F4 90 80 80 would give 0x110000, one past the last code point.
    if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      throw InvalidValue("text is not valid UTF-8");
    if (cp >= 0x10000) {
      // After the subtraction 20 bits remain, ten for each half: 0x1F600 becomes 0xF600, which
      // splits into D83D and DE00.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
    i += more + 1;
  }
  return out;
}

// Lives for one read. `name` is a view, so the string behind it must outlive the decoder.
struct Decoder {
  FileKind kind;
  std::string_view name;
  bool saw_version = false;
  std::size_t open_records = 0;  // records being decoded around the current field

  // For bad content. The type is an InvalidValue, so handlers of that type catch it, whereas the
  // error of file_fault() derives from Error directly and passes them by.
  [[noreturn]] void format_fault(const std::string& what) const {
    throw SeratoFormatError(std::string(name) + ": " + what);
  }
  [[noreturn]] void file_fault(const std::string& what) const {
    throw SeratoFileError(std::string(name) + ": " + what);
  }

  // Runs on the whole image and, by way of decode_value(), again on the value of each record, so
  // positions are relative to the slice it was given. An empty slice gives an empty list.
  std::vector<Item> parse(std::string_view b) {
    std::vector<Item> out;
    std::size_t pos = 0;
    while (pos < b.size()) {
      if (b.size() - pos < kHeaderSize) file_fault("file ends inside a field header");
      std::string_view tag = b.substr(pos, 4);
      // kind_of() looks no further than the first letter of most tags, so a stray byte later in
      // the tag has to be caught here.
      for (char c : tag)
        if (static_cast<unsigned char>(c) > 0x7F) format_fault("tag byte outside ASCII");
      std::size_t length = read_u32(b, pos + 4);
      pos += kHeaderSize;
      // A length past the end takes what remains; nothing is allocated from it.
      std::string_view value = b.substr(pos, std::min(length, b.size() - pos));
      // Advances by the bytes really taken, not by the stated length, which keeps `pos` within the
      // slice and the subtractions above from wrapping. In a 20-byte image whose first field
      // claims 100 bytes, the value is 12 bytes, `pos` becomes 20 and the loop ends.
      pos += value.size();
      out.push_back(entry(std::string(tag), decode_value(tag, value)));
    }
    return out;
  }

  Item decode_value(std::string_view tag, std::string_view v) {
    switch (kind_of(tag)) {
      case Kind::version: {
        std::string fault;
        auto text = from_utf16be(v, fault);
        if (!text) format_fault(fault);
        if (*text != version_of(kind)) format_fault("unexpected version '" + *text + "'");
        saw_version = true;
        return Item{*text};
      }
      case Kind::record: {
        // Checked before the count goes up, so at most kMaxDepth records can be open at once.
        // parse() and decode_value() call each other for each level, and the limit bounds the
        // stack that a deeply nested file can use.
        if (open_records >= base::nesting::kMaxDepth) {
          format_fault("records nest deeper than " + std::to_string(base::nesting::kMaxDepth) + " levels");
        }
        ++open_records;
        Item record{parse(v)};
        // Skipped when parse() throws, which does not matter: a fault ends the read, and the
        // decoder with it.
        --open_records;
        return record;
      }
      case Kind::text: {
        std::string fault;
        auto text = from_utf16be(v, fault);
        if (!text) format_fault(fault + " in field '" + std::string(tag) + "'");
        return Item{std::move(*text)};
      }
      case Kind::boolean:
        // The size test comes first because an empty value has no byte 0 to read.
        if (v.size() != 1 || static_cast<unsigned char>(v[0]) > 1)
          format_fault("field '" + std::string(tag) + "' is no boolean");
        return Item{v[0] == 1};
      case Kind::u16:
        if (v.size() != 2) file_fault("field '" + std::string(tag) + "' is not 2 bytes long");
        // The shift binds tighter than the |, so the bytes 01 02 give 258.
        return Item{std::int64_t{static_cast<unsigned char>(v[0])} << 8 | static_cast<unsigned char>(v[1])};
      case Kind::u32:
        if (v.size() != 4) file_fault("field '" + std::string(tag) + "' is not 4 bytes long");
        return Item{std::int64_t{read_u32(v, 0)}};
      case Kind::none:
        break;
    }
    // Reached for Kind::none alone, since the other cases return or throw. As format_fault() is
    // [[noreturn]], no return value is needed after it.
    format_fault("tag '" + std::string(tag) + "' has no known kind");
  }
};

struct Encoder {
  FileKind kind;

  // Appends to `out` and recurses for records, so children land directly behind their parent's
  // header without buffers in between. A throw leaves `out` half written, and encode_image() then
  // drops it.
  void encode(const std::vector<Item>& entries, std::string& out) const {
    for (const Item& e : entries) {
      const auto* pair = std::get_if<std::vector<Item>>(&e.value);
      if (!pair || pair->size() != 2) throw InvalidValue("an entry is not a (tag, value) pair");
      const auto* tag = std::get_if<std::string>(&(*pair)[0].value);
      if (!tag) throw InvalidValue("an entry's tag is no text");
      if (tag->size() != 4) throw InvalidValue("tag '" + *tag + "' is not four characters");
      for (char c : *tag)
        if (static_cast<unsigned char>(c) > 0x7F) throw InvalidValue("tag '" + *tag + "' is not ASCII");
      const auto& value = (*pair)[1].value;
      out.append(*tag);
      // The length is known only once the value is written, so four bytes are held open here and
      // filled in below. An index is kept rather than a pointer because `out` may reallocate as it
      // grows.
      std::size_t length_at = out.size();
      out.append(4, '\0');
      std::size_t start = out.size();
      // Always throws, so a pointer tested just before the call can be dereferenced on the lines
      // after it.
      auto wrong = [&] { throw InvalidValue("value of field '" + *tag + "' does not suit its tag"); };
      switch (kind_of(*tag)) {
        case Kind::version: {
          const auto* text = std::get_if<std::string>(&value);
          if (!text) wrong();
          if (*text != version_of(kind)) throw InvalidValue("unexpected version '" + *text + "'");
          out.append(to_utf16be(*text));
          break;
        }
        case Kind::record: {
          const auto* children = std::get_if<std::vector<Item>>(&value);
          if (!children) wrong();
          encode(*children, out);
          break;
        }
        case Kind::text: {
          const auto* text = std::get_if<std::string>(&value);
          if (!text) wrong();
          out.append(to_utf16be(*text));
          break;
        }
        case Kind::boolean: {
          const auto* flag = std::get_if<bool>(&value);
          if (!flag) wrong();
          out.push_back(*flag ? '\x01' : '\x00');
          break;
        }
        case Kind::u16: {
          const auto* n = std::get_if<std::int64_t>(&value);
          if (!n) wrong();
          // Without this check the two pushes below would keep the low 16 bits and turn 65536 into
          // 0.
          if (*n < 0 || *n > 0xFFFF) throw InvalidValue("value of field '" + *tag + "' is out of range");
          out.push_back(static_cast<char>(*n >> 8 & 0xFF));
          out.push_back(static_cast<char>(*n & 0xFF));
          break;
        }
        case Kind::u32: {
          const auto* n = std::get_if<std::int64_t>(&value);
          if (!n) wrong();
          if (*n < 0 || *n > 0xFFFFFFFFLL) throw InvalidValue("value of field '" + *tag + "' is out of range");
          put_u32(out, static_cast<std::uint32_t>(*n));
          break;
        }
        case Kind::none:
          throw InvalidValue("tag '" + *tag + "' has no known kind");
      }
      // For a record this counts the children's headers too: a single boolean child makes 8 + 1 =
      // 9.
      std::size_t length = out.size() - start;
      if (length > 0xFFFFFFFFu) throw InvalidValue("value of field '" + *tag + "' is too long");
      std::string len;
      put_u32(len, static_cast<std::uint32_t>(length));
      // Swaps four bytes for four, so nothing written after them moves.
      out.replace(length_at, 4, len);
    }
  }
};

std::string read_whole(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec))
    throw fs::filesystem_error("no such file", path, std::make_error_code(std::errc::no_such_file_or_directory));
  return base::fsutil::read_file(path);
}

std::vector<Field> load(FileKind kind, const fs::path& path) {
  const std::string bytes = read_whole(path);
  const std::string name = path.filename().string();
  // The decoder keeps a view of `name` and parses a view of `bytes`, so both locals must stay
  // alive until it is done.
  Decoder decoder{kind, name};
  std::vector<Item> entries = decoder.parse(bytes);
  if (!decoder.saw_version) throw SeratoFileError(name + ": the file holds no version field");
  // Faults from parse() stay outside this block because they already carry the file name. Here a
  // SeratoFormatError passes unchanged, and another Error from to_fields() is turned into one with
  // the name in front.
  try {
    return to_fields(entries);
  } catch (const SeratoFormatError&) {
    throw;
  } catch (const Error& e) {
    throw SeratoFormatError(name + ": " + e.what());
  }
}

void save(FileKind kind, const fs::path& path, const std::vector<Field>& fields) {
  // The whole image is built, every check passed, before the target is touched.
  const std::string image = encode_image(to_entries(fields), kind);
  base::fsutil::AtomicOptions options;
  options.create_parents = false;
  base::fsutil::write_atomically(path, image, options);
}

// Works in tandem with to_fields(): a list becomes child fields through it, which calls back here
// for each child, while a scalar is copied as it is.
Value value_of(const Item& item) {
  return std::visit(
      [](const auto& v) -> Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<Item>>)
          return to_fields(v);
        else
          return v;
      },
      item.value);
}

}  // namespace

// The result points into this field's own children, so it goes stale once they are changed or
// destroyed.
const Value* Field::get(std::string_view child_tag) const {
  const auto* children = std::get_if<std::vector<Field>>(&value);
  if (!children) return nullptr;
  for (const Field& child : *children)
    if (child.tag == child_tag) return &child.value;
  return nullptr;
}

std::string_view version_of(FileKind kind) { return kind == FileKind::database ? DATABASE_VERSION : CRATE_VERSION; }

// The items are pushed one by one because an initializer list would copy them instead of moving
// them.
Item entry(std::string tag, Item value) {
  std::vector<Item> pair;
  pair.reserve(2);
  pair.push_back(Item{std::move(tag)});
  pair.push_back(std::move(value));
  return Item{std::move(pair)};
}

// Checks the shape of the entries, not the tag's text: a tag of the wrong length or of no kind
// passes here and is refused when the fields are encoded.
std::vector<Field> to_fields(const std::vector<Item>& entries) {
  std::vector<Field> out;
  out.reserve(entries.size());
  for (const Item& e : entries) {
    const auto* pair = std::get_if<std::vector<Item>>(&e.value);
    if (!pair) throw TypeError("an entry is not a (tag, value) pair");
    if (pair->size() != 2)
      throw InvalidValue("an entry holds " + std::to_string(pair->size()) + " items instead of 2");
    const auto* tag = std::get_if<std::string>(&(*pair)[0].value);
    if (!tag) throw TypeError("an entry's tag is no text");
    out.emplace_back(*tag, value_of((*pair)[1]));
  }
  return out;
}

// Copies scalars and recurses into records, so the caller's tree stays usable after a save.
std::vector<Item> to_entries(const std::vector<Field>& fields) {
  std::vector<Item> out;
  out.reserve(fields.size());
  for (const Field& f : fields) {
    Item value = std::visit(
        [](const auto& v) -> Item {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::vector<Field>>)
            return Item{to_entries(v)};
          else
            return Item{v};
        },
        f.value);
    out.push_back(entry(f.tag, std::move(value)));
  }
  return out;
}

// Follows the same steps as load() but stops at the entries. They own copies of their text, so
// `bytes` may go away afterwards.
std::vector<Item> decode_image(std::string_view bytes, FileKind kind, std::string_view name) {
  Decoder decoder{kind, name};
  std::vector<Item> entries = decoder.parse(bytes);
  if (!decoder.saw_version) throw SeratoFileError(std::string(name) + ": the file holds no version field");
  return entries;
}

std::string encode_image(const std::vector<Item>& entries, FileKind kind) {
  std::string out;
  Encoder{kind}.encode(entries, out);
  return out;
}

std::vector<Field> read_database(const fs::path& path) { return load(FileKind::database, path); }

// The existence test comes before load(), which throws for a missing file. A crate that exists but
// cannot be decoded still throws instead of falling back to the defaults.
std::vector<Field> read_crate(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return new_crate_fields();
  return load(FileKind::crate, path);
}

void write_database(const fs::path& path, const std::vector<Field>& fields) { save(FileKind::database, path, fields); }

void write_crate(const fs::path& path, const std::vector<Field>& fields) {
  const std::string name = path.filename().string();
  // The length test guards the subtraction: for a shorter name size() - 6 would wrap and compare()
  // would throw out_of_range. The match is case-sensitive, so "a.CRATE" is refused.
  if (name.size() < 6 || name.compare(name.size() - 6, 6, ".crate") != 0)
    throw InvalidValue("a crate file's name must end in .crate: " + path.string());
  save(FileKind::crate, path, fields);
}

// The version field is required, since load() rejects a file without one. One "osrt" record
// follows, then an "ovct" record for each name in the list.
std::vector<Field> new_crate_fields() {
  std::vector<Field> fields;
  fields.emplace_back("vrsn", std::string(CRATE_VERSION));
  // A plain false would select the int constructor by promotion, and the encoder refuses an
  // integer under a "b" tag; Value(false) keeps it a boolean.
  fields.emplace_back("osrt", std::vector<Field>{Field("tvcn", "key"), Field("brev", Value(false))});
  for (const char* column : {"song", "playCount", "artist", "bpm", "key", "album", "length", "comment", "added"})
    fields.emplace_back("ovct", std::vector<Field>{Field("tvcn", column), Field("tvcw", "0")});
  return fields;
}

}  // namespace zadidevi::serato
