// Sends a fixed set of requests to every route of the web application, on a synthetic
// library, and writes each answer as one JSON line: the request (method, path, query,
// body), then the answer's status, content type, headers and body. Two runs of the same
// commit on the same library give the same lines once tools/replay_routes.py has masked
// what varies by itself (times, drawn ids, the run's folders); comparing the lines of two
// commits shows whether a change moved any answer.
//
// The program runs in the environment tools/replay_routes.py prepares (its own HOME,
// XDG folders and TMPDIR, no program on PATH, every proxy pointed at a closed port): a
// route that would reach the network or start a program fails at once instead.
//
// The requests, in this order: every GET route plainly and with a query; every route
// taking another method with no body, an empty JSON object, a JSON object naming the
// library's first track and playlist, and a body that is no JSON; then every GET route
// again, to see what the writes left. Rule parts (<name>, <int:name>) take the first
// track's id and, in a second request, an id no library holds.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "support/rekordbox_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using nlohmann::json;

// The longest wait for one piece of a streamed answer; a stream that waits for events
// that never come is cut there (and said so in the line).
constexpr auto kPullWait = std::chrono::seconds(5);
// The most bytes of a streamed answer kept.
constexpr std::size_t kStreamBytes = 1 << 20;

struct Ids {
  std::string track = "1";
  std::string playlist = "1";
};

// The library of `shape` under HOME, where the application looks first.
Ids make_library(const std::string& shape, const fs::path& home) {
  Ids ids;
  if (shape == "none") return ids;
  const fs::path folder = home / "Library" / "Pioneer" / "rekordbox";
  fs::create_directories(folder);
  rb::GenerateOptions options;
  if (shape == "small") {
    options.seed = 1;
  } else if (shape == "awkward") {
    options.seed = 7;
    options.tracks = 40;
    options.playlists = 10;
    options.folders = 3;
    options.entries = 120;
    options.deleted_rows = true;
    options.smart_playlists = true;
    options.special_playlists = true;
    options.history_breaks = true;
    options.streaming_tracks = true;
    options.missing_files = true;
    options.parent_loop = true;
    options.wal_side_file = true;
    options.cues_per_track = 2;
    options.analysis_files = true;
    options.broken_analysis = true;
    options.duplicate_percent = 10;
    options.event_playlists = 2;
  } else if (shape == "large") {
    options.seed = 3;
    options.tracks = 400;
    options.playlists = 40;
    options.folders = 6;
    options.entries = 1500;
    options.histories = 6;
    options.text_play_counts = false;
    options.duplicate_percent = 5;
    options.event_playlists = 3;
    options.missing_files = true;
  } else {
    throw std::invalid_argument("unknown library shape: " + shape);
  }
  const auto made = rb::generate_library(folder, options);
  if (!made.track_ids.empty()) ids.track = made.track_ids.front();
  if (!made.playlist_ids.empty()) ids.playlist = made.playlist_ids.front();
  return ids;
}

// `rule` with each <...> part replaced by `value`.
std::string fill(const std::string& rule, const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < rule.size();) {
    if (rule[i] == '<') {
      const auto end = rule.find('>', i);
      if (end != std::string::npos) {
        out += value;
        i = end + 1;
        continue;
      }
    }
    out += rule[i++];
  }
  return out;
}

// The body of a streamed answer, pulled until its end, kStreamBytes or a piece that does
// not come within kPullWait. The puller runs on a thread of its own that is left behind
// when it blocks (the process ends with _exit).
std::string drain(web::Response::Puller puller, bool& cut) {
  auto shared = std::make_shared<web::Response::Puller>(std::move(puller));
  std::string out;
  cut = false;
  while (out.size() < kStreamBytes) {
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = promise->get_future();
    std::thread([shared, promise] {
      try {
        promise->set_value((*shared)());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    }).detach();
    if (future.wait_for(kPullWait) != std::future_status::ready) {
      cut = true;
      return out;
    }
    std::optional<std::string> piece;
    try {
      piece = future.get();
    } catch (const std::exception& e) {
      return out + "<stream threw: " + e.what() + ">";
    }
    if (!piece) return out;
    out += *piece;
  }
  cut = true;
  return out;
}

struct Replay {
  const app::WebApp& web;
  std::string token;
  std::ofstream& out;
  int count = 0;

  void send(const std::string& method, const std::string& path, const std::multimap<std::string, std::string>& args,
            const std::string& kind, const std::string& body, const std::string& content_type) {
    web::Request request;
    request.method = method;
    request.path = path;
    request.args = args;
    request.body = body;
    request.local_port = 5000;
    request.remote_addr = "127.0.0.1";
    request.headers.emplace("Host", "127.0.0.1:5000");
    request.headers.emplace("Cookie", "mb_jeton=" + token);
    if (!content_type.empty()) request.headers.emplace("Content-Type", content_type);
    json line;
    line["n"] = ++count;
    line["method"] = method;
    line["path"] = path;
    line["args"] = json(args);
    line["body_kind"] = kind;
    const auto began = std::chrono::steady_clock::now();
    try {
      web::Response response = web.application().handle(request);
      line["status"] = response.status;
      line["content_type"] = response.content_type;
      json headers = json::array();
      for (const auto& [name, value] : response.headers) headers.push_back({name, value});
      line["headers"] = headers;
      if (response.stream) {
        bool cut = false;
        line["body"] = drain(std::move(response.stream), cut);
        if (cut) line["stream_cut"] = true;
      } else if (!response.file.empty()) {
        std::error_code ec;
        line["file"] = response.file.string();
        line["file_size"] = fs::file_size(response.file, ec);
      } else {
        line["body"] = response.body;
      }
    } catch (const std::exception& e) {
      line["threw"] = e.what();
    }
    out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    out.flush();
    // Slow answers are named on the side, never in the lines compared.
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (took > 1.0) std::cerr << method << ' ' << path << ": " << took << " s\n";
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Replays a fixed set of requests over every route of the web application."};
  std::string edition = "perso";
  std::string shape = "small";
  fs::path root;
  fs::path output;
  cli.add_option("--edition", edition, "perso or publique");
  cli.add_option("--library", shape, "none, small, awkward or large");
  cli.add_option("--root", root, "an empty folder for the application's root")->required();
  cli.add_option("--output", output, "the file of answer lines")->required();
  CLI11_PARSE(cli, argc, argv);

  const char* home_variable = std::getenv("HOME");
  if (home_variable == nullptr) {
    std::cerr << "HOME must be set (tools/replay_routes.py sets it)\n";
    return 2;
  }
  const Ids ids = make_library(shape, home_variable);

  fs::create_directories(root / "static");
  std::ofstream(root / "static/index.html") << "<html><head><title>Mira Bel (By Tindercastle)</title></head><body></body></html>";
  std::ofstream(root / "static/reprise.html") << "<p>reprise</p>";
  app::Options options;
  options.edition = edition;
  options.root = root;
  options.mix.library_root = root / "memoire";
  // The account's restart would exec this program again, and the replay would begin anew
  // with its answers file emptied, as many times as it reaches that route.
  options.relancer = [] { std::cerr << "restart asked\n"; };
  auto web = app::build_app(std::move(options));
  std::ofstream out(output);
  Replay replay{*web, web->activer_garde(), out};

  const auto routes = web->application().routes();
  const std::multimap<std::string, std::string> no_args;
  const std::multimap<std::string, std::string> query{{"q", "a"}, {"limit", "2"}, {"page", "1"},
                                                      {"id", ids.track}, {"playlist_id", ids.playlist}};
  const json named = {{"id", ids.track},          {"track_id", ids.track}, {"ids", {ids.track}},
                      {"track_ids", {ids.track}}, {"playlist_id", ids.playlist}, {"query", "a"}};
  const auto paths_of = [&](const std::string& rule) {
    if (rule.find('<') == std::string::npos) return std::vector<std::string>{rule};
    return std::vector<std::string>{fill(rule, ids.track), fill(rule, "999999")};
  };
  const auto gets = [&] {
    for (const auto& route : routes) {
      for (const auto& method : route.methods) {
        if (method != "GET") continue;
        for (const auto& path : paths_of(route.rule)) {
          replay.send(method, path, no_args, "none", "", "");
          replay.send(method, path, query, "none", "", "");
        }
      }
    }
  };
  gets();
  for (const auto& route : routes) {
    for (const auto& method : route.methods) {
      if (method == "GET" || method == "HEAD" || method == "OPTIONS") continue;
      for (const auto& path : paths_of(route.rule)) {
        replay.send(method, path, no_args, "none", "", "");
        replay.send(method, path, no_args, "empty", "{}", "application/json");
        replay.send(method, path, no_args, "named", named.dump(), "application/json");
        replay.send(method, path, no_args, "garbage", "pas du json", "text/plain");
      }
    }
  }
  gets();
  out.close();
  std::cout << replay.count << " requests\n";
  std::fflush(stdout);
  // Threads of cut streams may still block; no destructor waits for them.
  ::_exit(0);
}
