// Opening audio files through TagLib: the format told by name and content, the tag block
// of each kind, the ID3 texts as stored, and saving through a copy.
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

namespace detail {

namespace {

// How many leading bytes the format sniffing looks at (the first Ogg page's header packet
// lies well inside it).
constexpr std::size_t kSniffBytes = 4096;
// Length of an ID3v2 header, and also of the footer that may close the tag.
constexpr std::size_t kId3HeaderSize = 10;

std::string system_message(int err, const fs::path& path) {
  return std::string(std::strerror(err)) + ": '" + path.string() + "'";
}

// The cause holds the bare message without the prefix, for callers that want the underlying
// reason. Being noreturn, it can end a branch of a function that must return a value.
[[noreturn]] void unreadable(const std::string& message) {
  throw TagError("Fichier illisible : " + message,
                 std::make_exception_ptr(std::runtime_error(message)));
}

// Opens the file for TagLib. Its status is examined first so that a FIFO or a device
// named like audio is never opened (opening a FIFO for reading waits for a writer); the
// descriptor's own status is checked again, as the name may have been replaced meanwhile.
int open_regular(const fs::path& path, bool writable) {
  // stat follows links, so a link to a regular file is accepted.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) unreadable(system_message(errno, path));
  // A successful stat leaves no useful errno, so the directory case supplies EISDIR to get the
  // system's own wording.
  if (S_ISDIR(st.st_mode)) unreadable(system_message(EISDIR, path));
  if (!S_ISREG(st.st_mode)) unreadable("ce n'est pas un fichier ordinaire : '" + path.string() + "'");
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the stat. O_NOCTTY
  // stops a terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of
  // programs started later.
  int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) unreadable(system_message(errno, path));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    unreadable("ce n'est pas un fichier ordinaire : '" + path.string() + "'");
  }
  // Non-blocking mode was wanted for the open alone, so it is switched off before the descriptor
  // is handed on.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The leading bytes of the file, past an ID3 tag that some containers carry in front.
std::string leading_bytes(int fd, bool& id3_in_front) {
  // pread leaves the file position alone, which matters because the stream made in load uses the
  // same descriptor. A failed read gives an empty string and a short one a shorter string.
  auto read_at = [fd](off_t offset, std::size_t n) {
    std::string out(n, '\0');
    ssize_t got = ::pread(fd, out.data(), n, offset);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
  };
  std::string head = read_at(0, kSniffBytes);
  id3_in_front = false;
  // The length test comes first because bytes 5 to 9 are read below.
  if (head.size() >= kId3HeaderSize && head.compare(0, 3, "ID3") == 0) {
    id3_in_front = true;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(head[i]) & 0x7f; };
    // The tag size is stored as four bytes of seven bits each. Bytes 0, 0, 2, 1 give 2 * 128 + 1 =
    // 257, and with the header 267 bytes are skipped.
    off_t size = (static_cast<off_t>(b(6)) << 21) | (b(7) << 14) | (b(8) << 7) | b(9);
    off_t skip = static_cast<off_t>(kId3HeaderSize) + size;
    // Flag 0x10 announces a footer, which the stored size leaves out. The example above then skips
    // 277 bytes.
    if (static_cast<unsigned char>(head[5]) & 0x10) skip += static_cast<off_t>(kId3HeaderSize);
    // If the tag claims to reach past the end of the file, this read is empty and
    // format_by_content falls back on id3_in_front.
    head = read_at(skip, kSniffBytes);
  }
  return head;
}

std::optional<Format> format_by_content(const std::string& head, bool id3_in_front) {
  // The size is tested before compare, which throws when the position lies beyond the end of the
  // string.
  auto at = [&](std::size_t pos, std::string_view magic) {
    return head.size() >= pos + magic.size() && head.compare(pos, magic.size(), magic) == 0;
  };
  // Container signatures come before the ID3 fallback at the end, so a FLAC file with an ID3 tag
  // in front is still told as FLAC.
  if (at(0, "fLaC")) return Format::flac;
  if (at(0, "OggS")) {
    // Both codecs share the "OggS" page mark, so the codec's own header packet decides. With
    // neither found the result is empty and load turns to the file name.
    if (head.find("OpusHead") != std::string::npos) return Format::ogg_opus;
    if (head.find("\x01vorbis") != std::string::npos) return Format::ogg_vorbis;
    return std::nullopt;
  }
  // A four-byte size sits between the container mark and the form type, hence position 8.
  if (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"))) return Format::aiff;
  if (at(0, "RIFF") && at(8, "WAVE")) return Format::wav;
  if (at(4, "ftyp")) return Format::mp4;
  // An MPEG frame starts with eleven set bits: 0xFF, then a byte whose top three bits are set,
  // such as 0xFB. So short a pattern is weak evidence, which is why the longer signatures are
  // tried first.
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xff &&
      (static_cast<unsigned char>(head[1]) & 0xe0) == 0xe0)
    return Format::mpeg;
  // Padding or stray bytes may separate the tag from the first frame. An ID3 tag with no known
  // container behind it is therefore taken as MP3.
  if (id3_in_front) return Format::mpeg;
  return std::nullopt;
}

// Used by load only when the content tells nothing. ".ogg" and ".oga" are taken as Vorbis here,
// while Opus content under those names is caught earlier by its header.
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
  // MPEG files are judged by whether a first frame was found, because a file of other data can
  // still open as MPEG. The other formats must have yielded audio properties.
  if (!file.isValid()) return false;
  if (f == Format::mpeg) return static_cast<TagLib::MPEG::File&>(file).firstFrameOffset() >= 0;
  return file.audioProperties() != nullptr;
}

// TagLib does not take ownership of the stream, so it must outlive the returned file. Opened holds
// both.
std::unique_ptr<TagLib::File> open_as(Format f, TagLib::IOStream* stream) {
  // The fast style reads little of the audio. The properties must still be asked for (the true
  // arguments below), since the check in sound refuses most formats without them.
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
  // Walks the chunks from the first one after the RIFF header and stops at the first "ID3 " chunk,
  // or when no full chunk header fits any more.
  while (pos + kChunkHeader <= end) {
    file.seek(pos);
    TagLib::ByteVector head = file.readBlock(kChunkHeader);
    if (head.size() < kChunkHeader) return;
    long size = static_cast<long>(head.toUInt(4, false));
    if (head.mid(0, 4) == "ID3 ") {
      file.seek(pos);
      // Four bytes replace four bytes in place, so sizes and offsets in the file stay valid.
      file.writeBlock(TagLib::ByteVector("id3 ", 4));
      return;
    }
    // Chunks are padded to an even length and the stored size leaves the pad byte out: a size of 5
    // moves on by 8 + 5 + 1 = 14.
    pos += kChunkHeader + size + (size & 1);
  }
}

// Case counts here. The CDDB names are matched by prefix because they carry a varying ending, as
// in "iTunes_CDDB_1". substr copes with a description shorter than the prefix.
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

// Valid text comes back unchanged. Anything else goes through code points and back, so the result
// can be used as UTF-8 in keys.
std::string sanitise(std::string_view s) {
  if (base::text::is_valid_utf8(s)) return std::string(s);
  return base::text::to_utf8(base::text::to_u32(s));
}

// Call it only from inside a catch block: it rethrows the current exception to read its text, and
// with none active that ends the program. Prefixes add up when a TagError is wrapped again, and
// the original stays attached as the cause.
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
  // Marks a run of white space, so that several blanks in a row split once. Each punctuation
  // separator splits by itself.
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
  // What goes before each part: year, month, day, hour, minute, second. "2021-3-4T5:06" splits
  // into 2021, 3, 4, 5 and 06 and becomes "2021-03-04 05:06".
  static constexpr std::array<const char*, 6> kLeads = {"", "-", "-", " ", ":", ":"};
  std::string out;
  // Parts beyond the sixth, such as fractions of a second, are dropped.
  for (std::size_t i = 0; i < parts.size() && i < kLeads.size(); ++i) {
    auto value = base::text::parse_int(parts[i]);
    // The first part that is not a number ends the result, and what was built before it is kept.
    if (!value || *value < 0) break;
    std::string digits = std::to_string(*value);
    std::size_t width = i == 0 ? 4 : 2;
    // Short numbers are padded, so year 99 becomes "0099". Longer ones are not cut.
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
  // The content wins over the name, so a FLAC file named ".mp3" is opened as FLAC.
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
  // Refused here, before any tag is looked at, so that callers do not get a damaged file to edit.
  if (!sound(*format, *opened.file))
    unreadable(std::string("contenu ") + format_name(*format) + " endommagé ou tronqué");

  switch (*format) {
    case Format::mpeg: {
      auto& f = static_cast<TagLib::MPEG::File&>(*opened.file);
      // Remembered so that save can bring the version 1 tag into line with the edited version 2
      // tag.
      opened.had_id3v1 = f.hasID3v1Tag();
      if (f.hasID3v2Tag()) {
        opened.block = Block::id3;
        opened.id3_version = static_cast<int>(f.ID3v2Tag()->header()->majorVersion());
      } else if (f.hasID3v1Tag()) {
        // An ID3 version 1 tag alone is read as version 2 frames and saved as 2.3.
        opened.block = Block::id3;
        opened.id3_version = 1;
        // Passing true to ID3v2Tag creates the missing tag. This happens in memory, and the file
        // on disk changes only with a save.
        TagLib::Tag::duplicate(f.ID3v1Tag(), f.ID3v2Tag(true), true);
      }
      break;
    }
    case Format::aiff: {
      auto& f = static_cast<TagLib::RIFF::AIFF::File&>(*opened.file);
      // TagLib hands out a tag object even when the file has none, so the presence of the chunk is
      // asked for explicitly. The WAV case below does the same.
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

// Does nothing when a block exists, so the version read from the file is kept. For AIFF, WAV, MP4
// and Ogg it is enough to set the kind, while MPEG and FLAC need the tag created.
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

// Null unless the block is ID3, so a file without tags gives null until ensure_block has run. mp4
// and xiph follow the same rule for their kinds.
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

// Depends on the format alone, so it works even when the file has no comment block.
TagLib::FLAC::File* Opened::flac() const {
  return format == Format::flac ? static_cast<TagLib::FLAC::File*>(file.get()) : nullptr;
}

void Opened::save(int id3_major) {
  // Any value other than 3 means version 2.4.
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
      // StripNone leaves tag kinds not named in the mask in the file. DoNotDuplicate keeps TagLib
      // from copying between the ID3 versions, which was done above where needed.
      ok = f.save(tags, TagLib::File::StripNone, version, TagLib::File::DoNotDuplicate);
      break;
    }
    case Format::aiff:
      ok = static_cast<TagLib::RIFF::AIFF::File&>(*file).save(version);
      break;
    case Format::wav:
      ok = static_cast<TagLib::RIFF::WAV::File&>(*file).save(TagLib::RIFF::WAV::File::AllTags,
                                                             TagLib::File::StripNone, version);
      // Must follow the save, which is what writes the chunk under its upper-case name.
      if (ok) lower_wav_id3_chunk(*file);
      break;
    default:
      ok = file->save();
      break;
  }
  // TagLib reports failure by its return value. Throwing keeps a failed save from passing as a
  // finished change.
  if (!ok) throw std::runtime_error("la bibliothèque de tags n'a pas pu enregistrer le fichier");
}

// Only a 2.4 tag that still holds a frame stays 2.4. Versions 1, 2.2 and 2.3, and a tag left
// empty, all give 3.
int id3_save_version(const Opened& opened) {
  TagLib::ID3v2::Tag* tag = opened.id3();
  bool has_frame = tag != nullptr && !tag->frameList().isEmpty();
  return opened.id3_version == 4 && has_frame ? 4 : 3;
}

// The change callback must call save itself, since nothing here does so after it returns. The
// check callback may be empty.
void change_through_copy(const fs::path& path, std::size_t new_tag_bytes,
                         const std::function<void(Opened& copy)>& change,
                         const std::function<void(Opened& reread)>& check) {
  base::fsutil::save_through_copy(
      path,
      [&](const fs::path& copy) {
        Opened opened = load(copy, true);
        // Set before the change runs, so that it is in force during the save: current length, plus
        // the announced tag bytes, plus a fixed margin. Callers adding large data such as a
        // picture must count it in new_tag_bytes.
        opened.stream->set_limit(opened.stream->length() + static_cast<long long>(new_tag_bytes) +
                                 SAVE_GROWTH_MARGIN);
        change(opened);
      },
      [&](const fs::path& copy) {
        // The load is a test in itself: it throws if the written copy can no longer be read as
        // audio, even when no check was given.
        Opened reread = load(copy);
        if (check) check(reread);
      });
}

}  // namespace detail

}  // namespace tessera::tagfiles
