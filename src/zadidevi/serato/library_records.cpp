// Stored paths, track records and crate names of a Serato library.
#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>
#include <cstdlib>
#include <string>

#include "base/rounding.hpp"
#include "base/text.hpp"
#include "zadidevi/colours.hpp"
#include "zadidevi/keys.hpp"
#include "zadidevi/processes.hpp"
#include "zadidevi/serato/library.hpp"

namespace zadidevi::serato {

namespace {

// A root of "/" alone becomes empty here, and both path converters below then treat it as no root
// at all.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A whole text read as a floating-point number, blanks around allowed (as Python's float).
std::optional<double> read_float(std::string_view text) {
  // Stripping first lets the end check below compare against the last character that counts, so
  // trailing blanks do not cause a rejection.
  const std::string s = base::text::strip(text);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // The number must use up the whole text: "12.5" is read, while "12.5x" gives nothing.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

// Seconds from 1970-01-01 to midnight UTC of the date, so 1970-01-02 gives 86400 and earlier dates
// are negative.
std::int64_t date_stamp(const Date& date) {
  return std::chrono::sys_days(date).time_since_epoch().count() * std::int64_t{86400};
}

// The byte length of the first `points` code points of `s` (all of it when shorter).
std::size_t prefix_bytes(std::string_view s, std::size_t points) {
  // Each round takes one lead byte and then its continuation bytes (10xxxxxx), so the cut does not
  // split a well-formed character: one code point of "é/" is 2 bytes.
  std::size_t at = 0;
  for (std::size_t n = 0; n < points && at < s.size(); ++n) {
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  }
  return at;
}

std::string fmt_two_decimals(double v) { return fmt::format("{:.2f}", v); }

constexpr std::int64_t kLastStamp = 0xFFFFFFFFLL;  // the largest "uadd" a u32 holds

}  // namespace

// Call this before changing library files; it throws SeratoRunning with the caller's message and
// otherwise returns silently.
void refuse_while_running(const SystemFacts& facts, const std::string& message) {
  if (processes::serato_running(facts)) throw SeratoRunning(message);
}

// Makes a path relative to its volume: with root "/Volumes/USB", "/Volumes/USB/Music/a.mp3"
// becomes "Music/a.mp3". With no matching root, a drive prefix such as "C:/" is cut instead.
// from_serato_path puts the root back.
std::string to_serato_path(std::string_view location, std::string_view volume_root) {
  std::string p = normalise_path(location);
  const std::string root = without_trailing_slashes(normalise_path(volume_root));
  bool rooted = false;
  if (!root.empty()) {
    // The root is compared code point by code point without case, whatever the byte lengths.
    const std::size_t head = prefix_bytes(p, base::text::length(root));
    // The slash after the matched part keeps "/Volumes/USB2/a.mp3" from counting as lying under
    // "/Volumes/USB". A path equal to the root fails the size test and is not cut here.
    if (head < p.size() && p[head] == '/' && base::text::lower(p.substr(0, head)) == base::text::lower(root)) {
      p.erase(0, head + 1);
      rooted = true;
    }
  }
  // The drive prefix goes only when no root was removed, so a folder that looks like a drive just
  // below the root survives. The cast is needed because isalpha is undefined for negative char
  // values.
  if (!rooted && p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '/')
    p.erase(0, 3);
  const std::size_t first = p.find_first_not_of('/');
  return first == std::string::npos ? "" : p.substr(first);
}

// Leading slashes of the stored path are dropped first so that exactly one slash joins it to the
// root. Without a root the result is simply absolute: "Music/a.mp3" becomes "/Music/a.mp3".
std::string from_serato_path(std::string_view pfil, std::string_view volume_root) {
  const std::string root = without_trailing_slashes(normalise_path(volume_root));
  const std::size_t first = pfil.find_first_not_of('/');
  const std::string rest = first == std::string_view::npos ? "" : std::string(pfil.substr(first));
  return root.empty() ? "/" + rest : root + "/" + rest;
}

// Meant for comparing and looking up, not for opening files, because the case of the path is lost.
std::string path_key(std::string_view path) { return base::text::lower(normalise_path(path)); }

// An absent field, one that is not text and a blank one all come back as "", so callers cannot
// tell them apart.
std::string text_field(const Field& record, std::string_view tag) {
  const std::string* text = as_text(record.get(tag));
  return text ? base::text::strip(*text) : "";
}

// Unlike text_field this keeps absence apart from a value: a stored 0 comes back as 0, a missing
// or non-integer field as nullopt.
std::optional<std::int64_t> int_field(const Field& record, std::string_view tag) {
  const std::int64_t* n = as_int(record.get(tag));
  return n ? std::optional<std::int64_t>(*n) : std::nullopt;
}

// Reads colon-separated parts from left to right, multiplying the sum by 60 before each new part:
// "03:25.50" gives 3 * 60 + 25.5 = 205.5 seconds and "1:02:03" gives 3723. One unreadable or empty
// part makes the whole result 0.
double parse_duration(std::string_view text) {
  double value = 0.0;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    auto part = read_float(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (!part) return 0.0;
    value = value * 60.0 + *part;
    if (colon == std::string_view::npos) return value;
    start = colon + 1;
  }
}

// Reads the number at the start of a text and ignores what follows, so "320.0kbps" gives 320.
// Signs are not accepted: "-5" gives 0.
double parse_number(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  std::size_t j = i;
  while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '.')) ++j;
  if (j == i) return 0.0;
  // The scan accepts several dots, so "1.2.3" gets this far; read_float then refuses it and the
  // result is 0.
  return read_float(text.substr(i, j - i)).value_or(0.0);
}

// Values below 1000 are taken as kilohertz: "44.1k" gives 44100, and "44100" also stays 44100.
// Rounding matters because the product may land just below the whole number, which a plain cast
// would cut down by one.
int parse_sample_rate(std::string_view text) {
  const double v = parse_number(text);
  if (v > 0 && v < 1000) return static_cast<int>(base::round_half_even(v * 1000.0));
  return static_cast<int>(v);
}

// Builds a track from one database record; without a path there is no track. The index only serves
// to form the id, as in "serato:7". Fields that are missing or out of range leave the Track's own
// default in place.
std::optional<Track> track_from_fields(const Field& record, std::string_view volume_root, std::size_t index) {
  const std::string* pfil = as_text(record.get("pfil"));
  if (!pfil || pfil->empty()) return std::nullopt;
  Track track("serato:" + std::to_string(index), from_serato_path(*pfil, volume_root));
  track.title = text_field(record, "tsng");
  track.artist = text_field(record, "tart");
  track.album = text_field(record, "talb");
  track.genre = text_field(record, "tgen");
  track.composer = text_field(record, "tcmp");
  track.grouping = text_field(record, "tgrp");
  track.comment = text_field(record, "tcom");
  track.label = text_field(record, "tlbl");
  track.remixer = text_field(record, "trmx");
  track.year = text_field(record, "ttyr");
  // A track number too large for int is ignored rather than cut to a wrong one.
  if (auto number = base::text::parse_digits(text_field(record, "ttrk")))
    if (*number <= std::numeric_limits<int>::max()) track.track_number = static_cast<int>(*number);
  track.duration_s = parse_duration(text_field(record, "tlen"));
  track.sample_rate = parse_sample_rate(text_field(record, "tsmp"));
  track.bitrate = static_cast<int>(parse_number(text_field(record, "tbit")));
  track.bpm = parse_number(text_field(record, "tbpm"));
  // The lock may arrive as a boolean, a number or a text. For a text only emptiness counts, so
  // even "0" means locked.
  if (const Value* lock = record.get("bbgl")) {
    if (const bool* b = std::get_if<bool>(lock))
      track.bpm_locked = *b;
    else if (const std::int64_t* n = std::get_if<std::int64_t>(lock))
      track.bpm_locked = *n != 0;
    else if (const std::string* s = std::get_if<std::string>(lock))
      track.bpm_locked = !s->empty();
  }
  track.key = keys::parse_key(std::string_view(text_field(record, "tkey")));
  // The range check comes before the narrowing cast, and limits the value to 24 bits of colour.
  if (auto colour = int_field(record, "ulbl"); colour && *colour >= 0 && *colour <= 0xFFFFFF)
    track.colour = colours::serato_track_to_display(static_cast<int>(*colour));
  if (auto plays = int_field(record, "utpc")) track.play_count = static_cast<int>(*plays);
  // The missing mark has no member of its own in Track; it travels in extra as "1", where
  // track_fields looks for it when writing.
  if (const Value* missing = record.get("bmis")) {
    const bool* flag = std::get_if<bool>(missing);
    const std::int64_t* number = std::get_if<std::int64_t>(missing);
    if ((flag && *flag) || (number && *number != 0)) track.extra[std::string(kMissingMark)] = "1";
  }
  // Zero means no date. Other stamps are rounded down to their UTC day, so 100000 becomes
  // 1970-01-02 and the time of day is lost.
  if (auto added = int_field(record, "uadd"); added && *added != 0)
    track.date_added = Date(std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(*added))));
  return track;
}

// The counterpart of track_from_fields, but not a full mirror: length, sample rate, bit rate and
// play count are read there and not written here. Fields left out here keep their old value if the
// result goes through merge_track.
std::vector<Field> track_fields(const Track& track, const SeratoWriteOptions& options) {
  std::vector<Field> fields;
  fields.emplace_back("ttyp", track.extension());
  fields.emplace_back("pfil", to_serato_path(track.location, options.volume_root));
  // Number and tempo are turned into text here, with zero becoming "" so that the loop below skips
  // it; a tempo of 128 is written as "128.00".
  const std::pair<const char*, std::string> texts[] = {
      {"tsng", track.title},
      {"tart", track.artist},
      {"talb", track.album},
      {"tgen", track.genre},
      {"tcom", track.comment},
      {"tgrp", track.grouping},
      {"tlbl", track.label},
      {"tcmp", track.composer},
      {"trmx", track.remixer},
      {"ttyr", track.year},
      {"ttrk", track.track_number && *track.track_number != 0 ? std::to_string(*track.track_number) : ""},
      {"tbpm", track.bpm != 0.0 ? fmt_two_decimals(track.bpm) : ""},
      {"tkey", keys::format_key(track.key, options.key_notation)},
  };
  for (const auto& [tag, text] : texts)
    if (!text.empty()) fields.emplace_back(tag, text);
  if (track.date_added) {
    // A date outside what Serato's unsigned field holds is left out rather than failing
    // the whole database.
    const std::int64_t stamp = date_stamp(*track.date_added);
    // The same stamp is stored twice, as text in "tadd" and as a number in "uadd". Dates before
    // 1970 fail the lower bound.
    if (stamp >= 0 && stamp <= kLastStamp) {
      fields.emplace_back("tadd", std::to_string(stamp));
      fields.emplace_back("uadd", Value(stamp));
    }
  }
  if (track.colour) fields.emplace_back("ulbl", Value(std::int64_t{colours::serato_track_from_display(track.colour)}));
  // Both flags are written even when false, so that merge_track replaces an old true value instead
  // of keeping it.
  const auto mark = track.extra.find(std::string(kMissingMark));
  fields.emplace_back("bmis", Value(mark != track.extra.end() && mark->second == "1"));
  fields.emplace_back("bbgl", Value(track.bpm_locked));
  return fields;
}

// The day is the current one in UTC, which can differ from the local date around midnight.
Date today() {
  return Date(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
}

// Puts the fresh fields first and then those old ones whose tag does not occur among them. With
// old "pfil", "tsng" and "utpc" and fresh "pfil" and "tsng", only the old "utpc" is carried over.
// An existing value that is not a record is replaced outright.
void merge_track(Field& existing, const std::vector<Field>& fresh) {
  std::vector<Field> merged = fresh;
  if (const auto* old = as_record(&existing.value))
    for (const Field& child : *old) {
      const bool replaced =
          std::any_of(fresh.begin(), fresh.end(), [&](const Field& f) { return f.tag == child.tag; });
      if (!replaced) merged.push_back(child);
    }
  // Assigned last because `old` points into this very value while the loop reads it.
  existing.value = std::move(merged);
}

// Inserts a crate at the path given by names, creating the folders above it. A name used both as
// crate and as folder ends up as a folder with the crate inside: crate "House" with tracks plus
// {"House", "Deep"} gives folder "House" holding "House" and "Deep", whichever is placed first.
void place_crate(Playlist& root, const std::vector<std::string>& names, const std::vector<std::string>& track_ids) {
  Playlist* current = &root;
  // Written as i + 1 < size so that an empty list does not wrap around below zero.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string& name = names[i];
    auto& children = current->children;
    auto folder = std::find_if(children.begin(), children.end(),
                               [&](const Playlist& p) { return p.is_folder() && p.name == name; });
    if (folder != children.end()) {
      current = &*folder;
      continue;
    }
    auto crate = std::find_if(children.begin(), children.end(),
                              [&](const Playlist& p) { return !p.is_folder() && p.name == name; });
    Playlist made = Playlist::folder(name);
    if (crate != children.end()) {
      // The crate must be moved into the new folder before its slot is overwritten on the next
      // line. One without tracks is dropped, as the folder already carries its name.
      if (!crate->track_ids->empty()) made.children.push_back(std::move(*crate));
      *crate = std::move(made);
      current = &*crate;
    } else {
      children.push_back(std::move(made));
      // The address is taken after the insertion, since push_back may move the elements of this
      // vector.
      current = &children.back();
    }
  }
  Playlist node;
  node.name = names.empty() ? "" : names.back();
  node.track_ids = track_ids;
  node.is_crate = true;
  auto& children = current->children;
  auto folder = std::find_if(children.begin(), children.end(),
                             [&](const Playlist& p) { return p.is_folder() && p.name == node.name; });
  // An earlier, deeper crate has already made this name a folder, so the tracks go into a crate of
  // the same name inside it.
  if (folder != children.end()) {
    if (!track_ids.empty()) folder->children.push_back(std::move(node));
    return;
  }
  children.push_back(std::move(node));
}

// Joins the levels with "%%": {"House", "Deep/Dub"} becomes "House%%Deep-Dub.crate". Different
// names can meet in one file name, since "A/B" and "A:B" both give "A-B".
std::string crate_filename(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string safe;
    for (char c : names[i]) safe.push_back(std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos ? '-' : c);
    // A pair of percent signs within a name is reduced to one because "%%" separates levels:
    // "50%%" becomes "50%".
    std::string halved;
    for (std::size_t k = 0; k < safe.size(); ++k) {
      halved.push_back(safe[k]);
      if (safe[k] == '%' && k + 1 < safe.size() && safe[k + 1] == '%') ++k;
    }
    std::string trimmed = base::text::strip(halved);
    if (trimmed.empty()) trimmed = "Untitled";
    if (i) out += "%%";
    out += trimmed;
  }
  return out + ".crate";
}

std::vector<Field> crate_fields(const std::vector<std::string>& pfils) {
  std::vector<Field> fields;
  // The 9 stands for one version field, one sort field and seven columns; keep it in step with the
  // list below.
  fields.reserve(9 + pfils.size());
  fields.emplace_back("vrsn", std::string(CRATE_VERSION));
  fields.emplace_back("osrt", std::vector<Field>{Field("tvcn", "#"), Field("brev", Value(false))});
  for (const char* column : {"song", "artist", "bpm", "key", "album", "length", "comment"})
    fields.emplace_back("ovct", std::vector<Field>{Field("tvcn", column), Field("tvcw", "0")});
  // Tracks follow the header fields in the order given, with paths written unchanged.
  for (const std::string& pfil : pfils) fields.emplace_back("otrk", std::vector<Field>{Field("ptrk", pfil)});
  return fields;
}

}  // namespace zadidevi::serato
