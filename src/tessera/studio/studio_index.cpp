// The studio's folding, number reading, collection index and selection.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_truth.hpp"
#include "base/jsontext.hpp"
#include "base/text.hpp"
#include "tessera/core/tache.hpp"
#include "tessera/studio/studio.hpp"

namespace tessera::studio {

namespace {

using nlohmann::ordered_json;

bool all_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

using base::jsontext::truthy;

double read_decimal(std::string_view text) {
  const std::string stripped = base::text::strip(text);
  std::string_view s = stripped;
  if (s.empty()) return 0.0;
  // Hexadecimal floats read by the C library are not decimal literals.
  if (s.find_first_of("xXpP") != std::string_view::npos) return 0.0;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return 0.0;
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return 0.0;
  return negative ? -value : value;
}

// fold as it is defined, over a whole text.
std::string folded_by_normal_forms(std::string_view value) {
  const std::u32string decomposed = base::text::to_u32(base::text::nfkd(base::text::casefold(value)));
  std::u32string kept;
  kept.reserve(decomposed.size());
  for (char32_t cp : decomposed) {
    if (base::text::combining_class(cp) == 0) kept.push_back(cp);
  }
  return base::text::to_utf8(kept);
}

// A text folds as its characters do one by one: case folding and the compatibility
// decomposition map each character alone, and the only reordering NFKD does moves marks of
// non-zero class, which are all dropped. The characters below U+0800 (Latin, Greek,
// Cyrillic, Hebrew, Arabic, their marks), nearly all of the names that are not ASCII, are
// folded once for the process rather than through the normal forms at every text.
constexpr char32_t kFoldTableSize = 0x800;

const std::string& folded_character(char32_t cp) {
  static const std::vector<std::string> table = [] {
    std::vector<std::string> folded(kFoldTableSize);
    for (char32_t c = 0; c < kFoldTableSize; ++c) folded[c] = folded_by_normal_forms(base::text::to_utf8(c));
    return folded;
  }();
  return table[cp];
}

constexpr std::string_view kCreateTable =
    "CREATE TABLE tracks (id TEXT, title TEXT, artist TEXT, genre TEXT, bpm REAL, energy REAL, key TEXT, "
    "path TEXT, seconds INTEGER, unfiled INTEGER, search TEXT, style TEXT, estimated INTEGER)";
constexpr std::string_view kInsert = "INSERT INTO tracks VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr std::string_view kStyleIndex = "CREATE INDEX by_style ON tracks(style, bpm)";
constexpr std::string_view kIdIndex = "CREATE INDEX by_id ON tracks(id)";
constexpr std::string_view kTitleIndex = "CREATE INDEX by_title ON tracks(fold(title),fold(artist))";

base::sql::Value fold_sql(const base::sql::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return fold(*s);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i == 0 ? std::string() : std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d == 0.0 ? std::string() : fold(base::sql::describe(v));
  if (const auto* b = std::get_if<base::sql::Blob>(&v)) {
    return b->empty() ? std::string() : fold(std::string(b->begin(), b->end()));
  }
  return std::string();
}

base::sql::Database open_index() {
  auto db = base::sql::Database::open(":memory:");
  db.define_function("fold", fold_sql);
  // A sort of the index builds larger than the page cache is cut into runs that are written
  // out and merged again; a larger cache keeps a collection's sorts whole in memory (the
  // pages of an in-memory database are held whatever the setting).
  db.exec("PRAGMA cache_size = -16384");
  return db;
}

std::string search_of(const TrackInput& t) {
  std::string out = fold(t.artist);
  for (const std::string* word : {&t.title, &t.genre, &t.key}) {
    out += ' ';
    out += fold(*word);
  }
  for (const auto& tag : t.tags) {
    out += ' ';
    out += fold(tag);
  }
  return out;
}

// The energy a track would play at: its own, else the one its tempo suggests, held within
// 1..10, else 5.5.
double energy_order_key(double energy, double bpm) {
  return energy > 0 ? energy : bpm > 0 ? std::max(1.0, std::min(10.0, 1 + (bpm - 60) * 9 / 140)) : 5.5;
}

// Where kept position i of `limit` falls among `total` ids: i * (total - 1) / (limit - 1)
// rounded to the nearest integer, halves to even, on the exact quotient.
std::int64_t spread_position(std::int64_t i, std::int64_t total, std::int64_t limit) {
  const std::int64_t num = i * (total - 1);
  const std::int64_t den = limit - 1;
  std::int64_t q = num / den;
  const std::int64_t twice_rest = 2 * (num % den);
  if (twice_rest > den || (twice_rest == den && q % 2 == 1)) ++q;
  return q;
}

// Threads for `count` folded texts: one per 2048 at most (below that a thread costs more
// than it saves), up to four.
std::size_t fold_workers(std::size_t count) {
  constexpr std::size_t kMinShare = 2048;
  return std::min<std::size_t>({4, std::max(1u, std::thread::hardware_concurrency()), (count + kMinShare - 1) / kMinShare});
}

}  // namespace

std::string fold(std::string_view value) {
  if (all_ascii(value)) {
    std::string out(value);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // A bad byte is one U+FFFD here as in the normal forms, and folds as itself.
  const std::u32string characters = base::text::to_u32(value);
  std::string out;
  out.reserve(value.size());
  std::u32string run;  // characters from U+0800 on, folded together
  const auto flush = [&] {
    if (run.empty()) return;
    out += folded_by_normal_forms(base::text::to_utf8(run));
    run.clear();
  };
  for (char32_t cp : characters) {
    if (cp >= kFoldTableSize) {
      run.push_back(cp);
      continue;
    }
    flush();
    out += folded_character(cp);
  }
  flush();
  return out;
}

std::string fold_any(const ordered_json& value) {
  if (!truthy(value)) return {};
  if (value.is_string()) return fold(value.get_ref<const std::string&>());
  if (value.is_boolean()) return "true";
  return fold(value.dump());
}

double number(const ordered_json& value) {
  double x = 0.0;
  switch (value.type()) {
    case ordered_json::value_t::number_integer: x = static_cast<double>(value.get<std::int64_t>()); break;
    case ordered_json::value_t::number_unsigned: x = static_cast<double>(value.get<std::uint64_t>()); break;
    case ordered_json::value_t::number_float: x = value.get<double>(); break;
    case ordered_json::value_t::boolean: x = value.get<bool>() ? 1.0 : 0.0; break;
    case ordered_json::value_t::string: x = read_decimal(value.get_ref<const std::string&>()); break;
    default: return 0.0;
  }
  return std::isfinite(x) && x > 0.0 ? x : 0.0;
}

TrackInput track_input(const ordered_json& map) {
  // One walk over the members rather than a search of the members per field: a source
  // hands over every track of the collection at each cold index.
  enum Field { kId, kTitle, kArtist, kGenre, kKey, kPath, kBpm, kEnergy, kSeconds, kPlaylists, kTags, kEstimated, kFields };
  static constexpr std::array<std::string_view, kFields> kNames{
      "id", "title", "artist", "genre", "key", "path", "bpm", "energy", "seconds", "playlists", "tags", "energy_estimated"};
  std::array<const ordered_json*, kFields> found{};
  if (map.is_object()) {
    for (const auto& [name, value] : map.get_ref<const ordered_json::object_t&>()) {
      for (std::size_t f = 0; f < kFields; ++f) {
        if (found[f] == nullptr && name == kNames[f]) {
          found[f] = &value;  // the first of a repeated name, as a search finds it
          break;
        }
      }
    }
  }
  const ordered_json* id = found[kId];
  if (id == nullptr || id->is_null()) throw std::out_of_range("id");
  const auto text = [&](Field f) { return found[f] && found[f]->is_string() ? found[f]->get<std::string>() : std::string(); };
  const auto real = [&](Field f) { return found[f] ? number(*found[f]) : 0.0; };
  TrackInput t;
  t.id = base::jsontext::text_or_json(*id);
  t.title = text(kTitle);
  t.artist = text(kArtist);
  t.genre = text(kGenre);
  t.key = text(kKey);
  t.path = text(kPath);
  t.bpm = real(kBpm);
  t.energy = real(kEnergy);
  t.seconds = real(kSeconds);
  t.in_playlists = found[kPlaylists] != nullptr && truthy(*found[kPlaylists]);
  if (const ordered_json* tags = found[kTags]; tags != nullptr && tags->is_array()) {
    for (const auto& tag : *tags) {
      if (tag.is_string()) t.tags.push_back(tag.get<std::string>());
    }
  }
  const ordered_json* estimated = found[kEstimated];
  t.energy_estimated = estimated != nullptr && estimated->is_boolean() && estimated->get<bool>();
  return t;
}

StudioTrack track_of_row(const base::sql::Statement& row) {
  StudioTrack t;
  t.id = row.column_text(0);
  t.title = row.column_text(1);
  t.artist = row.column_text(2);
  t.genre = row.column_text(3);
  t.bpm = row.column_double(4);
  t.energy = row.column_double(5);
  t.key = row.column_text(6);
  t.path = row.column_text(7);
  t.seconds = row.column_int(8);
  t.unfiled = row.column_int(9) != 0;
  t.search = row.column_text(10);
  t.style = row.column_text(11);
  t.estimated = row.column_int(12) != 0;
  return t;
}

CollectionIndex::CollectionIndex(const std::vector<TrackInput>& tracks) : db_(open_index()) {
  // Any failure below destroys db_, which closes the connection before the error leaves.
  // The folded texts are the build's own work and each row's alone: they are made on a few
  // threads first, and SQLite then takes the rows on one.
  std::vector<std::pair<std::string, std::string>> folded(tracks.size());  // search, style
  tache::each_index(tracks.size(), fold_workers(tracks.size()), [&](std::size_t i, std::size_t) {
    folded[i] = {search_of(tracks[i]), fold(tracks[i].genre)};
  });
  // The energy order of the shaped selections is made from the same values beside the
  // rows' insertion (row ids follow the tracks' order from 1), so that the first selection
  // after a build costs what every later one does. The table keeps each value as given: a
  // REAL column holds the double itself.
  std::optional<EnergyOrder> order;
  std::exception_ptr order_failure;
  std::thread ordering([&] {
    try {
      std::vector<OrderRow> rows;
      rows.reserve(tracks.size());
      for (std::size_t i = 0; i < tracks.size(); ++i) {
        const TrackInput& t = tracks[i];
        rows.push_back(
            OrderRow{energy_order_key(t.energy, t.bpm), t.bpm, t.energy, t.id, static_cast<std::uint32_t>(i + 1)});
      }
      order = order_of(std::move(rows));
    } catch (...) {
      order_failure = std::current_exception();
    }
  });
  struct Joined {
    std::thread& thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{ordering};
  db_.exec(kCreateTable);
  db_.exec("BEGIN");
  auto insert = db_.prepare(kInsert);
  for (std::size_t row = 0; row < tracks.size(); ++row) {
    const TrackInput& t = tracks[row];
    insert.bind(1, t.id);
    insert.bind(2, t.title);
    insert.bind(3, t.artist);
    insert.bind(4, t.genre);
    insert.bind(5, t.bpm);
    insert.bind(6, t.energy);
    insert.bind(7, t.key);
    insert.bind(8, t.path);
    insert.bind(9, static_cast<std::int64_t>(std::trunc(t.seconds)));
    insert.bind(10, std::int64_t{t.in_playlists ? 0 : 1});
    insert.bind(11, folded[row].first);
    insert.bind(12, folded[row].second);
    insert.bind(13, std::int64_t{t.energy_estimated ? 1 : 0});
    insert.step();
    insert.reset();
  }
  db_.exec("COMMIT");
  db_.exec(kStyleIndex);
  ordering.join();
  // Without it, the first shaped selection makes the order from the table.
  if (!order_failure && tracks.size() < std::numeric_limits<std::uint32_t>::max()) energy_order_ = std::move(order);
}

base::sql::Database& CollectionIndex::db() {
  with_index("by_id");
  with_index("by_title");
  return db_;
}

void CollectionIndex::with_index(std::string_view name) {
  // The folded title index alone costs a third of the build, for the next-track lookups
  // only; neither it nor by_id serves a selection, so a preview never waits for them.
  bool& built = name == "by_id" ? by_id_ : by_title_;
  if (built) return;
  db_.exec(name == "by_id" ? kIdIndex : kTitleIndex);
  built = true;
}

std::vector<Style> CollectionIndex::styles() {
  std::vector<Style> out;
  auto st = db_.prepare(
      "SELECT min(genre) AS name,count(*) AS total FROM tracks WHERE style!='' GROUP BY style "
      "ORDER BY total DESC,name");
  while (st.step()) out.push_back(Style{st.column_text(0), st.column_int(1)});
  return out;
}

std::optional<StudioTrack> CollectionIndex::find(const std::string& id) {
  with_index("by_id");
  auto st = db_.prepare("SELECT * FROM tracks WHERE id=? LIMIT 1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return track_of_row(st);
}

std::optional<StudioTrack> CollectionIndex::find(const std::string& id, const std::string& path) {
  with_index("by_id");
  auto st = db_.prepare("SELECT * FROM tracks WHERE id=? AND path=? LIMIT 1");
  st.bind(1, id);
  st.bind(2, path);
  if (!st.step()) return std::nullopt;
  return track_of_row(st);
}

std::vector<std::string> CollectionIndex::matching(std::string_view title, std::string_view artist, int most) {
  with_index("by_title");
  auto st = db_.prepare("SELECT DISTINCT id FROM tracks WHERE fold(title)=? AND fold(artist)=? LIMIT ?");
  st.bind(1, fold(title));
  st.bind(2, fold(artist));
  st.bind(3, std::int64_t{most});
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.column_text(0));
  return out;
}

std::optional<StudioTrack> CollectionIndex::at_row(std::uint32_t row) {
  auto st = db_.prepare("SELECT * FROM tracks WHERE rowid=?");
  st.bind(1, std::int64_t{row});
  if (!st.step()) return std::nullopt;
  return track_of_row(st);
}

CollectionIndex::EnergyOrder CollectionIndex::order_of(std::vector<OrderRow> rows) {
  std::sort(rows.begin(), rows.end(), [](const OrderRow& a, const OrderRow& b) {
    if (a.order != b.order) return a.order < b.order;
    if (a.bpm != b.bpm) return a.bpm < b.bpm;
    if (a.id != b.id) return a.id < b.id;
    return a.row < b.row;
  });
  EnergyOrder order;
  order.usable = true;
  order.place_of_row.assign(rows.size(), 0);
  order.first_row_at.reserve(rows.size());
  std::unordered_map<std::string_view, std::pair<double, double>> seen;
  for (std::size_t place = 0; place < rows.size(); ++place) {
    const OrderRow& r = rows[place];
    // Row ids run from 1 without gaps: the table is only ever filled, in one go.
    if (r.row == 0 || r.row > rows.size()) order.usable = false;
    if (order.usable) order.place_of_row[r.row - 1] = static_cast<std::uint32_t>(place);
    // The rows of an id that agree sit side by side, its first row leading: the row that
    // a look-up of the id finds.
    const bool leads = place == 0 || rows[place - 1].id != r.id;
    order.first_row_at.push_back(leads ? r.row : order.first_row_at.back());
  }
  for (const OrderRow& r : rows) {
    const auto [it, fresh] = seen.try_emplace(std::string_view(r.id), r.energy, r.bpm);
    if (!fresh && (it->second.first != r.energy || it->second.second != r.bpm)) order.usable = false;
  }
  return order;
}

const CollectionIndex::EnergyOrder& CollectionIndex::energy_order() {
  if (energy_order_) return *energy_order_;
  std::vector<OrderRow> rows;
  auto st = db_.prepare("SELECT rowid,id,energy,bpm FROM tracks ORDER BY rowid");
  while (st.step()) {
    const double energy = st.column_double(2);
    const double bpm = st.column_double(3);
    rows.push_back(OrderRow{energy_order_key(energy, bpm), bpm, energy, st.column_text(1),
                            static_cast<std::uint32_t>(st.column_int(0))});
  }
  energy_order_ = order_of(std::move(rows));
  return *energy_order_;
}

struct CollectionIndex::Filter {
  std::string where;  // " WHERE ..." or empty
  std::vector<base::sql::Value> values;
};

namespace {

// Each term of the query must occur somewhere in the search text, inside a word too.
void add_query_terms(const std::string& raw, std::vector<std::string>& conditions, std::vector<base::sql::Value>& values) {
  const std::u32string query = base::text::to_u32(fold(raw));
  std::u32string term;
  auto flush = [&] {
    if (term.empty()) return;
    conditions.emplace_back("instr(search,?)>0");
    values.emplace_back(base::text::to_utf8(term));
    term.clear();
  };
  for (char32_t cp : query) {
    if (base::text::is_space(cp)) {
      flush();
    } else {
      term.push_back(cp);
    }
  }
  flush();
}

// `items` when there are at most `limit`, else `limit` of them spread evenly from the first
// to the last (the middle one for a limit of 1).
template <typename T>
std::vector<T> spread(std::vector<T> items, std::int64_t limit) {
  const auto total = static_cast<std::int64_t>(items.size());
  if (total <= limit) return items;
  std::vector<T> kept;
  if (limit > 1) {
    for (std::int64_t i = 0; i < limit; ++i) kept.push_back(items[static_cast<std::size_t>(spread_position(i, total, limit))]);
  } else {
    kept.push_back(items[static_cast<std::size_t>(total / 2)]);
  }
  return kept;
}

// The set builder's order of `rows` for `shape`, each track with its step into it.
std::vector<StudioTrack> in_shape(const std::vector<StudioTrack>& rows, const std::string& shape) {
  std::vector<setbuilder::Candidate> candidates;
  for (const StudioTrack& t : rows) candidates.push_back(setbuilder::Candidate{t.id, t.title, t.bpm, t.energy, t.key, t.estimated});
  setbuilder::Options options;
  options.shape = shape;
  options.harmonic_focus = true;
  const auto built = setbuilder::build(candidates, options);
  std::vector<StudioTrack> out;
  for (const auto& step : built.steps) {
    for (const auto& row : rows) {
      if (row.id == step.id) {
        StudioTrack t = row;
        t.transition = step;
        out.push_back(std::move(t));
        break;
      }
    }
  }
  return out;
}

}  // namespace

Selection CollectionIndex::in_source_order(const Filter& filter, std::int64_t limit) {
  Selection out;
  out.total = std::get<std::int64_t>(*db_.scalar("SELECT count(*) FROM tracks" + filter.where, filter.values));
  auto st = db_.prepare("SELECT * FROM tracks" + filter.where + " ORDER BY rowid LIMIT ?");
  auto bound = filter.values;
  bound.emplace_back(limit);
  st.bind_all(bound);
  while (st.step()) out.tracks.push_back(track_of_row(st));
  return out;
}

std::vector<std::uint32_t> CollectionIndex::first_rows_by_energy(const Filter& filter) {
  // The rows of one id agree, so they sit side by side in the order: keeping the first
  // of each run keeps each id once, where the id's first row would have put it.
  const EnergyOrder& order = energy_order();
  std::vector<std::uint32_t> places;
  auto st = db_.prepare("SELECT rowid FROM tracks" + filter.where);
  st.bind_all(filter.values);
  while (st.step()) places.push_back(order.place_of_row[static_cast<std::size_t>(st.column_int(0) - 1)]);
  std::sort(places.begin(), places.end());
  std::vector<std::uint32_t> firsts;
  firsts.reserve(places.size());
  for (std::uint32_t place : places) {
    const std::uint32_t first = order.first_row_at[place];
    if (firsts.empty() || firsts.back() != first) firsts.push_back(first);
  }
  return firsts;
}

std::vector<std::string> CollectionIndex::ids_by_energy(const Filter& filter) {
  struct Ranked {
    double order;
    double bpm;
    std::string id;
  };
  std::vector<Ranked> ranked;
  std::unordered_set<std::string> seen;
  auto st = db_.prepare("SELECT id,energy,bpm FROM tracks" + filter.where);
  st.bind_all(filter.values);
  while (st.step()) {
    std::string id = st.column_text(0);
    if (!seen.insert(id).second) continue;
    ranked.push_back(Ranked{energy_order_key(st.column_double(1), st.column_double(2)), st.column_double(2), std::move(id)});
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.order != b.order) return a.order < b.order;
    if (a.bpm != b.bpm) return a.bpm < b.bpm;
    return a.id < b.id;
  });
  std::vector<std::string> ids;
  ids.reserve(ranked.size());
  for (auto& r : ranked) ids.push_back(std::move(r.id));
  return ids;
}

Selection CollectionIndex::select(const Rule& rule) {
  std::vector<std::string> conditions;
  Filter filter;
  if (!rule.genre.empty()) {
    conditions.emplace_back("style=?");
    filter.values.emplace_back(fold(rule.genre));
  }
  if (rule.min_bpm) {
    conditions.emplace_back("bpm>=?");
    filter.values.emplace_back(*rule.min_bpm);
  }
  if (rule.max_bpm) {
    conditions.emplace_back("bpm BETWEEN 0.001 AND ?");
    filter.values.emplace_back(*rule.max_bpm);
  }
  if (rule.energy) {
    conditions.emplace_back("energy>=?");
    filter.values.emplace_back(*rule.energy);
  }
  add_query_terms(rule.query, conditions, filter.values);
  if (rule.unfiled) conditions.emplace_back("unfiled=1");
  for (std::size_t i = 0; i < conditions.size(); ++i) filter.where += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  if (rule.shape == "source") return in_source_order(filter, rule.limit);

  // Each matching id once, by the energy it would play at (its own, else the one its
  // tempo suggests, held within 1..10, else 5.5), then tempo, then id in binary order: the
  // order of "GROUP BY id ORDER BY CASE WHEN energy>0 THEN energy WHEN bpm>0 THEN
  // max(1,min(10,1+(bpm-60)*9/140)) ELSE 5.5 END,bpm,id", sorted here rather than by
  // SQLite's sorter, which takes four times as long over a whole collection. Each kept
  // id's track is its first row.
  Selection out;
  std::vector<StudioTrack> rows;
  if (energy_order().usable) {
    const auto firsts = first_rows_by_energy(filter);
    out.total = static_cast<std::int64_t>(firsts.size());
    for (std::uint32_t row : spread(firsts, rule.limit)) rows.push_back(*at_row(row));
  } else {
    const auto ids = ids_by_energy(filter);
    out.total = static_cast<std::int64_t>(ids.size());
    for (const auto& id : spread(ids, rule.limit)) rows.push_back(*find(id));
  }
  out.tracks = in_shape(rows, rule.shape);
  return out;
}

}  // namespace tessera::studio
