/*
 * Checks what Editor adds on top of the operations each library supplies: finding a track by its
 * file, finding a playlist by its path of names, and closing after use. MemoryEditor supplies
 * those operations from plain members, and its counters show how often the shared code calls down.
 * A test fills `listed` and `tree`, then calls the shared method, which reads them back through
 * tracks() and playlists(). with_editor has to close the editor whether the body returns or
 * throws, and leaves saving to the body.
 */
#include "zadidevi/edit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "zadidevi/errors.hpp"

namespace zadidevi {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// An editor over a library held in memory, counting what the shared operations ask of it.
class MemoryEditor : public Editor {
 public:
  explicit MemoryEditor(PathMap path_map = PathMap()) : Editor(std::move(path_map)) {}

  std::vector<Track> tracks() override {
    ++track_listings;
    return listed;
  }
  // The duplicate check goes through the shared track_at, so it follows the same path mapping and
  // comparison as any lookup, and it throws before the list changes. Ids count up from the list's
  // size, the first being mem:1. Without a given title the file's stem is used.
  Track add_track(const fs::path& file, const TrackFields& fields) override {
    if (track_at(file)) throw InvalidValue(file.string() + " is already in the library");
    Track t("mem:" + std::to_string(listed.size() + 1), paths.to_app(file));
    t.title = fields.title.value_or(file.stem().string());
    listed.push_back(t);
    return t;
  }
  Playlist playlists() override { return tree; }
  // Stores nothing; the refusal of an empty path gives the tests an operation that fails inside
  // with_editor.
  bool set_playlist(const PlaylistPath& path, const std::vector<TrackRef>&) override {
    if (path.empty()) throw InvalidValue("a playlist needs a name");
    return true;
  }
  bool delete_playlist(const PlaylistPath&) override { return false; }
  std::optional<fs::path> save(bool) override {
    ++saves;
    return std::nullopt;
  }
  void close() override {
    // Counted before the throw, so a close that fails still shows up as an attempt.
    ++closes;
    if (fail_close) throw std::runtime_error("close failed");
  }

  std::vector<Track> listed;
  Playlist tree = Playlist::folder("ROOT");
  int track_listings = 0;
  int saves = 0;
  int closes = 0;
  bool fail_close = false;
};

Playlist playlist(std::string name, Names ids) {
  Playlist p;
  p.name = std::move(name);
  p.track_ids = std::move(ids);
  return p;
}

TEST(SameLocation, WindowsFormsFoldCaseAndSeparators) {
  // A drive letter or a double separator at the start makes a Windows form, and two such forms
  // compare without regard to case or separator. "Straße" against "STRASSE" needs full case
  // folding, where one letter becomes two; lowering alone would miss it. Other paths must be equal
  // exactly, and a relative path with a backslash is no Windows form.
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"C:\\Music\\Track.mp3", "c:/music/track.mp3", true},
      {"\\\\nas\\Share\\A.mp3", "//NAS/share/a.mp3", true},
      {"C:\\Musik\\Straße.mp3", "c:/musik/STRASSE.mp3", true},
      {"/Music/Track.mp3", "/music/track.mp3", false},
      {"/Music/Track.mp3", "C:/Music/Track.mp3", false},
      {"C:/Music/a.mp3", "/Music/a.mp3", false},
      {"/Music/a.mp3", "/Music/a.mp3", true},
      {"/Music/a.mp3", "/Music/a.mp3/", false},
      {"Music\\a.mp3", "Music/a.mp3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_location(c.a, c.b), c.same) << c.a << " vs " << c.b;
    // Swapped as well, because the answer must not depend on which side is the Windows form.
    EXPECT_EQ(same_location(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(TrackAt, FirstTrackAtTheSameFile) {
  MemoryEditor empty;
  EXPECT_EQ(empty.track_at("/m/a.mp3"), std::nullopt);

  MemoryEditor editor;
  // Two tracks share a file; the earlier one in the listing is the answer.
  editor.listed = {Track("1", "/m/b.mp3"), Track("2", "/m/a.mp3"), Track("3", "/m/a.mp3")};
  ASSERT_TRUE(editor.track_at("/m/a.mp3"));
  EXPECT_EQ(editor.track_at("/m/a.mp3")->id, "2");
  EXPECT_EQ(editor.track_at(fs::path("/m/A.mp3")), std::nullopt);

  // The map turns the local path into one below C:\Users\Ann, and that Windows form then matches
  // the stored location despite its case and slashes. Without the map the two would differ.
  MemoryEditor mapped(PathMap(std::vector<std::pair<std::string, std::string>>{{"/home/ann", "C:\\Users\\Ann"}}));
  mapped.listed = {Track("1", "c:/users/ann/Music/x.mp3")};
  ASSERT_TRUE(mapped.track_at("/home/ann/Music/X.MP3"));
  EXPECT_EQ(mapped.track_at("/home/ann/Music/X.MP3")->id, "1");
}

TEST(AddTrack, ADuplicateIsFoundThroughTrackAt) {
  MemoryEditor editor;
  const Track added = editor.add_track("/m/new.mp3", TrackFields{});
  EXPECT_EQ(added.title, "new");
  try {
    editor.add_track("/m/new.mp3", TrackFields{});
    FAIL() << "the same file was added twice";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "/m/new.mp3 is already in the library");
  }
}

TEST(PlaylistLookup, ByExactNames) {
  MemoryEditor editor;
  // Two tracks share id 2. Playlists resolve it to the later one, the reverse of track_at, where
  // the first wins.
  editor.listed = {Track("1", "/a"), Track("2", "/b"), Track("2", "/b-later")};
  editor.tree = Playlist::folder(
      "ROOT", {Playlist::folder("House", {playlist("Deep", {"2", "1", "2", "ghost"}), playlist("Empty", {})}),
               playlist("Orphans", {"ghost"})});
  struct Case {
    PlaylistPath path;
    std::optional<Names> locations;
  };
  // No value means that no playlist is at the path; an empty list means that there is one but none
  // of its ids is known. Repeated ids stay repeated and in order, while "ghost" is dropped. A
  // folder is not a playlist, and the root's own name is not part of a path.
  const Case cases[] = {
      {{"House", "Deep"}, Names{"/b-later", "/a", "/b-later"}},
      {{"House", "Empty"}, Names{}},
      {{"Orphans"}, Names{}},
      {{}, std::nullopt},
      {{"House"}, std::nullopt},
      {{"house", "Deep"}, std::nullopt},
      {{"House", "Deep", "below"}, std::nullopt},
      {{"House / Deep"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = editor.playlist(c.path);
    if (!c.locations) {
      EXPECT_EQ(got, std::nullopt) << to_string(c.path);
      continue;
    }
    ASSERT_TRUE(got) << to_string(c.path);
    Names locations;
    for (const auto& t : *got) locations.push_back(t.location);
    EXPECT_EQ(locations, *c.locations) << to_string(c.path);
  }
  // Tracks are listed only when the path leads to a playlist.
  editor.track_listings = 0;
  editor.playlist({"House"});
  editor.playlist({"nothing"});
  EXPECT_EQ(editor.track_listings, 0);
  // The joined text is for display only: a name may itself contain " / ", so it cannot be split
  // back into a path.
  EXPECT_EQ(to_string(PlaylistPath{"A", "B / C"}), "A / B / C");
}

TEST(ScopedUse, ClosesWhicheverWayTheBodyEnds) {
  MemoryEditor editor;
  EXPECT_EQ(with_editor(editor, [](Editor& e) { return e.tracks().size(); }), 0u);
  EXPECT_EQ(editor.closes, 1);

  // The body's exception passes through unchanged once the editor is closed.
  EXPECT_THROW(with_editor(editor, [](Editor& e) { e.set_playlist({}, {}); }), InvalidValue);
  EXPECT_EQ(editor.closes, 2);
  EXPECT_EQ(editor.saves, 0);  // leaving never saves

  editor.fail_close = true;
  try {
    with_editor(editor, [](Editor&) { throw InvalidValue("body failed"); });
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "close failed");  // a failure of close itself wins
  }
  EXPECT_EQ(editor.closes, 3);
}

}  // namespace
}  // namespace zadidevi
