// Facts of one audio file for the toolkit: its stream (rate, length, bit rate, channels,
// size), its five basic text tags, and a SHA-256 of its audio content, the bytes without
// the leading ID3v2 tag and the trailing ID3v1 block, which rewriting tags leaves alone.
// The hash can be stored in an MP3's own ID3 tag as the TXXX frame "AUDIO_SHA256".
// Called by the library editors when they add a file, the Mixxx writer (sample rates),
// the USB stick writer and the Serato tag writer (the hash).
// Thread-safety: no state between calls; each call opens and closes its own file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/fsutil.hpp"

namespace TagLib::ID3v2 {
class Tag;
}

namespace zadidevi::audiofile {

// The description of the ID3 user-defined text frame that holds the audio hash.
inline constexpr std::string_view AUDIO_HASH = "AUDIO_SHA256";

struct AudioInfo {
  int sample_rate = 0;    // Hz; 0 when unknown
  double duration_s = 0;  // 0.0 when unknown
  int bitrate = 0;        // kbit/s, truncated; 0 when unknown
  int channels = 0;
  std::int64_t file_size = 0;  // the whole file, tags included
  bool operator==(const AudioInfo&) const = default;
};

// The stream facts, or nothing when the file cannot be read or is no audio the tag reader
// knows. Throws std::filesystem::filesystem_error only when the size query fails.
std::optional<AudioInfo> probe(const std::filesystem::path& path);

// The sample width that DJ software gives a lossy stream (MP3, AAC).
inline constexpr int kLossyBitsPerSample = 16;

// The bits per sample of a lossless file's PCM (WAV, AIFF, FLAC, ALAC), kLossyBitsPerSample
// for any other audio, nothing when the file cannot be read as audio. Never throws.
std::optional<int> bits_per_sample(const std::filesystem::path& path);

// "title", "artist", "album", "genre" and "year" (the date text whole), each present only
// when its first value is not blank (trimmed). Empty for an unreadable file.
std::map<std::string, std::string> basic_tags(const std::filesystem::path& path);

// 64 lower-case hex digits: SHA-256 of the bytes after a leading ID3v2 tag (and its
// footer) and before a trailing 128-byte ID3v1 block. Throws std::system_error when the
// file cannot be read.
std::string audio_sha256(const std::filesystem::path& path);

// Puts the hash of `path` (as it is on disk now) into `tag` as the TXXX frame AUDIO_HASH,
// replacing an earlier one. Nothing is written. Throws as audio_sha256.
void add_audio_hash(TagLib::ID3v2::Tag& tag, const std::filesystem::path& path);

// A file that is no MP3, or whose tag could not be saved: nothing was changed.
struct StampError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Stores the audio hash in the MP3 file's ID3v2 tag (a new 2.4 tag when it has none;
// 2.4 stays 2.4, older tags are saved as 2.3). The file is rewritten on a temporary copy
// that replaces it by one rename, so a failure leaves it untouched. Throws StampError for
// a file with no MPEG audio frame or a failed save, std::system_error when the file cannot
// be read, copied or renamed.
void stamp_audio_hash(const std::filesystem::path& path, base::fsutil::FileOps& ops = base::fsutil::real_ops());

}  // namespace zadidevi::audiofile
