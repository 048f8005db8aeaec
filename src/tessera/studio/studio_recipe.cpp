// The recipe check, the recipe's JSON form and the opening of the studio's store.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "tessera/studio/studio.hpp"

namespace tessera::studio {

namespace {

using nlohmann::ordered_json;

constexpr const char* kNotAMap = "La sélection doit contenir des critères.";
constexpr const char* kBadSourceOrShape = "Source ou ordre de lecture inconnu.";
constexpr const char* kBadText = "Critère texte invalide.";
constexpr const char* kBadNumbers = "Vérifie le tempo et l’énergie demandés.";
constexpr const char* kTempoOrder = "Le tempo de fin doit être supérieur ou égal au tempo de départ.";
constexpr const char* kBadLimit = "Choisis un set de 1 à 80 morceaux.";
constexpr const char* kBadUnfiled = "Filtre de rangement invalide.";

// Both text caps and number caps are inclusive: 500 characters, 999 and 10 still pass.
constexpr std::size_t kMaxTextLength = 500;
constexpr double kMaxBpm = 999;
constexpr double kMaxEnergy = 10;
constexpr std::int64_t kMinLimit = 1;
constexpr std::int64_t kMaxLimit = 80;

// "source" is accepted on top of the set builder's own shapes, so a shape added to SHAPES is
// allowed here without a change.
bool allowed_shape(const std::string& shape) {
  return shape == "source" ||
         std::find(setbuilder::SHAPES.begin(), setbuilder::SHAPES.end(), shape) != setbuilder::SHAPES.end();
}

// An absent key gives an empty text, but a null is refused like any other value that is not a
// string.
std::string checked_text(const ordered_json& raw, const char* name) {
  const auto it = raw.find(name);
  if (it == raw.end()) return {};
  // The length is measured before the trim, so blanks around the text count towards the 500.
  if (!it->is_string() || base::text::length(it->get_ref<const std::string&>()) > kMaxTextLength) throw Invalid(kBadText);
  return base::text::strip(it->get_ref<const std::string&>());
}

// Absent, null and "" all mean "no bound", so a form field left empty needs no special case in the
// caller. Unlike a text criterion, a null is therefore accepted here.
std::optional<double> checked_number(const ordered_json& raw, const char* name, double most) {
  const auto it = raw.find(name);
  if (it == raw.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) {
    return std::nullopt;
  }
  const double value = number(*it);
  // Written as !(value > 0.0) so that NaN is refused too; value <= 0.0 would let it through. Zero
  // is refused, and `most` itself is allowed.
  if (!(value > 0.0) || value > most) throw Invalid(kBadNumbers);
  return value;
}

ordered_json optional_number(const std::optional<double>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// Lenient counterpart of checked_number: a null or a value of the wrong type reads as unset, and
// no range is applied.
std::optional<double> stored_number(const ordered_json& stored, const char* name) {
  const auto it = stored.find(name);
  if (it == stored.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

// Checks a recipe that comes from outside and stops at the first fault with Invalid. The rule is
// built in a local, so a caller gets a fully checked Rule or none. Keys that are not looked up
// here are ignored.
Rule recipe(const ordered_json& raw) {
  if (!raw.is_object()) throw Invalid(kNotAMap);
  Rule rule;
  const auto source = raw.find("source");
  const auto shape = raw.find("shape");
  if (source != raw.end()) {
    if (!source->is_string()) throw Invalid(kBadSourceOrShape);
    rule.source = source->get<std::string>();
  }
  if (shape != raw.end()) {
    if (!shape->is_string()) throw Invalid(kBadSourceOrShape);
    rule.shape = shape->get<std::string>();
  }
  // Runs even when both keys are absent, so the defaults of Rule pass through the same test as
  // given values.
  if ((rule.source != "rekordbox" && rule.source != "lexicon") || !allowed_shape(rule.shape)) {
    throw Invalid(kBadSourceOrShape);
  }
  rule.genre = checked_text(raw, "genre");
  rule.query = checked_text(raw, "query");
  rule.playlist = checked_text(raw, "playlist");
  rule.min_bpm = checked_number(raw, "min_bpm", kMaxBpm);
  rule.max_bpm = checked_number(raw, "max_bpm", kMaxBpm);
  rule.energy = checked_number(raw, "energy", kMaxEnergy);
  // Compared only when both ends are given. 120 to 120 passes, 121 to 120 does not.
  if (rule.min_bpm && rule.max_bpm && *rule.min_bpm > *rule.max_bpm) throw Invalid(kTempoOrder);
  if (const auto limit = raw.find("limit"); limit != raw.end()) {
    // JSON integers only: booleans, 24.0 and texts are refused.
    if (!limit->is_number_integer()) throw Invalid(kBadLimit);
    // nlohmann::json keeps unsigned and signed integers apart. Comparing the unsigned ones as
    // unsigned, before the cast, means 18446744073709551615 is refused for being above 80 and is
    // never read as -1.
    if (limit->is_number_unsigned()) {
      const auto n = limit->get<std::uint64_t>();
      if (n < static_cast<std::uint64_t>(kMinLimit) || n > static_cast<std::uint64_t>(kMaxLimit)) {
        throw Invalid(kBadLimit);
      }
      rule.limit = static_cast<std::int64_t>(n);
    } else {
      // The value is stored before its range is tested; this is harmless to the caller because the
      // throw discards the local rule.
      rule.limit = limit->get<std::int64_t>();
      if (rule.limit < kMinLimit || rule.limit > kMaxLimit) throw Invalid(kBadLimit);
    }
  }
  if (const auto unfiled = raw.find("unfiled"); unfiled != raw.end()) {
    if (!unfiled->is_boolean()) throw Invalid(kBadUnfiled);
    rule.unfiled = unfiled->get<bool>();
  }
  return rule;
}

// Writes every criterion, with null for an unset number. Both recipe and rule_of read that null
// back as unset, so the keys here must stay the same as theirs.
ordered_json rule_json(const Rule& rule) {
  return ordered_json{{"source", rule.source},
                      {"shape", rule.shape},
                      {"genre", rule.genre},
                      {"query", rule.query},
                      {"playlist", rule.playlist},
                      {"min_bpm", optional_number(rule.min_bpm)},
                      {"max_bpm", optional_number(rule.max_bpm)},
                      {"energy", optional_number(rule.energy)},
                      {"limit", rule.limit},
                      {"unfiled", rule.unfiled}};
}

// Reads a stored rule without throwing for a missing key or a wrong type: that field keeps its
// default, and a form that is not an object gives a default Rule. The ranges and names that recipe
// checks are not tested again, so values come back as stored.
Rule rule_of(const ordered_json& stored) {
  Rule rule;
  if (!stored.is_object()) return rule;
  auto text = [&](const char* name, std::string& into) {
    const auto it = stored.find(name);
    if (it != stored.end() && it->is_string()) into = it->get<std::string>();
  };
  text("source", rule.source);
  text("shape", rule.shape);
  text("genre", rule.genre);
  text("query", rule.query);
  text("playlist", rule.playlist);
  rule.min_bpm = stored_number(stored, "min_bpm");
  rule.max_bpm = stored_number(stored, "max_bpm");
  rule.energy = stored_number(stored, "energy");
  if (const auto it = stored.find("limit"); it != stored.end() && it->is_number_integer()) {
    rule.limit = it->get<std::int64_t>();
  }
  if (const auto it = stored.find("unfiled"); it != stored.end() && it->is_boolean()) rule.unfiled = it->get<bool>();
  return rule;
}

base::sql::Database open_rules(const std::filesystem::path& file) {
  // A bare file name has an empty parent path, which create_directories would report as an error.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  auto db = base::sql::Database::open(file.string(), base::sql::OpenMode::kReadWriteCreate);
  // Set before the first statement, so that creating the tables also waits for a lock held by
  // another connection.
  db.busy_timeout(5000);
  // IF NOT EXISTS lets every opening run the same statements and leaves existing rows alone. It
  // does not alter a table that exists, so a new column would need its own step.
  db.exec("CREATE TABLE IF NOT EXISTS rules (id TEXT PRIMARY KEY, name TEXT NOT NULL, rule TEXT NOT NULL)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS sets (id TEXT PRIMARY KEY, name TEXT NOT NULL, rule TEXT NOT NULL, "
      "tracks TEXT NOT NULL)");
  return db;
}

}  // namespace tessera::studio
