// A signed-in account on the fake cloud service, for the catalogue set builder's tests:
// the calculation function answers each "preparer" operation and each other action from a
// table the test fills, and the bodies the service received can be read back.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/constructeur_catalogue/catalogue.hpp"

namespace catalogue_testing {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

struct CloudFixture : ::testing::Test {
  testing_support::TestCertificateAuthority authority;
  testing_support::FakeCloud cloud{authority};
  testing_support::TempDir dir;
  std::shared_ptr<tessera::compte::Compte> account;
  // "preparer" operations: the donnees sent -> the resultat answered.
  std::map<std::string, std::function<json(const json& donnees)>> operations;
  // Other actions: the whole body sent -> the whole answer.
  std::map<std::string, std::function<json(const json& body)>> actions;
  std::size_t seen = 0;  // requests sent before the last mark()

  void SetUp() override {
    authority.write_pem(dir / "ca.pem");
    tessera::compte::CloudSettings settings{cloud.base_url(), cloud.apikey(), dir / "ca.pem", 2};
    cloud.add_user("dj@example.com", "pw", "u-1");
    tessera::compte::CompteOptions options;
    options.trousseau = std::make_shared<tessera::compte::MemoryTrousseau>();
    options.http = [settings](const std::string& m, const std::string& p, const std::optional<ordered_json>& b,
                              const std::optional<std::string>& j) {
      return tessera::compte::http_request(settings, m, p, b, j);
    };
    options.appareil_id = std::string(64, 'a');
    account = std::make_shared<tessera::compte::Compte>(options);
    account->connecter_mot_de_passe("dj@example.com", "pw");
    cloud.calculs([this](const json& body) {
      const std::string action = body.value("action", "");
      if (action == "preparer") {
        auto op = operations.find(body.value("operation", ""));
        if (op == operations.end()) return testing_support::FakeResponse{200, R"({"ok": false})"};
        return testing_support::FakeResponse{200, json{{"ok", true}, {"resultat", op->second(body["donnees"])}}.dump()};
      }
      auto found = actions.find(action);
      if (found == actions.end()) return testing_support::FakeResponse{200, R"({"ok": false})"};
      return testing_support::FakeResponse{200, found->second(body).dump()};
    });
  }

  // From now on, the requests read back are only those sent after this call.
  void mark() { seen = cloud.server().requests().size(); }
  // The raw bodies sent to a path since the last mark, in order.
  std::vector<std::string> bodies(const std::string& path) {
    std::vector<std::string> out;
    const auto all = cloud.server().requests();
    for (std::size_t i = seen; i < all.size(); ++i)
      if (all[i].path == path) out.push_back(all[i].body);
    return out;
  }
  json last_body(const std::string& path) {
    const auto all = bodies(path);
    return all.empty() ? json() : json::parse(all.back());
  }
  // The operations (or actions) sent to the calculation function, in order.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& b : bodies("/functions/v1/calculs")) {
      const json body = json::parse(b);
      out.push_back(body["action"] == "preparer" ? body["operation"].get<std::string>()
                                                 : body["action"].get<std::string>());
    }
    return out;
  }
  // The raw body of the last "preparer" request of `operation`, or "".
  std::string raw_operation(const std::string& operation) {
    std::string out;
    for (const auto& b : bodies("/functions/v1/calculs"))
      if (json::parse(b).value("operation", "") == operation) out = b;
    return out;
  }
  json donnees(const std::string& operation) {
    const std::string raw = raw_operation(operation);
    return raw.empty() ? json() : json::parse(raw)["donnees"];
  }
  // The member names of the donnees of the last `operation`, in the order sent.
  std::vector<std::string> data_keys(const std::string& operation) {
    std::vector<std::string> out;
    const std::string raw = raw_operation(operation);
    if (raw.empty()) return out;
    const ordered_json body = ordered_json::parse(raw);
    for (const auto& [k, v] : body["donnees"].items()) out.push_back(k);
    return out;
  }

  // The French message of the ParametreInvalide `f` raises ("<none>" when it returns).
  template <class F>
  static std::string refusal(F&& f) {
    try {
      f();
    } catch (const tessera::constructeur_catalogue::ParametreInvalide& e) {
      return e.what();
    }
    return "<none>";
  }
  // The French message of the CompteErreur `f` raises ("<none>" when it returns).
  template <class F>
  static std::string failure(F&& f) {
    try {
      f();
    } catch (const tessera::compte::CompteErreur& e) {
      return e.what();
    }
    return "<none>";
  }
};

}  // namespace catalogue_testing
