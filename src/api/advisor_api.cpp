#include "api/advisor_api.hpp"

#include <nlohmann/json.hpp>

#include <cxxabi.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "api/rekordbox_api.hpp"
#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "services/filing_settings.hpp"

namespace api {

std::filesystem::path IGNORED_FILE() { return base::paths::app_support_dir() / "advisor-ignored.json"; }

namespace {

namespace fs = std::filesystem;
namespace advisor = tessera::advisor;
using nlohmann::ordered_json;

// The short name of an exception's type ("runtime_error", "Mismatch").
std::string type_name(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

class Service {
 public:
  explicit Service(advisor_api::World world) : world_(std::move(world)) {}
  ~Service() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
      woken_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void start() {
    {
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

  void refresh() {
    start();
    {
      std::lock_guard<std::mutex> guard(lock_);
      wanted_ = true;
      woken_ = true;
    }
    wake_.notify_all();
  }

  ordered_json overview() {
    start();
    const auto ignored = read_ignored();
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<advisor::Card> shown;
    for (const auto& card : advice_) {
      if (ignored.count(card.id) == 0) shown.push_back(card);
    }
    ordered_json cards = ordered_json::array();
    for (const auto& card : shown) cards.push_back(advisor::to_json(card));
    ordered_json counts = ordered_json::array();
    for (const auto& e : advisor::summary(shown)) {
      counts.push_back(ordered_json{{"rule", e.rule}, {"label", e.label}, {"count", e.count}, {"severity", e.severity}});
    }
    return ordered_json{{"advice", cards},     {"summary", counts}, {"computed_at", computed_at_},
                        {"busy", busy_},       {"error", error_},   {"ignored", ignored.size()},
                        {"fresh", signature_ == signature_now()}};
  }

  std::size_t ignore(const std::string& id) {
    std::lock_guard<std::mutex> guard(file_lock_);
    auto ids = read_ignored();
    ids.insert(id);
    save_ignored(ids);
    return ids.size();
  }

  void unignore() {
    std::lock_guard<std::mutex> guard(file_lock_);
    save_ignored({});
  }

 private:
  std::string signature_now() const { return tessera::rekordbox::signature_text(world_.insights.database()); }

  void loop() {
    while (true) {
      {
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait_for(guard, std::chrono::duration<double>(world_.poll_seconds), [this] { return woken_; });
        woken_ = false;
        if (stopping_) return;
        // The first check after the start always computes, whatever the clock says.
        const bool stale =
            !ran_ || wanted_ || signature_ != signature_now() || world_.insights.now() - computed_at_ > REFRESH_SECONDS;
        ran_ = true;
        wanted_ = false;
        if (!stale) continue;
      }
      refresh_now();
    }
  }

  void refresh_now() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      busy_ = true;
    }
    std::string signature;
    try {
      signature = signature_now();
      auto cards = compute();
      std::lock_guard<std::mutex> guard(lock_);
      signature_ = signature;
      advice_ = std::move(cards);
      computed_at_ = world_.insights.now();
      error_.clear();
      busy_ = false;
    } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
      std::lock_guard<std::mutex> guard(lock_);
      error_ = e.what();
      computed_at_ = world_.insights.now();
      busy_ = false;
    } catch (const std::exception& e) {
      base::logging::get("advisor_api")->error("conseiller : passage en échec ({}: {})", type_name(e), e.what());
      std::lock_guard<std::mutex> guard(lock_);
      error_ = "Le conseiller a échoué : " + type_name(e);
      computed_at_ = world_.insights.now();
      busy_ = false;
    }
  }

  std::vector<advisor::Card> compute() {
    const auto library = world_.insights.library();
    const auto events = services::event_playlists(*library);
    std::set<std::string> sorting = services::target_playlists(*library, world_.insights.excluded());
    for (const auto& id : events) sorting.erase(id);
    std::shared_ptr<const tessera::anlz::SoundIndex> sound;
    try {
      sound = world_.insights.sound(*library);
    } catch (const std::exception&) {
      sound = nullptr;  // the advice goes on without sound
    }
    return world_.advise(*library, sorting, events, world_.insights.today(), world_.insights.exists, sound.get());
  }

  std::set<std::string> read_ignored() const {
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

  void save_ignored(const std::set<std::string>& ids) const {
    const ordered_json array(ids);
    base::jsontext::Style style = base::jsontext::stored_utf8();
    base::fsutil::write_atomically(world_.ignored(), base::jsontext::dump(array, style));
  }

  const advisor_api::World world_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool woken_ = false;
  bool stopping_ = false;
  std::thread thread_;
  // The state the routes answer from. The signature is the text of the last successful
  // computation's, "null" for none: an absent library then counts as unchanged.
  std::string signature_ = "null";
  std::vector<advisor::Card> advice_;
  double computed_at_ = 0.0;
  std::string error_;
  bool busy_ = false;
  bool wanted_ = false;
  bool ran_ = false;  // the loop made its first check
  std::mutex file_lock_;
};

web::Response overview(Service& service, web::Request&) { return web::Response::json(service.overview()); }

web::Response refresh(Service& service, web::Request&) {
  service.refresh();
  return web::Response::json(ordered_json{{"queued", true}});
}

web::Response ignore(Service& service, web::Request& req) {
  const ordered_json body = insights::lenient_body(req);
  const auto id = body.is_object() ? body.find("id") : body.end();
  if (!body.is_object() || id == body.end() || !id->is_string() || id->get<std::string>().empty()) {
    return web::Response::error(400, kUnknownAdvice);
  }
  return web::Response::json(ordered_json{{"ignored", service.ignore(id->get<std::string>())}});
}

web::Response unignore(Service& service, web::Request&) {
  service.unignore();
  return web::Response::json(ordered_json{{"ignored", 0}});
}

}  // namespace

web::RouteGroup advisor_bp(advisor_api::World world) {
  world.insights = insights::completed(std::move(world.insights));
  if (!world.advise) {
    world.advise = [](const Library& library, const std::set<std::string>& sorting, const std::set<std::string>& events,
                      const std::string& today, const advisor::Exists& exists, const tessera::anlz::SoundIndex* sound) {
      return advisor::advise(library, sorting, events, today, exists, sound);
    };
  }
  if (!world.ignored) world.ignored = IGNORED_FILE;
  auto service = std::make_shared<Service>(std::move(world));
  web::RouteGroup group("advisor", "/api/advisor");
  group.get("", "overview", [service](web::Request& req) { return overview(*service, req); });
  group.post("/refresh", "refresh", [service](web::Request& req) { return refresh(*service, req); });
  group.post("/ignore", "ignore", [service](web::Request& req) { return ignore(*service, req); });
  group.post("/unignore", "unignore", [service](web::Request& req) { return unignore(*service, req); });
  return group;
}

}  // namespace api
