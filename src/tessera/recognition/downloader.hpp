// The audio of a media page, fetched by the media-site extractor (yt-dlp, found on PATH)
// into a given folder as "mix.<ext>": the options asked of it, its progress reports turned
// into a percentage, the finding of the downloaded file, and the errors callers see.
// The page's address reaches yt-dlp only after "--", never as an option; a partial file
// ("*.part", "*.ytdl") is never taken for the mix.
// Callers: the mix analysis (MIX_FORMAT, into its work folder) and the SoundCloud stream
// route (PLAYABLE_FORMAT, into its cache folder for the address, under that address's lock).
// Thread-safety: no state; each call runs its own child process in the caller's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tessera/recognition/sampler.hpp"

namespace tessera::recognition::downloader {

inline constexpr std::string_view MIX_FORMAT = "bestaudio/best";
inline constexpr std::string_view PLAYABLE_FORMAT = "bestaudio[acodec=mp3]/bestaudio[acodec^=mp4a]/bestaudio/best";
inline constexpr std::string_view kExtractorName = "yt-dlp";
// The longest download; a stalled extractor is stopped then.
inline constexpr int kDownloadTimeoutSeconds = 3 * 3600;
// The marker of the progress lines that the template makes the extractor print.
inline constexpr std::string_view kProgressMarker = "[quillmarsh-progress]";

// The download failed; a French sentence for the user.
struct DownloadFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One progress report of the extractor; a missing number is empty.
struct ProgressStatus {
  std::string status;
  std::optional<double> downloaded_bytes;
  std::optional<double> total_bytes;
  std::optional<double> total_bytes_estimate;
};

using OnProgress = std::function<void(double percent)>;

// The callback for the extractor's reports: while "downloading", min(100, downloaded x 100
// / total) where total is total_bytes, else (absent or zero) the estimate; nothing when
// either is missing or zero, nor for any other status.
std::function<void(const ProgressStatus&)> progress_hook(OnProgress on_progress);

// Reads one line of the progress template; nothing for any other line.
std::optional<ProgressStatus> parse_progress_line(std::string_view line);

// The extractor's arguments for one download.
std::vector<std::string> extractor_arguments(const std::string& url, const std::filesystem::path& dest_dir,
                                             std::string_view audio_format);

// Downloads the media of `url` into `dest_dir` (an existing folder) and returns the file:
// the path the extractor reports when it exists there, else the first "mix.*" entry by path
// that is no partial file. Throws DownloadFailed "Téléchargement impossible : <reason>"
// when the extractor reports its download error, "Aucune information renvoyée par yt-dlp."
// when it gives nothing, "Fichier audio introuvable après téléchargement." when no file is
// found; std::runtime_error when the extractor is missing or fails otherwise. Errors of
// `on_progress` pass through. Nothing is removed from `dest_dir`.
std::filesystem::path download_audio(const std::string& url, const std::filesystem::path& dest_dir,
                                     const OnProgress& on_progress, std::string_view audio_format = MIX_FORMAT,
                                     const sampler::Runner& run = sampler::real_runner());

}  // namespace tessera::recognition::downloader
