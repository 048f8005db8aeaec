// A full data folder as the page meets it: the batch whose backup does not fit is refused
// (409, as the batch's other refusals) and the catalogue whose private copy does not fit
// is unavailable (503, as an unreadable library), each with the words that say the disk is
// full, where and how much is needed, and no part of the copy left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "api/manage_api.hpp"
#include "services/manager.hpp"
#include "base/fsutil.hpp"
#include "support/api_calls.hpp"
#include "support/manager_world.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace {

namespace fs = std::filesystem;
using batch_testing::BatchLibrary;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

[[noreturn]] void disk_full(const fs::path& p) {
  throw fs::filesystem_error("cannot write the copy", p, std::make_error_code(std::errc::no_space_on_device));
}

// The data folder's disk: copies stop after their first bytes.
struct FullDataDisk : tessera::rbwrite::BackupOps {
  void clone(const fs::path& source, const fs::path& dest) override {
    write_file(dest, base::fsutil::read_file(source).substr(0, 4096));
    disk_full(dest);
  }
};

class FullDataFolder : public ::testing::Test {
 protected:
  FullDataFolder() : data_("XDG_DATA_HOME", (home_.path() / "data").c_str()), app_("test") {
    lib_.write();
    auto world = testing_support::idle_manager_world(lib_.db(), lib_.backups, home_.path() / "work" / "catalog");
    world.read_catalog = [](const fs::path& db, const fs::path& workdir) {
      // The catalogue's own reader, its copy made on the full disk.
      tessera::rekordbox::snapshot(db, workdir, [](const fs::path& from, const fs::path& to) {
        write_file(to, base::fsutil::read_file(from).substr(0, 4096));
        disk_full(to);
      });
      return tessera::manage::read_catalog(db, workdir);
    };
    world.batch_world = lib_.world;
    world.batch_world.backup_ops = &full_;
    // 20 Ko left where the backups go; the library's own disk has room.
    world.batch_world.free_bytes = [this](const fs::path& p) {
      return p.string().starts_with(lib_.backups.string()) ? std::uint64_t{20 * 1024} : std::uint64_t{1} << 40;
    };
    manager_ = std::make_shared<services::Manager>(world);
    app_.mount(api::managing(manager_));
  }

  TempDir home_;
  ScopedEnv data_;
  BatchLibrary lib_;
  FullDataDisk full_;
  std::shared_ptr<services::Manager> manager_;
  web::Application app_;
};

TEST_F(FullDataFolder, ABatchWhoseBackupDoesNotFitIsRefusedWithTheDiskFullText) {
  const std::string before = batch_testing::sha256_of(lib_.db());
  const auto [status, body] = testing_support::call_json(
      app_, "POST", "/api/manage/tree", R"({"ops": [{"op": "create", "name": "Nouvelle"}]})", "application/json");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body, json({{"error", "Le disque est plein : la copie de la bibliothèque rekordbox ne tient pas dans " +
                                      lib_.backups.string() + " (il lui faut " +
                                      tessera::rekordbox::size_text(fs::file_size(lib_.db()) +
                                                                    fs::file_size(lib_.xml())) +
                                      ", il reste 20 Ko). Libère de la place sur ce disque puis recommence. Rien n'a "
                                      "été modifié."}}));
  EXPECT_TRUE(lib_.backup_names().empty()) << "no part of the copy stays";
  EXPECT_EQ(batch_testing::sha256_of(lib_.db()), before);
}

TEST_F(FullDataFolder, ACatalogueWhoseCopyDoesNotFitIsUnavailableWithTheDiskFullText) {
  const auto answer = testing_support::call(app_, "GET", "/api/manage/catalog");
  EXPECT_EQ(answer.status, 503);
  const std::string error = json::parse(answer.body).at("error").get<std::string>();
  const fs::path workdir = home_.path() / "work" / "catalog";
  const std::string head = "Le disque est plein : la copie de la bibliothèque rekordbox ne tient pas dans " +
                           workdir.string() + " (il lui faut " +
                           tessera::rekordbox::size_text(fs::file_size(lib_.db())) + ", il reste ";
  EXPECT_EQ(error.substr(0, head.size()), head) << error;
  EXPECT_TRUE(error.ends_with("). Libère de la place sur ce disque puis recommence.")) << error;
  EXPECT_TRUE(fs::is_empty(workdir)) << "no part of the copy stays";
}

}  // namespace
