// The application's state: every object the route groups, the application and the
// desktop shell share across requests, made once by the application (app/app.hpp) and
// handed to each of them the way their World is. Each object guards itself with its own
// named lock (see its header): the collection in use with its caches, the collection
// manager, the filing opinions accepted in this run, the Lexicon cache, the studio with
// its preview sessions, the launches of the filing tasks and the mix analysis. Two states
// share nothing: two applications in one process (a test's) never see each other's.
// Thread-safety: the state itself is made on the start-up thread and never changed after;
// its objects are used from any thread.
#pragma once

#include <filesystem>
#include <memory>

#include "services/collection.hpp"
#include "services/filing_tasks.hpp"
#include "services/lexicon_source.hpp"
#include "services/manager.hpp"
#include "services/mix_analysis.hpp"
#include "services/studio.hpp"
#include "services/studio_sessions.hpp"
#include "services/verdicts.hpp"

namespace services {

// What the state is made over; empty members are the running program's.
struct StateOptions {
  std::filesystem::path database;  // the library in use; empty: REKORDBOX_DB as it is now
  MixWorld mix{};                  // the mix analysis and the mix downloader
};

class AppState {
 public:
  // Throws what making its objects throws (a work folder that cannot be made).
  explicit AppState(StateOptions options = {});
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path& database() const { return collection_->database(); }
  const std::shared_ptr<Collection>& collection() const { return collection_; }
  // Over the collection and its database.
  const std::shared_ptr<Manager>& manager() const { return manager_; }
  const std::shared_ptr<Verdicts>& verdicts() const { return verdicts_; }
  // Over the collection's library.
  const std::shared_ptr<LexiconCache>& lexicon() const { return lexicon_; }
  const std::shared_ptr<PreviewSessions>& sessions() const { return sessions_; }
  // Over the collection, the manager's catalogue, the Lexicon cache and the sessions.
  const std::shared_ptr<Studio>& studio() const { return studio_; }
  const std::shared_ptr<FilingLaunches>& launches() const { return launches_; }
  MixState& mix() { return mix_; }

 private:
  std::shared_ptr<Collection> collection_;
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<Verdicts> verdicts_;
  std::shared_ptr<LexiconCache> lexicon_;
  std::shared_ptr<PreviewSessions> sessions_;
  std::shared_ptr<Studio> studio_;
  std::shared_ptr<FilingLaunches> launches_;
  MixState mix_;
};

}  // namespace services
