// The set studio's domain: the one text folding of the studio, the lenient reading of
// numbers, the in-memory collection index of one source (a private SQLite database with
// the table `tracks`, three indexes and the SQL function `fold`), the recipe check and the
// selection of a set from an index, and the opening of the store of recipes and saved sets.
// Builds on the set builder (tessera/sets) for the energy shapes. Called by the studio's
// route groups (api/studio_api, api/studio_wave) and the benchmarks.
// Thread-safety: fold, number, recipe and open_rules are pure or own their connection. A
// CollectionIndex holds its rows from its constructor on and never changes them; what it
// derives from them (two of its indexes, the energy order) is made at first need. Its
// connection and its functions may be used from any thread, one at a time: the studio's
// lock serialises them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/sqlite.hpp"
#include "tessera/sets/setbuilder.hpp"

namespace tessera::studio {

// A value the studio refuses; the message is French, for the user (answered 400).
struct Invalid : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The folded form of a text for comparisons that ignore case, accents and compatibility
// variants: full case folding, then NFKD, then every character of non-zero combining class
// dropped. Blanks and punctuation stay. Never throws.
std::string fold(std::string_view text);
// fold of any JSON value: the empty text for null, false, 0, an empty text or container;
// otherwise its text form (a text itself, a number as written).
std::string fold_any(const nlohmann::ordered_json& value);

// A value read as a positive finite number, else 0.0: a number as it is, a boolean as 1 or
// 0, a text read as a decimal floating-point literal (white space around it allowed, "inf"
// and "nan" read but refused). Never throws.
double number(const nlohmann::ordered_json& value);

// ---------------------------------------------------------------------------
// The collection index

// One track as a source hands it to the index.
struct TrackInput {
  std::string id;
  std::string title, artist, genre, key, path;
  double bpm = 0.0;  // already read with number
  double energy = 0.0;
  double seconds = 0.0;
  bool in_playlists = false;        // the source lists it in at least one playlist
  std::vector<std::string> tags{};  // the track's tag names
  bool energy_estimated = false;
};

// A source's track map as a TrackInput: "id" (text or number, required: std::out_of_range
// without it), "title", "artist", "genre", "key", "path" (texts), "bpm", "energy",
// "seconds" (read with number), "playlists" (only its emptiness), "tags" (its texts),
// "energy_estimated" (true only for JSON true). Other members are ignored.
TrackInput track_input(const nlohmann::ordered_json& map);

// One row of the index's table `tracks`: the studio's track record. `transition` is the
// set builder's step into the track when a shape ordered the set.
struct StudioTrack {
  std::string id, title, artist, genre;
  double bpm = 0.0;
  double energy = 0.0;
  std::string key, path;
  std::int64_t seconds = 0;
  bool unfiled = false;
  std::string search, style;
  bool estimated = false;
  std::optional<setbuilder::Step> transition{};
};

// A genre of the index with the number of rows carrying it.
struct Style {
  std::string name;
  std::int64_t total = 0;
};

// The normalised recipe, members in their stored order.
struct Rule {
  std::string source = "rekordbox";  // "rekordbox" or "lexicon"
  std::string shape = "source";      // "source" or one of setbuilder::SHAPES
  std::string genre{};
  std::string query{};
  std::string playlist{};  // empty: the whole library
  std::optional<double> min_bpm{};
  std::optional<double> max_bpm{};
  std::optional<double> energy{};
  std::int64_t limit = 24;  // 1..80
  bool unfiled = false;
};

// What a selection gives: how many tracks matched, and the set in play order.
struct Selection {
  std::int64_t total = 0;
  std::vector<StudioTrack> tracks;
};

// The tracks of one source in an in-memory SQLite database. Built complete by the
// constructor, read-only afterwards.
class CollectionIndex {
 public:
  // Loads `tracks` in order (row ids follow the source's order; an id may repeat), then
  // builds the index by_style (on style, bpm), which the selections use, and beside it the
  // energy order of the shaped selections. by_id and by_title
  // (on fold(title), fold(artist)), which only find and matching use, are built by their
  // first call. A failure closes the connection and passes on; no half-built index is
  // returned.
  explicit CollectionIndex(const std::vector<TrackInput>& tracks);

  // The genres present, one per folded genre: its smallest raw text by code points and
  // the number of rows, most frequent first, then by name. Tracks without genre are not listed.
  std::vector<Style> styles();

  // Applies a recipe that `recipe` returned: the filters in SQL with bound values, then
  // the source's order, or ids spread over the energy order handed to the set builder.
  Selection select(const Rule& rule);

  // The first row of `id`; with `path`, the first row of that id and that path.
  std::optional<StudioTrack> find(const std::string& id);
  std::optional<StudioTrack> find(const std::string& id, const std::string& path);
  // The distinct ids whose folded title and artist equal these folded texts, at most `most`.
  std::vector<std::string> matching(std::string_view title, std::string_view artist, int most = 2);

  // The connection, open as long as the index lives, with its three indexes built.
  base::sql::Database& db();

 private:
  // Every row's place in the energy order of the shaped selections, made beside the build
  // (else at the first selection that needs it): a selection then sorts the places of its
  // rows, not their ids.
  struct EnergyOrder {
    std::vector<std::uint32_t> place_of_row;  // by row id - 1
    std::vector<std::uint32_t> first_row_at;  // by place: the first row id of its track id
    bool usable = false;  // false when rows of one id disagree on energy or tempo
  };
  const EnergyOrder& energy_order();
  // One row as the energy order sorts it.
  struct OrderRow {
    double order;
    double bpm;
    double energy;
    std::string id;
    std::uint32_t row;
  };
  static EnergyOrder order_of(std::vector<OrderRow> rows);

  // A recipe's filters as SQL, made by select.
  struct Filter;
  Selection in_source_order(const Filter& filter, std::int64_t limit);
  // The matching ids once each in the energy order, as the first row of each.
  std::vector<std::uint32_t> first_rows_by_energy(const Filter& filter);
  // The same ids ranked one by one, for rows of one id that disagree.
  std::vector<std::string> ids_by_energy(const Filter& filter);
  std::optional<StudioTrack> at_row(std::uint32_t row);

  // Builds the index `name` (by_id or by_title) unless it is there already.
  void with_index(std::string_view name);

  base::sql::Database db_;
  std::optional<EnergyOrder> energy_order_;
  bool by_id_ = false, by_title_ = false;
};

// The track record of a row of `SELECT * FROM tracks`.
StudioTrack track_of_row(const base::sql::Statement& row);

// ---------------------------------------------------------------------------
// Recipes

// Checks a raw recipe member by member and returns it normalised; throws Invalid with the
// French message of the first fault ("La sélection doit contenir des critères.", "Source
// ou ordre de lecture inconnu.", "Critère texte invalide.", "Vérifie le tempo et
// l’énergie demandés.", "Le tempo de fin doit être supérieur ou égal au tempo de
// départ.", "Choisis un set de 1 à 80 morceaux.", "Filtre de rangement invalide.").
Rule recipe(const nlohmann::ordered_json& raw);

// The recipe as a JSON object with its ten members in order (absent numbers null).
nlohmann::ordered_json rule_json(const Rule& rule);
// A stored recipe read back as it was stored, without checking it again; members that
// are missing or of another type keep their defaults.
Rule rule_of(const nlohmann::ordered_json& stored);

// ---------------------------------------------------------------------------
// The store of recipes and saved sets

// Opens the store at `file`, creating its folder and the file when missing, with the
// tables `rules` and `sets`; waits up to 5 seconds for another connection's lock. The
// connection closes (without committing) when the returned object goes.
base::sql::Database open_rules(const std::filesystem::path& file);

}  // namespace tessera::studio
