/*
 * Serves the filing routes: quick reads are answered at once, while measuring reliability and
 * restoring a backup run as background tasks that the client polls by id. complete fills the empty
 * members of the World once, and the handlers then share it read-only. A measurement stores its
 * summary under a key made from the library's signature and filing targets, and fiabilite compares
 * that key with the current one to tell whether the summary still holds. Both kinds of task start
 * through launch_alone, which keeps one of a kind running. Refused writes are answered 409 here;
 * errors the handlers do not catch go to unavailable_handler.
 */
#include "api/rangement_api.hpp"

#include <cxxabi.h>

#include <nlohmann/json.hpp>

#include <any>
#include <cstdlib>
#include <typeinfo>

#include "api/rekordbox_api.hpp"
#include "api/unavailable.hpp"
#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "tessera/core/tache.hpp"
#include "tessera/rbwrite/historique.hpp"
#include "tessera/sound/anlz.hpp"
#include "services/collection.hpp"
#include "services/filing_settings.hpp"
#include "services/filing_tasks.hpp"
#include "services/own_writes.hpp"

namespace api {
namespace {

namespace rangement = tessera::rangement;
namespace historique = tessera::historique;
namespace tache = tessera::tache;
using nlohmann::ordered_json;
using World = rangement_api::World;

inline constexpr std::string_view kUnknownTask = "Calcul inconnu.";
inline constexpr std::string_view kConfirmFirst = "Confirme d'abord la restauration.";
inline constexpr std::string_view kRestoreRunning = "Une restauration est déjà en cours.";
// Used both to launch the measurement and to look for a running one; the two must stay the same
// word or fiabilite would not find the task.
inline constexpr const char* kMeasureKind = "fiabilite";
inline constexpr std::size_t kLatestCorrections = 5;

ordered_json task_result_json(const tache::Result& result) {
  // The pointer form of any_cast gives null on another type or an empty value instead of throwing.
  // It matches the exact type only: a task that returned a plain nlohmann::json would show a null
  // result.
  if (const auto* summary = std::any_cast<ordered_json>(&result)) return *summary;
  if (const auto* restored = std::any_cast<historique::Result>(&result)) return historique::to_json(*restored);
  // No result (the intake's scans keep theirs in their own table), or not yet.
  return nullptr;
}

ordered_json state_json(const tache::Tache& t) { return rangement_api::task_json(t.etat()); }

ordered_json state_or_null(const std::shared_ptr<tache::Tache>& t) { return t ? state_json(*t) : ordered_json(nullptr); }

// Fills the empty members in dependency order: db first, because the default collection is built
// over it, then the collection, because the default library and sound index read from it. The
// lambdas capture the collection pointer and not w, so moving w at the end leaves them valid.
std::shared_ptr<const World> complete(World w) {
  if (!w.db) w.db = [] { return tessera::rekordbox::REKORDBOX_DB(); };
  // db() is called once here for the default collection, whereas the backup routes call it again
  // at each request.
  if (!w.collection) w.collection = std::make_shared<services::Collection>(w.db());
  if (!w.launches) w.launches = std::make_shared<services::FilingLaunches>();
  if (!w.current_library) w.current_library = [collection = w.collection] { return collection->library(); };
  // The collection's index, built again only when the library changes.
  if (!w.sound_index) {
    w.sound_index = [collection = w.collection](const tessera::rekordbox::Library& l) {
      return collection->sound_index(&l);
    };
  }
  if (!w.targets) w.targets = [](const tessera::rekordbox::Library& l) { return services::filing_playlists(l); };
  if (!w.signature) w.signature = [] { return tessera::rekordbox::db_signature(); };
  if (!w.coeurs) w.coeurs = tache::coeurs;
  if (!w.backup_dir) w.backup_dir = tessera::rbwrite::BACKUP_DIR;
  if (!w.processes) w.processes = tessera::rbwrite::running_processes;
  return std::make_shared<const World>(std::move(w));
}

// Must combine the same two inputs as measure does, or a fresh summary would not compare equal in
// fiabilite.
std::string library_key(const World& world, const tessera::rekordbox::Library& library) {
  return rangement::cle(world.signature(), world.targets(library));
}

// The body of a measurement task; its result is the summary as the reliability file keeps it.
ordered_json measure(const std::shared_ptr<const World>& world, tache::Tache& t) {
  const auto library = world->current_library();
  t.avancer(0, "lecture des empreintes sonores");
  std::shared_ptr<const tessera::anlz::SoundIndex> index;
  try {
    index = world->sound_index(*library);
  } catch (const std::exception&) {
    index.reset();  // measured on metadata alone
  }
  const auto targets = world->targets(*library);
  // The key is taken before the long measurement. If the library changes meanwhile, the summary is
  // stored under the earlier signature and fiabilite reports it as out of date.
  const std::string key = rangement::cle(world->signature(), targets);
  // The index may be null here. The local pointers keep the library and the index alive until
  // mesurer returns.
  auto summary = rangement::mesurer(*library, targets, index.get(), &t, world->coeurs(), rangement::ECHANTILLON,
                                    world->measure);
  // Reached only when mesurer returns, so a measurement that throws leaves the previous summary in
  // place.
  rangement::ecrire_fiabilite(summary, key, world->reliability_file);
  return summary;
}

std::shared_ptr<tache::Tache> launch_measure(const std::shared_ptr<const World>& world) {
  // The outer lambda may capture by reference because it is used during launch_alone; the task's
  // own lambda copies the shared pointer, since the work outlives the request.
  const auto start = [&world] {
    return tache::lancer(
        kMeasureKind, static_cast<std::int64_t>(rangement::ECHANTILLON),
        [world](tache::Tache& t) { return tache::Result(measure(world, t)); }, "préparation");
  };
  // The task returned may be one that was already running, so asking twice yields the same task to
  // poll.
  return world->launches->launch_alone(kMeasureKind, start).task;
}

web::Response fiabilite(const std::shared_ptr<const World>& world, web::Request& req) {
  // Read first so that an unreadable library goes to the error handler before anything is compared
  // or launched.
  const auto library = world->current_library();
  const ordered_json stored = rangement::lire_fiabilite(world->reliability_file);
  bool up_to_date = false;
  if (!stored.empty()) {
    const auto cle = stored.find("cle");
    // A summary without a text "cle" counts as out of date rather than as an error.
    up_to_date = cle != stored.end() && cle->is_string() && cle->get<std::string>() == library_key(*world, *library);
  }
  auto running = tache::en_cours(kMeasureKind);
  const auto lancer = req.arg("lancer");
  // Launches only when nothing is running, the stored summary is out of date and the argument has
  // a value. With an old summary, ?lancer=1 starts a task, ?lancer= does not, and ?lancer=0 does,
  // because only emptiness is tested.
  if (!running && !up_to_date && lancer && !lancer->empty()) running = launch_measure(world);
  ordered_json out = ordered_json::object();
  // An out-of-date summary is still answered, with "a_jour" false beside it, so the client has
  // figures while a new measurement runs.
  out["resultat"] = stored.empty() ? ordered_json(nullptr) : stored;
  out["a_jour"] = up_to_date;
  out["tache"] = state_or_null(running);
  out["processus"] = world->coeurs();
  return web::Response::json(out);
}

// Unlike the GET route, this does not look at the stored summary: it measures again even when that
// is up to date.
web::Response relancer_fiabilite(const std::shared_ptr<const World>& world, web::Request&) {
  (void)world->current_library();  // an unreadable library answers 503
  return web::Response::json(ordered_json{{"tache", state_json(*launch_measure(world))}});
}

web::Response etat_tache(web::Request& req) {
  // Tasks are looked up by id whatever their kind, which is why these two handlers need no World.
  const auto t = tache::trouver(req.view_arg("tache_id"));
  if (!t) return web::Response::error(404, kUnknownTask);
  return web::Response::json(state_json(*t));
}

web::Response annuler_tache(web::Request& req) {
  const auto t = tache::trouver(req.view_arg("tache_id"));
  if (!t) return web::Response::error(404, kUnknownTask);
  t->annuler();
  // The state is read after annuler, so the answer reflects the request to cancel.
  return web::Response::json(state_json(*t));
}

using base::jsontext::text_member;

web::Response corrections(const std::shared_ptr<const World>& world, web::Request&) {
  const auto records = rangement::lire_corrections(world->corrections_file);
  std::unordered_map<std::string, std::string> names;
  // Names are a convenience here: without a readable library the corrections are still listed, and
  // the route does not answer 503.
  try {
    const auto library = world->current_library();
    for (const auto& p : library->playlists) names[p.id] = p.name;
  } catch (const std::exception&) {
    names.clear();  // ids are shown instead of names
  }
  const auto name_of = [&names](const std::string& id) {
    const auto it = names.find(id);
    // A playlist that is no longer in the library also falls back to its id.
    return it == names.end() ? id : it->second;
  };
  ordered_json rows = ordered_json::array();
  // Walks from the last record backwards: with 7 records it reads indexes 6, 5, 4, 3, 2 and stops
  // at five rows. The decrement happens inside the test, so the body sees a valid index, and an
  // empty list ends at once because 0 > 0 is false.
  for (std::size_t i = records.size(); i-- > 0 && rows.size() < kLatestCorrections;) {
    const auto& r = records[i];
    // Anything but an object is replaced by an empty one, so that text_member is handed an object
    // to read.
    const ordered_json track = r["track"].is_object() ? r["track"] : ordered_json::object();
    ordered_json row = ordered_json::object();
    row["titre"] = text_member(track, "title");
    row["artiste"] = text_member(track, "artist");
    row["proposee"] = name_of(text_member(r, "proposee"));
    row["choisie"] = name_of(text_member(r, "choisie"));
    rows.push_back(std::move(row));
  }
  // "n" counts all the stored corrections, not the rows sent: 7 records give n = 7 with five rows.
  return web::Response::json(
      ordered_json{{"n", records.size()}, {"max", rangement::MAX_CORRECTIONS}, {"dernieres", std::move(rows)}});
}

web::Response effacer_corrections(const std::shared_ptr<const World>& world, web::Request&) {
  rangement::effacer_corrections(world->corrections_file);
  return web::Response::json(ordered_json{{"n", 0}});
}

web::Response sauvegardes(const std::shared_ptr<const World>& world, web::Request&) {
  const auto running = tache::en_cours(std::string(historique::RESTAURATION));
  try {
    auto list = historique::sauvegardes(world->backup_dir(), world->db());
    return web::Response::json(ordered_json{
        {"sauvegardes", std::move(list)}, {"politique", historique::POLITIQUE}, {"tache", state_or_null(running)}});
  } catch (const tessera::rbwrite::WriteRefused& e) {
    return web::Response::error(409, e.what());
  }
}

// The unqualified name of an exception's dynamic type, as the user is shown it.
std::string type_name(const std::exception& e) {
  int status = 0;
  // The demangled text is allocated with malloc and must be released with std::free, after it has
  // been copied into the string. On failure the pointer is null, which std::free accepts, and the
  // raw type name is used.
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(e).name();
  std::free(demangled);
  // Keeps what follows the last "::": in "std::runtime_error" it is found at 3, and substr(5)
  // gives "runtime_error".
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

web::Response apercu(const std::shared_ptr<const World>& world, web::Request& req) {
  const auto db = world->db();
  const auto backup_dir = world->backup_dir();
  const auto folder = historique::trouver(req.view_arg("nom"), backup_dir, db);
  if (!folder) return web::Response::error(404, historique::kBackupGone);
  try {
    // WriteRefused has to be caught before std::exception, or its message and its 409 would be
    // lost. Other standard exceptions from the preview become a 500 naming only their type, and so
    // do not reach the group's handler.
    return web::Response::json(historique::apercu(*folder, db, backup_dir, world->processes));
  } catch (const tessera::rbwrite::WriteRefused& e) {
    return web::Response::error(409, e.what());
  } catch (const std::exception& e) {
    return web::Response::error(500, "Sauvegarde illisible : " + type_name(e) + ".");
  }
}

web::Response restaurer(const std::shared_ptr<const World>& world, web::Request& req) {
  const auto db = world->db();
  const auto backup_dir = world->backup_dir();
  const auto folder = historique::trouver(req.view_arg("nom"), backup_dir, db);
  if (!folder) return web::Response::error(404, historique::kBackupGone);
  const auto body = req.json_object();
  // Only the JSON value true confirms; 1, "true" or a missing member count as no.
  const auto is_true = [&body](const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_boolean() && it->get<bool>();
  };
  if (!is_true("confirme")) return web::Response::error(400, kConfirmFirst);
  const bool confirmed_old = is_true("confirme_ancienne");
  const auto processes = world->processes;
  services::FilingLaunch launched;
  try {
    // The checks run inside the launch, before lancer, so a WriteRefused they throw answers this
    // request with a 409 and no task is created.
    launched = world->launches->launch_alone(std::string(historique::RESTAURATION), [&] {
      tessera::rbwrite::check_ready(db, std::nullopt, processes);
      historique::verifier_destination(*folder, db, confirmed_old);
      return tache::lancer(
          std::string(historique::RESTAURATION), 4,
          [folder = *folder, db, backup_dir, confirmed_old, processes, collection = world->collection](tache::Tache& task) {
            historique::World hw;
            hw.processes = processes;
            // The process list is set beforehand because noting_own_writes takes over the world as
            // filled so far and returns the one to use.
            hw = services::noting_own_writes(std::move(hw), collection);
            return tache::Result(historique::restaurer(folder, db, backup_dir, &task, confirmed_old, hw));
          },
          std::string(historique::kStepClosed));
    });
  } catch (const tessera::rbwrite::WriteRefused& e) {
    return web::Response::error(409, e.what());
  }
  // A second measurement request gets the running task, but a second restore is refused: the
  // running one may be for another backup than the one just confirmed.
  if (!launched.started) return web::Response::error(409, kRestoreRunning);
  const auto& t = launched.task;
  return web::Response::json(ordered_json{{"tache", state_json(*t)}});
}

}  // namespace

ordered_json rangement_api::task_json(const tache::State& state) {
  ordered_json out = ordered_json::object();
  out["id"] = state.id;
  out["sorte"] = state.sorte;
  out["total"] = state.total;
  out["fait"] = state.fait;
  out["etape"] = state.etape;
  out["pourcent"] = state.progress.percent;
  out["ecoule_s"] = state.progress.elapsed_s;
  // The optional itself is tested, not its value, so 0 seconds left is written as 0 and null is
  // kept for no estimate.
  out["reste_s"] = state.progress.remaining_s ? ordered_json(*state.progress.remaining_s) : ordered_json(nullptr);
  out["fini"] = state.fini;
  out["annulee"] = state.annulee;
  out["erreur"] = state.erreur;
  out["resultat"] = task_result_json(state.resultat);
  return out;
}

web::RouteGroup rangement_bp(rangement_api::World world) {
  // The World is completed when the group is built, not at each request; the lambdas share it and
  // keep it alive.
  auto shared = complete(std::move(world));
  web::RouteGroup group("rangement");
  group.on_error(unavailable_handler);
  group.get("/api/rangement/fiabilite", "fiabilite", [shared](web::Request& req) { return fiabilite(shared, req); });
  group.post("/api/rangement/fiabilite", "relancer_fiabilite",
             [shared](web::Request& req) { return relancer_fiabilite(shared, req); });
  group.get("/api/taches/<tache_id>", "etat_tache", etat_tache);
  group.del("/api/taches/<tache_id>", "annuler_tache", annuler_tache);
  group.get("/api/rangement/corrections", "corrections", [shared](web::Request& req) { return corrections(shared, req); });
  group.del("/api/rangement/corrections", "effacer_corrections",
            [shared](web::Request& req) { return effacer_corrections(shared, req); });
  group.get("/api/rangement/sauvegardes", "sauvegardes", [shared](web::Request& req) { return sauvegardes(shared, req); });
  group.get("/api/rangement/sauvegardes/<nom>", "apercu", [shared](web::Request& req) { return apercu(shared, req); });
  group.post("/api/rangement/sauvegardes/<nom>", "restaurer", [shared](web::Request& req) { return restaurer(shared, req); });
  return group;
}

}  // namespace api
