// The HTTP layer every route group is written against: requests and answers, route
// groups with a name and a URL prefix (nested groups too), endpoint names
// "group.handler", a before-request hook, HTTP-error and unexpected-exception handlers
// (a route group's own handler first), JSON answers, streamed answers, file answers
// with byte ranges and cookies. The network side lives in `Server`: connections are read
// and written by a few I/O threads, handlers run on a bounded pool of threads of their
// own (they may block: streams, long routes), limits hold while a request is read.
// `Application::handle` runs the whole dispatch without a socket.
// The HTTP library itself never appears in this header.
// Thread-safety: an Application is built on one thread, then only read; `handle`,
// `screen` and `respond` run concurrently on the request threads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// An HTTP error raised by the router, the guard or a handler. `description` is the
// text given where it was raised; empty means the standard sentence of the status.
struct HttpError : std::exception {
  explicit HttpError(int status, std::string description = {});
  const char* what() const noexcept override { return description.c_str(); }
  int status;
  std::string description;
};

// Raises HttpError.
[[noreturn]] void abort(int status, std::string description = {});

// The description of the 415 answered to a body sent with a Content-Type that is not JSON.
inline constexpr std::string_view kJsonOnlyMessage =
    "Le corps de la requête doit être envoyé en JSON (Content-Type: application/json).";

// The standard reason phrase of a status ("Not Found") and its standard sentence.
std::string_view reason_phrase(int status);
std::string_view standard_description(int status);

// Case-insensitive header names, as HTTP wants.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderLess>;

struct CompiledRule;  // a rule as the application matches it

class Request {
 public:
  // Pulls the next piece of a body the route takes as a stream; nothing at its end. Runs
  // on the handler's thread and blocks until bytes come. Throws HttpError 413 past the
  // route's body limit, 400 for a malformed (chunked) body, 408 when the body stops
  // coming or the connection ends.
  using BodyPuller = std::function<std::optional<std::string>()>;

  std::string method;       // "GET", "POST"... as sent
  std::string path;         // percent-decoded, without the query
  std::string body;         // empty when body_stream is set
  // Set by a Server for a route that takes its body as a stream (BodyMode::kStream);
  // the handler then reads the body through it as it arrives, and `body` stays empty.
  BodyPuller body_stream;
  std::string remote_addr;
  int local_port = 0;       // the server's port the request came in on; 0 without a socket
  Headers headers;
  std::multimap<std::string, std::string> args;   // the query's parameters
  std::map<std::string, std::string> view_args;   // the rule's <name> parts
  std::string endpoint;     // the matched route's endpoint name; empty when none matched
  std::string group;        // the matched route's group name; empty for the application's own

  // The first value of a header, or the empty text.
  std::string header(std::string_view name) const;
  // The body piece by piece: through body_stream when set, else the whole of `body` at
  // the first call (taken from it). Nothing once the body is read. Throws as body_stream.
  std::optional<std::string> read_body();
  // The first value of a query parameter, or nothing.
  std::optional<std::string> arg(std::string_view name) const;
  // The value of a cookie of the Cookie header, or nothing.
  std::optional<std::string> cookie(std::string_view name) const;
  // A <name> part of the matched rule; throws std::out_of_range when absent.
  const std::string& view_arg(std::string_view name) const;
  // The body parsed as JSON. An empty body gives null; a body that is not JSON (nested
  // deeper than base::jsontext::kMaxDepth included) raises HttpError 400 with a French
  // description. A body sent with a Content-Type that is not JSON raises HttpError 415:
  // a page of another site may post text/plain without asking first, never JSON.
  nlohmann::json json() const;
  // The body as a JSON object: anything else (empty body, array, malformed or too deep
  // text) gives an empty object, as the routes treat a body they cannot use. A body sent
  // with a Content-Type that is not JSON raises HttpError 415, as json() does.
  nlohmann::json json_object() const;
  // Raises HttpError 415, as json() and json_object() do, when a body is sent with a
  // Content-Type that is not JSON; nothing otherwise. For the routes that read their JSON
  // body with a reader of their own, which call it first.
  void refuse_other_than_json() const;

 private:
  friend class Application;
  // Where Application::screen routed the request, for Application::respond.
  bool screened_ = false;
  bool body_taken_ = false;          // read_body handed `body` over
  const CompiledRule* rule_ = nullptr;
  int routing_error_ = 0;            // 404, 405 or 501 when no rule takes the request
  std::string redirect_to_;          // set when the rule wants a final "/"
  std::vector<std::string> allowed_; // the methods of the rules that match the path
};

struct CookieOptions {
  bool http_only = true;
  std::string same_site = "Strict";  // empty: no attribute
  std::string path = "/";
  bool secure = false;
};

class Response {
 public:
  // Pulls the next piece of a streamed answer; nothing ends the answer. Called on the
  // request thread, one pull at a time; may block.
  using Puller = std::function<std::optional<std::string>()>;

  int status = 200;
  Headers headers;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  Puller stream;                  // set: the body is streamed in chunks
  std::filesystem::path file;     // set: the body is this file, byte ranges honoured

  // JSON in the form of every HTTP answer: sorted keys, compact, non-ASCII escaped,
  // a final line end; content type application/json.
  static Response json(const nlohmann::json& value, int status = 200);
  static Response json(const nlohmann::ordered_json& value, int status = 200);
  // {"error": message} with the status.
  static Response error(int status, std::string_view message);
  static Response text(std::string body, std::string content_type, int status = 200);
  static Response streamed(std::string content_type, Puller puller);
  // A file answer; the content type is guessed from the extension when empty.
  static Response send_file(std::filesystem::path file, std::string content_type = {});

  void set_header(std::string name, std::string value);
  void add_header(std::string name, std::string value);
  void set_cookie(std::string_view name, std::string_view value, const CookieOptions& options = {});
};

// The content type of a file name by its extension ("application/octet-stream" when unknown).
std::string guess_content_type(const std::filesystem::path& file);

using Handler = std::function<Response(Request&)>;
// A handler for an exception raised in a group's routes; nothing lets it go on to the
// application's handlers.
using GroupErrorHandler = std::function<std::optional<Response>(Request&, std::exception_ptr)>;

struct Rule {
  std::string rule;                  // "/events/<job_id>", "/static/<path:filename>"
  std::vector<std::string> methods;  // upper case
  std::string endpoint;
  Handler handler;
};

// The most body bytes a route reads; none: the server's own ServerLimits::body_bytes.
using BodyLimit = std::optional<std::uint64_t>;

// How a route takes its body: whole in Request::body before the handler runs, or as a
// stream (Request::body_stream) that the handler reads as it arrives, so that a large
// upload is never held whole by the server.
enum class BodyMode { kWhole, kStream };

// The most bytes a streamed body's piece holds.
inline constexpr std::size_t kBodyPieceBytes = 64 * 1024;

// A named set of routes under a URL prefix. Endpoint names are "<name>.<handler>";
// nested groups give "<parent>.<child>.<handler>".
class RouteGroup {
 public:
  explicit RouteGroup(std::string name, std::string url_prefix = {});

  // `body_limit`: a route that takes larger bodies than the server's limit (an upload)
  // declares its own; a Server refuses a larger body with 413 before reading it whole.
  // `body_mode`: kStream hands the handler the body as it arrives (see BodyMode).
  RouteGroup& route(std::string rule, std::vector<std::string> methods, std::string handler_name, Handler handler,
                    BodyLimit body_limit = std::nullopt, BodyMode body_mode = BodyMode::kWhole);
  RouteGroup& get(std::string rule, std::string handler_name, Handler handler);
  RouteGroup& post(std::string rule, std::string handler_name, Handler handler, BodyLimit body_limit = std::nullopt,
                   BodyMode body_mode = BodyMode::kWhole);
  RouteGroup& put(std::string rule, std::string handler_name, Handler handler);
  RouteGroup& del(std::string rule, std::string handler_name, Handler handler);
  // Mounts `child` under this group at `url_prefix` (relative to this group's prefix).
  RouteGroup& nest(RouteGroup child, std::string url_prefix);
  // This group's own handler for exceptions raised in its routes (HTTP errors included).
  RouteGroup& on_error(GroupErrorHandler handler);

  const std::string& name() const { return name_; }
  const std::string& url_prefix() const { return prefix_; }

 private:
  friend class Application;
  struct Entry {
    std::string rule;
    std::vector<std::string> methods;
    std::string handler_name;
    Handler handler;
    BodyLimit body_limit;
    BodyMode body_mode;
  };
  std::string name_;
  std::string prefix_;
  std::vector<Entry> routes_;
  std::vector<std::pair<std::string, RouteGroup>> children_;
  GroupErrorHandler on_error_;
};

struct RouteInfo {
  std::string rule;
  std::vector<std::string> methods;
  std::string endpoint;
};

class Application {
 public:
  explicit Application(std::string name, std::filesystem::path static_folder = {});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // A route of the application itself; the endpoint name is `endpoint`.
  void route(std::string rule, std::vector<std::string> methods, std::string endpoint, Handler handler,
             BodyLimit body_limit = std::nullopt, BodyMode body_mode = BodyMode::kWhole);
  // Mounts a route group (and its nested groups) in the order of the calls.
  void mount(const RouteGroup& group);
  // Runs before the handler of every request, matched or not. An answer ends the
  // request as it is; an HttpError goes to the HTTP-error handler. Under a Server it
  // runs on an I/O thread as soon as the header is read, before the body: it must not
  // block, and must not read the body.
  void before_request(std::function<std::optional<Response>(Request&)> hook);
  void on_http_error(std::function<Response(Request&, const HttpError&)> handler);
  void on_exception(std::function<Response(Request&, std::exception_ptr)> handler);

  // The whole dispatch of one request: routing, hook, handler, error handlers.
  // Never throws. A method outside GET, HEAD, POST, PUT, PATCH, DELETE and OPTIONS is
  // answered 501, a path holding a NUL 404, a method the path does not take 405 with
  // the header Allow.
  Response handle(Request& request) const;
  // handle() in two halves, for a server that reads a body only once the hook has let
  // its request through. `screen` routes the request and runs the hook on the request
  // line and headers; an answer ends the request as it is. `respond` runs the handler
  // and the error handlers of a request that `screen` let through. Never throw.
  std::optional<Response> screen(Request& request) const;
  Response respond(Request& request) const;

  const std::string& name() const { return name_; }
  // Names of the mounted groups, in mount order (nested ones as "parent.child").
  std::vector<std::string> mounted_groups() const;
  std::vector<RouteInfo> routes() const;
  // The body limit of the route that `screen` matched for `request`; none when that
  // route declares none or no route matched.
  BodyLimit body_limit(const Request& request) const;
  // How the route that `screen` matched for `request` takes its body (kWhole when none matched).
  BodyMode body_mode(const Request& request) const;
  // The largest body limit any route declares; none when no route declares one.
  BodyLimit largest_body_limit() const;

 // The answer of the HTTP-error handler for `error` (used for errors the HTTP library
  // raises by itself, such as a malformed request or an oversized body).
  Response error_answer(Request& request, const HttpError& error) const;

 private:
  void mount_group(const RouteGroup& group, const std::string& prefix, const std::string& name_prefix,
                   std::vector<GroupErrorHandler> handlers);
  void match(Request& request) const;
  Response handle_error(Request& request, std::exception_ptr error,
                        const std::vector<GroupErrorHandler>* group_handlers) const;

  std::string name_;
  std::filesystem::path static_folder_;
  std::vector<std::unique_ptr<CompiledRule>> rules_;
  std::vector<std::string> groups_;
  std::function<std::optional<Response>(Request&)> before_;
  std::function<Response(Request&, const HttpError&)> on_http_error_;
  std::function<Response(Request&, std::exception_ptr)> on_exception_;
};

// The standard HTML page of an HTTP error.
Response html_error_page(const HttpError& error);

// The description of the 503 answered to a body the server cannot hold now (see
// ServerLimits::body_budget), and the seconds its Retry-After asks the client to wait.
inline constexpr std::string_view kBodyBudgetMessage =
    "Le serveur reçoit déjà trop de données à la fois. Réessaie dans quelques secondes.";
inline constexpr int kBodyBudgetRetrySeconds = 5;

// The limits a Server holds while it reads and writes; the defaults are the program's.
struct ServerLimits {
  // The whole header block, request line and final blank line included, counted byte for
  // byte whatever the pieces it comes in and the order of its fields: 431 beyond.
  std::size_t header_bytes = 64 * 1024;
  std::uint64_t body_bytes = 64 * 1024 * 1024;     // body, chunked or not: 413 beyond (routes may raise it)
  std::chrono::milliseconds header_timeout{10'000};  // from the end of the last answer to a whole header
  std::chrono::milliseconds body_timeout{60'000};    // for the whole body
  // Once its header is in, a body must keep coming: at least `min_body_rate` bytes a
  // second, counted over each `body_rate_window` of waiting for it (a streamed body's
  // handler may pause between pieces: that time is not counted), else the connection
  // ends. Any real client on this machine sends far faster; 0: no minimum.
  std::uint64_t min_body_rate = 4 * 1024;
  std::chrono::milliseconds body_rate_window{5'000};
  std::chrono::milliseconds write_timeout{60'000};   // for each piece of an answer
  // At the cap, the connection that has sent least for longest (waiting for a request,
  // reading a header or a body; never one whose handler runs or whose answer is being
  // written) is closed to make room for the next; when every connection is busy, the next
  // waits in the listen queue. Less when descriptors are short.
  std::size_t max_connections = 4096;
  std::size_t handler_threads = 256;   // requests beyond wait for a free handler thread
  // The most bytes the connections hold together for what they read: the bodies read
  // whole before their handler runs, from their first byte to their handler's end (their
  // buffers, counted as allocated, the old and the new one while a buffer grows), and
  // each connection's read buffer and streamed body's piece (kBodyPieceBytes each while a
  // body is read) past the first 4 KiB of its read buffer, which is never counted: outside
  // it lie those 4 KiB and the connection's own state, a few KiB more, at most
  // max_connections times. A body that would pass it is refused with
  // 503 (kBodyBudgetMessage, Retry-After) and its connection ends; one announced too long
  // for what is left is refused before it is read, and so is a header that would need
  // more than the first 4 KiB. The last eighth is kept for bodies of at most 1 MiB (and
  // buffers), which larger ones cannot take, so that the page's requests pass while large
  // bodies fill the rest.
  std::uint64_t body_budget = 256 * 1024 * 1024;
};

// Serves an Application on a TCP address. A few I/O threads read every connection; a
// request's hook runs once its header is read, its body is read only if the hook lets it
// through, then its handler runs on a pool of up to `handler_threads` threads, so long
// streams never starve other requests while thousands of idle connections cost no
// thread. Connections are kept alive (pipelined requests are answered in order). Slow
// bodies, a full connection table and the bytes bodies hold together are held by the
// limits above, so that other local programs holding connections open, or sending large
// bodies at once, cannot keep the page from being answered nor fill the memory.
class Server {
 public:
  explicit Server(const Application& app, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `host` on `port` (0: a port the system chooses); returns the port.
  // Throws std::runtime_error when the address cannot be bound.
  int bind(const std::string& host, int port = 0);
  // Accepts connections until stop(); blocks.
  void serve();
  // Accepts connections on threads of the server's own and returns. Raises the process's
  // limit of open descriptors to its hard limit first, and has the allocator map blocks of
  // 64 KiB and more apiece (so that what the connections give back leaves the process).
  void start();
  // Stops accepting, ends streamed answers at their next piece, waits for the handlers
  // (a few seconds at most), closes every connection. Safe to call twice.
  void stop();
  // Runs at stop(), before the wait: lets the owner wake what streams are waiting on.
  void on_stop(std::function<void()> hook);
  // For tests: runs on an I/O thread in place of each batch of connections the acceptor
  // took in (or let go to make room), with the batch's work, which it may run then, later
  // or from another thread while the Server lives. Set before start().
  using BatchHook = std::function<void(std::function<void()> batch)>;
  void on_batch(BatchHook hook);
  // For tests: runs on the acceptor's thread before each connection is taken from the
  // listen queue; what it throws is met as a failure of the acceptor itself. Set before
  // start().
  void on_accept(std::function<void()> hook);
  // For tests: the clock by which a body's time and minimum rate are judged, in place of
  // the steady clock. Set before start().
  void body_clock(std::function<std::chrono::steady_clock::time_point()> now);
  // The bytes the connections hold against the budget now (see ServerLimits::body_budget),
  // the most they held at once since the server was made, and what of `now` their read
  // buffers and streamed pieces hold.
  struct HeldBodies {
    std::uint64_t now = 0;
    std::uint64_t peak = 0;
    std::uint64_t buffers = 0;
  };
  HeldBodies held_bodies() const;
  // For tests: the connections the server holds now, and how many of them may make room
  // for the next (waiting for a request, their last answer gone).
  struct Table {
    std::size_t live = 0;
    std::size_t idle = 0;
  };
  Table table() const;
  int port() const { return port_; }
  bool stopping() const { return stopping_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace web
