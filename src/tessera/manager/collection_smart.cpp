/*
 * Works out which tracks belong to rekordbox's smart playlists by turning each list's XML rule
 * into one SQL query. read_rule checks the whole rule against the property table and yields typed
 * conditions; ConditionBuilder turns each into a piece of SQL and appends its values to a shared
 * parameter list; membres joins the pieces, runs the query and returns sorted track IDs. What
 * cannot be read or expressed is thrown as RuleRefused. augmenter_catalogue does this for the
 * smart lists in the database and records a refusal instead of failing, so one odd rule does not
 * cost the others.
 */
#include "tessera/manager/collection_smart.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "base/local_time.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "tessera/rekordbox/cells.hpp"

namespace tessera::manage {

namespace {

using base::sql::Value;

// How a property's field is reached and compared.
enum class Kind {
  kText,         // a text column of the track row
  kLinked,       // a text column of a row linked from the track row
  kAlbumArtist,  // the artist of the track's album: two links
  kMyTag,        // the My Tags of the track, rows of djmdSongMyTag
  kWhole,        // a whole-number column of the track row
  kDateText,     // a date kept as text ("YYYY-MM-DD ...")
  kDateStamp,    // rekordbox's time stamp ("YYYY-MM-DD HH:MM:SS.mmm +00:00", UTC)
};

// One row of the translation table: where a rule's property lives and which operators it accepts.
// `operators` holds Operator numbers separated by spaces.
struct Property {
  std::string_view name;
  Kind kind;
  std::string_view column;  // of the track row, or of `table` for a linked field
  std::string_view table = {};
  std::string_view link = {};  // the track row's column holding the linked row's ID
  std::string_view operators = {};
};

// Text can be equal, different, contain or not contain, start or end with a value. Numbers take
// comparisons and ranges, and dates add "in the last" and "not in the last" to those.
constexpr std::string_view kTextOps = "1 2 8 9 10 11";
constexpr std::string_view kNumberOps = "1 2 3 4 5";
constexpr std::string_view kDateOps = "1 2 3 4 5 6 7";

constexpr std::array kProperties{
    Property{"name", Kind::kText, "Title", {}, {}, kTextOps},
    Property{"comments", Kind::kText, "Commnt", {}, {}, kTextOps},
    Property{"fileName", Kind::kText, "FileNameL", {}, {}, kTextOps},
    Property{"artist", Kind::kLinked, "Name", "djmdArtist", "ArtistID", kTextOps},
    Property{"originalArtist", Kind::kLinked, "Name", "djmdArtist", "OrgArtistID", kTextOps},
    Property{"producer", Kind::kLinked, "Name", "djmdArtist", "ComposerID", kTextOps},
    Property{"remixedBy", Kind::kLinked, "Name", "djmdArtist", "RemixerID", kTextOps},
    Property{"album", Kind::kLinked, "Name", "djmdAlbum", "AlbumID", kTextOps},
    Property{"genre", Kind::kLinked, "Name", "djmdGenre", "GenreID", kTextOps},
    Property{"label", Kind::kLinked, "Name", "djmdLabel", "LabelID", kTextOps},
    Property{"key", Kind::kLinked, "ScaleName", "djmdKey", "KeyID", kTextOps},
    Property{"albumArtist", Kind::kAlbumArtist, "Name", "djmdArtist", "AlbumID", "1 2 8 9"},
    Property{"grouping", Kind::kText, "ColorID", {}, {}, "1 2"},
    Property{"myTag", Kind::kMyTag, "MyTagID", "djmdSongMyTag", "ID", "8 9"},
    Property{"bpm", Kind::kWhole, "BPM", {}, {}, kNumberOps},
    Property{"duration", Kind::kWhole, "Length", {}, {}, kNumberOps},
    Property{"rating", Kind::kWhole, "Rating", {}, {}, kNumberOps},
    Property{"year", Kind::kWhole, "ReleaseYear", {}, {}, kNumberOps},
    Property{"counter", Kind::kWhole, "DJPlayCount", {}, {}, kNumberOps},
    Property{"stockDate", Kind::kDateText, "StockDate", {}, {}, kDateOps},
    Property{"dateReleased", Kind::kDateText, "ReleaseDate", {}, {}, kDateOps},
    Property{"dateCreated", Kind::kDateStamp, "created_at", {}, {}, kDateOps},
};

// These values are the numbers written in the rule's Operator attribute, so they cannot be
// renumbered. read_rule relies on kEqual being the lowest and kEndsWith the highest.
enum Operator : int {
  kEqual = 1,
  kNotEqual = 2,
  kGreater = 3,
  kLess = 4,
  kInRange = 5,
  kInLast = 6,
  kNotInLast = 7,
  kContains = 8,
  kNotContains = 9,
  kStartsWith = 10,
  kEndsWith = 11,
};

// The pointer leads into a constant table that lives as long as the program, so a Condition can
// keep it.
const Property* property_named(std::string_view name) {
  for (const auto& p : kProperties) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Compares whole numbers, not characters: operator 1 is not found in "10" or "11". A piece that is
// not a number equals no operator.
bool allows(const Property& p, int op) {
  for (std::string_view rest = p.operators; !rest.empty();) {
    const auto space = rest.find(' ');
    if (base::text::parse_int(rest.substr(0, space)) == op) return true;
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  }
  return false;
}

[[noreturn]] void refuse(const std::string& why) { throw RuleRefused(why); }

// A local date and time without zone, as the rule's dates and the clock give it.
struct Moment {
  std::chrono::year_month_day date;
  // Midnight unless set, which is what a date read from a rule gets.
  std::chrono::hh_mm_ss<std::chrono::microseconds> time{std::chrono::microseconds{0}};
};

// The year range keeps date_part at exactly four digits, on which the text comparisons in SQL
// depend.
bool in_calendar(const std::chrono::year_month_day& d) {
  return d.ok() && d.year() >= std::chrono::year{1} && d.year() <= std::chrono::year{9999};
}

// "%Y-%m-%d": four digits, then one or two for the month and for the day.
std::optional<Moment> parse_date(std::string_view s) {
  auto digits = [&](std::size_t& pos, std::size_t min, std::size_t max) -> std::optional<int> {
    std::size_t n = 0;
    int value = 0;
    while (pos < s.size() && n < max && s[pos] >= '0' && s[pos] <= '9') {
      value = value * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n < min) return std::nullopt;
    return value;
  };
  std::size_t pos = 0;
  const auto year = digits(pos, 4, 4);
  // The increment inside the test also steps over the dash, leaving `pos` on the next number.
  if (!year || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  const auto month = digits(pos, 1, 2);
  if (!month || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  const auto day = digits(pos, 1, 2);
  if (!day || pos != s.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  if (!in_calendar(date)) return std::nullopt;
  return Moment{date};
}

Moment local_now(const World& world) {
  // The clock is read once, so the date, the time and the microseconds belong to the same instant.
  const auto now = world.now();
  const auto seconds = std::chrono::system_clock::to_time_t(now);
  const std::tm local = base::local_time::parts(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          now.time_since_epoch() - std::chrono::seconds{seconds})
                          .count();
  const std::chrono::year_month_day date{std::chrono::year{local.tm_year + 1900},
                                         std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                         std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
  const auto time = std::chrono::hours{local.tm_hour} + std::chrono::minutes{local.tm_min} +
                    std::chrono::seconds{local.tm_sec} + std::chrono::microseconds{micros};
  return Moment{date, std::chrono::hh_mm_ss<std::chrono::microseconds>{time}};
}

// Now minus `count` days or calendar months, a day past the target month's end becoming
// its last day; the local time of day is kept.
Moment counted_back(const Moment& now, std::int64_t count, std::string_view unit) {
  constexpr std::int64_t kLimit = 10'000LL * 366;  // beyond it no calendar date remains
  // Tested before the calendar arithmetic, which works with narrower integers than `count`. A
  // negative count is allowed and moves forward in time.
  if (count > kLimit || count < -kLimit) refuse("Date hors calendrier");
  Moment back = now;
  if (unit == "day") {
    back.date = std::chrono::sys_days{now.date} - std::chrono::days{count};
  } else if (unit == "month") {
    const auto ym = std::chrono::year_month{now.date.year(), now.date.month()} - std::chrono::months{count};
    const auto last = std::chrono::year_month_day_last{ym.year(), std::chrono::month_day_last{ym.month()}};
    // One month before 31 March 2024 is 29 February, the smaller of day 31 and the month's last
    // day.
    back.date = std::chrono::year_month_day{ym.year(), ym.month(), std::min(now.date.day(), last.day())};
  } else {
    refuse("Unité indisponible");
  }
  if (!in_calendar(back.date)) refuse("Date hors calendrier");
  return back;
}

std::string date_part(const Moment& m) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(m.date.year()), static_cast<unsigned>(m.date.month()),
                     static_cast<unsigned>(m.date.day()));
}

// The moment as each kind of date field stores it: local text with microseconds, or
// rekordbox's UTC stamp with milliseconds.
Value moment_value(const Moment& m, Kind kind) {
  if (kind == Kind::kDateText) {
    return fmt::format("{} {:02d}:{:02d}:{:02d}.{:06d}", date_part(m), m.time.hours().count(),
                       m.time.minutes().count(), m.time.seconds().count(), m.time.subseconds().count());
  }
  std::tm local{};
  local.tm_year = static_cast<int>(m.date.year()) - 1900;
  local.tm_mon = static_cast<int>(static_cast<unsigned>(m.date.month())) - 1;
  local.tm_mday = static_cast<int>(static_cast<unsigned>(m.date.day()));
  local.tm_hour = static_cast<int>(m.time.hours().count());
  local.tm_min = static_cast<int>(m.time.minutes().count());
  local.tm_sec = static_cast<int>(m.time.seconds().count());
  // Lets mktime decide whether summer time applied on that date. Midnight on 1 July 2024 in a zone
  // two hours ahead of UTC becomes "2024-06-30 22:00:00.000 +00:00".
  local.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&local);
  std::tm utc{};
  if (seconds == static_cast<std::time_t>(-1) || gmtime_r(&seconds, &utc) == nullptr) refuse("Date hors calendrier");
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d} +00:00", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, m.time.subseconds().count() / 1000);
}

// A condition as the rule writes it, its values still plain text; ConditionBuilder::values gives
// them their types. read_rule never leaves `property` null.
struct Condition {
  const Property* property;
  int op;
  std::string unit;
  std::string left;
  std::string right;
};

struct Rule {
  std::vector<Condition> conditions;
  // 1 joins the conditions with AND, 2 with OR; read_rule lets no other value through.
  std::int64_t logical;
};

// A missing attribute is refused here. One that is present but no whole number comes back empty,
// so that the caller words its own refusal.
std::optional<std::int64_t> integer_attribute(const pugi::xml_node& node, const char* name) {
  const auto attribute = node.attribute(name);
  if (!attribute) refuse(std::string("Attribut manquant : ") + name);
  return base::text::parse_int(attribute.value());
}

std::string text_attribute(const pugi::xml_node& node, const char* name) {
  const auto attribute = node.attribute(name);
  if (!attribute) refuse(std::string("Attribut manquant : ") + name);
  return attribute.value();
}

// Checks go from the outside in: the XML, the structure, all the properties, then each condition's
// operator and values, and last the root's attributes. The first failure decides the message, so
// an unknown property in the last condition is reported before a bad operator in the first.
Rule read_rule(std::string_view text) {
  if (text.empty()) refuse("Règle manquante");
  pugi::xml_document document;
  // No DTD or entity expansion: the default options of pugixml do neither.
  if (!document.load_buffer(text.data(), text.size(), pugi::parse_default)) refuse("XML mal formé");
  const auto root = document.document_element();
  std::vector<pugi::xml_node> conditions;
  for (const auto& child : root.children()) {
    // Text between the elements is passed over; only elements have to be conditions.
    if (child.type() == pugi::node_element) conditions.push_back(child);
  }
  if (std::string_view(root.name()) != "NODE" || conditions.empty() ||
      std::any_of(conditions.begin(), conditions.end(),
                  [](const pugi::xml_node& c) { return std::string_view(c.name()) != "CONDITION"; })) {
    refuse("Structure de règle inconnue");
  }
  std::vector<const Property*> properties;
  for (const auto& c : conditions) {
    const auto name = c.attribute("PropertyName");
    const Property* p = name ? property_named(name.value()) : nullptr;
    if (p == nullptr) refuse("Propriété indisponible");
    properties.push_back(p);
  }
  Rule rule;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    const auto& c = conditions[i];
    const auto op = integer_attribute(c, "Operator");
    // The three value attributes must be present even when the operator does not use them, though
    // they may be empty. The operator stays 0 until it has been checked.
    Condition condition{properties[i], 0, text_attribute(c, "ValueUnit"), text_attribute(c, "ValueLeft"),
                        text_attribute(c, "ValueRight")};
    // The range is tested before the cast to int, where a huge number could otherwise shrink into
    // a valid operator.
    if (!op || *op < kEqual || *op > kEndsWith || !allows(*condition.property, static_cast<int>(*op))) {
      refuse("Opérateur indisponible");
    }
    condition.op = static_cast<int>(*op);
    if (condition.op == kInRange && condition.right.empty()) refuse("Borne manquante");
    rule.conditions.push_back(std::move(condition));
  }
  // All three must be readable whole numbers, though only LogicalOperator affects the result.
  for (const char* name : {"Id", "LogicalOperator", "AutomaticUpdate"}) {
    const auto value = integer_attribute(root, name);
    if (!value) refuse(std::string("Attribut illisible : ") + name);
    if (std::string_view(name) == "LogicalOperator") rule.logical = *value;
  }
  if (rule.logical != 1 && rule.logical != 2) refuse("Opérateur logique indisponible");
  return rule;
}

// One condition's SQL, its values appended to `params` in the order of its placeholders.
class ConditionBuilder {
 public:
  // Keeps references only: `world` and `params` must outlive the builder. One parameter list
  // serves all the conditions of a rule.
  ConditionBuilder(const World& world, std::vector<Value>& params) : world_(world), params_(params) {}

  // The values are converted first, so an unreadable one is refused before anything is bound.
  // Plain columns of the track row, whatever their type, share compare().
  std::string build(const Condition& c) {
    const Property& p = *c.property;
    auto [left, right] = values(c);
    switch (p.kind) {
      case Kind::kLinked: return linked(p, c.op, std::move(left), std::move(right));
      case Kind::kAlbumArtist: return album_artist(c.op, std::move(left));
      case Kind::kMyTag: return my_tag(c.op, std::move(left));
      default: return compare("djmdContent." + std::string(p.column), c.op, std::move(left), std::move(right));
    }
  }

 private:
  // Turns the rule's text into what the column holds. An empty left side becomes Null, which the
  // equality operators read as "has no value".
  std::pair<Value, Value> values(const Condition& c) {
    const Property& p = *c.property;
    const bool dated = p.kind == Kind::kDateText || p.kind == Kind::kDateStamp;
    if (c.op == kInLast || c.op == kNotInLast) {
      const auto count = base::text::parse_int(c.left);
      if (!count) refuse("Valeur illisible");
      // The moment is worked out from the clock on each build. With "7" and "day" the left side is
      // this time seven days ago, and compare() asks for fields after it, or before it for
      // kNotInLast. The right side plays no part.
      return {moment_value(counted_back(local_now(world_), *count, c.unit), p.kind), Value{c.right}};
    }
    Value left = c.left.empty() ? Value{base::sql::Null{}} : Value{c.left};
    Value right = Value{c.right};
    if (p.kind == Kind::kWhole) {
      if (!c.left.empty()) {
        const auto n = base::text::parse_int(c.left);
        if (!n) refuse("Valeur illisible");
        left = *n;
      }
      if (const auto n = c.right.empty() ? std::nullopt : base::text::parse_int(c.right)) right = *n;
    } else if (dated) {
      if (!c.left.empty()) {
        const auto m = parse_date(c.left);
        if (!m) refuse("Date illisible");
        left = moment_value(*m, p.kind);
      }
      if (const auto m = c.right.empty() ? std::nullopt : parse_date(c.right)) {
        right = moment_value(*m, p.kind);
      } else if (p.kind == Kind::kDateStamp && c.op == kInRange) {
        refuse("Date illisible");
      }
    } else if (p.kind == Kind::kMyTag) {
      const auto id = base::text::parse_int(c.left);
      if (c.left.empty() || !id) refuse("Valeur illisible");
      // rekordbox keeps some tag ids as unsigned 32-bit numbers where rules hold them signed.
      if (*id < 0) left = std::to_string(*id + 4294967296LL);
    }
    return {std::move(left), std::move(right)};
  }

  // Placeholders are matched by position, so calls must come in the order in which the question
  // marks stand in the finished SQL.
  std::string bind(Value v) {
    params_.push_back(std::move(v));
    return "?";
  }

  // Builds the test for one column. Equality with Null needs IS NULL, since "= NULL" is never true
  // in SQL. For order and range tests a Null left side is bound as it is, and the condition then
  // holds for no track.
  std::string compare(const std::string& field, int op, Value left, Value right) {
    const bool absent = std::holds_alternative<base::sql::Null>(left);
    switch (op) {
      case kEqual: return absent ? field + " IS NULL" : field + " = " + bind(std::move(left));
      case kNotEqual: return absent ? field + " IS NOT NULL" : field + " <> " + bind(std::move(left));
      case kGreater:
      case kInLast: return field + " > " + bind(std::move(left));
      case kLess:
      case kNotInLast: return field + " < " + bind(std::move(left));
      case kInRange: {
        // Bound in a statement of its own because C++ does not fix the order in which the operands
        // of + are evaluated; the lower bound must be the first parameter.
        auto low = bind(std::move(left));
        return field + " BETWEEN " + low + " AND " + bind(std::move(right));
      }
      // The percent signs are joined on in SQL, so the rule's value stays a bound parameter and
      // never becomes part of the query text.
      case kContains: return field + " LIKE '%' || " + bind(std::move(left)) + " || '%'";
      case kNotContains: return "NOT (" + field + " LIKE '%' || " + bind(std::move(left)) + " || '%')";
      case kStartsWith: return field + " LIKE " + bind(std::move(left)) + " || '%'";
      case kEndsWith: return field + " LIKE '%' || " + bind(std::move(left));
      default: refuse("Opérateur indisponible");
    }
  }

  // Looks the linked row up by ID and tests its column there. "Does not contain" negates the whole
  // lookup, so a track without a linked row matches it; "not equal" needs a linked row whose value
  // differs, so such a track does not match.
  std::string linked(const Property& p, int op, Value left, Value right) {
    const std::string table{p.table};
    const std::string link = "djmdContent." + std::string(p.link);
    const std::string head = "EXISTS (SELECT 1 FROM " + table + " WHERE " + table + ".ID = " + link + " AND ";
    const std::string field = table + "." + std::string(p.column);
    if (op == kNotContains) return "NOT " + head + compare(field, kContains, std::move(left), std::move(right)) + ")";
    const bool absent = std::holds_alternative<base::sql::Null>(left);
    std::string test = head + compare(field, op, std::move(left), std::move(right)) + ")";
    // "Has no genre" covers both a linked row with an empty name and a track with no link at all.
    if (absent && op == kEqual) test = "(" + test + " OR " + link + " IS NULL)";
    return test;
  }

  // Goes through two nested lookups, from the track to its album and from the album to its artist.
  // "Does not contain" calls itself once with kContains and negates the result, so tracks without
  // an album match it.
  std::string album_artist(int op, Value left) {
    if (op == kNotContains) return "NOT (" + album_artist(kContains, std::move(left)) + ")";
    const bool absent = std::holds_alternative<base::sql::Null>(left);
    const std::string artist =
        "EXISTS (SELECT 1 FROM djmdArtist WHERE djmdArtist.ID = djmdAlbum.AlbumArtistID AND djmdArtist.Name ";
    std::string inner;
    if (op == kNotEqual) {
      inner = artist + (absent ? "IS NOT NULL)" : "<> " + bind(std::move(left)) + ")");
    } else {  // equality, and "contains", which the format treats as equality here
      // The outer brackets matter: this text follows an AND in the album lookup, and a bare OR
      // would let any album without an artist match, not just the track's own.
      inner = absent ? "(" + artist + "IS NULL) OR djmdAlbum.AlbumArtistID IS NULL)"
                     : artist + "= " + bind(std::move(left)) + ")";
    }
    std::string test = "EXISTS (SELECT 1 FROM djmdAlbum WHERE djmdAlbum.ID = djmdContent.AlbumID AND " + inner + ")";
    // A track with no album has no album artist either, which the lookup through djmdAlbum cannot
    // see.
    if (absent && op == kEqual) test = "(" + test + " OR djmdContent.AlbumID IS NULL)";
    return test;
  }

  // A track may carry several tags, so one matching row is enough for "contains" and not one may
  // match for "does not contain". The cast makes both sides text, as the bound ID is.
  std::string my_tag(int op, Value left) {
    std::string test =
        "EXISTS (SELECT 1 FROM djmdSongMyTag WHERE djmdSongMyTag.ContentID = djmdContent.ID AND "
        "CAST(djmdSongMyTag.MyTagID AS TEXT) = " +
        bind(std::move(left)) + ")";
    return op == kNotContains ? "NOT " + test : test;
  }

  const World& world_;
  std::vector<Value>& params_;
};

// One text form for IDs and names whatever type the cell has, so that the same ID gives the same
// key everywhere.
std::string id_text(const Value& v) {
  return rekordbox::cell_text(v, rekordbox::RealText::kRepr, rekordbox::BlobText::kBytes);
}

// SQLite's plain SQL error is what an unknown table or column gives; damage and the like
// have codes of their own.
bool is_unanswerable_query(const base::sql::Error& e) { return e.code == 1; }

}  // namespace

// Two conditions under operator 1 give "(djmdContent.BPM > ?) AND (djmdContent.Title = ?)" with
// two parameters. The brackets around each condition, and around them all, keep an OR from
// reaching past its condition or around the deleted-track filter.
std::vector<std::string> membres(base::sql::Database& connection, std::string_view rule_text, const World& world) {
  const Rule rule = read_rule(rule_text);
  std::vector<Value> params;
  ConditionBuilder builder(world, params);
  std::string joined;
  for (const auto& c : rule.conditions) {
    if (!joined.empty()) joined += rule.logical == 1 ? " AND " : " OR ";
    joined += "(" + builder.build(c) + ")";
  }
  std::vector<std::vector<Value>> rows;
  try {
    rows = connection.query(
        "SELECT djmdContent.ID FROM djmdContent WHERE djmdContent.rb_local_deleted = 0 AND (" + joined +
            ") ORDER BY djmdContent.ID",
        params);
  } catch (const base::sql::Error& e) {
    // A table or column this database lacks makes the rule unanswerable, which is a refusal. Other
    // database errors go up unchanged.
    if (is_unanswerable_query(e)) refuse(std::string("Requête impossible : ") + e.what());
    throw;
  }
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(id_text(row.at(0)));
  // Sorted again as text, where "10" comes before "9", because unique removes only neighbours that
  // are equal.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Works on a copy, so the caller's catalogue stays as it was. The second result has an entry for
// each list read here, an empty text meaning that its rule was answered.
std::pair<Catalog, base::OrderedMap<std::string>> augmenter_catalogue(base::sql::Database& connection, const Catalog& catalog,
                                                                const World& world) {
  Catalog out = catalog;
  base::OrderedMap<std::string> refusals;
  const auto rows = connection.query(
      "SELECT ID,Name,ParentID,Seq,SmartList FROM djmdPlaylist WHERE rb_local_deleted=0 AND Attribute=4");
  for (const auto& row : rows) {
    const std::string id = id_text(row.at(0));
    std::vector<std::string> members;
    std::string refusal;
    try {
      const auto& rule = row.at(4);
      // A cell that is not text becomes an empty rule, which read_rule refuses like any other bad
      // one.
      members = membres(connection, std::holds_alternative<std::string>(rule) ? std::get<std::string>(rule) : "",
                        world);
    } catch (const RuleRefused&) {
      refusal = SMART_REFUSAL;
    }
    Node node;
    node.id = id;
    node.name = rekordbox::is_null_zero_or_empty(row.at(1)) ? "" : id_text(row.at(1));
    // A list without a parent is hung under ROOT, so it still has a place in the tree.
    node.parent = rekordbox::is_null_zero_or_empty(row.at(2)) ? std::string(ROOT) : id_text(row.at(2));
    node.seq = rekordbox::is_null_zero_or_empty(row.at(3)) ? 0 : rekordbox::whole_number_or_zero(row.at(3));
    // Must be read before `members` is moved into the entries below.
    node.count = static_cast<std::int64_t>(members.size());
    out.nodes.push_back(std::move(node));
    out.entries.insert_or_assign(id, std::move(members));
    refusals.insert_or_assign(id, std::move(refusal));
  }
  return {std::move(out), std::move(refusals)};
}

}  // namespace tessera::manage
