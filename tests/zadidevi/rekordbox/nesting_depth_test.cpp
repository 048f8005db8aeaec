// How deep the toolkit's rekordbox readers follow a playlist tree or the elements of a
// track: up to the shared nesting bound, and a clear refusal beyond it instead of a stack
// overflow, for the XML file, master.db (reader and editor) and a stick's export.pdb.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/nesting.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/rekordbox/db.hpp"
#include "zadidevi/rekordbox/edit.hpp"
#include "zadidevi/rekordbox/pdb.hpp"
#include "zadidevi/rekordbox/usb.hpp"
#include "zadidevi/rekordbox/xml.hpp"

namespace zadidevi::rekordbox {
namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The depths below follow this constant, but expect_too_deep looks for the literal 512 in the
// message, so a new bound needs that text changed too.
constexpr std::size_t kBound = base::nesting::kMaxDepth;

// `levels` counts everything below the starting element, the innermost item included: 3 means two
// folders and a playlist, or two wrapping elements and a cue mark.
struct Depth {
  std::size_t levels;
  bool read;  // else refused with NestingTooDeep
};
// The bound is inclusive: 512 levels must still be read and 513 refused. The last depth is far
// enough past it that a reader recursing before it checks would be likely to run out of stack.
const std::vector<Depth> kDepths = {
    {1, true}, {kBound - 1, true}, {kBound, true}, {kBound + 1, false}, {100'000, false}};

// Zero times gives an empty string, which the one-level cases rely on to have no wrapper at all.
std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The playlist at the bottom of a chain of single folders, or null when the chain is not
// `folders` long.
const Playlist* bottom(const Playlist& root, std::size_t folders) {
  // The result points into `root`'s own tree, so the library or playlist passed in must outlive
  // it.
  const Playlist* node = &root;
  for (std::size_t i = 0; i < folders; ++i) {
    // A node with a sibling, or a playlist met too early, ends the walk, so a reader that drops,
    // adds or flattens a level yields null rather than a wrong match.
    if (node->children.size() != 1 || !node->children[0].is_folder()) return nullptr;
    node = &node->children[0];
  }
  // With `folders` 0 the loop is skipped and the root's single child must itself be the playlist.
  return node->children.size() == 1 && !node->children[0].is_folder() ? &node->children[0] : nullptr;
}

// Expects `read` to refuse with the message naming `file` and the bound.
template <class Read>
void expect_too_deep(Read&& read, const fs::path& file) {
  // Only NestingTooDeep is caught; another exception type leaves this function and fails the
  // calling test.
  try {
    read();
    ADD_FAILURE() << "read";
  } catch (const NestingTooDeep& e) {
    // Position 0 means that the message starts with the path, not merely that it contains it.
    EXPECT_EQ(std::string(e.what()).find(file.string()), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(" deeper than 512 levels"), std::string::npos) << e.what();
  }
}

// Each argument is pasted in unescaped, one inside the single track and the other directly under
// ROOT, so it must be well-formed markup or empty. A test thus nests one part while the other
// stays flat.
std::string xml_document(const std::string& track_inside, const std::string& playlists_inside) {
  return std::string(xml::kDeclaration) + "\n<DJ_PLAYLISTS Version=\"1.0.0\"><COLLECTION Entries=\"1\">" +
         R"(<TRACK TrackID="1" Name="One" Location="file://localhost/music/one.mp3">)" + track_inside +
         "</TRACK></COLLECTION><PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\" Count=\"1\">" + playlists_inside +
         "</NODE></PLAYLISTS></DJ_PLAYLISTS>\n";
}

TEST(NestingDepth, XmlPlaylistFoldersAreReadUpToTheBoundAndRefusedBeyond) {
  TempDir dir;
  for (const auto& c : kDepths) {
    SCOPED_TRACE(c.levels);
    // levels - 1 folders below ROOT, a playlist at the bottom.
    const fs::path file = dir / ("folders-" + std::to_string(c.levels) + ".xml");
    // For 3 levels this gives two open folders, the playlist, then two closing tags; both repeats
    // must use the same count or the document is malformed.
    write_file(file,
               xml_document("", repeat(R"(<NODE Type="0" Name="f" Count="1">)", c.levels - 1) +
                                    R"(<NODE Type="1" Name="deep" KeyType="0" Entries="1"><TRACK Key="1"/></NODE>)" +
                                    repeat("</NODE>", c.levels - 1)));
    if (c.read) {
      const Library lib = xml::read_rekordbox_xml(file);
      const Playlist* deep = bottom(lib.playlists, c.levels - 1);
      ASSERT_NE(deep, nullptr);
      EXPECT_EQ(deep->name, "deep");
      EXPECT_EQ(deep->track_ids, std::vector<std::string>{"rb:1"});
    } else {
      expect_too_deep([&] { xml::read_rekordbox_xml(file); }, file);
    }
  }
}

TEST(NestingDepth, XmlElementsWithinATrackAreReadUpToTheBoundAndRefusedBeyond) {
  TempDir dir;
  for (const auto& c : kDepths) {
    SCOPED_TRACE(c.levels);
    // The mark is the element `levels` deep within its TRACK.
    const fs::path file = dir / ("marks-" + std::to_string(c.levels) + ".xml");
    // At one level the mark sits directly in its TRACK; at 3 it is inside two X elements. Reading
    // it from there shows that unknown wrappers are passed through, not skipped.
    write_file(file, xml_document(repeat("<X>", c.levels - 1) +
                                      R"(<POSITION_MARK Name="deep" Type="0" Start="1.5" Num="-1"/>)" +
                                      repeat("</X>", c.levels - 1),
                                  ""));
    if (c.read) {
      const Library lib = xml::read_rekordbox_xml(file);
      const Track* track = lib.tracks.find("rb:1");
      ASSERT_NE(track, nullptr);
      ASSERT_EQ(track->cues.size(), 1u);
      EXPECT_EQ(track->cues[0].name, "deep");
      // Start is in seconds and the cue in milliseconds: 1.5 becomes 1500.
      EXPECT_EQ(track->cues[0].position_ms, 1500.0);
    } else {
      expect_too_deep([&] { xml::read_rekordbox_xml(file); }, file);
    }
  }
}

// A library whose playlist rows form one chain: levels - 1 folders, a playlist at the bottom.
class DeepMasterDb : public testing::Test {
 protected:
  // Each depth gets its own folder, since one test writes several libraries under the same
  // temporary directory.
  fs::path write(std::size_t levels) {
    const fs::path folder = dir_ / ("rekordbox-" + std::to_string(levels));
    rb::LibraryBuilder builder(folder);
    builder.add_track({.id = "1", .folder_path = "/Music/one.mp3"});
    std::string parent = "root";
    for (std::size_t level = 1; level <= levels; ++level) {
      const std::string id = std::to_string(1000 + level);
      // Every row hangs from the one before it. For 3 levels, 1001 is a folder under "root", 1002
      // a folder under 1001, and 1003, with attribute 0, the playlist under 1002.
      builder.add_playlist({.id = id,
                            .name = level == levels ? "deep" : "f",
                            .parent_id = parent,
                            .attribute = level == levels ? 0 : 1,
                            .seq = 1});
      parent = id;
    }
    // After the loop `parent` holds the last row's id, which is the playlist, so the track is
    // entered there and not in a folder.
    builder.add_entry({.playlist_id = parent, .content_id = "1", .track_no = 1});
    return builder.write();
  }

  // Members are initialized in declaration order, so the directory must stay ahead of `tmp_`,
  // whose initializer uses it.
  TempDir dir_;
  ScopedEnv key_{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  // The comma expression creates the directory first, then yields its path, so TMPDIR names a
  // directory that exists.
  ScopedEnv tmp_{"TMPDIR", (fs::create_directories(dir_ / "tmp"), (dir_ / "tmp").c_str())};
};

TEST_F(DeepMasterDb, TheReaderAndTheEditorFollowFoldersUpToTheBoundAndRefuseBeyond) {
  for (const auto& c : kDepths) {
    SCOPED_TRACE(c.levels);
    const fs::path db = write(c.levels);
    if (c.read) {
      const Library lib = db::read_rekordbox_db(
          db, [](const std::string&) {}, false);
      const Playlist* deep = bottom(lib.playlists, c.levels - 1);
      ASSERT_NE(deep, nullptr);
      EXPECT_EQ(deep->name, "deep");
      EXPECT_EQ(deep->track_ids, std::vector<std::string>{"rbdb:1"});
    } else {
      expect_too_deep(
          [&] {
            db::read_rekordbox_db(
                db, [](const std::string&) {}, false);
          },
          db);
    }
    // The editor takes the library's folder, not the database file. It is built outside the check
    // below because opening a library that is too deep must succeed; only asking for its playlists
    // is refused.
    edit::RekordboxEditor editor(db.parent_path());
    if (c.read) {
      const Playlist root = editor.playlists();
      const Playlist* deep = bottom(root, c.levels - 1);
      ASSERT_NE(deep, nullptr);
      EXPECT_EQ(deep->name, "deep");
      EXPECT_EQ(deep->track_ids, std::vector<std::string>{"rbdb:1"});
    } else {
      expect_too_deep([&] { editor.playlists(); }, db);
    }
    // Reached after a refusal as well, so an editor that refused the tree must still close without
    // throwing.
    editor.close();
  }
}

TEST(NestingDepth, AStickTreeIsReadUpToTheBoundAndRefusedBeyond) {
  TempDir dir;
  for (const auto& c : kDepths) {
    SCOPED_TRACE(c.levels);
    const fs::path stick = dir / ("stick-" + std::to_string(c.levels));
    pdb::Pdb base;
    base.export_date = "2026-01-01";
    pdb::TrackRow track;
    track.id = 1;
    track.title = "One";
    track.file_path = "/Contents/one.mp3";
    base.tracks.push_back(track);
    for (std::uint32_t level = 1; level <= c.levels; ++level) {
      const bool last = level == c.levels;
      // Ids run from 1 and each parent is the id before, so the first row's parent is 0, the root.
      // For 3 levels, rows 1 and 2 are folders and row 3 is the playlist holding track 1.
      base.playlists.push_back({level, level - 1, 0, last ? "deep" : "f", !last,
                                last ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{}});
    }
    const fs::path pdb_file = stick / "PIONEER" / "rekordbox" / "export.pdb";
    write_file(pdb_file, pdb::write_pdb(base));
    if (c.read) {
      const Library lib = usb::read_rekordbox_usb(stick, [](const std::string&) {});
      const Playlist* deep = bottom(lib.playlists, c.levels - 1);
      ASSERT_NE(deep, nullptr);
      EXPECT_EQ(deep->name, "deep");
      EXPECT_EQ(deep->track_ids, std::vector<std::string>{"rbusb:1"});
    } else {
      // The reader is given the stick's root, yet the message must start with the path of the
      // export.pdb inside it.
      expect_too_deep([&] { usb::read_rekordbox_usb(stick, [](const std::string&) {}); }, pdb_file);
    }
  }
}

}  // namespace
}  // namespace zadidevi::rekordbox
