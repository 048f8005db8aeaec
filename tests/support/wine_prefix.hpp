// A Wine prefix as wineboot leaves one, built inside a test's folder: drive_c with a
// Windows user "dj", rekordbox's roaming folders, and the dosdevices links "c:" to
// ../drive_c and "z:" to "/". The library is written into the roaming rekordbox folder
// by the rekordbox fixture's builder; its settings file is then moved to rekordbox6, where
// rekordbox for Windows keeps it.
#pragma once

#include <filesystem>
#include <string>

#include "support/rekordbox_fixture.hpp"

namespace testing_support {

class WinePrefix {
 public:
  explicit WinePrefix(std::filesystem::path root) : root_(std::move(root)) {
    namespace fs = std::filesystem;
    fs::create_directories(library());
    fs::create_directories(settings().parent_path());
    fs::create_directories(root_ / "dosdevices");
    fs::create_symlink("../drive_c", root_ / "dosdevices" / "c:");
    fs::create_symlink("/", root_ / "dosdevices" / "z:");
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path user() const { return root_ / "drive_c" / "users" / "dj"; }
  std::filesystem::path library() const { return user() / "AppData" / "Roaming" / "Pioneer" / "rekordbox"; }
  std::filesystem::path db() const { return library() / "master.db"; }
  std::filesystem::path share() const { return library() / "share"; }
  std::filesystem::path settings() const {
    return user() / "AppData" / "Roaming" / "Pioneer" / "rekordbox6" / "rekordbox3.settings";
  }

  // Writes the builder's library (made on library()) and moves its settings file to
  // where rekordbox for Windows keeps it.
  std::filesystem::path write(rekordbox::LibraryBuilder& builder) const {
    const auto db_path = builder.write();
    std::filesystem::rename(builder.settings_path(), settings());
    return db_path;
  }

  // The drive-letter form rekordbox under Wine stores for a file of the Linux side ("Z:"
  // and the absolute path).
  static std::string on_z(const std::filesystem::path& file) { return "Z:" + file.string(); }

 private:
  std::filesystem::path root_;
};

}  // namespace testing_support
