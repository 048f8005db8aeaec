// A TRACK element of the collection file as one track: its attributes, its tempos and its
// cue points.
#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/nesting.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"
#include "zadidevi/keys.hpp"
#include "zadidevi/rekordbox/xml.hpp"
#include "zadidevi/rekordbox/xml_read_internal.hpp"

namespace zadidevi::rekordbox::xml::detail {

namespace fs = std::filesystem;

namespace {

constexpr double kRatingStep = 51.0;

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

std::optional<Key> cached_key(std::string_view text, KeyCache& cache) {
  if (const auto it = cache.find(text); it != cache.end()) return it->second;
  return cache.emplace(std::string(text), keys::parse_key(text)).first->second;
}

}  // namespace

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

}  // namespace zadidevi::rekordbox::xml::detail
