// The scan of one catalogue track: the values its audio file knows better than the
// library (Mixed In Key's energy and key marks, the genre, year, label and album tags),
// and on request local estimates of a missing energy or key and a style guessed from the
// sound neighbours, as proposal rows. Mixed In Key may first be asked to analyse the file.
// Nothing is written here.
// Callers: the scan jobs of the collection manager, one track at a time per job.
// Thread-safety: no state; several jobs may scan at once. The Mixed In Key step blocks
// for up to about two minutes.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/enrichment/estimates.hpp"
#include "tessera/online/enrich.hpp"
#include "tessera/tags/tagfiles.hpp"

namespace tessera::enrichment {

// The fields of an enrichment, in their order; also the order of the scan's tag rows.
using enrich::ENRICH_FIELDS;

inline constexpr std::string_view kFileMissing = "fichier introuvable sur le disque";
inline constexpr std::string_view kTagsUnreadable = "étiquettes illisibles : ";
inline constexpr std::string_view kFromMik = "Mixed In Key (fichier)";
inline constexpr std::string_view kFromTags = "étiquettes du fichier";

// What the scan reaches; empty members are the real ones.
struct ScanWorld {
  std::function<bool()> mik_available;                                    // mixedinkey::available
  std::function<std::string(const std::filesystem::path&)> mik_analyse;  // mixedinkey::analyse
  std::function<tagfiles::DjMarks(const std::filesystem::path&)> read_dj_tags;
  std::function<tagfiles::Fields(const std::filesystem::path&)> read_fields;
  // The three estimators (default: those of estimates.hpp with `estimates`).
  std::function<std::optional<Proposal>(const manage::CatalogTrack&, TrackAudio&)> estimate_energy;
  std::function<std::optional<Proposal>(const manage::CatalogTrack&, TrackAudio&)> estimate_key;
  std::function<std::optional<Proposal>(const std::string& track_id)> guess_genre;
  EstimateWorld estimates{};
};
ScanWorld with_defaults(ScanWorld world);

// One of three results: file missing or tags unreadable (`found` false with `why`), or
// scanned (`found` true, the Mixed In Key `note` and the rows).
struct ScanResult {
  std::string id;
  bool found = false;
  std::string why{};
  std::string note{};
  std::vector<Proposal> proposals{};
  bool operator==(const ScanResult&) const = default;
};

// The note of a status of mixedinkey::analyse.
std::string mik_note(std::string_view status);

// Scans one track (see the module comment). The audio goes through `memo`, so a file is
// decoded at most once per decoder in a job. Failures other than a missing file and
// unreadable tags (TagError or a file-system error) pass to the caller.
ScanResult scan_one(const manage::CatalogTrack& track, bool use_mik, bool estimate, bool infer_genre, const ScanWorld& world,
                    AudioMemo& memo);

// The name of an error's kind, as job rows show it ("TagError", "AudioError", "OSError"...).
std::string error_kind(std::exception_ptr error);

}  // namespace tessera::enrichment
