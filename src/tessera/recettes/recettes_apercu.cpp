/*
 * Builds a preview of a recipe's changes, stores it under a token, and later applies chosen rows
 * of it by position. The preview step runs the rule over the selected tracks, keeps the first rows
 * in the memo and counts the rest. The apply step finds the entry again, checks it under the lock,
 * marks it as under way, writes with the lock released, then takes the lock again to store the
 * result. That mark ties the steps together: it refuses a second application of the same entry and
 * keeps the entry from being evicted while a pointer to it is in use.
 */
#include <algorithm>

#include "tessera/rbops/rbops.hpp"
#include "tessera/recettes/recettes.hpp"

namespace tessera::recettes {
namespace {

constexpr std::string_view kNothingTicked = "Coche les changements à appliquer dans l’aperçu.";
constexpr std::string_view kDouble = "Un changement est sélectionné plusieurs fois.";
constexpr std::string_view kExpire = "Cet aperçu a expiré. Relance la recette.";
constexpr std::string_view kInProgress = "L’application de ce lot est déjà en cours.";
constexpr std::string_view kAlreadyApplied = "Cet aperçu a déjà été appliqué. Actualise la sélection.";
constexpr std::string_view kOutsidePreview = "Un changement ne fait pas partie de cet aperçu.";

// A position as the page wrote it: any JSON integer, signed or not.
// __extension__: the 128-bit integer is a GNU type (GCC and Clang both have it).
__extension__ typedef __int128 Position;

// Widening to 128 bits lets signed and unsigned JSON integers be sorted and compared together:
// 18446744073709551615 stays above 0 and -1 stays below it, where a 64-bit cast would confuse the
// two.
Position position_of(const json& v) {
  if (v.is_number_unsigned()) return static_cast<Position>(v.get<std::uint64_t>());
  return static_cast<Position>(v.get<std::int64_t>());
}

// The text of the field a recipe changes ("title", "artist", "genre", "comment"); "" when
// it holds a number.
std::string old_value(const manage::CatalogTrack& track, const std::string& field) {
  const manage::Cell* cell = manage::cell_named(track, field);
  return cell ? manage::text_of(*cell) : std::string();
}

}  // namespace

Previews::Previews(World world) : world_(std::move(world)) {}

// Expired previews count too, because entries leave the memo only through the eviction in apercu.
std::size_t Previews::taille() const {
  std::lock_guard<std::mutex> guard(lock_);
  return memo_.size();
}

// The caller must hold lock_. The pointer outlives the lock only for an entry marked en_cours:
// list nodes do not move when others are added or erased, and eviction skips marked ones.
Previews::Entry* Previews::trouver(const std::string& token) {
  for (auto& [t, entry] : memo_)
    if (t == token) return &entry;
  return nullptr;
}

ordered_json Previews::apercu(const json& body) {
  const Rule r = regle(body);
  // The identity is taken before the catalogue is read, so a library file replaced in between no
  // longer matches when the preview is applied.
  Identity identite = world_.identite();
  // Holding this shared pointer keeps the record references below valid even if another request
  // makes the cache load a newer catalogue.
  const auto catalogue = world_.catalogue();

  std::int64_t total = 0;
  std::vector<ordered_json> rows;
  for (const auto& id : selection(body, *catalogue)) {
    const manage::CatalogTrack& record = catalogue->tracks.at(id);
    const std::string old = old_value(record, r.champ);
    std::string value = modifier(r.recipe, r.champ, old, r.params);
    if (value == old) continue;
    if ((r.champ == "artist" || r.champ == "genre") && rbops::same_name(old, value)) continue;
    // A change that rbops would refuse is dropped here, so it is neither counted nor offered. The
    // braces follow the member order of FieldChange: track, field, value, expected.
    if (rbops::change_refusal({id, r.champ, value, old})) continue;
    ordered_json change = {{"track", id}, {"field", r.champ}, {"expected", old}, {"value", std::move(value)}};
    // While rows are kept, total equals the row's place in the vector, so index is the position
    // appliquer expects. With 250 changes, rows 0 to 199 are kept, total is 250 and the answer is
    // marked truncated.
    if (rows.size() < MAX_APERCU) {
      change["index"] = total;
      change["titre"] = manage::json_of<ordered_json>(record.title);
      change["artiste"] = manage::json_of<ordered_json>(record.artist);
      rows.push_back(std::move(change));
    }
    ++total;
  }

  const std::string token = world_.new_token();
  // This copy must be made before rows is moved into the memo entry below.
  ordered_json changements(rows);
  const bool truncated = total > static_cast<std::int64_t>(rows.size());
  {
    std::lock_guard<std::mutex> guard(lock_);
    memo_.emplace_back(token,
                       Entry{std::move(identite), world_.clock() + kPreviewSeconds, std::move(rows), {}, {}, false});
    if (memo_.size() > MAX_MEMO) {
      const auto oldest =
          std::find_if(memo_.begin(), memo_.end(), [](const auto& item) { return !item.second.en_cours; });
      if (oldest != memo_.end()) memo_.erase(oldest);
    }
  }
  return {{"token", token},
          {"limite", world_.limite()},
          {"total", total},
          {"changements", std::move(changements)},
          {"tronque", truncated}};
}

ordered_json Previews::appliquer(const json& body) {
  const auto token_it = body.find("token");
  const auto indices_it = body.find("indices");
  if (token_it == body.end() || !token_it->is_string() || indices_it == body.end() || !indices_it->is_array() ||
      indices_it->empty() ||
      !std::all_of(indices_it->begin(), indices_it->end(), [](const json& v) { return v.is_number_integer(); }))
    throw InvalidValue(std::string(kNothingTicked));
  std::vector<Position> positions;
  for (const auto& v : *indices_it) positions.push_back(position_of(v));
  // Sorting puts duplicates side by side, makes front and back the smallest and largest positions
  // for the range check, and makes the stored selection independent of the order the page sent.
  std::sort(positions.begin(), positions.end());
  if (std::adjacent_find(positions.begin(), positions.end()) != positions.end())
    throw InvalidValue(std::string(kDouble));
  const std::string token = token_it->get<std::string>();

  Entry* entry = nullptr;
  ordered_json changes = ordered_json::array();
  std::int64_t ceiling = 0;
  bool confirmed = false;
  std::vector<std::int64_t> chosen;
  {
    std::lock_guard<std::mutex> guard(lock_);
    entry = trouver(token);
    if (entry == nullptr || entry->expire < world_.clock() || !(entry->identite == world_.identite()))
      throw Refused(std::string(kExpire));
    if (entry->en_cours) throw Refused(std::string(kInProgress));
    if (entry->resultat) {
      // A position beyond the signed 64-bit range turns negative here, so it cannot equal a stored
      // one, which lies between 0 and the row count. Asking for 3, 1 after 1, 3 was applied
      // returns the first result without a second write.
      const std::vector<std::int64_t> asked(positions.begin(), positions.end());
      if (entry->selection && *entry->selection == asked) return *entry->resultat;
      throw Refused(std::string(kAlreadyApplied));
    }
    if (positions.front() < 0 || positions.back() >= static_cast<Position>(entry->rows.size()))
      throw InvalidValue(std::string(kOutsidePreview));
    ceiling = world_.limite();
    const auto count = static_cast<std::int64_t>(positions.size());
    if (count > ceiling)
      throw Refused("Ce lot accepte actuellement " + std::to_string(ceiling) + " changements au maximum.");
    const auto confirm_it = body.find("confirmer_grand_lot");
    confirmed = confirm_it != body.end() && confirm_it->is_boolean() && confirm_it->get<bool>();
    if (count > rbops::LARGE_BATCH && !confirmed)
      throw Refused("Confirme l’application des " + std::to_string(count) + " changements sélectionnés.");
    // Field, expected text and new value come from the stored rows; the page contributes positions
    // and the confirmation.
    for (const Position p : positions) {
      const auto& row = entry->rows[static_cast<std::size_t>(p)];
      changes.push_back(
          {{"track", row["track"]}, {"field", row["field"]}, {"expected", row["expected"]}, {"value", row["value"]}});
      chosen.push_back(static_cast<std::int64_t>(p));
    }
    // Set under the same lock as the checks, so two simultaneous requests for one token cannot
    // both reach the write.
    entry->en_cours = true;
  }

  // The entry stays in the memo while en_cours is set, so `entree` stays valid.
  ordered_json result;
  try {
    result = world_.write(changes, ceiling, confirmed);
  } catch (...) {
    // Clearing the mark without storing a result leaves the entry open to another attempt until it
    // expires.
    std::lock_guard<std::mutex> guard(lock_);
    entry->en_cours = false;
    throw;
  }
  std::lock_guard<std::mutex> guard(lock_);
  entry->resultat = result;
  entry->selection = std::move(chosen);
  entry->en_cours = false;
  return result;
}

}  // namespace tessera::recettes
