// recettes (correction recipes): recipes over rekordbox's track fields: the recipe table,
// the reading and validation of a recipe request, the value transformation of each recipe,
// the track selection, and the preview memo through which a preview is later applied by
// token and row positions only (the values written never come from the page).
// Callers: the route group "recettes" (src/api/recettes_api.cpp), which turns the
// results and refusals into HTTP answers; the benchmark of the preview path.
// Thread-safety: the table and the functions are pure; a Previews is shared by the
// request threads and guards its memo with its own lock, held only for short sections
// (never while the catalogue is read, the recipe runs or the write runs).
// Sources: recettes.cpp (table, rules, selection), recettes_apercu.cpp (preview memo),
// recettes_catalogue.cpp (the catalogue read from master.db and the write).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ordered_map.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rekordbox/manage.hpp"

namespace tessera::recettes {

using nlohmann::json;
using nlohmann::ordered_json;

// A bad request value; the message is French, for the user (answered 400).
struct InvalidValue : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An application the preview memo refuses (expired, already applied or under way, over the
// ceiling, not confirmed); the message is French, for the user (answered 409).
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The four text fields recipes may touch, in order.
inline constexpr std::array<std::string_view, 4> TEXTES{"title", "artist", "genre", "comment"};

struct Parameter {
  std::string_view id;
  std::string_view nom;  // the label the page shows
  bool required = false;
};

struct Recipe {
  std::string_view id;
  std::string_view nom;
  std::vector<std::string_view> champs;
  std::vector<Parameter> parameters;
};

// The nine recipes, in the catalogue's order.
const std::vector<Recipe>& RECETTES();

// The allowed values of the "casse" recipe's "mode".
inline constexpr std::array<std::string_view, 3> kCaseModes{"majuscules", "minuscules", "titre"};

inline constexpr std::size_t kMaxParameterLength = 512;  // characters of a parameter value
inline constexpr std::size_t MAX_PISTES = 100000;        // ids of a "pistes" selection
inline constexpr std::size_t MAX_APERCU = 200;           // preview rows kept
inline constexpr std::size_t MAX_MEMO = 32;              // previews kept
inline constexpr double kPreviewSeconds = 900.0;         // seconds a preview stays applicable
inline constexpr std::size_t kTokenBytes = 22;           // random bytes of a preview token
inline constexpr std::string_view KIND = "informations";

// ---------------------------------------------------------------------------
// Requests and rules

// A validated rule: recipe id, field, and the request's own parameter map.
struct Rule {
  std::string recipe;
  std::string champ;
  json params = json::object();
};

// The request body as a JSON object, read only when `content_type` is JSON
// ("application/json" or "application/...+json"). An integer too large for 64 bits
// stays an integer (held as the extreme 64-bit value of its sign). Throws InvalidValue
// "La demande de correction est illisible." for anything else.
json read_request(std::string_view content_type, std::string_view body);

// Validates "recette", "champ" and "params" of `body`. Throws InvalidValue with the first
// failing check's message.
Rule regle(const json& body);

// The value after the recipe (the value may come back unchanged). Requires a rule that
// regle accepted; throws nothing for one.
std::string modifier(std::string_view recipe, std::string_view champ, std::string_view valeur, const json& params);

// Unicode case mappings of the "casse" recipe: full mappings (ß -> SS), final sigma,
// and title case (a character after a cased one lower-cased, any other in title form).
std::string upper_case(std::string_view s);
std::string lower_case(std::string_view s);
std::string titre(std::string_view s);

// ---------------------------------------------------------------------------
// The collection as the recipes see it

struct Node {
  std::string id;
  bool is_folder = false;
};

// The collection's tracks (manage::Catalog's) in its order; playlists and folders; each
// playlist's track ids in order.
struct Catalogue {
  base::OrderedMap<manage::CatalogTrack> tracks;
  std::vector<Node> nodes;
  std::map<std::string, std::vector<std::string>> entries;
};

// The distinct track ids chosen by exactly one of "pistes", "playlist", "collection".
// Throws InvalidValue.
std::vector<std::string> selection(const json& body, const Catalogue& catalogue);

// {"limite", "seuil_confirmation", "recettes": [...]}: the catalogue route's answer.
ordered_json catalogue_json(std::int64_t limite);

// ---------------------------------------------------------------------------
// Preview and application

// Who and which library a preview belongs to: the account (public edition only), the
// library path, its (device, inode) with links followed (none when unreadable).
struct Identity {
  std::optional<std::string> compte;
  std::string base;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> fichier;
  bool operator==(const Identity&) const = default;
};

// The identity of `db` now; `compte` is asked only when given (public edition).
Identity identity_of(const std::filesystem::path& db, const std::function<std::optional<std::string>()>& compte);

// The world of the recipe routes; build_app gives the real one (recettes_catalogue.cpp).
struct World {
  std::function<std::shared_ptr<const Catalogue>()> catalogue;  // throws RekordboxUnavailable
  std::function<Identity()> identite;
  std::function<double()> clock;         // monotonic seconds
  std::function<std::int64_t()> limite;  // the ceiling of an "informations" batch
  // Writes the changes as one "informations" batch: the batch result with "kind" (KIND)
  // and "signature" (the library's signature text after the batch). Throws the batch's
  // refusals (RekordboxUnavailable, WriteRefused, Mismatch, XmlRefused, Unverified).
  std::function<ordered_json(const ordered_json& changes, std::int64_t limit, bool confirm_large)> write;
  std::function<std::string()> new_token;  // a new preview token
};

// The real world: the catalogue of `db` (read again when its change signature changes),
// its identity, the steady clock, rbops::MAX_LINES, rbops::edit_tracks on `db` with its
// backups in `backup_dir`, tokens of kTokenBytes secure bytes.
// `compte` reads the signed-in account's "uid" (public edition; none when not given).
World real_world(std::filesystem::path db, std::filesystem::path backup_dir, bool publique,
                 std::function<std::optional<std::string>()> compte = {}, rbbatch::World world = {});

// The catalogue of the library `db`, as manage::read_catalog reads it from a private copy
// made in `workdir`: live tracks in the collection's order, live playlists and folders by
// Seq, and each live playlist's entries of live tracks by TrackNo. Throws
// RekordboxUnavailable(rekordbox::missing_library_text(db)) when the file is missing, and
// the reader's RekordboxUnavailable when unreadable.
Catalogue read_catalogue(const std::filesystem::path& db, const std::filesystem::path& workdir);

class Previews {
 public:
  explicit Previews(World world);

  // Previews the rule of `body` over its selection: {"token", "limite", "total",
  // "changements", "tronque"}. Throws InvalidValue and what the catalogue throws.
  ordered_json apercu(const json& body);
  // Applies the chosen rows of a stored preview: the write's result, or the first result
  // again when the same rows of an applied preview are asked for. Throws InvalidValue,
  // Refused, and what the write throws (the preview stays applicable then).
  ordered_json appliquer(const json& body);

  // The ceiling of one batch now (the world's limite).
  std::int64_t limite() const { return world_.limite(); }
  // The number of previews held.
  std::size_t taille() const;

 private:
  struct Entry {
    Identity identite;
    double expire = 0.0;
    std::vector<ordered_json> rows;
    std::optional<std::vector<std::int64_t>> selection;
    std::optional<ordered_json> resultat;
    bool en_cours = false;
  };
  Entry* trouver(const std::string& token);

  World world_;
  mutable std::mutex lock_;
  std::list<std::pair<std::string, Entry>> memo_;  // oldest first
};

}  // namespace tessera::recettes
