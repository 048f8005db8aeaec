// Where each DJ program's MP3 and AAC decoder starts the audio of a file, so that cue and
// grid times move between programs without landing beside their sound. MP3: the header
// case of the first frame (Xing/"Info" tag, LAME extension, music CRC) and a table per
// decoder, plus a gapless estimate from the encoder delay. MP4/AAC: the priming of the
// first sound track's edit list. The Mixxx and Serato libraries shift times by
// mixxx_offset_ms and serato_offset_ms. Files are only read, each call opening and
// closing its own handle.
// Thread-safety: constant tables, no shared state; any thread may call.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zadidevi/binaryfile.hpp"

namespace zadidevi::offsets {

// The MP3 decoder of a DJ program: "MAD", "CoreAudio", "FFmpeg".
enum class Mp3Decoder { MAD, CORE_AUDIO, FFMPEG };
inline constexpr std::array<Mp3Decoder, 3> kMp3Decoders{Mp3Decoder::MAD, Mp3Decoder::CORE_AUDIO,
                                                        Mp3Decoder::FFMPEG};
std::string_view to_string(Mp3Decoder decoder);
std::optional<Mp3Decoder> mp3_decoder_from_text(std::string_view text);

// What the first frame carries: "A" no Xing/Info tag, "B" a tag without a usable LAME
// extension, "C" LAME with a music CRC of 0, "D" LAME with a music CRC.
enum class Mp3HeaderCase { NO_XING, XING, LAME_NO_CRC, LAME };
std::string_view to_string(Mp3HeaderCase header_case);
std::optional<Mp3HeaderCase> mp3_header_case_from_text(std::string_view text);

// A time offset with, when it is only assumed, an English sentence saying why.
struct Offset {
  double ms = 0.0;
  std::optional<std::string> warning;
  bool operator==(const Offset&) const = default;
};

// The facts of one MPEG audio frame header.
struct Mp3Frame {
  std::uint64_t frame_offset = 0;  // position of the header's first byte
  double version = 1;              // 1, 2 or 2.5
  int layer = 3;
  int mode = 0;                    // 3 is single channel
  int sample_rate = 0;             // Hz
  bool operator==(const Mp3Frame&) const = default;
};

// No frame header in the searched block; what() is "no MPEG frame found".
struct HeaderNotFound : std::runtime_error {
  HeaderNotFound() : std::runtime_error("no MPEG frame found") {}
};
// A malformed MP4 box structure or a field beyond the end of its box.
struct Mp4Error : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Samples added to the encoder delay by the gapless estimate.
inline constexpr int MP3_DECODER_DELAY = 529;
// Priming assumed for an AAC ("mp4a") track whose edit list gives none, in time-scale units.
inline constexpr int DEFAULT_AAC_PRIMING_SAMPLES = 2112;
// The Mixxx offset of an MP4/AAC file whose priming cannot be read.
inline constexpr int FALLBACK_MP4_OFFSET_MS = 48;

// The decoder's offset in ms for a header case (0 where its table has no entry).
double decoder_offset_ms(Mp3Decoder decoder, Mp3HeaderCase header_case);

// The first valid frame header: searched after a leading ID3v2 tag, in one block of at
// most 65536 bytes. Throws HeaderNotFound, or std::system_error when the file cannot be read.
Mp3Frame first_frame(const std::filesystem::path& path);
// The frame header at the start of `bytes` (at least 4), or nothing when it is none.
std::optional<Mp3Frame> read_frame_header(std::string_view bytes, std::uint64_t position);

// The header case of an MP3 file. Throws as first_frame.
Mp3HeaderCase mp3_header_case(const std::filesystem::path& path);
// The decoder's offset for the file's header case. Throws as first_frame.
double mp3_offset_ms(const std::filesystem::path& path, Mp3Decoder decoder);
// 384 for Layer I, 576 for MPEG-2/2.5 Layer III, else 1152.
int samples_per_frame(const Mp3Frame& frame);
// The encoder delay in samples of a "LAME", "Lavf" or "Lavc" tag, or nothing.
// Throws as first_frame.
std::optional<int> encoder_delay(const std::filesystem::path& path);
// (frame samples in case LAME + encoder delay + MP3_DECODER_DELAY when there is a delay)
// in ms at the first frame's sample rate. Throws as first_frame.
double mp3_gapless_offset_ms(const std::filesystem::path& path);

// A found MP4 box: its type (ISO 8859-1 read as text) and its payload range [start, end).
struct Mp4Box {
  std::string type;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
// The encoder priming of the file's first sound track in ms. Throws Mp4Error ("no moov
// box", "no audio track", "invalid MP4 box size N", a field beyond its box) and
// std::system_error / std::runtime_error when the file cannot be read.
double mp4_priming_ms(const std::filesystem::path& path);

// Serato's offset: 1152 samples at the first frame's rate for an "mp3" of case XING or
// LAME_NO_CRC, else 0.0. Never throws.
double serato_offset_ms(const std::optional<std::filesystem::path>& path, std::string_view extension);

// Mixxx's offset by `extension` (lower case, no dot, compared exactly): the MP4 priming for
// "m4a", "mp4", "aac"; the decoder's MP3 offset for "mp3"; 0 otherwise. A missing or
// unreadable file gives the assumed value with a warning. Never throws for the file.
Offset mixxx_offset_ms(const std::optional<std::filesystem::path>& path, std::string_view extension,
                       Mp3Decoder decoder = Mp3Decoder::MAD);

namespace detail {
// The boxes of one level of the range [start, end), in file order. Each header is read
// afresh (the caller may read elsewhere between steps); payloads are never read. A box
// claiming more than the range is cut at its end and ends the walk. Throws Mp4Error
// "invalid MP4 box size N" for a box shorter than its header.
// `visit` returns false to stop the walk: later headers are then never read.
void walk_boxes(const BinaryFile& file, std::uint64_t start, std::uint64_t end,
                const std::function<bool(const Mp4Box&)>& visit);
// The payload range of the first box along `path` (outermost first), or nothing.
std::optional<Mp4Box> find_box(const BinaryFile& file, std::uint64_t start, std::uint64_t end,
                               const std::vector<std::string_view>& path);
}  // namespace detail

}  // namespace zadidevi::offsets
