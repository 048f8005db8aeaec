/*
 * Runs the advice rules on a background thread and answers requests from the last result. Requests
 * set flags under lock_ and notify wake_; loop() weighs those flags, the library's signature and
 * the age of the advice, and refresh_now() computes without the lock, then publishes cards or an
 * error under it. Hidden ids stay in a JSON file read at each overview, so hiding a card needs no
 * new pass.
 */
#include "services/advisor.hpp"

#include <nlohmann/json.hpp>

#include <cxxabi.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <typeinfo>
#include <utility>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "services/filing_settings.hpp"

namespace services {

namespace fs = std::filesystem;
namespace advisor = tessera::advisor;
using nlohmann::ordered_json;

fs::path IGNORED_FILE() { return base::paths::app_support_dir() / "advisor-ignored.json"; }

namespace {

// The short name of an exception's type ("runtime_error", "Mismatch").
std::string exception_type_name(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  // __cxa_demangle returns memory from malloc, hence std::free as the deleter; a status other than
  // 0 falls back to the raw name.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // In "std::runtime_error" the last "::" is at 3, so the name is taken from 5.
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// Fills the two optional seams before they are frozen in the const world_.
AdvisorWorld completed(AdvisorWorld world) {
  if (!world.advise) {
    world.advise = [](const tessera::rekordbox::Library& library, const std::set<std::string>& sorting,
                      const std::set<std::string>& events, const std::string& today, const advisor::Exists& exists,
                      const tessera::anlz::SoundIndex* sound) {
      return advisor::advise(library, sorting, events, today, exists, sound);
    };
  }
  if (!world.ignored) world.ignored = IGNORED_FILE;
  return world;
}

}  // namespace

Advisor::Advisor(AdvisorWorld world) : world_(completed(std::move(world))) {}

Advisor::~Advisor() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Both flags are needed: woken_ ends the wait at once, and stopping_ then makes the loop
    // return.
    stopping_ = true;
    woken_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Advisor::start() {
  {
    // Testing and creating the thread under one lock keeps two first requests from starting two;
    // the new thread waits at this lock until it is released.
    std::lock_guard<std::mutex> guard(lock_);
    if (!thread_.joinable()) {
      // The first pass counts as running from the moment it is asked for: an overview
      // answered before the thread has begun says so rather than "no advice".
      busy_ = true;
      thread_ = std::thread([this] { loop(); });
      pthread_setname_np(thread_.native_handle(), "conseiller");
    }
    woken_ = true;
  }
  wake_.notify_all();
}

void Advisor::refresh() {
  // Must come before the guard below: start() takes lock_ itself, and a std::mutex cannot be
  // locked twice by one thread.
  start();
  {
    std::lock_guard<std::mutex> guard(lock_);
    wanted_ = true;
    woken_ = true;
  }
  wake_.notify_all();
}

AdvisorOverview Advisor::overview() {
  start();
  const auto ignored = read_ignored();
  std::lock_guard<std::mutex> guard(lock_);
  AdvisorOverview out;
  for (const auto& card : advice_) {
    if (ignored.count(card.id) == 0) out.advice.push_back(card);
  }
  out.summary = advisor::summary(out.advice);
  out.computed_at = computed_at_;
  out.busy = busy_;
  out.error = error_;
  // Counts the ids in the file, even those matching no current card.
  out.ignored = ignored.size();
  out.fresh = signature_ == signature_now();
  return out;
}

std::size_t Advisor::ignore(const std::string& id) {
  std::lock_guard<std::mutex> guard(file_lock_);
  auto ids = read_ignored();
  // An id already hidden leaves the set, and so the count, unchanged.
  ids.insert(id);
  save_ignored(ids);
  return ids.size();
}

void Advisor::unignore() {
  std::lock_guard<std::mutex> guard(file_lock_);
  save_ignored({});
}

std::string Advisor::signature_now() const { return tessera::rekordbox::signature_text(world_.database()); }

// Advice computed at second 1000 still stands at 4600, as the age must exceed 3600; the first
// check after that renews it.
void Advisor::loop() {
  while (true) {
    {
      std::unique_lock<std::mutex> guard(lock_);
      // The predicate catches a wake sent before the wait began and ignores spurious ones; a
      // timeout goes on to the same check.
      wake_.wait_for(guard, std::chrono::duration<double>(world_.poll_seconds), [this] { return woken_; });
      woken_ = false;
      if (stopping_) return;
      // The first check after the start always computes, whatever the clock says.
      const bool stale =
          !ran_ || wanted_ || signature_ != signature_now() || world_.now() - computed_at_ > kAdvisorRefreshSeconds;
      ran_ = true;
      // Cleared before the pass, so a refresh asked for while it runs sets it again and gets a
      // pass of its own.
      wanted_ = false;
      if (!stale) continue;
    }
    refresh_now();
  }
}

void Advisor::refresh_now() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    busy_ = true;
  }
  std::string signature;
  try {
    // Taken before the library is read: a change during the pass leaves an older signature stored,
    // and the next check computes again.
    signature = signature_now();
    auto cards = compute();
    std::lock_guard<std::mutex> guard(lock_);
    signature_ = signature;
    advice_ = std::move(cards);
    computed_at_ = world_.now();
    error_.clear();
    busy_ = false;
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    std::lock_guard<std::mutex> guard(lock_);
    // signature_ and advice_ keep the last success, so its cards stay on show beside the error.
    error_ = e.what();
    computed_at_ = world_.now();
    busy_ = false;
  } catch (const std::exception& e) {
    base::logging::get("advisor_api")->error("conseiller : passage en échec ({}: {})", exception_type_name(e), e.what());
    std::lock_guard<std::mutex> guard(lock_);
    error_ = "Le conseiller a échoué : " + exception_type_name(e);
    computed_at_ = world_.now();
    busy_ = false;
  }
}

std::vector<advisor::Card> Advisor::compute() {
  const auto library = world_.library();
  const auto events = event_playlists(*library);
  std::set<std::string> sorting = target_playlists(*library, world_.excluded());
  // A playlist found in both sets counts as an event only.
  for (const auto& id : events) sorting.erase(id);
  std::shared_ptr<const tessera::anlz::SoundIndex> sound;
  try {
    // Held here until the rules return, since they receive only a raw pointer, null when there is
    // no index.
    sound = world_.sound(*library);
  } catch (const std::exception&) {
    sound = nullptr;  // the advice goes on without sound
  }
  return world_.advise(*library, sorting, events, world_.today(), world_.exists, sound.get());
}

// An unreadable file, broken JSON, a value that is not an array or a single element that is not
// text gives the empty set, so nothing is hidden.
std::set<std::string> Advisor::read_ignored() const {
  try {
    const auto bytes = base::fsutil::read_optional(world_.ignored());
    if (!bytes) return {};
    const auto value = base::jsontext::parse<ordered_json>(*bytes);
    std::set<std::string> out;
    if (!value.is_array()) return {};
    for (const auto& id : value) {
      if (!id.is_string()) return {};
      out.insert(id.get<std::string>());
    }
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

void Advisor::save_ignored(const std::set<std::string>& ids) const {
  const ordered_json array(ids);
  base::jsontext::Style style = base::jsontext::stored_utf8();
  base::fsutil::write_atomically(world_.ignored(), base::jsontext::dump(array, style));
}

}  // namespace services
