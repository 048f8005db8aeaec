// collection_smart (smart playlists of the catalogue): evaluates rekordbox's smart-playlist
// rules (djmdPlaylist rows of Attribute 4, their SmartList XML) against master.db and adds
// each smart playlist to a Catalog as an ordinary playlist node with its members. A rule
// is evaluated only when it can be evaluated exactly; any other one leaves its playlist
// empty with a refusal asking the user to evaluate it in rekordbox. Nothing is written.
// Callers: the mobile collection sync and the collection manager, on the snapshot
// connection the catalogue was read from, before closing it.
// Thread-safety: no state; runs on the caller's thread and connection.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ordered_map.hpp"
#include "tessera/rekordbox/manage.hpp"

namespace base::sql {
class Database;
}

namespace tessera::manage {

// djmdPlaylist.Attribute of a smart playlist.
inline constexpr std::int64_t SMART_PLAYLIST = 4;
// The refusal of a smart playlist whose rule is not evaluated here.
inline constexpr std::string_view SMART_REFUSAL =
    "Cette règle intelligente doit être évaluée dans rekordbox. Exporte son résultat en XML.";

// Why one rule is not evaluated: "Règle manquante", "Structure de règle inconnue",
// "Propriété indisponible", "Opérateur logique indisponible", or another reason (XML not
// well-formed, attribute missing or not an integer, operator not allowed for its property,
// value that does not convert, unknown unit, a query the library's tables cannot answer).
class RuleRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The clock the "in the last N days/months" operators count back from.
struct World {
  std::chrono::system_clock::time_point (*now)() = &std::chrono::system_clock::now;
};

// The ids of the live tracks (rb_local_deleted = 0) the rule selects, as text, ascending by
// the id's text byte by byte, each once. Values of the rule only ever reach SQLite as bound
// parameters. A My Tag condition matches that tag's id exactly ("contains" tests that the
// track carries the tag; 12 does not match 112). Throws RuleRefused; a database error other
// than an unknown table or column passes as base::sql::Error.
std::vector<std::string> membres(base::sql::Database& connection, std::string_view rule, const World& world = {});

// `catalog` with every smart playlist of the database appended to its nodes (row order, as
// ordinary playlists with `count` members) and its members added to its entries, and the
// refusal map: smart playlist id -> "" when evaluated, SMART_REFUSAL otherwise. One
// playlist's refusal never stops the others. `catalog` itself is left untouched.
// A failing smart playlist query, or a database error other than an unknown table or
// column during a member query, ends the call with its base::sql::Error.
std::pair<Catalog, base::OrderedMap<std::string>> augmenter_catalogue(base::sql::Database& connection, const Catalog& catalog,
                                                                const World& world = {});

}  // namespace tessera::manage
