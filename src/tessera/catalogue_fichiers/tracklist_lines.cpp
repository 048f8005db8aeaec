// The text and M3U reader: one "Artist - Title" a line, or a playlist's entries.
#include <algorithm>
#include <string>
#include <string_view>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "tessera/catalogue_fichiers/tracklist.hpp"
#include "tessera/catalogue_fichiers/tracklist_internal.hpp"

namespace tessera::catalogue_fichiers::detail {

// A line that lies whole inside the piece is passed on as a view, without a copy; only one cut by
// a piece's end is gathered in line_.
void TextReading::feed(std::string_view text) {
  std::size_t start = 0;
  std::size_t i = 0;
  // The LF of a CR LF split between two pieces belongs to the line already ended. An empty piece
  // leaves the flag set for the next one.
  if (skip_lf_ && !text.empty()) {
    skip_lf_ = false;
    if (text.front() == '\n') start = i = 1;
  }
  while (i < text.size()) {
    const std::size_t size = boundary_at(text, i);
    if (size == 0) {
      ++i;
      continue;
    }
    if (line_.empty()) {
      line(text.substr(start, i - start));
    } else {
      line_.append(text.substr(start, i - start));
      line(line_);
      line_.clear();
    }
    if (text[i] == '\r') {
      if (i + 1 == text.size()) {
        skip_lf_ = true;
      } else if (text[i + 1] == '\n') {
        ++i;
      }
    }
    i += size;
    start = i;
  }
  line_.append(text.substr(start));
}

void TextReading::finish() {
  if (!line_.empty()) line(line_);
  line_.clear();
}

void TextReading::line(std::string_view raw_line) {
  static const base::Regex kNumber(R"(^(?:\d{1,4}[.)]\s+|\[?\d{1,2}:\d{2}(?::\d{2})?\]?\s+))");
  // White space is required on both sides, so the hyphen in "A-B - C" does not split. The first
  // match counts: "A - B - C" gives artist "A" and title "B - C".
  static const base::Regex kSeparator(R"(\s+[-–—]\s+)");
  static const base::Regex kDrive(R"(^[a-zA-Z]:[/\\])");
  const std::string_view trimmed = trim_view(raw_line);
  if (trimmed.empty()) return;
  std::string value;
  if (m3u_ && trimmed.starts_with("#EXTINF:")) {
    const auto comma = trimmed.find(',');
    value = comma == std::string_view::npos ? std::string() : std::string(trimmed.substr(comma + 1));
    // The next line that is neither blank nor a comment is this entry's path; it is skipped so
    // that the entry is not read twice.
    precedent_ = true;
  } else if (trimmed.starts_with("#")) {
    return;
  } else if (m3u_) {
    if (precedent_) {
      precedent_ = false;
      return;
    }
    value = stem_of(percent_decode(trimmed));
  } else {
    value = std::string(trimmed);
  }
  if (base::text::casefold(base::text::first_code_points(value, 8)).starts_with("file://")) {
    value = percent_decode(url_path(value));
  }
  if (value.starts_with("/") || value.starts_with("~/") || value.starts_with("\\") || kDrive.contains(value)) {
    value = stem_of(value);
  }
  // Removes one leading track number or time: "03. A - B" and "[01:23] A - B" both become "A - B".
  // It runs after stem_of, so numbered file names lose theirs too.
  if (const auto number = kNumber.search(value)) value.erase(0, number->end());
  if (const auto sep = kSeparator.search(value)) {
    reader_.ajouter(std::string_view(value).substr(0, sep->begin()), std::string_view(value).substr(sep->end()));
  } else {
    ++reader_.reading.dropped;
  }
}

std::string TextReading::url_path(std::string_view url) {
  auto rest = url.substr(std::min(url.size(), url.find("//") == std::string_view::npos ? url.size()
                                                                                         : url.find("//") + 2));
  const auto host_end = rest.find_first_of("/?#");
  rest = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

}  // namespace tessera::catalogue_fichiers::detail
