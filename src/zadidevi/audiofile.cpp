/*
 * Reads stream facts and text tags through TagLib, and hashes the audio bytes through BinaryFile
 * and OpenSSL. The TagLib queries open the file through one helper that turns an unreadable file
 * into an empty answer, while hashing and stamping throw. One function finds where the audio
 * begins, and both the hash and the MP3 check rely on it. Stamping checks the file type, changes a
 * temporary copy and renames that copy over the original.
 */
#include "zadidevi/audiofile.hpp"

#include <openssl/evp.h>
#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/aiffproperties.h>
#include <taglib/flacproperties.h>
#include <taglib/mp4properties.h>
#include <taglib/wavproperties.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>

#include <array>
#include <memory>
#include <system_error>

#include "base/secure_random.hpp"
#include "base/text.hpp"
#include "zadidevi/binaryfile.hpp"
#include "zadidevi/offsets.hpp"

namespace zadidevi::audiofile {
namespace {

namespace fs = std::filesystem;

// Leading ID3v2 header and trailing ID3v1 block.
constexpr std::size_t kId3HeaderSize = 10;
constexpr std::size_t kId3FooterSize = 10;
constexpr unsigned char kId3FooterFlag = 0x10;
constexpr std::uint64_t kId3v1Size = 128;
constexpr std::size_t kHashChunk = 1 << 20;

std::unique_ptr<TagLib::FileRef> open_ref(const fs::path& path) {
  try {
    auto ref = std::make_unique<TagLib::FileRef>(path.c_str(), true, TagLib::AudioProperties::Average);
    if (ref->isNull()) return nullptr;
    return ref;
  } catch (...) {
    return nullptr;
  }
}

std::string hex(const unsigned char* data, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  return out;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Where the audio begins: after a leading ID3v2 tag and its footer.
std::uint64_t audio_start(const BinaryFile& file) {
  const std::string head = file.read_at(0, kId3HeaderSize);
  if (head.size() < kId3HeaderSize || head.compare(0, 3, "ID3") != 0) return 0;
  std::uint64_t tag_size = 0;
  // The size is four bytes of 7 bits each, highest first. Bytes 00 00 02 01 give 2 * 128 + 1 =
  // 257, so the audio starts at 10 + 257 = 267, or at 277 when the footer flag is set.
  for (std::size_t i = 6; i < 10; ++i) tag_size = (tag_size << 7) | (static_cast<unsigned char>(head[i]) & 0x7F);
  return kId3HeaderSize + tag_size + ((static_cast<unsigned char>(head[5]) & kId3FooterFlag) ? kId3FooterSize : 0);
}

// An ".mp3" file whose audio is MPEG frames. An MPEG frame sync alone is not enough: FLAC
// frames start with the same bits, so the other containers are told apart by their marks.
bool is_mp3(const fs::path& path) {
  if (base::text::lower(path.extension().string()) != ".mp3") return false;
  {
    const BinaryFile file(path);
    // The mark is read behind the ID3v2 tag, since such a tag may stand before another container
    // too. Eight bytes are needed because "ftyp" is tested at offset 4.
    const std::string mark = file.read_at(audio_start(file), 8);
    for (const std::string_view other : {"fLaC", "RIFF", "FORM", "OggS", "MAC ", "wvpk"}) {
      if (mark.starts_with(other)) return false;
    }
    if (mark.size() == 8 && mark.compare(4, 4, "ftyp") == 0) return false;
  }
  try {
    offsets::first_frame(path);
    return true;
  } catch (const offsets::HeaderNotFound&) {
    return false;
  }
}

}  // namespace

std::optional<AudioInfo> probe(const fs::path& path) {
  AudioInfo info;
  {
    // The properties belong to the FileRef, so the numbers are copied out before the block ends
    // and closes the file. Negative values become 0, which stands for unknown.
    const auto ref = open_ref(path);
    if (!ref) return std::nullopt;
    const TagLib::AudioProperties* properties = ref->audioProperties();
    if (properties == nullptr) return std::nullopt;
    info.sample_rate = std::max(properties->sampleRate(), 0);
    info.duration_s = std::max(properties->lengthInMilliseconds(), 0) / 1000.0;
    // TagLib reports kbit/s already: the bits per second divided by 1000, truncated.
    info.bitrate = std::max(properties->bitrate(), 0);
    info.channels = std::max(properties->channels(), 0);
  }
  info.file_size = static_cast<std::int64_t>(fs::file_size(path));
  return info;
}

std::optional<int> bits_per_sample(const fs::path& path) {
  const auto ref = open_ref(path);
  if (!ref) return std::nullopt;
  const TagLib::AudioProperties* properties = ref->audioProperties();
  if (properties == nullptr) return std::nullopt;
  int bits = 0;
  // An MP4 file may hold lossless ALAC or a lossy codec such as AAC, so here the codec decides and
  // not the container.
  const auto* mp4 = dynamic_cast<const TagLib::MP4::Properties*>(properties);
  if (const auto* flac = dynamic_cast<const TagLib::FLAC::Properties*>(properties)) {
    bits = flac->bitsPerSample();
  } else if (const auto* wav = dynamic_cast<const TagLib::RIFF::WAV::Properties*>(properties)) {
    bits = wav->bitsPerSample();
  } else if (const auto* aiff = dynamic_cast<const TagLib::RIFF::AIFF::Properties*>(properties)) {
    bits = aiff->bitsPerSample();
  } else if (mp4 != nullptr && mp4->codec() == TagLib::MP4::Properties::ALAC) {
    bits = mp4->bitsPerSample();
  } else {
    // A lossy stream has no sample width of its own; the decoders give 16-bit samples.
    return kLossyBitsPerSample;
  }
  if (bits <= 0) return std::nullopt;
  return bits;
}

std::map<std::string, std::string> basic_tags(const fs::path& path) {
  std::map<std::string, std::string> out;
  const auto ref = open_ref(path);
  if (!ref || ref->file() == nullptr) return out;
  TagLib::PropertyMap properties;
  try {
    properties = ref->file()->properties();
  } catch (...) {
    return out;
  }
  static const std::array<std::pair<const char*, const char*>, 5> kKeys{
      {{"TITLE", "title"}, {"ARTIST", "artist"}, {"ALBUM", "album"}, {"GENRE", "genre"}, {"DATE", "year"}}};
  for (const auto& [property, key] : kKeys) {
    const auto it = properties.find(property);
    if (it == properties.end() || it->second.isEmpty()) continue;
    const std::string value = base::text::strip(it->second.front().to8Bit(true));
    if (value.empty()) continue;
    out[key] = value;
  }
  return out;
}

std::string audio_sha256(const fs::path& path) {
  const std::uint64_t size = fs::file_size(path);
  const BinaryFile file(path);
  const std::uint64_t start = audio_start(file);
  std::uint64_t end = size;
  // The trailing block is looked for only when 128 bytes remain behind the ID3v2 tag, so bytes of
  // that tag are not taken for it. With size 1000 and start 267, "TAG" at 872 sets the end to 872
  // and 605 bytes are hashed. Testing end >= start first keeps the unsigned subtraction from
  // wrapping when the tag claims more than the file holds.
  if (end >= start && end - start >= kId3v1Size && file.read_at(size - kId3v1Size, 3) == "TAG") end = size - kId3v1Size;

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  std::uint64_t remaining = end > start ? end - start : 0;
  std::uint64_t pos = start;
  while (remaining > 0) {
    const std::string chunk = file.read_at(pos, static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kHashChunk)));
    // The size was taken before reading; if the file has become shorter since, an empty chunk ends
    // the loop, which would otherwise never finish.
    if (chunk.empty()) break;
    EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
    pos += chunk.size();
    remaining -= chunk.size();
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  return hex(digest.data(), length);
}

// The hash comes from the file on disk and not from `tag`. As it leaves the bytes of the ID3v2 tag
// out, saving the frame there does not alter the value.
void add_audio_hash(TagLib::ID3v2::Tag& tag, const fs::path& path) {
  const std::string hash = audio_sha256(path);
  const TagLib::String description(std::string(AUDIO_HASH), TagLib::String::UTF8);
  while (auto* old = TagLib::ID3v2::UserTextIdentificationFrame::find(&tag, description)) tag.removeFrame(old, true);
  tag.addFrame(new TagLib::ID3v2::UserTextIdentificationFrame(
      description, TagLib::StringList(TagLib::String(hash, TagLib::String::UTF8)), TagLib::String::UTF8));
}

void stamp_audio_hash(const fs::path& path, base::fsutil::FileOps& ops) {
  // Only MP3 carries its ID3 tag in front of the audio; any other file would be damaged.
  if (!is_mp3(path)) throw StampError("not an MP3 file: " + path.string());
  // The copy lies in the same folder so that the rename stays within one file system; the random
  // part keeps it apart from other copies.
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + "." +
                                              base::secure_random::uuid4_hex().substr(0, 12) + ".tmp");
  fs::copy_file(path, temp);
  try {
    {
      TagLib::MPEG::File file(temp.c_str(), false);
      if (!file.isValid()) throw StampError("cannot read the tags of " + path.string());
      const bool had_v1 = file.hasID3v1Tag();
      bool as_v4 = true;
      TagLib::ID3v2::Tag* tag = nullptr;
      if (file.hasID3v2Tag()) {
        tag = file.ID3v2Tag();
        as_v4 = tag->header()->majorVersion() >= 4;
        if (had_v1) TagLib::Tag::duplicate(file.ID3v1Tag(), tag, false);
      } else if (had_v1) {
        tag = file.ID3v2Tag(true);
        TagLib::Tag::duplicate(file.ID3v1Tag(), tag, false);
        // A file with only an ID3v1 block gets its new tag as 2.3; one with neither tag leaves
        // as_v4 true and gets 2.4.
        as_v4 = false;
      } else {
        tag = file.ID3v2Tag(true);
      }
      add_audio_hash(*tag, path);
      // The merged values go back over the ID3v1 block, so both tags match as far as ID3v1 has
      // room. That block is saved only where one existed, and DoNotDuplicate leaves the copying to
      // the calls here.
      if (had_v1) TagLib::Tag::duplicate(tag, file.ID3v1Tag(), true);
      const int tags = TagLib::MPEG::File::ID3v2 | (had_v1 ? TagLib::MPEG::File::ID3v1 : 0);
      if (!file.save(tags, TagLib::File::StripNone, as_v4 ? TagLib::ID3v2::v4 : TagLib::ID3v2::v3,
                     TagLib::File::DoNotDuplicate)) {
        throw StampError("cannot save the tag of " + path.string());
      }
    }
    // The inner block has closed the TagLib file by now. Syncing before the rename keeps a crash
    // from leaving the file's name on content that never reached the disk.
    ops.sync_file(temp);
    ops.rename(temp, path);
  } catch (...) {
    ops.remove(temp);
    throw;
  }
  // Syncing the folder makes the rename itself last through a crash. A bare file name has an empty
  // parent, which here means the current folder.
  ops.sync_dir(path.parent_path().empty() ? fs::path(".") : path.parent_path());
}

}  // namespace zadidevi::audiofile
