// The HTTP layer every route group is written against: requests and answers, route
// groups with a name and a URL prefix (nested groups too), endpoint names
// "group.handler", a before-request hook, HTTP-error and unexpected-exception handlers
// (a route group's own handler first), JSON answers, streamed answers, file answers
// with byte ranges and cookies. The network side (one thread per request) lives in
// `Server`; `Application::handle` runs the whole dispatch without a socket.
// The HTTP library itself never appears in this header.
// Thread-safety: an Application is built on one thread, then only read; `handle` runs
// concurrently on the request threads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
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

// The standard reason phrase of a status ("Not Found") and its standard sentence.
std::string_view reason_phrase(int status);
std::string_view standard_description(int status);

// Case-insensitive header names, as HTTP wants.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderLess>;

class Request {
 public:
  std::string method;       // "GET", "POST"... as sent
  std::string path;         // percent-decoded, without the query
  std::string body;
  std::string remote_addr;
  Headers headers;
  std::multimap<std::string, std::string> args;   // the query's parameters
  std::map<std::string, std::string> view_args;   // the rule's <name> parts
  std::string endpoint;     // the matched route's endpoint name; empty when none matched
  std::string group;        // the matched route's group name; empty for the application's own

  // The first value of a header, or the empty text.
  std::string header(std::string_view name) const;
  // The first value of a query parameter, or nothing.
  std::optional<std::string> arg(std::string_view name) const;
  // The value of a cookie of the Cookie header, or nothing.
  std::optional<std::string> cookie(std::string_view name) const;
  // A <name> part of the matched rule; throws std::out_of_range when absent.
  const std::string& view_arg(std::string_view name) const;
  // The body parsed as JSON. An empty body gives null; a body that is not JSON raises
  // HttpError 400 with a French description.
  nlohmann::json json() const;
  // The body as a JSON object: anything else (empty body, array, malformed text) gives
  // an empty object, as the routes treat a body they cannot use.
  nlohmann::json json_object() const;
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

// A named set of routes under a URL prefix. Endpoint names are "<name>.<handler>";
// nested groups give "<parent>.<child>.<handler>".
class RouteGroup {
 public:
  explicit RouteGroup(std::string name, std::string url_prefix = {});

  RouteGroup& route(std::string rule, std::vector<std::string> methods, std::string handler_name, Handler handler);
  RouteGroup& get(std::string rule, std::string handler_name, Handler handler);
  RouteGroup& post(std::string rule, std::string handler_name, Handler handler);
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
  void route(std::string rule, std::vector<std::string> methods, std::string endpoint, Handler handler);
  // Mounts a route group (and its nested groups) in the order of the calls.
  void mount(const RouteGroup& group);
  // Runs before the handler of every request, matched or not. An answer ends the
  // request as it is; an HttpError goes to the HTTP-error handler.
  void before_request(std::function<std::optional<Response>(Request&)> hook);
  void on_http_error(std::function<Response(Request&, const HttpError&)> handler);
  void on_exception(std::function<Response(Request&, std::exception_ptr)> handler);

  // The whole dispatch of one request: routing, hook, handler, error handlers.
  // Never throws.
  Response handle(Request& request) const;

  const std::string& name() const { return name_; }
  // Names of the mounted groups, in mount order (nested ones as "parent.child").
  std::vector<std::string> mounted_groups() const;
  std::vector<RouteInfo> routes() const;

 // The answer of the HTTP-error handler for `error` (used for errors the HTTP library
  // raises by itself, such as a malformed request or an oversized body).
  Response error_answer(Request& request, const HttpError& error) const;

 private:
  struct Compiled;
  struct Match;
  void mount_group(const RouteGroup& group, const std::string& prefix, const std::string& name_prefix,
                   std::vector<GroupErrorHandler> handlers);
  Match match(Request& request) const;
  Response handle_error(Request& request, std::exception_ptr error,
                        const std::vector<GroupErrorHandler>* group_handlers) const;

  std::string name_;
  std::filesystem::path static_folder_;
  std::vector<std::unique_ptr<Compiled>> rules_;
  std::vector<std::string> groups_;
  std::function<std::optional<Response>(Request&)> before_;
  std::function<Response(Request&, const HttpError&)> on_http_error_;
  std::function<Response(Request&, std::exception_ptr)> on_exception_;
};

// The standard HTML page of an HTTP error.
Response html_error_page(const HttpError& error);

// Serves an Application on a TCP address, one thread per request (streamed answers
// keep theirs), so that long streams never starve other requests.
class Server {
 public:
  explicit Server(const Application& app);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `host` on `port` (0: a port the system chooses); returns the port.
  // Throws std::runtime_error when the address cannot be bound.
  int bind(const std::string& host, int port = 0);
  // Accepts connections until stop(); blocks.
  void serve();
  // serve() on a thread of its own.
  void start();
  // Stops accepting, ends streamed answers at their next piece, waits for the request
  // threads (a few seconds at most). Safe to call twice.
  void stop();
  // Runs at stop(), before the wait: lets the owner wake what streams are waiting on.
  void on_stop(std::function<void()> hook);
  int port() const { return port_; }
  bool stopping() const { return stopping_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace web
