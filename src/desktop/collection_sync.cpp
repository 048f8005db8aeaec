// The phone sync from the window: the dry run, the one upload started from the window and
// its record, and the review of the phone's changes with the main window's confirmation.
#include <pthread.h>

#include <thread>

#include "base/secure_random.hpp"
#include "desktop/constants.hpp"
#include "desktop/desktop_api.hpp"
#include "services/manager.hpp"
#include "tessera/collection_mobile/collection_mobile.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/retour_collection/retour_collection.hpp"

namespace desktop {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The injected source wins, and the process's account is used otherwise. Callers keep this inside
// their try block, so a failure to get the account becomes an answer to the page.
std::shared_ptr<tessera::compte::Compte> account(const CollectionSyncWorld& world) {
  return world.compte ? world.compte() : tessera::compte::COMPTE();
}

// `body` has to turn its failures into data itself: an exception that leaves a std::thread's
// function ends the process through std::terminate.
void start_named_thread(std::function<void()> body) {
  std::thread thread([body = std::move(body)] {
    // Linux keeps 15 characters of a thread's name.
    const std::string name(SYNC_THREAD_NAME.substr(0, 15));
    // A longer name is refused whole by this call rather than cut, hence the cut above: "Synchro
    // collection rekordbox" becomes "Synchro collect".
    pthread_setname_np(pthread_self(), name.c_str());
    body();
  });
  // A daemon: quitting the application abandons an upload in flight.
  thread.detach();
}

}  // namespace

json DesktopApi::apercu_collection_mobile() const {
  try {
    const auto compte = account(sync_world_);
    const auto report = sync_world_.apercu ? sync_world_.apercu(*compte)
                                           : tessera::collection_mobile::apercu_collection(*compte);
    // The trip through text turns the report into a plain json, the type the bridge returns.
    return json::parse(tessera::collection_mobile::report_json(report).dump());
  } catch (const std::exception& e) {
    return json{{"error", e.what()}};
  }
}

json DesktopApi::synchroniser_collection_mobile() {
  std::shared_ptr<tessera::compte::Compte> compte;
  try {
    // Taken before the record is touched, so a failure here leaves the previous upload's record
    // readable.
    compte = account(sync_world_);
  } catch (const std::exception& e) {
    return json{{"error", e.what()}};
  }
  std::string id;
  {
    // The test and the replacement share one lock: of two calls arriving together, one starts the
    // upload and the other gets its id.
    std::lock_guard guard(sync_lock_);
    if (sync_state_->value("status", "") == "running") return json{{"id", (*sync_state_)["id"]}};
    id = base::secure_random::uuid4_hex();
    // A fresh object, not an edit of the old one, so that no "result" or "error" of an earlier run
    // stays in it.
    sync_state_ = std::make_shared<json>(json{{"id", id},
                                              {"status", "running"},
                                              {"fait", 0},
                                              {"total", 0},
                                              {"message", std::string(SYNC_FIRST_MESSAGE)}});
  }
  // The upload thread owns the object until it ends, unlike the bridge's methods, which hold it
  // weakly.
  auto self = shared_from_this();
  auto record = [self, id](const json& changes) {
    // A record replaced by a later start is no longer this run's.
    std::lock_guard guard(self->sync_lock_);
    if (self->sync_state_->value("id", "") != id) return;
    // Merges key by key: a progress step replaces "fait", "total" and "message" but leaves "id"
    // and "status" as they were.
    for (const auto& [key, value] : changes.items()) (*self->sync_state_)[key] = value;
  };
  auto executer = [self, compte, record] {
    json outcome;
    try {
      const auto avancer = [&record](const ordered_json& etat) {
        // A missing or non-text key reads as empty, so a null "nom" falls back to "phase" instead
        // of throwing.
        const auto text = [&etat](const char* key) {
          const auto found = etat.find(key);
          return found != etat.end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        std::string message = text("nom");
        if (message.empty()) message = text("phase");
        record(json{{"fait", etat.value("fait", json(0))}, {"total", etat.value("total", json(0))}, {"message", message}});
      };
      const auto report = self->sync_world_.synchroniser
                              ? self->sync_world_.synchroniser(*compte, avancer)
                              : tessera::collection_mobile::synchroniser_collection(*compte, avancer);
      outcome = json{{"status", "done"}, {"result", json::parse(tessera::collection_mobile::report_json(report).dump())}};
    } catch (const std::exception& e) {
      // The status must leave "running" on failure too; otherwise each later start would answer
      // this id and the review would keep asking to wait.
      outcome = json{{"status", "error"}, {"error", e.what()}};
    }
    record(outcome);
  };
  try {
    if (sync_world_.start_thread)
      sync_world_.start_thread(executer);
    else
      start_named_thread(executer);
  } catch (const std::exception& e) {
    // The record must not stay "running" for a thread that never began.
    record(json{{"status", "error"}, {"error", e.what()}});
    return json{{"error", e.what()}};
  }
  return json{{"id", id}};
}

json DesktopApi::etat_collection_mobile(const json& identifiant) const {
  std::lock_guard guard(sync_lock_);
  const auto found = sync_state_->find("id");
  // Before any upload the record is an empty object, so each id gets this answer. The comparison
  // is between JSON values: a number never matches the text id.
  if (found == sync_state_->end() || *found != identifiant)
    return json{{"status", "error"}, {"error", std::string(SYNC_REPLACED)}};
  return *sync_state_;
}

std::string DesktopApi::revoir_collection_mobile() const {
  try {
    const auto compte = account(sync_world_);
    {
      // Released before the collection is read and the dialog waits, so that progress and status
      // calls are not held up behind the user.
      std::lock_guard guard(sync_lock_);
      if (sync_state_->value("status", "") == "running") return std::string(SYNC_WAIT);
    }
    const auto library = library_();
    const auto catalog = sync_world_.catalog();
    const auto confirmer = [this](const std::string& title, const std::string& message) {
      // Looked up when the confirmation is asked, not when the review starts. The exception for no
      // window ends up as the answer's text if it reaches the catch below.
      const auto windows = kit_->windows();
      if (windows.empty()) throw std::runtime_error("Aucune fenêtre n’est ouverte.");
      return windows.front()->confirm(title, message);
    };
    if (sync_world_.appliquer) return sync_world_.appliquer(*compte, *library, catalog->entries, confirmer);
    // The default path takes its own map type, so the catalogue's entries are copied into it; an
    // injected `appliquer` receives them as they are.
    tessera::retour_collection::OrdresActuels entries;
    for (const auto& [pid, tracks] : catalog->entries) entries.emplace(pid, tracks);
    return tessera::retour_collection::appliquer(*compte, *library, entries, confirmer);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace desktop
