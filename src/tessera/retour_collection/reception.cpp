/*
 * Turns the phone's pending changes into writes in rekordbox and a French report. recevoir first
 * gathers everything, the review from preparer and the waiting sets from envois, and asks once;
 * errors raised up to that answer go to the caller. After it, tag slices, playlist orders and sets
 * each run inside attempt, which turns the expected failures into lines of the shared `bilan` and
 * tells through Ending whether to go on. appliquer is the same run behind the collection lock.
 */
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <system_error>

#include "formats/rekordbox/rbxml.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/playlist_mobile/identite.hpp"
#include "tessera/rbops/rbops.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbtx.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/retour_collection/retour_collection.hpp"

namespace tessera::retour_collection {
namespace {

namespace pm = tessera::playlist_mobile;
using nlohmann::json;
using nlohmann::ordered_json;

std::string joined(const std::vector<std::string>& lines, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += separator;
    out += lines[i];
  }
  return out;
}

std::string counts(std::size_t applied, std::size_t skipped) {
  return std::to_string(applied) + " appliqué(s), " + std::to_string(skipped) + " écarté(s).";
}

// A row that is not an object, or whose "nom" is missing or not text, gives an empty name instead
// of throwing.
std::string set_name(const json& row) {
  const auto found = row.is_object() ? row.find("nom") : row.end();
  return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// How one step of the application ended.
enum class Ending {
  kDone,
  kRefused,  // a report line; the reception goes on as its step says
  kStopped,  // a batch whose check failed or that was not verified: the reception ends here
};

// Runs `step`; a refusal or a failed batch becomes the line `label` + " · " + its text.
// `cloud_refusals`: the service's errors count as refusals (the sets' marking).
template <class Step>
Ending attempt(std::vector<std::string>& bilan, const std::string& label, bool cloud_refusals, Step&& step) {
  // The first matching handler wins, so the two failures that stop the reception are listed before
  // the refusals. The refusal handlers do not return: they fall through to kRefused at the end.
  // Filesystem errors arrive as std::system_error, their base class.
  try {
    step();
    return Ending::kDone;
  } catch (const rbtx::Mismatch& e) {
    bilan.push_back(label + " · " + e.what());
    return Ending::kStopped;
  } catch (const rbbatch::Unverified& e) {
    bilan.push_back(label + " · " + e.what());
    return Ending::kStopped;
  } catch (const rbwrite::WriteRefused& e) {
    bilan.push_back(label + " · " + e.what());
  } catch (const formats::rekordbox::rbxml::XmlRefused& e) {
    bilan.push_back(label + " · " + e.what());
  } catch (const std::invalid_argument& e) {
    bilan.push_back(label + " · " + e.what());
  } catch (const std::system_error& e) {
    bilan.push_back(label + " · " + e.what());
  } catch (const compte::CompteErreur& e) {
    // For tags and orders the service's error is rethrown unchanged and leaves recevoir, so no
    // report is returned in that case.
    if (!cloud_refusals) throw;
    bilan.push_back(label + " · " + e.what());
  }
  return Ending::kRefused;
}

std::string confirmation_text(const Review& review, const json& waiting, std::size_t nops) {
  std::vector<std::string> names;
  for (const auto& row : waiting) names.push_back(set_name(row));
  for (const auto& plan : review.selections) names.push_back(plan.chemin);
  std::string extract;
  // The waiting sets were added first, so they take the eight places before the playlists to
  // modify. Ten names give the first eight joined by commas, then "…"; tag corrections alone leave
  // the extract empty, and its line is dropped below.
  for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) extract += (i > 0 ? ", " : "") + names[i];
  if (names.size() > kNamesShown) extract += "…";

  std::string text = std::to_string(waiting.size()) + " nouvelle(s) playlist(s), " +
                     std::to_string(review.selections.size()) + " playlist(s) à modifier, " + std::to_string(nops) +
                     " changement(s) de contenu ou d’ordre et " + std::to_string(review.tags.size()) +
                     " correction(s) de tags.";
  if (!extract.empty()) text += "\n" + extract;
  if (!review.conflits.empty())
    text += "\n" + std::to_string(review.conflits.size()) + " point(s) seront laissés de côté.";
  return text;
}

}  // namespace

std::string appliquer(compte::Compte& compte, const rekordbox::Library& library, const OrdresActuels& entries,
                      const Confirmer& confirmer, const World& world) {
  // The guard lives until recevoir returns, so the lock also covers the time spent waiting for the
  // DJ's answer.
  std::unique_lock guard(world.lock ? *world.lock : collection_lock(), std::try_to_lock);
  if (!guard.owns_lock()) throw std::invalid_argument(std::string(kAlreadyRunning));
  return recevoir(compte, library, entries, confirmer, world);
}

std::string recevoir(compte::Compte& compte, const rekordbox::Library& library, const OrdresActuels& entries,
                     const Confirmer& confirmer, const World& world) {
  const auto uid = compte.trousseau().lire(compte::kUidItem);
  if (!uid || uid->empty()) throw compte::CompteErreur(std::string(kNoUid));
  const std::string lib = pm::identite_source(*uid, compte.appareil_id(), std::string(pm::kCollectionId));
  const CloudCall call = world.session ? world.session(compte, *uid) : session(compte, *uid);

  Origines origines;
  // preparer also fills `origines`, which the tag step hands to appliquer_tags, so the review has
  // to run before any slice.
  const Review review = preparer(call, library, entries, lib, &origines, world);
  const json waiting = envois(call, lib);
  std::size_t nops = 0;
  for (const auto& plan : review.selections) nops += plan.ops.size();

  // With nothing to write the DJ is not asked; the points left aside are still returned under the
  // message.
  if (review.selections.empty() && review.tags.empty() && waiting.empty()) {
    std::vector<std::string> lines{std::string(kNothingToApply)};
    lines.insert(lines.end(), review.conflits.begin(), review.conflits.end());
    return joined(lines, "\n");
  }
  if (!confirmer(std::string(kConfirmTitle), confirmation_text(review, waiting, nops))) return std::string(kKept);

  std::vector<std::string> bilan;
  // Captured by reference, `bilan` is read at the time of the call. A stopped run passes false,
  // which keeps the failure's text as the last line.
  const auto report = [&bilan, &review](bool with_conflits) {
    std::vector<std::string> lines = bilan;
    if (with_conflits) lines.insert(lines.end(), review.conflits.begin(), review.conflits.end());
    return joined(lines, "\n");
  };

  const auto slice = static_cast<std::size_t>(rbops::MAX_LINES);
  // The end of a slice is capped at the list's size: were the slice 200, 450 corrections would go
  // as 200, 200 and 50.
  for (std::size_t start = 0; start < review.tags.size(); start += slice) {
    const std::vector<pm::TagCorrection> lot(
        review.tags.begin() + static_cast<std::ptrdiff_t>(start),
        review.tags.begin() + static_cast<std::ptrdiff_t>(std::min(start + slice, review.tags.size())));
    std::string line;
    const Ending ending = attempt(bilan, "Tags", false, [&] {
      const auto done = pm::appliquer_tags(lot, origines, world.mobile);
      line = "Tags · " + counts(done.applied.size(), done.skipped.size());
    });
    if (ending == Ending::kStopped) return report(false);
    // A refused slice ends the whole reception: later slices, orders and sets are not tried, and
    // slices already reported stay applied.
    if (ending == Ending::kRefused) return report(true);
    bilan.push_back(line);
  }

  for (const auto& plan : review.selections) {
    std::string line;
    const Ending ending = attempt(bilan, plan.chemin, false, [&] {
      const auto lot = pm::appliquer_ordre(plan.pid, plan.avant, plan.ops, plan.apres, world.mobile);
      // An order is written whole or refused: nothing of it is ever left out.
      const auto* applied = lot.playlists.find(plan.pid);
      // The application is noted only when the batch reports exactly the planned order for this
      // playlist; a missing or different order leaves it unnoted.
      if (applied && *applied == plan.apres) pm::noter_application(plan.identite, plan.apres);
      line = plan.chemin + " · " + counts(lot.applied.size(), 0);
    });
    if (ending == Ending::kStopped) return report(false);
    // Unlike a refused tag slice, this skips only the remaining orders; the sets below are still
    // created.
    if (ending == Ending::kRefused) break;
    bilan.push_back(line);
  }

  for (const auto& row : waiting) {
    std::string line;
    // Creating a set also marks its row at the service, so here the account's errors count as
    // refusals and become report lines.
    const Ending ending = attempt(bilan, set_name(row), true, [&] { line = creer(call, lib, row, world); });
    if (ending == Ending::kStopped) return report(false);
    if (ending == Ending::kRefused) break;
    bilan.push_back(line);
  }
  return report(true);
}

}  // namespace tessera::retour_collection
