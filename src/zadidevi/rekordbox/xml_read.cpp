#include <fcntl.h>
#include <pugixml.hpp>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/fsutil.hpp"
#include "base/nesting.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"
#include "zadidevi/keys.hpp"
#include "zadidevi/rekordbox/xml.hpp"

namespace zadidevi::rekordbox::xml {

namespace fs = std::filesystem;

namespace {

constexpr double kRatingStep = 51.0;

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equals_folded(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// A read number as read_int gives it: truncated, 0 beyond int64 and for no number.
std::int64_t whole_of(double v) {
  // 2^63 is the first double beyond int64.
  if (!std::isfinite(v) || std::fabs(v) >= 9223372036854775808.0) return 0;
  return static_cast<std::int64_t>(std::trunc(v));
}

// The value of digits with at most one point and at least one digit, when from_chars
// reads them whole; nothing for any other text. Up to 15 digits make a whole number
// below 2^53, and such a number divided by 10^k (k <= 22, itself exact) is the correctly
// rounded value of the text, as from_chars gives it.
std::optional<double> plain_decimal(std::string_view s) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  bool point = false;
  std::size_t digits = 0, places = 0;
  std::uint64_t whole = 0;
  for (const char c : s) {
    if (is_digit(c)) {
      ++digits;
      if (digits <= 15) whole = whole * 10 + static_cast<std::uint64_t>(c - '0');
      if (point) ++places;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  if (digits <= 15 && places <= 22) return static_cast<double>(whole) / kPowers[places];
  double value = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A decimal floating-point text as Python's float() reads it (single underscores between
// digits allowed), or nothing.
std::optional<double> parse_float(std::string_view text) {
  std::string_view s = trimmed(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  // The usual form, digits with at most one point, reads as it stands: the long way below
  // hands from_chars the same digits. A number too large goes the long way.
  if (const auto plain = plain_decimal(s)) return sign * *plain;
  if (equals_folded(s, "inf") || equals_folded(s, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (equals_folded(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Digits with single underscores between them, copied without the underscores.
  std::size_t i = 0;
  const auto digits = [&](std::string& into) {
    std::size_t count = 0;
    while (i < s.size()) {
      if (is_digit(s[i])) {
        into += s[i++];
        ++count;
      } else if (s[i] == '_' && count > 0 && i + 1 < s.size() && is_digit(s[i + 1])) {
        ++i;
      } else {
        break;
      }
    }
    return count;
  };
  std::string integer, fraction, exponent;
  digits(integer);
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits(fraction);
  }
  if (integer.empty() && fraction.empty()) return std::nullopt;
  bool negative_exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative_exponent = s[i++] == '-';
    if (digits(exponent) == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  std::string clean = integer + "." + fraction;
  if (!exponent.empty()) clean += (negative_exponent ? "e-" : "e") + exponent;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large for a double is an infinity, too small a zero, as float() gives them.
    const bool large = integer.find_first_not_of('0') != std::string::npos && !negative_exponent;
    value = large ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != clean.data() + clean.size()) {
    return std::nullopt;
  }
  return sign * value;
}

std::optional<std::string_view> present(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------------------
// Dates.

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

int number(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::optional<Date> calendar(int y, int m, int d) {
  const Date date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                  std::chrono::day(static_cast<unsigned>(d))};
  if (y < 1 || !date.ok()) return std::nullopt;
  return date;
}

// The date of ISO week `week`, weekday `day` (1 Monday) of ISO year `y`.
std::optional<Date> week_date(int y, int week, int day) {
  namespace c = std::chrono;
  if (y < 1 || week < 1 || week > 53 || day < 1 || day > 7) return std::nullopt;
  const c::year iso_year{y};
  const c::sys_days jan4{iso_year / c::January / 4};
  const c::sys_days week1 = jan4 - c::days(c::weekday(jan4).iso_encoding() - 1);
  if (week == 53) {
    // A year has 53 weeks when it begins on a Thursday, or on a Wednesday in a leap year.
    const c::weekday first{c::sys_days{iso_year / c::January / 1}};
    if (!(first == c::Thursday || (first == c::Wednesday && iso_year.is_leap()))) return std::nullopt;
  }
  return Date{week1 + c::days((week - 1) * 7 + (day - 1))};
}

std::string_view first_code_points_view(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

// ---------------------------------------------------------------------------------------
// Percent-decoding.

// Appends `bytes` read as UTF-8, each maximal invalid subpart as one U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lower = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, upper = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lower = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, upper = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    int got = 0;
    while (got < need && i + 1 + static_cast<std::size_t>(got) < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[i + 1 + static_cast<std::size_t>(got)]);
      const unsigned char lo = got == 0 ? lower : 0x80, hi = got == 0 ? upper : 0xBF;
      if (c < lo || c > hi) break;
      ++got;
    }
    if (got == need) {
      out.append(bytes.substr(i, static_cast<std::size_t>(need) + 1));
    } else {
      out += kReplacement;
    }
    i += static_cast<std::size_t>(got) + 1;  // the lead byte and what belonged to it
  }
}

// ---------------------------------------------------------------------------------------
// Elements.

std::optional<std::string_view> attr(const pugi::xml_node& node, const char* name) {
  const pugi::xml_attribute a = node.attribute(name);
  if (!a) return std::nullopt;
  return std::string_view(a.value());
}

std::string text_or_empty(std::optional<std::string_view> value) { return value ? std::string(*value) : std::string(); }

// The collection attributes a track reads, by position in one pass over the element.
enum Field : std::size_t {
  kTrackId, kLocation, kName, kArtist, kAlbum, kGenre, kComposer, kGrouping, kComments, kLabel, kRemixer,
  kYear, kTrackNumber, kTotalTime, kSampleRate, kBitRate, kSize, kAverageBpm, kTonality, kRating, kColour,
  kPlayCount, kDateAdded, kFieldCount
};

// True when the document's name `text` is `name`, compared in line (the names are short).
template <std::size_t N>
bool same_name(const char* text, const char (&name)[N]) {
  for (std::size_t i = 0; i < N; ++i)  // the final NUL included
    if (text[i] != name[i]) return false;
  return true;
}

// The field of a TRACK attribute's name, chosen by its first letter: cheaper than hashing
// every attribute's name or comparing it with each of the table's.
std::optional<Field> field_of(const char* name) {
  const auto is = [name](const auto& text) { return same_name(name, text); };
  switch (name[0]) {
    case 'A':
      if (is("Artist")) return kArtist;
      if (is("Album")) return kAlbum;
      if (is("AverageBpm")) return kAverageBpm;
      break;
    case 'B': if (is("BitRate")) return kBitRate; break;
    case 'C':
      if (is("Composer")) return kComposer;
      if (is("Comments")) return kComments;
      if (is("Colour")) return kColour;
      break;
    case 'D': if (is("DateAdded")) return kDateAdded; break;
    case 'G':
      if (is("Genre")) return kGenre;
      if (is("Grouping")) return kGrouping;
      break;
    case 'L':
      if (is("Location")) return kLocation;
      if (is("Label")) return kLabel;
      break;
    case 'N': if (is("Name")) return kName; break;
    case 'P': if (is("PlayCount")) return kPlayCount; break;
    case 'R':
      if (is("Remixer")) return kRemixer;
      if (is("Rating")) return kRating;
      break;
    case 'S':
      if (is("SampleRate")) return kSampleRate;
      if (is("Size")) return kSize;
      break;
    case 'T':
      if (is("TrackID")) return kTrackId;
      if (is("TrackNumber")) return kTrackNumber;
      if (is("TotalTime")) return kTotalTime;
      if (is("Tonality")) return kTonality;
      break;
    case 'Y': if (is("Year")) return kYear; break;
    default: break;
  }
  return std::nullopt;
}

// An integer field of the model: read_int, 0 when beyond the field's width.
int small_int(std::optional<std::string_view> value) {
  const std::int64_t v = read_int(value);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(v);
}

// The attributes of a POSITION_MARK, each the first of its name, in one pass, as the
// document holds them (nullptr: absent).
struct MarkFields {
  const char* type = nullptr;
  const char* start = nullptr;
  const char* end = nullptr;
  const char* num = nullptr;
  const char* name = nullptr;
  const char* red = nullptr;
  const char* green = nullptr;
  const char* blue = nullptr;
};

MarkFields mark_fields(const pugi::xml_node& mark) {
  MarkFields f;
  const auto take = [](const char*& field, const pugi::xml_attribute& a) {
    if (!field) field = a.value();
  };
  for (pugi::xml_attribute a = mark.first_attribute(); a; a = a.next_attribute()) {
    const char* n = a.name();
    const auto is = [n](const auto& name) { return same_name(n, name); };
    switch (n[0]) {
      case 'T': if (is("Type")) take(f.type, a); break;
      case 'S': if (is("Start")) take(f.start, a); break;
      case 'E': if (is("End")) take(f.end, a); break;
      case 'N': if (is("Num")) take(f.num, a); else if (is("Name")) take(f.name, a); break;
      case 'R': if (is("Red")) take(f.red, a); break;
      case 'G': if (is("Green")) take(f.green, a); break;
      case 'B': if (is("Blue")) take(f.blue, a); break;
      default: break;
    }
  }
  return f;
}

// read_float of an attribute's text (nullptr: absent). The usual form, an optional sign
// and digits with at most one point, is read in place as plain_decimal reads it; any
// other text goes the long way.
double float_text(const char* text) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (!text) return 0.0;
  const char* p = text;
  const double sign = *p == '-' ? -1.0 : 1.0;
  if (*p == '-' || *p == '+') ++p;
  bool point = false;
  std::size_t digits = 0, places = 0;
  std::uint64_t whole = 0;
  for (; *p != '\0'; ++p) {
    if (is_digit(*p)) {
      if (++digits > 15) break;
      whole = whole * 10 + static_cast<std::uint64_t>(*p - '0');
      if (point) ++places;
    } else if (*p == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (*p != '\0' || digits == 0) return read_float(std::string_view(text));
  return sign * (static_cast<double>(whole) / kPowers[places]);
}

std::int64_t int_text(const char* text) { return whole_of(float_text(text)); }

// The attributes of a TEMPO, each the first of its name, in one pass (nullptr: absent).
struct TempoFields {
  const char* start = nullptr;
  const char* bpm = nullptr;
  const char* beat = nullptr;
};

TempoFields tempo_fields(const pugi::xml_node& tempo) {
  TempoFields f;
  const auto take = [](const char*& field, const pugi::xml_attribute& a) {
    if (!field) field = a.value();
  };
  for (pugi::xml_attribute a = tempo.first_attribute(); a; a = a.next_attribute()) {
    const char* n = a.name();
    if (same_name(n, "Inizio")) {
      take(f.start, a);
    } else if (same_name(n, "Bpm")) {
      take(f.bpm, a);
    } else if (same_name(n, "Battito")) {
      take(f.beat, a);
    }
  }
  return f;
}

// The cue of a mark; nothing when its Start is no finite number ("nan", "inf", 1e999): a
// mark without a place is no cue, and writing it anywhere would make one up at 0.
std::optional<Cue> mark_cue(const pugi::xml_node& mark) {
  const MarkFields f = mark_fields(mark);
  const double start_ms = float_text(f.start) * 1000.0;
  if (!std::isfinite(start_ms)) return std::nullopt;
  const CueRole role = role_of_type(int_text(f.type));
  Cue cue(role, start_ms);
  // A loop's End that is no finite number says nothing: the loop reads as one without an end
  // (as with an empty End), never as one that ends nowhere.
  if (f.end && *f.end != '\0' && role == CueRole::LOOP) {
    const double end_ms = float_text(f.end) * 1000.0;
    if (std::isfinite(end_ms)) cue.end_ms = end_ms;
  }
  const std::int64_t slot = f.num ? int_text(f.num) : -1;
  if (slot >= 0 && slot <= std::numeric_limits<int>::max()) cue.slot = static_cast<int>(slot);
  if (f.name) cue.name = f.name;
  if (f.red) {
    const std::int64_t colour = (int_text(f.red) << 16) | (int_text(f.green) << 8) | int_text(f.blue);
    if (colour >= std::numeric_limits<int>::min() && colour <= std::numeric_limits<int>::max())
      cue.colour = static_cast<int>(colour);
  }
  return cue;
}

bool has_element_child(const pugi::xml_node& node) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) return true;
  }
  return false;
}

// The TEMPO and POSITION_MARK elements at any depth below `node` (which sits `depth`
// levels below its TRACK), in document order.
void marks_below(const pugi::xml_node& node, std::size_t depth, const fs::path& path,
                 std::vector<pugi::xml_node>& tempos, std::vector<pugi::xml_node>& marks) {
  if (depth >= base::nesting::kMaxDepth && has_element_child(node))
    throw_too_deep(path.string(), "the elements of a TRACK");
  // Of the nodes the parse keeps, only elements have a name or children: text has neither.
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    const char* name = child.name();
    if (same_name(name, "TEMPO")) {
      tempos.push_back(child);
    } else if (same_name(name, "POSITION_MARK")) {
      marks.push_back(child);
    }
    if (child.first_child()) marks_below(child, depth + 1, path, tempos, marks);
  }
}

// Texts that parse_key has already read, with its answers, during one read.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using KeyCache = std::unordered_map<std::string, std::optional<Key>, TextHash, std::equal_to<>>;

std::optional<Key> cached_key(std::string_view text, KeyCache& cache) {
  if (const auto it = cache.find(text); it != cache.end()) return it->second;
  return cache.emplace(std::string(text), keys::parse_key(text)).first->second;
}

// What one track's reading uses again for the next: the key texts read and room for the
// TEMPO and POSITION_MARK elements.
struct TrackScratch {
  KeyCache keys;
  std::vector<pugi::xml_node> tempos;
  std::vector<pugi::xml_node> marks;
};

Track track_of(const pugi::xml_node& elem, const fs::path& path, TrackScratch& scratch) {
  std::array<std::optional<std::string_view>, kFieldCount> f{};
  for (pugi::xml_attribute a = elem.first_attribute(); a; a = a.next_attribute()) {
    if (const auto field = field_of(a.name())) {
      if (!f[*field]) f[*field] = std::string_view(a.value());  // the first of repeated names
    }
  }
  Track t("rb:" + text_or_empty(f[kTrackId]), f[kLocation] ? location_to_path(*f[kLocation]) : std::string());
  t.title = text_or_empty(f[kName]);
  t.artist = text_or_empty(f[kArtist]);
  t.album = text_or_empty(f[kAlbum]);
  t.genre = text_or_empty(f[kGenre]);
  t.composer = text_or_empty(f[kComposer]);
  t.grouping = text_or_empty(f[kGrouping]);
  t.comment = text_or_empty(f[kComments]);
  t.label = text_or_empty(f[kLabel]);
  t.remixer = text_or_empty(f[kRemixer]);
  t.year = f[kYear] && *f[kYear] != "0" ? std::string(*f[kYear]) : std::string();
  if (const int n = small_int(f[kTrackNumber]); n != 0) t.track_number = n;
  t.duration_s = read_float(f[kTotalTime]);
  t.sample_rate = small_int(f[kSampleRate]);
  t.bitrate = small_int(f[kBitRate]);
  t.file_size = read_int(f[kSize]);
  t.bpm = read_float(f[kAverageBpm]);
  if (f[kTonality]) t.key = cached_key(*f[kTonality], scratch.keys);
  const double stars = static_cast<double>(read_int(f[kRating])) / kRatingStep;
  t.rating = static_cast<int>(base::round_half_even(stars));
  t.colour = read_colour(f[kColour]);
  t.play_count = small_int(f[kPlayCount]);
  t.date_added = read_date(f[kDateAdded]);

  std::vector<pugi::xml_node>& tempos = scratch.tempos;
  std::vector<pugi::xml_node>& marks = scratch.marks;
  tempos.clear();
  marks.clear();
  marks_below(elem, 0, path, tempos, marks);
  t.grid.reserve(tempos.size());
  for (const pugi::xml_node& tempo : tempos) {
    const TempoFields tf = tempo_fields(tempo);
    // A marker without a finite place or tempo is no marker: written back it would be "nan".
    const double bpm = float_text(tf.bpm);
    const double start_ms = float_text(tf.start) * 1000.0;
    if (!(bpm > 0.0) || !std::isfinite(bpm) || !std::isfinite(start_ms)) continue;
    const std::int64_t beat = int_text(tf.beat);
    const int in_bar = beat == 0 || beat < std::numeric_limits<int>::min() || beat > std::numeric_limits<int>::max()
                           ? 1
                           : static_cast<int>(beat);
    t.grid.emplace_back(start_ms, bpm, in_bar);
  }
  // A single marker is in order as it stands; std::stable_sort would allocate its buffer.
  if (t.grid.size() > 1) {
    std::stable_sort(t.grid.begin(), t.grid.end(),
                     [](const TempoMarker& a, const TempoMarker& b) { return a.position_ms < b.position_ms; });
  }
  t.cues.reserve(marks.size());
  for (const pugi::xml_node& mark : marks) {
    if (std::optional<Cue> cue = mark_cue(mark)) t.cues.push_back(std::move(*cue));
  }
  return t;
}

// Track ids by stored location (a view of the library's track, which never moves), the
// ids those of the library's tracks.
using LocationLookup = std::unordered_map<std::string_view, const std::string*>;

// The two lookups of playlist entries. By TrackID text: a track's id is "rb:" and the first
// TrackID of its element (the stored track of a taken id has that same id), so the ids
// follow from the TrackID texts alone, known before any track is read. By stored location:
// filled from the tracks in document order as each track was stored (a later track of the
// same location wins), only when a playlist asks for it.
class EntryLookups {
 public:
  // Takes the TrackID text of each collection element.
  void index(std::span<const pugi::xml_node> elements) {
    by_id_.reserve(by_id_.size() + elements.size());
    for (const pugi::xml_node& elem : elements) by_id_.insert(std::string_view(elem.attribute("TrackID").value()));
  }
  // From now on a TrackID text is looked up among the tracks of `library`, which holds a
  // track for every element of the collection: their ids are "rb:" and the first TrackID
  // text of an element, so these are the same texts.
  void use_library(const Library& library) { library_ = &library; }
  void add(const Track& stored) { read_.push_back(&stored); }
  // Forgets the tracks added, whose library is given up.
  void forget_tracks() {
    read_.clear();
    by_location_.clear();
  }
  // True when a track has the TrackID `key`; its id is then "rb:" and the key.
  bool by_id(std::string_view key) const {
    if (!library_) return by_id_.contains(key);
    std::string id;
    id.reserve(3 + key.size());
    id.append("rb:").append(key);
    return library_->tracks.contains(id);
  }
  const LocationLookup& by_location() {
    if (by_location_.empty() && !read_.empty()) {
      by_location_.reserve(read_.size());
      for (const Track* track : read_) by_location_.insert_or_assign(std::string_view(track->location), &track->id);
    }
    return by_location_;
  }

 private:
  const Library* library_ = nullptr;
  std::unordered_set<std::string_view> by_id_;  // views of the document
  std::vector<const Track*> read_;
  LocationLookup by_location_;
};

// True when some playlist of the NODE tree below `elem` names its entries by location:
// those need the tracks read first. Folders are not told apart from playlists here: the
// answer only chooses when the tree is read, never what it reads as.
bool has_location_keys(const pugi::xml_node& elem) {
  std::vector<pugi::xml_node> todo{elem};
  while (!todo.empty()) {
    const pugi::xml_node node = todo.back();
    todo.pop_back();
    for (pugi::xml_node child = node.child("NODE"); child; child = child.next_sibling("NODE")) {
      if (std::string_view(child.attribute("KeyType").value()) == "1") return true;
      todo.push_back(child);
    }
  }
  return false;
}

// A playlist of the tree whose entries are still to be read from its element.
struct PendingEntries {
  pugi::xml_node node;
  Playlist* playlist;  // in the tree, which no longer grows when entries are read
  bool by_path;        // its entries are named by location
};

// The playlists and folders of the NODE elements of `elem`, a folder `depth` levels below
// the root folder, each playlist with an empty track list that `pending` tells how to fill.
void nodes(const pugi::xml_node& elem, std::size_t depth, const fs::path& path, Playlist& target,
           std::vector<PendingEntries>& pending) {
  if (depth >= base::nesting::kMaxDepth && elem.child("NODE")) throw_too_deep(path.string(), "playlist folders");
  // Room for every child at once: the pending playlists' places do not move.
  std::size_t count = 0;
  for (pugi::xml_node node = elem.child("NODE"); node; node = node.next_sibling("NODE")) ++count;
  target.children.reserve(target.children.size() + count);
  for (pugi::xml_node node = elem.child("NODE"); node; node = node.next_sibling("NODE")) {
    const std::string name = text_or_empty(attr(node, "Name"));
    const auto type = attr(node, "Type");
    if (type && *type == "0") {
      Playlist folder = Playlist::folder(name);
      nodes(node, depth + 1, path, folder, pending);
      target.children.push_back(std::move(folder));  // its children's places go with it
      continue;
    }
    const auto key_type = attr(node, "KeyType");
    Playlist& playlist = target.children.emplace_back();
    playlist.name = name;
    playlist.track_ids.emplace();
    pending.push_back({node, &playlist, key_type && *key_type == "1"});
  }
}

// Fills a pending playlist's track list from its TRACK entries, those that name a track.
void read_entries(const PendingEntries& pending, EntryLookups& lookups) {
  std::vector<std::string>& ids = *pending.playlist->track_ids;
  for (pugi::xml_node entry = pending.node.child("TRACK"); entry; entry = entry.next_sibling("TRACK")) {
    const std::string_view key = attr(entry, "Key").value_or(std::string_view());
    if (pending.by_path) {
      const LocationLookup& table = lookups.by_location();
      if (const auto it = table.find(location_to_path(key)); it != table.end()) ids.push_back(*it->second);
    } else if (lookups.by_id(key)) {
      std::string& id = ids.emplace_back();
      id.reserve(3 + key.size());
      id.append("rb:").append(key);
    }
  }
}

// The entries of the tree's playlists, read by the threads that ask, each taking the next
// playlist, once the thread that read the tree's structure has handed them over.
class EntryReading {
 public:
  void hand_over(std::vector<PendingEntries> pending) {
    pending_ = std::move(pending);
    handed_.store(true, std::memory_order_release);
    handed_.notify_all();
  }
  // Says that the lookup by TrackID holds every track's: the entries can be read.
  void open() {
    open_.store(true, std::memory_order_release);
    open_.notify_all();
  }
  // Reads playlists no thread has taken, once they are handed over and the lookup is
  // open. The entries named by TrackID only: the lookup by location is made on first use.
  void read(EntryLookups& lookups) {
    handed_.wait(false, std::memory_order_acquire);
    open_.wait(false, std::memory_order_acquire);
    for (std::size_t i = next_.fetch_add(1); i < pending_.size(); i = next_.fetch_add(1))
      read_entries(pending_[i], lookups);
  }

 private:
  std::vector<PendingEntries> pending_;
  std::atomic<bool> handed_{false};
  std::atomic<bool> open_{false};
  std::atomic<std::size_t> next_{0};
};

// Threads that stop taking work and are joined when this goes, whichever way the reading ends.
class Helpers {
 public:
  explicit Helpers(std::atomic<bool>& stop) : stop_(stop) {}
  ~Helpers() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;
  // Starts `work` on a thread of its own; false when no thread is to be had.
  template <class Work>
  bool start(Work work) {
    try {
      threads_.emplace_back(std::move(work));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

 private:
  std::atomic<bool>& stop_;
  std::vector<std::thread> threads_;
};

constexpr std::size_t kMaxThreads = 4;
constexpr std::size_t kChunkTracks = 256;
constexpr std::size_t kSideBySide = 2000;  // fewer tracks than this are read on one thread

// Stores the tracks of the collection's TRACK elements in `library` in document order. Many
// tracks are read in chunks by a few threads side by side while this thread stores each
// chunk in turn as it is ready (and reads chunks itself while it waits): the document is
// only read, each thread has its own scratch. A failure is raised as the first one in
// document order, as a reading from start to end raises it.
void store_tracks(std::span<const pugi::xml_node> elements, const fs::path& path, Library& library,
                  EntryLookups& lookups) {
  struct Chunk {
    std::vector<Track> tracks;
    std::exception_ptr failure;
    std::atomic<bool> ready{false};
  };
  const std::size_t count = elements.size();
  const std::size_t chunks = (count + kChunkTracks - 1) / kChunkTracks;
  std::vector<Chunk> parts(chunks);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  const auto read_chunk = [&](std::size_t c, TrackScratch& scratch) {
    Chunk& part = parts[c];
    try {
      const std::size_t begin = c * kChunkTracks, end = std::min(count, begin + kChunkTracks);
      part.tracks.reserve(end - begin);
      for (std::size_t i = begin; i < end; ++i) part.tracks.push_back(track_of(elements[i], path, scratch));
    } catch (...) {
      part.failure = std::current_exception();
    }
    part.ready.store(true, std::memory_order_release);
    part.ready.notify_one();
  };
  Helpers helpers(stop);
  const std::size_t threads =
      count < kSideBySide ? 1
                          : std::min(kMaxThreads, static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency())));
  for (std::size_t t = 1; t < threads; ++t) {
    const bool started = helpers.start([&] {
      TrackScratch scratch;
      while (!stop.load()) {
        const std::size_t c = next.fetch_add(1);
        if (c >= chunks) return;
        read_chunk(c, scratch);
      }
    });
    if (!started) break;
  }
  TrackScratch scratch;
  for (std::size_t c = 0; c < chunks; ++c) {
    Chunk& part = parts[c];
    while (!part.ready.load(std::memory_order_acquire)) {
      // Chunk c is being read elsewhere: read one not yet taken, or wait when none is left.
      if (const std::size_t mine = next.fetch_add(1); mine < chunks) {
        read_chunk(mine, scratch);
      } else {
        part.ready.wait(false, std::memory_order_acquire);
      }
    }
    if (part.failure) std::rethrow_exception(part.failure);
    for (Track& track : part.tracks) lookups.add(library.add_track(std::move(track)));
    std::vector<Track>().swap(part.tracks);
  }
}

// ---------------------------------------------------------------------------------------
// Reading the collection ahead of the tree.

constexpr std::uintmax_t kAheadFileBytes = std::uintmax_t{1} << 20;  // smaller files are read from the tree alone
constexpr std::size_t kPartBytes = std::size_t{256} << 10;
constexpr std::size_t kHeadBytes = std::size_t{1} << 20;  // where the collection's first track is looked for
constexpr std::size_t kStepBytes = std::size_t{64} << 10;  // read at a time when looking for a tag
constexpr std::size_t kAheadThreads = 4;  // reading parts while the file is parsed

// A file read at given places by several threads at once.
class FileAt {
 public:
  explicit FileAt(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileAt() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileAt(const FileAt&) = delete;
  FileAt& operator=(const FileAt&) = delete;
  // Reads `size` bytes at `offset` into `into`; false when they cannot all be read.
  bool read(char* into, std::size_t size, std::uintmax_t offset) const {
    while (size > 0) {
      const ssize_t got = ::pread(fd_, into, size, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      const auto n = static_cast<std::size_t>(got);
      into += n;
      size -= n;
      offset += n;
    }
    return true;
  }

 private:
  int fd_;
};

// The place of the first TRACK tag after the first COLLECTION tag in the file's first bytes.
std::optional<std::size_t> first_track_tag(const FileAt& file, std::uintmax_t size) {
  std::string head(static_cast<std::size_t>(std::min<std::uintmax_t>(size, kHeadBytes)), '\0');
  if (!file.read(head.data(), head.size(), 0)) return std::nullopt;
  const std::size_t open = head.find("<COLLECTION");
  if (open == std::string::npos) return std::nullopt;
  const std::size_t first = head.find("<TRACK", open);
  if (first == std::string::npos) return std::nullopt;
  return first;
}

// The place of the file's last COLLECTION end tag, looked for from the end (past the
// playlists, which follow the collection), a '<' at a time.
std::optional<std::uintmax_t> last_collection_end(const FileAt& file, std::uintmax_t size) {
  static constexpr std::string_view kTag = "</COLLECTION>";
  std::string window;
  std::uintmax_t end = size;  // of the bytes not yet looked at
  while (end > 0) {
    // The window reaches a tag's length past `end`, for a tag that straddles two windows.
    const std::uintmax_t begin = end > kStepBytes ? end - kStepBytes : 0;
    const std::uintmax_t stop = std::min<std::uintmax_t>(size, end + kTag.size() - 1);
    window.resize(static_cast<std::size_t>(stop - begin));
    if (!file.read(window.data(), window.size(), begin)) return std::nullopt;
    std::size_t before = static_cast<std::size_t>(end - begin);
    while (before > 0) {
      const void* found = memrchr(window.data(), '<', before);
      if (!found) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - window.data());
      if (std::string_view(window).substr(at, kTag.size()) == kTag) return begin + at;
      before = at;
    }
    end = begin;
  }
  return std::nullopt;
}

// The tracks of a large file, read while the caller parses the whole file into its tree. A
// thread of its own finds where the collection's first TRACK tag and its end tag lie and
// cuts what lies between into parts of about kPartBytes, each from a TRACK tag to the next
// part's; a few threads each read a part's bytes, parse them alone and read their tracks,
// and the lead stores the tracks of each part in turn while the parts parse as whole
// elements and read without failure. Once the tree is there, the caller takes the stored
// tracks only when their elements begin exactly where the collection's first TRACK elements
// begin in the tree: the same bytes parsed from the same element start give the same
// element, so the tracks are those the tree gives, in the same order. A tag found in the
// wrong place (in a comment, in another element), another encoding or a file changed
// meanwhile leave the tracks to the tree.
class ReadAhead {
 public:
  ReadAhead(const fs::path& path, std::uintmax_t size, Library& library, EntryLookups& lookups)
      : path_(path), size_(size), library_(library), lookups_(lookups), stamp_(stamp_of(path)), file_(path),
        lead_(stop_) {
    if (!lead_.start([this] { lead(); })) state_.store(kDone);
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Reads parts that no thread has taken, then waits until the parts are stored.
  void read_all() {
    state_.wait(kFinding, std::memory_order_acquire);
    if (state_.load(std::memory_order_acquire) == kCut) {
      PartScratch scratch;
      for (std::size_t c = next_.fetch_add(1); c < parts_.size(); c = next_.fetch_add(1)) read_part(c, scratch);
    }
    for (int state = state_.load(std::memory_order_acquire); state != kDone; state = state_.load(std::memory_order_acquire))
      state_.wait(state, std::memory_order_acquire);
  }

  // read_all(), then the check that the tree's read was of the same file.
  void finish() {
    read_all();
    // The file read twice is the same file when it has kept its size and time.
    if (!stamp_ || stamp_of(path_) != stamp_) broken_ = true;
  }

  // After finish(): the number of the collection's first tracks stored in the library, when
  // `tree` (the collection's TRACK elements) begins with the stored tracks' elements; else
  // nothing, and the library holds tracks that are not the file's.
  std::optional<std::size_t> taken(std::span<const pugi::xml_node> tree) const {
    if (broken_ || !matches(tree, 0, stored_)) return std::nullopt;
    return stored_.size();
  }
  // After taken(): the failure of the part after the stored tracks, when the tree holds that
  // part's tracks (the failure is then the first of the collection's), or null.
  std::exception_ptr failure(std::span<const pugi::xml_node> tree) const {
    if (failed_ == kNone) return nullptr;
    const Part& part = parts_[failed_];
    return matches(tree, stored_.size(), part.offsets) ? part.failure : nullptr;
  }

 private:
  struct Part {
    std::vector<Track> tracks;
    std::vector<std::ptrdiff_t> offsets;  // of the TRACK elements' names in the file
    std::exception_ptr failure;
    bool whole = false;  // read and parsed as a run of whole elements
    std::atomic<bool> ready{false};
  };
  // What a thread reading parts uses again for the next.
  struct PartScratch {
    TrackScratch tracks;
    std::vector<char> bytes;
    std::vector<pugi::xml_node> elements;
  };
  static constexpr int kFinding = 0, kCut = 1, kDone = 2;  // state_
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  using Stamp = std::optional<std::pair<std::uintmax_t, fs::file_time_type>>;
  static Stamp stamp_of(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return std::nullopt;
    const fs::file_time_type time = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    return std::pair(size, time);
  }

  // True when the tree's elements from `from` on begin where `offsets` say.
  static bool matches(std::span<const pugi::xml_node> tree, std::size_t from, const std::vector<std::ptrdiff_t>& offsets) {
    if (tree.size() < from || tree.size() - from < offsets.size()) return false;
    for (std::size_t i = 0; i < offsets.size(); ++i)
      if (tree[from + i].offset_debug() != offsets[i]) return false;
    return true;
  }

  // The place of the first TRACK tag at or after `from`, or the collection's end tag when
  // none comes before it. `scratch.bytes` holds the bytes from `base` on that were read so
  // far, and takes more when the tag lies further.
  std::optional<std::uintmax_t> tag_from(std::uintmax_t from, std::uintmax_t base, std::vector<char>& bytes) const {
    static constexpr std::string_view kTag = "<TRACK";
    std::size_t look = static_cast<std::size_t>(from - base);
    for (;;) {
      const std::string_view text(bytes.data(), bytes.size());
      if (const std::size_t at = text.find(kTag, look); at != std::string_view::npos) return base + at;
      const std::uintmax_t have = base + bytes.size();
      if (have >= close_) return close_;
      // Read on; a tag cut at the end of the bytes is looked for again whole.
      if (bytes.size() >= kTag.size()) look = std::max(look, bytes.size() - kTag.size() + 1);
      const std::size_t more = static_cast<std::size_t>(std::min<std::uintmax_t>(kStepBytes, close_ - have));
      bytes.resize(bytes.size() + more);
      if (!file_.read(bytes.data() + bytes.size() - more, more, have)) return std::nullopt;
    }
  }

  // Reads part `c`: from the first TRACK tag at or after its nominal start (the collection's
  // first for part 0) to the first at or after the next part's, or to the collection's end
  // tag; parses those bytes alone, where they lie, and reads their tracks.
  void read_part(std::size_t c, PartScratch& scratch) {
    Part& part = parts_[c];
    try {
      const std::uintmax_t nominal = first_ + c * kPartBytes;
      const std::uintmax_t next = std::min<std::uintmax_t>(close_, nominal + kPartBytes);
      std::vector<char>& bytes = scratch.bytes;
      bytes.resize(static_cast<std::size_t>(next - nominal));
      if (!file_.read(bytes.data(), bytes.size(), nominal)) throw std::system_error(errno, std::generic_category());
      const auto begin = tag_from(nominal, nominal, bytes);
      const auto end = begin && *begin < close_ ? tag_from(std::max(*begin, next), nominal, bytes) : begin;
      if (!begin || !end) throw std::system_error(errno, std::generic_category());
      pugi::xml_document doc;
      const std::size_t at = static_cast<std::size_t>(*begin - nominal);
      if (*end == *begin ||
          doc.load_buffer_inplace(bytes.data() + at, static_cast<std::size_t>(*end - *begin),
                                  pugi::parse_default | pugi::parse_fragment, pugi::encoding_utf8)) {
        std::vector<pugi::xml_node>& elements = scratch.elements;
        elements.clear();
        for (pugi::xml_node elem = doc.child("TRACK"); elem; elem = elem.next_sibling("TRACK")) {
          elements.push_back(elem);
          part.offsets.push_back(static_cast<std::ptrdiff_t>(*begin) + elem.offset_debug());
        }
        part.whole = true;
        part.tracks.reserve(elements.size());
        for (const pugi::xml_node& elem : elements) part.tracks.push_back(track_of(elem, path_, scratch.tracks));
      }
    } catch (...) {
      part.failure = std::current_exception();
    }
    part.ready.store(true, std::memory_order_release);
    part.ready.notify_all();
  }

  void lead() {
    try {
      cut_and_store();
    } catch (...) {
      broken_ = true;
    }
    state_.store(kDone, std::memory_order_release);
    state_.notify_all();
  }

  void cut_and_store() {
    const auto first = first_track_tag(file_, size_);
    const auto close = first ? last_collection_end(file_, size_) : std::nullopt;
    if (!close || *close <= *first) return;
    first_ = *first;
    close_ = *close;
    parts_ = std::vector<Part>(static_cast<std::size_t>((close_ - first_ + kPartBytes - 1) / kPartBytes));
    const std::size_t count = parts_.size();
    state_.store(kCut, std::memory_order_release);
    state_.notify_all();
    Helpers readers(stop_);
    for (std::size_t t = 1; t < kAheadThreads; ++t) {
      const bool started = readers.start([this, count] {
        PartScratch scratch;
        while (!stop_.load()) {
          const std::size_t c = next_.fetch_add(1);
          if (c >= count) return;
          read_part(c, scratch);
        }
      });
      if (!started) break;
    }
    PartScratch scratch;
    for (std::size_t c = 0; c < count; ++c) {
      Part& part = parts_[c];
      while (!part.ready.load(std::memory_order_acquire)) {
        if (stop_.load()) return;
        if (const std::size_t mine = next_.fetch_add(1); mine < count) {
          read_part(mine, scratch);
        } else {
          part.ready.wait(false, std::memory_order_acquire);
        }
      }
      if (!part.whole || part.failure) {
        if (part.whole) failed_ = c;
        next_.store(count);  // no part after this one is stored
        return;
      }
      for (Track& track : part.tracks) lookups_.add(library_.add_track(std::move(track)));
      stored_.insert(stored_.end(), part.offsets.begin(), part.offsets.end());
      std::vector<Track>().swap(part.tracks);
    }
  }

  const fs::path& path_;
  const std::uintmax_t size_;
  Library& library_;
  EntryLookups& lookups_;
  const Stamp stamp_;  // the file's size and time before it is read
  FileAt file_;
  std::uintmax_t first_ = 0, close_ = 0;  // the collection's first TRACK tag and its end tag
  std::vector<Part> parts_;
  std::atomic<std::size_t> next_{0};
  std::atomic<int> state_{kFinding};
  std::vector<std::ptrdiff_t> stored_;  // offsets of the stored tracks' elements, in order
  std::size_t failed_ = kNone;
  bool broken_ = false;  // storing failed midway, or the file changed
  std::atomic<bool> stop_{false};
  Helpers lead_;  // last: its thread is joined before the rest goes
};

}  // namespace

double read_float(std::optional<std::string_view> value) {
  if (!present(value)) return 0.0;
  return parse_float(*value).value_or(0.0);
}

std::int64_t read_int(std::optional<std::string_view> value) { return whole_of(read_float(value)); }

std::optional<Date> read_date(std::optional<std::string_view> value) {
  if (!present(value)) return std::nullopt;
  const std::string_view s = first_code_points_view(*value, 10);
  const auto at = [&](std::size_t i, std::size_t n) { return s.substr(i, n); };
  if (s.size() == 10 && s[4] == '-' && s[7] == '-' && all_digits(at(0, 4)) && all_digits(at(5, 2)) &&
      all_digits(at(8, 2)))
    return calendar(number(at(0, 4)), number(at(5, 2)), number(at(8, 2)));
  if (s.size() == 8 && all_digits(s)) return calendar(number(at(0, 4)), number(at(4, 2)), number(at(6, 2)));
  if (s.size() >= 7 && all_digits(at(0, 4))) {
    const int y = number(at(0, 4));
    if (s.size() == 10 && s.substr(4, 2) == "-W" && all_digits(at(6, 2)) && s[8] == '-' && is_digit(s[9]))
      return week_date(y, number(at(6, 2)), s[9] - '0');
    if (s.size() == 8 && s.substr(4, 2) == "-W" && all_digits(at(6, 2))) return week_date(y, number(at(6, 2)), 1);
    if (s.size() == 8 && s[4] == 'W' && all_digits(at(5, 3))) return week_date(y, number(at(5, 2)), s[7] - '0');
    if (s.size() == 7 && s[4] == 'W' && all_digits(at(5, 2))) return week_date(y, number(at(5, 2)), 1);
  }
  return std::nullopt;
}

std::optional<int> read_colour(std::optional<std::string_view> value) {
  if (!present(value)) return std::nullopt;
  std::string_view s = trimmed(*value);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    prefixed = true;
  }
  std::int64_t v = 0;
  bool any = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && (any || prefixed) && i + 1 < s.size() && hex_value(s[i + 1]) >= 0) continue;
    const int d = hex_value(s[i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + d;
    any = true;
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  if (!any) return std::nullopt;
  if (negative) v = -v;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(v);
}

std::string location_to_path(std::string_view location) {
  if (location.rfind("file://localhost", 0) == 0) {
    location.remove_prefix(16);
  } else if (location.rfind("file://", 0) == 0) {
    location.remove_prefix(7);
  }
  std::string out;
  out.reserve(location.size());
  std::string run;  // bytes of consecutive escapes, decoded together
  for (std::size_t i = 0; i < location.size();) {
    if (location[i] == '%' && i + 2 < location.size() && hex_value(location[i + 1]) >= 0 &&
        hex_value(location[i + 2]) >= 0) {
      run += static_cast<char>(hex_value(location[i + 1]) * 16 + hex_value(location[i + 2]));
      i += 3;
      continue;
    }
    if (!run.empty()) {
      append_utf8_lossy(out, run);
      run.clear();
    }
    // The plain bytes up to the next escape go in at once.
    const std::size_t next = location.find('%', i + 1);
    const std::size_t stop = next == std::string_view::npos ? location.size() : next;
    out.append(location.substr(i, stop - i));
    i = stop;
  }
  if (!run.empty()) append_utf8_lossy(out, run);
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (out.size() >= 4 && out[0] == '/' && letter(out[1]) && out[2] == ':' && out[3] == '/') out.erase(0, 1);
  return out;
}

namespace {

// Parses the file into `doc` and returns the parse's result; `data` holds the file's bytes
// when the parser could not read the file itself. Throws XmlSyntaxError when the file is
// not well-formed.
pugi::xml_parse_result load_document(const fs::path& path, pugi::xml_document& doc, std::string& data) {
  // No doctype handling: a DTD is skipped unread and no entity of its own is expanded. The
  // parser reads the file whole into a buffer of its size and parses it where it lies; a
  // file it cannot read is read again by read_file, which says why it cannot.
  pugi::xml_parse_result parsed = doc.load_file(path.c_str(), pugi::parse_default, pugi::encoding_auto);
  if (parsed.status == pugi::status_file_not_found || parsed.status == pugi::status_io_error) {
    data = base::fsutil::read_file(path);
    parsed = doc.load_buffer_inplace(data.data(), data.size(), pugi::parse_default, pugi::encoding_auto);
  }
  if (!parsed) {
    throw XmlSyntaxError(path.string() + " is not well-formed XML: " + parsed.description() + " at offset " +
                         std::to_string(parsed.offset));
  }
  return parsed;
}

// How many of the collection's first tracks (`elements`) the read-ahead stored in
// `library`, 0 when it read none or when they are not the tree's; ends the read-ahead.
// Rethrows a failure of the tracks it stored.
std::size_t take_read_ahead(std::optional<ReadAhead>& ahead, const pugi::xml_parse_result& parsed,
                            const std::vector<pugi::xml_node>& elements, Library& library, EntryLookups& lookups) {
  if (!ahead) return 0;
  std::size_t stored = 0;
  ahead->finish();
  std::optional<std::size_t> taken;
  if (parsed.encoding == pugi::encoding_utf8) taken = ahead->taken(elements);
  if (taken) {
    stored = *taken;
    if (const std::exception_ptr failure = ahead->failure(elements)) std::rethrow_exception(failure);
  } else {
    lookups.forget_tracks();
    library = Library(library.source);
  }
  ahead.reset();
  return stored;
}

}  // namespace

Library read_rekordbox_xml(const fs::path& path) { return read_rekordbox_xml(path, XmlReadSeams{}); }

Library read_rekordbox_xml(const fs::path& path, const XmlReadSeams& seams) {
  Library library("Rekordbox XML " + path.filename().string());
  EntryLookups lookups;
  // A large file's tracks are read ahead while the file is parsed whole; a file whose size
  // cannot be known is read from its tree alone.
  std::optional<ReadAhead> ahead;
  std::error_code size_error;
  if (const std::uintmax_t size = fs::file_size(path, size_error); !size_error && size >= kAheadFileBytes)
    ahead.emplace(path, size, library, lookups);
  if (ahead && seams.between_reads) {
    ahead->read_all();
    seams.between_reads();
  }
  std::string data;
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = load_document(path, doc, data);
  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != kRoot) {
    throw InvalidValue(path.string() + " is not a Rekordbox XML file (root is <" + root.name() + ">)");
  }
  const pugi::xml_node playlists = root.child("PLAYLISTS");
  const pugi::xml_node top = playlists ? playlists.child("NODE") : pugi::xml_node();
  std::vector<pugi::xml_node> elements;
  if (const pugi::xml_node collection = root.child("COLLECTION")) {
    for (pugi::xml_node elem = collection.child("TRACK"); elem; elem = elem.next_sibling("TRACK"))
      elements.push_back(elem);
  }
  // Playlists that name their entries by TrackID are read beside the tracks: their ids do
  // not wait for the tracks, only for the lookup by TrackID, which follows from the TrackID
  // texts alone. Their failure comes after any failure of the tracks.
  Playlist tree = Playlist::folder("ROOT");
  std::vector<PendingEntries> pending;
  EntryReading beside_entries;
  std::exception_ptr tree_failure;
  bool early = false;
  {
    std::atomic<bool> stop{false};
    Helpers beside(stop);
    // However this block ends, the entries' readers are let through before they are joined.
    const struct Opener {
      EntryReading& entries;
      ~Opener() { entries.open(); }
    } opener{beside_entries};
    if (top && elements.size() >= kSideBySide && !has_location_keys(top)) {
      early = beside.start([&] {
        std::vector<PendingEntries> mine;
        try {
          nodes(top, 0, path, tree, mine);
        } catch (...) {
          tree_failure = std::current_exception();
          mine.clear();
        }
        beside_entries.hand_over(std::move(mine));
        beside_entries.read(lookups);
      });
    }
    // The tracks read ahead are taken when the tree says they are the collection's first
    // ones; the offsets they are checked by are those of the file's own bytes, which only a
    // UTF-8 file parses in.
    const std::size_t stored = take_read_ahead(ahead, parsed, elements, library, lookups);
    library.tracks.reserve(elements.size());
    // The lookup by TrackID, only when playlists may ask it: the library itself once it
    // holds every track.
    if (top && stored > 0 && stored == elements.size()) {
      lookups.use_library(library);
    } else if (top) {
      lookups.index(elements);
    }
    beside_entries.open();
    if (early) beside.start([&] { beside_entries.read(lookups); });
    store_tracks(std::span<const pugi::xml_node>(elements).subspan(stored), path, library, lookups);
    if (early) beside_entries.read(lookups);
  }
  if (tree_failure) std::rethrow_exception(tree_failure);
  if (top && !early) {
    nodes(top, 0, path, tree, pending);
    for (const PendingEntries& entries : pending) read_entries(entries, lookups);
  }
  library.playlists.children = std::move(tree.children);
  return library;
}

}  // namespace zadidevi::rekordbox::xml
