// The launches of the filing page's background tasks (the reliability measure of the
// filing proposals, the restoration of a rekordbox backup): one task of a kind at a time.
// Looking for a running task of the kind and registering the new one form one step, under
// the lock of the application's launches (services/app_state.hpp), so two requests never
// start two.
// Callers: the filing routes (api/rangement_api.cpp), for the measure and the restore.
// Thread-safety: any thread; the lock is held while `start` runs, so it must not launch a
// task through the same launches itself. The task registry is the process's: two
// applications in one process (tests) share the kinds but not the lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tessera/core/tache.hpp"

namespace services {

struct FilingLaunch {
  std::shared_ptr<tessera::tache::Tache> task;  // the running task of the kind, or the new one
  bool started = false;                         // whether `task` is the new one
};

// The running task of kind `sorte` when there is one, `start` not called; else the task
// `start` registers (with tessera::tache::lancer, of that kind). What `start` throws passes,
// nothing started.
class FilingLaunches {
 public:
  FilingLaunch launch_alone(const std::string& sorte,
                            const std::function<std::shared_ptr<tessera::tache::Tache>()>& start);

 private:
  std::mutex lock_;
};

}  // namespace services
