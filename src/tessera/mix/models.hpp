// The records that the analysis of a DJ mix passes between its steps: what a title says
// about its version, one recognition answer, one declared tracklist line, a reference
// tracklist, one entry of the built tracklist and the facts of the mix. Built by the
// title parser, listening identification and the mix analysis; the analysis stores the
// JSON forms of TrackEntry and MixMetadata (recognition/analyzer.hpp) in the mix-analysis
// memory.
// Records are plain values: a user that needs other values copies one and changes the
// copy; a record handed over as a const value never changes. Fields are in declaration
// order, so they can be given by name or by position; fields without a natural default
// (offset, start, title, index...) start at zero or empty and callers always give them.
// Times are whole seconds from the start of the mix. Every field carries an initialiser,
// so designated initialisers may leave any of them out without compiler warnings.
// Thread-safety: records are values; const records are read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessera::models {

// What a track title says about its version, as the title parser decides.
struct RemixInfo {
  bool is_remix = false;      // the title names a remix or another version
  std::string remix_label{};  // the version label found in the title
  std::string remixer{};      // who made that version, when the label names someone
  std::string base_title{};   // the title without its version part

  bool operator==(const RemixInfo&) const = default;
};

// A recognition service's answer for one sample listened at one position of the mix.
struct RecognitionHit {
  std::int64_t offset = 0;  // where the sample starts in the mix (always given)
  std::string key{};        // the service's id of the track; empty when not recognised
  std::string title{};
  std::string artist{};
  std::string album{};
  std::string label{};
  std::string year{};  // release year, as text
  std::string genre{};
  std::string cover_url{};
  std::string shazam_url{};
  std::string preview_url{};
  std::string engine{};  // "shazam" or "acrcloud"
  double speed = 1.0;    // playback speed of the listened sample; 1.0 is the mix's own

  // True exactly when the service recognised the sample: any non-empty key, blanks included.
  bool is_match() const { return !key.empty(); }

  bool operator==(const RecognitionHit&) const = default;
};

// One line of a tracklist a person published: the mix's description or chapters, or a
// reference tracklist.
struct DeclaredTrack {
  std::int64_t start = 0;              // always given
  std::string title{};                 // always given
  std::string source = "description";  // where the line comes from
  std::string artist{};
  std::int64_t end = 0;  // 0 when the line gives no end

  bool operator==(const DeclaredTrack&) const = default;
};

// A tracklist of the mix found on an online site.
struct ReferenceList {
  std::string source{};  // the site that published it (always given)
  std::string url{};     // the address of the list (always given)
  std::vector<DeclaredTrack> tracks{};

  bool operator==(const ReferenceList&) const = default;
};

// One entry of the tracklist built for a mix.
struct TrackEntry {
  std::int64_t index = 0;  // the entry's number in the tracklist (always given)
  std::int64_t start = 0;  // always given
  std::int64_t end = 0;    // always given
  std::string title{};     // always given
  std::string artist{};    // always given
  std::string album{};
  std::string label{};
  std::string year{};
  std::string genre{};
  std::string cover_url{};
  std::string shazam_url{};
  std::string preview_url{};
  std::int64_t hit_count = 1;  // recognised samples behind the entry
  RemixInfo remix{};
  std::string declared_title{};  // the matching declared line's title, when one matches
  std::string engine{};
  double speed = 1.0;
  std::vector<std::string> confirmed_by{};  // sources whose tracklists confirm the entry
  std::string note{};                       // a remark for the user

  bool operator==(const TrackEntry&) const = default;
};

// The facts of the analysed mix, as the media site gives them.
struct MixMetadata {
  std::string url{};  // the address the analysis was asked for (always given)
  std::string title{};
  std::string uploader{};
  std::int64_t duration = 0;  // 0 when the site gives none
  std::string thumbnail{};
  std::string webpage_url{};  // the mix page's address as the site gives it
  std::string extractor{};    // the media-site reader that read it
  std::string media_id{};     // the site's id of the mix
  std::vector<DeclaredTrack> declared_tracks{};

  bool operator==(const MixMetadata&) const = default;
};

}  // namespace tessera::models

// Hashes taken from every field, so records can key hashed sets and maps.
template <>
struct std::hash<tessera::models::RemixInfo> {
  std::size_t operator()(const tessera::models::RemixInfo& r) const noexcept;
};
template <>
struct std::hash<tessera::models::RecognitionHit> {
  std::size_t operator()(const tessera::models::RecognitionHit& r) const noexcept;
};
template <>
struct std::hash<tessera::models::DeclaredTrack> {
  std::size_t operator()(const tessera::models::DeclaredTrack& r) const noexcept;
};
template <>
struct std::hash<tessera::models::ReferenceList> {
  std::size_t operator()(const tessera::models::ReferenceList& r) const noexcept;
};
template <>
struct std::hash<tessera::models::TrackEntry> {
  std::size_t operator()(const tessera::models::TrackEntry& r) const noexcept;
};
template <>
struct std::hash<tessera::models::MixMetadata> {
  std::size_t operator()(const tessera::models::MixMetadata& r) const noexcept;
};
