/*
 * Decides whether a program runs by matching name prefixes against the process list that
 * SystemFacts supplies. Prefixes and process names are both lower-cased, and names also lose their
 * extension, so letter case and a suffix such as ".exe" do not matter. Nothing is kept between
 * calls.
 */
#include "zadidevi/processes.hpp"

#include "base/text.hpp"

namespace zadidevi::processes {

std::string comparable_name(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > start) {
    // Leading dots do not make a stem: ".profile" keeps its dot.
    const std::string_view stem = name.substr(start, dot - start);
    if (stem.find_first_not_of('.') != std::string_view::npos) name = name.substr(0, dot);
  }
  return base::text::lower(name);
}

bool running(const std::vector<std::string>& prefixes, const SystemFacts& facts) {
  std::vector<std::string> lowered;
  for (const auto& p : prefixes) lowered.push_back(base::text::lower(p));
  for (const auto& process : facts.processes()) {
    const std::string name = comparable_name(process.name.value_or(""));
    for (const auto& p : lowered) {
      // An empty prefix would match whatever process comes first, even a nameless one.
      if (name.compare(0, p.size(), p) == 0) return true;
    }
  }
  return false;
}

bool mixxx_running(const SystemFacts& facts) { return running({std::string(kMixxxPrefix)}, facts); }
bool serato_running(const SystemFacts& facts) { return running({std::string(kSeratoPrefix)}, facts); }

}  // namespace zadidevi::processes
