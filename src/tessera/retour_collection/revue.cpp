/*
 * Builds the review of what changed on the phone, without writing to the library. preparer walks
 * the listed playlists page by page, skips those whose reference copy is already up to date, and
 * lets lire_corrections read the others. Plans and points go straight into the review, while tag
 * corrections gather in a CorrectionMap and the proposed values in a map shared by all the
 * readings. Only after the last page can disagreements between playlists be seen, so the disputed
 * corrections are taken out then.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <utility>

#include "tessera/playlist_mobile/identite.hpp"
#include "tessera/retour_collection/retour_collection.hpp"

namespace tessera::retour_collection {
namespace {

namespace fs = std::filesystem;
namespace pm = tessera::playlist_mobile;
using nlohmann::json;
using Pair = std::pair<std::string, std::string>;

// The text is later joined to a file name and to a query string; the 64 characters allowed here,
// digits and a to f, need no escaping in either.
bool is_identity(const json& source) {
  if (!source.is_string()) return false;
  const auto& text = source.get_ref<const std::string&>();
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::int64_t row_revision(const json& row) {
  const auto found = row.find("revision");
  if (found == row.end() || !found->is_number_integer())
    throw std::invalid_argument("Révision de playlist distante invalide.");
  return found->get<std::int64_t>();
}

// The tag corrections keyed by (track, field): a later record of the same pair replaces
// the earlier one at the pair's first place.
class CorrectionMap {
 public:
  // The index gives each pair's position in records_, so storing A, B and then a new A yields the
  // new A followed by B.
  void store(const pm::TagCorrection& record) {
    const Pair key{record.track, record.field};
    if (const auto found = index_.find(key); found != index_.end()) {
      records_[found->second] = record;
      return;
    }
    index_.emplace(key, records_.size());
    records_.push_back(record);
  }
  // Only the position is noted, because shrinking records_ would shift the positions held in
  // index_. A pair stored again after this stays removed, so erasing has to come after the last
  // store.
  void erase(const Pair& key) {
    if (const auto found = index_.find(key); found != index_.end()) removed_.push_back(found->second);
  }
  std::vector<pm::TagCorrection> records() const {
    std::vector<pm::TagCorrection> out;
    for (std::size_t i = 0; i < records_.size(); ++i)
      if (std::find(removed_.begin(), removed_.end(), i) == removed_.end()) out.push_back(records_[i]);
    return out;
  }

 private:
  std::vector<pm::TagCorrection> records_;
  std::map<Pair, std::size_t> index_;
  std::vector<std::size_t> removed_;
};

// The proposals are kept in a sorted map by the correction reader; the order in which
// pairs first appeared is noted after each call: the pairs of that call's corrections
// first, in their order, then any other new pair.
void note_new_pairs(const pm::Propositions& propositions, const std::vector<pm::TagCorrection>& corrections,
                    std::vector<Pair>& order) {
  const auto known = [&order](const Pair& key) { return std::find(order.begin(), order.end(), key) != order.end(); };
  for (const auto& record : corrections) {
    const Pair key{record.track, record.field};
    if (propositions.contains(key) && !known(key)) order.push_back(key);
  }
  for (const auto& [key, values] : propositions)
    if (!known(key)) order.push_back(key);
}

}  // namespace

Review preparer(const CloudCall& compte, const rekordbox::Library& library, const OrdresActuels& entries,
                const std::string& bibliotheque, Origines* origines_tags, const World& world) {
  const std::string filter = "bibliotheque=eq." + bibliotheque + "&noeud=eq.0&revision=gt.1";
  const fs::path folder = pm::shared_folder();
  Review review;
  CorrectionMap corrections;
  pm::Propositions propositions;
  std::vector<Pair> proposal_order;
  // Filled at the first playlist that has something new to read and reused for the rest, so a run
  // without news never loads the shared values.
  std::optional<TagsCollection> shared;
  std::size_t offset = 0;
  while (true) {
    const json page = compte("GET",
                             "/rest/v1/playlists_rekordbox?select=source,revision&" + filter + "&order=source&limit=" +
                                 std::to_string(kListingPage) + "&offset=" + std::to_string(offset),
                             std::nullopt);
    if (!page.is_array()) throw std::invalid_argument("Réponse inattendue du compte pour les playlists partagées.");
    for (const auto& row : page) {
      // A row that is not an object yields null here, which is_identity rejects, so row_revision
      // below only meets objects.
      const json source_value = row.is_object() ? row.value("source", json()) : json();
      if (!is_identity(source_value)) throw std::invalid_argument(std::string(kInvalidSource));
      const std::string source = source_value.get<std::string>();
      const fs::path copy = folder / (source + std::string(pm::kCopyExtension));
      if (!fs::is_regular_file(copy)) {
        review.conflits.emplace_back(kCopyMissing);
        continue;
      }
      // A copy at revision 5 skips a row at 5 and reads on for a row at 6, which saves the second
      // request for unchanged playlists.
      if (pm::revision_of_copy(copy) >= row_revision(row)) continue;
      const json rows = compte(
          "GET",
          "/rest/v1/playlists_rekordbox?select=proprietaire,noeud,morceaux,revision&" + filter + "&source=eq." + source,
          std::nullopt);
      if (!rows.is_array() || rows.empty()) continue;
      if (!shared)
        shared = world.valeurs_partagees ? world.valeurs_partagees(bibliotheque) : valeurs_partagees(bibliotheque);
      std::vector<pm::TagCorrection> found;
      pm::CorrectionsOptions options;
      options.lignes_distantes = &rows;
      options.ordres_actuels = &entries;
      options.origines_tags = origines_tags;
      options.propositions = &propositions;
      options.tags_collection = &*shared;
      auto reading = pm::lire_corrections(compte, copy, library, &found, source, options, world.mobile);
      // Has to follow each reading directly: the map is sorted by key, so once several playlists
      // are merged the order of first appearance could no longer be told.
      note_new_pairs(propositions, found, proposal_order);
      for (auto& plan : reading.plans) review.selections.push_back(std::move(plan));
      for (auto& point : reading.ignores) review.conflits.push_back(std::move(point));
      for (const auto& record : found) corrections.store(record);
    }
    // A short page is the last one: 250 rows take pages of 100, 100 and 50, while exactly 200 need
    // a third, empty page to end the loop.
    if (page.size() < kListingPage) break;
    offset += page.size();
  }
  for (const auto& key : proposal_order) {
    // With a single proposed value the playlists agree and the correction stays. With two or more
    // none is chosen: the correction is dropped and a point names the track and the field.
    if (propositions.at(key).size() <= 1) continue;
    corrections.erase(key);
    review.conflits.push_back("#" + key.first + " — plusieurs valeurs proposées pour " + key.second + ".");
  }
  review.tags = corrections.records();
  return review;
}

}  // namespace tessera::retour_collection
