/*
 * Implements the turn-taking behind Pacer::run, the refusal test and the table of site pacers. A
 * request goes from pacer() into run, which waits in wait_turn, makes the call, then either
 * recovers or asks is_refusal whether to slow down. The site pacers reach their clock, sleep and
 * random draws through one shared World behind a lock, so install_site_world can swap it while
 * their intervals and last starts stay.
 */
#include "tessera/online/pacing.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "base/text.hpp"

namespace tessera::pacing {
namespace {

// Must stay in lower case, because is_refusal looks for them in the lowered message.
constexpr std::array<std::string_view, 6> kRefusalWords{"429",        "too many requests", "rate limit",
                                                        "not a bot",  "temporarily unavailable",
                                                        "failed to decode json"};

bool refusal_status(long status) { return status == 403 || status == 429 || status == 503; }

std::mutex g_site_world_lock;
std::shared_ptr<const World> g_site_world;

// Hands out a copy of the pointer, so a caller asleep in one World keeps it alive while another is
// installed.
std::shared_ptr<const World> site_world() {
  std::lock_guard guard(g_site_world_lock);
  if (!g_site_world) g_site_world = std::make_shared<const World>(real_world());
  return g_site_world;
}

// The site pacers' world: each reading goes to the world installed at that moment.
World delegating_world() {
  World world;
  world.clock = [] { return site_world()->clock(); };
  world.sleep = [](double seconds) { site_world()->sleep(seconds); };
  world.uniform = [] { return site_world()->uniform(); };
  return world;
}

}  // namespace

bool is_refusal(const std::exception& error) {
  if (const auto* request = dynamic_cast<const RequestError*>(&error)) {
    // Zero counts as no status. The first other value decides alone, so a 404 whose message holds
    // "429" is no refusal.
    for (const auto& status : {request->status_code, request->code, request->response_status}) {
      if (status && *status != 0) return refusal_status(*status);
    }
  }
  const std::string message = base::text::lower(error.what());
  return std::any_of(kRefusalWords.begin(), kRefusalWords.end(),
                     [&](std::string_view word) { return message.find(word) != std::string::npos; });
}

World real_world() {
  World world;
  world.clock = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  world.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  world.uniform = [] {
    static std::mutex generator_lock;
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard guard(generator_lock);
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
  };
  return world;
}

Pacer::Pacer(double interval, double max_interval, double jitter, World world)
    : base_(interval), max_(max_interval), jitter_(jitter), world_(std::move(world)), interval_(interval) {}

// The lock is held through the sleep, so callers queue and measure from the start just before
// theirs. With interval 1.2, jitter 0.25 and a draw of 0.5 the gap is 1.35 s; 0.4 s after the last
// start, 0.95 s are left to sleep.
void Pacer::wait_turn() {
  std::lock_guard guard(lock_);
  if (last_) {
    const double gap = interval_.load() * (1.0 + world_.uniform() * jitter_);
    const double wait = *last_ + gap - world_.clock();
    if (wait > 0) world_.sleep(wait);
  }
  last_ = world_.clock();
}

void Pacer::slow_down() { interval_.store(std::min(max_, interval_.load() * kSlowDownFactor)); }

// With base 1.2, an interval doubled to 2.4 goes through 1.92, 1.536 and 1.2288, then stops at
// 1.2.
void Pacer::recover() { interval_.store(std::max(base_, interval_.load() * kRecoveryFactor)); }

void install_site_world(World world) {
  auto installed = std::make_shared<const World>(std::move(world));
  std::lock_guard guard(g_site_world_lock);
  g_site_world = std::move(installed);
}

// The map is const once built, so lookups need no lock, and the returned reference stays valid
// until the program's static objects are destroyed.
Pacer& pacer(std::string_view site) {
  // Built once, never reset: every request of the process to one site shares its pace.
  static const auto pacers = [] {
    std::map<std::string, std::unique_ptr<Pacer>, std::less<>> map;
    for (const auto& [name, base] : std::initializer_list<std::pair<const char*, double>>{
             {"beatport", 1.2},
             {"deezer", 0.25},
             {"itunes", 3.0},
             {"musicbrainz", 1.1},
             {"youtube", 1.5},
             {"soundcloud", 0.8},
             {"shazam", 1.5},
             {"traxsource", 1.5},
             {"discogs", 2.6}}) {
      map.emplace(name, std::make_unique<Pacer>(base, kMaxIntervalSeconds, kJitter, delegating_world()));
    }
    return map;
  }();
  const auto found = pacers.find(site);
  if (found == pacers.end()) throw std::out_of_range("pacer inconnu : " + std::string(site));
  return *found->second;
}

}  // namespace tessera::pacing
