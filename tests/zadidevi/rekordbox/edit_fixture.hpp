// What the in-place editor's tests share: a hand-made library with folders, playlists,
// a smart playlist and entries; a process list the test controls; a clock that stands
// still; file operations that can be made to fail; and reads of the saved files from
// outside the editor.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/sqlite.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/rekordbox/edit.hpp"

namespace zadidevi::rekordbox::edit::testing {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;

// The processes the test says are running; `script` gives the list of each call in turn.
class FakeProcesses : public SystemFacts {
 public:
  std::vector<ProcessInfo> running;
  std::function<std::vector<ProcessInfo>(int call)> script;
  mutable int calls = 0;

  bool available() const override { return true; }
  std::vector<ProcessInfo> processes() const override {
    const int call = calls++;
    return script ? script(call) : running;
  }
  std::vector<fs::path> open_files(long) const override { return {}; }
  std::vector<Partition> partitions() const override { return {}; }
};

// File operations that fail at the named step, each step recorded by its files' names.
struct FailingOps : base::fsutil::FileOps {
  bool fail_write = false;
  bool fail_sync = false;
  bool fail_rename = false;
  std::vector<std::string> steps;
  void write_new(const fs::path& path, std::string_view data) override {
    steps.push_back("write_new " + path.filename().string());
    if (fail_write) throw std::system_error(std::make_error_code(std::errc::no_space_on_device), path.string());
    FileOps::write_new(path, data);
  }
  void sync_file(const fs::path& path) override {
    steps.push_back("sync_file " + path.filename().string());
    if (fail_sync) throw std::system_error(std::make_error_code(std::errc::io_error), path.string());
    FileOps::sync_file(path);
  }
  void sync_dir(const fs::path& dir) override {
    steps.push_back("sync_dir " + dir.filename().string());
    FileOps::sync_dir(dir);
  }
  void rename(const fs::path& from, const fs::path& to) override {
    steps.push_back("rename " + from.filename().string() + " " + to.filename().string());
    if (fail_rename) throw std::system_error(std::make_error_code(std::errc::io_error), to.string());
    FileOps::rename(from, to);
  }
  void remove(const fs::path& path) noexcept override {
    steps.push_back("remove " + path.filename().string());
    FileOps::remove(path);
  }
};

// 2023-11-14 22:13:20 UTC, with a fraction of a second of `ms`.
inline std::chrono::system_clock::time_point moment(int ms = 0) {
  return std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(ms);
}

// The library's rows (ids are the test's):
//   tracks 1 "One" by Ann, 2 "Two" by Bob, 3 "Three" (no artist), 9 and 10; 5 deleted;
//   6 without FolderPath; 7 with Title NULL;
//   root: folder 100 "Sets" (Seq 1) holding playlist 101 "Peak" (entries 2, 1) and a smart
//   playlist 102 "Peak" (Seq 1) before it; playlist 103 "Warm" (Seq 2, entries 10 and 9 at
//   one TrackNo, then 5); playlist 104 "Solo" (Seq 2, empty).
class EditLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    builder_.add_track({.id = "1", .title = "One", .artist = "Ann", .folder_path = "/Music/one.mp3"});
    builder_.add_track({.id = "2", .title = "Two", .artist = "Bob", .folder_path = "/Music/two.mp3"});
    builder_.add_track({.id = "3", .title = "Three", .folder_path = "/Music/three.mp3"});
    builder_.add_track({.id = "9", .title = "Nine", .folder_path = "/Music/nine.mp3"});
    builder_.add_track({.id = "10", .title = "Ten", .folder_path = "/Music/ten.mp3"});
    builder_.add_track({.id = "5", .title = "Gone", .folder_path = "/Music/gone.mp3", .deleted = true});
    builder_.add_track({.id = "6", .title = "Nowhere", .folder_path = ""});
    builder_.add_track({.id = "7", .folder_path = "/Music/seven.mp3", .extra = {{"Title", base::sql::Null{}}}});
    builder_.add_playlist({.id = "100", .name = "Sets", .attribute = 1, .seq = 1});
    builder_.add_playlist({.id = "102", .name = "Peak", .parent_id = "100", .attribute = 4, .seq = 1});
    builder_.add_playlist({.id = "101", .name = "Peak", .parent_id = "100", .seq = 2});
    builder_.add_playlist({.id = "103", .name = "Warm", .seq = 2});
    builder_.add_playlist({.id = "104", .name = "Solo", .seq = 2});
    builder_.add_entry({.playlist_id = "101", .content_id = "2", .track_no = 1});
    builder_.add_entry({.playlist_id = "101", .content_id = "1", .track_no = 2});
    builder_.add_entry({.playlist_id = "103", .content_id = "9", .track_no = 1});
    builder_.add_entry({.playlist_id = "103", .content_id = "10", .track_no = 1});
    builder_.add_entry({.playlist_id = "103", .content_id = "5", .track_no = 2});
    builder_.set_local_update_count(1000);
    customise(builder_);
    builder_.write();
  }
  // Further rows of a test, before the library is written.
  virtual void customise(rb::LibraryBuilder&) {}

  World world() {
    World w;
    w.facts = &processes_;
    w.clock = [this] { return now_; };
    if (draws_) w.random = draws_;
    w.ops = &ops_;
    return w;
  }
  std::unique_ptr<RekordboxEditor> open(PathMap map = PathMap()) {
    return std::make_unique<RekordboxEditor>(folder(), std::move(map), world());
  }

  fs::path folder() const { return dir_ / "rekordbox"; }
  fs::path db_file() const { return folder() / "master.db"; }
  fs::path xml_file() const { return folder() / "masterPlaylists6.xml"; }

  // A connection of its own to the saved library (on a copy, so that closing it cannot
  // fold anything into the live files).
  base::sql::Database saved() {
    const fs::path copy = dir_ / ("peek-" + std::to_string(++peeks_));
    fs::create_directories(copy);
    for (const char* name : {"master.db", "master.db-wal"}) {
      if (fs::exists(folder() / name)) fs::copy_file(folder() / name, copy / name);
    }
    return rb::open_library(copy / "master.db");
  }
  std::vector<std::vector<base::sql::Value>> rows(const std::string& sql, const std::vector<base::sql::Value>& params = {}) {
    auto db = saved();
    return db.query(sql, params);
  }
  std::int64_t counter() {
    return std::get<std::int64_t>(rows("SELECT int_1 FROM agentRegistry WHERE registry_id = 'localUpdateCount'")[0][0]);
  }

  testing_support::TempDir dir_;
  testing_support::ScopedEnv key_{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  rb::LibraryBuilder builder_{dir_ / "rekordbox"};
  FakeProcesses processes_;
  FailingOps ops_;
  std::chrono::system_clock::time_point now_ = moment();
  std::function<std::uint32_t()> draws_;
  int peeks_ = 0;
};

inline std::string text(const base::sql::Value& v) {
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : base::sql::describe(v);
}

}  // namespace zadidevi::rekordbox::edit::testing
