// A small rekordbox library, a signed-in account on the fake cloud and an application
// data folder of the test's own, for the tests of the playlists shared with the phone.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "support/fake_cloud.hpp"
#include "support/api_calls.hpp"
#include "support/temp_dir.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/playlist_mobile/identite.hpp"
#include "tessera/playlist_mobile/world.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace phone_testing {

namespace fs = std::filesystem;
namespace pm = tessera::playlist_mobile;
namespace compte = tessera::compte;
using nlohmann::json;
using nlohmann::ordered_json;

inline constexpr const char* kUid = "u-42";
inline const std::string kDevice(64, 'd');
inline constexpr const char* kTable = "playlists_rekordbox";

// BatchLibrary's tracks 1 "Un", 2 "Deux", 3 "Trois", 4 "Quatre" (no artist, no genre, BPM
// 128); playlist 10 "Set" holding 1, 2, 3; 11 "Chill" holding 4; folder 20 "Dossier"
// holding playlist 21 "Dedans" (empty). The library is written by write().
class PhoneLibrary : public batch_testing::BatchLibrary {
 public:
  testing_support::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  testing_support::TestCertificateAuthority authority;
  mutable testing_support::FakeCloud cloud{authority};
  std::shared_ptr<compte::MemoryTrousseau> store = std::make_shared<compte::MemoryTrousseau>();
  std::shared_ptr<compte::Compte> account;

  PhoneLibrary() {
    authority.write_pem(dir.path() / "ca.pem");
    cloud.add_user("dj@example.com", "secret", kUid);
    cloud.set_defaults(kTable, {{"revision", 1}});
    compte::CompteOptions options;
    options.trousseau = store;
    const compte::CloudSettings settings{cloud.base_url(), cloud.apikey(), dir.path() / "ca.pem", 5};
    options.http = [settings](const std::string& method, const std::string& path,
                              const std::optional<ordered_json>& body, const std::optional<std::string>& jeton) {
      return compte::http_request(settings, method, path, body, jeton);
    };
    options.appareil_id = kDevice;
    account = std::make_shared<compte::Compte>(options);
    account->connecter_mot_de_passe("dj@example.com", "secret");
  }

  pm::World mobile() const { return pm::World{tessera::rbops::Target{db(), backups, world}, nullptr}; }
  tessera::rekordbox::Library library() const { return tessera::rekordbox::read_library(db(), dir.path() / "lecture"); }
  std::string source(const std::string& pid) const { return pm::identite_source(kUid, kDevice, pid); }
  fs::path copy(const std::string& pid) const { return pm::reference_copy(source(pid)); }
  // The requests the fake received on the table, as "METHOD query".
  std::vector<std::string> table_requests() const {
    std::vector<std::string> out;
    for (const auto& r : cloud.server().requests())
      if (r.path == std::string("/rest/v1/") + kTable) out.push_back(r.method + " " + r.query);
    return out;
  }
  // The live order of a playlist, read on a fresh connection.
  std::vector<std::string> order(const std::string& pid) const { return testing_support::entries_of(open(), pid); }
};

// The error text of `action`, which must throw E.
template <class E, class F>
std::string error_of(F&& action) {
  try {
    action();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

}  // namespace phone_testing
