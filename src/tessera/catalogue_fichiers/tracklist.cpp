#include "tessera/catalogue_fichiers/tracklist.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "tessera/catalogue_fichiers/xml_stream.hpp"
#include "tessera/quillmarsh/quillmarsh.hpp"

namespace tessera::catalogue_fichiers {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// UTF-8 with every maximal ill-formed subpart replaced by one U+FFFD, as Python's
// "replace" error handler does, appended to `out`. Unless `last`, a character cut by the
// end of `s` is left for the next piece: returns how many bytes were used.
std::size_t repair_utf8(std::string_view s, std::string& out, bool last) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = byte_at(s, i);
    if (b < 0x80) {
      std::size_t stop = i + 1;
      while (stop < s.size() && byte_at(s, stop) < 0x80) ++stop;
      out.append(s.substr(i, stop - i));
      i = stop;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += base::text::to_utf8(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < s.size()) {
      const unsigned char c = byte_at(s, j);
      const unsigned char low = got == 0 ? lo : 0x80;
      const unsigned char high = got == 0 ? hi : 0xBF;
      if (c < low || c > high) break;
      ++j;
      ++got;
    }
    if (got < need && j == s.size() && !last) return i;  // the rest may come
    if (got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out += base::text::to_utf8(kReplacement);
    }
    i = j;
  }
  return i;
}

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

  void run(std::string_view bytes, std::string& out, bool last) {
    std::string_view input = bytes;
    if (!held_.empty()) {
      held_.append(bytes);
      input = held_;
    }
    if (form_ == Form::kUnknown) {
      if (!last && may_be_mark(input)) {
        held_ = std::string(input);
        return;
      }
      if (input.starts_with("\xFF\xFE")) {
        form_ = Form::kUtf16Le;
        input.remove_prefix(2);
      } else if (input.starts_with("\xFE\xFF")) {
        form_ = Form::kUtf16Be;
        input.remove_prefix(2);
      } else {
        form_ = Form::kUtf8;
        if (input.starts_with("\xEF\xBB\xBF")) input.remove_prefix(3);
      }
    }
    std::size_t used = 0;
    if (form_ == Form::kUtf8) {
      used = repair_utf8(input, out, last);
    } else {
      used = utf16(input, out, last);
    }
    held_ = std::string(input.substr(used));
  }

  // Whether `s` may still grow into a byte-order mark: FF FE and FE FF are known with two
  // bytes, EF BB BF with three.
  static bool may_be_mark(std::string_view s) {
    if (s.size() < 3 && std::string_view("\xEF\xBB\xBF").starts_with(s)) return true;
    return s.size() < 2 && (s == "\xFF" || s == "\xFE");
  }

  // UTF-16 units from byte pairs; unless `last`, a final odd byte and a final high
  // surrogate wait for the next piece. Returns the bytes used.
  std::size_t utf16(std::string_view s, std::string& out, bool last) {
    const bool little_endian = form_ == Form::kUtf16Le;
    std::u16string units(s.size() / 2, u'\0');
    for (std::size_t k = 0; k < units.size(); ++k) {
      const auto a = byte_at(s, 2 * k);
      const auto b = byte_at(s, 2 * k + 1);
      units[k] = static_cast<char16_t>(little_endian ? a | b << 8 : a << 8 | b);
    }
    if (!last && !units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
    out += base::text::from_utf16(units);
    if (!last) return 2 * units.size();
    if (s.size() % 2 != 0) out += base::text::to_utf8(kReplacement);
    return s.size();
  }

  Form form_ = Form::kUnknown;
  std::string held_;
};

// The code point at `i` of well-formed UTF-8 and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const unsigned char b = byte_at(s, i);
  if (b < 0x80) return {b, 1};
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  n = std::min(n, s.size() - i);
  char32_t cp = b & (n == 4 ? 0x07 : n == 3 ? 0x0F : 0x1F);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte_at(s, i + k) & 0x3F);
  return {cp, n};
}

// The length of the line boundary that begins at text[i] (LF, CR, VT, FF, 1C to 1E, NEL,
// U+2028, U+2029), 0 when none. `text` is whole characters: a CR counts alone, the LF of
// a CR LF being skipped by whoever splits lines.
std::size_t boundary_at(std::string_view text, std::size_t i) {
  const unsigned char b = byte_at(text, i);
  if (b == '\n' || b == '\r' || b == 0x0B || b == 0x0C || b == 0x1C || b == 0x1D || b == 0x1E) return 1;
  if (b == 0xC2 && i + 1 < text.size() && byte_at(text, i + 1) == 0x85) return 2;
  if (b == 0xE2 && i + 2 < text.size() && byte_at(text, i + 1) == 0x80 &&
      (byte_at(text, i + 2) == 0xA8 || byte_at(text, i + 2) == 0xA9)) {
    return 3;
  }
  return 0;
}

// `s` without Unicode white space at either end; a view, so a huge field costs no copy.
std::string_view trim_view(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto [cp, n] = code_point_at(s, begin);
    if (!base::text::is_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // A line of a file may end in millions of blanks: an ASCII one is judged alone.
    const unsigned char last = byte_at(s, end - 1);
    if (last < 0x80) {
      if (!base::text::is_space(last)) break;
      --end;
      continue;
    }
    std::size_t start = end - 1;
    while (start > begin && (byte_at(s, start) & 0xC0) == 0x80) --start;
    if (!base::text::is_space(code_point_at(s, start).first)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// The last extension of a file name as os.path.splitext gives it: from the last "."
// that is not among the name's leading dots; empty when none.
std::size_t extension_start(std::string_view name) {
  const std::size_t first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return name.size();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < first) return name.size();
  return dot;
}

// The last path component of `path` ("\" read as "/") without its last extension.
std::string stem_of(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  const auto slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  name.resize(extension_start(name));
  return name;
}

// The track list being read, shared by every format.
class Reader {
 public:
  TracklistReading reading;

  // The shared step of every format; true when a track was appended.
  bool ajouter(std::string_view artiste, std::string_view titre) {
    const std::string_view title = trim_view(titre);
    if (title.empty()) {
      ++reading.dropped;
      return false;
    }
    if (reading.pistes.size() >= MAX_PISTES) throw InputError(std::string(kTooManyTracksMessage));
    auto [base, label] = quillmarsh::separer_titre(std::string(title));
    reading.pistes.push_back(TracklistTrack{base::text::first_code_points(trim_view(artiste), kMaxMember),
                                            base::text::first_code_points(base, kMaxMember),
                                            base::text::first_code_points(label, kMaxMember)});
    return true;
  }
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
  void finish() {
    if (!scanner_.finish() || scanner_.roots() != 1) throw InputError(std::string(kXmlUnreadableMessage));
    if (root_ == Root::kOther) throw InputError(std::string(kXmlRootMessage));
    if (too_many_) throw InputError(std::string(kTooManyTracksMessage));
    for (std::size_t p = 0; p < keys_.size(); ++p) {
      const auto& map = keys_[p].by_location ? by_location_ : by_id_;
      auto& indices = reader_.reading.playlists[p].indices;
      std::size_t begin = 0;
      for (const std::size_t end : keys_[p].ends) {
        if (const auto found = map.find(keys_[p].text.substr(begin, end - begin)); found != map.end()) {
          indices.push_back(found->second);
        }
        begin = end;
      }
      keys_[p] = Keys{};
    }
  }

  std::span<const std::string_view> wanted(std::string_view name, std::size_t depth) override {
    element_ = Element::kOther;
    if (depth == 1) {
      if (root_ == Root::kNone) {
        root_ = name == "DJ_PLAYLISTS" ? Root::kRekordbox : name == "NML" ? Root::kTraktor : Root::kOther;
      }
      return {};
    }
    if (too_many_ || root_ == Root::kOther) return {};
    if (depth == 2) {
      section_ = name == "COLLECTION"                              ? Section::kCollection
                 : root_ == Root::kRekordbox && name == "PLAYLISTS" ? Section::kPlaylists
                                                                    : Section::kNone;
      return {};
    }
    if (section_ == Section::kCollection && depth == 3) {
      if (root_ == Root::kRekordbox && name == "TRACK") {
        element_ = Element::kTrack;
        return kTrackAttributes;
      }
      if (root_ == Root::kTraktor && name == "ENTRY") {
        element_ = Element::kEntry;
        return kEntryAttributes;
      }
    }
    if (section_ == Section::kPlaylists) {
      if (name == "NODE") {
        element_ = Element::kNode;
        return kNodeAttributes;
      }
      if (name == "TRACK" && !playlists_.empty() && playlists_.back().depth + 1 == depth) {
        element_ = Element::kEntryKey;
        return kKeyAttributes;
      }
    }
    return {};
  }

  void start(std::size_t depth, xml::Values& values) override {
    const auto text = [&](std::size_t k) -> std::string_view { return values[k] ? *values[k] : std::string_view(); };
    try {
      switch (element_) {
        case Element::kTrack: {
          const std::size_t n = reader_.reading.pistes.size();
          if (!reader_.ajouter(text(0), text(1))) break;
          // A track without TrackID cannot be named by a playlist that uses ids.
          if (values[2]) by_id_[*values[2]] = n;
          if (values[3] && !values[3]->empty()) by_location_[*values[3]] = n;
          break;
        }
        case Element::kEntry:
          reader_.ajouter(text(0), text(1));
          break;
        case Element::kNode:
          if (text(0) != "1") break;
          reader_.reading.playlists.push_back(ReadPlaylist{std::string(text(2)), {}});
          keys_.push_back(Keys{text(1) == "1", {}, {}});
          playlists_.push_back(OpenPlaylist{depth, keys_.size() - 1});
          break;
        case Element::kEntryKey:
          if (values[0]) {
            auto& keys = keys_[playlists_.back().index];
            keys.text += *values[0];
            keys.ends.push_back(keys.text.size());
          }
          break;
        case Element::kOther:
          break;
      }
    } catch (const InputError&) {
      // Known only if the document proves well-formed: the rest is read for that alone.
      too_many_ = true;
    }
  }

  void end(std::size_t depth) override {
    if (!playlists_.empty() && playlists_.back().depth == depth) playlists_.pop_back();
    if (depth == 2) section_ = Section::kNone;
  }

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

  void feed(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && !stopped_) {
      const char c = text[i];
      switch (state_) {
        case State::kRecordStart:
          index_ = 0;
          if (c == '\r' || c == '\n') {
            end_record();
            state_ = c == '\r' ? State::kAfterCr : State::kRecordStart;
            ++i;
          } else {
            state_ = State::kFieldStart;
          }
          break;
        case State::kAfterCr:
          state_ = State::kRecordStart;
          if (c == '\n') ++i;
          break;
        case State::kFieldStart:
          field_.clear();
          keeping_ = sink_.keep(index_);
          if (c == '"') {
            state_ = State::kQuoted;
            ++i;
          } else {
            state_ = State::kUnquoted;
          }
          break;
        case State::kUnquoted: {
          std::size_t stop = i;
          while (stop < text.size() && text[stop] != sep_ && text[stop] != '\r' && text[stop] != '\n') ++stop;
          if (keeping_) field_.append(text.substr(i, stop - i));
          i = stop;
          if (i == text.size()) break;
          const char end = text[i++];
          end_field();
          if (end == sep_) {
            state_ = State::kFieldStart;
          } else {
            end_record();
            state_ = end == '\r' ? State::kAfterCr : State::kRecordStart;
          }
          break;
        }
        case State::kQuoted: {
          const std::size_t quote = text.find('"', i);
          const std::size_t stop = quote == std::string_view::npos ? text.size() : quote;
          if (keeping_) field_.append(text.substr(i, stop - i));
          i = stop;
          if (quote != std::string_view::npos) {
            ++i;
            state_ = State::kQuotedQuote;
          }
          break;
        }
        case State::kQuotedQuote:
          if (c == '"') {
            if (keeping_) field_ += '"';
            state_ = State::kQuoted;
            ++i;
          } else {
            state_ = State::kUnquoted;  // the quotes closed: the field goes on unquoted
          }
          break;
      }
    }
  }

  // The end of the text: a record it cuts ends there.
  void finish() {
    if (stopped_ || state_ == State::kRecordStart || state_ == State::kAfterCr) return;
    end_field();
    end_record();
  }

 private:
  enum class State { kRecordStart, kAfterCr, kFieldStart, kUnquoted, kQuoted, kQuotedQuote };

  void end_field() {
    sink_.field(index_++, std::move(field_));
    field_.clear();
  }
  void end_record() {
    if (!sink_.record(index_)) stopped_ = true;
  }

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

std::optional<Columns> header_columns(std::string_view header, char sep) {
  struct HeaderSink final : RecordSink {
    std::optional<std::size_t> artist, title;
    bool keep(std::size_t) override { return true; }
    void field(std::size_t index, std::string&& text) override {
      const std::string_view name = trim_view(text);
      // No header name is longer than this, even before folding shrinks it.
      if (name.size() > 64) return;
      const std::string folded = base::text::casefold(name);
      if (!artist && (folded == "artist" || folded == "artist name" || folded == "artists" || folded == "artiste" ||
                      folded == "artistes")) {
        artist = index;
      }
      if (!title && (folded == "track" || folded == "name" || folded == "track title" || folded == "nom du morceau" ||
                     folded == "titre" || folded == "title")) {
        title = index;
      }
    }
    bool record(std::size_t) override { return false; }  // the header is the first record alone
  } sink;
  Records records(sep, sink);
  records.feed(header);
  records.finish();
  if (!sink.artist || !sink.title) return std::nullopt;
  return Columns{*sink.artist, *sink.title};
}

// The spreadsheet reading: every record after the header with more fields than the larger
// column goes through ajouter.
class CsvReading final : public RecordSink {
 public:
  CsvReading(Reader& reader, char sep, Columns columns)
      : reader_(reader), columns_(columns), needed_(std::max(columns.artist, columns.title)), records_(sep, *this) {}

  void feed(std::string_view text) { records_.feed(text); }
  void finish() { records_.finish(); }

  bool keep(std::size_t index) override { return index == columns_.artist || index == columns_.title; }
  void field(std::size_t index, std::string&& text) override {
    if (index == columns_.artist) artist_ = std::move(text);
    if (index == columns_.title) title_ = std::move(text);
  }
  bool record(std::size_t count) override {
    if (!first_ && count > needed_) reader_.ajouter(artist_, title_);
    first_ = false;
    artist_.clear();
    title_.clear();
    return true;
  }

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
  void feed(std::string_view text) {
    std::size_t start = 0;
    std::size_t i = 0;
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

  void finish() {
    if (!line_.empty()) line(line_);
    line_.clear();
  }

 private:
  void line(std::string_view raw_line) {
    static const base::Regex kNumber(R"(^(?:\d{1,4}[.)]\s+|\[?\d{1,2}:\d{2}(?::\d{2})?\]?\s+))");
    static const base::Regex kSeparator(R"(\s+[-–—]\s+)");
    static const base::Regex kDrive(R"(^[a-zA-Z]:[/\\])");
    const std::string_view trimmed = trim_view(raw_line);
    if (trimmed.empty()) return;
    std::string value;
    if (m3u_ && trimmed.starts_with("#EXTINF:")) {
      const auto comma = trimmed.find(',');
      value = comma == std::string_view::npos ? std::string() : std::string(trimmed.substr(comma + 1));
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
    if (const auto number = kNumber.search(value)) value.erase(0, number->end());
    if (const auto sep = kSeparator.search(value)) {
      reader_.ajouter(std::string_view(value).substr(0, sep->begin()), std::string_view(value).substr(sep->end()));
    } else {
      ++reader_.reading.dropped;
    }
  }

  // The path of a URL: after "scheme://host", up to a query or fragment.
  static std::string url_path(std::string_view url) {
    auto rest = url.substr(std::min(url.size(), url.find("//") == std::string_view::npos ? url.size()
                                                                                           : url.find("//") + 2));
    const auto host_end = rest.find_first_of("/?#");
    rest = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);
    return std::string(rest.substr(0, rest.find_first_of("?#")));
  }

  Reader& reader_;
  bool m3u_;
  bool precedent_ = false;
  bool skip_lf_ = false;  // the last piece ended on a CR
  std::string line_;      // the line the last piece cut
};

}  // namespace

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
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(s[i]);
    }
  }
  if (base::text::is_valid_utf8(bytes)) return bytes;
  std::string out;
  repair_utf8(bytes, out, true);
  return out;
}

std::string decoder(std::string_view raw) {
  Decoder decoder;
  std::string out;
  decoder.decode(raw, out);
  decoder.finish(out);
  return out;
}

struct TracklistReader::Impl {
  explicit Impl(std::string_view nom) {
    std::string_view name = nom;
    if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
    extension = base::text::lower(name.substr(extension_start(name)));
    if (extension == ".xml" || extension == ".nml") xml = std::make_unique<XmlReading>(reader);
  }

  // Decoded text, in order.
  void take(std::string_view text) {
    if (refusal) return;
    if (xml || csv || lines) return read(text);
    start += text;
    if (choose(false)) read(std::exchange(start, {}));
  }

  // The format, from the text's beginning: XML when its first character that is not
  // white space is "<", else the first line decides. False while the text does not tell.
  bool choose(bool last) {
    while (!first_seen && scanned < start.size()) {
      const auto [cp, n] = code_point_at(start, scanned);
      if (!base::text::is_space(cp)) {
        first_seen = true;
        if (cp == U'<') {
          xml = std::make_unique<XmlReading>(reader);
          return true;
        }
      }
      scanned += n;
    }
    if (!first_seen && !last) return false;
    while (line_end == std::string_view::npos && lined < start.size()) {
      if (boundary_at(start, lined) > 0) line_end = lined;
      ++lined;
    }
    if (line_end == std::string_view::npos && !last) return false;
    const std::string_view header = std::string_view(start).substr(0, line_end);
    for (const char sep : {'\t', ';', ','}) {
      if (const auto columns = header_columns(header, sep)) {
        csv = std::make_unique<CsvReading>(reader, sep, *columns);
        return true;
      }
    }
    const bool m3u = extension == ".m3u" || extension == ".m3u8" || trim_view(header) == "#EXTM3U";
    lines = std::make_unique<TextReading>(reader, m3u);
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
  Decoder decoding;
  std::string decoded;  // the decoded piece
  std::string start;  // the decoded text while the format is not known
  bool first_seen = false;  // of the characters that are not white space
  std::size_t scanned = 0;  // of start, for that character
  std::size_t lined = 0;    // of start, for the end of the first line
  std::size_t line_end = std::string_view::npos;
  Reader reader;
  std::optional<std::string> refusal;  // met on the way and certain (spreadsheets, text)
  std::unique_ptr<XmlReading> xml;
  std::unique_ptr<CsvReading> csv;
  std::unique_ptr<TextReading> lines;
};

TracklistReader::TracklistReader(std::string_view nom) : impl_(std::make_unique<Impl>(nom)) {}
TracklistReader::~TracklistReader() = default;
TracklistReader::TracklistReader(TracklistReader&&) noexcept = default;
TracklistReader& TracklistReader::operator=(TracklistReader&&) noexcept = default;

void TracklistReader::feed(std::string_view bytes) {
  Impl& r = *impl_;
  if (r.too_large || r.finished) return;
  r.size += bytes.size();
  if (r.size > MAX_OCTETS) {
    // Refused whatever comes: what was read is let go at once.
    r.too_large = true;
    r.xml.reset();
    r.csv.reset();
    r.lines.reset();
    r.reader = Reader();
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
  if (!r.refusal && !r.xml && !r.csv && !r.lines) {
    r.choose(true);
    r.read(std::exchange(r.start, {}));
  }
  if (r.refusal) throw InputError(*r.refusal);
  if (r.xml) r.xml->finish();
  if (r.csv) r.csv->finish();
  if (r.lines) r.lines->finish();
  if (r.reader.reading.pistes.empty()) throw InputError(std::string(kNothingReadableMessage));
  return std::move(r.reader.reading);
}

TracklistReading lire_tracklist(std::string_view raw, std::string_view nom) {
  TracklistReader reader(nom);
  reader.feed(raw);
  return reader.finish();
}

}  // namespace tessera::catalogue_fichiers
