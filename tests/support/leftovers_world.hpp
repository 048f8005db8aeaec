// A process table that the test writes: the processes it declares running, by number and
// start, and nothing else. The host part is, by default, the one this machine's writers put
// in their marks, so that temporaries made by real writers (this process, its children) are
// judged by it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/leftovers.hpp"

namespace testing_support {

struct LeftoversWorld : base::leftovers::World {
  std::string host_part = base::leftovers::parse_mark(base::leftovers::own_mark())->host;
  std::map<long, std::uint64_t> running;  // number -> start
  bool broken = false;                    // the table cannot tell

  std::string host() const override {
    if (broken) throw std::runtime_error("table unreadable");
    return host_part;
  }
  std::optional<std::uint64_t> start_of(long pid) const override {
    if (broken) throw std::runtime_error("table unreadable");
    const auto it = running.find(pid);
    if (it == running.end()) return std::nullopt;
    return it->second;
  }
  // Declares the writer of `mark` running (this process: own_mark()).
  void run(const std::string& mark) {
    const auto writer = base::leftovers::parse_mark(mark);
    if (!writer) throw std::invalid_argument("no mark: " + mark);
    running[writer->pid] = writer->start;
  }
};

}  // namespace testing_support
