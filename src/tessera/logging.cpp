/*
 * Hands out named loggers that write into one shared fan-out sink. Because a logger holds that
 * sink and not the outputs behind it, an output added by setup or add_sink also reaches loggers
 * handed out earlier. The registry's mutex guards the logger map and the set-up flag; the fan-out
 * sink has its own lock, so outputs are added and removed without the registry's.
 */
#include "tessera/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <unordered_map>

namespace tessera::logging {
namespace {

// Level names as the log has always written them: upper case, WARNING in full.
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "DEBUG"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: name = "NOTSET"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // pattern_formatter copies its custom flags through clone when it is itself cloned, so this must
  // return the same type.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  bool set_up = false;
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: detached threads may log at exit
  return *r;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flag is added before set_pattern, which compiles the pattern and looks custom flags up at
  // that moment. %e gives the three digits of milliseconds.
  f->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n %v");
  return f;
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, r.sinks);
  logger->set_level(spdlog::level::info);
  // With the level set above, info is also the lowest one let through, so a line that is written
  // is flushed at once.
  logger->flush_on(spdlog::level::info);
  r.loggers.emplace(name, logger);
  return logger;
}

void setup(const std::filesystem::path& file, bool console) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (r.set_up) return;
    // Claimed under the lock, which is released before the disk work, so get is not held up while
    // the folder and file are made.
    r.set_up = true;
  }
  std::filesystem::create_directories(file.parent_path());
  auto rotating = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), 1'000'000, 3);
  rotating->set_formatter(make_formatter());
  r.sinks->add_sink(rotating);
  if (console) {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(make_formatter());
    r.sinks->add_sink(err);
  }
  r.sinks->flush();
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(make_formatter());
  registry().sinks->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().sinks->remove_sink(sink); }

}  // namespace tessera::logging
