// A home of its own for running one of the command-line tools as a user runs it: a HOME
// and a data folder (XDG_DATA_HOME) with a one-track library pinned in it, and runs that
// leave the key out of the environment unless they give one.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/subprocess.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

struct ToolHome {
  static constexpr const char* kKeySetting = "REKORDBOX_MASTER_DB_KEY";

  // `tool`: the program's path; `prefix`: the name the folder begins with.
  ToolHome(std::string tool, const std::string& prefix) : dir(prefix), program(std::move(tool)) {
    std::filesystem::create_directories(home);
    rekordbox::LibraryBuilder library(dir / "library");
    library.add_track({.title = "Un"});
    const std::filesystem::path db = library.write();
    write_file(data / "Tessera" / "rekordbox-chemin.txt", db.string());
  }

  // Runs the tool with this home and data folder, the key in the environment only when
  // `key_in_environment` is given.
  base::subprocess::Result run(const std::vector<std::string>& args, const std::string& key_in_environment = {}) const {
    std::vector<std::string> argv{"env", "-u", kKeySetting, "HOME=" + home.string(), "XDG_DATA_HOME=" + data.string()};
    if (!key_in_environment.empty()) argv.push_back(std::string(kKeySetting) + "=" + key_in_environment);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return base::subprocess::run(argv);
  }

  TempDir dir;
  std::filesystem::path home = dir / "home";
  std::filesystem::path data = dir / "data";
  std::string program;
};

}  // namespace testing_support
