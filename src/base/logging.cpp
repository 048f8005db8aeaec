#include "base/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace base::logging {
namespace {

namespace fs = std::filesystem;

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
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

// spdlog's own rotating sink rotates only when a record would take the file past its size;
// the log has always rotated when a record would reach it.
class RotatingFile final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFile(fs::path file, std::size_t max_bytes, int backups)
      : file_(std::move(file)), max_bytes_(max_bytes), backups_(backups) {
    open();
    if (!out_) throw std::system_error(errno, std::generic_category(), "ouverture de " + file_.string());
  }
  ~RotatingFile() override {
    if (out_) std::fclose(out_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (backups_ > 0 && size_ > 0 && size_ + line.size() >= max_bytes_) rotate();
    if (!out_) return;
    size_ += std::fwrite(line.data(), 1, line.size(), out_);
  }
  void flush_() override {
    if (out_) std::fflush(out_);
  }

 private:
  fs::path numbered(int n) const { return fs::path(file_.string() + "." + std::to_string(n)); }

  void open() {
    out_ = std::fopen(file_.c_str(), "ab");
    size_ = 0;
    if (out_ && std::fseek(out_, 0, SEEK_END) == 0) {
      const long at = std::ftell(out_);
      if (at > 0) size_ = static_cast<std::size_t>(at);
    }
  }

  // A rename that fails leaves the files as they are and the log goes on in whatever
  // file opens: losing a rotation is better than losing records.
  void rotate() {
    std::fclose(out_);
    out_ = nullptr;
    std::error_code ec;
    for (int i = backups_ - 1; i >= 1; --i) {
      if (fs::exists(numbered(i), ec)) fs::rename(numbered(i), numbered(i + 1), ec);
    }
    fs::rename(file_, numbered(1), ec);
    open();
  }

  fs::path file_;
  std::size_t max_bytes_;
  int backups_;
  std::FILE* out_ = nullptr;
  std::size_t size_ = 0;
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
  f->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n %v");
  return f;
}

std::unique_ptr<spdlog::formatter> make_console_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelName>('*').set_pattern("%*:%n:%v");
  return f;
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, r.sinks);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  r.loggers.emplace(name, logger);
  return logger;
}

std::shared_ptr<spdlog::sinks::sink> rotating_file(const fs::path& file, std::size_t max_bytes, int backups) {
  auto sink = std::make_shared<RotatingFile>(file, max_bytes, backups);
  sink->set_formatter(make_formatter());
  return sink;
}

void setup(const fs::path& file, bool console) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (r.set_up) return;
    r.set_up = true;
  }
  std::shared_ptr<spdlog::sinks::sink> output;
  try {
    fs::create_directories(file.parent_path());
    output = rotating_file(file);
  } catch (const std::system_error&) {
    return;  // no log folder or file: no output at all, the console included
  }
  r.sinks->add_sink(output);
  if (console) {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(make_console_formatter());
    r.sinks->add_sink(err);
  }
  r.sinks->flush();
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(make_formatter());
  registry().sinks->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().sinks->remove_sink(sink); }

}  // namespace base::logging
