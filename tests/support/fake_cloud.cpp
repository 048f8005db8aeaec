/*
 * Plays an in-memory cloud backend for tests: four path prefixes on one HTTPS server lead to
 * handlers for sign-in, device functions, row tables and public files. Tests arrange state through
 * the setters while handlers read and change the same maps on the server's side, so both go
 * through one non-recursive mutex. A sign-in, refresh or verified link hash creates tokens through
 * session_for, and the table and computation handlers then look the bearer token up in that token
 * map. Handlers and hooks supplied by a test run with the mutex released, except the callbacks of
 * update_rows.
 */
#include "support/fake_cloud.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <vector>

namespace testing_support {
namespace {

using json = nlohmann::json;

FakeResponse json_answer(const json& value, int status = 200) { return FakeResponse{status, value.dump()}; }

// Unpadded base64url: a 32-byte digest encodes to 44 characters ending in one '=', and 43 remain.
std::string b64url(const unsigned char* data, std::size_t n) {
  // EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating
  // NUL, hence the extra byte; the resize then drops it.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(written));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Takes unpadded text. EVP_DecodeBlock needs a length that is a multiple of four and counts
// padding as decoded zero bytes, so the '=' added here are subtracted again: 43 characters get one
// '=', decode to 33 bytes and are cut to 32. Invalid characters give an empty vector.
std::vector<unsigned char> b64url_decode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::size_t pad = 0;
  while (text.size() % 4) {
    text += '=';
    ++pad;
  }
  std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Hashes the decoded bytes of the secret, not its text. The challenge a test passes to
// approve_link has to be built the same way, or the poll will not find it.
std::string challenge_of(const std::string& secret) {
  const std::vector<unsigned char> raw = b64url_decode(secret);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(raw.data(), raw.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return b64url(digest.data(), length);
}

// Does not throw on malformed JSON: the parser returns a discarded value, which fails the
// is_object checks of the callers just as the null for an empty body does.
json parse_body(const FakeRequest& request) {
  if (request.body.empty()) return json();
  return json::parse(request.body, nullptr, false);
}

// Gives strings without their quotes, so that a JSON "5" and a number 5 both compare equal to the
// text in "eq.5".
std::string as_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Evaluates one filter such as "eq.5" against one column. A missing column counts as null, which
// satisfies "is.null" alone; a condition with another operator matches no row.
bool matches(const json& row, const std::string& column, const std::string& condition) {
  const auto found = row.find(column);
  const bool absent = found == row.end() || found->is_null();
  if (condition == "is.null") return absent;
  if (condition.rfind("eq.", 0) == 0) return !absent && as_text(*found) == condition.substr(3);
  if (condition.rfind("gt.", 0) == 0) {
    if (absent) return false;
    const std::string bound = condition.substr(3);
    // Numbers compare by value, since as text "10" would sort before "9" and "gt.9" would miss it.
    // The bound must then be numeric, because std::stod throws otherwise. Other values compare as
    // text.
    if (found->is_number()) return found->get<double>() > std::stod(bound);
    return as_text(*found) > bound;
  }
  return false;
}

// Query parameters that shape the answer instead of filtering; a name outside this set is taken as
// a column by row_selected.
const std::set<std::string>& reserved() {
  static const std::set<std::string> names{"select", "order", "limit", "offset", "on_conflict"};
  return names;
}

// Filters combine with AND, and a request without filters selects every row, which for PATCH and
// DELETE means the whole table.
bool row_selected(const FakeRequest& request, const json& row) {
  for (const auto& [name, value] : request.params) {
    if (reserved().count(name)) continue;
    if (!matches(row, name, value)) return false;
  }
  return true;
}

}  // namespace

// The server member is built first and already accepts connections here, but the routes are added
// once the other members exist, so a handler cannot see them unconstructed.
FakeCloud::FakeCloud(const TestCertificateAuthority& authority, std::string apikey)
    : server_(authority), apikey_(std::move(apikey)) {
  server_.route_prefix("/auth/v1/", [this](const FakeRequest& r) { return auth(r); });
  server_.route_prefix("/functions/v1/", [this](const FakeRequest& r) { return functions(r); });
  server_.route_prefix("/rest/v1/", [this](const FakeRequest& r) { return rest(r); });
  server_.route_prefix("/storage/v1/", [this](const FakeRequest& r) { return storage(r); });
}

void FakeCloud::add_user(const std::string& email, const std::string& password, const std::string& id) {
  std::lock_guard guard(lock_);
  users_[email] = User{password, id};
}

void FakeCloud::set_expires_in(json value) {
  std::lock_guard guard(lock_);
  expires_in_ = std::move(value);
}

void FakeCloud::set_session_user(bool with_user) {
  std::lock_guard guard(lock_);
  session_user_ = with_user;
}

// Refresh tokens stay valid, so a client can still recover from the 401 by refreshing.
void FakeCloud::revoke_access_tokens() {
  std::lock_guard guard(lock_);
  access_.clear();
}

void FakeCloud::revoke_refresh_tokens() {
  std::lock_guard guard(lock_);
  refresh_.clear();
}

void FakeCloud::approve_link(const std::string& challenge, const std::string& email) {
  std::lock_guard guard(lock_);
  link_challenges_[challenge] = email;
}

std::size_t FakeCloud::refreshes() const {
  std::lock_guard guard(lock_);
  return refreshes_;
}

void FakeCloud::set_rows(const std::string& table, json rows) {
  std::lock_guard guard(lock_);
  tables_[table] = std::move(rows);
}

// Returns a copy taken under the lock, and looks up with find so that asking for an unknown table
// does not create it.
json FakeCloud::rows(const std::string& table) const {
  std::lock_guard guard(lock_);
  const auto found = tables_.find(table);
  return found == tables_.end() ? json::array() : found->second;
}

// Registering a name again replaces its handler; an empty one makes the procedure answer 404 as if
// unknown.
void FakeCloud::rpc(const std::string& name, std::function<FakeResponse(const json&)> handler) {
  std::lock_guard guard(lock_);
  rpcs_[name] = std::move(handler);
}

void FakeCloud::calculs(std::function<FakeResponse(const json&)> handler) {
  std::lock_guard guard(lock_);
  calculs_ = std::move(handler);
}

// The path is what follows the public prefix in the URL, so it has no leading slash.
void FakeCloud::put_object(const std::string& path, std::string bytes) {
  std::lock_guard guard(lock_);
  objects_[path] = std::move(bytes);
}

// Called with lock_ held.
json FakeCloud::session_for(const std::string& email) {
  // Both tokens of a session share one number, "at-1" with "rt-1", and the counter also numbers
  // link hashes, so no value is issued twice.
  const std::string access = "at-" + std::to_string(next_token_);
  const std::string refresh = "rt-" + std::to_string(next_token_);
  ++next_token_;
  access_[access] = email;
  refresh_[refresh] = email;
  json session = {{"access_token", access}, {"refresh_token", refresh}, {"token_type", "bearer"}};
  if (!expires_in_.is_null()) session["expires_in"] = expires_in_;
  // Checks users_ with count before indexing, because operator[] alone would add a user with an
  // empty password. An email approved by link without a registered user gets an id made from "u-"
  // and the email.
  if (session_user_)
    session["user"] = {{"email", email}, {"id", users_.count(email) ? users_[email].id : "u-" + email}};
  return session;
}

// Returns the refusal to send, or nothing when the caller may go on. It takes lock_ itself when a
// user is needed, so handlers must call it before locking; the mutex is not recursive.
std::optional<FakeResponse> FakeCloud::refuse_caller(const FakeRequest& request, bool needs_user) const {
  if (request.header("apikey") != apikey_) return json_answer({{"message", "No API key found in request"}}, 401);
  if (!needs_user) return std::nullopt;
  const std::string auth = request.header("Authorization");
  // A missing or non-Bearer header becomes an empty token, which is never issued and so ends in
  // the same 401 as a revoked one.
  const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
  std::lock_guard guard(lock_);
  if (!access_.count(token)) return json_answer({{"code", "PGRST301"}, {"message", "JWT expired"}}, 401);
  return std::nullopt;
}

FakeResponse FakeCloud::auth(const FakeRequest& request) {
  if (auto refused = refuse_caller(request, false)) return *refused;
  const json body = parse_body(request);
  if (request.method != "POST" || !body.is_object()) return json_answer({{"msg", "bad request"}}, 400);
  // Held until the return, which covers the session_for calls below and makes checking and
  // consuming a token one step: two simultaneous refreshes with the same token cannot both
  // succeed.
  std::lock_guard guard(lock_);
  if (request.path == "/auth/v1/token" && request.param("grant_type") == "password") {
    const std::string email = body.value("email", "");
    const auto user = users_.find(email);
    if (user == users_.end() || user->second.password != body.value("password", "")) {
      return json_answer({{"error", "invalid_grant"}, {"error_description", "Invalid login credentials"}}, 400);
    }
    return json_answer(session_for(email));
  }
  if (request.path == "/auth/v1/token" && request.param("grant_type") == "refresh_token") {
    // Counted before the lookup, so refused refreshes show up in refreshes() too.
    ++refreshes_;
    const auto found = refresh_.find(body.value("refresh_token", ""));
    if (found == refresh_.end()) {
      return json_answer(
          {{"error_code", "refresh_token_not_found"}, {"msg", "Invalid Refresh Token: Refresh Token Not Found"}}, 400);
    }
    // Copied first, since erasing the entry destroys the string the iterator refers to.
    const std::string email = found->second;
    refresh_.erase(found);  // rotated: each refresh token serves once
    return json_answer(session_for(email));
  }
  if (request.path == "/auth/v1/verify") {
    // Last step of the device link: the hash issued by the "lier-mac" function is exchanged for a
    // session. A wrong type is refused without using up the hash.
    const auto found = hashes_.find(body.value("token_hash", ""));
    if (body.value("type", "") != "magiclink" || found == hashes_.end()) {
      return json_answer({{"error_code", "otp_expired"}, {"msg", "Email link is invalid or has expired"}}, 403);
    }
    const std::string email = found->second;
    hashes_.erase(found);
    return json_answer(session_for(email));
  }
  return json_answer({{"msg", "not found"}}, 404);
}

// The link poll needs just the apikey, since the device has no session yet; the computation
// function also needs a live access token.
FakeResponse FakeCloud::functions(const FakeRequest& request) {
  if (request.path == "/functions/v1/lier-mac") {
    if (auto refused = refuse_caller(request, false)) return *refused;
    const json body = parse_body(request);
    if (!body.is_object() || !body.contains("secret")) return json_answer({{"msg", "secret manquant"}}, 400);
    std::lock_guard guard(lock_);
    const auto found = link_challenges_.find(challenge_of(body["secret"].get<std::string>()));
    // An unapproved link is not an error: the poll gets 200 with an empty body and can be repeated
    // until approve_link has stored the challenge.
    if (found == link_challenges_.end()) return FakeResponse{200, ""};
    const std::string hash = "th-" + std::to_string(next_token_++);
    hashes_[hash] = found->second;
    // Removing the challenge makes the approval good for one hash; a later poll gets the empty
    // answer again.
    link_challenges_.erase(found);
    return json_answer({{"token_hash", hash}});
  }
  if (request.path == "/functions/v1/calculs") {
    if (auto refused = refuse_caller(request, true)) return *refused;
    // Copied out under the lock and called after it is released, so the test's handler can call
    // members such as set_rows without deadlocking.
    std::function<FakeResponse(const json&)> handler;
    {
      std::lock_guard guard(lock_);
      handler = calculs_;
    }
    if (!handler) return json_answer({{"message", "no such function"}}, 404);
    return handler(parse_body(request));
  }
  return json_answer({{"message", "no such function"}}, 404);
}

// Order matters here: the caller check, then the hook, then injected errors, then procedures or
// tables. A refused caller neither triggers the hook nor consumes an injected error.
FakeResponse FakeCloud::rest(const FakeRequest& request) {
  if (auto refused = refuse_caller(request, true)) return *refused;
  const std::string name = request.path.substr(std::string("/rest/v1/").size());
  std::function<void(const FakeRequest&)> hook;
  {
    std::lock_guard guard(lock_);
    hook = before_rest_;
  }
  if (hook) hook(request);
  {
    std::lock_guard guard(lock_);
    // Takes the oldest error matching both table and method and leaves the others queued. As the
    // hook has already run, it can inject an error for this very request.
    for (auto it = errors_.begin(); it != errors_.end(); ++it) {
      if (it->table != name || it->method != request.method) continue;
      json detail = {{"message", "injected failure"}};
      if (!it->code.is_null()) detail["code"] = it->code;
      // Read before erase destroys the element; returning at once also avoids advancing an invalid
      // iterator.
      const int status = it->status;
      errors_.erase(it);
      return json_answer(detail, status);
    }
  }
  if (name.rfind("rpc/", 0) == 0) {
    std::function<FakeResponse(const json&)> handler;
    {
      std::lock_guard guard(lock_);
      const auto found = rpcs_.find(name.substr(4));
      if (found != rpcs_.end()) handler = found->second;
    }
    if (!handler) return json_answer({{"code", "PGRST202"}, {"message", "Could not find the function"}}, 404);
    return handler(parse_body(request));
  }
  const bool representation = request.header("Prefer").find("return=representation") != std::string::npos;
  std::lock_guard guard(lock_);
  // Indexing creates an unknown table, turned into an array below, so reading it answers an empty
  // list instead of an error.
  json& table = tables_[name];
  if (!table.is_array()) table = json::array();
  if (request.method == "GET") {
    json out = json::array();
    for (const auto& row : table)
      if (row_selected(request, row)) out.push_back(row);
    const std::string order = request.param("order");
    if (!order.empty()) {
      // Understands one column with an optional direction: "name.desc" sorts name downwards, and
      // any suffix other than exactly "desc" sorts upwards.
      const auto dot = order.find('.');
      const std::string column = order.substr(0, dot);
      const bool desc = dot != std::string::npos && order.substr(dot + 1) == "desc";
      // Descending swaps the operands instead of negating the result, which keeps a strict
      // ordering and leaves equal rows in table order. A missing column compares as null, which
      // sorts before other values.
      std::stable_sort(out.begin(), out.end(), [&](const json& a, const json& b) {
        const json& x = a.contains(column) ? a[column] : json();
        const json& y = b.contains(column) ? b[column] : json();
        return desc ? y < x : x < y;
      });
    }
    // Paging follows filtering and sorting: with five matches, offset 2 and limit 2 give the third
    // and fourth. An offset past the end gives an empty page.
    const std::size_t offset = request.param("offset").empty() ? 0 : std::stoul(request.param("offset"));
    const std::size_t limit = request.param("limit").empty() ? out.size() : std::stoul(request.param("limit"));
    json page = json::array();
    for (std::size_t i = offset; i < out.size() && page.size() < limit; ++i) page.push_back(out[i]);
    // Columns are cut last so that a query can sort or filter by a column it does not select. A
    // selected column the row lacks is left out, not sent as null.
    const std::string select = request.param("select");
    if (!select.empty() && select != "*") {
      std::vector<std::string> columns;
      std::size_t start = 0;
      while (start <= select.size()) {
        const auto comma = select.find(',', start);
        columns.push_back(select.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      for (auto& row : page) {
        json kept = json::object();
        for (const auto& c : columns)
          if (row.contains(c)) kept[c] = row[c];
        row = kept;
      }
    }
    return json_answer(page);
  }
  const json body = parse_body(request);
  if (request.method == "POST") {
    // A single object is wrapped so that one row and a batch follow the same path.
    json added = body.is_array() ? body : json::array({body});
    // Filled in before storing, so the table and the returned representation agree. A member sent
    // as null counts as present and keeps its null.
    if (const auto defaults = defaults_.find(name); defaults != defaults_.end())
      for (auto& row : added)
        for (const auto& [key, value] : defaults->second.items())
          if (row.is_object() && !row.contains(key)) row[key] = value;
    for (const auto& row : added) table.push_back(row);
    return representation ? json_answer(added, 201) : FakeResponse{201, ""};
  }
  if (request.method == "PATCH") {
    json changed = json::array();
    for (auto& row : table) {
      // The filter sees the row before the change, so a PATCH filtered on revision "eq.3" may
      // itself set revision 4. The row is copied into the answer afterwards, with its new values.
      if (!row_selected(request, row)) continue;
      for (const auto& [key, value] : body.items()) row[key] = value;
      changed.push_back(row);
    }
    return representation ? json_answer(changed) : FakeResponse{204, ""};
  }
  if (request.method == "DELETE") {
    // Splits the rows in one pass, keeping the order of those that stay.
    json kept = json::array();
    json removed = json::array();
    for (const auto& row : table) (row_selected(request, row) ? removed : kept).push_back(row);
    table = kept;
    return representation ? json_answer(removed) : FakeResponse{204, ""};
  }
  return json_answer({{"message", "method not allowed"}}, 405);
}

// Applies to later POSTs; rows already stored or given through set_rows are untouched.
void FakeCloud::set_defaults(const std::string& table, json members) {
  std::lock_guard guard(lock_);
  defaults_[table] = std::move(members);
}

void FakeCloud::inject_error(const std::string& table, const std::string& method, int status, json code) {
  std::lock_guard guard(lock_);
  errors_.push_back(InjectedError{table, method, status, std::move(code)});
}

// The hook stays in place for later requests until replaced; passing an empty function removes it.
void FakeCloud::before_rest(std::function<void(const FakeRequest&)> hook) {
  std::lock_guard guard(lock_);
  before_rest_ = std::move(hook);
}

// Both callbacks run with lock_ held, so they must not call back into this object.
void FakeCloud::update_rows(const std::string& table, const std::function<bool(const json&)>& which,
                            const std::function<void(json&)>& change) {
  std::lock_guard guard(lock_);
  for (auto& row : tables_[table])
    if (which(row)) change(row);
}

// Public files need neither apikey nor token. A missing object answers HTTP 400 with "404" inside
// the body, so a client has to read statusCode to recognise it.
FakeResponse FakeCloud::storage(const FakeRequest& request) {
  const std::string prefix = "/storage/v1/object/public/";
  std::lock_guard guard(lock_);
  if (request.path.rfind(prefix, 0) == 0) {
    const auto found = objects_.find(request.path.substr(prefix.size()));
    if (found != objects_.end()) return FakeResponse{200, found->second, "application/octet-stream"};
  }
  return json_answer({{"statusCode", "404"}, {"error", "not_found"}, {"message", "Object not found"}}, 400);
}

}  // namespace testing_support
