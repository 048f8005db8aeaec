/*
 * Takes a file's bytes in pieces, decodes them to UTF-8 and passes the text to one of three format
 * readers, which append to a shared Reader. An .xml or .nml name selects the XML reader at once;
 * otherwise text gathers in start until its first character or first line settles the format.
 * Refusals met while feeding are stored and thrown by finish(), which flushes the decoder before
 * it closes the chosen reader.
 */
#include "tessera/catalogue_fichiers/tracklist.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "tessera/catalogue_fichiers/tracklist_internal.hpp"

namespace tessera::catalogue_fichiers {

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must be present, else the "%" is copied as it stands: "%41" gives 4 * 16 + 1
    // = 65, "A", while a trailing "%4" is unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(s[i]);
    }
  }
  if (base::text::is_valid_utf8(bytes)) return bytes;
  std::string out;
  // Passing true marks the end of the text, so a character cut there is replaced instead of left
  // unused.
  detail::repair_utf8(bytes, out, true);
  return out;
}

std::string decoder(std::string_view raw) {
  detail::Decoder decoder;
  std::string out;
  decoder.decode(raw, out);
  decoder.finish(out);
  return out;
}

struct TracklistReader::Impl {
  explicit Impl(std::string_view nom) {
    std::string_view name = nom;
    // The directory part goes first, so a dot in a folder name is not taken for the extension.
    if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
    extension = base::text::lower(name.substr(detail::extension_start(name)));
    if (extension == ".xml" || extension == ".nml") xml = std::make_unique<detail::XmlReading>(reader);
  }

  // Decoded text, in order.
  void take(std::string_view text) {
    if (refusal) return;
    if (xml || csv || lines) return read(text);
    start += text;
    // The text gathered so far goes to the reader whole, first line included; CsvReading skips the
    // header record itself.
    if (choose(false)) read(std::exchange(start, {}));
  }

  // The format, from the text's beginning: XML when its first character that is not
  // white space is "<", else the first line decides. False while the text does not tell.
  bool choose(bool last) {
    // scanned and lined keep their place between calls, so a long run of white space or a long
    // first line is not walked again with each piece.
    while (!first_seen && scanned < start.size()) {
      const auto [cp, n] = detail::code_point_at(start, scanned);
      if (!base::text::is_space(cp)) {
        first_seen = true;
        if (cp == U'<') {
          xml = std::make_unique<detail::XmlReading>(reader);
          return true;
        }
      }
      scanned += n;
    }
    if (!first_seen && !last) return false;
    while (line_end == std::string_view::npos && lined < start.size()) {
      if (detail::boundary_at(start, lined) > 0) line_end = lined;
      ++lined;
    }
    // A first line still without its end may be a cut header, so it waits for more text unless the
    // file is over.
    if (line_end == std::string_view::npos && !last) return false;
    const std::string_view header = std::string_view(start).substr(0, line_end);
    // The first separator under which both columns are named wins. "Artist;Title" is a single
    // unknown name when split at tabs, then gives columns 0 and 1 at ";".
    for (const char sep : {'\t', ';', ','}) {
      if (const auto columns = detail::header_columns(header, sep)) {
        csv = std::make_unique<detail::CsvReading>(reader, sep, *columns);
        return true;
      }
    }
    const bool m3u = extension == ".m3u" || extension == ".m3u8" || detail::trim_view(header) == "#EXTM3U";
    lines = std::make_unique<detail::TextReading>(reader, m3u);
    return true;
  }

  void read(std::string_view text) {
    try {
      if (xml) xml->feed(text);
      if (csv) csv->feed(text);
      if (lines) lines->feed(text);
    } catch (const InputError& e) {
      refusal = e.what();
    }
  }

  std::string extension;
  std::uint64_t size = 0;
  bool too_large = false;
  bool finished = false;
  detail::Decoder decoding;
  std::string decoded;  // the decoded piece
  std::string start;  // the decoded text while the format is not known
  bool first_seen = false;  // of the characters that are not white space
  std::size_t scanned = 0;  // of start, for that character
  std::size_t lined = 0;    // of start, for the end of the first line
  std::size_t line_end = std::string_view::npos;
  // Declared before the three format readers, which hold references to it: members are destroyed
  // in reverse order, so it outlives them.
  detail::Reader reader;
  std::optional<std::string> refusal;  // met on the way and certain (spreadsheets, text)
  std::unique_ptr<detail::XmlReading> xml;
  std::unique_ptr<detail::CsvReading> csv;
  std::unique_ptr<detail::TextReading> lines;
};

TracklistReader::TracklistReader(std::string_view nom) : impl_(std::make_unique<Impl>(nom)) {}
TracklistReader::~TracklistReader() = default;
// Only the pointer moves. The Impl keeps its address, so the references its format readers hold to
// its Reader stay valid.
TracklistReader::TracklistReader(TracklistReader&&) noexcept = default;
TracklistReader& TracklistReader::operator=(TracklistReader&&) noexcept = default;

void TracklistReader::feed(std::string_view bytes) {
  Impl& r = *impl_;
  if (r.too_large || r.finished) return;
  r.size += bytes.size();
  // A file of exactly MAX_OCTETS bytes is still read. This test precedes the one on refusal, so
  // the size message wins even when another refusal came first.
  if (r.size > MAX_OCTETS) {
    // Refused whatever comes: what was read is let go at once.
    r.too_large = true;
    r.xml.reset();
    r.csv.reset();
    r.lines.reset();
    r.reader = detail::Reader();
    // Swapping with an empty string releases the buffer, which clear() need not do.
    std::string().swap(r.start);
    return;
  }
  if (r.refusal) return;
  r.decoded.clear();
  r.decoding.decode(bytes, r.decoded);
  r.take(r.decoded);
}

TracklistReading TracklistReader::finish() {
  Impl& r = *impl_;
  r.finished = true;
  if (r.too_large) throw InputError(std::string(kFileTooLargeMessage));
  r.decoded.clear();
  r.decoding.finish(r.decoded);
  r.take(r.decoded);
  // The file ended before its format was settled, such as a single line without a line end.
  // choose(true) always picks a reader, the text one by default, so an empty file reaches the
  // "nothing readable" refusal below.
  if (!r.refusal && !r.xml && !r.csv && !r.lines) {
    r.choose(true);
    r.read(std::exchange(r.start, {}));
  }
  if (r.refusal) throw InputError(*r.refusal);
  if (r.xml) r.xml->finish();
  if (r.csv) r.csv->finish();
  if (r.lines) r.lines->finish();
  if (r.reader.reading.pistes.empty()) throw InputError(std::string(kNothingReadableMessage));
  // The result is moved out, which is why a second call cannot give it again.
  return std::move(r.reader.reading);
}

TracklistReading lire_tracklist(std::string_view raw, std::string_view nom) {
  TracklistReader reader(nom);
  reader.feed(raw);
  return reader.finish();
}

}  // namespace tessera::catalogue_fichiers

