// The tag field model: opening audio files through TagLib, the seven fields in ID3 frames,
// MP4 items and Vorbis comments, Mixed In Key's marks, and saving through a copy.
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

namespace detail {

namespace {

// Field name to ID3 text frame; the comment lives in COMM frames and is handled apart.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kId3Frames = {{
    {"artist", "TPE1"},
    {"title", "TIT2"},
    {"album", "TALB"},
    {"year", "TDRC"},
    {"genre", "TCON"},
    {"label", "TPUB"},
}};

// How many leading bytes the format sniffing looks at (the first Ogg page's header packet
// lies well inside it).
constexpr std::size_t kSniffBytes = 4096;
constexpr std::size_t kId3HeaderSize = 10;

std::string system_message(int err, const fs::path& path) {
  return std::string(std::strerror(err)) + ": '" + path.string() + "'";
}

[[noreturn]] void unreadable(const std::string& message) {
  throw TagError("Fichier illisible : " + message,
                 std::make_exception_ptr(std::runtime_error(message)));
}

// Opens the file for TagLib. Its status is examined first so that a FIFO or a device
// named like audio is never opened (opening a FIFO for reading waits for a writer); the
// descriptor's own status is checked again, as the name may have been replaced meanwhile.
int open_regular(const fs::path& path, bool writable) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) unreadable(system_message(errno, path));
  if (S_ISDIR(st.st_mode)) unreadable(system_message(EISDIR, path));
  if (!S_ISREG(st.st_mode)) unreadable("ce n'est pas un fichier ordinaire : '" + path.string() + "'");
  int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) unreadable(system_message(errno, path));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    unreadable("ce n'est pas un fichier ordinaire : '" + path.string() + "'");
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The leading bytes of the file, past an ID3 tag that some containers carry in front.
std::string leading_bytes(int fd, bool& id3_in_front) {
  auto read_at = [fd](off_t offset, std::size_t n) {
    std::string out(n, '\0');
    ssize_t got = ::pread(fd, out.data(), n, offset);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
  };
  std::string head = read_at(0, kSniffBytes);
  id3_in_front = false;
  if (head.size() >= kId3HeaderSize && head.compare(0, 3, "ID3") == 0) {
    id3_in_front = true;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(head[i]) & 0x7f; };
    off_t size = (static_cast<off_t>(b(6)) << 21) | (b(7) << 14) | (b(8) << 7) | b(9);
    off_t skip = static_cast<off_t>(kId3HeaderSize) + size;
    if (static_cast<unsigned char>(head[5]) & 0x10) skip += static_cast<off_t>(kId3HeaderSize);
    head = read_at(skip, kSniffBytes);
  }
  return head;
}

std::optional<Format> format_by_content(const std::string& head, bool id3_in_front) {
  auto at = [&](std::size_t pos, std::string_view magic) {
    return head.size() >= pos + magic.size() && head.compare(pos, magic.size(), magic) == 0;
  };
  if (at(0, "fLaC")) return Format::flac;
  if (at(0, "OggS")) {
    if (head.find("OpusHead") != std::string::npos) return Format::ogg_opus;
    if (head.find("\x01vorbis") != std::string::npos) return Format::ogg_vorbis;
    return std::nullopt;
  }
  if (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"))) return Format::aiff;
  if (at(0, "RIFF") && at(8, "WAVE")) return Format::wav;
  if (at(4, "ftyp")) return Format::mp4;
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xff &&
      (static_cast<unsigned char>(head[1]) & 0xe0) == 0xe0)
    return Format::mpeg;
  if (id3_in_front) return Format::mpeg;
  return std::nullopt;
}

std::optional<Format> format_by_name(const fs::path& path) {
  std::string ext = base::text::lower(suffix_of(path.filename().string()));
  if (ext == ".mp3") return Format::mpeg;
  if (ext == ".m4a" || ext == ".mp4" || ext == ".m4b") return Format::mp4;
  if (ext == ".aif" || ext == ".aiff" || ext == ".aifc") return Format::aiff;
  if (ext == ".wav") return Format::wav;
  if (ext == ".flac") return Format::flac;
  if (ext == ".ogg" || ext == ".oga") return Format::ogg_vorbis;
  if (ext == ".opus") return Format::ogg_opus;
  return std::nullopt;
}

const char* format_name(Format f) {
  switch (f) {
    case Format::mpeg: return "MP3";
    case Format::aiff: return "AIFF";
    case Format::wav: return "WAV";
    case Format::mp4: return "MP4";
    case Format::flac: return "FLAC";
    case Format::ogg_vorbis: return "Ogg Vorbis";
    case Format::ogg_opus: return "Ogg Opus";
  }
  return "audio";
}

// Whether the opened file holds audio the library could make sense of: damaged or
// truncated files are refused before anything reads or writes their tags.
bool sound(Format f, TagLib::File& file) {
  if (!file.isValid()) return false;
  if (f == Format::mpeg) return static_cast<TagLib::MPEG::File&>(file).firstFrameOffset() >= 0;
  return file.audioProperties() != nullptr;
}

std::unique_ptr<TagLib::File> open_as(Format f, TagLib::IOStream* stream) {
  const auto style = TagLib::AudioProperties::Fast;
  auto* frames = TagLib::ID3v2::FrameFactory::instance();
  switch (f) {
    case Format::mpeg: return std::make_unique<TagLib::MPEG::File>(stream, frames, true, style);
    case Format::aiff: return std::make_unique<TagLib::RIFF::AIFF::File>(stream, true, style);
    case Format::wav: return std::make_unique<TagLib::RIFF::WAV::File>(stream, true, style);
    case Format::mp4: return std::make_unique<TagLib::MP4::File>(stream, true, style);
    case Format::flac: return std::make_unique<TagLib::FLAC::File>(stream, frames, true, style);
    case Format::ogg_vorbis: return std::make_unique<TagLib::Ogg::Vorbis::File>(stream, true, style);
    case Format::ogg_opus: return std::make_unique<TagLib::Ogg::Opus::File>(stream, true, style);
  }
  return nullptr;
}

}  // namespace

// TagLib names a new ID3 chunk of a WAV file "ID3 "; most other readers look for "id3 ",
// the name the chunk usually has, so the name is written that way (same size, same place).
static void lower_wav_id3_chunk(TagLib::File& file) {
  constexpr long kRiffHeader = 12;  // "RIFF", size, "WAVE"
  constexpr long kChunkHeader = 8;  // id, little-endian size
  long pos = kRiffHeader;
  const long end = file.length();
  while (pos + kChunkHeader <= end) {
    file.seek(pos);
    TagLib::ByteVector head = file.readBlock(kChunkHeader);
    if (head.size() < kChunkHeader) return;
    long size = static_cast<long>(head.toUInt(4, false));
    if (head.mid(0, 4) == "ID3 ") {
      file.seek(pos);
      file.writeBlock(TagLib::ByteVector("id3 ", 4));
      return;
    }
    pos += kChunkHeader + size + (size & 1);
  }
}

bool is_itunes_comment(std::string_view description) {
  static constexpr std::array<std::string_view, 3> kExact = {"iTunNORM", "iTunSMPB", "iTunPGAP"};
  static constexpr std::string_view kCddbPrefix = "iTunes_CDDB_";
  return std::find(kExact.begin(), kExact.end(), description) != kExact.end() ||
         description.substr(0, kCddbPrefix.size()) == kCddbPrefix;
}

std::string first_text(const TagLib::StringList& values) {
  if (values.isEmpty()) return "";
  return utf8(values.front());
}

base::fsutil::FileOps& file_ops() { return base::fsutil::save_ops(); }

std::string utf8(const TagLib::String& s) { return s.to8Bit(true); }

std::string sanitise(std::string_view s) {
  if (base::text::is_valid_utf8(s)) return std::string(s);
  return base::text::to_utf8(base::text::to_u32(s));
}

[[noreturn]] void rethrow_as_tag_error(std::string_view prefix) {
  std::exception_ptr cause = std::current_exception();
  std::string message;
  try {
    throw;
  } catch (const TagError& e) {
    message = e.what();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "erreur inconnue";
  }
  throw TagError(std::string(prefix) + message, cause);
}

std::string render_timestamp(std::string_view stored) {
  // Split at "-", "T", ":", "/", "." and at each run of white space.
  std::vector<std::string> parts(1);
  bool in_space = false;
  for (char32_t cp : base::text::to_u32(stored)) {
    if (base::text::is_space(cp)) {
      if (!in_space) parts.emplace_back();
      in_space = true;
      continue;
    }
    in_space = false;
    if (cp == U'-' || cp == U'T' || cp == U':' || cp == U'/' || cp == U'.')
      parts.emplace_back();
    else
      parts.back() += base::text::to_utf8(cp);
  }
  static constexpr std::array<const char*, 6> kLeads = {"", "-", "-", " ", ":", ":"};
  std::string out;
  for (std::size_t i = 0; i < parts.size() && i < kLeads.size(); ++i) {
    auto value = base::text::parse_int(parts[i]);
    if (!value || *value < 0) break;
    std::string digits = std::to_string(*value);
    std::size_t width = i == 0 ? 4 : 2;
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    out += kLeads[i];
    out += digits;
  }
  return out;
}

Opened load(const fs::path& path, bool writable) {
  Opened opened;
  int fd = open_regular(path, writable);
  opened.stream = std::make_unique<GuardedStream>(fd, path.string(), !writable);
  bool id3_in_front = false;
  std::string head = leading_bytes(fd, id3_in_front);
  std::optional<Format> by_content = format_by_content(head, id3_in_front);
  std::optional<Format> by_name = format_by_name(path);
  std::optional<Format> format = by_content ? by_content : by_name;
  if (!format) throw TagError("Format audio non pris en charge.");

  opened.format = *format;
  try {
    opened.file = open_as(*format, opened.stream.get());
  } catch (...) {
    rethrow_as_tag_error("Fichier illisible : ");
  }
  if (!opened.file || !opened.file->isOpen())
    unreadable(system_message(EACCES, path));
  if (!sound(*format, *opened.file))
    unreadable(std::string("contenu ") + format_name(*format) + " endommagé ou tronqué");

  switch (*format) {
    case Format::mpeg: {
      auto& f = static_cast<TagLib::MPEG::File&>(*opened.file);
      opened.had_id3v1 = f.hasID3v1Tag();
      if (f.hasID3v2Tag()) {
        opened.block = Block::id3;
        opened.id3_version = static_cast<int>(f.ID3v2Tag()->header()->majorVersion());
      } else if (f.hasID3v1Tag()) {
        // An ID3 version 1 tag alone is read as version 2 frames and saved as 2.3.
        opened.block = Block::id3;
        opened.id3_version = 1;
        TagLib::Tag::duplicate(f.ID3v1Tag(), f.ID3v2Tag(true), true);
      }
      break;
    }
    case Format::aiff: {
      auto& f = static_cast<TagLib::RIFF::AIFF::File&>(*opened.file);
      if (f.hasID3v2Tag()) {
        opened.block = Block::id3;
        opened.id3_version = static_cast<int>(f.tag()->header()->majorVersion());
      }
      break;
    }
    case Format::wav: {
      auto& f = static_cast<TagLib::RIFF::WAV::File&>(*opened.file);
      if (f.hasID3v2Tag()) {
        opened.block = Block::id3;
        opened.id3_version = static_cast<int>(f.ID3v2Tag()->header()->majorVersion());
      }
      break;
    }
    case Format::mp4:
      if (static_cast<TagLib::MP4::File&>(*opened.file).hasMP4Tag()) opened.block = Block::mp4;
      break;
    case Format::flac:
      if (static_cast<TagLib::FLAC::File&>(*opened.file).hasXiphComment()) opened.block = Block::vorbis;
      break;
    case Format::ogg_vorbis:
    case Format::ogg_opus:
      // The comment header is mandatory in both.
      opened.block = Block::vorbis;
      break;
  }
  return opened;
}

void Opened::ensure_block() {
  if (block != Block::none) return;
  switch (format) {
    case Format::mpeg:
      static_cast<TagLib::MPEG::File&>(*file).ID3v2Tag(true);
      block = Block::id3;
      break;
    case Format::aiff:
    case Format::wav:
      block = Block::id3;
      break;
    case Format::mp4:
      block = Block::mp4;
      break;
    case Format::flac:
      static_cast<TagLib::FLAC::File&>(*file).xiphComment(true);
      block = Block::vorbis;
      break;
    case Format::ogg_vorbis:
    case Format::ogg_opus:
      block = Block::vorbis;
      break;
  }
  id3_version = 4;  // a new ID3 tag reports version 2.4
}

TagLib::ID3v2::Tag* Opened::id3() const {
  if (block != Block::id3) return nullptr;
  switch (format) {
    case Format::mpeg: return static_cast<TagLib::MPEG::File&>(*file).ID3v2Tag(true);
    case Format::aiff: return static_cast<TagLib::RIFF::AIFF::File&>(*file).tag();
    case Format::wav: return static_cast<TagLib::RIFF::WAV::File&>(*file).ID3v2Tag();
    default: return nullptr;
  }
}

TagLib::MP4::Tag* Opened::mp4() const {
  if (block != Block::mp4) return nullptr;
  return static_cast<TagLib::MP4::File&>(*file).tag();
}

TagLib::Ogg::XiphComment* Opened::xiph() const {
  if (block != Block::vorbis) return nullptr;
  switch (format) {
    case Format::flac: return static_cast<TagLib::FLAC::File&>(*file).xiphComment(true);
    case Format::ogg_vorbis: return static_cast<TagLib::Ogg::Vorbis::File&>(*file).tag();
    case Format::ogg_opus: return static_cast<TagLib::Ogg::Opus::File&>(*file).tag();
    default: return nullptr;
  }
}

TagLib::FLAC::File* Opened::flac() const {
  return format == Format::flac ? static_cast<TagLib::FLAC::File*>(file.get()) : nullptr;
}

void Opened::save(int id3_major) {
  const auto version = id3_major == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4;
  bool ok = false;
  switch (format) {
    case Format::mpeg: {
      auto& f = static_cast<TagLib::MPEG::File&>(*file);
      int tags = TagLib::MPEG::File::ID3v2;
      if (had_id3v1 && block == Block::id3) {
        // Keep a version 1 tag in step with the version 2 tag it shadows.
        TagLib::Tag::duplicate(f.ID3v2Tag(true), f.ID3v1Tag(true), true);
        tags |= TagLib::MPEG::File::ID3v1;
      }
      ok = f.save(tags, TagLib::File::StripNone, version, TagLib::File::DoNotDuplicate);
      break;
    }
    case Format::aiff:
      ok = static_cast<TagLib::RIFF::AIFF::File&>(*file).save(version);
      break;
    case Format::wav:
      ok = static_cast<TagLib::RIFF::WAV::File&>(*file).save(TagLib::RIFF::WAV::File::AllTags,
                                                             TagLib::File::StripNone, version);
      if (ok) lower_wav_id3_chunk(*file);
      break;
    default:
      ok = file->save();
      break;
  }
  if (!ok) throw std::runtime_error("la bibliothèque de tags n'a pas pu enregistrer le fichier");
}

int id3_save_version(const Opened& opened) {
  TagLib::ID3v2::Tag* tag = opened.id3();
  bool has_frame = tag != nullptr && !tag->frameList().isEmpty();
  return opened.id3_version == 4 && has_frame ? 4 : 3;
}

void change_through_copy(const fs::path& path, std::size_t new_tag_bytes,
                         const std::function<void(Opened& copy)>& change,
                         const std::function<void(Opened& reread)>& check) {
  base::fsutil::save_through_copy(
      path,
      [&](const fs::path& copy) {
        Opened opened = load(copy, true);
        opened.stream->set_limit(opened.stream->length() + static_cast<long long>(new_tag_bytes) +
                                 SAVE_GROWTH_MARGIN);
        change(opened);
      },
      [&](const fs::path& copy) {
        Opened reread = load(copy);
        if (check) check(reread);
      });
}

}  // namespace detail

using detail::Block;
using detail::Opened;

// ---------------------------------------------------------------------------------------
// Field model

namespace {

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

Fields empty_fields() {
  Fields out;
  for (auto f : FIELDS) out.insert_or_assign(std::string(f), "");
  return out;
}

Fields read_id3(TagLib::ID3v2::Tag& tag) {
  Fields out = empty_fields();
  const auto& map = tag.frameListMap();
  for (const auto& [field, id] : detail::kId3Frames) {
    auto it = map.find(TagLib::ByteVector(id.data(), static_cast<unsigned>(id.size())));
    if (it == map.end() || it->second.isEmpty()) continue;
    auto* frame = dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(it->second.front());
    if (!frame) continue;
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

void write_id3(TagLib::ID3v2::Tag& tag, const Fields& fields) {
  for (const auto& [field, value] : fields) {
    if (field == "comment") {
      // The frames iTunes keeps its gain and gapless data in stay as they are.
      for (auto* frame : TagLib::ID3v2::FrameList(tag.frameList("COMM"))) {
        auto* c = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame);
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
    if (field == "year") {
      v = detail::render_timestamp(v);
      return v.rfind(now, 0) == 0 && now.size() >= std::min<std::size_t>(v.size(), 4);
    }
  }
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

void write_fields(const fs::path& path, const Fields& fields) {
  Fields kept = kept_fields(fields);
  std::size_t new_bytes = 0;
  for (const auto& [name, value] : kept) new_bytes += value.size();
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
  bool digits = !level.empty() && std::all_of(level.begin(), level.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    auto v = base::text::parse_digits(level);
    marks.energy = v && *v <= 1'000'000'000 ? static_cast<int>(*v) : 0;
  }
  return marks;
}

}  // namespace tessera::tagfiles
