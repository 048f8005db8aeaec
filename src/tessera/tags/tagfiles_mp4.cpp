// The MP4 item list as the file lays it out, read box by box on top of TagLib: the order of
// the items (TagLib keeps them sorted) and the raw bytes of freeform items (TagLib gives
// up on bytes that are not UTF-8).
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>

#include <algorithm>
#include <optional>

#include "tessera/tags/tagfiles_internal.hpp"

namespace tessera::tagfiles::detail {

namespace {

// MP4 boxes: a 32-bit big-endian size (1: a 64-bit size follows the type), a four-byte
// type; "meta" carries four bytes of version and flags before its children.
constexpr unsigned kBoxHeader = 8;
constexpr unsigned kFullBoxExtra = 4;

struct Box {
  long long offset = 0;
  long long size = 0;
  unsigned header = kBoxHeader;
  TagLib::ByteVector type;
};

// The child boxes of the byte range [begin, end) of the file.
std::vector<Box> child_boxes(TagLib::File& file, long long begin, long long end) {
  std::vector<Box> out;
  long long pos = begin;
  while (pos + kBoxHeader <= end) {
    file.seek(static_cast<long>(pos));
    TagLib::ByteVector head = file.readBlock(16);
    if (head.size() < kBoxHeader) break;
    Box box;
    box.offset = pos;
    box.size = head.toUInt(0, true);
    box.type = head.mid(4, 4);
    if (box.size == 1 && head.size() >= 16) {
      box.size = head.toLongLong(8, true);
      box.header = 16;
    } else if (box.size == 0) {
      box.size = end - pos;
    }
    if (box.size < box.header || pos + box.size > end) break;
    out.push_back(box);
    pos += box.size;
  }
  return out;
}

std::optional<Box> find_child(TagLib::File& file, const Box& parent, const char* type, unsigned extra = 0) {
  for (const auto& box : child_boxes(file, parent.offset + parent.header + extra, parent.offset + parent.size))
    if (box.type == type) return box;
  return std::nullopt;
}

std::string read_bytes(TagLib::File& file, long long offset, long long size) {
  if (size <= 0) return "";
  file.seek(static_cast<long>(offset));
  TagLib::ByteVector bytes = file.readBlock(static_cast<unsigned long>(size));
  return std::string(bytes.data(), bytes.size());
}

// The item boxes of moov/udta/meta/ilst.
std::vector<Box> item_boxes(TagLib::File& file) {
  Box whole;
  whole.size = file.length();
  whole.header = 0;
  std::optional<Box> moov = find_child(file, whole, "moov");
  std::optional<Box> udta = moov ? find_child(file, *moov, "udta") : std::nullopt;
  std::optional<Box> meta = udta ? find_child(file, *udta, "meta") : std::nullopt;
  std::optional<Box> ilst = meta ? find_child(file, *meta, "ilst", kFullBoxExtra) : std::nullopt;
  if (!ilst) return {};
  return child_boxes(file, ilst->offset + ilst->header, ilst->offset + ilst->size);
}

// The "----:mean:name" key of a freeform item box, and the payloads of its "data" boxes
// (past their type and locale words).
constexpr long long kDataPrefix = 8;
std::string freeform_key(TagLib::File& file, const Box& item, std::vector<std::string>* payloads) {
  std::string mean;
  std::string name;
  for (const auto& part : child_boxes(file, item.offset + item.header, item.offset + item.size)) {
    long long body = part.offset + part.header;
    long long body_size = part.size - part.header;
    if (part.type == "mean" || part.type == "name") {
      (part.type == "mean" ? mean : name) = read_bytes(file, body + kFullBoxExtra, body_size - kFullBoxExtra);
    } else if (part.type == "data" && payloads) {
      payloads->push_back(read_bytes(file, body + kDataPrefix, body_size - kDataPrefix));
    }
  }
  return "----:" + sanitise(mean) + ":" + sanitise(name);
}

}  // namespace

std::vector<TagLib::String> mp4_keys_in_file_order(TagLib::MP4::File& file, const TagLib::MP4::Tag& tag) {
  std::vector<TagLib::String> keys;
  for (const auto& item : item_boxes(file)) {
    if (item.type == "----")
      keys.push_back(TagLib::String(freeform_key(file, item, nullptr), TagLib::String::UTF8));
    else
      keys.push_back(TagLib::String(item.type, TagLib::String::Latin1));
  }
  std::vector<TagLib::String> ordered;
  for (const auto& key : keys)
    if (tag.contains(key) && std::find(ordered.begin(), ordered.end(), key) == ordered.end()) ordered.push_back(key);
  for (const auto& [key, item] : tag.itemMap())
    if (std::find(ordered.begin(), ordered.end(), key) == ordered.end()) ordered.push_back(key);
  return ordered;
}

std::optional<std::vector<std::string>> mp4_freeform_bytes(TagLib::MP4::File& file, std::string_view key) {
  for (const auto& item : item_boxes(file)) {
    if (item.type != "----") continue;
    std::vector<std::string> payloads;
    if (freeform_key(file, item, &payloads) == key) return payloads;
  }
  return std::nullopt;
}

}  // namespace tessera::tagfiles::detail
