/*
 * Compiles route rules into segment lists when they are registered, then turns each request into
 * an answer. match() picks a rule and leaves its outcome in the request (a rule, a redirect or an
 * error status), and respond() acts on it; handle() puts the before_request hook between the two
 * through screen(). Errors travel as exceptions: handle_error() offers them to the route's group
 * handlers, then to the application's hooks, and falls back on a plain HTML page. The rules and
 * hooks are read without a lock, so they must be in place before requests are served on several
 * threads.
 */
#include "http/web.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"

namespace web {

// ---------------------------------------------------------------------------
// Errors

HttpError::HttpError(int status_, std::string description_)
    : status(status_), description(std::move(description_)) {}

// Ends the handler at once: the exception unwinds to respond(), which hands it to handle_error()
// with the route's group handlers.
void abort(int status, std::string description) { throw HttpError(status, std::move(description)); }

// The views point at string literals, so they stay valid for the whole program.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown Error";
  }
}

// Used when an HttpError brings no text of its own. A status without an entry, such as 410, gives
// an empty paragraph on the page.
std::string_view standard_description(int status) {
  switch (status) {
    case 400: return "The browser (or proxy) sent a request that this server could not understand.";
    case 401: return "The server could not verify that you are authorized to access the URL requested.";
    case 403: return "You don't have the permission to access the requested resource.";
    case 404:
      return "The requested URL was not found on the server. If you entered the URL manually please check "
             "your spelling and try again.";
    case 405: return "The method is not allowed for the requested URL.";
    case 408: return "The server closed the network connection because the browser didn't finish the request "
                     "within the specified time.";
    case 409: return "A conflict happened while processing the request.";
    case 413: return "The data value transmitted exceeds the capacity limit.";
    case 414: return "The length of the requested URL exceeds the capacity limit for this server.";
    case 415: return "The server does not support the media type transmitted in the request.";
    case 416: return "The server cannot provide the requested range.";
    case 422: return "The request was well-formed but was unable to be followed due to semantic errors.";
    case 429: return "This user has exceeded an allotted request count. Try again later.";
    case 431: return "One or more header fields exceeds the maximum size.";
    case 500:
      return "The server encountered an internal error and was unable to complete your request. Either the "
             "server is overloaded or there is an error in the application.";
    case 501: return "The server does not support the action requested by the browser.";
    case 502: return "The proxy server received an invalid response from an upstream server.";
    case 503:
      return "The server is temporarily unable to service your request due to maintenance downtime or "
             "capacity problems. Please try again later.";
    case 504: return "The connection to an upstream server timed out.";
    default: return "";
  }
}

namespace {

// Each input character is looked at once, so the "&" of an entity just written is not escaped
// again.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Works on bytes, so a UTF-8 "é" becomes "%C3%A9", and a space becomes "%20", not "+".
std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    // Without the cast a byte above 127 could be negative, which std::isalnum does not accept and
    // which would index before kHex below.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The description is escaped because it may carry text from the request, as the redirect's
// location in respond() does; the name comes from a fixed table.
Response html_error_page(const HttpError& error) {
  const std::string name(reason_phrase(error.status));
  const std::string description =
      error.description.empty() ? std::string(standard_description(error.status)) : error.description;
  Response r;
  r.status = error.status;
  r.content_type = "text/html; charset=utf-8";
  r.body = "<!doctype html>\n<html lang=en>\n<title>" + std::to_string(error.status) + " " + name + "</title>\n<h1>" +
           name + "</h1>\n<p>" + html_escape(description) + "</p>\n";
  return r;
}

// ---------------------------------------------------------------------------
// Requests

bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  // Two names that differ only in case are neither less than the other, so a map ordered this way
  // holds "content-type" and "Content-Type" as one key.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// A header that was not sent and one sent empty look the same to the caller; arg() and cookie()
// tell the two apart.
std::string Request::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

std::optional<std::string> Request::arg(std::string_view name) const {
  auto it = args.find(std::string(name));
  if (it == args.end()) return std::nullopt;
  return it->second;
}

// Pairs are cut at ";", trimmed, then split at their first "=". With `a=1; b="x y"`, the name "b"
// gives `x y`, its quotes removed. A pair without "=" is skipped.
std::optional<std::string> Request::cookie(std::string_view name) const {
  // Every Cookie header counts; the first pair with the name wins.
  auto [lo, hi] = headers.equal_range("Cookie");
  for (auto it = lo; it != hi; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      // `rest` moves on before any `continue` below, or the loop would not end. The npos case
      // needs its own branch: npos + 1 wraps to 0 and would give the same text again.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
      while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = pair.substr(0, eq);
      while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
      // Unlike header names, cookie names are compared with their case.
      if (key != name) continue;
      std::string_view value = pair.substr(eq + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // The size test keeps a lone quote, which is both first and last character, from being taken
      // for a pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

// Throws std::out_of_range when the matched rule has no such variable. That is not an HttpError,
// so from a handler it ends as an unexpected exception unless a group handler answers it.
const std::string& Request::view_arg(std::string_view name) const { return view_args.at(std::string(name)); }

// Gives a streamed body piece by piece, and a whole body as one single piece followed by nothing,
// so a caller can loop the same way over both.
std::optional<std::string> Request::read_body() {
  if (body_stream) return body_stream();
  if (body_taken_) return std::nullopt;
  // Set before the body is moved out, so a second call ends here and does not look at a moved-from
  // string.
  body_taken_ = true;
  if (body.empty()) return std::nullopt;
  // `body` must not be relied on after this: json() and the others that read it need to come
  // first.
  return std::move(body);
}

// An empty body passes whatever its type, so a request without content needs no Content-Type.
void Request::refuse_other_than_json() const {
  if (!body.empty() && !base::jsontext::is_json_content_type(header("Content-Type")))
    throw HttpError(415, std::string(kJsonOnlyMessage));
}

// The strict reading: an empty body gives JSON null, another content type 415 and malformed text
// 400. Any JSON value is accepted, so the caller still has to check for an object.
nlohmann::json Request::json() const {
  if (body.empty()) return nullptr;
  refuse_other_than_json();
  try {
    return base::jsontext::parse<nlohmann::json>(body);
  } catch (const nlohmann::json::exception&) {
    throw HttpError(400, "Le corps de la requête n'est pas du JSON valide.");
  }
}

// The lenient reading: whatever does not come out of the parser as an object, an array for
// instance, becomes {}, so callers can look up keys without testing the type first. A non-empty
// body of another content type is still refused with 415.
nlohmann::json Request::json_object() const {
  refuse_other_than_json();
  auto parsed = base::jsontext::parse<nlohmann::json>(body, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

// ---------------------------------------------------------------------------
// Answers

Response Response::json(const nlohmann::json& value, int status) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = base::jsontext::dump(value, base::jsontext::http_answer());
  return r;
}

// The twin for ordered_json, which keeps keys in the order they were inserted where nlohmann::json
// sorts them.
Response Response::json(const nlohmann::ordered_json& value, int status) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = base::jsontext::dump(value, base::jsontext::http_answer());
  return r;
}

Response Response::error(int status, std::string_view message) {
  // The inner braces make a key and its value, so the result is an object: error(404, "x") has the
  // body {"error":"x"}.
  return json(nlohmann::json{{"error", std::string(message)}}, status);
}

Response Response::text(std::string body, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

// Only stores the puller: nothing is pulled here, and `body` stays empty.
Response Response::streamed(std::string content_type, Puller puller) {
  Response r;
  r.content_type = std::move(content_type);
  r.stream = std::move(puller);
  return r;
}

// The path is recorded, not opened or checked, so a caller that wants a 404 for a missing file
// tests it first, as the static route does.
Response Response::send_file(std::filesystem::path file, std::string content_type) {
  Response r;
  // The type is guessed before `file` is moved away on the next line.
  r.content_type = content_type.empty() ? guess_content_type(file) : std::move(content_type);
  r.file = std::move(file);
  r.set_header("Accept-Ranges", "bytes");
  return r;
}

// Replaces what the name held before. The erase comes first because it still needs `name`, which
// the emplace moves from.
void Response::set_header(std::string name, std::string value) {
  headers.erase(name);
  headers.emplace(std::move(name), std::move(value));
}

void Response::add_header(std::string name, std::string value) { headers.emplace(std::move(name), std::move(value)); }

// The value is written as given, without quoting or encoding, so the caller passes one without
// ";", which would end it.
void Response::set_cookie(std::string_view name, std::string_view value, const CookieOptions& options) {
  std::string c = std::string(name) + "=" + std::string(value);
  if (options.secure) c += "; Secure";
  if (options.http_only) c += "; HttpOnly";
  if (!options.path.empty()) c += "; Path=" + options.path;
  if (!options.same_site.empty()) c += "; SameSite=" + options.same_site;
  // Added rather than set: set_header() would erase the cookies already put on this answer.
  add_header("Set-Cookie", std::move(c));
}

std::string guess_content_type(const std::filesystem::path& file) {
  // Built once, on the first call. Only the last extension counts, in lower case: "Photo.JPG"
  // gives image/jpeg, while "a.tar.gz" is looked up as ".gz" and falls to
  // application/octet-stream.
  static const std::map<std::string, std::string> kTypes{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".mp4", "audio/mp4"},
      {".aac", "audio/aac"},
      {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".webm", "audio/webm"},
      {".wav", "audio/wav"},
      {".flac", "audio/flac"},
      {".aif", "audio/aiff"},
      {".aiff", "audio/aiff"},
  };
  auto it = kTypes.find(ascii_lower(file.extension().string()));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// ---------------------------------------------------------------------------
// Route groups

RouteGroup::RouteGroup(std::string name, std::string url_prefix)
    : name_(std::move(name)), prefix_(std::move(url_prefix)) {}

// Only records the route. The rule is compiled when the group is mounted, so an unknown converter
// throws there, and a route added after mounting is not served.
RouteGroup& RouteGroup::route(std::string rule, std::vector<std::string> methods, std::string handler_name,
                              Handler handler, BodyLimit body_limit, BodyMode body_mode) {
  routes_.push_back(
      {std::move(rule), std::move(methods), std::move(handler_name), std::move(handler), body_limit, body_mode});
  return *this;
}
RouteGroup& RouteGroup::get(std::string rule, std::string name, Handler h) {
  return route(std::move(rule), {"GET"}, std::move(name), std::move(h));
}
// Of the four shorthands, the one that passes on a body limit and mode; another method that needs
// them goes through route().
RouteGroup& RouteGroup::post(std::string rule, std::string name, Handler h, BodyLimit body_limit, BodyMode body_mode) {
  return route(std::move(rule), {"POST"}, std::move(name), std::move(h), body_limit, body_mode);
}
RouteGroup& RouteGroup::put(std::string rule, std::string name, Handler h) {
  return route(std::move(rule), {"PUT"}, std::move(name), std::move(h));
}
RouteGroup& RouteGroup::del(std::string rule, std::string name, Handler h) {
  return route(std::move(rule), {"DELETE"}, std::move(name), std::move(h));
}
// The group keeps its own child, so later changes to the caller's copy do not show. The prefix is
// stored beside it and joined to the child's own in mount_group().
RouteGroup& RouteGroup::nest(RouteGroup child, std::string url_prefix) {
  children_.emplace_back(std::move(url_prefix), std::move(child));
  return *this;
}
// One handler per group: a second call replaces the first. A handler that returns nothing passes
// the error on to the enclosing group.
RouteGroup& RouteGroup::on_error(GroupErrorHandler handler) {
  on_error_ = std::move(handler);
  return *this;
}

// ---------------------------------------------------------------------------
// Routing

namespace {

enum class Converter { kNone, kString, kPath, kInt };

struct Segment {
  Converter conv = Converter::kNone;
  std::string text;  // the literal, or the variable's name
};

// "/a/<b>/" -> ["a", <b>, ""]: a final "/" is an empty last segment.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  // A single leading "/" goes: "/" gives [""] and "//a" gives ["", "a"]. The result has at least
  // one part, even for an empty path.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Leaves one "/" at the joint and keeps the rule's own final one: "/api/" with "x" gives "/api/x",
// "/api" with "/" gives "/api/". An empty rule gives the bare prefix, or "/" when that is empty
// too.
std::string join_prefix(const std::string& prefix, const std::string& rule) {
  std::string p = prefix;
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (rule.empty()) return p.empty() ? "/" : p;
  if (rule.front() != '/') return p + "/" + rule;
  return p + rule;
}

}  // namespace

// A registered route in the form match() tests. Requests keep a raw pointer to it, which stays
// valid as rules_ grows because each rule is allocated on its own.
struct CompiledRule {
  std::string rule;
  std::vector<std::string> methods;
  std::string endpoint;
  std::string group;
  Handler handler;
  BodyLimit body_limit;
  BodyMode body_mode = BodyMode::kWhole;
  std::vector<GroupErrorHandler> group_handlers;  // innermost group first
  std::vector<Segment> segments;
  // With has_path, what match() ranks rules by; a path variable counts here too.
  int variables = 0;
  bool has_path = false;

  // A GET rule also answers HEAD. The comparison is exact, which works because route() stored the
  // methods in upper case.
  bool allows(std::string_view method) const {
    const std::string_view m = method == "HEAD" ? std::string_view("GET") : method;
    return std::find(methods.begin(), methods.end(), m) != methods.end();
  }

  // Matches path segments; fills `args` on success.
  bool matches(const std::vector<std::string>& parts, std::map<std::string, std::string>& args) const {
    // `i` walks the request's parts and `s` the rule's segments; they move in step except at a
    // path variable, which may take several parts. `args` may be partly filled when the match
    // fails, so the caller passes a fresh map for each rule.
    std::size_t i = 0;
    for (std::size_t s = 0; s < segments.size(); ++s) {
      const Segment& seg = segments[s];
      if (seg.conv == Converter::kPath) {
        // The rest of the path, at least one character, up to the rule's later segments.
        const std::size_t tail = segments.size() - s - 1;
        // Keeps the subtraction below from wrapping. With "/f/<path:p>/edit" and "/f/a/b/edit", i
        // is 1 and tail 1: 4 parts are enough for the 3 needed, last is 3, p becomes "a/b", and
        // "edit" is left for the next segment.
        if (parts.size() < i + 1 + tail) return false;
        std::string joined;
        const std::size_t last = parts.size() - tail;
        for (std::size_t k = i; k < last; ++k) {
          if (k > i) joined += '/';
          joined += parts[k];
        }
        // A lone empty part, as in "/static/", names nothing.
        if (joined.empty()) return false;
        args[seg.text] = joined;
        i = last;
        continue;
      }
      if (i >= parts.size()) return false;
      const std::string& part = parts[i++];
      switch (seg.conv) {
        case Converter::kNone:
          if (part != seg.text) return false;
          break;
        case Converter::kString:
          if (part.empty()) return false;
          args[seg.text] = part;
          break;
        case Converter::kInt:
          // Digits only, so no sign, and no bound on the length: the value stays text, and the
          // handler that converts it has to deal with one too large.
          if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
          args[seg.text] = part;
          break;
        // Not reached, since path variables are dealt with above; it keeps the switch complete
        // over the enum.
        case Converter::kPath:
          break;
      }
    }
    // Parts left over refuse the match, so "/a/" (["a", ""]) does not match the rule "/a".
    return i == parts.size();
  }
};

Application::Application(std::string name, std::filesystem::path static_folder)
    : name_(std::move(name)), static_folder_(std::move(static_folder)) {
  // An empty folder means no static route. The handler captures `this`, so the Application must
  // stay at its address while it serves.
  if (!static_folder_.empty()) {
    route("/static/<path:filename>", {"GET"}, "static", [this](Request& req) {
      // An absolute right-hand side replaces the folder: "/static//x" gives the filename "/x".
      // That is why the check below is made on the joined path.
      const auto file = static_folder_ / req.view_arg("filename");
      // With an error code, a file that does not exist gives false, hence a 404, instead of an
      // exception.
      std::error_code ec;
      // Names that climb out of the folder are unknown, as are folders.
      if (!base::fsutil::is_within(static_folder_, file) || !std::filesystem::is_regular_file(file, ec)) abort(404);
      return Response::send_file(file);
    });
  }
}

// Defined here because destroying the rules needs CompiledRule to be a complete type.
Application::~Application() = default;

// Compiles the rule and appends it: "/a/<int:id>/" becomes the literal "a", the integer `id` and
// an empty literal. An unknown converter throws before anything is added. Duplicates are not
// refused; match() settles them by order.
void Application::route(std::string rule, std::vector<std::string> methods, std::string endpoint, Handler handler,
                        BodyLimit body_limit, BodyMode body_mode) {
  auto c = std::make_unique<CompiledRule>();
  c->body_limit = body_limit;
  c->body_mode = body_mode;
  for (auto& m : methods)
    for (auto& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  c->rule = rule;
  c->methods = std::move(methods);
  c->endpoint = std::move(endpoint);
  c->handler = std::move(handler);
  for (auto& part : split_path(rule)) {
    Segment seg;
    // A variable fills a whole segment: "v<id>" and "<>" are literals. Without a converter, "<id>"
    // is a string.
    if (part.size() > 2 && part.front() == '<' && part.back() == '>') {
      std::string inner = part.substr(1, part.size() - 2);
      const auto colon = inner.find(':');
      std::string conv = colon == std::string::npos ? "string" : inner.substr(0, colon);
      seg.text = colon == std::string::npos ? inner : inner.substr(colon + 1);
      if (conv == "string") seg.conv = Converter::kString;
      else if (conv == "path") seg.conv = Converter::kPath;
      else if (conv == "int") seg.conv = Converter::kInt;
      else throw std::invalid_argument("unknown converter in rule " + rule);
      ++c->variables;
      if (seg.conv == Converter::kPath) c->has_path = true;
    } else {
      seg.text = part;
    }
    c->segments.push_back(std::move(seg));
  }
  rules_.push_back(std::move(c));
}

void Application::mount(const RouteGroup& group) { mount_group(group, "", "", {}); }

// Registers a group's routes, then its children's by recursion. `handlers` is passed by value, so
// each level adds to its own copy and sibling groups do not see each other's handlers.
void Application::mount_group(const RouteGroup& group, const std::string& prefix, const std::string& name_prefix,
                              std::vector<GroupErrorHandler> handlers) {
  const std::string full_prefix = join_prefix(prefix, group.prefix_);
  const std::string full_name = name_prefix.empty() ? group.name_ : name_prefix + "." + group.name_;
  groups_.push_back(full_name);
  // Put in front, so that a group nested in another has its own handler asked before the outer
  // one.
  if (group.on_error_) handlers.insert(handlers.begin(), group.on_error_);
  for (const auto& e : group.routes_) {
    // A rule is kept as written only in a group mounted directly without a prefix. The test looks
    // at the two parts because full_prefix is then "/", not empty.
    route(group.prefix_.empty() && prefix.empty() ? e.rule : join_prefix(full_prefix, e.rule), e.methods,
          full_name + "." + e.handler_name, e.handler, e.body_limit, e.body_mode);
    // The last rule is the one route() has just added.
    rules_.back()->group = full_name;
    rules_.back()->group_handlers = handlers;
  }
  for (const auto& [child_prefix, child] : group.children_) {
    // A copy, since the mounted group is const. Its prefix becomes the nesting one followed by its
    // own: "/api" and "/v1" give "/api/v1".
    RouteGroup shifted = child;
    shifted.prefix_ = join_prefix(child_prefix, child.prefix_.empty() ? "" : child.prefix_);
    // join_prefix() gives "/" for two empty prefixes; here that means no prefix.
    if (shifted.prefix_ == "/") shifted.prefix_.clear();
    mount_group(shifted, full_prefix, full_name, handlers);
  }
}

// One slot for each of these three hooks: setting one again replaces it.
void Application::before_request(std::function<std::optional<Response>(Request&)> hook) { before_ = std::move(hook); }
void Application::on_http_error(std::function<Response(Request&, const HttpError&)> h) { on_http_error_ = std::move(h); }
void Application::on_exception(std::function<Response(Request&, std::exception_ptr)> h) { on_exception_ = std::move(h); }

std::vector<std::string> Application::mounted_groups() const { return groups_; }

// Meaningful once match() has run. No value means either that no rule was chosen or that the rule
// sets no limit.
BodyLimit Application::body_limit(const Request& request) const {
  return request.rule_ ? request.rule_->body_limit : std::nullopt;
}

BodyMode Application::body_mode(const Request& request) const {
  return request.rule_ ? request.rule_->body_mode : BodyMode::kWhole;
}

// Looks only at rules that set a limit; those without one do not make the result unlimited.
BodyLimit Application::largest_body_limit() const {
  BodyLimit largest;
  for (const auto& r : rules_)
    if (r->body_limit && (!largest || *r->body_limit > *largest)) largest = r->body_limit;
  return largest;
}

std::vector<RouteInfo> Application::routes() const {
  std::vector<RouteInfo> out;
  for (const auto& r : rules_) out.push_back({r->rule, r->methods, r->endpoint});
  return out;
}

namespace {

// The methods the router knows; anything else is answered 501 whatever the path.
bool known_method(std::string_view method) {
  // Known is not the same as served: OPTIONS on a path whose rule takes only GET is answered 405,
  // not 501. Case counts, so "get" is unknown.
  static constexpr std::string_view kKnown[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  return std::find(std::begin(kKnown), std::end(kKnown), method) != std::end(kKnown);
}

}  // namespace

// Leaves one of three outcomes in the request: the chosen rule with its variables, a redirect, or
// an error status. The flag set first tells respond() not to route again.
void Application::match(Request& request) const {
  request.screened_ = true;
  if (!known_method(request.method)) {
    request.routing_error_ = 501;
    return;
  }
  // No file or rule name holds a NUL: cutting the path there would name another file.
  if (request.path.find('\0') != std::string::npos) {
    request.routing_error_ = 404;
    return;
  }
  const auto parts = split_path(request.path);
  const CompiledRule* best = nullptr;
  std::map<std::string, std::string> best_args;
  bool path_matched = false;
  // Literal rules win over rules with variables, and a <path:...> rule comes last.
  auto rank = [](const CompiledRule* c) { return std::pair(c->has_path ? 1 : 0, c->variables); };
  // For "/a/new", the rule "/a/new" ranks (0, 0), "/a/<id>" (0, 1) and "/a/<path:p>" (1, 1), and
  // the lowest wins. On equal ranks the strict comparison keeps the rule registered first.
  for (const auto& r : rules_) {
    std::map<std::string, std::string> args;
    if (!r->matches(parts, args)) continue;
    path_matched = true;
    // Collected before the method is tested, so that a 405 can list the methods of every rule that
    // takes this path.
    for (const auto& method : r->methods)
      if (std::find(request.allowed_.begin(), request.allowed_.end(), method) == request.allowed_.end())
        request.allowed_.push_back(method);
    // Tested before the rank: a literal rule that takes only POST does not hide a GET rule with a
    // variable.
    if (!r->allows(request.method)) continue;
    if (!best || rank(r.get()) < rank(best)) {
      best = r.get();
      best_args = std::move(args);
    }
  }
  if (best) {
    request.rule_ = best;
    request.endpoint = best->endpoint;
    request.group = best->group;
    request.view_args = std::move(best_args);
    return;
  }
  // The path exists under another method, so no redirect is tried.
  if (path_matched) {
    request.routing_error_ = 405;
    return;
  }
  // A rule written with a final "/" also answers its path without it, by a redirect.
  if (parts.empty() || !parts.back().empty()) {
    // "/a" gives ["a"], tried here as ["a", ""], which is how the rule "/a/" was split.
    auto with_slash = parts;
    with_slash.emplace_back();
    for (const auto& r : rules_) {
      std::map<std::string, std::string> args;
      if (r->matches(with_slash, args) && r->allows(request.method)) {
        request.redirect_to_ = request.path + "/";
        return;
      }
    }
  }
  request.routing_error_ = 404;
}

// Wraps the error so that it takes the same road as one thrown by a handler, with no group
// handlers since none is given.
Response Application::error_answer(Request& request, const HttpError& error) const {
  return handle_error(request, std::make_exception_ptr(error), nullptr);
}

// Asks the group handlers from the innermost out, then on_http_error for an HttpError or
// on_exception for the rest. A null `group_handlers` means the error belongs to no route's
// handler.
Response Application::handle_error(Request& request, std::exception_ptr error,
                                   const std::vector<GroupErrorHandler>* group_handlers) const {
  if (group_handlers) {
    for (const auto& h : *group_handlers) {
      try {
        if (auto r = h(request, error)) return *r;
      } catch (...) {
        // A handler that throws replaces the error: the next group out sees the new one.
        error = std::current_exception();
      }
    }
  }
  // Two levels on purpose: the inner one sorts out HttpErrors, and the outer one also catches what
  // on_http_error_ itself throws, which then counts as unexpected.
  try {
    try {
      std::rethrow_exception(error);
    } catch (const HttpError& e) {
      if (!on_http_error_) return html_error_page(e);
      return on_http_error_(request, e);
    }
  } catch (...) {
    const auto unexpected = std::current_exception();
    // If this hook throws as well, its exception is dropped and the plain 500 page goes out.
    if (on_exception_) {
      try {
        return on_exception_(request, unexpected);
      } catch (...) {
      }
    }
    return html_error_page(HttpError(500));
  }
}

// Routing comes first so that the hook can read the endpoint and the variables; it also runs when
// no rule was found. An answer from it means the handler is not to run.
std::optional<Response> Application::screen(Request& request) const {
  match(request);
  try {
    if (before_) {
      if (auto answer = before_(request)) return answer;
    }
  } catch (...) {
    return handle_error(request, std::current_exception(), nullptr);
  }
  return std::nullopt;
}

Response Application::respond(Request& request) const {
  // Routes only if screen() has not. Called by itself, respond() does not run the before_request
  // hook.
  if (!request.screened_) match(request);
  // Looked at before the rule, because a redirect leaves rule_ unset and would otherwise be
  // answered as an error.
  if (!request.redirect_to_.empty()) {
    // The router's own redirect is not an error: it passes unchanged.
    std::string location = request.redirect_to_;
    if (!request.args.empty()) {
      std::string query;
      // The query is built again from the arguments, each encoded anew: q with the value "a b"
      // gives "?q=a%20b".
      for (const auto& [k, v] : request.args)
        query += (query.empty() ? "" : "&") + percent_encode(k) + "=" + percent_encode(v);
      location += "?" + query;
    }
    // 308 rather than 301 or 302, so that the client repeats the same method and body at the new
    // address.
    Response r = html_error_page(HttpError(308, "Redirecting to " + location));
    r.set_header("Location", location);
    return r;
  }
  if (!request.rule_) {
    Response r = handle_error(request, std::make_exception_ptr(HttpError(request.routing_error_)), nullptr);
    if (request.routing_error_ == 405) {
      // HTTP wants the methods the path takes on every 405, whatever its body says.
      std::vector<std::string> allowed = request.allowed_;
      if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end()) allowed.emplace_back("HEAD");
      // std::unique only drops neighbours, so the sort has to come first; a rule may list HEAD
      // itself. Rules for POST and GET give "GET, HEAD, POST".
      std::sort(allowed.begin(), allowed.end());
      allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
      std::string value;
      for (const auto& m : allowed) value += (value.empty() ? "" : ", ") + m;
      // Set last, so it replaces an Allow header that an error hook may have put on the answer.
      r.set_header("Allow", value);
    }
    return r;
  }
  try {
    return request.rule_->handler(request);
  } catch (...) {
    // The one call that passes group handlers: they see what the handler throws, not routing
    // errors or those of the before_request hook.
    return handle_error(request, std::current_exception(), &request.rule_->group_handlers);
  }
}

Response Application::handle(Request& request) const {
  if (auto answer = screen(request)) return *answer;
  return respond(request);
}

}  // namespace web
