#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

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

template <typename Int>
std::string decimal(Int value) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

// Builds the text of one element at a time: opening tag with its attributes in order,
// then either " />" or ">" with children and the closing tag at the same depth.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void open(int depth, std::string_view tag) {
    for (int i = 0; i < depth; ++i) out_ += kIndentUnit;
    out_ += '<';
    out_ += tag;
  }
  void attribute(std::string_view name, std::string_view value) {
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    base::text::append_xml_attribute(out_, value);
    out_ += '"';
  }
  // Attributes whose value is the empty text are left out (collection tracks).
  void attribute_unless_empty(std::string_view name, std::string_view value) {
    if (!value.empty()) attribute(name, value);
  }
  void end_empty() { out_ += " />\n"; }
  void end_open() { out_ += ">\n"; }
  void close(int depth, std::string_view tag) {
    for (int i = 0; i < depth; ++i) out_ += kIndentUnit;
    out_ += "</";
    out_ += tag;
    out_ += ">\n";
  }

 private:
  std::string& out_;
};

// The ordered attributes of one POSITION_MARK.
using Mark = std::vector<std::pair<std::string_view, std::string>>;

std::vector<Mark> marks(const Track& track, const RekordboxWriteOptions& options) {
  std::vector<const Cue*> cues;
  cues.reserve(track.cues.size());
  for (const Cue& c : track.cues) cues.push_back(&c);
  // Hot cues by slot first, then the others by position; at one position a main cue last.
  std::stable_sort(cues.begin(), cues.end(), [](const Cue* a, const Cue* b) {
    const auto key = [](const Cue* c) {
      return std::make_tuple(!c->slot.has_value(), c->slot.value_or(0), c->position_ms, c->role == CueRole::MAIN);
    };
    return key(a) < key(b);
  });

  std::vector<std::pair<double, Mark>> out;
  std::unordered_set<int> used_slots;
  std::unordered_set<std::string> written_memory;
  const auto add = [&](const Cue& cue, int number, const std::string& name) {
    Mark m;
    m.emplace_back("Name", name);
    m.emplace_back("Type", decimal(type_of_role(cue.role)));
    m.emplace_back("Start", num(std::max(0.0, cue.position_ms) / 1000.0, 3));
    if (cue.role == CueRole::LOOP && cue.end_ms) m.emplace_back("End", num(*cue.end_ms / 1000.0, 3));
    m.emplace_back("Num", decimal(number));
    if (number >= 0) {
      const auto rgb = colours::rgb(cue.colour.value_or(colours::REKORDBOX_DEFAULT_CUE));
      m.emplace_back("Red", decimal(rgb.red));
      m.emplace_back("Green", decimal(rgb.green));
      m.emplace_back("Blue", decimal(rgb.blue));
    }
    out.emplace_back(cue.position_ms, std::move(m));
  };
  // At most one memory loop and one other memory cue per whole millisecond.
  const auto memory = [&](const Cue& cue, const std::string& name) {
    const std::string key = (cue.role == CueRole::LOOP ? "loop:" : "cue:") +
                            decimal(base::round_half_even(cue.position_ms));
    if (!written_memory.insert(key).second) return;
    add(cue, -1, name);
  };
  for (const Cue* cue : cues) {
    std::string name = cue->name;
    if (name.empty() && cue->role == CueRole::INTRO) name = "Intro";
    if (name.empty() && cue->role == CueRole::OUTRO) name = "Outro";
    if (cue->slot && *cue->slot < HOT_CUES && used_slots.insert(*cue->slot).second) {
      add(*cue, *cue->slot, name);
      if (options.hot_cues_as_memory) memory(*cue, name);
    } else if (options.memory_cues) {
      memory(*cue, name);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Mark> result;
  result.reserve(out.size());
  for (auto& [position, mark] : out) result.push_back(std::move(mark));
  return result;
}

std::string iso_date(const Date& date) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buf;
}

void track_element(Writer& w, const Track& t, std::int64_t track_id, const RekordboxWriteOptions& options) {
  constexpr int depth = 2;
  w.open(depth, "TRACK");
  w.attribute("TrackID", decimal(track_id));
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
  if (t.file_size != 0) w.attribute("Size", decimal(t.file_size));
  if (t.duration_s != 0.0) w.attribute("TotalTime", decimal(base::round_half_even(t.duration_s)));
  if (t.track_number && *t.track_number != 0) w.attribute("TrackNumber", decimal(*t.track_number));
  w.attribute_unless_empty("Year", year(t.year));
  if (t.bpm != 0.0) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, t.bpm, std::chars_format::fixed, 2);
    w.attribute("AverageBpm", std::string_view(buf, static_cast<std::size_t>(end - buf)));
  }
  if (t.date_added) w.attribute("DateAdded", iso_date(*t.date_added));
  if (t.bitrate != 0) w.attribute("BitRate", decimal(t.bitrate));
  if (t.sample_rate != 0) w.attribute("SampleRate", decimal(t.sample_rate));
  w.attribute_unless_empty("Comments", t.comment);
  if (t.play_count != 0) w.attribute("PlayCount", decimal(t.play_count));
  if (t.rating != 0) w.attribute("Rating", decimal(std::clamp(t.rating, 0, kMaxStars) * kRatingStep));
  w.attribute("Location", path_to_location(t.location));
  w.attribute_unless_empty("Remixer", t.remixer);
  w.attribute_unless_empty("Tonality", keys::format_key(t.key, options.key_notation));
  w.attribute_unless_empty("Label", t.label);
  if (const auto colour = colours::rekordbox_track_colour(t.colour)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%06X", static_cast<unsigned>(*colour));
    w.attribute("Colour", buf);
  }

  const std::vector<Mark> position_marks = marks(t, options);
  if (t.grid.empty() && position_marks.empty()) {
    w.end_empty();
    return;
  }
  w.end_open();
  for (const TempoMarker& marker : t.grid) {
    w.open(depth + 1, "TEMPO");
    w.attribute("Inizio", num(marker.position_ms / 1000.0, 3));
    w.attribute("Bpm", num(marker.bpm, 2));
    w.attribute("Metro", "4/4");
    w.attribute("Battito", decimal(marker.beat));
    w.end_empty();
  }
  for (const Mark& mark : position_marks) {
    w.open(depth + 1, "POSITION_MARK");
    for (const auto& [name, value] : mark) w.attribute(name, value);
    w.end_empty();
  }
  w.close(depth, "TRACK");
}

using TrackNumbers = std::unordered_map<std::string_view, std::int64_t>;

void node_element(Writer& w, const Playlist& node, const TrackNumbers& ids, int depth);

void folder_element(Writer& w, std::string_view name, const std::vector<Playlist>& children, const TrackNumbers& ids,
                    int depth) {
  w.open(depth, "NODE");
  w.attribute("Type", "0");
  w.attribute("Name", name);
  w.attribute("Count", decimal(children.size()));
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
  for (const std::string& id : *node.track_ids) {
    const auto it = ids.find(id);
    if (it != ids.end()) entries.push_back(it->second);
  }
  w.attribute("Name", node.name);
  w.attribute("Type", "1");
  w.attribute("KeyType", "0");
  w.attribute("Entries", decimal(entries.size()));
  if (entries.empty()) {
    w.end_empty();
    return;
  }
  w.end_open();
  for (const std::int64_t number : entries) {
    w.open(depth + 1, "TRACK");
    w.attribute("Key", decimal(number));
    w.end_empty();
  }
  w.close(depth, "NODE");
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
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, places);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  if (text.empty() || text == "-0") return "0";
  return text;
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
  const std::string text = normalise_path(path);
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const bool drive = text.size() >= 3 && is_letter(text[0]) && text[1] == ':' && text[2] == '/';
  const auto encode = [&](std::string& out, bool keep_colon) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '.' || c == '-' || c == '~' || c == '/' || (keep_colon && c == ':');
      if (plain) {
        out += ch;
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
    return out;
  };
  std::string out;
  out.reserve(text.size() + 24);
  if (drive) {
    out = "file://localhost/";
    return encode(out, true);
  }
  if (text.rfind("//", 0) == 0) {
    out = "file:";
    return encode(out, false);
  }
  out = "file://localhost";
  return encode(out, false);
}

std::string document(const Library& library, const RekordboxWriteOptions& options) {
  std::string out;
  out.reserve(512 + library.tracks.size() * 1024);
  out += kDeclaration;
  out += '\n';
  Writer w(out);

  TrackNumbers ids;
  ids.reserve(library.tracks.size());
  std::int64_t next = 0;
  for (const auto& [id, track] : library.tracks) ids.emplace(std::string_view(id), ++next);

  w.open(0, kRoot);
  w.attribute("Version", "1.0.0");
  w.end_open();
  w.open(1, "PRODUCT");
  w.attribute("Name", kProductName);
  w.attribute("Version", kProductVersion);
  w.attribute("Company", kProductCompany);
  w.end_empty();
  w.open(1, "COLLECTION");
  w.attribute("Entries", decimal(ids.size()));
  if (library.tracks.empty()) {
    w.end_empty();
  } else {
    w.end_open();
    std::int64_t number = 0;
    for (const auto& [id, track] : library.tracks) track_element(w, track, ++number, options);
    w.close(1, "COLLECTION");
  }
  w.open(1, "PLAYLISTS");
  w.end_open();
  // The library's own root is not written: a new "ROOT" folder holds its top level.
  folder_element(w, "ROOT", library.playlists.children, ids, 2);
  w.close(1, "PLAYLISTS");
  w.close(0, kRoot);

  if (!base::text::is_valid_utf8(out)) {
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
