#include "formats/rekordbox/rbxml.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <unordered_set>

#include "base/regex.hpp"

namespace formats::rekordbox::rbxml {
namespace {

// [0-9] and [ \t] rather than \d and \s: the Regex classes are Unicode-aware, and the
// line form only admits ASCII digits and plain blanks.
const base::Regex& node_re() {
  static const base::Regex re(
      R"re((?<indent>[ \t]*)<NODE Id="(?<id>[0-9A-F]+)" ParentId="(?<parent>[0-9A-F]+)")re"
      R"re( Attribute="(?<attribute>-?[0-9]+)" Timestamp="(?<timestamp>[0-9]+)")re"
      R"re( Lib_Type="(?<lib>[0-9]+)" CheckType="(?<check>[0-9]+)"/>(?<eol>\r?\n))re");
  return re;
}

const base::Regex& closing_re() {
  static const base::Regex re(R"([ \t]*</PLAYLISTS>\r?\n)");
  return re;
}

constexpr std::size_t kIndentGroup = 1;
constexpr std::size_t kIdGroup = 2;
constexpr std::size_t kParentGroup = 3;
constexpr std::size_t kAttributeGroup = 4;
constexpr std::size_t kTimestampGroup = 5;
constexpr std::size_t kLibGroup = 6;
constexpr std::size_t kCheckGroup = 7;
constexpr std::size_t kEolGroup = 8;

bool has_node_tag(std::string_view line) { return line.find("<NODE") != std::string_view::npos; }

bool is_closing_line(std::string_view line) {
  return line.find("</PLAYLISTS>") != std::string_view::npos && closing_re().fullmatch(line).has_value();
}

// Validates the file and gives the Id text of each NODE line in file order. The checks
// run in a fixed order so that a file with several faults always gets the same message.
struct Validated {
  std::vector<std::string_view> lines;
  std::vector<std::string> ids;  // Id texts of the NODE lines, in file order
};

Validated validate(std::string_view raw) {
  Validated out;
  out.lines = split_lines(raw);
  const auto& lines = out.lines;
  auto& ids = out.ids;
  bool any_node = false;
  for (std::string_view line : lines) {
    if (!has_node_tag(line)) continue;
    any_node = true;
    auto m = node_re().fullmatch(line);
    if (!m) throw XmlRefused(std::string(kNodeFormRefusal));
    ids.push_back(m->str(kIdGroup));
  }
  if (!any_node) throw XmlRefused(std::string(kNodeFormRefusal));

  std::size_t closing = 0;
  for (std::string_view line : lines) {
    if (is_closing_line(line)) ++closing;
  }
  if (closing != 1) throw XmlRefused(std::string(kClosingRefusal));

  // Id texts are compared byte for byte: 0A and A are different texts.
  std::unordered_set<std::string> seen;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) throw XmlRefused(std::string(kDuplicateRefusal));
  }
  return out;
}

// The digits of a number written in base `from` (0-9 and A-F), written in base `to`, without
// leading zeros ("0" for none). The grammar puts no bound on an Id's length, so the
// conversion works digit by digit instead of through a fixed-width integer that a long Id
// would overflow. Both directions of the NODE Ids go through it.
std::string rebased(std::string_view number, unsigned from, unsigned to) {
  std::vector<std::uint8_t> digits{0};  // little-endian digits in base `to`
  for (char c : number) {
    unsigned carry = (c >= '0' && c <= '9') ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'A' + 10);
    for (auto& d : digits) {
      const unsigned v = d * from + carry;
      d = static_cast<std::uint8_t>(v % to);
      carry = v / to;
    }
    while (carry != 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % to));
      carry /= to;
    }
  }
  while (digits.size() > 1 && digits.back() == 0) digits.pop_back();
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kDigits[*it]);
  return out;
}

}  // namespace

std::vector<std::string> node_ids(std::string_view raw) {
  std::vector<std::string> out;
  for (const auto& id : validate(raw).ids) out.push_back(rebased(id, 16, 10));
  return out;
}

std::string not_listed_refusal(std::string_view playlist_id) {
  return "La playlist " + std::string(playlist_id) + " n'est pas dans la liste.";
}

std::string already_listed_refusal(std::string_view playlist_id) {
  return "La playlist " + std::string(playlist_id) + " est déjà dans la liste.";
}

std::vector<std::string_view> split_lines(std::string_view raw) {
  // Cut after every LF, every CR LF and every lone CR; each line keeps its end, so the
  // lines joined give the file back byte for byte.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n' || (raw[i] == '\r' && (i + 1 == raw.size() || raw[i + 1] != '\n'))) {
      lines.push_back(raw.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < raw.size()) lines.push_back(raw.substr(start));
  return lines;
}

std::string hex_id(std::string_view playlist_id) {
  if (playlist_id == ROOT) return "0";
  if (playlist_id.empty() ||
      !std::all_of(playlist_id.begin(), playlist_id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw std::invalid_argument("not a decimal playlist id: " + std::string(playlist_id));
  }
  return rebased(playlist_id, 10, 16);
}

namespace {

// The index of the playlist's NODE line, or nothing when it has none.
std::optional<std::size_t> find_index(const std::vector<std::string_view>& lines, std::string_view playlist_id) {
  const auto hex = hex_id(playlist_id);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!has_node_tag(lines[i])) continue;
    auto m = node_re().fullmatch(lines[i]);
    if (m && m->str(kIdGroup) == hex) return i;
  }
  return std::nullopt;
}

std::size_t index_of(const std::vector<std::string_view>& lines, std::string_view playlist_id) {
  auto i = find_index(lines, playlist_id);
  if (!i) throw XmlRefused(not_listed_refusal(playlist_id));
  return *i;
}

std::size_t closing_index(const std::vector<std::string_view>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_closing_line(lines[i])) return i;
  }
  throw XmlRefused(std::string(kClosingRefusal));  // validation already made sure there is one
}

// The lines joined, with `replacement` at `at` in place of its line (skip: the line goes),
// or inserted before `at` when `insert` is set.
std::string splice(const std::vector<std::string_view>& lines, std::size_t at, std::optional<std::string_view> line,
                   bool insert) {
  std::string out;
  std::size_t size = line ? line->size() : 0;
  for (auto l : lines) size += l.size();
  out.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == at) {
      if (line) out.append(*line);
      if (!insert) continue;
    }
    out.append(lines[i]);
  }
  if (at >= lines.size() && line) out.append(*line);
  return out;
}

std::string build_line(std::string_view indent, std::string_view id, std::string_view parent,
                       std::string_view attribute, std::string_view timestamp, std::string_view lib,
                       std::string_view check, std::string_view eol) {
  std::string line;
  line.reserve(96);
  line.append(indent).append("<NODE Id=\"").append(id);
  line.append("\" ParentId=\"").append(parent);
  line.append("\" Attribute=\"").append(attribute);
  line.append("\" Timestamp=\"").append(timestamp);
  line.append("\" Lib_Type=\"").append(lib);
  line.append("\" CheckType=\"").append(check);
  line.append("\"/>").append(eol);
  return line;
}

}  // namespace

std::vector<std::pair<std::string, std::optional<std::int64_t>>> node_timestamps(std::string_view raw) {
  const auto v = validate(raw);
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> out;
  out.reserve(v.ids.size());
  for (std::string_view line : v.lines) {
    if (!has_node_tag(line)) continue;
    const auto m = node_re().fullmatch(line);  // validate() has matched every such line
    const std::string digits = m->str(kTimestampGroup);
    std::optional<std::int64_t> stamp;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && end == digits.data() + digits.size()) stamp = value;
    out.emplace_back(rebased(m->str(kIdGroup), 16, 10), stamp);
  }
  return out;
}

std::optional<std::string> node_line(std::string_view raw, std::string_view playlist_id) {
  const auto v = validate(raw);
  auto i = find_index(v.lines, playlist_id);
  if (!i) return std::nullopt;
  return std::string(v.lines[*i]);
}

std::string add_node(std::string_view raw, std::string_view playlist_id, std::string_view parent_id,
                     std::int64_t attribute, std::int64_t timestamp_ms) {
  const auto v = validate(raw);
  const auto hex = hex_id(playlist_id);
  if (std::find(v.ids.begin(), v.ids.end(), hex) != v.ids.end()) {
    throw XmlRefused(already_listed_refusal(playlist_id));
  }
  const auto closing = closing_index(v.lines);
  std::optional<base::Regex::Match> model;
  for (std::size_t i = closing; i-- > 0;) {
    if (!has_node_tag(v.lines[i])) continue;
    model = node_re().fullmatch(v.lines[i]);
    break;
  }
  if (!model) throw XmlRefused(std::string(kNoModelRefusal));
  const auto line = build_line(model->str(kIndentGroup), hex, hex_id(parent_id), std::to_string(attribute),
                               std::to_string(timestamp_ms), "0", "0", model->str(kEolGroup));
  return splice(v.lines, closing, line, true);
}

std::string remove_node(std::string_view raw, std::string_view playlist_id) {
  const auto v = validate(raw);
  return splice(v.lines, index_of(v.lines, playlist_id), std::nullopt, false);
}

std::string update_node(std::string_view raw, std::string_view playlist_id, const std::optional<std::string>& parent_id,
                        std::optional<std::int64_t> timestamp_ms) {
  const auto v = validate(raw);
  const auto i = index_of(v.lines, playlist_id);
  const auto m = node_re().fullmatch(v.lines[i]);
  const auto parent = parent_id ? hex_id(*parent_id) : m->str(kParentGroup);
  const auto time = timestamp_ms ? std::to_string(*timestamp_ms) : m->str(kTimestampGroup);
  const auto line = build_line(m->str(kIndentGroup), m->str(kIdGroup), parent, m->str(kAttributeGroup), time,
                               m->str(kLibGroup), m->str(kCheckGroup), m->str(kEolGroup));
  return splice(v.lines, i, line, false);
}

std::string put_line(std::string_view raw, std::string_view playlist_id, const std::optional<std::string>& line) {
  const auto v = validate(raw);
  if (!line) return splice(v.lines, index_of(v.lines, playlist_id), std::nullopt, false);
  const auto m = node_re().fullmatch(*line);
  if (!m) throw XmlRefused(std::string(kLineFormRefusal));
  const auto at = find_index(v.lines, playlist_id);
  // A line whose Id another playlist already holds would leave a file that every later
  // reading refuses; refuse it here, before anything is written.
  for (std::size_t i = 0; i < v.lines.size(); ++i) {
    if (at && i == *at) continue;
    if (!has_node_tag(v.lines[i])) continue;
    auto other = node_re().fullmatch(v.lines[i]);
    if (other && other->str(kIdGroup) == m->str(kIdGroup)) throw XmlRefused(std::string(kDuplicateRefusal));
  }
  if (at) return splice(v.lines, *at, *line, false);
  return splice(v.lines, closing_index(v.lines), *line, true);
}

std::size_t changed_lines(std::string_view before, std::string_view after) {
  const auto a = split_lines(before);
  const auto b = split_lines(after);
  const std::unordered_set<std::string_view> sa(a.begin(), a.end());
  const std::unordered_set<std::string_view> sb(b.begin(), b.end());
  std::size_t count = 0;
  for (auto l : sa) count += sb.count(l) == 0 ? 1u : 0u;
  for (auto l : sb) count += sa.count(l) == 0 ? 1u : 0u;
  return count;
}

void write_atomic(const std::filesystem::path& path, std::string_view raw, base::fsutil::FileOps& ops) {
  auto temp = path;
  temp += std::string(kTempSuffix);
  // A leftover of an earlier failure is replaced: the new bytes go into a file of their own.
  ops.remove(temp);
  try {
    ops.write_new(temp, raw);
    ops.sync_file(temp);
    ops.rename(temp, path);
  } catch (...) {
    ops.remove(temp);
    throw;
  }
  ops.remove(temp);
}

}  // namespace formats::rekordbox::rbxml
