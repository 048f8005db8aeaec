// Serato's tags inside audio files: where each payload lives per container (ID3 GEOB frames
// of MP3, AIFF and WAV; Vorbis comments of FLAC and Ogg Vorbis; freeform atoms of MP4),
// reading them all into one record, and stamping a track's markers and grid into a file.
// Files are opened as the container their suffix names (TagLib). A write never touches the
// file in place: it goes through the shared copy-change-check-rename
// (base::fsutil::save_through_copy), the check re-reading the copy's Serato payloads
// and, for an MP3, its audio hash; a failure at any step leaves the file as it was.
// Called by the Serato library reader (read_tags) and the writer's tag pass (write_tags).
// Thread-safety: no state; different files may be handled on several threads.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zadidevi/serato/markers.hpp"

namespace zadidevi::serato {

// Lower-case suffixes with their dot whose files carry Serato tags; the first four in ID3.
inline constexpr std::array<std::string_view, 8> SUPPORTED{".mp3", ".aif", ".aiff", ".wav",
                                                           ".flac", ".m4a", ".mp4", ".ogg"};
inline constexpr std::array<std::string_view, 4> ID3_TYPES{".mp3", ".aif", ".aiff", ".wav"};

inline constexpr std::string_view MP4_MARKERS2 = "----:com.serato.dj:markersv2";
inline constexpr std::string_view MP4_MARKERS1 = "----:com.serato.dj:markers";
inline constexpr std::string_view MP4_BEATGRID = "----:com.serato.dj:beatgrid";
inline constexpr std::string_view FLAC_MARKERS2 = "SERATO_MARKERS_V2";
inline constexpr std::string_view FLAC_BEATGRID = "SERATO_BEATGRID";
inline constexpr std::string_view OGG_MARKERS2 = "SERATO_MARKERS2";
// Serato's older cue field of Ogg files, which this toolkit neither reads nor writes: a
// write of the markers removes it (see write_tags).
inline constexpr std::string_view OGG_MARKERS1 = "SERATO_MARKERS";

// An audio file that cannot be opened as the container its suffix names (missing,
// unreadable, or of another kind). Not an InvalidValue.
struct AudioFileError : Error {
  using Error::Error;
};

struct SeratoTrackTags {
  Markers2 markers;
  std::vector<GridMarker> grid;
  bool found = false;  // at least one Serato payload was read
  bool operator==(const SeratoTrackTags&) const = default;
};

// The suffix of the path's last component, lower-cased, from its last dot when that dot is
// neither its first nor its last character; "" otherwise.
std::string serato_suffix(const std::filesystem::path& path);

// The Serato payloads of the file: Markers2, merged with Markers_ in ID3 files, and the
// beat grid. The placeholders of an Ogg file's empty slots are left out (drop_empty_slots). An unsupported suffix or a file without tag block gives the empty record
// (the file is then not opened, or only opened). Undecodable payloads: SeratoFormatError
// "unreadable Serato tags: <reason>"; ShortBuffer and AudioFileError pass through.
SeratoTrackTags read_tags(const std::filesystem::path& path);

// Markers_ decides the cue slots 0-4 and the loop slots it names; names (and loop colours)
// come from the Markers2 record. Changes `markers` in place.
void merge_v1(Markers2& markers, std::pair<std::vector<SeratoCue>, std::vector<SeratoLoop>> v1);

// Writes `markers` and `grid` into the file in its container's form, replacing the file's
// earlier Serato payloads (an empty grid removes the file's grid, except in Ogg files).
// When `markers.other` is empty it takes the file's own entries of other names. An Ogg
// file loses its older "SERATO_MARKERS" field: its cues would disagree with the new ones,
// and Serato, which reads Markers2, makes it again. MP3 files
// keep their ID3 version (2.2 becomes 2.3, a new tag is 2.4) and get the TXXX frame
// "AUDIO_SHA256". Throws InvalidValue "Serato tags are not supported for <suffix> files"
// before touching anything; encoder errors (RangeError...), AudioFileError and file-system
// errors reach the caller with the file unchanged.
void write_tags(const std::filesystem::path& path, Markers2& markers, const std::vector<GridMarker>& grid);

}  // namespace zadidevi::serato
