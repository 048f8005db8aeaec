#include "zadidevi/mixxx/database.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/fsutil.hpp"
#include "base/rounding.hpp"
#include "zadidevi/errors.hpp"

namespace zadidevi::mixxx {

namespace fs = std::filesystem;
namespace sql = base::sql;

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// A time of day: hh, hh:mm, hh:mm:ss or their basic forms, an optional fraction after the
// seconds, then an optional offset (+hh, +hh:mm, +hhmm, with seconds allowed).
bool valid_time(std::string_view t) {
  std::size_t zone = t.find_first_of("+-");
  std::string_view clock = t.substr(0, zone);
  if (zone != std::string_view::npos) {
    std::string_view off = t.substr(zone + 1);
    std::string compact;
    for (char c : off)
      if (c != ':') compact.push_back(c);
    if (!is_digits(compact) || (compact.size() != 2 && compact.size() != 4 && compact.size() != 6)) return false;
    if (number(compact.substr(0, 2)) > 23) return false;
  }
  std::string_view fraction;
  if (auto dot = clock.find_first_of(".,"); dot != std::string_view::npos) {
    fraction = clock.substr(dot + 1);
    clock = clock.substr(0, dot);
    if (!is_digits(fraction)) return false;
  }
  std::vector<std::string_view> parts;
  if (clock.find(':') != std::string_view::npos) {
    std::size_t start = 0;
    while (true) {
      const std::size_t colon = clock.find(':', start);
      parts.push_back(clock.substr(start, colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  } else {
    if (clock.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < clock.size(); i += 2) parts.push_back(clock.substr(i, 2));
  }
  if (parts.empty() || parts.size() > 3) return false;
  if (!fraction.empty() && parts.size() != 3) return false;
  static constexpr int kLimits[] = {23, 59, 59};
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (parts[i].size() != 2 || !is_digits(parts[i]) || number(parts[i]) > kLimits[i]) return false;
  return true;
}

std::optional<Date> calendar(int y, int m, int d) {
  const Date date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                  std::chrono::day(static_cast<unsigned>(d))};
  if (m < 1 || m > 12 || d < 1 || !date.ok()) return std::nullopt;
  return date;
}

// Days since the Monday of `day`'s week.
std::chrono::days days_since_monday(std::chrono::sys_days day) {
  return std::chrono::days(std::chrono::weekday(day).iso_encoding() - 1);
}

// The date of an ISO week date: year, week 1-53, weekday 1 (Monday) to 7.
std::optional<Date> week_date(int y, int week, int weekday) {
  if (week < 1 || week > 53 || weekday < 1 || weekday > 7) return std::nullopt;
  using namespace std::chrono;
  // Week 1 holds 4 January; its Monday opens the ISO year.
  const sys_days jan4{year(y) / January / 4};
  const sys_days monday = jan4 - (days_since_monday(jan4));
  const sys_days day = monday + days((week - 1) * 7 + (weekday - 1));
  if (week == 53) {
    const sys_days next_jan4{year(y + 1) / January / 4};
    if (day >= next_jan4 - days_since_monday(next_jan4)) return std::nullopt;
  }
  return Date{day};
}


// The date part of `text` and how many characters it takes, or nothing.
std::optional<std::pair<Date, std::size_t>> date_part(std::string_view s) {
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-' && is_digits(s.substr(0, 4)) && is_digits(s.substr(5, 2)) &&
      is_digits(s.substr(8, 2))) {
    auto d = calendar(number(s.substr(0, 4)), number(s.substr(5, 2)), number(s.substr(8, 2)));
    if (d) return std::pair{*d, std::size_t{10}};
    return std::nullopt;
  }
  if (s.size() >= 8 && s[4] == '-' && s[5] == 'W' && is_digits(s.substr(0, 4)) && is_digits(s.substr(6, 2))) {
    const bool with_day = s.size() >= 10 && s[8] == '-' && is_digits(s.substr(9, 1));
    auto d = week_date(number(s.substr(0, 4)), number(s.substr(6, 2)), with_day ? number(s.substr(9, 1)) : 1);
    if (d) return std::pair{*d, std::size_t{with_day ? 10u : 8u}};
    return std::nullopt;
  }
  if (s.size() >= 7 && s[4] == 'W' && is_digits(s.substr(0, 4)) && is_digits(s.substr(5, 2))) {
    const bool with_day = s.size() >= 8 && is_digits(s.substr(7, 1));
    auto d = week_date(number(s.substr(0, 4)), number(s.substr(5, 2)), with_day ? number(s.substr(7, 1)) : 1);
    if (d) return std::pair{*d, std::size_t{with_day ? 8u : 7u}};
    return std::nullopt;
  }
  if (s.size() >= 8 && is_digits(s.substr(0, 8))) {
    auto d = calendar(number(s.substr(0, 4)), number(s.substr(4, 2)), number(s.substr(6, 2)));
    if (d) return std::pair{*d, std::size_t{8}};
  }
  return std::nullopt;
}

}  // namespace

fs::path find_database(const fs::path& path) {
  const fs::path candidate = base::fsutil::is_folder(path) ? path / kDatabaseFile : path;
  if (!base::fsutil::is_file(candidate)) throw NotFound("no Mixxx database at " + candidate.string());
  return candidate;
}

base::sql::Database snapshot(const fs::path& db_path) {
  base::sql::Database memory = base::sql::Database::open(":memory:");
  const fs::path resolved = fs::canonical(fs::absolute(db_path));
  std::vector<std::string> errors;
  for (std::string_view params : {"mode=ro", "mode=ro&immutable=1"}) {
    try {
      base::sql::Database source = base::sql::Database::open(base::sql::Database::file_uri(resolved, params), base::sql::OpenMode::kReadOnly);
      base::sql::backup(source, memory);
      return memory;
    } catch (const base::sql::Error& e) {
      errors.emplace_back(e.what());
    }
  }
  throw MixxxError("could not read " + db_path.string() + ": " + errors[0] + "; " + errors[1]);
}

std::optional<std::int64_t> integer_of(const base::sql::Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) {
    if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(*d);
  }
  if (const auto* s = std::get_if<std::string>(&value)) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), n);
    if (ec == std::errc() && end == s->data() + s->size()) return n;
    if (auto r = real_of(value)) return integer_of(base::sql::Value(*r));
  }
  return std::nullopt;
}

std::optional<double> real_of(const base::sql::Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* s = std::get_if<std::string>(&value)) {
    double x = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), x);
    if (ec == std::errc() && end == s->data() + s->size() && !s->empty()) return x;
  }
  return std::nullopt;
}

std::string text_of(const base::sql::Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (std::holds_alternative<double>(value)) return base::sql::describe(value);
  return {};
}

std::string track_id(std::int64_t library_id) { return std::string(kIdPrefix) + std::to_string(library_id); }

std::optional<Date> stored_date(const base::sql::Value& value) {
  if (std::holds_alternative<base::sql::Null>(value)) return std::nullopt;
  if (auto i = std::get_if<std::int64_t>(&value); i && *i == 0) return std::nullopt;
  if (auto d = std::get_if<double>(&value); d && *d == 0.0) return std::nullopt;
  if (std::holds_alternative<base::sql::Blob>(value)) return std::nullopt;
  std::string text = text_of(value);
  if (text.empty()) return std::nullopt;
  for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6))
    text.replace(at, 1, "+00:00");
  const auto part = date_part(text);
  if (!part) return std::nullopt;
  const std::string_view rest = std::string_view(text).substr(part->second);
  if (rest.empty()) return part->first;
  // One separator of any kind, then a time of day.
  if (rest.size() < 3 || !valid_time(rest.substr(1))) return std::nullopt;
  return part->first;
}

double FileTiming::start_position(int rate) const {
  const double per_ms = static_cast<double>(rate) * ENGINE_CHANNELS / 1000.0;
  // Mixxx's own product, to the last bit: -26 x 88.2 is -2293.2000000000003.
  if (mp3) return start_ms * per_ms;
  return 2.0 * static_cast<double>(base::round_half_even(start_ms * per_ms / 2));
}

FileTiming file_timing(const std::optional<fs::path>& local, std::string_view extension,
                       offsets::Mp3Decoder decoder) {
  const offsets::Offset offset = offsets::mixxx_offset_ms(local, extension, decoder);
  FileTiming timing{offset.ms, std::min(0.0, -offset.ms), false, offset.warning};
  // Only MAD's start is measured (Debian's Mixxx); another decoder keeps its table's offset
  // and the first decoded sample less that offset as its start.
  if (extension != "mp3" || decoder != offsets::Mp3Decoder::MAD) return timing;
  timing.mp3 = true;
  std::optional<double> frame_ms;
  if (local) {
    try {
      const offsets::Mp3Frame frame = offsets::first_frame(*local);
      frame_ms = static_cast<double>(
          base::round_half_even(offsets::samples_per_frame(frame) * 1000.0 / frame.sample_rate));
    } catch (const std::exception&) {
      // Unreadable headers: the offset's warning says so.
    }
  }
  timing.start_ms = -frame_ms.value_or(kAssumedMp3FrameMs);
  // Mixxx's MAD decoder places every kind of header alike (the same sound at the same
  // sample in a file with ffmpeg's Info tag and in the same file LAME-tagged): its offset
  // is its own start of the file, whatever MAD's table says of the header.
  if (frame_ms) timing.offset_ms = *frame_ms;
  return timing;
}

std::optional<Cue> stored_cue(const CueRow& row, int rate, double offset_ms, std::optional<double> first_ms) {
  const double per_ms = static_cast<double>(rate) * ENGINE_CHANNELS / 1000.0;
  const auto position = real_of(row.position);
  // Only Mixxx's own "no position" (-1, the column's default) means none: other negative
  // positions are real cues that lie before the first decoded sample.
  std::optional<double> raw_start;
  if (position && *position != kNoPosition) raw_start = *position / per_ms + offset_ms;
  const double length_ms = std::max(0.0, real_of(row.length).value_or(0.0) / per_ms);
  // No cue lies before the file's start (the start of the audio unless `first_ms` says
  // otherwise): one before it is put there, while a loop or range keeps its real end.
  const double first = first_ms.value_or(0.0);
  std::optional<double> start;
  if (raw_start) start = std::max(first, *raw_start);
  const auto end_of = [&]() { return std::max(first, *raw_start + length_ms); };
  std::string label = text_of(row.label);
  while (!label.empty() && label.back() == '\0') label.pop_back();
  std::optional<int> colour;
  if (auto c = integer_of(row.color)) colour = static_cast<int>(*c & 0xFFFFFF);
  std::optional<int> slot;
  if (auto h = integer_of(row.hotcue); h && *h >= 0 && *h <= std::numeric_limits<int>::max())
    slot = static_cast<int>(*h);
  const auto type = integer_of(row.type);
  if (!type) return std::nullopt;
  if (*type == HOT_CUE && start) return Cue(CueRole::CUE, *start, std::nullopt, slot, label, colour);
  if (*type == LOOP && start && length_ms > 0) return Cue(CueRole::LOOP, *start, end_of(), slot, label, colour);
  if (*type == MAIN_CUE && start) return Cue(CueRole::MAIN, *start, std::nullopt, std::nullopt, label);
  if ((*type == INTRO || *type == OUTRO) && (start || length_ms > 0)) {
    const CueRole role = *type == INTRO ? CueRole::INTRO : CueRole::OUTRO;
    if (!start) {
      // Only an end point: the stored length is then measured from the start of the audio.
      std::string name = label;
      if (name.empty()) name = *type == INTRO ? "Intro end" : "Outro end";
      return Cue(role, length_ms + offset_ms, std::nullopt, std::nullopt, name);
    }
    std::optional<double> end;
    if (length_ms > 0) end = end_of();
    return Cue(role, *start, end, std::nullopt, label);
  }
  return std::nullopt;
}

std::vector<Cue> stored_cues(const std::vector<CueRow>& rows, int rate, double offset_ms,
                             std::optional<double> first_ms) {
  std::vector<Cue> cues;
  for (const CueRow& row : rows)
    if (auto cue = stored_cue(row, rate, offset_ms, first_ms)) cues.push_back(std::move(*cue));
  return cues;
}

}  // namespace zadidevi::mixxx
