// mesures (file measures): what the phone sync learns from one audio file itself, its
// ISRC, duration, sample rate, channel count, bit rate and format, read first through the
// audio-tag reader (TagLib) inside the process and, only when that yields nothing valid,
// through the external probe `ffprobe`; and the file signature by which the measure cache
// decides whether a file must be read again.
// Callers: the measure cache (cache.hpp), on its worker threads; the private track records.
// Thread-safety: no state; any thread, several files at once. Each probe is its own child.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessera::mesures_mobiles {

// The file measures: an object whose keys come in this order, the first two always there,
// each of the others only when its value passed its test: "duree_fichier" (seconds to the
// hundredth), "frequence_hz", "canaux", "debit_kbps", "format_fichier", "isrc_fichier".
using Mesures = nlohmann::ordered_json;

// Bounds of the measures.
inline constexpr double kMaxDuration = 10000000;
inline constexpr std::int64_t kMaxSampleRate = 10000000;
inline constexpr std::int64_t kMaxChannels = 256;
inline constexpr std::int64_t kMaxBitRateKbps = 10000000;

// The tag keys that may hold an ISRC, in the order they are looked up: the ID3 frame,
// Vorbis comments (and the probe's format tag), the ID3 user text frame, the MP4 freeform atom.
inline constexpr std::string_view kIsrcKeys[] = {"TSRC", "ISRC", "isrc", "TXXX:ISRC", "----:com.apple.iTunes:ISRC"};

// The probe program and how long one run may last before it is killed.
struct World {
  std::string ffprobe = "ffprobe";  // looked up on PATH
  std::chrono::milliseconds probe_timeout{std::chrono::seconds(8)};
};

// The measures of the audio file `fichier`, or none when neither the tag reader nor the
// probe yields valid ones. A record from the tag reader is used whole (the probe never
// completes it). Never throws for an unreadable, missing or malformed file.
std::optional<Mesures> lire(const std::filesystem::path& fichier, const World& world = {});

// "<device>-<inode>-<size>-<mtime ns>-<ctime ns>-<.ext in lower case>" of `fichier`
// (symbolic links followed), or none when it is not a regular file or cannot be examined.
// Takes the file's status only; never opens it.
std::optional<std::string> signature(const std::filesystem::path& fichier);

// The measures from raw facts `infos` (an object with "duration", "sample_rate",
// "channels" and "bit_rate": absent, null, a number or a decimal text), the tag container
// `tags` (an object keyed as kIsrcKeys) and `suffixe` (the extension without its dot,
// upper-cased). None when the duration or the sample rate fails its test. Throws
// std::invalid_argument for a fact that cannot be converted.
std::optional<Mesures> valeurs(const nlohmann::ordered_json& infos, const nlohmann::ordered_json& tags,
                               std::string_view suffixe);

// The one ISRC of the tag container `tags`: values under kIsrcKeys may be a text, a list
// of texts or byte strings (JSON binary), a byte string being kept only when pure ASCII.
// Blanks and hyphens go, letters are upper-cased; none when no valid code, or two
// different ones, are found.
std::optional<std::string> isrc_fichier(const nlohmann::ordered_json& tags);

}  // namespace tessera::mesures_mobiles
