// The tag field model: the seven fields in ID3 frames, MP4 items and Vorbis comments, and
// Mixed In Key's marks (the files are opened and saved by tagfiles_open.cpp).
#include "tessera/tags/tagfiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <taglib/aifffile.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/copy_save.hpp"
#include "tessera/tags/tagfiles_internal.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace tessera::tagfiles {

TagError::TagError(const std::string& message, std::exception_ptr cause)
    : std::runtime_error(message), cause_(std::move(cause)) {}

using detail::Block;
using detail::Opened;

// ---------------------------------------------------------------------------------------
// Field model

namespace {

// The frame table is copied into strings once, so the reference returned stays valid after the
// call; an unknown field gives a reference to a shared empty text.
const std::string& id3_frame_of(std::string_view field) {
  static const std::vector<std::pair<std::string, std::string>> table = [] {
    std::vector<std::pair<std::string, std::string>> t;
    for (const auto& [f, id] : detail::kId3Frames) t.emplace_back(f, id);
    return t;
  }();
  for (const auto& [f, id] : table)
    if (f == field) return id;
  static const std::string none;
  return none;
}

// Field name to MP4 keys and to Vorbis names, the preferred name first.
const std::vector<std::pair<std::string, std::vector<std::string>>>& mp4_keys() {
  // Each literal is split after \xA9 because a hex escape takes in every hex digit behind it:
  // written in one piece, the A of ART would become part of the escape.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> keys = {
      {"artist", {"\xC2\xA9" "ART"}},
      {"title", {"\xC2\xA9" "nam"}},
      {"album", {"\xC2\xA9" "alb"}},
      {"year", {"\xC2\xA9" "day"}},
      {"genre", {"\xC2\xA9" "gen"}},
      {"label", {std::string(detail::MP4_LABEL)}},
      {"comment", {"\xC2\xA9" "cmt"}},
  };
  return keys;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& vorbis_keys() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> keys = {
      {"artist", {"artist"}},
      {"title", {"title"}},
      {"album", {"album"}},
      {"year", {"date", "year"}},
      {"genre", {"genre"}},
      {"label", {"organization", "label", "publisher"}},
      {"comment", {"comment", "description"}},
  };
  return keys;
}

TagLib::String tl(std::string_view s) { return TagLib::String(detail::sanitise(s), TagLib::String::UTF8); }

bool is_field(std::string_view name) {
  return std::find(FIELDS.begin(), FIELDS.end(), name) != FIELDS.end();
}

// Starting from all seven names lets read_fields and the check in write_fields use at() for a
// field the file does not hold.
Fields empty_fields() {
  Fields out;
  for (auto f : FIELDS) out.insert_or_assign(std::string(f), "");
  return out;
}

// Takes the first frame of each field; a missing frame, or one that is not a text frame, leaves
// the field empty. Comments need their own search, since several COMM frames can stand side by
// side and the first may be one of iTunes'.
Fields read_id3(TagLib::ID3v2::Tag& tag) {
  Fields out = empty_fields();
  const auto& map = tag.frameListMap();
  for (const auto& [field, id] : detail::kId3Frames) {
    auto it = map.find(TagLib::ByteVector(id.data(), static_cast<unsigned>(id.size())));
    if (it == map.end() || it->second.isEmpty()) continue;
    auto* frame = dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(it->second.front());
    if (!frame) continue;
    // Only the first value of a frame counts: an artist frame listing A and B reads as A.
    std::string value = detail::utf8(frame->fieldList().isEmpty() ? TagLib::String() : frame->fieldList().front());
    if (field == "year") value = detail::render_timestamp(value);
    out.insert_or_assign(std::string(field), value);
  }
  auto comments = map.find("COMM");
  if (comments != map.end()) {
    for (auto* frame : comments->second) {
      auto* c = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame);
      if (!c || detail::is_itunes_comment(detail::utf8(c->description()))) continue;
      out.insert_or_assign("comment", detail::utf8(c->text()));
      break;
    }
  }
  return out;
}

// The MP4 values of a key as texts; a freeform item may hold bytes.
std::optional<TagLib::StringList> mp4_values(const TagLib::MP4::Tag& tag, const std::string& key) {
  // Null means the key is absent, an empty list that it is there without a value; read_mp4 leaves
  // the field empty in both cases.
  TagLib::String k = tl(key);
  if (!tag.contains(k)) return std::nullopt;
  TagLib::MP4::Item item = tag.item(k);
  TagLib::StringList list = item.toStringList();
  if (list.isEmpty()) {
    for (const auto& bytes : item.toByteVectorList())
      list.append(TagLib::String(detail::sanitise(std::string(bytes.data(), bytes.size())), TagLib::String::UTF8));
  }
  return list;
}

Fields read_mp4(const Opened& opened) {
  const TagLib::MP4::Tag& tag = *opened.mp4();
  // The cast is unchecked, so `opened` must hold an MP4 file; read_block comes here for Block::mp4
  // only.
  auto& file = static_cast<TagLib::MP4::File&>(*opened.file);
  Fields out = empty_fields();
  for (const auto& [field, names] : mp4_keys()) {
    for (const auto& name : names) {
      if (!tag.contains(tl(name))) continue;
      if (name == detail::MP4_LABEL) {
        // Stored bytes are decoded here, invalid sequences replaced, as TagLib drops them.
        auto raw = detail::mp4_freeform_bytes(file, name);
        if (raw && !raw->empty()) {
          out.insert_or_assign(field, detail::sanitise(raw->front()));
          break;
        }
      }
      auto values = mp4_values(tag, name);
      if (values && !values->isEmpty()) {
        out.insert_or_assign(field, detail::first_text(*values));
        break;
      }
    }
  }
  return out;
}

// Vorbis names compare without regard to case; TagLib keeps them in upper case.
TagLib::String vorbis_name(std::string_view name) { return tl(name).upper(); }

Fields read_vorbis(const TagLib::Ogg::XiphComment& tag) {
  Fields out = empty_fields();
  const auto& map = tag.fieldListMap();
  for (const auto& [field, names] : vorbis_keys()) {
    // Names are tried in order until one has a value: with both DATE and YEAR present, the year
    // comes from DATE.
    for (const auto& name : names) {
      auto it = map.find(vorbis_name(name));
      if (it != map.end() && !it->second.isEmpty()) {
        out.insert_or_assign(field, detail::first_text(it->second));
        break;
      }
    }
  }
  return out;
}

Fields read_block(const Opened& opened) {
  switch (opened.block) {
    case Block::none: return empty_fields();
    case Block::id3: return read_id3(*opened.id3());
    case Block::mp4: return read_mp4(opened);
    case Block::vorbis: return read_vorbis(*opened.xiph());
  }
  return empty_fields();
}

// Removes a field's old frames before adding at most one new one, so repeated frames shrink to one
// and an empty value leaves none. The tag takes ownership of a frame passed to addFrame, so
// nothing is freed here.
void write_id3(TagLib::ID3v2::Tag& tag, const Fields& fields) {
  for (const auto& [field, value] : fields) {
    if (field == "comment") {
      // The frames iTunes keeps its gain and gapless data in stay as they are.
      for (auto* frame : TagLib::ID3v2::FrameList(tag.frameList("COMM"))) {
        auto* c = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame);
        // The loop walks a copy of the list because removeFrame changes the tag's own; `true` also
        // deletes the frame. A COMM frame of another class is removed too.
        if (!c || !detail::is_itunes_comment(detail::utf8(c->description()))) tag.removeFrame(frame, true);
      }
      if (!value.empty()) {
        auto* frame = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
        frame->setLanguage("eng");
        frame->setDescription(TagLib::String());
        frame->setText(tl(value));
        tag.addFrame(frame);
      }
      continue;
    }
    const std::string& id = id3_frame_of(field);
    TagLib::ByteVector id_bytes(id.data(), static_cast<unsigned>(id.size()));
    tag.removeFrames(id_bytes);
    if (!value.empty()) {
      auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id_bytes, TagLib::String::UTF8);
      frame->setText(tl(value));
      tag.addFrame(frame);
    }
  }
}

void write_mp4(TagLib::MP4::Tag& tag, const Fields& fields) {
  for (const auto& [field, value] : fields) {
    // Dereferenced without an end check: `fields` must come from kept_fields, which drops names
    // outside FIELDS, and the table has a row for each of those seven.
    const auto& names = std::find_if(mp4_keys().begin(), mp4_keys().end(),
                                     [&name = field](const auto& e) { return e.first == name; })->second;
    std::string target = names.front();
    for (const auto& n : names)
      if (tag.contains(tl(n))) {
        target = n;
        break;
      }
    for (const auto& n : names)
      if (tag.contains(tl(n))) tag.removeItem(tl(n));
    if (!value.empty()) {
      // The label's freeform item holds the UTF-8 bytes of the text, marked as UTF-8 data.
      TagLib::MP4::Item item{TagLib::StringList(tl(value))};
      if (target == detail::MP4_LABEL) item.setAtomDataType(TagLib::MP4::TypeUTF8);
      tag.setItem(tl(target), item);
    }
  }
}

void write_vorbis(TagLib::Ogg::XiphComment& tag, const Fields& fields) {
  for (const auto& [field, value] : fields) {
    const auto& names = std::find_if(vorbis_keys().begin(), vorbis_keys().end(),
                                     [&name = field](const auto& e) { return e.first == name; })->second;
    // The target has to be chosen before the removal below, which erases the evidence of the name
    // in use. A file with only YEAR gets its new year under YEAR, not DATE; one with LABEL and
    // PUBLISHER ends with a single LABEL.
    std::string target = names.front();
    for (const auto& n : names)
      if (tag.contains(vorbis_name(n))) {
        target = n;
        break;
      }
    for (const auto& n : names) tag.removeFields(vorbis_name(n));
    if (!value.empty()) tag.addField(vorbis_name(target), tl(value), true);
  }
}

// Brings a request to the form that is both written and later compared with the reread file. A
// value of white space alone becomes empty here, and so removes its field.
Fields kept_fields(const Fields& fields) {
  Fields kept;
  for (const auto& [name, value] : fields)
    if (is_field(name)) kept.insert_or_assign(name, detail::sanitise(base::text::strip(value)));
  return kept;
}

// Whether a field written with `value` reads back as `now` in this kind of block.
bool reads_back(Block block, std::string_view field, const std::string& value, const std::string& now) {
  std::string v = value;
  if (block == Block::id3) {
    // ID3 texts end at a NUL; a recording time reads in its rendered form, and version 2.3
    // keeps only the parts it has frames for (year, day and month, hour and minute).
    v = v.substr(0, v.find('\0'));
    // The year may come back shortened, but only to a prefix that still covers the first four
    // characters. For a rendered 2021-05-03, a reread 2021 passes and 20 fails; an empty value
    // accepts only an empty reread.
    if (field == "year") {
      v = detail::render_timestamp(v);
      return v.rfind(now, 0) == 0 && now.size() >= std::min<std::size_t>(v.size(), 4);
    }
  }
  // Trimmed again because `now` arrives trimmed and the cut at a NUL can expose a trailing space.
  return base::text::strip(v) == now;
}

}  // namespace

Fields read_fields(const fs::path& path) {
  Opened opened = detail::load(path);
  Fields raw = read_block(opened);
  Fields out;
  for (auto f : FIELDS) out.insert_or_assign(std::string(f), base::text::strip(raw.at(f)));
  return out;
}

// Loads the original first, so that a file that cannot be read or saved is refused before the
// copying starts. change_through_copy is then given two steps: the first writes the kept fields
// into the copy, the second compares the reread file with them. An exception from either step
// leaves as a TagError with the writing prefix.
void write_fields(const fs::path& path, const Fields& fields) {
  Fields kept = kept_fields(fields);
  // Counts the bytes of the values, not characters or field names: "Été" adds 5. The limit on the
  // file's growth starts from this sum.
  std::size_t new_bytes = 0;
  for (const auto& [name, value] : kept) new_bytes += value.size();
  // Set by the writing step and read by the checking step, since the comparison rules depend on
  // the kind of block written.
  Block written_block = Block::none;
  {
    Opened original = detail::load(path);  // its TagError passes through unchanged
    try {
      detail::check_savable(original);
    } catch (...) {
      detail::rethrow_as_tag_error("Écriture impossible : ");
    }
  }
  try {
    detail::change_through_copy(
        path, new_bytes,
        [&](Opened& copy) {
          copy.ensure_block();
          written_block = copy.block;
          switch (copy.block) {
            case Block::id3: {
              // Asked before write_id3 adds frames: version 2.4 is kept only for a tag that
              // already held some, and the new frames would blur that.
              int version = detail::id3_save_version(copy);
              write_id3(*copy.id3(), kept);
              copy.save(version);
              break;
            }
            case Block::mp4:
              write_mp4(*copy.mp4(), kept);
              copy.save();
              break;
            case Block::vorbis:
            case Block::none:
              write_vorbis(*copy.xiph(), kept);
              copy.save();
              break;
          }
        },
        [&](Opened& reread) {
          // Only the requested fields are compared, and one that was removed must read back empty.
          // A mismatch throws from inside the step, so it is reported like a failed save.
          Fields now = read_block(reread);
          for (const auto& [field, value] : kept) {
            if (!reads_back(written_block, field, value, base::text::strip(now.at(field))))
              throw std::runtime_error("le champ « " + field + " » ne se relit pas tel qu'écrit");
          }
        });
  } catch (...) {
    detail::rethrow_as_tag_error("Écriture impossible : ");
  }
}

std::pair<std::string, std::string> read_tags(const fs::path& path) {
  Fields f = read_fields(path);
  return {f.at("artist"), f.at("title")};
}

void write_tags(const fs::path& path, const std::string& artist, const std::string& title) {
  Fields f;
  f.insert_or_assign("artist", artist);
  f.insert_or_assign("title", title);
  write_fields(path, f);
}

DjMarks read_dj_tags(const fs::path& path) {
  DjMarks marks;
  // Optional so that the file can be opened inside the try and still be used after it.
  std::optional<Opened> opened;
  try {
    opened.emplace(detail::load(path));
  } catch (const TagError&) {
    return marks;
  }
  if (opened->block != Block::id3) return marks;
  TagLib::ID3v2::Tag* tag = opened->id3();
  std::string level;
  if (auto* frame = TagLib::ID3v2::UserTextIdentificationFrame::find(tag, "EnergyLevel")) {
    TagLib::StringList values = frame->fieldList();
    // The first element of the list is the description itself.
    if (values.size() > 1) level = detail::utf8(values[1]);
  }
  const auto& map = tag->frameListMap();
  auto key = map.find("TKEY");
  if (key != map.end() && !key->second.isEmpty()) {
    if (auto* frame = dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(key->second.front()))
      marks.key = detail::first_text(frame->fieldList());
  }
  // The test for an empty level is needed because all_of is true for an empty range.
  bool digits = !level.empty() && std::all_of(level.begin(), level.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    auto v = base::text::parse_digits(level);
    // The bound keeps the value within int: "7" gives 7, while "2000000000" gives 0, as does a
    // number that parse_digits gives no value for. "Energy 7" never gets here and leaves the
    // default 0.
    marks.energy = v && *v <= 1'000'000'000 ? static_cast<int>(*v) : 0;
  }
  return marks;
}

}  // namespace tessera::tagfiles
