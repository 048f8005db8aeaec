// A signed-in account on the fake cloud service, a collection file in a temporary folder and
// an injected clock: what the cloud client's tests share.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/quillmarsh/quillmarsh.hpp"

namespace tessera::quillmarsh::testing {

using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::FakeResponse;

// The declaration order matters: cloud is built from authority, and fichier from dir. The path in
// fichier is only named here; a test that needs a collection writes the file itself.
struct CloudFixture : ::testing::Test {
  testing_support::TestCertificateAuthority authority;
  testing_support::FakeCloud cloud{authority};
  testing_support::TempDir dir;
  std::shared_ptr<compte::Compte> account;
  std::filesystem::path fichier = dir / "support" / "quillmarsh-collection.json";
  std::atomic<double> clock{1'700'000'000.25};
  // Reads clock at each call, so a test makes cache entries expire by assigning to clock, without
  // waiting.
  World world{[this] { return clock.load(); }};

  void SetUp() override {
    // Written before the account is made, because the transport's settings name this file and
    // signing in already uses them.
    authority.write_pem(dir / "ca.pem");
    cloud.add_user("dj@example.com", "pw", "u-1");
    cloud.add_user("autre@example.com", "pw", "u-2");
    const compte::CloudSettings settings{cloud.base_url(), cloud.apikey(), dir / "ca.pem", 2};
    compte::CompteOptions options;
    options.trousseau = std::make_shared<compte::MemoryTrousseau>();
    options.http = [settings](const std::string& m, const std::string& p, const std::optional<ordered_json>& b,
                              const std::optional<std::string>& j) { return compte::http_request(settings, m, p, b, j); };
    options.appareil_id = std::string(64, 'a');
    account = std::make_shared<compte::Compte>(options);
    account->connecter_mot_de_passe("dj@example.com", "pw");
  }

  // The bodies sent to `path`, oldest first.
  std::vector<std::string> bodies(const std::string& path) {
    // Kept as raw text, so comparisons also cover spacing and member order.
    std::vector<std::string> out;
    for (const auto& r : cloud.server().requests())
      if (r.path == path) out.push_back(r.body);
    return out;
  }
  std::size_t calls(const std::string& path) { return cloud.server().count(path); }

  template <class F>
  std::string error_of(F&& f) {
    try {
      f();
    } catch (const compte::CompteErreur& e) {
      return e.what();
    }
    return "<none>";
  }

  // A remote procedure that answers `body` with `status`, counting nothing itself.
  void answer_rpc(const std::string& name, const std::string& body, int status = 200) {
    // The body and status are captured by value because the handler runs after this function has
    // returned. Calling it again for the same name replaces the answer, as tests do midway.
    cloud.rpc(name, [body, status](const json&) { return FakeResponse{status, body}; });
  }
};

}  // namespace tessera::quillmarsh::testing
