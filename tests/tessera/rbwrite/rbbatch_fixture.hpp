// A small rekordbox library for the batch engine's tests, with the engine's world turned
// into seams the test drives (process list, free space, settings file, fault points; the
// files held open are judged from a process table that lists this process alone), and the
// plans the tests run through it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "support/private_processes.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rbwrite/incidents.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "formats/rekordbox/rbxml.hpp"

namespace batch_testing {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
namespace rbbatch = tessera::rbbatch;
namespace rbtx = tessera::rbtx;
namespace rbdiff = tessera::rbdiff;
namespace sql = base::sql;
using nlohmann::ordered_json;

// A failure that is not an ordinary error: it goes through every handler of the engine
// unchanged, leaving the backup and the journal as they stood, as a stopped program does.
struct Stopped {};

inline rbtx::Row row(std::initializer_list<std::pair<std::string, base::sql::Value>> cells) {
  rbtx::Row out;
  for (const auto& [column, value] : cells) out.insert_or_assign(column, value);
  return out;
}
inline base::sql::Value text(const char* s) { return base::sql::Value(std::string(s)); }

inline std::string sha256_of(const fs::path& file) { return rbtx::fingerprint(file).sha256; }

// Tracks 1 "Un", 2 "Deux", 3 "Trois", 4 "Quatre"; playlist 10 "Set" holding 1, 2, 3
// (entries 101, 102, 103); playlist 11 "Chill" holding 4 (entry 111); folder 20 "Dossier"
// holding playlist 21 "Dedans". Nothing blocks, 1 TiB free, cloud sync off.
class BatchLibrary {
 public:
  BatchLibrary()
      : key_("REKORDBOX_MASTER_DB_KEY", rb::kTestKey), builder(dir.path() / "rekordbox"),
        backups(dir.path() / "rekordbox-backups") {
    world.processes = [this] { return processes_at(++listings); };
    world.free_bytes = [this](const fs::path&) { return free; };
    world.settings = builder.settings_path();
    world.held_open = [table = testing_support::table_of_this_process(own_processes_.path() / "proc")](
                          const std::vector<fs::path>& files) { return tessera::rbwrite::held_open_in(files, table); };
    builder.add_track({.id = "1", .title = "Un", .folder_path = "/m/un.mp3"});
    builder.add_track({.id = "2", .title = "Deux", .folder_path = "/m/deux.mp3"});
    builder.add_track({.id = "3", .title = "Trois", .folder_path = "/m/trois.mp3"});
    builder.add_track({.id = "4", .title = "Quatre", .folder_path = "/m/quatre.mp3"});
    builder.add_playlist({.id = "10", .name = "Set", .seq = 1});
    builder.add_playlist({.id = "11", .name = "Chill", .seq = 2});
    builder.add_playlist({.id = "20", .name = "Dossier", .attribute = 1, .seq = 3});
    builder.add_playlist({.id = "21", .name = "Dedans", .parent_id = "20", .seq = 1});
    builder.add_entry({.playlist_id = "10", .content_id = "1", .track_no = 1, .id = "101"});
    builder.add_entry({.playlist_id = "10", .content_id = "2", .track_no = 2, .id = "102"});
    builder.add_entry({.playlist_id = "10", .content_id = "3", .track_no = 3, .id = "103"});
    builder.add_entry({.playlist_id = "11", .content_id = "4", .track_no = 1, .id = "111"});
  }

  // Writes the library; the tests call it after adjusting the builder.
  void write() {
    builder.write();
    xml_before = testing_support::read_file(xml());
    db_sha_before = sha256_of(db());
  }

  fs::path db() const { return builder.db_path(); }
  fs::path xml() const { return builder.xml_path(); }
  fs::path journals() const { return rbbatch::journal_folder(backups); }
  std::string read_xml() const { return testing_support::read_file(xml()); }
  base::sql::Database open() const { return rb::open_library(db()); }

  // The names in a folder, sorted; none when it does not exist.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> backup_names() const { return names_in(backups); }
  std::vector<std::string> journal_names() const { return names_in(journals()); }
  static ordered_json read_journal(const fs::path& file) {
    return ordered_json::parse(testing_support::read_file(file));
  }
  // The write-incident journal's notes, oldest first.
  std::vector<ordered_json> incidents() const {
    auto notes = tessera::incidents::lire(backups);
    std::reverse(notes.begin(), notes.end());
    return notes;
  }

  // One cell of a row, read on a fresh connection.
  base::sql::Value cell(const std::string& table, const std::string& id, const std::string& column) const {
    auto db = open();
    const auto v = db.scalar("SELECT \"" + column + "\" FROM \"" + table + "\" WHERE ID = ?", {base::sql::Value(id)});
    return v ? *v : base::sql::Value(base::sql::Null{});
  }

  rbbatch::RunOptions options() const {
    rbbatch::RunOptions o;
    o.world = world;
    return o;
  }

  testing_support::TempDir dir;

 private:
  testing_support::ScopedEnv key_;
  testing_support::TempDir own_processes_{"tessera-proc-"};

 public:
  rb::LibraryBuilder builder;
  fs::path backups;
  // What the process seam lists at its n-th reading (counted from 1); nothing by default.
  std::function<std::string(int)> processes_at = [](int) { return std::string(); };
  int listings = 0;
  std::uint64_t free = std::uint64_t{1} << 40;
  rbbatch::World world;
  std::string xml_before;
  std::string db_sha_before;
};

// Renames track 1 to `title` and playlist 10 to `name`, and gives playlist 10's NODE line
// the batch's time; `extra` runs last inside the transaction.
inline rbbatch::Plan rename_plan(const BatchLibrary& lib, std::string title = "Nouveau titre",
                                 std::string name = "Set du soir", std::function<void(rbtx::Tx&)> extra = {}) {
  return [&lib, title, name, extra](rbtx::Tx& tx) {
    tx.update("djmdContent", std::string("1"), row({{"Title", base::sql::Value(title)}}));
    tx.update("djmdPlaylist", std::string("10"), row({{"Name", base::sql::Value(name)}}));
    const std::string before = lib.read_xml();
    const std::string after = formats::rekordbox::rbxml::update_node(before, "10", std::nullopt, tx.millis());
    if (extra) extra(tx);
    rbbatch::Outcome outcome;
    outcome.report["renommes"] = 2;
    outcome.xml = after;
    outcome.xml_ops = std::vector<rbdiff::XmlOp>{rbdiff::xml_op("10", before, after)};
    return outcome;
  };
}

// Writes a title behind the transaction's back: the change journal does not know it.
inline void behind_the_back(rbtx::Tx& tx) {
  tx.connection().run("UPDATE djmdContent SET Title = 'Dans le dos' WHERE ID = '2'");
}

}  // namespace batch_testing
