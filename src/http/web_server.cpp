// The network side of the HTTP layer, over cpp-httplib. Every request goes to
// Application::handle through one catch-all route per method, so routing, the guard
// and the error handlers behave the same with or without a socket.
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "http/web.hpp"

namespace web {
namespace {

// How long stop() waits for request threads before giving up on them.
constexpr auto kStopWait = std::chrono::seconds(8);
// An idle kept-alive connection holds a thread; it is closed after this long.
constexpr time_t kKeepAliveSeconds = 3;
// Routes take small JSON bodies; anything larger is refused with 413.
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

// Set when our dispatcher produced the answer, so the library's error hook leaves it.
thread_local bool t_dispatched = false;

struct Counter {
  std::mutex mutex;
  std::condition_variable idle;
  int active = 0;
};

// One detached thread per connection: a long stream never waits for a free worker.
// The counter outlives the queue, since a thread may finish after stop() gave up.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<Counter> counter) : counter_(std::move(counter)) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(counter_->mutex);
      ++counter_->active;
    }
    auto counter = counter_;
    try {
      std::thread([counter, fn = std::move(fn)] {
        try {
          fn();
        } catch (...) {
        }
        std::lock_guard lock(counter->mutex);
        if (--counter->active == 0) counter->idle.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the connection is dropped rather than left hanging.
      std::lock_guard lock(counter_->mutex);
      if (--counter_->active == 0) counter_->idle.notify_all();
    }
  }

  void shutdown() override {
    std::unique_lock lock(counter_->mutex);
    counter_->idle.wait_for(lock, kStopWait, [&] { return counter_->active == 0; });
  }

 private:
  std::shared_ptr<Counter> counter_;
};

Request to_request(const httplib::Request& in) {
  Request r;
  r.method = in.method;
  r.path = in.path;
  r.body = in.body;
  r.remote_addr = in.remote_addr;
  for (const auto& [k, v] : in.headers) r.headers.emplace(k, v);
  for (const auto& [k, v] : in.params) r.args.emplace(k, v);
  return r;
}

void to_response(Response&& in, httplib::Response& out, const std::atomic<bool>& stopping) {
  out.status = in.status;
  for (const auto& [k, v] : in.headers) out.set_header(k, v);
  if (in.stream) {
    auto puller = std::make_shared<Response::Puller>(std::move(in.stream));
    out.set_chunked_content_provider(in.content_type, [puller, &stopping](std::size_t, httplib::DataSink& sink) {
      if (stopping.load()) {
        sink.done();
        return true;
      }
      auto piece = (*puller)();
      if (!piece) {
        sink.done();
        return true;
      }
      return piece->empty() || sink.write(piece->data(), piece->size());
    });
    return;
  }
  if (!in.file.empty()) {
    FILE* f = std::fopen(in.file.c_str(), "rb");
    struct stat st {};
    if (!f || ::fstat(fileno(f), &st) != 0) {
      if (f) std::fclose(f);
      out.status = 404;
      out.set_content("", "text/plain");
      return;
    }
    auto file = std::shared_ptr<FILE>(f, std::fclose);
    // Left unset, the library answers 206 when it serves a byte range of the file.
    if (in.status == 200) out.status = -1;
    out.set_content_provider(
        static_cast<std::size_t>(st.st_size), in.content_type,
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          char buf[65536];
          while (length > 0) {
            const std::size_t want = std::min(length, sizeof buf);
            const ssize_t got = ::pread(fileno(file.get()), buf, want, static_cast<off_t>(offset));
            if (got <= 0) return false;
            if (!sink.write(buf, static_cast<std::size_t>(got))) return false;
            offset += static_cast<std::size_t>(got);
            length -= static_cast<std::size_t>(got);
          }
          return true;
        });
    return;
  }
  out.set_content(std::move(in.body), in.content_type);
}

}  // namespace

struct Server::Impl {
  const Application& app;
  httplib::Server http;
  std::thread thread;
  std::function<void()> on_stop;
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  std::once_flag stopped;

  explicit Impl(const Application& a) : app(a) {}
};

Server::Server(const Application& app) : impl_(std::make_unique<Impl>(app)) {
  auto& http = impl_->http;
  auto counter = impl_->counter;
  http.new_task_queue = [counter] { return new ThreadPerConnection(counter); };
  http.set_keep_alive_timeout(kKeepAliveSeconds);
  http.set_payload_max_length(kMaxBodyBytes);
  http.set_tcp_nodelay(true);

  const Application* application = &app;
  auto dispatch = [this, application](const httplib::Request& req, httplib::Response& res) {
    Request request = to_request(req);
    to_response(application->handle(request), res, stopping_);
    t_dispatched = true;
  };
  http.Get(".*", dispatch);
  http.Post(".*", dispatch);
  http.Put(".*", dispatch);
  http.Patch(".*", dispatch);
  http.Delete(".*", dispatch);
  http.Options(".*", dispatch);
  // Errors the library raises by itself (malformed request, body too large) get the
  // same answers as ours.
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [this, application](const httplib::Request& req, httplib::Response& res) {
    if (t_dispatched) return httplib::Server::HandlerResponse::Unhandled;
    Request request = to_request(req);
    to_response(application->error_answer(request, HttpError(res.status)), res, stopping_);
    return httplib::Server::HandlerResponse::Handled;
  }));
  http.set_logger([](const httplib::Request&, const httplib::Response&) { t_dispatched = false; });
}

Server::~Server() {
  stop();
}

int Server::bind(const std::string& host, int port) {
  int bound = port;
  if (port == 0) {
    bound = impl_->http.bind_to_any_port(host);
  } else if (!impl_->http.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) throw std::runtime_error("Impossible d'écouter sur " + host + ":" + std::to_string(port));
  port_ = bound;
  return bound;
}

void Server::serve() { impl_->http.listen_after_bind(); }

void Server::start() {
  impl_->thread = std::thread([this] { serve(); });
  // The listening socket is bound already; wait until the accept loop runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!impl_->http.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Server::on_stop(std::function<void()> hook) { impl_->on_stop = std::move(hook); }

void Server::stop() {
  std::call_once(impl_->stopped, [this] {
    stopping_ = true;
    if (impl_->on_stop) impl_->on_stop();
    impl_->http.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
  });
}

}  // namespace web
