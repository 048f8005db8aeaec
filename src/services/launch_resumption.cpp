/*
 * Asks the batch engine to resume interrupted writes and turns the state it answers into a French
 * message for the page. The flag records that a pass went through unblocked; it silences
 * reprise_a_faire, but reprise_lancement does not test it, so a second call runs the engine again.
 */
#include "services/launch_resumption.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "tessera/rbwrite/rbbatch.hpp"

namespace services {

using nlohmann::ordered_json;

LaunchResumption::LaunchResumption(ResumptionWorld world) : world_(std::move(world)) {}

bool LaunchResumption::reprise_a_faire() const {
  // The flag comes first: once it is set, the journals are no longer listed.
  return !reprise_faite_.load() && !tessera::rbbatch::pending(world_.backup_dir()).empty();
}

ordered_json LaunchResumption::reprise_lancement() {
  const std::string product = world_.publique() ? "Quillmarsh" : "Mira Bel";
  std::lock_guard lock(lock_);
  ordered_json answer = world_.resume_at_launch(world_.database(), world_.backup_dir());
  const std::string etat = answer.value("etat", "");
  if (etat == "bloque") {
    std::string names;
    for (const auto& name : answer.value("programmes", ordered_json::array())) {
      if (!names.empty()) names += " et ";
      names += name.get<std::string>();
    }
    answer["message"] = "Ferme " + names + " : " + product + " doit terminer une écriture interrompue.";
    return answer;
  }
  // Reached only when the engine neither threw nor was blocked, so in those two cases a later call
  // can still resume.
  reprise_faite_ = true;
  if (etat != "repris") {
    answer["message"] = "";
  } else if (!answer.value("inacheves", ordered_json::array()).empty()) {
    answer["message"] = product +
                        " n'a pas pu terminer seul une écriture interrompue : rien n'est restauré d'office. "
                        "Choisis quoi faire dans « Modifications ».";
  } else {
    answer["message"] = product + " a terminé une écriture interrompue lors de sa dernière fermeture.";
  }
  return answer;
}

}  // namespace services
