// A fake of the product's cloud service on the loopback, over FakeHttpsServer: the
// authentication service (password and refresh-token grants, magic-link verification),
// the device-link function "lier-mac", the computation function "calculs", remote
// procedures, row tables under /rest/v1 with eq./gt./is.null filters, select, order,
// limit and offset, a PATCH or DELETE changing only the rows its filters match (a revision
// guard that matches nothing succeeds and changes nothing), members a created row receives
// by default, injected service errors, a hook that plays another writer between two
// requests, public storage objects. Every request is recorded by the server.
// Access tokens carry their issue time on the fake's own clock so tests can expire them.
// Shared by the account, catalogue and phone tests.
// Thread-safety: every member may be called from the test while the server runs.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "support/fake_https.hpp"

namespace testing_support {

class FakeCloud {
 public:
  explicit FakeCloud(const TestCertificateAuthority& authority,
                     std::string apikey = "sb_publishable_quillmarshtestkey0123456789abcd");
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  FakeHttpsServer& server() { return server_; }
  std::string base_url() const { return server_.base_url(); }
  const std::string& apikey() const { return apikey_; }

  // A user who can sign in by password.
  void add_user(const std::string& email, const std::string& password, const std::string& id);
  // What the next sessions answer as "expires_in" (null: the member is left out).
  void set_expires_in(nlohmann::json value);
  // Whether sessions carry "user" (refreshes of some services do not).
  void set_session_user(bool with_user);
  // Access tokens issued so far are refused from now on (401 "JWT expired").
  void revoke_access_tokens();
  // Refresh tokens issued so far are refused from now on.
  void revoke_refresh_tokens();
  // The user `email` approves, on the web site, the link whose challenge is `challenge`: the
  // next poll with the matching secret answers a token hash, once.
  void approve_link(const std::string& challenge, const std::string& email);
  std::size_t refreshes() const;

  // Row tables: the rows of `table` (an array of objects).
  void set_rows(const std::string& table, nlohmann::json rows);
  nlohmann::json rows(const std::string& table) const;
  // A remote procedure /rest/v1/rpc/<name>: the handler gets the JSON body.
  void rpc(const std::string& name, std::function<FakeResponse(const nlohmann::json& body)> handler);
  // The computation function /functions/v1/calculs.
  void calculs(std::function<FakeResponse(const nlohmann::json& body)> handler);
  // A public storage object at /storage/v1/object/public/<path>.
  void put_object(const std::string& path, std::string bytes);

  // Members a row created by POST in `table` receives when its body lacks them (as the
  // service gives a new row its first revision: {"revision": 1}).
  void set_defaults(const std::string& table, nlohmann::json members);
  // The next `method` request on `table` (rpc/<name> for a procedure) answers `status`
  // with the error object {"code": code, "message": ...}; a null code leaves the member
  // out (a 404 without a service code). Errors queue up, one request each.
  void inject_error(const std::string& table, const std::string& method, int status, nlohmann::json code);
  // Runs before every request under /rest/v1 is handled, outside the fake's lock: a test
  // plays another writer (set_rows, update_rows) between a read and a write.
  void before_rest(std::function<void(const FakeRequest&)> hook);
  // Applies `change` to every row of `table` for which `which` is true.
  void update_rows(const std::string& table, const std::function<bool(const nlohmann::json&)>& which,
                   const std::function<void(nlohmann::json&)>& change);

 private:
  FakeResponse auth(const FakeRequest& request);
  FakeResponse functions(const FakeRequest& request);
  FakeResponse rest(const FakeRequest& request);
  FakeResponse storage(const FakeRequest& request);
  nlohmann::json session_for(const std::string& user_email);
  // 401 unless the apikey is right and, when `needs_user`, a live access token is sent.
  std::optional<FakeResponse> refuse_caller(const FakeRequest& request, bool needs_user) const;

  FakeHttpsServer server_;
  std::string apikey_;
  mutable std::mutex lock_;
  struct User {
    std::string password;
    std::string id;
  };
  std::map<std::string, User> users_;
  nlohmann::json expires_in_ = 3600;
  bool session_user_ = true;
  int next_token_ = 1;
  std::map<std::string, std::string> access_;      // token -> email
  std::map<std::string, std::string> refresh_;     // token -> email
  std::map<std::string, std::string> link_challenges_;  // challenge -> email, awaiting the poll
  std::map<std::string, std::string> hashes_;      // token hash -> email
  std::size_t refreshes_ = 0;
  std::map<std::string, nlohmann::json> tables_;
  std::map<std::string, std::function<FakeResponse(const nlohmann::json&)>> rpcs_;
  std::function<FakeResponse(const nlohmann::json&)> calculs_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, nlohmann::json> defaults_;
  struct InjectedError {
    std::string table;
    std::string method;
    int status;
    nlohmann::json code;
  };
  std::vector<InjectedError> errors_;
  std::function<void(const FakeRequest&)> before_rest_;
};

}  // namespace testing_support
