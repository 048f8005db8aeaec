/*
 * Collects the audio files to take in, from a folder and from paths given one by one, and reads
 * the basic audio facts of a file. The folder scan feeds both the chosen list and the search for
 * files the library does not know. Missing or unsuitable paths are dropped quietly, and a file
 * that yields no facts gives zeros.
 */
#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>

#include <algorithm>
#include <cstdint>

#include "base/paths.hpp"
#include "base/regex.hpp"
#include "tessera/filing/filing.hpp"
#include "tessera/intake/intake.hpp"
#include "tessera/tags/tagfiles.hpp"

namespace tessera::intake {

namespace fs = std::filesystem;

namespace {

// Expands "~" and "~/Music" but leaves "~name/x" as it stands. The slash is cut off with the tilde
// because appending an absolute path would replace the home directory instead of extending it.
fs::path expand_home(const std::string& text) {
  if (text.empty() || text[0] != '~') return fs::path(text);
  if (text.size() == 1) return base::paths::home();
  if (text[1] != '/') return fs::path(text);
  return base::paths::home() / text.substr(2);
}

// The error_code form makes a path that cannot be examined count as no file instead of throwing.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Path order component by component, code points, case kept (std::filesystem::path's
// own comparison is by component too).
void sort_paths(std::vector<fs::path>& paths) { std::sort(paths.begin(), paths.end()); }

// The regular audio files directly in `folder`, sorted; nothing when it is no folder.
std::vector<fs::path> audio_files_in(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (is_file(entry.path()) && tagfiles::is_audio_path(entry.path())) found.push_back(entry.path());
  }
  sort_paths(found);
  return found;
}

std::string trim(std::string text) {
  const auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

}  // namespace

bool is_key_text(std::string_view key) {
  static const base::Regex pattern(KEY_RE, base::Regex::kIgnoreCase);
  return pattern.contains(key);
}

// Folder files come first and the cap is applied last, so when there are too many, the paths given
// one by one are the first to go.
std::vector<fs::path> candidate_files(const std::vector<std::string>& paths, const std::optional<std::string>& folder) {
  std::vector<fs::path> chosen;
  if (folder && !folder->empty()) chosen = audio_files_in(expand_home(*folder));
  // Equality ignores repeated separators and "." components but resolves no link.
  std::set<fs::path> seen;
  for (const auto& path : chosen) seen.insert(path.lexically_normal());
  for (const auto& text : paths) {
    const fs::path path = expand_home(text);
    if (!is_file(path) || !tagfiles::is_audio_path(path)) continue;
    // Of two spellings of one path, the first met is kept, as it was written.
    if (!seen.insert(path.lexically_normal()).second) continue;
    chosen.push_back(path);
  }
  if (chosen.size() > MAX_FILES) chosen.resize(MAX_FILES);
  return chosen;
}

std::vector<fs::path> unknown_in(const fs::path& folder, const rekordbox::Library& library) {
  const filing::KnownPaths known = filing::known_paths(library);
  std::vector<fs::path> unknown;
  // The path is tested before it is moved out; the scan's order carries over to the result.
  for (auto& path : audio_files_in(folder)) {
    if (!filing::is_known(path, known)) unknown.push_back(std::move(path));
  }
  return unknown;
}

AudioFacts audio_info(const fs::path& path) {
  // Declared outside the try block so that the handler can clear values read before a failure.
  std::int64_t seconds = 0;
  std::int64_t bitrate = 0;
  std::int64_t sample_rate = 0;
  double bpm = 0.0;
  try {
    const TagLib::FileRef file(path.c_str());
    if (!file.isNull()) {
      if (const auto* audio = file.audioProperties()) {
        // Whole seconds, rounded down: 1999 ms gives 1.
        seconds = audio->lengthInMilliseconds() / 1000;
        // TagLib gives kbit/s already.
        bitrate = audio->bitrate();
        sample_rate = audio->sampleRate();
      }
      static const base::Regex number(R"(^\d+(\.\d+)?$)");
      const TagLib::PropertyMap properties = file.file()->properties();
      // TagLib folds ID3 TBPM, Vorbis bpm and the MP4 tmpo atom into one "BPM" entry.
      const auto found = properties.find("BPM");
      if (found != properties.end() && !found->second.isEmpty()) {
        const std::string text = trim(found->second.front().to8Bit(true));
        // The pattern is checked first because stod would accept a number with text after it and
        // throw on text without one. "128.5" gives 128.5, while "128 BPM" and "128,5" leave the
        // tempo at zero.
        if (!text.empty() && number.contains(text)) bpm = std::stod(text);
      }
    }
  } catch (const std::exception&) {
    // An unreadable file has no facts; the row shows zeros.
    seconds = bitrate = sample_rate = 0;
    bpm = 0.0;
  }
  AudioFacts facts;
  // Negative readings are raised to zero, so callers see no value below it.
  facts.seconds = std::max<std::int64_t>(seconds, 0);
  facts.bitrate = std::max<std::int64_t>(bitrate, 0);
  facts.sample_rate = std::max<std::int64_t>(sample_rate, 0);
  facts.bpm = bpm;
  return facts;
}

}  // namespace tessera::intake
