// A measurement worker that misbehaves on purpose, for the pool's fault tests: the real
// worker loop, which crashes, hangs, fails or is slow on the chunk holding a given track id.
//   fault_worker --worker fiabilite (--crash-on|--hang-on|--fail-on|--slow-on|--tell-policy-on) <track id>
// (--tell-policy-on fails the chunk with its thread's scheduling policy as the message.)
#include <sched.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tessera/filing/rangement_fiabilite.hpp"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string mode = argv[3];
  const std::string id = argv[4];
  return tessera::rangement::serve_worker(
      tessera::rangement::kWorkerChannelFd, [&](const std::vector<std::string>& ids) {
        bool hit = false;
        for (const auto& i : ids) hit = hit || i == id;
        if (!hit) return;
        if (mode == "--crash-on") std::raise(SIGKILL);
        if (mode == "--hang-on") {
          while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        if (mode == "--slow-on") std::this_thread::sleep_for(std::chrono::milliseconds(600));
        if (mode == "--fail-on") throw std::runtime_error("prédiction impossible pour " + id);
        if (mode == "--tell-policy-on") throw std::runtime_error("ordonnancement " + std::to_string(::sched_getscheduler(0)));
      });
}
