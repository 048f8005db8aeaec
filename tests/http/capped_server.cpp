// A server in a process of its own, under a limit of open descriptors the test chooses,
// for the test of the connection cap the server takes from that limit:
//   capped_server <soft limit> <hard limit> [hold [<connection cap>]]
// It sets its limit, serves GET /ping ("pong") on 127.0.0.1 with the program's own
// server limits (or the connection cap given) (but for the wait for a header, long enough that only the cap closes a
// kept connection, however slowly the machine runs) and prints the port on a line. Then it answers commands read from its
// input, one a line, each with a line "<live> <idle>" (the connections the server holds,
// and those of them waiting for a request):
//   table     at once
//   settled N once the server holds N connections, each waiting for a request (after 20
//             seconds all the same: the bound only ends a failing test)
//   reached N once the server holds N connections or more, waiting or not (same bound)
// With "hold", every batch of connections the acceptor hands over (those taken in, those
// let go to make room) is held back, so that none of those chosen to make room leaves;
// two more commands then:
//   release   runs the batches held and the next ones at once
//   tried     answers a single number instead: the most connections the server held when
//             its acceptor went to take one more from the listen queue (-1: never)
// It stops at the end of its input. Exit status: 0 stopped, 2 the limit could not be
// set or the server could not start, 64 bad arguments.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/web.hpp"
#include "support/held_batches.hpp"

namespace {

std::string line_of(const web::Server::Table& table) {
  return std::to_string(table.live) + " " + std::to_string(table.idle);
}

using testing_support::HeldBatches;

// Polls the server's table until `done` holds (after 20 seconds all the same: the bound
// only ends a failing test).
template <typename Done>
web::Server::Table wait_until(const web::Server& server, Done done) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done(server.table()) && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server.table();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5 || (argc > 3 && std::string(argv[3]) != "hold")) {
    std::fprintf(stderr, "usage: capped_server <soft limit> <hard limit> [hold [<connection cap>]]\n");
    return 64;
  }
  const bool hold = argc > 3;
  web::ServerLimits limits;
  rlimit limit{};
  try {
    limit.rlim_cur = std::stoul(argv[1]);
    limit.rlim_max = std::stoul(argv[2]);
    if (argc == 5) limits.max_connections = std::stoul(argv[4]);
  } catch (const std::exception&) {
    return 64;
  }
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::perror("setrlimit");
    return 2;
  }
  web::Application app("capped");
  app.route("/ping", {"GET"}, "ping", [](web::Request&) { return web::Response::text("pong", "text/plain"); });
  try {
    limits.header_timeout = std::chrono::minutes(10);
    // Declared before the server, so that its hook stays valid until the server's end.
    HeldBatches batches;
    web::Server server(app, limits);
    std::atomic<long long> tried{-1};
    if (hold) {
      server.on_batch(batches.hook());
      // Only the acceptor adds to the table, and nothing leaves it while batches are held:
      // the table read here is the one the acceptor just counted.
      server.on_accept([&server, &tried] {
        const auto live = static_cast<long long>(server.table().live);
        long long seen = tried.load();
        while (live > seen && !tried.compare_exchange_weak(seen, live)) {
        }
      });
    }
    const int port = server.bind("127.0.0.1", 0);
    server.start();
    std::cout << port << std::endl;
    std::string command;
    while (std::cin >> command) {
      if (command == "table") {
        std::cout << line_of(server.table()) << std::endl;
      } else if (command == "settled") {
        std::size_t wanted = 0;
        std::cin >> wanted;
        const auto settled = [wanted](const web::Server::Table& now) {
          return now.live == wanted && now.idle == wanted;
        };
        std::cout << line_of(wait_until(server, settled)) << std::endl;
      } else if (command == "reached") {
        std::size_t wanted = 0;
        std::cin >> wanted;
        const auto reached = [wanted](const web::Server::Table& now) { return now.live >= wanted; };
        std::cout << line_of(wait_until(server, reached)) << std::endl;
      } else if (hold && command == "release") {
        batches.release_all();
        std::cout << line_of(server.table()) << std::endl;
      } else if (hold && command == "tried") {
        std::cout << tried.load() << std::endl;
      } else {
        std::cout << "?" << std::endl;
      }
    }
    // What is still held runs while the server lives, as its hook requires.
    batches.release_all();
    server.stop();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
  return 0;
}
