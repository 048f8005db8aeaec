// What the readers of tracklist.cpp share, for the sources of this folder only: the text
// helpers and the track list being read (tracklist_text.cpp), and one reader per family of
// formats, each fed the decoded text piece by piece: rekordbox and Traktor XML
// (tracklist_xml.cpp), spreadsheets (tracklist_sheet.cpp), text lines and M3U
// (tracklist_lines.cpp). tracklist.cpp picks the reader and keeps the refusals' order.
// Thread-safety: as tracklist.hpp; every object belongs to the reading's thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessera/catalogue_fichiers/tracklist.hpp"
#include "tessera/catalogue_fichiers/xml_stream.hpp"

namespace tessera::catalogue_fichiers::detail {

// UTF-8 with every maximal ill-formed subpart replaced by one U+FFFD, as Python's
// "replace" error handler does, appended to `out`. Unless `last`, a character cut by the
// end of `s` is left for the next piece: returns how many bytes were used.
std::size_t repair_utf8(std::string_view s, std::string& out, bool last);

// The bytes of a file as UTF-8 text, piece by piece (see decoder()).
class Decoder {
 public:
  // Appends the text of `bytes` to `out`; the bytes of a character cut at the end, and
  // the first bytes while they could still be a byte-order mark, wait for the next piece.
  void decode(std::string_view bytes, std::string& out) { run(bytes, out, false); }
  // The end of the file: what waits is decoded (a cut character becomes U+FFFD).
  void finish(std::string& out) { run({}, out, true); }

 private:
  enum class Form { kUnknown, kUtf8, kUtf16Le, kUtf16Be };

  void run(std::string_view bytes, std::string& out, bool last);

  // Whether `s` may still grow into a byte-order mark: FF FE and FE FF are known with two
  // bytes, EF BB BF with three.
  static bool may_be_mark(std::string_view s);

  // UTF-16 units from byte pairs; unless `last`, a final odd byte and a final high
  // surrogate wait for the next piece. Returns the bytes used.
  std::size_t utf16(std::string_view s, std::string& out, bool last);

  Form form_ = Form::kUnknown;
  std::string held_;
};

// The code point at `i` of well-formed UTF-8 and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i);

// The length of the line boundary that begins at text[i] (LF, CR, VT, FF, 1C to 1E, NEL,
// U+2028, U+2029), 0 when none. `text` is whole characters: a CR counts alone, the LF of
// a CR LF being skipped by whoever splits lines.
std::size_t boundary_at(std::string_view text, std::size_t i);

// `s` without Unicode white space at either end; a view, so a huge field costs no copy.
std::string_view trim_view(std::string_view s);

// The last extension of a file name as os.path.splitext gives it: from the last "."
// that is not among the name's leading dots; empty when none.
std::size_t extension_start(std::string_view name);

// The last path component of `path` ("\" read as "/") without its last extension.
std::string stem_of(std::string_view path);

// The track list being read, shared by every format.
class Reader {
 public:
  TracklistReading reading;

  // The shared step of every format; true when a track was appended.
  bool ajouter(std::string_view artiste, std::string_view titre);
};

// --- XML

// A rekordbox or Traktor collection, read as its elements come: the collection's tracks at
// once, the playlists' keys kept and resolved at the end, when every collection is known
// (a collection may follow the playlists, and a later track takes over a key).
class XmlReading final : public xml::Events {
 public:
  explicit XmlReading(Reader& reader) : reader_(reader), scanner_(*this) {}

  void feed(std::string_view text) { scanner_.feed(text); }

  // The end of the document: throws the refusal it calls for, in the order of a reading
  // of the whole document (a malformed one, a foreign root, then too many tracks).
  void finish();

  std::span<const std::string_view> wanted(std::string_view name, std::size_t depth) override;

  void start(std::size_t depth, xml::Values& values) override;

  void end(std::size_t depth) override;

 private:
  enum class Root { kNone, kRekordbox, kTraktor, kOther };
  enum class Section { kNone, kCollection, kPlaylists };
  enum class Element { kOther, kTrack, kEntry, kNode, kEntryKey };
  // A playlist's keys, one after the other in `text`, each ending where `ends` says.
  struct Keys {
    bool by_location = false;  // KeyType "1": the keys are Location values
    std::string text;
    std::vector<std::size_t> ends;
  };
  struct OpenPlaylist {
    std::size_t depth;
    std::size_t index;  // in keys_ and in the reading's playlists
  };

  static constexpr std::array<std::string_view, 4> kTrackAttributes{"Artist", "Name", "TrackID", "Location"};
  static constexpr std::array<std::string_view, 2> kEntryAttributes{"ARTIST", "TITLE"};
  static constexpr std::array<std::string_view, 3> kNodeAttributes{"Type", "KeyType", "Name"};
  static constexpr std::array<std::string_view, 1> kKeyAttributes{"Key"};

  Reader& reader_;
  xml::Scanner scanner_;
  Root root_ = Root::kNone;
  Section section_ = Section::kNone;
  Element element_ = Element::kOther;
  bool too_many_ = false;
  std::unordered_map<std::string, std::size_t> by_id_;
  std::unordered_map<std::string, std::size_t> by_location_;
  std::vector<Keys> keys_;                  // one per playlist
  std::vector<OpenPlaylist> playlists_;     // the playlist nodes open, innermost last
};

// --- Spreadsheets

// What spreadsheet records are read for.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Whether the text of field `index` is wanted (an unwanted one is not kept).
  virtual bool keep(std::size_t index) = 0;
  virtual void field(std::size_t index, std::string&& text) = 0;
  // The end of a record of `count` fields; false stops the reading.
  virtual bool record(std::size_t count) = 0;
};

// Spreadsheet records as their text arrives: fields split at `sep`, records at CR, LF or
// CR LF outside quotes; a field may be quoted (separators and line ends plain inside, ""
// for "), a quote after a field's first character is plain; a blank line is a record
// without fields.
class Records {
 public:
  Records(char sep, RecordSink& sink) : sep_(sep), sink_(sink) {}

  void feed(std::string_view text);

  // The end of the text: a record it cuts ends there.
  void finish();

 private:
  enum class State { kRecordStart, kAfterCr, kFieldStart, kUnquoted, kQuoted, kQuotedQuote };

  void end_field();
  void end_record();

  char sep_;
  RecordSink& sink_;
  State state_ = State::kRecordStart;
  std::size_t index_ = 0;
  std::string field_;
  bool keeping_ = false;
  bool stopped_ = false;
};

// The columns a header names with one separator; none unless it names both.
struct Columns {
  std::size_t artist = 0;
  std::size_t title = 0;
};

std::optional<Columns> header_columns(std::string_view header, char sep);

// The spreadsheet reading: every record after the header with more fields than the larger
// column goes through ajouter.
class CsvReading final : public RecordSink {
 public:
  CsvReading(Reader& reader, char sep, Columns columns)
      : reader_(reader), columns_(columns), needed_(std::max(columns.artist, columns.title)), records_(sep, *this) {}

  void feed(std::string_view text) { records_.feed(text); }
  void finish() { records_.finish(); }

  bool keep(std::size_t index) override { return index == columns_.artist || index == columns_.title; }
  void field(std::size_t index, std::string&& text) override;
  bool record(std::size_t count) override;

 private:
  Reader& reader_;
  Columns columns_;
  std::size_t needed_;
  Records records_;
  bool first_ = true;
  std::string artist_, title_;
};

// --- Text lines and M3U

class TextReading {
 public:
  TextReading(Reader& reader, bool m3u) : reader_(reader), m3u_(m3u) {}

  // Lines are split at every boundary_at(); a final line end makes no empty line.
  void feed(std::string_view text);

  void finish();

 private:
  void line(std::string_view raw_line);

  // The path of a URL: after "scheme://host", up to a query or fragment.
  static std::string url_path(std::string_view url);

  Reader& reader_;
  bool m3u_;
  bool precedent_ = false;
  bool skip_lf_ = false;  // the last piece ended on a CR
  std::string line_;      // the line the last piece cut
};

}  // namespace tessera::catalogue_fichiers::detail
