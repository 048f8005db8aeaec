// A generated Lexicon main.db and a generated rekordbox master.db whose paths name files the
// test makes, read through a Lexicon cache of the test's own, for the Lexicon cache's tests
// and the Lexicon routes'.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "services/collection.hpp"
#include "services/lexicon_source.hpp"
#include "support/lexicon_fixture.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/lexicon/lexicon_reader.hpp"

namespace testing_support {

// Lexicon tracks 1..9, rekordbox tracks 101.. whose files lie under <dir>/music:
//  1 same path as rb 101;  2 same path as rb 102 and 103, origin 103;  3 same path as
//  102/103 without origin (ambiguous);  4 through a symbolic link to a folder in another
//  letter case (rb 104);  5 a hard link named differently, origin 105;  6 a name held by
//  two folders, only one the same file (rb 106, not 107);  7 streaming;  8 a missing
//  file;  9 the word "house" only in a tag.
class LexiconAndRekordbox : public ::testing::Test {
 protected:
  LexiconAndRekordbox() : key_("REKORDBOX_MASTER_DB_KEY", rekordbox::kTestKey) {
    const auto m = dir / "music";
    write_file(m / "Club" / "a.mp3", "a");
    write_file(m / "Club" / "dup.mp3", "d");
    write_file(m / "Club" / "linked.mp3", "l");
    write_file(m / "Club" / "renamed.mp3", "r");
    std::filesystem::create_hard_link(m / "Club" / "renamed.mp3", m / "Club" / "original.mp3");
    write_file(m / "A" / "same.mp3", "s1");
    write_file(m / "B" / "same.mp3", "s2");
    std::filesystem::create_directory_symlink(m / "Club", m / "club");

    rekordbox::LibraryBuilder b(dir / "rekordbox");
    b.add_track({.id = "101", .title = "A", .folder_path = (m / "Club/a.mp3").string()});
    b.add_track({.id = "102", .title = "D1", .folder_path = (m / "Club/dup.mp3").string()});
    b.add_track({.id = "103", .title = "D2", .folder_path = (m / "Club/dup.mp3").string()});
    b.add_track({.id = "104", .title = "L", .folder_path = (m / "Club/linked.mp3").string()});
    b.add_track({.id = "105", .title = "R", .folder_path = (m / "Club/renamed.mp3").string()});
    b.add_track({.id = "106", .title = "S1", .folder_path = (m / "A/same.mp3").string()});
    b.add_track({.id = "107", .title = "S2", .folder_path = (m / "B/same.mp3").string()});
    rb_db = b.write();
    rb_cache = std::make_shared<services::LibraryCache>(rb_db, dir / "snapshot");

    lex_db = dir / "lexicon" / "main.db";
    std::filesystem::create_directories(lex_db.parent_path());
    auto db = testing_support::make_lexicon_db(lex_db);
    add_lexicon_track(db, {.id = 1, .title = "Alpha House", .location = (m / "Club/a.mp3").string()});
    add_lexicon_track(db, {.id = 2, .title = "Dup", .location = (m / "Club/dup.mp3").string(),
                           .data = R"({"rekordbox":{"trackId":103}})"});
    add_lexicon_track(db, {.id = 3, .title = "Dup bis", .location = (m / "Club//dup.mp3").string()});
    add_lexicon_track(db, {.id = 4, .artist = "HOUSEMAN", .location = (m / "club/linked.mp3").string()});
    add_lexicon_track(db, {.id = 5, .location = (m / "Club/original.mp3").string(),
                           .data = R"({"rekordbox":{"trackId":105}})"});
    add_lexicon_track(db, {.id = 6, .genre = "Deep house", .location = (m / "B/../A/x/../../A/same.mp3").string() + "x"});
    add_lexicon_track(db, {.id = 7, .title = "Stream", .location = "/remote/x.mp3", .streaming = "tidal"});
    add_lexicon_track(db, {.id = 8, .title = "Gone", .location = (m / "Club/gone.mp3").string(),
                           .data = R"({"rekordbox":{"trackId":101}})"});
    add_lexicon_track(db, {.id = 9, .title = "Tagged", .location = (m / "A/same.mp3").string()});
    db.exec(R"(
      INSERT INTO TagCategory (id, position) VALUES (1, 1);
      INSERT INTO Tag (id, label, categoryId, position) VALUES (1, 'Warehouse', 1, 1);
      INSERT INTO LinkTagTrack (trackId, tagId) VALUES (9, 1);
      INSERT INTO Playlist (id, name, parentId, position, type, smartlist) VALUES
        (1, 'Dossier', NULL, 0, 1, NULL), (2, 'Set', 1, 0, 2, NULL), (3, 'Smart', NULL, 1, 2, 'x');
      INSERT INTO LinkTrackPlaylist (playlistId, trackId, position) VALUES
        (2, 1, 1), (2, 3, 2), (2, 7, 3), (2, 1, 4), (2, 5, 5);
    )");
    cache = make_cache();
  }


  // A cache over the fixture's libraries whose reads of Lexicon are counted in `reads`.
  std::shared_ptr<services::LexiconCache> make_cache() {
    services::LexiconWorld world;
    world.database_path = [this] { return lex_db; };
    world.read = [this](const std::filesystem::path& p) {
      ++reads;
      return tessera::lexicon::read(p);
    };
    world.current_library = [this] { return rb_cache->get(); };
    return std::make_shared<services::LexiconCache>(world);
  }

  std::string lid() { return cache->library()->library_id; }

  TempDir dir;
  ScopedEnv key_;
  std::filesystem::path rb_db;
  std::filesystem::path lex_db;
  std::shared_ptr<services::LibraryCache> rb_cache;
  std::shared_ptr<services::LexiconCache> cache;
  std::atomic<int> reads{0};
};

}  // namespace testing_support
