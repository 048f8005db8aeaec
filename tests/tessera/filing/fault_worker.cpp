// A measurement worker that misbehaves on purpose, for the pool's fault tests: the real
// worker loop, which crashes, hangs, fails or is slow on the chunk holding a given track id.
//   fault_worker --worker fiabilite (--crash-on|--hang-on|--fail-on|--tell-policy-on
//                                   |--ready-on|--garble-on) <track id>
//   fault_worker --worker fiabilite --held-on <track id> <file>
// (--tell-policy-on fails the chunk with its thread's scheduling policy as the message;
// --ready-on answers with a frame out of place, a ready one, and --garble-on with an answer
// that does not decode, both then hanging; --held-on answers once <file> exists.)
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tessera/filing/rangement_fiabilite.hpp"

namespace {

// Writes one frame as the channel carries it: its type, the payload's length (8 bytes, in
// the machine's order) and the payload; then waits to be killed.
[[noreturn]] void answer_amiss(char type, const std::string& payload) {
  std::string frame(1 + sizeof(std::uint64_t), type);
  const std::uint64_t n = payload.size();
  std::memcpy(frame.data() + 1, &n, sizeof n);
  frame += payload;
  if (::write(tessera::rangement::kWorkerChannelFd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
    std::_Exit(3);
  }
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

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
        if (mode == "--held-on") {
          while (argc < 6 || ::access(argv[5], F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (mode == "--fail-on") throw std::runtime_error("prédiction impossible pour " + id);
        if (mode == "--ready-on") answer_amiss('R', "prédiction impossible");
        if (mode == "--garble-on") answer_amiss('A', "x");
        if (mode == "--tell-policy-on") throw std::runtime_error("ordonnancement " + std::to_string(::sched_getscheduler(0)));
      });
}
