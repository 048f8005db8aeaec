/*
 * Applies recipe changes in two steps. apercu computes the changes, stores them under a new token
 * and returns them; appliquer takes that token with the chosen positions, checks them against the
 * stored entry and writes the matching rows. The entries live in memo_, guarded by lock_, which is
 * released during the write while the entry's en_cours flag keeps a second application out. A
 * successful result stays in its entry, so the same request repeated gets the same answer without
 * a second write.
 */
#include <algorithm>

#include "tessera/rbops/rbops.hpp"
#include "tessera/cleaning/recettes.hpp"

namespace tessera::recettes {
namespace {

constexpr std::string_view kCocher = "Coche les changements à appliquer dans l’aperçu.";
constexpr std::string_view kDouble = "Un changement est sélectionné plusieurs fois.";
constexpr std::string_view kExpire = "Cet aperçu a expiré. Relance la recette.";
constexpr std::string_view kEnCours = "L’application de ce lot est déjà en cours.";
constexpr std::string_view kDejaApplique = "Cet aperçu a déjà été appliqué. Actualise la sélection.";
constexpr std::string_view kHorsApercu = "Un changement ne fait pas partie de cet aperçu.";

// Used when a well-formed request cannot be carried out in the present state; malformed requests
// throw Invalide instead.
Reponse refus(std::string message) { return Reponse{409, {{"error", std::move(message)}}}; }

// A position as the page wrote it: any JSON integer, signed or not.
using Position = __int128;

// 128 bits hold both the signed and the unsigned 64-bit range, so -1 and 18446744073709551615 stay
// distinct and sort correctly.
Position position_of(const json& v) {
  if (v.is_number_unsigned()) return static_cast<Position>(v.get<std::uint64_t>());
  return static_cast<Position>(v.get<std::int64_t>());
}

// A missing or non-string field reads as empty text, and that text also becomes the change's
// "expected" value.
std::string old_value(const ordered_json& record, const std::string& field) {
  const auto it = record.find(field);
  if (it == record.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

ordered_json member_or_null(const ordered_json& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? ordered_json() : *it;
}

}  // namespace

Apercus::Apercus(World world) : world_(std::move(world)) {}

std::size_t Apercus::taille() const {
  std::lock_guard<std::mutex> guard(lock_);
  return memo_.size();
}

// The caller must hold lock_, and gets null for an unknown token.
Apercus::Entree* Apercus::trouver(const std::string& token) {
  for (auto& [t, entree] : memo_)
    if (t == token) return &entree;
  return nullptr;
}

Reponse Apercus::apercu(const json& body) {
  const Regle r = regle(body);
  // Read before the catalogue: if the identity changes between the two reads, the entry holds the
  // older one and appliquer refuses it.
  Identite identite = world_.identite();
  const auto catalogue = world_.catalogue();

  std::int64_t total = 0;
  std::vector<ordered_json> rows;
  for (const auto& id : selection(body, *catalogue)) {
    const ordered_json& record = catalogue->tracks.at(id);
    const std::string old = old_value(record, r.champ);
    std::string value = modifier(r.recette, r.champ, old, r.params);
    if (value == old) continue;
    if ((r.champ == "artist" || r.champ == "genre") && rbops::same_name(old, value)) continue;
    ordered_json change = {{"track", id}, {"field", r.champ}, {"expected", old}, {"value", std::move(value)}};
    // Asked before the display members are added, so the check sees just the four members that
    // will be written. A refused change is left out of the total too.
    if (rbops::change_refusal(change)) continue;
    // Past MAX_APERCU changes are counted but not kept. Up to there `total` equals rows.size(), so
    // "index" is the row's position in the stored entry, the number appliquer expects back.
    if (rows.size() < MAX_APERCU) {
      change["index"] = total;
      change["titre"] = member_or_null(record, "title");
      change["artiste"] = member_or_null(record, "artist");
      rows.push_back(std::move(change));
    }
    ++total;
  }

  const std::string token = world_.new_token();
  // Copied for the answer here because `rows` is moved into the memo below.
  ordered_json changements(rows);
  const bool tronque = total > static_cast<std::int64_t>(rows.size());
  {
    std::lock_guard<std::mutex> guard(lock_);
    memo_.emplace_back(token, Entree{std::move(identite), world_.clock() + DUREE_APERCU, std::move(rows), {}, {}, false});
    if (memo_.size() > MAX_MEMO) {
      // The oldest entry that is not being written goes; one with en_cours set must stay, since
      // appliquer still holds a pointer to it.
      const auto oldest =
          std::find_if(memo_.begin(), memo_.end(), [](const auto& item) { return !item.second.en_cours; });
      if (oldest != memo_.end()) memo_.erase(oldest);
    }
  }
  return Reponse{200,
                 {{"token", token},
                  {"limite", world_.limite()},
                  {"total", total},
                  {"changements", std::move(changements)},
                  {"tronque", tronque}}};
}

Reponse Apercus::appliquer(const json& body) {
  const auto token_it = body.find("token");
  const auto indices_it = body.find("indices");
  if (token_it == body.end() || !token_it->is_string() || indices_it == body.end() || !indices_it->is_array() ||
      indices_it->empty() ||
      !std::all_of(indices_it->begin(), indices_it->end(), [](const json& v) { return v.is_number_integer(); }))
    throw Invalide(std::string(kCocher));
  std::vector<Position> positions;
  for (const auto& v : *indices_it) positions.push_back(position_of(v));
  // Sorting puts duplicates side by side, lets the range check look at the two ends alone, and
  // makes the order of ticking irrelevant when a request is repeated.
  std::sort(positions.begin(), positions.end());
  if (std::adjacent_find(positions.begin(), positions.end()) != positions.end()) throw Invalide(std::string(kDouble));
  const std::string token = token_it->get<std::string>();

  Entree* entree = nullptr;
  ordered_json changes = ordered_json::array();
  std::int64_t plafond = 0;
  bool confirme = false;
  std::vector<std::int64_t> choisies;
  {
    // The checks and the setting of en_cours share one lock, so two requests for the same token
    // cannot both get through.
    std::lock_guard<std::mutex> guard(lock_);
    entree = trouver(token);
    if (entree == nullptr || entree->expire < world_.clock() || !(entree->identite == world_.identite()))
      return refus(std::string(kExpire));
    if (entree->en_cours) return refus(std::string(kEnCours));
    // After applying [2, 0], a request for [0, 2] gets the stored body again; any other selection
    // is refused.
    if (entree->resultat) {
      const std::vector<std::int64_t> asked(positions.begin(), positions.end());
      if (entree->selection && *entree->selection == asked) return Reponse{200, entree->resultat->body};
      return refus(std::string(kDejaApplique));
    }
    // With 3 rows, positions 0 to 2 pass.
    if (positions.front() < 0 || positions.back() >= static_cast<Position>(entree->rows.size()))
      throw Invalide(std::string(kHorsApercu));
    // The limit is read again now, since it may differ from the one the preview showed.
    plafond = world_.limite();
    const auto count = static_cast<std::int64_t>(positions.size());
    if (count > plafond)
      return refus("Ce lot accepte actuellement " + std::to_string(plafond) + " changements au maximum.");
    const auto confirm_it = body.find("confirmer_grand_lot");
    // Only a JSON true confirms; a missing member or the text "true" does not.
    confirme = confirm_it != body.end() && confirm_it->is_boolean() && confirm_it->get<bool>();
    if (count > rbops::LARGE_BATCH && !confirme)
      return refus("Confirme l’application des " + std::to_string(count) + " changements sélectionnés.");
    for (const Position p : positions) {
      const auto& row = entree->rows[static_cast<std::size_t>(p)];
      changes.push_back(
          {{"track", row["track"]}, {"field", row["field"]}, {"expected", row["expected"]}, {"value", row["value"]}});
      choisies.push_back(static_cast<std::int64_t>(p));
    }
    // Set after the last check, so a refused request leaves the entry free for another try.
    entree->en_cours = true;
  }

  // The entry stays in the memo while en_cours is set, so `entree` stays valid.
  Reponse result;
  try {
    result = world_.write(changes, plafond, confirme);
  } catch (...) {
    // Without this reset a failed write would leave the token answering "déjà en cours" and its
    // entry exempt from eviction.
    std::lock_guard<std::mutex> guard(lock_);
    entree->en_cours = false;
    throw;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // Any other status records nothing, so the same token can be tried again until it expires.
  if (result.status == 200) {
    entree->resultat = result;
    entree->selection = std::move(choisies);
  }
  entree->en_cours = false;
  return result;
}

}  // namespace tessera::recettes
