// The advisor's state and rules: one background thread, "conseiller", started by the
// first overview or refresh asked of it, runs the twelve rules when the library's change
// signature moves, when the user asks, and at least hourly; overviews answer from the
// last result, "busy" from the moment the first call starts the thread until its first
// pass ends. The user hides cards one by one (advisor-ignored.json in the
// application-support folder) and brings them all back.
// Callers: the route group "advisor" (api/advisor_api.hpp) builds one service with the
// insight routes' seams and turns each request into one call, and these records into its
// answers.
// Threads: start, refresh, overview, ignore and unignore run on request threads; the
// rules and the seams they reach (library, excluded, database, sound, today, now, exists,
// advise) run on the service's own thread, which also reads `database` and `now` at each
// check; overview reads `database` and `ignored` on the request thread.
// Thread-safety: the state is read and written under one lock, never held while
// computing; ignore and unignore read, change and rewrite the file under a lock of their
// own, so no id is lost. The destructor stops the thread and joins it: it waits for a
// pass under way to end.
// Throws: the constructor and the calls throw nothing of their own; a pass's failure is
// kept as the overview's error; ignore and unignore throw what writing the file throws.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tessera/insights/advisor.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace services {

// The longest wait between two checks of the advisor's thread, and the age past which
// the advice is computed again.
inline constexpr double kAdvisorPollSeconds = 20.0;
inline constexpr double kAdvisorRefreshSeconds = 3600.0;

// APP_SUPPORT_DIR / "advisor-ignored.json".
std::filesystem::path IGNORED_FILE();

// The rules over a library: tessera::advisor::advise's arguments.
using Advise = std::function<std::vector<tessera::advisor::Card>(
    const tessera::rekordbox::Library& library, const std::set<std::string>& sorting,
    const std::set<std::string>& events, const std::string& today, const tessera::advisor::Exists& exists,
    const tessera::anlz::SoundIndex* sound)>;

// Where the advisor meets the world. The first seven members must be set (the route group
// passes the insight routes' own); empty `advise` and `ignored` are the program's.
struct AdvisorWorld {
  std::function<std::shared_ptr<const tessera::rekordbox::Library>()> library;  // throws RekordboxUnavailable
  std::function<std::vector<std::string>()> excluded;                          // excluded_folders
  std::function<std::filesystem::path()> database;  // master.db, for the change signature
  std::function<std::shared_ptr<const tessera::anlz::SoundIndex>(const tessera::rekordbox::Library&)> sound;
  std::function<std::string()> today;                // the local date, "YYYY-MM-DD"
  std::function<double()> now;                       // seconds since the Unix epoch
  tessera::advisor::Exists exists;                   // a regular file at that path
  Advise advise;                                     // tessera::advisor::advise
  std::function<std::filesystem::path()> ignored;    // IGNORED_FILE
  double poll_seconds = kAdvisorPollSeconds;         // the longest wait between two checks
};

// What the advisor shows: the cards not hidden and their counts by rule, when the last
// pass ended (0 before any), whether a pass runs, the last pass's failure ("" after a
// success), how many ids are hidden, and whether the library is unchanged since the last
// successful pass.
struct AdvisorOverview {
  std::vector<tessera::advisor::Card> advice;
  std::vector<tessera::advisor::SummaryEntry> summary;
  double computed_at = 0.0;
  bool busy = false;
  std::string error;
  std::size_t ignored = 0;
  bool fresh = false;
};

class Advisor {
 public:
  explicit Advisor(AdvisorWorld world);
  ~Advisor();
  Advisor(const Advisor&) = delete;
  Advisor& operator=(const Advisor&) = delete;

  // Starts the thread if it has not begun, and wakes it for a check.
  void start();
  // The same, and the check computes whatever the clock and the signature say.
  void refresh();
  // Starts the thread as `start` does and gives what it shows.
  AdvisorOverview overview();
  // Hides the card `id` (a non-empty text) and gives how many ids are hidden.
  std::size_t ignore(const std::string& id);
  // Shows every card again.
  void unignore();

 private:
  std::string signature_now() const;
  void loop();
  void refresh_now();
  std::vector<tessera::advisor::Card> compute();
  std::set<std::string> read_ignored() const;
  void save_ignored(const std::set<std::string>& ids) const;

  const AdvisorWorld world_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool woken_ = false;
  bool stopping_ = false;
  std::thread thread_;
  // The state overviews answer from. The signature is the text of the last successful
  // computation's, "null" for none: an absent library then counts as unchanged.
  std::string signature_ = "null";
  std::vector<tessera::advisor::Card> advice_;
  double computed_at_ = 0.0;
  std::string error_;
  bool busy_ = false;
  bool wanted_ = false;
  bool ran_ = false;  // the loop made its first check
  std::mutex file_lock_;
};

}  // namespace services
