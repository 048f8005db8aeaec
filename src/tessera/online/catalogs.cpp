/*
 * Finds the release year, label, genre and page address of a track on Traxsource, read from the
 * HTML of its search page, and on Discogs, read from JSON. Both lookups run the same way: a paced
 * request, answers turned into candidates, each candidate scored against the wanted artist and
 * title, and the earliest year kept among those reaching sources::MIN_SCORE. Fetching is kept
 * apart from choosing, so the info_from_..._items and info_from_..._releases functions work on
 * data already in memory. No fitting candidate gives nothing; errors outside the reading of a
 * single Discogs release pass to the caller.
 */
#include "tessera/online/catalogs.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "tessera/online/html_entities_internal.hpp"
#include "tessera/online/json_read_internal.hpp"
#include "tessera/online/pacing.hpp"
#include "tessera/online/searches.hpp"
#include "tessera/online/sources.hpp"

namespace tessera::catalogs {
namespace {

using Json = nlohmann::json;
using online::detail::all_digits;
using online::detail::array_of;
using online::detail::member;
using online::detail::text_of;

// The fixed parts of a Traxsource search page's track rows.
constexpr std::string_view kRowStart = "<div data-trid=\"";
// Follows the digits of the row id, as in <div data-trid="123" class="trk-row. The class attribute
// is left open, so further class names may follow.
constexpr std::string_view kRowClass = "\" class=\"trk-row";
constexpr std::string_view kFlyButton = "<div class=\"trk-cell fly-btn\">";
constexpr std::string_view kTitleCell = "<div class=\"trk-cell title\">";
constexpr std::string_view kVersionSpan = "<span class=\"version\">";
constexpr std::string_view kDurationSpan = "<span class=\"duration\">";
constexpr std::string_view kArtistsCell = "<div class=\"trk-cell artists\">";
constexpr std::string_view kLabelCell = "<div class=\"trk-cell label\">";
constexpr std::string_view kGenreCell = "<div class=\"trk-cell genre\">";
constexpr std::string_view kDateCell = "<div class=\"trk-cell r-date\">";
constexpr std::string_view kLinkEnd = "</a>";
constexpr std::string_view kDivEnd = "</div>";

constexpr std::size_t kDiscogsPerPage = 10;
// Upper limit on release fetches, each a paced request of its own, so one Discogs lookup makes at
// most four requests with the search.
constexpr std::size_t kDiscogsReleases = 3;

// The parts of the row patterns that are not literal, each anchored where the literal
// part ended.
const base::Regex& title_link_re() {
  // Group 1 is the link's path. The pattern is compiled once, at the first call; \G makes the link
  // follow the cell opening with nothing but white space between.
  static const base::Regex re("\\G\\s*<a href=\"([^\"]+)\">");
  return re;
}
const base::Regex& cell_link_re() {
  static const base::Regex re("\\G\\s*<a href=\"[^\"]*\">");
  return re;
}
const base::Regex& duration_re() {
  // Groups 1 and 2 are minutes and seconds: "(6:45)" gives 6 and 45. A form with hours such as
  // "(1:02:03)" does not match, because ")" must follow the second number.
  static const base::Regex re("\\G<span class=\"duration\">\\((\\d+):(\\d+)\\)");
  return re;
}
const base::Regex& date_re() {
  static const base::Regex re("\\G\\s*(\\d{4})-\\d\\d-\\d\\d");
  return re;
}
const base::Regex& disambiguation_re() {
  // Matches the number Discogs adds to tell namesakes apart: "Name (2)" becomes "Name", while
  // "Name (UK)" stays whole.
  static const base::Regex re("\\s*\\(\\d+\\)$");
  return re;
}

constexpr std::size_t npos = std::string_view::npos;

// Takes an end position, not a length. Needs begin <= end and begin <= s.size(): a smaller end
// wraps to a huge count, and a begin past the text makes substr throw.
std::string_view slice(std::string_view s, std::size_t begin, std::size_t end) { return s.substr(begin, end - begin); }

// "<[^>]+>" removed, linearly: once no ">" is left, no later "<" can start a tag.
std::string without_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t open = s.find('<', i);
    if (open == npos) break;
    // The tag runs to the next ">" even across another "<", as the pattern does: "1 < 2 <b>x</b>"
    // gives "1 x".
    const std::size_t close = s.find('>', open + 1);
    // An unclosed "<" is ordinary text: it is kept with all that follows by the append after the
    // loop.
    if (close == npos) break;
    out.append(s.substr(i, open - i));
    if (close == open + 1) {
      out += "<>";  // "<>" holds no tag
    }
    i = close + 1;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

// Exact, case-sensitive binary search, so the table must stay sorted by name in byte order. Names
// come without "&" but with their ";" when the text has one, so "amp" and "amp;" are different
// keys.
std::optional<std::string_view> named_reference(std::string_view name) {
  const auto& table = detail::kNamedReferences;
  const auto found = std::lower_bound(table.begin(), table.end(), name,
                                      [](const auto& entry, std::string_view key) { return entry.first < key; });
  if (found != table.end() && found->first == name) return found->second;
  return std::nullopt;
}

// Expects digits already checked by is_hex or is_dec for the given base; other characters would
// give a meaningless value.
std::string numeric_reference(std::string_view digits, int base) {
  std::uint64_t number = 0;
  for (char c : digits) {
    // Setting bit 0x20 folds capitals to small letters: "F" becomes "f", then 5 + 10 = 15.
    const int value = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    number = number * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(value);
    if (number > 0x10FFFF) number = 0x110000;  // stays out of range, never overflows
  }
  const auto cp = static_cast<char32_t>(number);
  // The replacement table comes first, so a number listed there gets its replacement even when a
  // later test would also catch it.
  for (const auto& [from, to] : detail::kReplacedNumbers) {
    if (from == cp) return base::text::to_utf8(to);
  }
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return base::text::to_utf8(U'\uFFFD');
  // A number listed here vanishes from the text, without even a replacement character.
  if (std::find(detail::kDroppedNumbers.begin(), detail::kDroppedNumbers.end(), cp) != detail::kDroppedNumbers.end())
    return {};
  return base::text::to_utf8(cp);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool is_dec(char c) { return c >= '0' && c <= '9'; }

// HTML character references decoded as the HTML standard decodes them in text: numeric
// ones with the standard's replacements, named ones also without ";" when the standard
// allows, the longest known name first.
std::string unescape(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  // Each turn copies the text before the next "&", handles that one reference and moves i past it.
  // Decoded text is never scanned again, so "&amp;lt;" ends as "&lt;" and not as "<".
  while (i < s.size()) {
    const std::size_t amp = s.find('&', i);
    if (amp == npos) break;
    out.append(s.substr(i, amp - i));
    std::size_t j = amp + 1;
    if (j < s.size() && s[j] == '#') {
      const bool hex = j + 1 < s.size() && (s[j + 1] == 'x' || s[j + 1] == 'X');
      std::size_t k = j + (hex ? 2 : 1);
      const std::size_t digits_start = k;
      while (k < s.size() && (hex ? is_hex(s[k]) : is_dec(s[k]))) ++k;
      // "&#" or "&#x" without digits is no reference: only the "&" is written, and the rest is
      // read again as plain text.
      if (k == digits_start) {
        out += '&';
        i = amp + 1;
        continue;
      }
      out += numeric_reference(slice(s, digits_start, k), hex ? 16 : 10);
      // The semicolon is optional after a number: "&#65;" and "&#65" both give "A".
      if (k < s.size() && s[k] == ';') ++k;
      i = k;
      continue;
    }
    // Up to 32 characters that are none of "\t\n\f <&#;", then an optional ";".
    std::size_t k = j;
    // Counts characters, not bytes: the inner loop steps over UTF-8 continuation bytes (0x80 to
    // 0xBF), so a character of several bytes counts once and is never cut.
    int count = 0;
    while (k < s.size() && count < 32) {
      const char c = s[k];
      if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';') break;
      std::size_t next = k + 1;
      while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) ++next;
      k = next;
      ++count;
    }
    // Happens when a stop character or the end follows at once. Moving on by one byte gives the
    // second "&" of "&&amp;" its own turn.
    if (count == 0) {
      out += '&';
      i = amp + 1;
      continue;
    }
    if (k < s.size() && s[k] == ';') ++k;
    const std::string_view name = slice(s, j, k);
    if (auto value = named_reference(name)) {
      out += *value;
      i = k;
      continue;
    }
    // The longest known prefix of at least two characters; names are ASCII.
    bool replaced = false;
    // The decrement runs before the body, so the first prefix tried is one byte shorter than a
    // short name, whose full form has just failed. For "&notit;" it tries "notit", "noti", then
    // "not", and gives the sign for "not" followed by "it;".
    for (std::size_t x = std::min(name.size(), std::size_t{33}); x-- > 2;) {
      if (x >= name.size()) continue;
      if (auto value = named_reference(name.substr(0, x))) {
        out += *value;
        out.append(name.substr(x));
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += '&';
      out.append(name);
    }
    // The whole name can be skipped: it stopped before any "&", so no further reference is lost.
    i = k;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

// The first fitting title cell of a row: (link path, name, version, minutes, seconds).
struct TitleCell {
  // Raw pieces of the page: name and version may still hold tags and character references, which
  // traxsource_items removes with fragment_text.
  std::string path, name, version;
  std::int64_t minutes = 0, seconds = 0;
};

// Once a cell's lazy part finds no end, no later cell of the row can find one either:
// the search stops there, so every row is read once.
std::optional<TitleCell> title_cell(std::string_view row) {
  for (std::size_t at = row.find(kTitleCell); at != npos; at = row.find(kTitleCell, at + 1)) {
    const auto link = title_link_re().search(row, at + kTitleCell.size());
    // A title cell without a fitting link right after it is passed over, and the next one is
    // tried.
    if (!link) continue;
    const std::size_t name_end = row.find(kLinkEnd, link->end());
    if (name_end == npos) return std::nullopt;
    const std::size_t version = row.find(kVersionSpan, name_end + kLinkEnd.size());
    if (version == npos) return std::nullopt;
    const std::size_t version_start = version + kVersionSpan.size();
    // Tries each duration span until one holds a time. The version is all that lies between the
    // version span and that point, closing tags included, which fragment_text removes later.
    for (std::size_t d = row.find(kDurationSpan, version_start); d != npos; d = row.find(kDurationSpan, d + 1)) {
      if (auto duration = duration_re().search(row, d)) {
        TitleCell cell;
        cell.path = link->str(1);
        cell.name = std::string(slice(row, link->end(), name_end));
        cell.version = std::string(slice(row, version_start, d));
        // A number that parse_digits cannot give counts as 0, so the row is kept.
        cell.minutes = base::text::parse_digits(duration->str(1)).value_or(0);
        cell.seconds = base::text::parse_digits(duration->str(2)).value_or(0);
        return cell;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The text of the first "<cell>\s*<a href="...">TEXT</a>" of a row.
std::optional<std::string_view> linked_cell(std::string_view row, std::string_view cell) {
  for (std::size_t at = row.find(cell); at != npos; at = row.find(cell, at + 1)) {
    const auto link = cell_link_re().search(row, at + cell.size());
    if (!link) continue;
    const std::size_t end = row.find(kLinkEnd, link->end());
    if (end == npos) return std::nullopt;
    // The view points into the row, hence into the page text, and must not outlive it.
    return slice(row, link->end(), end);
  }
  return std::nullopt;
}

// Joins the link texts of the first artists cell with ", ", up to the first closing div. A cell
// that is missing or unclosed gives the empty text.
std::string artists_of(std::string_view row) {
  const std::size_t cell = row.find(kArtistsCell);
  if (cell == npos) return {};
  const std::size_t start = cell + kArtistsCell.size();
  const std::size_t end = row.find(kDivEnd, start);
  if (end == npos) return {};
  const std::string_view group = slice(row, start, end);
  std::string joined;
  for (std::size_t at = group.find("<a"); at != npos;) {
    const std::size_t open_end = group.find('>', at + 2);
    if (open_end == npos) break;
    const std::size_t close = group.find(kLinkEnd, open_end + 1);
    if (close == npos) break;
    const std::string name = fragment_text(slice(group, open_end + 1, close));
    // A link without text, such as one around an image, is skipped before the comma is added, so
    // no stray separator appears.
    if (!name.empty()) {
      if (!joined.empty()) joined += ", ";
      joined += name;
    }
    at = group.find("<a", close + kLinkEnd.size());
  }
  return joined;
}

std::string year_of_row(std::string_view row) {
  for (std::size_t at = row.find(kDateCell); at != npos; at = row.find(kDateCell, at + 1)) {
    // Keeps the year alone: "2019-05-03" gives "2019". A date cell without such a date is passed
    // over.
    if (auto date = date_re().search(row, at + kDateCell.size())) return date->str(1);
  }
  return {};
}

std::string without_disambiguation(const std::string& name) { return disambiguation_re().replace_all(name, ""); }

// The flag, not the emptiness of the text, decides the comma, so an entry with an empty name still
// holds its place: "" and "B" give ", B". An empty array gives the empty text.
std::string joined_names(const Json& entries) {
  std::string joined;
  bool first = true;
  for (const Json& entry : entries) {
    if (!first) joined += ", ";
    joined += without_disambiguation(text_of(entry, "name"));
    first = false;
  }
  return joined;
}

}  // namespace

// Tags go before references are decoded, so "&lt;b&gt;" survives as the visible text "<b>".
// Stripping comes last to reach white space that stood inside tags.
std::string fragment_text(std::string_view fragment) { return base::text::strip(unescape(without_tags(fragment))); }

std::vector<TraxsourceItem> traxsource_items(std::string_view page) {
  std::vector<TraxsourceItem> items;
  const std::string base = online::traxsource_base();
  std::size_t from = 0;
  while (true) {
    // The next row start: the literal opening, digits, then the row class.
    std::size_t start = page.find(kRowStart, from);
    std::size_t head_end = npos;
    while (start != npos) {
      std::size_t k = start + kRowStart.size();
      const std::size_t digits = k;
      while (k < page.size() && is_dec(page[k])) ++k;
      // At least one digit and the exact class text must follow; otherwise the search resumes one
      // byte further on.
      if (k > digits && page.substr(k, kRowClass.size()) == kRowClass) {
        head_end = k + kRowClass.size();
        break;
      }
      start = page.find(kRowStart, start + 1);
    }
    if (start == npos) break;
    const std::size_t fly = page.find(kFlyButton, head_end);
    if (fly == npos) break;  // no later row start can end either
    // The row is cut at its button, so the cell searches below cannot run into the next row. Cells
    // are found only when they stand before the button.
    const std::size_t row_end = fly + kFlyButton.size();
    const std::string_view row = slice(page, start, row_end);
    // Must move on before the title test: a row without a usable title cell leaves by continue,
    // and would otherwise be found again forever.
    from = row_end;

    const auto cell = title_cell(row);
    if (!cell) continue;
    TraxsourceItem item;
    item.url = base + cell->path;
    item.title = fragment_text(cell->name);
    item.version = fragment_text(cell->version);
    item.artist = artists_of(row);
    // In seconds: 6:45 gives 6 * 60 + 45 = 405.
    item.duration = cell->minutes * 60 + cell->seconds;
    if (auto label = linked_cell(row, kLabelCell)) item.label = fragment_text(*label);
    if (auto genre = linked_cell(row, kGenreCell)) item.genre = fragment_text(*genre);
    item.year = year_of_row(row);
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<TrackInfo> info_from_traxsource_items(std::string_view artist, std::string_view title,
                                                    const std::vector<TraxsourceItem>& items) {
  const TraxsourceItem* chosen = nullptr;
  for (const auto& item : items) {
    // "Original Mix", in any letter case, adds nothing to the scored title, while a version "Dub"
    // of "X" is scored as "X (Dub)".
    const bool plain = item.version.empty() || base::text::lower(item.version) == "original mix";
    sources::Source candidate{"traxsource", plain ? item.title : item.title + " (" + item.version + ")", item.artist,
                              item.url};
    candidate.duration = item.duration;
    if (!all_digits(item.year)) continue;
    if (sources::score_candidate(artist, title, candidate) < sources::MIN_SCORE) continue;
    // Years are compared as text, which orders them rightly because year_of_row gives four digits.
    // The strict test keeps the first item among equal years.
    if (!chosen || item.year < chosen->year) chosen = &item;
  }
  if (!chosen) return std::nullopt;
  // The first value, filled with the release title by the Discogs lookup, stays empty, as the rows
  // give none.
  return TrackInfo{"", chosen->year, chosen->label, chosen->genre, "Traxsource", chosen->url};
}

std::optional<TrackInfo> info_from_traxsource(const std::string& artist, const std::string& title) {
  const auto fetch = [&] {
    return online::browser_get(online::traxsource_base() + "/search", {{"term", sources::search_query(artist, title)}},
                               kTraxsourceTimeoutSeconds);
  };
  const std::string page = pacing::paced("traxsource", fetch);
  return info_from_traxsource_items(artist, title, traxsource_items(page));
}

std::string discogs_release_year(const Json& release) {
  const Json& released = member(release, "released");
  // "released" wins over "year" whenever it is present, even if it then proves unusable.
  // "2004-06-21" gives "2004"; "0000" gives the empty text, which makes the caller skip the
  // release.
  const std::string value = online::detail::absent(released) ? text_of(release, "year") : text_of(released);
  const std::string year = base::text::first_code_points(value, 4);
  return all_digits(year) && year != "0000" ? year : std::string();
}

std::optional<TrackInfo> info_from_discogs_releases(std::string_view artist, std::string_view title,
                                                    const std::vector<Json>& releases) {
  const Json* chosen = nullptr;
  std::string chosen_year;
  for (const Json& release : releases) {
    const std::string year = discogs_release_year(release);
    if (year.empty()) continue;
    const std::string release_artists = joined_names(array_of(release, "artists"));
    for (const Json& track : array_of(release, "tracklist")) {
      std::string track_artists = joined_names(array_of(track, "artists"));
      // Tracks often carry no artists of their own; the release's artists then stand in for them
      // in the score.
      if (track_artists.empty()) track_artists = release_artists;
      const sources::Source candidate{"discogs", text_of(track, "title"), track_artists, text_of(release, "uri")};
      if (sources::score_candidate(artist, title, candidate) < sources::MIN_SCORE) continue;
      // One fitting track is enough for a release to count, and further ones in it change nothing,
      // since its year is the same. On equal years the earlier release in the list stays.
      if (!chosen || year < chosen_year) {
        chosen = &release;
        chosen_year = year;
      }
    }
  }
  if (!chosen) return std::nullopt;
  const Json& labels = array_of(*chosen, "labels");
  const Json& styles = array_of(*chosen, "styles");
  // Only the first label and the first style are used; the tests for emptiness matter because
  // front() on an empty array is undefined.
  return TrackInfo{text_of(*chosen, "title"),
                   chosen_year,
                   labels.empty() ? std::string() : without_disambiguation(text_of(labels.front(), "name")),
                   styles.empty() ? std::string() : text_of(styles.front()),
                   "Discogs",
                   text_of(*chosen, "uri")};
}

std::optional<TrackInfo> info_from_discogs(const std::string& artist, const std::string& title) {
  const std::string base = online::discogs_base();
  const std::string agent = online::discogs_agent();
  const Json data = pacing::paced("discogs", [&] {
    return sources::get_json(base + "/database/search",
                             {{"q", sources::search_query(artist, title)},
                              {"type", "release"},
                              {"per_page", std::to_string(kDiscogsPerPage)}},
                             agent);
  });
  // Pointers into data, which must therefore stay alive and unchanged until the fetch loop is
  // done.
  std::vector<const Json*> candidates;
  for (const Json& result : array_of(data, "results")) {
    // rfind with position 0 can match only at the start, so "Various - Summer Hits" is left out.
    // Filtering here keeps compilations from using up the few release fetches.
    if (base::text::lower(text_of(result, "title")).rfind("various", 0) == 0) continue;
    const Json& formats = array_of(result, "format");
    // The type is tested first, so format entries that are not text are ignored; the word must
    // match exactly, capital included.
    if (std::any_of(formats.begin(), formats.end(), [](const Json& f) { return f.is_string() && f == "Compilation"; }))
      continue;
    candidates.push_back(&result);
  }
  std::vector<Json> releases;
  // Counts candidates tried, not releases read: an address refused or a fetch that fails uses up
  // its turn, and no fourth candidate replaces it.
  for (std::size_t i = 0; i < candidates.size() && i < kDiscogsReleases; ++i) {
    // The slash added to the base below matters: a host that merely begins with the base's text
    // does not pass. A base that is not https lets no release through.
    const std::string address = text_of(*candidates[i], "resource_url");
    // Only the configured service's own addresses are fetched: an answer cannot send the
    // client, with its user agent, anywhere else.
    if (address.rfind(base + "/", 0) != 0 || address.rfind("https://", 0) != 0) continue;
    try {
      releases.push_back(pacing::paced("discogs", [&] { return sources::get_json(address, {}, agent); }));
    } catch (const tache::Annulee&) {
      // Must stay ahead of the general handler, which could otherwise swallow it and let the loop
      // go on to the next release.
      throw;
    } catch (const std::exception&) {
      // A release that cannot be read is left out; the others still count.
    }
  }
  return info_from_discogs_releases(artist, title, releases);
}

}  // namespace tessera::catalogs
