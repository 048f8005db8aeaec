// Captures the messages logged by any module while the object lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "base/logging.hpp"

namespace testing_support {

// Adds one sink to base::logging when constructed and removes it when destroyed; lines() returns a
// copy of what the sink gathered in between. Copying is deleted because two objects sharing a sink
// would both remove it.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { base::logging::add_sink(sink_); }
  ~LogCapture() { base::logging::remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "LOGGER: message" lines, in order.
  std::vector<std::string> lines() const {
    std::lock_guard guard(sink_->lines_lock);
    return sink_->lines;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // base_sink holds its own mutex while it calls sink_it_, but lines() never takes that one.
    // This lock lets a test copy the vector while another thread logs.
    mutable std::mutex lines_lock;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard guard(lines_lock);
      lines.push_back(std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                      std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace testing_support
