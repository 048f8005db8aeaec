/*
 * Works out by how many milliseconds positions in an MP3 or MP4 file shift because of encoder
 * priming and decoder behaviour, reading headers and decoding no audio. For MP3, the first valid
 * frame after any ID3 tag gives the place of the Xing/Info tag; what that tag holds selects a
 * header case, and decoder and case together select an offset from a table. For MP4, the boxes are
 * walked down to the first sound track, whose edit list and time scale give the priming.
 * mixxx_offset_ms and serato_offset_ms choose by file extension and turn failures into fallback
 * values, while the functions beneath them let exceptions through.
 */
#include "zadidevi/offsets.hpp"

#include <algorithm>
#include <map>

#include "zadidevi/binaryfile.hpp"

namespace zadidevi::offsets {
namespace {

// MPEG audio frame header (ISO/IEC 11172-3, 13818-3, with MPEG-2.5).
constexpr std::size_t kId3HeaderSize = 10;
// The size in an ID3 header counts neither the header nor this optional footer, so both are added
// when skipping the tag.
constexpr std::size_t kId3FooterSize = 10;
constexpr unsigned char kId3FooterFlag = 0x10;
// A first frame that begins further than this past the ID3 tag is not found.
constexpr std::size_t kFrameSearchBlock = 65536;
// Indexed by the header's two-bit rate field; MPEG-2 uses half of these rates and MPEG-2.5 a
// quarter.
constexpr std::array<int, 3> kMpeg1SampleRates{44100, 48000, 32000};

// Xing/"Info" tag and its LAME extension, from the tag's first byte.
constexpr std::size_t kXingMpeg1 = 36;
// These distances are the 4-byte frame header plus the side information, whose length depends on
// version and channel count: 4 + 17 here, 4 + 32 for MPEG-1 stereo, 4 + 9 for MPEG-2 mono.
constexpr std::size_t kXingMpeg1Mono = 21;
constexpr std::size_t kXingMpeg2 = 21;
constexpr std::size_t kXingMpeg2Mono = 13;
constexpr std::size_t kXingHeader = 8;  // mark + flags
constexpr std::uint32_t kXingFrames = 0x1, kXingBytes = 0x2, kXingToc = 0x4, kXingQuality = 0x8;
constexpr std::size_t kLameBlock = 20;           // bytes read for the version test
constexpr std::size_t kLameAfterVersion = 11;    // bytes that must follow the minor version
constexpr std::size_t kLameRevisionAt = 9;       // tag revision (high nibble) and the rest
constexpr std::size_t kLameRevisionSpan = 27;
constexpr std::size_t kLameCrcAt = 32;           // music CRC, 16-bit
// Covers the worst case: 8 bytes of mark and flags, 112 of optional fields and the 24 of kDelayTag
// make 144.
constexpr std::size_t kDelayBlock = 256;         // read by the encoder-delay reader
constexpr std::size_t kDelayTag = 24;
constexpr std::size_t kDelayAt = 21;             // 12-bit delay then 12-bit padding
constexpr std::array<std::string_view, 3> kDelayEncoders{"LAME", "Lavf", "Lavc"};

// MP4 boxes (ISO/IEC 14496-12), big-endian.
constexpr std::size_t kBoxHeader = 8;
constexpr std::size_t kBoxLargeHeader = 16;
constexpr std::size_t kHdlrTypeAt = 8;
// Version 1 stores the two times before the scale in 8 bytes each (4 + 8 + 8), version 0 in 4 each
// (4 + 4 + 4).
constexpr std::size_t kMdhdScaleV1 = 20, kMdhdScaleV0 = 12;
// Skips version and flags, the entry count and the first entry's size, 4 bytes each.
constexpr std::size_t kStsdCodecAt = 12;
constexpr std::size_t kElstCountAt = 4, kElstEntriesAt = 8;
constexpr std::size_t kElstEntryV1 = 20, kElstEntryV0 = 12;

// Reads big-endian without a bounds check, so callers test the length first; `width` may be at
// most 8.
std::uint64_t be(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The cast matters where char is signed: 0xFF would otherwise compare as -1 and no sync byte would
// match.
unsigned char byte_at(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }

std::size_t xing_offset(const Mp3Frame& frame) {
  const bool mono = frame.mode == 3;
  if (frame.version == 1) return mono ? kXingMpeg1Mono : kXingMpeg1;
  return mono ? kXingMpeg2Mono : kXingMpeg2;
}

Mp3Frame first_frame(const BinaryFile& file) {
  const std::string head = file.read_at(0, kId3HeaderSize);
  std::uint64_t start = 0;
  if (head.compare(0, 3, "ID3") == 0) {
    if (head.size() < kId3HeaderSize) throw HeaderNotFound();
    std::uint64_t size = 0;
    // Each size byte carries seven bits. Bytes 00 00 02 01 give 2 * 128 + 1 = 257, so without a
    // footer the search starts at 267.
    for (std::size_t i = 6; i < 10; ++i) size = (size << 7) | (byte_at(head, i) & 0x7F);
    start = kId3HeaderSize + size + ((byte_at(head, 5) & kId3FooterFlag) ? kId3FooterSize : 0);
  }
  const std::string block = file.read_at(start, kFrameSearchBlock);
  if (block.size() >= 5) {
    for (std::size_t i = 0; i + 5 <= block.size(); ++i) {
      if (byte_at(block, i) != 0xFF || (byte_at(block, i + 1) & 0xE0) != 0xE0) continue;
      // Sync bits can turn up by chance in other data, so a candidate with impossible field values
      // is passed over and the scan moves on by one byte.
      if (auto frame = read_frame_header(std::string_view(block).substr(i, 4), start + i)) return *frame;
    }
  }
  throw HeaderNotFound();
}

// Exists only when a Xing or Info mark was found; `lame` stays false when the extension is
// missing, too old or cut short, which leads to case XING.
struct XingTag {
  bool lame = false;
  std::uint32_t music_crc = 0;
};

// The tag at `at`, with its LAME extension when that is present and usable.
std::optional<XingTag> read_xing(const BinaryFile& file, std::uint64_t at) {
  const std::string tag = file.read_at(at, kXingHeader + 4 + 4 + 100 + 4 + kLameRevisionAt + kLameRevisionSpan);
  if (tag.size() < kXingHeader) return std::nullopt;
  const std::string_view mark(tag.data(), 4);
  if (mark != "Xing" && mark != "Info") return std::nullopt;
  const auto flags = static_cast<std::uint32_t>(be(tag, 4, 4));
  // `l` ends just past the optional fields that the flags announce: 8 + 4 + 4 = 16 for frames and
  // bytes only, 120 with all four.
  std::size_t l = kXingHeader;
  for (const auto& [bit, width] : {std::pair{kXingFrames, 4}, {kXingBytes, 4}, {kXingToc, 100}, {kXingQuality, 4}}) {
    if (!(flags & bit)) continue;
    l += static_cast<std::size_t>(width);
    // Counts as no tag at all, whereas a tag that merely lacks room for the extension below is
    // still returned.
    if (tag.size() < l) return std::nullopt;  // the file ends inside a present field
  }
  XingTag out;
  if (tag.size() < l + kLameBlock) return out;
  const std::string_view block(tag.data() + l, kLameBlock);
  if (!block.starts_with("LAME") && !block.starts_with("L3.99")) return out;
  // Skips the letters of the encoder name, so that "LAME3.100" and "L3.99r" both leave `p` on the
  // major digit.
  std::size_t p = 0;
  while (p < block.size() && std::string_view("LAME").find(block[p]) != std::string_view::npos) ++p;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (p >= block.size() || !is_digit(block[p])) return out;
  const int major = block[p] - '0';
  ++p;
  while (p < block.size() && block[p] == '.') ++p;
  const std::size_t minor_start = p;
  long minor = 0;
  while (p < block.size() && is_digit(block[p])) {
    // The cap keeps a long run of digits from overflowing; it is far above the 90 compared with
    // below.
    minor = std::min(minor * 10 + (block[p] - '0'), 1000000L);
    ++p;
  }
  if (p == minor_start) return out;
  // Compared as numbers, not as text: 3.100 is (3, 100) and ranks above 3.90.
  if (std::pair(major, minor) < std::pair(3, 90L)) return out;
  // In "LAME3.90 (" the bracket falls on index 9, so version text occupies the place of the
  // revision byte.
  if (major == 3 && minor == 90 && block[kLameRevisionAt] == '(') return out;
  // "LAME3.100" ends at index 9 and leaves exactly 11 of the 20 bytes; a longer version text is
  // refused.
  if (block.size() - p < kLameAfterVersion) return out;
  if (tag.size() < l + kLameRevisionAt + kLameRevisionSpan) return out;
  // Only tag revision 0 is accepted.
  if ((byte_at(tag, l + kLameRevisionAt) & 0xF0) != 0) return out;
  out.lame = true;
  out.music_crc = static_cast<std::uint32_t>(be(tag, l + kLameCrcAt, 2));
  return out;
}

// A LAME extension whose music CRC is zero is classed apart from one with a CRC, since the decoder
// table gives the two different offsets.
Mp3HeaderCase header_case(const BinaryFile& file, const Mp3Frame& frame) {
  const auto tag = read_xing(file, frame.frame_offset + xing_offset(frame));
  if (!tag) return Mp3HeaderCase::NO_XING;
  if (!tag->lame) return Mp3HeaderCase::XING;
  return tag->music_crc > 0 ? Mp3HeaderCase::LAME : Mp3HeaderCase::LAME_NO_CRC;
}

// Tests less than read_xing does: any LAME, Lavf or Lavc prefix will do, whatever the version. A
// file classed as XING can therefore still yield a delay.
std::optional<int> encoder_delay(const BinaryFile& file, const Mp3Frame& frame) {
  const std::string tag = file.read_at(frame.frame_offset + xing_offset(frame), kDelayBlock);
  if (tag.size() < kXingHeader) return std::nullopt;
  const std::string_view mark(tag.data(), 4);
  if (mark != "Xing" && mark != "Info") return std::nullopt;
  const auto flags = static_cast<std::uint32_t>(be(tag, 4, 4));
  std::size_t p = kXingHeader;
  if (flags & kXingFrames) p += 4;
  if (flags & kXingBytes) p += 4;
  if (flags & kXingToc) p += 100;
  if (flags & kXingQuality) p += 4;
  if (tag.size() < p + kDelayTag) return std::nullopt;
  const std::string_view lame(tag.data() + p, kDelayTag);
  if (std::none_of(kDelayEncoders.begin(), kDelayEncoders.end(),
                   [&](std::string_view encoder) { return lame.starts_with(encoder); })) {
    return std::nullopt;
  }
  // The delay is the upper 12 of 24 bits; the padding after it is dropped. Bytes 24 05 give 0x240
  // = 576 samples.
  return (byte_at(lame, kDelayAt) << 4) | (byte_at(lame, kDelayAt + 1) >> 4);
}

// ---- MP4

std::string latin1(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // Bytes from 0x80 up become two UTF-8 bytes, A9 turning into C2 A9, so a box type with such
      // a byte is longer than four chars.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string read_box(const BinaryFile& file, const Mp4Box& box) {
  // A box with a 16-byte header inside a shorter parent can have its start beyond its end; the
  // subtraction below would then wrap around.
  if (box.end <= box.start) return {};
  return file.read_exact(box.start, static_cast<std::size_t>(box.end - box.start));
}

// A field of `width` bytes at `at` of a payload; a payload too short is a damaged box.
std::uint64_t field(std::string_view payload, std::size_t at, std::size_t width, std::string_view box) {
  if (at + width > payload.size()) {
    throw Mp4Error("MP4 " + std::string(box) + " box too short for its fields");
  }
  return be(payload, at, width);
}

}  // namespace

std::string_view to_string(Mp3Decoder decoder) {
  switch (decoder) {
    case Mp3Decoder::MAD: return "MAD";
    case Mp3Decoder::CORE_AUDIO: return "CoreAudio";
    case Mp3Decoder::FFMPEG: return "FFmpeg";
  }
  return "";
}

// Matches the exact text, case included; "ffmpeg" gives nothing.
std::optional<Mp3Decoder> mp3_decoder_from_text(std::string_view value) {
  for (const Mp3Decoder decoder : kMp3Decoders) {
    if (to_string(decoder) == value) return decoder;
  }
  return std::nullopt;
}

std::string_view to_string(Mp3HeaderCase header_case) {
  switch (header_case) {
    case Mp3HeaderCase::NO_XING: return "A";
    case Mp3HeaderCase::XING: return "B";
    case Mp3HeaderCase::LAME_NO_CRC: return "C";
    case Mp3HeaderCase::LAME: return "D";
  }
  return "";
}

std::optional<Mp3HeaderCase> mp3_header_case_from_text(std::string_view value) {
  for (const auto c : {Mp3HeaderCase::NO_XING, Mp3HeaderCase::XING, Mp3HeaderCase::LAME_NO_CRC, Mp3HeaderCase::LAME}) {
    if (to_string(c) == value) return c;
  }
  return std::nullopt;
}

double decoder_offset_ms(Mp3Decoder decoder, Mp3HeaderCase header_case) {
  // Cases a decoder's table leaves out are 0.
  static const std::map<Mp3Decoder, std::map<Mp3HeaderCase, double>> table{
      {Mp3Decoder::MAD, {{Mp3HeaderCase::NO_XING, 26}, {Mp3HeaderCase::LAME, 26}}},
      {Mp3Decoder::CORE_AUDIO,
       {{Mp3HeaderCase::NO_XING, 12}, {Mp3HeaderCase::XING, 13}, {Mp3HeaderCase::LAME_NO_CRC, 26}, {Mp3HeaderCase::LAME, 50}}},
      {Mp3Decoder::FFMPEG, {{Mp3HeaderCase::LAME, 26}}},
  };
  // Throws std::out_of_range for a decoder without a row; only a missing case falls back to 0, as
  // XING does for MAD.
  const auto& cases = table.at(decoder);
  const auto it = cases.find(header_case);
  return it == cases.end() ? 0.0 : it->second;
}

// Checks the four bytes alone and reads nothing further. FF FB 90 64 decodes as MPEG-1, layer 3,
// 44100 Hz, mode 1.
std::optional<Mp3Frame> read_frame_header(std::string_view bytes, std::uint64_t position) {
  if (bytes.size() < 4) return std::nullopt;
  const auto header = static_cast<std::uint32_t>(be(bytes, 0, 4));
  if ((header >> 21) != 0x7FF) return std::nullopt;
  const unsigned version_index = (header >> 19) & 0x3;
  const unsigned layer_index = (header >> 17) & 0x3;
  const unsigned bitrate_index = (header >> 12) & 0xF;
  const unsigned rate_index = (header >> 10) & 0x3;
  // Refuses the reserved version, layer and rate values, bitrate index 15, and also index 0 (free
  // format). Refusing rate index 3 also keeps the table lookup below in range.
  if (version_index == 1 || layer_index == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) {
    return std::nullopt;
  }
  Mp3Frame frame;
  frame.frame_offset = position;
  frame.version = version_index == 3 ? 1.0 : version_index == 2 ? 2.0 : 2.5;
  // The field counts backwards: 3 is layer 1 and 1 is layer 3.
  frame.layer = 4 - static_cast<int>(layer_index);
  const int base = kMpeg1SampleRates[rate_index];
  frame.sample_rate = version_index == 3 ? base : version_index == 2 ? base / 2 : base / 4;
  frame.mode = static_cast<int>((header >> 6) & 0x3);
  return frame;
}

Mp3Frame first_frame(const std::filesystem::path& path) {
  const BinaryFile file(path);
  return first_frame(file);
}

Mp3HeaderCase mp3_header_case(const std::filesystem::path& path) {
  const BinaryFile file(path);
  return header_case(file, first_frame(file));
}

double mp3_offset_ms(const std::filesystem::path& path, Mp3Decoder decoder) {
  return decoder_offset_ms(decoder, mp3_header_case(path));
}

int samples_per_frame(const Mp3Frame& frame) {
  if (frame.layer == 1) return 384;
  if (frame.layer == 3 && frame.version != 1) return 576;
  return 1152;
}

std::optional<int> encoder_delay(const std::filesystem::path& path) {
  const BinaryFile file(path);
  return encoder_delay(file, first_frame(file));
}

double mp3_gapless_offset_ms(const std::filesystem::path& path) {
  Mp3Frame frame;
  std::optional<int> delay;
  {
    // This scope drops the file object before mp3_header_case opens the path again.
    const BinaryFile file(path);
    frame = first_frame(file);
    delay = encoder_delay(file, frame);
  }
  long long count = 0;
  // Case LAME adds one whole frame: 1152 samples, or about 26.1 ms, for MPEG-1 layer 3 at 44100
  // Hz.
  if (mp3_header_case(path) == Mp3HeaderCase::LAME) count += samples_per_frame(frame);
  if (delay) count += *delay + MP3_DECODER_DELAY;
  // The rate cannot be zero here, because first_frame returns only headers with a valid rate, 8000
  // Hz at the least.
  return static_cast<double>(count) * 1000.0 / frame.sample_rate;
}

namespace detail {

// Visits the sibling boxes between `start` and `end` in file order, without descending, until the
// visitor returns false. Fewer than 8 bytes left at the end are ignored.
void walk_boxes(const BinaryFile& file, std::uint64_t start, std::uint64_t end,
                const std::function<bool(const Mp4Box&)>& visit) {
  std::uint64_t pos = start;
  while (pos <= end && end - pos >= kBoxHeader) {
    const std::string header = file.read_exact(pos, kBoxHeader);
    std::uint64_t size = be(header, 0, 4);
    std::uint64_t header_size = kBoxHeader;
    // Size 1 announces a 64-bit size after the type; size 0 means the box runs to the end of the
    // range.
    if (size == 1) {
      size = be(file.read_exact(pos + kBoxHeader, 8), 0, 8);
      header_size = kBoxLargeHeader;
    } else if (size == 0) {
      size = end - pos;
    }
    // A size smaller than its own header would let `pos` advance too little and read payload as
    // box headers.
    if (size < header_size) throw Mp4Error("invalid MP4 box size " + std::to_string(size));
    // pos + size could overflow with a 64-bit size. A box that overruns its parent is still
    // visited, trimmed to `end`, and is the last one.
    const bool cut = size > end - pos;  // compared without wrapping around
    const Mp4Box box{latin1(std::string_view(header).substr(4, 4)), pos + header_size, cut ? end : pos + size};
    if (!visit(box) || cut) return;
    pos += size;
  }
}

// Takes the first box of the right type at each level and never goes back: if the first "mdia"
// lacks the next type, a second one is not tried.
std::optional<Mp4Box> find_box(const BinaryFile& file, std::uint64_t start, std::uint64_t end,
                               const std::vector<std::string_view>& path) {
  if (path.empty()) return std::nullopt;
  std::optional<Mp4Box> found;
  walk_boxes(file, start, end, [&](const Mp4Box& box) {
    if (box.type != path.front()) return true;
    found = box;
    return false;
  });
  if (!found || path.size() == 1) return found;
  return find_box(file, found->start, found->end, std::vector<std::string_view>(path.begin() + 1, path.end()));
}

}  // namespace detail

double mp4_priming_ms(const std::filesystem::path& path) {
  const BinaryFile file(path);
  const auto moov = detail::find_box(file, 0, file.size(), {"moov"});
  if (!moov) throw Mp4Error("no moov box");
  std::optional<double> result;
  detail::walk_boxes(file, moov->start, moov->end, [&](const Mp4Box& trak) {
    if (trak.type != "trak") return true;
    const auto hdlr = detail::find_box(file, trak.start, trak.end, {"mdia", "hdlr"});
    if (!hdlr) return true;
    const std::string handler = read_box(file, *hdlr);
    // The length test comes first because substr throws when its start lies past the end.
    if (handler.size() < kHdlrTypeAt || handler.substr(kHdlrTypeAt, 4) != "soun") return true;

    const auto mdhd = detail::find_box(file, trak.start, trak.end, {"mdia", "mdhd"});
    const std::string media_header = mdhd ? read_box(file, *mdhd) : std::string();
    // A missing mdhd leaves an empty payload, so this first read raises Mp4Error for it too.
    const auto mdhd_version = field(media_header, 0, 1, "mdhd");
    const auto time_scale = field(media_header, mdhd_version == 1 ? kMdhdScaleV1 : kMdhdScaleV0, 4, "mdhd");

    const auto stsd = detail::find_box(file, trak.start, trak.end, {"mdia", "minf", "stbl", "stsd"});
    const std::string descriptions = stsd ? read_box(file, *stsd) : std::string();
    const std::string codec = descriptions.size() > kStsdCodecAt ? descriptions.substr(kStsdCodecAt, 4) : std::string();

    std::int64_t priming = 0;
    if (const auto elst = detail::find_box(file, trak.start, trak.end, {"edts", "elst"})) {
      const std::string edits = read_box(file, *elst);
      const auto version = field(edits, 0, 1, "elst");
      const auto count = field(edits, kElstCountAt, 4, "elst");
      const std::size_t entry_size = version == 1 ? kElstEntryV1 : kElstEntryV0;
      // `count` comes from the file; if it promises more entries than the box holds, field()
      // throws once the payload runs out.
      for (std::uint64_t e = 0; e < count; ++e) {
        const std::size_t at = kElstEntriesAt + static_cast<std::size_t>(e) * entry_size;
        // Version 0 goes through int32 so that FFFFFFFF becomes -1, the mark of an empty edit.
        // Read as unsigned it would pass for a priming of 4294967295 samples. The first edit that
        // is not empty wins.
        const std::int64_t media_time =
            version == 1 ? static_cast<std::int64_t>(field(edits, at + 8, 8, "elst"))
                         : static_cast<std::int32_t>(static_cast<std::uint32_t>(field(edits, at + 4, 4, "elst")));
        field(edits, at, entry_size, "elst");  // the whole entry must be there
        if (media_time != -1) {
          priming = media_time;
          break;
        }
      }
    }
    // Reached with 0 when there is no edit list, when it holds only empty edits, or when its media
    // time is 0.
    if (priming == 0 && codec == "mp4a") priming = DEFAULT_AAC_PRIMING_SAMPLES;
    // With 2112 samples at a scale of 44100 this is about 47.9 ms.
    result = time_scale == 0 ? 0.0 : static_cast<double>(priming) * 1000.0 / static_cast<double>(time_scale);
    // Stops the walk, so later sound tracks have no influence.
    return false;
  });
  if (!result) throw Mp4Error("no audio track");
  return *result;
}

double serato_offset_ms(const std::optional<std::filesystem::path>& path, std::string_view extension) {
  if (extension != "mp3" || !path) return 0.0;
  try {
    const auto header_case = mp3_header_case(*path);
    if (header_case != Mp3HeaderCase::XING && header_case != Mp3HeaderCase::LAME_NO_CRC) return 0.0;
    // One frame of 1152 samples in milliseconds: about 26.1 at 44100 Hz, 24 at 48000 Hz.
    return 1152000.0 / first_frame(*path).sample_rate;
  } catch (...) {
    return 0.0;
  }
}

Offset mixxx_offset_ms(const std::optional<std::filesystem::path>& path, std::string_view extension,
                       Mp3Decoder decoder) {
  // Rethrows the captured exception to get at its text; must be given a non-null pointer, as
  // current_exception() supplies inside a handler.
  const auto message = [](std::exception_ptr error) -> std::string {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown error";
    }
  };
  if (extension == "m4a" || extension == "mp4" || extension == "aac") {
    if (!path) return {FALLBACK_MP4_OFFSET_MS, "file not found; assumed standard AAC priming"};
    try {
      return {mp4_priming_ms(*path), std::nullopt};
    } catch (...) {
      return {FALLBACK_MP4_OFFSET_MS, "could not read MP4 encoder delay: " + message(std::current_exception())};
    }
  }
  if (extension == "mp3") {
    // A missing file is assumed to be case LAME and gets that offset, while a file that is there
    // but cannot be read gets 0; the note tells the two apart.
    if (!path) return {decoder_offset_ms(decoder, Mp3HeaderCase::LAME), "file not found; assumed a LAME MP3"};
    try {
      return {mp3_offset_ms(*path, decoder), std::nullopt};
    } catch (...) {
      return {0.0, "could not read MP3 headers: " + message(std::current_exception())};
    }
  }
  // Other extensions need no shift and carry no note. The comparisons are exact, so the extension
  // has to arrive in lower case without its dot.
  return {0.0, std::nullopt};
}

}  // namespace zadidevi::offsets
