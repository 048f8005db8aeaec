#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fsutil.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"
#include "base/xml_text.hpp"
#include "zadidevi/colours.hpp"
#include "zadidevi/keys.hpp"
#include "zadidevi/rekordbox/xml.hpp"

namespace zadidevi::rekordbox::xml {

namespace fs = std::filesystem;

namespace {

struct KindEntry {
  std::string_view extension;
  std::string_view kind;
};
constexpr std::array<KindEntry, 8> kKinds{{{"mp3", "MP3 File"},
                                           {"m4a", "M4A File"},
                                           {"mp4", "M4A File"},
                                           {"aac", "AAC File"},
                                           {"flac", "FLAC File"},
                                           {"wav", "WAV File"},
                                           {"aif", "AIFF File"},
                                           {"aiff", "AIFF File"}}};

constexpr int kRatingStep = 51;  // one star in the Rating scale 0-255
constexpr int kMaxStars = 5;
constexpr std::string_view kIndentUnit = "  ";

constexpr std::size_t kNumBuffer = 400;  // a fixed-point double with its places

// `value` to `places` decimals (0 to 3) as to_chars writes it, the exact binary value
// rounded to the nearest, ties to even, by whole-number arithmetic: the value is m x 2^e
// with m below 2^53, and m x 10^places stays below 2^63. Returns 0 (nothing written) for
// a value of 2^52 or more, an infinity or NaN, or other places; to_chars writes those.
std::size_t put_fixed_exactly(char (&buf)[kNumBuffer], double value, int places) {
  static constexpr std::uint64_t kScale[] = {1, 10, 100, 1000};
  if (!std::isfinite(value) || places < 0 || places > 3) return 0;
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &exponent);
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));  // exact
  const int shift = 53 - exponent;  // value = mantissa / 2^shift
  if (shift <= 0) return 0;
  const std::uint64_t scale = kScale[places];
  const std::uint64_t scaled = mantissa * scale;
  std::uint64_t rounded = 0;  // below one half when shifted by 64 or more
  if (shift < 64) {
    rounded = scaled >> shift;
    const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (rounded & 1) != 0)) ++rounded;
  }
  std::size_t n = 0;
  if (std::signbit(value)) buf[n++] = '-';
  const auto [end, ec] = std::to_chars(buf + n, buf + sizeof buf, rounded / scale);
  n = static_cast<std::size_t>(end - buf);
  if (places > 0) {
    buf[n++] = '.';
    std::uint64_t digits = rounded % scale;
    for (int i = places - 1; i >= 0; --i) {
      buf[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + digits % 10);
      digits /= 10;
    }
    n += static_cast<std::size_t>(places);
  }
  return n;
}

// num's text written into `buf`; returns its length.
std::size_t put_num(char (&buf)[kNumBuffer], double value, int places) {
  std::size_t n = put_fixed_exactly(buf, value, places);
  if (n == 0) {
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, places);
    n = ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0;
  }
  if (std::string_view(buf, n).find('.') != std::string_view::npos) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n > 0 && buf[n - 1] == '.') --n;
  }
  if (n == 0 || std::string_view(buf, n) == "-0") {
    buf[0] = '0';
    n = 1;
  }
  return n;
}

bool has_high_byte(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// Appends path_to_location(path) to `out`.
void append_location(std::string& out, std::string_view path) {
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  // A drive letter and its colon, with or without a separator after them ("C:x" is
  // relative to the drive's folder of the moment, which a URL cannot say: it is taken from
  // the drive's root).
  const bool drive = path.size() >= 2 && is_letter(path[0]) && path[1] == ':';
  if (drive) {
    out += "file://localhost/";
  } else if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
    out += "file:";
  } else {
    // The path of a file URL begins with "/": a relative location is taken from the root
    // rather than glued to the host ("file://localhostx/y").
    out += "file://localhost";
    if (!path.empty() && !separator(path[0])) out += '/';
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == '-' || c == '~' || c == '/' || (drive && c == ':');
    if (plain) {
      out += ch;
    } else if (c == '\\') {
      out += '/';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

// Builds the text of one element at a time: opening tag with its attributes in order,
// then either " />" or ">" with children and the closing tag at the same depth. Numbers go
// straight into the text. Only attribute values can hold a library's own bytes (all else
// is fixed ASCII, and escaping keeps other bytes as they are), so the document is valid
// UTF-8 exactly when every value is.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void open(int depth, std::string_view tag) {
    for (int i = 0; i < depth; ++i) out_ += kIndentUnit;
    out_ += '<';
    out_ += tag;
  }
  // Names are the document's own literals.
  template <std::size_t N>
  void attribute(const char (&name)[N], std::string_view value) {
    if (has_high_byte(value) && !base::text::is_valid_utf8(value)) invalid_utf8_ = true;
    char start[N + 2];
    out_.append(start, put_start(start, name));
    base::text::append_xml_attribute(out_, value);
    out_ += '"';
  }
  // Attributes whose value is the empty text are left out (collection tracks).
  template <std::size_t N>
  void attribute_unless_empty(const char (&name)[N], std::string_view value) {
    if (!value.empty()) attribute(name, value);
  }
  // A whole number in decimal.
  template <std::size_t N>
  void number(const char (&name)[N], std::int64_t value) {
    char text[N + 2 + 24];
    std::size_t n = put_start(text, name);
    const auto [end, ec] = std::to_chars(text + n, text + sizeof text, value);
    n = static_cast<std::size_t>(end - text);
    text[n++] = '"';
    out_.append(text, n);
  }
  // num(value, places).
  template <std::size_t N>
  void short_number(const char (&name)[N], double value, int places) {
    char buf[kNumBuffer];
    const std::size_t length = put_num(buf, value, places);
    char start[N + 2];
    out_.append(start, put_start(start, name));
    out_.append(buf, length);
    out_ += '"';
  }
  // ' Location="..."' of a stored location: path_to_location's text, which is ASCII with
  // no character that needs a reference, put straight into the document.
  void location(std::string_view path) {
    char start[sizeof "Location" + 2];
    out_.append(start, put_start(start, "Location"));
    append_location(out_, path);
    out_ += '"';
  }
  // "0x" and six upper-case hexadecimal digits: a colour of the track palette, 24 bits.
  template <std::size_t N>
  void hex_colour(const char (&name)[N], int value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    constexpr int kDigits = 6;
    char text[N + 2 + 2 + kDigits + 1];
    std::size_t n = put_start(text, name);
    text[n++] = '0';
    text[n++] = 'x';
    const auto bits = static_cast<std::uint32_t>(value);
    for (int i = kDigits - 1; i >= 0; --i) text[n++] = kHex[(bits >> (4 * i)) & 0xF];
    text[n++] = '"';
    out_.append(text, n);
  }
  void end_empty() { out_ += " />\n"; }
  void end_open() { out_ += ">\n"; }
  void close(int depth, std::string_view tag) {
    for (int i = 0; i < depth; ++i) out_ += kIndentUnit;
    out_ += "</";
    out_ += tag;
    out_ += ">\n";
  }
  // True when some attribute value was not valid UTF-8.
  bool invalid_utf8() const { return invalid_utf8_; }

 private:
  // ' name="' into `text` (N + 2 bytes); returns its length.
  template <std::size_t N>
  static std::size_t put_start(char* text, const char (&name)[N]) {
    text[0] = ' ';
    std::memcpy(text + 1, name, N - 1);
    text[N] = '=';
    text[N + 1] = '"';
    return N + 2;
  }

  std::string& out_;
  bool invalid_utf8_ = false;
};

// One POSITION_MARK: its cue, its Num (-1 for a memory cue) and its Name.
struct Mark {
  const Cue* cue;
  int number;
  std::string_view name;
};

// What one track's marks use again for the next track's, so that a large library is not
// one allocation after another.
struct MarkScratch {
  std::vector<const Cue*> cues;
  std::vector<Mark> out;
  std::vector<int> used_slots;
  std::vector<std::pair<bool, std::int64_t>> written_memory;  // (loop, whole millisecond), ascending
};

// Sorts [first, last) stably by `less`, which orders the items strictly (positions are
// finite): a short run is sorted by insertion in place, giving the one answer of a stable
// sort without the buffer std::stable_sort allocates.
template <class It, class Less>
void sort_stably(It first, It last, Less less) {
  constexpr std::ptrdiff_t kShortRun = 32;
  if (last - first > kShortRun) {
    std::stable_sort(first, last, less);
    return;
  }
  for (It i = first; i != last; ++i) {
    auto item = std::move(*i);
    It j = i;
    for (; j != first && less(item, *(j - 1)); --j) *j = std::move(*(j - 1));
    *j = std::move(item);
  }
}

const std::vector<Mark>& marks(const Track& track, const RekordboxWriteOptions& options, MarkScratch& scratch) {
  std::vector<const Cue*>& cues = scratch.cues;
  cues.clear();
  // A cue whose position is no finite number has no place to be written at: a made-up 0
  // would send the player somewhere the DJ never marked.
  for (const Cue& c : track.cues) {
    if (std::isfinite(c.position_ms)) cues.push_back(&c);
  }
  // Hot cues by slot first, then the others by position; at one position a main cue last.
  sort_stably(cues.begin(), cues.end(), [](const Cue* a, const Cue* b) {
    const auto key = [](const Cue* c) {
      return std::make_tuple(!c->slot.has_value(), c->slot.value_or(0), c->position_ms, c->role == CueRole::MAIN);
    };
    return key(a) < key(b);
  });

  std::vector<Mark>& out = scratch.out;
  out.clear();
  std::vector<int>& used_slots = scratch.used_slots;
  used_slots.clear();
  auto& written_memory = scratch.written_memory;
  written_memory.clear();
  // At most one memory loop and one other memory cue per whole millisecond.
  const auto memory = [&](const Cue& cue, std::string_view name) {
    const std::pair<bool, std::int64_t> at(cue.role == CueRole::LOOP, base::round_half_even(cue.position_ms));
    const auto place = std::lower_bound(written_memory.begin(), written_memory.end(), at);
    if (place != written_memory.end() && *place == at) return;
    written_memory.insert(place, at);
    out.push_back({&cue, -1, name});
  };
  for (const Cue* cue : cues) {
    std::string_view name = cue->name;
    if (name.empty() && cue->role == CueRole::INTRO) name = "Intro";
    if (name.empty() && cue->role == CueRole::OUTRO) name = "Outro";
    const bool free_slot = cue->slot && *cue->slot < HOT_CUES &&
                           std::find(used_slots.begin(), used_slots.end(), *cue->slot) == used_slots.end();
    if (free_slot) {
      used_slots.push_back(*cue->slot);
      out.push_back({cue, *cue->slot, name});
      if (options.hot_cues_as_memory) memory(*cue, name);
    } else if (options.memory_cues) {
      memory(*cue, name);
    }
  }
  sort_stably(out.begin(), out.end(),
              [](const Mark& a, const Mark& b) { return a.cue->position_ms < b.cue->position_ms; });
  return out;
}

void mark_element(Writer& w, const Mark& mark, int depth) {
  const Cue& cue = *mark.cue;
  w.open(depth, "POSITION_MARK");
  w.attribute("Name", mark.name);
  w.number("Type", type_of_role(cue.role));
  w.short_number("Start", std::max(0.0, cue.position_ms) / 1000.0, 3);
  if (cue.role == CueRole::LOOP && cue.end_ms && std::isfinite(*cue.end_ms))
    w.short_number("End", *cue.end_ms / 1000.0, 3);
  w.number("Num", mark.number);
  if (mark.number >= 0) {
    const auto rgb = colours::rgb(cue.colour.value_or(colours::REKORDBOX_DEFAULT_CUE));
    w.number("Red", rgb.red);
    w.number("Green", rgb.green);
    w.number("Blue", rgb.blue);
  }
  w.end_empty();
}

std::string iso_date(const Date& date) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buf;
}

void track_element(Writer& w, const Track& t, std::int64_t track_id, const RekordboxWriteOptions& options,
                   MarkScratch& scratch) {
  constexpr int depth = 2;
  w.open(depth, "TRACK");
  w.number("TrackID", track_id);
  if (!t.title.empty()) {
    w.attribute("Name", t.title);
  } else {
    const std::string file = t.filename();
    w.attribute_unless_empty("Name", file.substr(0, std::min(file.size(), file.rfind('.'))));
  }
  w.attribute_unless_empty("Artist", t.artist);
  w.attribute_unless_empty("Composer", t.composer);
  w.attribute_unless_empty("Album", t.album);
  w.attribute_unless_empty("Grouping", t.grouping);
  w.attribute_unless_empty("Genre", t.genre);
  if (const auto kind = kind_of(t.extension())) w.attribute("Kind", *kind);
  if (t.file_size != 0) w.number("Size", t.file_size);
  if (t.duration_s != 0.0) w.number("TotalTime", base::round_half_even(t.duration_s));
  if (t.track_number && *t.track_number != 0) w.number("TrackNumber", *t.track_number);
  w.attribute_unless_empty("Year", year(t.year));
  if (t.bpm != 0.0) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, t.bpm, std::chars_format::fixed, 2);
    w.attribute("AverageBpm", std::string_view(buf, static_cast<std::size_t>(end - buf)));
  }
  if (t.date_added) w.attribute("DateAdded", iso_date(*t.date_added));
  if (t.bitrate != 0) w.number("BitRate", t.bitrate);
  if (t.sample_rate != 0) w.number("SampleRate", t.sample_rate);
  w.attribute_unless_empty("Comments", t.comment);
  if (t.play_count != 0) w.number("PlayCount", t.play_count);
  if (t.rating != 0) w.number("Rating", std::clamp(t.rating, 0, kMaxStars) * kRatingStep);
  w.location(t.location);
  w.attribute_unless_empty("Remixer", t.remixer);
  w.attribute_unless_empty("Tonality", keys::format_key(t.key, options.key_notation));
  w.attribute_unless_empty("Label", t.label);
  if (const auto colour = colours::rekordbox_track_colour(t.colour)) w.hex_colour("Colour", *colour);

  const std::vector<Mark>& position_marks = marks(t, options, scratch);
  const auto writable = [](const TempoMarker& m) { return std::isfinite(m.position_ms) && std::isfinite(m.bpm); };
  if (std::none_of(t.grid.begin(), t.grid.end(), writable) && position_marks.empty()) {
    w.end_empty();
    return;
  }
  w.end_open();
  for (const TempoMarker& marker : t.grid) {
    // Neither "nan" nor "inf" is a number rekordbox reads.
    if (!writable(marker)) continue;
    w.open(depth + 1, "TEMPO");
    w.short_number("Inizio", marker.position_ms / 1000.0, 3);
    w.short_number("Bpm", marker.bpm, 2);
    w.attribute("Metro", "4/4");
    w.number("Battito", marker.beat);
    w.end_empty();
  }
  for (const Mark& mark : position_marks) mark_element(w, mark, depth + 1);
  w.close(depth, "TRACK");
}

// The number each track of the collection is written with (its place, from 1), by id: an
// index of open addressing over views of the library's ids, filled once.
class TrackNumbers {
 public:
  explicit TrackNumbers(const base::OrderedMap<Track>& tracks) {
    std::size_t capacity = 16;
    while (capacity < tracks.size() * 2) capacity *= 2;
    slots_.assign(capacity, Slot{0, 0});
    ids_.reserve(tracks.size());
    for (const auto& [id, track] : tracks) {
      ids_.emplace_back(id);
      std::size_t i = hash_of(id) & (slots_.size() - 1);
      while (slots_[i].number != 0) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = Slot{hash_of(id), static_cast<std::int64_t>(ids_.size())};
    }
  }
  std::size_t size() const { return ids_.size(); }
  // The number of the track `id`, or 0 when the collection has none.
  std::int64_t find(std::string_view id) const {
    const std::size_t h = hash_of(id);
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (s.number == 0) return 0;
      if (s.hash == h && ids_[static_cast<std::size_t>(s.number - 1)] == id) return s.number;
    }
  }

 private:
  struct Slot {
    std::size_t hash;
    std::int64_t number;  // 0: free
  };
  static std::size_t hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }
  std::vector<std::string_view> ids_;
  std::vector<Slot> slots_;  // a power of two in size, at most half full
};

void node_element(Writer& w, const Playlist& node, const TrackNumbers& ids, int depth);

void folder_element(Writer& w, std::string_view name, const std::vector<Playlist>& children, const TrackNumbers& ids,
                    int depth) {
  w.open(depth, "NODE");
  w.attribute("Type", "0");
  w.attribute("Name", name);
  w.number("Count", static_cast<std::int64_t>(children.size()));
  if (children.empty()) {
    w.end_empty();
    return;
  }
  w.end_open();
  for (const Playlist& child : children) node_element(w, child, ids, depth + 1);
  w.close(depth, "NODE");
}

void node_element(Writer& w, const Playlist& node, const TrackNumbers& ids, int depth) {
  if (node.is_folder()) {
    folder_element(w, node.name, node.children, ids, depth);
    return;
  }
  w.open(depth, "NODE");
  std::vector<std::int64_t> entries;
  entries.reserve(node.track_ids->size());
  for (const std::string& id : *node.track_ids) {
    if (const std::int64_t number = ids.find(id); number != 0) entries.push_back(number);
  }
  w.attribute("Name", node.name);
  w.attribute("Type", "1");
  w.attribute("KeyType", "0");
  w.number("Entries", static_cast<std::int64_t>(entries.size()));
  if (entries.empty()) {
    w.end_empty();
    return;
  }
  w.end_open();
  for (const std::int64_t number : entries) {
    w.open(depth + 1, "TRACK");
    w.number("Key", number);
    w.end_empty();
  }
  w.close(depth, "NODE");
}

// Room for the usual lengths of a track's element, its marks and its tempos, so that a
// large library's text is seldom moved as it grows.
std::size_t room_of(const Track& track) { return 300 + 100 * track.cues.size() + 64 * track.grid.size(); }

// Appends the TRACK elements of the collection, numbered from 1 in their order, to `out`.
// Many tracks are written as slices side by side on a few threads, each into a text of its
// own (the first into `out`), joined in order: the same bytes as one pass from start to
// end. Returns true when some value was not valid UTF-8; a failure is raised as the first
// one in order.
bool append_tracks(std::string& out, const base::OrderedMap<Track>& tracks, const RekordboxWriteOptions& options) {
  constexpr std::size_t kMaxThreads = 4;
  constexpr std::size_t kSliceTracks = 500;  // the fewest tracks a slice of its own is worth
  std::vector<const Track*> all;
  all.reserve(tracks.size());
  for (const auto& [id, track] : tracks) all.push_back(&track);
  const std::size_t count = all.size();
  const std::size_t slices = std::max<std::size_t>(
      1, std::min({kMaxThreads, static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency())),
                   count / kSliceTracks}));
  std::vector<std::string> texts(slices);
  std::vector<char> invalid(slices, 0);
  std::vector<std::exception_ptr> failures(slices);
  const auto write_slice = [&](std::size_t slice) {
    try {
      const std::size_t begin = count * slice / slices, end = count * (slice + 1) / slices;
      std::string& text = slice == 0 ? out : texts[slice];
      std::size_t room = 0;
      for (std::size_t i = begin; i < end; ++i) room += room_of(*all[i]);
      text.reserve(text.size() + room);
      Writer w(text);
      MarkScratch scratch;
      for (std::size_t i = begin; i < end; ++i)
        track_element(w, *all[i], static_cast<std::int64_t>(i + 1), options, scratch);
      invalid[slice] = w.invalid_utf8() ? 1 : 0;
    } catch (...) {
      failures[slice] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(slices);
  for (std::size_t slice = 1; slice < slices; ++slice) {
    try {
      helpers.emplace_back(write_slice, slice);
    } catch (const std::system_error&) {
      write_slice(slice);  // no thread to be had: this one writes the slice
    }
  }
  write_slice(0);
  for (std::thread& helper : helpers) helper.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  for (std::size_t slice = 1; slice < slices; ++slice) out += texts[slice];
  return std::find(invalid.begin(), invalid.end(), 1) != invalid.end();
}

}  // namespace

CueRole role_of_type(std::int64_t type) {
  switch (type) {
    case FADE_IN: return CueRole::FADE_IN;
    case FADE_OUT: return CueRole::FADE_OUT;
    case LOAD: return CueRole::MAIN;
    case LOOP: return CueRole::LOOP;
    default: return CueRole::CUE;
  }
}

int type_of_role(CueRole role) {
  switch (role) {
    case CueRole::LOOP: return LOOP;
    case CueRole::FADE_IN: return FADE_IN;
    case CueRole::FADE_OUT: return FADE_OUT;
    default: return CUE;
  }
}

std::optional<std::string_view> kind_of(std::string_view extension) {
  for (const auto& entry : kKinds)
    if (entry.extension == extension) return entry.kind;
  return std::nullopt;
}

std::string num(double value, int places) {
  char buf[kNumBuffer];
  return std::string(buf, put_num(buf, value, places));
}

std::string year(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || (value[i] >= '\t' && value[i] <= '\r'))) ++i;
  if (value.size() - i < 4) return "";
  for (std::size_t k = i; k < i + 4; ++k)
    if (value[k] < '0' || value[k] > '9') return "";
  return std::string(value.substr(i, 4));
}

std::string path_to_location(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 24);
  append_location(out, path);
  return out;
}

std::string document(const Library& library, const RekordboxWriteOptions& options) {
  // Room for the usual lengths of a track, a mark, a tempo and an entry, so that the text
  // of a large library is seldom moved as it grows.
  std::size_t room = 512;
  for (const auto& [id, track] : library.tracks) room += room_of(track);
  for (const auto& [parents, node] : library.playlists.walk_all()) room += 64 + 24 * node->track_ids->size();
  std::string out;
  out.reserve(room);
  out += kDeclaration;
  out += '\n';
  Writer w(out);

  const TrackNumbers ids(library.tracks);
  bool invalid_utf8 = false;

  w.open(0, kRoot);
  w.attribute("Version", "1.0.0");
  w.end_open();
  w.open(1, "PRODUCT");
  w.attribute("Name", kProductName);
  w.attribute("Version", kProductVersion);
  w.attribute("Company", kProductCompany);
  w.end_empty();
  w.open(1, "COLLECTION");
  w.number("Entries", static_cast<std::int64_t>(ids.size()));
  if (library.tracks.empty()) {
    w.end_empty();
  } else {
    w.end_open();
    if (append_tracks(out, library.tracks, options)) invalid_utf8 = true;
    w.close(1, "COLLECTION");
  }
  w.open(1, "PLAYLISTS");
  w.end_open();
  // The library's own root is not written: a new "ROOT" folder holds its top level.
  folder_element(w, "ROOT", library.playlists.children, ids, 2);
  w.close(1, "PLAYLISTS");
  w.close(0, kRoot);

  if (invalid_utf8 || w.invalid_utf8()) {
    throw InvalidValue("the library holds a text that is not valid UTF-8; it cannot be written as rekordbox XML");
  }
  return out;
}

RekordboxWriteResult write_rekordbox_xml(const Library& library, const fs::path& out_path,
                                         const RekordboxWriteOptions& options) {
  base::fsutil::write_atomically(out_path, document(library, options));
  RekordboxWriteResult result;
  result.files.push_back(out_path);
  return result;
}

}  // namespace zadidevi::rekordbox::xml
