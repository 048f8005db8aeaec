/*
 * Runs the external extractor and locates the audio file it leaves in the destination folder. Its
 * output comes in chunks that line readers cut into lines: progress lines are parsed and passed to
 * the progress hook, and the last other non-blank line of standard output is kept as the file's
 * path. Once the extractor has ended well, that path is used if it names a finished file inside
 * the folder; otherwise the folder is searched for one. Time-outs, errors the extractor words
 * itself and missing files raise DownloadFailed, other extractor failures a std::runtime_error.
 */
#include "tessera/recognition/downloader.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/fsutil.hpp"
#include "base/text.hpp"

namespace tessera::recognition::downloader {
namespace {

std::optional<double> number(std::string_view word) {
  if (word.empty() || word == "NA" || word == "None") return std::nullopt;
  try {
    std::size_t used = 0;
    const double value = std::stod(std::string(word), &used);
    // stod stops at the first character it cannot read, so the whole word must have been used:
    // "12MB" uses 2 of 4 characters and counts as unknown.
    if (used != word.size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Only the last extension counts: mix.webm.part is partial, mix.webm is not.
bool is_partial(const std::filesystem::path& path) {
  const auto ext = path.extension().string();
  return ext == ".part" || ext == ".ytdl";
}

// Splits streamed output into lines, handing each complete one over.
class LineReader {
 public:
  explicit LineReader(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}
  void feed(std::string_view chunk) {
    pending_.append(chunk);
    std::size_t start = 0;
    for (std::size_t at; (at = pending_.find_first_of("\r\n", start)) != std::string::npos; start = at + 1) {
      // The view points into pending_ and is valid only during the call. A chunk "ab\ncd" hands
      // over "ab" and keeps "cd" for the next feed; "\r\n" gives an extra empty line, which both
      // readers below ignore.
      on_line_(std::string_view(pending_).substr(start, at - start));
    }
    pending_.erase(0, start);
  }
  // Hands over a last line that had no line ending; to be called once no more output can come.
  void finish() {
    if (!pending_.empty()) on_line_(pending_);
    pending_.clear();
  }

 private:
  std::function<void(std::string_view)> on_line_;
  std::string pending_;
};

}  // namespace

std::function<void(const ProgressStatus&)> progress_hook(OnProgress on_progress) {
  return [on_progress = std::move(on_progress)](const ProgressStatus& s) {
    if (s.status != "downloading") return;
    std::optional<double> total = s.total_bytes;
    // A missing or zero total falls back to the estimate; when that is unknown too, nothing is
    // reported.
    if (!total || *total == 0) total = s.total_bytes_estimate;
    const auto& downloaded = s.downloaded_bytes;
    if (total && *total != 0 && downloaded && *downloaded != 0) {
      // 50 bytes of 200 give 25. An estimate can be too low, so 120 of 100 is capped at 100.
      on_progress(std::min(100.0, *downloaded * 100.0 / *total));
    }
  };
}

std::optional<ProgressStatus> parse_progress_line(std::string_view line) {
  const auto at = line.find(kProgressMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::vector<std::string> words;
  std::string word;
  for (char c : line.substr(at + kProgressMarker.size())) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return std::nullopt;
  // Missing words become empty strings, which number reads as unknown, and extra words are
  // dropped, so the four reads below stay in range.
  words.resize(4);
  return ProgressStatus{words[0], number(words[1]), number(words[2]), number(words[3])};
}

// The progress fields are listed in the order parse_progress_line reads them, and the mix. prefix
// is the one download_audio searches for, so these must change together. The final -- ends the
// options, so a url that starts with a dash is not taken for one.
std::vector<std::string> extractor_arguments(const std::string& url, const std::filesystem::path& dest_dir,
                                             std::string_view audio_format) {
  return {std::string(kExtractorName),
          "--ignore-config",
          "--quiet",
          "--no-warnings",
          "--progress",
          "--newline",
          "--progress-template",
          "download:" + std::string(kProgressMarker) +
              " %(progress.status)s %(progress.downloaded_bytes)s %(progress.total_bytes)s"
              " %(progress.total_bytes_estimate)s",
          "--no-playlist",
          "-f",
          std::string(audio_format),
          "-o",
          (dest_dir / "mix.%(ext)s").string(),
          "--no-simulate",
          "--print",
          "after_move:filepath",
          "--",
          url};
}

std::filesystem::path download_audio(const std::string& url, const std::filesystem::path& dest_dir,
                                     const OnProgress& on_progress, std::string_view audio_format,
                                     const sampler::Runner& run) {
  const auto hook = progress_hook(on_progress);
  std::string reported;
  const auto on_line = [&hook, &reported](std::string_view line) {
    if (auto status = parse_progress_line(line)) {
      hook(*status);
    } else if (!base::text::strip(line).empty() && line.find(kProgressMarker) == std::string_view::npos) {
      // Each such line replaces the one before, so the path printed after the final move wins over
      // earlier text. A marker line that fails to parse is kept out by the test above.
      reported = base::text::strip(line);
    }
  };
  LineReader out_lines(on_line);
  LineReader err_lines([&hook](std::string_view line) {
    if (auto status = parse_progress_line(line)) hook(*status);
  });
  base::subprocess::Options options;
  options.timeout = std::chrono::seconds(kDownloadTimeoutSeconds);
  options.on_out = [&out_lines](std::string_view chunk) { out_lines.feed(chunk); };
  options.on_err = [&err_lines](std::string_view chunk) { err_lines.feed(chunk); };
  base::subprocess::Result result;
  try {
    result = run(extractor_arguments(url, dest_dir, audio_format), options);
  } catch (const base::subprocess::Failure& failure) {
    if (failure.kind() == "FileNotFoundError") throw std::runtime_error("extracteur yt-dlp introuvable");
    if (failure.kind() == "TimeoutExpired") throw DownloadFailed("Téléchargement impossible : délai dépassé.");
    throw std::runtime_error(std::string("extracteur yt-dlp : ") + failure.what());
  }
  // Must come before reported is read: a path printed without a line ending is still waiting in
  // the reader.
  out_lines.finish();
  err_lines.finish();
  if (result.exit_status != 0) {
    for (const auto& line : base::text::splitlines(result.err)) {
      if (line.rfind("ERROR:", 0) == 0) {
        // The first matching line wins, and substr(6) drops the prefix: "ERROR: No video" becomes
        // "No video".
        throw DownloadFailed("Téléchargement impossible : " + base::text::strip(line.substr(6)));
      }
    }
    throw std::runtime_error("extracteur yt-dlp en échec (" + std::to_string(result.exit_status) + ")");
  }
  if (reported.empty()) {
    // Nothing reported: either no information at all, or a file the extractor kept quiet
    // about; the folder tells which.
    bool any = false;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dest_dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      // Partial files count here, so a leftover mix.webm.part leads to the missing-file message
      // further down and not to the one about no information.
      any = any || it->path().filename().string().rfind("mix.", 0) == 0;
    }
    if (!any) throw DownloadFailed("Aucune information renvoyée par " + std::string(kExtractorName) + ".");
  }
  std::error_code ec;
  if (!reported.empty()) {
    const std::filesystem::path expected = reported;
    if (!is_partial(expected) && base::fsutil::is_file(expected) && base::fsutil::is_within(dest_dir, expected)) return expected;
  }
  std::vector<std::filesystem::path> found;
  // With the error_code overloads, a folder that cannot be read acts as an empty one and ends in
  // DownloadFailed, not in a filesystem exception.
  for (auto it = std::filesystem::directory_iterator(dest_dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto& path = it->path();
    if (path.filename().string().rfind("mix.", 0) == 0 && !is_partial(path) && base::fsutil::is_file(path)) {
      found.push_back(path);
    }
  }
  if (found.empty()) throw DownloadFailed("Fichier audio introuvable après téléchargement.");
  // Directory order is unspecified; sorting makes the choice repeatable, so mix.m4a is taken
  // before mix.webm.
  std::sort(found.begin(), found.end());
  return found.front();
}

}  // namespace tessera::recognition::downloader
