// application (applying the phone's corrections): writes into rekordbox what the DJ
// accepted of the phone's corrections, each group as one edit batch (a playlist's order,
// or a slice of title, artist and genre corrections), and remembers what was written in
// playlist-mobile.sqlite3 so that it is not offered again: the order applied for each
// version identity (table applique) and the values applied from each origin (tags_recus).
// Callers: the desktop bridge's review of a shared playlist and the reception of the
// phone's changes, after the DJ confirmed; the reading of the corrections and the
// collection upload read the memory (derniere_version, tags_recus).
// Thread-safety: runs on the caller's thread, no lock of its own; each memory operation
// opens and closes its own connection (SQLite's file locking orders them), and writes to
// rekordbox take the batch lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "tessera/playlist_mobile/world.hpp"

namespace tessera::playlist_mobile {

inline constexpr std::string_view kMemoryFile = "playlist-mobile.sqlite3";

// One title, artist or genre correction: the value the Mac must still hold (`expected`)
// and the phone's value.
struct TagCorrection {
  std::string track;  // rekordbox track id
  std::string field;  // "title", "artist" or "genre"
  std::string expected;
  std::string value;
  bool operator==(const TagCorrection&) const = default;
  // The change the edit batch takes.
  rbops::FieldChange change() const;
};

// One order operation, as occurrence::differences makes it: "remove" an entry of the old
// order, "place" an entry of both that moves, or "add" an entry only the new order has;
// the entry is the `occurrence`-th appearance of `track` (from 1); `position` (1-based, in
// the new order) for "place" and "add" only.
struct OrderOp {
  std::string op;
  std::string playlist;
  std::string track;
  std::int64_t occurrence = 1;
  std::optional<std::int64_t> position{};
  bool operator==(const OrderOp&) const = default;
};

// (track id, field, value) -> the origins that proposed that value.
using Origines = std::map<std::tuple<std::string, std::string, std::string>, std::set<std::string>>;
// (track id, field) -> the value last applied from one origin.
using ReceivedValues = std::map<std::pair<std::string, std::string>, std::string>;

// APP_SUPPORT_DIR / kMemoryFile.
std::filesystem::path memory_path();

// The order operations turning `avant` into `apres` for playlist `pid`, as
// occurrence::differences gives them: "remove" first, then "place" / "add" by position.
// Empty for equal orders.
std::vector<OrderOp> operations(const std::string& pid, const std::vector<std::string>& avant,
                                const std::vector<std::string>& apres);

// The order last recorded for the version identity, or none. Creates the memory (and its
// folder) when missing. Database and file errors pass through.
std::optional<std::vector<std::string>> derniere_version(const std::string& identite);
// Records `ordre` for `identite`, replacing an earlier order; committed before it returns.
void noter_application(const std::string& identite, const std::vector<std::string>& ordre);
// The values applied from the origin `base`; empty when none.
ReceivedValues tags_recus(const std::string& base);

// Gives playlist `pid` the order `apres` provided it still holds `avant`, as one batch whose
// limit is the number of operations the DJ was shown (`ops`): no further question, however
// large or emptying. Returns the batch's result unchanged; records nothing (the caller
// records the version once rekordbox holds it). Throws WriteRefused (among them "A changé
// depuis ta décision.") and the batch engine's Mismatch / Unverified.
rbops::OrderResult appliquer_ordre(const std::string& pid, const std::vector<std::string>& avant,
                                   const std::vector<OrderOp>& ops, const std::vector<std::string>& apres,
                                   const World& world = {});

// Writes the corrections of `lot` (at most rbops::MAX_LINES) as one "informations" batch,
// then remembers each written correction's value under each of its origins, all in one
// commit. Returns the batch's result unchanged (its places are those of `lot`). A refused
// batch writes and remembers nothing (WriteRefused); a memory that cannot be written after
// the batch throws its error although rekordbox holds the values.
rbops::RecordsResult appliquer_tags(const std::vector<TagCorrection>& lot, const Origines& origines,
                                    const World& world = {});

}  // namespace tessera::playlist_mobile
