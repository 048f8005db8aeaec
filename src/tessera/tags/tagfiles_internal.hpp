// What the sources of the audio-file tag module share and its tests look into: the opened
// file handle over TagLib, the text rules of tag values, the advertising tests, and the
// file-operation seam that lets a test make a save or a journal write fail.
// Thread-safety: as tagfiles.hpp; the seam is process-wide and meant for tests only.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <taglib/tfile.h>
#include <taglib/tiostream.h>
#include <taglib/tstring.h>
#include <taglib/tstringlist.h>

#include "base/copy_save.hpp"
#include "tessera/tags/tagfiles.hpp"

namespace TagLib {
namespace ID3v2 { class Tag; }
namespace MP4 { class Tag; }
namespace MP4 { class File; }
namespace Ogg { class XiphComment; }
namespace FLAC { class File; }
}  // namespace TagLib

namespace tessera::tagfiles::detail {

// Field name to ID3 text frame; the comment lives in COMM frames and is handled apart.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kId3Frames = {{
    {"artist", "TPE1"},
    {"title", "TIT2"},
    {"album", "TALB"},
    {"year", "TDRC"},
    {"genre", "TCON"},
    {"label", "TPUB"},
}};

// The ID3 text-encoding byte for UTF-8 that every frame written here carries.
inline constexpr int ID3_TEXT_ENCODING = 3;
// The freeform MP4 item that holds the label.
inline constexpr std::string_view MP4_LABEL = "----:com.apple.iTunes:LABEL";

// The containers the opener recognises, by content first, then by name.
enum class Format { mpeg, aiff, wav, mp4, flac, ogg_vorbis, ogg_opus };
// The kind of tag block a file carries.
enum class Block { none, id3, mp4, vorbis };

// A TagLib stream over a descriptor the opener made itself (never a FIFO or device), that
// throws std::runtime_error rather than let the file grow past `limit` bytes (a negative
// limit: none). TagLib believes some damaged files' tables and would write gigabytes.
class GuardedStream : public TagLib::IOStream {
 public:
  // Takes ownership of `fd`, open for reading (and writing when not `read_only`).
  GuardedStream(int fd, std::string name, bool read_only);
  ~GuardedStream() override;
  GuardedStream(const GuardedStream&) = delete;
  GuardedStream& operator=(const GuardedStream&) = delete;

  void set_limit(long long limit) { limit_ = limit; }

  TagLib::FileName name() const override;
  TagLib::ByteVector readBlock(unsigned long length) override;
  void writeBlock(const TagLib::ByteVector& data) override;
  void insert(const TagLib::ByteVector& data, unsigned long start = 0, unsigned long replace = 0) override;
  void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
  bool readOnly() const override;
  bool isOpen() const override;
  void seek(long offset, Position p = Beginning) override;
  void clear() override;
  long tell() const override;
  long length() override;
  void truncate(long length) override;

 private:
  void allow(long long new_length);

  std::string name_;
  std::unique_ptr<TagLib::IOStream> inner_;
  long long limit_ = -1;
};

// A file opened through TagLib: its format, the tag block it held when opened, and the
// version of its ID3 tag as read (1 for an ID3 version 1 tag alone, 4 for a new one).
struct Opened {
  Format format{};
  Block block = Block::none;
  int id3_version = 4;
  bool had_id3v1 = false;
  // Declared before `file`, which reads and writes through it, so it outlives it.
  std::unique_ptr<GuardedStream> stream;
  std::unique_ptr<TagLib::File> file;

  // Adds an empty tag block of the kind the format uses when the file has none.
  void ensure_block();
  // The tag block; null when it is of another kind (or absent and not added).
  TagLib::ID3v2::Tag* id3() const;
  TagLib::MP4::Tag* mp4() const;
  TagLib::Ogg::XiphComment* xiph() const;
  TagLib::FLAC::File* flac() const;
  // Saves the file; `id3_major` (3 or 4) for ID3 blocks. Throws std::runtime_error when the
  // library refuses.
  void save(int id3_major = 4);
};

// Opens `path` (for writing too when `writable`): TagError "Fichier illisible : ..." when it
// cannot be read, is damaged or is not a regular file (a FIFO or device is refused from its
// status alone, never opened), "Format audio non pris en charge." when no format is
// recognised.
Opened load(const std::filesystem::path& path, bool writable = false);

// Throws std::runtime_error with the French reason when saving the opened file would harm
// it: an MP4 chunk-offset table ("stco", "co64") claiming more entries than its atom holds,
// a WAV or AIFF whose RIFF/FORM size disagrees with the file's length.
void check_savable(const Opened& opened);

// The most bytes a save may add to a file beyond the new tag bytes it writes.
inline constexpr long long SAVE_GROWTH_MARGIN = 16LL * 1024 * 1024;

// Whether an ID3 comment frame's description is one iTunes keeps its own data under (gain,
// gapless and CD database values); such frames are neither the user's comment nor touched.
bool is_itunes_comment(std::string_view description);

// The version an ID3 block is saved in: 4 when read as 2.4 and holding a frame, else 3.
int id3_save_version(const Opened& opened);

// A recording time rendered as "YYYY-MM-DD HH:MM:SS", stopping before the first missing or
// non-numeric part ("" when the year is not a number).
std::string render_timestamp(std::string_view stored);

// Texts of one TagLib value, decoded to UTF-8.
std::string utf8(const TagLib::String& s);
// The first of a list of texts ("" for none): only the first value of a tag ever counts.
std::string first_text(const TagLib::StringList& values);
// Invalid UTF-8 bytes replaced by U+FFFD, so the library never receives them.
std::string sanitise(std::string_view s);

// The item keys of an MP4 item list in the order the file stores them (TagLib's own map is
// sorted); keys TagLib knows but the boxes do not show come last.
std::vector<TagLib::String> mp4_keys_in_file_order(TagLib::MP4::File& file, const TagLib::MP4::Tag& tag);
// The raw payloads of the freeform item `key` ("----:mean:name"), read from the file's boxes;
// nothing when the file has no such item.
std::optional<std::vector<std::string>> mp4_freeform_bytes(TagLib::MP4::File& file, std::string_view key);

// True when the text reads as advertising (a fragment of the junk words, any case).
bool looks_junk(std::string_view text);
// True when the text is a DJ software mark: "energy" anywhere, or a Camelot-like key or a
// number at its start ("8A", "12b", "6").
bool is_dj_comment(std::string_view text);

// The `prefix` and the failure's own message as a TagError with the failure as cause; used
// inside a catch block.
[[noreturn]] void rethrow_as_tag_error(std::string_view prefix);

// Saves the opened file through base::fsutil::save_through_copy: `change` works on a handle of
// the copy (opened with load), then the copy is reopened and given to `check`. The copy may
// not grow beyond the original's size plus `new_tag_bytes` plus SAVE_GROWTH_MARGIN: the
// save is then abandoned with std::runtime_error.
void change_through_copy(const std::filesystem::path& path, std::size_t new_tag_bytes,
                         const std::function<void(Opened& copy)>& change,
                         const std::function<void(Opened& reread)>& check = {});

// The file operations of saves and journal writes: those of the saves through a copy, which
// tests swap for ones that fail.
base::fsutil::FileOps& file_ops();
using ScopedFileOps = base::fsutil::ScopedSaveOps;

}  // namespace tessera::tagfiles::detail
