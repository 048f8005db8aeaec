// A scripted Shazam client for the tests: each file path has a queue of outcomes (an
// answer or a failure after a delay on the loop's clock); a path without a script answers
// no match at once. Every call is recorded with its path and the loop time it started.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessera/recognition/shazam.hpp"

namespace testing_support {

struct ShazamOutcome {
  double delay = 0;                  // seconds on the loop's clock before the outcome
  nlohmann::json answer = nlohmann::json::object();
  std::optional<std::string> error;  // a failure with this text instead of the answer
};

inline ShazamOutcome match(const std::string& key, const std::string& title = "T", const std::string& artist = "A",
                           double delay = 0) {
  return {delay, {{"track", {{"key", key}, {"title", title}, {"subtitle", artist}}}}, std::nullopt};
}
inline ShazamOutcome failure(const std::string& text = "réseau coupé", double delay = 0) {
  return {delay, nlohmann::json::object(), text};
}
inline ShazamOutcome nothing(double delay = 0) { return {delay, nlohmann::json::object(), std::nullopt}; }

class FakeShazam : public tessera::recognition::ShazamClient {
 public:
  struct Call {
    std::string path;
    double at;
  };
  std::map<std::string, std::deque<ShazamOutcome>> script;
  std::vector<Call> calls;
  // An outcome for paths whose script is empty.
  std::optional<ShazamOutcome> fallback;

  tessera::recognition::async::Task<nlohmann::json> recognize(std::string path) override {
    namespace async = tessera::recognition::async;
    calls.push_back({path, async::current_loop()->now()});
    ShazamOutcome outcome = fallback.value_or(nothing());
    auto& queue = script[path];
    if (!queue.empty()) {
      outcome = queue.front();
      queue.pop_front();
    }
    if (outcome.delay > 0) co_await async::sleep(outcome.delay);
    if (outcome.error) throw std::runtime_error(*outcome.error);
    co_return outcome.answer;
  }

  std::size_t calls_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.path == path ? 1u : 0u;
    return n;
  }
};

}  // namespace testing_support
