// A server in a process of its own, under a limit of open descriptors the test chooses,
// for the test of the connection cap the server takes from that limit:
//   capped_server <soft limit> <hard limit>
// It sets its limit, serves GET /ping ("pong") on 127.0.0.1 with the program's own
// server limits (but for the wait for a header, long enough that only the cap closes a
// kept connection, however slowly the machine runs) and prints the port on a line. Then it answers commands read from its
// input, one a line, each with a line "<live> <idle>" (the connections the server holds,
// and those of them waiting for a request):
//   table     at once
//   settled N once the server holds N connections, each waiting for a request (after 20
//             seconds all the same: the bound only ends a failing test)
// It stops at the end of its input. Exit status: 0 stopped, 2 the limit could not be
// set or the server could not start, 64 bad arguments.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "http/web.hpp"

namespace {

std::string line_of(const web::Server::Table& table) {
  return std::to_string(table.live) + " " + std::to_string(table.idle);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: capped_server <soft limit> <hard limit>\n");
    return 64;
  }
  rlimit limit{};
  try {
    limit.rlim_cur = std::stoul(argv[1]);
    limit.rlim_max = std::stoul(argv[2]);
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
    web::ServerLimits limits;
    limits.header_timeout = std::chrono::minutes(10);
    web::Server server(app, limits);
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
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const auto settled = [&] {
          const auto now = server.table();
          return now.live == wanted && now.idle == wanted;
        };
        while (!settled() && std::chrono::steady_clock::now() < bound) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::cout << line_of(server.table()) << std::endl;
      } else {
        std::cout << "?" << std::endl;
      }
    }
    server.stop();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
  return 0;
}
