// Filing folders of playlists and the comparison form of file paths, on collections the
// tests build by hand and on folders with links they make.
#include "tessera/filing/filing.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "base/paths.hpp"

namespace {

namespace fs = std::filesystem;
using tessera::rekordbox::Library;
using tessera::rekordbox::Playlist;
using testing_support::TempDir;

// A collection of playlists (id, name, parent, folder?) and tracks (id, path, playlists).
struct TrackSpec {
  std::string id;
  std::string path;  // empty: no stored path
  std::vector<std::string> playlists;
};
// Builds the library in memory. A track with an empty path still gets its memberships, which gives
// a playlist member that has no stored file. A repeated track id would replace the earlier entry.
Library collection(const std::vector<Playlist>& playlists, const std::vector<TrackSpec>& tracks) {
  Library library;
  library.playlists = playlists;
  for (const auto& t : tracks) {
    if (!t.path.empty()) library.paths.insert_or_assign(t.id, t.path);
    library.memberships.insert_or_assign(t.id, t.playlists);
  }
  return library;
}
// The default parent "root" puts the playlist at the top level, so its fallback folder has no
// parent names in it.
Playlist playlist(std::string id, std::string name, std::string parent = "root") {
  return Playlist{.id = std::move(id), .name = std::move(name), .parent_id = std::move(parent)};
}
// Differs from a playlist only by its flag, so both kinds share one list and one space of ids.
Playlist folder(std::string id, std::string name, std::string parent = "root") {
  auto p = playlist(std::move(id), std::move(name), std::move(parent));
  p.is_folder = true;
  return p;
}

TEST(PlaylistFolder, WhereMostFilesLieOrTheFallback) {
  // The test creates nothing under this path; the cases differ only in how the stored paths are
  // spelled.
  const fs::path root = "/Users/dj/Music/Playlists";
  const std::string r = root.string();
  struct Case {
    std::string name;
    Library library;
    std::string playlist_id;
    // nullopt is expected only where the id names a folder or no playlist at all; a playlist
    // without usable files still gets a path.
    std::optional<fs::path> expected;
  };
  // Files vote for their direct parent. In the tie case A holds a, d, e and B holds b, c, f, three
  // each, so A wins because track a comes first; with one file in A against two in B, B wins. The
  // winner is refused when its name, compared without case, is that of another playlist: "techno"
  // loses to the playlist "Techno", while a collection folder called "Techno" does not count
  // against it. Two playlists both named "Deep" therefore refuse the folder "Deep" for each other.
  const std::vector<Case> cases = {
      {"a folder's id", collection({folder("1", "Genres"), playlist("2", "Deep", "1")}, {}), "1", std::nullopt},
      {"an unknown id", collection({playlist("2", "Deep")}, {}), "9", std::nullopt},
      {"the direct parent of most files",
       collection({playlist("2", "Deep")},
                  {{"a", r + "/House/Deep/a.mp3", {"2"}},
                   {"b", r + "/House/Deep/b.mp3", {"2"}},
                   {"c", r + "/House/c.mp3", {"2"}}}),
       "2", root / "House" / "Deep"},
      {"a tie goes to the folder met first",
       collection({playlist("2", "Mix")},
                  {{"a", r + "/A/1.mp3", {"2"}},
                   {"b", r + "/B/1.mp3", {"2"}},
                   {"c", r + "/B/2.mp3", {"2"}},
                   {"d", r + "/A/2.mp3", {"2"}},
                   {"e", r + "/A/3.mp3", {"2"}},
                   {"f", r + "/B/3.mp3", {"2"}}}),
       "2", root / "A"},
      {"the folder met second wins when it holds more",
       collection({playlist("2", "Mix")},
                  {{"a", r + "/A/1.mp3", {"2"}}, {"b", r + "/B/1.mp3", {"2"}}, {"c", r + "/B/2.mp3", {"2"}}}),
       "2", root / "B"},
      {"only the playlist's own tracks count",
       collection({playlist("2", "Mix"), playlist("3", "Autre")},
                  {{"a", r + "/A/1.mp3", {"2"}}, {"b", r + "/B/1.mp3", {"3"}}, {"c", r + "/B/2.mp3", {"3"}}}),
       "2", root / "A"},
      {"files directly in the root", collection({playlist("2", "Mix")}, {{"a", r + "/1.mp3", {"2"}}}), "2", root},
      {"the root named like another playlist",
       collection({playlist("2", "Mix"), playlist("3", "PLAYLISTS")}, {{"a", r + "/1.mp3", {"2"}}}), "2",
       root / "Mix"},
      {"the folder named like another playlist",
       collection({folder("1", "Genres"), playlist("2", "Mix", "1"), playlist("3", "Techno")},
                  {{"a", r + "/techno/1.mp3", {"2"}}, {"b", r + "/techno/2.mp3", {"2"}}}),
       "2", root / "Genres" / "Mix"},
      {"a folder named like the playlist itself is kept",
       collection({folder("1", "House"), playlist("2", "Deep", "1")}, {{"a", r + "/deep/1.mp3", {"2"}}}), "2",
       root / "deep"},
      {"a folder named like a folder of the collection is kept",
       collection({folder("1", "Techno"), playlist("2", "Mix", "1")}, {{"a", r + "/techno/1.mp3", {"2"}}}), "2",
       root / "techno"},
      {"two playlists of one name each get their fallback",
       collection({folder("1", "A"), folder("4", "B"), playlist("2", "Deep", "1"), playlist("3", "Deep", "4")},
                  {{"a", r + "/Deep/1.mp3", {"2"}}, {"b", r + "/Deep/2.mp3", {"3"}}}),
       "3", root / "B" / "Deep"},
      {"files outside the root",
       collection({playlist("2", "Mix")}, {{"a", "/Volumes/USB/Mix/1.mp3", {"2"}}}), "2", root / "Mix"},
      {"a track stored as the root itself lies in no folder below it",
       collection({playlist("2", "Mix")}, {{"a", r, {"2"}}}), "2", root / "Mix"},
      {"tracks without a stored path", collection({playlist("2", "Mix")}, {{"a", "", {"2"}}}), "2", root / "Mix"},
      {"the root spelled in another case is outside it",
       collection({playlist("2", "Mix")}, {{"a", "/Users/dj/music/playlists/X/1.mp3", {"2"}}}), "2", root / "Mix"},
      {"a path spelled with repeated separators",
       collection({playlist("2", "Mix")}, {{"a", "/Users/dj/Music//Playlists/./X/1.mp3", {"2"}}}), "2", root / "X"},
      {"unsafe characters in the names",
       collection({folder("1", "Rock"), playlist("2", "AC/DC: Live", "1")}, {}), "2", root / "Rock" / "AC-DC- Live"},
      {"dots and blanks trimmed", collection({folder("1", " Deep. "), playlist("2", " .Intro. ", "1")}, {}), "2",
       root / "Deep" / "Intro"},
      {"backslashes replaced one by one", collection({playlist("2", "a\\\\b")}, {}), "2", root / "a--b"},
      {"a name of dots at the top is the root itself", collection({playlist("2", "...")}, {}), "2", root},
      {"a folder of dots cannot climb", collection({folder("1", ".."), playlist("2", "Mix", "1")}, {}), "2",
       root / "Mix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // When no folder wins, the expected path is the root, then the names of the parent folders,
    // then the playlist's name. Each name is cleaned first: "AC/DC: Live" becomes "AC-DC- Live",
    // so a slash adds no level, and a name made only of dots adds nothing, so ".." cannot lead out
    // of the root.
    EXPECT_EQ(tessera::filing::playlist_folder(c.library, c.playlist_id, root), c.expected);
  }
}

TEST(PlaylistFolder, DefaultRootIsTheMusicFolderOfHome) {
  const auto expected = base::paths::home() / "Music" / "Playlists";
  EXPECT_EQ(tessera::filing::PLAYLISTS_ROOT(), expected);
  // Leaving out the third argument selects the default root. The playlist has no tracks, so the
  // result is that root plus its name.
  EXPECT_EQ(tessera::filing::playlist_folder(collection({playlist("2", "Mix")}, {}), "2"), expected / "Mix");
}

TEST(KnownPaths, SpellingsOfOneFileCompareEqual) {
  TempDir dir;
  const fs::path real = dir / "Réel" / "Straße.mp3";
  // The file has to exist on disk for the spelling through the link to resolve to the same place.
  testing_support::write_file(real, "x");
  fs::create_directory_symlink(dir / "Réel", dir / "lien");
  // The second path is never created, so it can only be matched by its spelling. Neither track is
  // in a playlist, which does not keep its path out of the known set.
  Library library = collection({}, {{"1", real.string(), {}}, {"2", (dir / "absent" / "Ghost.MP3").string(), {}}});
  const auto known = tessera::filing::known_paths(library);
  EXPECT_EQ(known.size(), 2u);

  // The literal is split because a hex escape takes in every hex digit that follows: written
  // together, the "e" of "el" would become part of \x81.
  const std::string nfd_name = "Re\xCC\x81" "el";  // "Réel" with a combining accent
  struct Case {
    fs::path path;
    bool expected;
  };
  const std::vector<Case> cases = {
      {real, true},
      {dir / "lien" / "Straße.mp3", true},            // through a link
      {dir / "RÉEL" / "STRASSE.MP3", true},           // case, with full folding of ß
      {dir / nfd_name / "Straße.mp3", true},          // decomposed form
      {dir / "Réel" / ".." / "Réel" / "Straße.mp3", true},
      {dir / "absent" / "ghost.mp3", true},           // missing files compare by spelling
      {dir / "Réel" / "Strasse2.mp3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // The known set holds normal forms, so is_known has to bring each path to the same form before
    // looking it up. The "Strasse2.mp3" case shows that a near match is not enough.
    EXPECT_EQ(tessera::filing::is_known(c.path, known), c.expected);
  }
}

TEST(KnownPaths, AFinalSeparatorIsDroppedButTheTopFolderStays) {
  TempDir dir;
  // The base goes through normal_path as well, because the temporary directory's own path may
  // contain capitals or links that the normal form changes. Only the part below it can then be
  // written by hand, in lower case.
  const std::string base = tessera::filing::normal_path(dir.path());
  struct Case {
    fs::path path;
    std::string expected;
  };
  // One or two final separators give the same form as none. For "/" the separator is the whole
  // path, and dropping it would leave an empty string.
  const std::vector<Case> cases = {
      {dir / "absent" / "Sub/", base + "/absent/sub"},
      {dir / "absent" / "Sub//", base + "/absent/sub"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(tessera::filing::normal_path(c.path), c.expected);
  }
}

TEST(KnownPaths, ALinkLoopStillGivesOneStableForm) {
  TempDir dir;
  // A link can be made before its target exists, so this one dangles until the next line closes
  // the loop from a to b and back to a.
  fs::create_symlink(dir / "b", dir / "a");
  fs::create_symlink(dir / "a", dir / "b");
  const fs::path looping = dir / "a" / "x.mp3";
  // Resolving this path can never finish, yet the call must return a form rather than throw.
  const std::string first = tessera::filing::normal_path(looping);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(tessera::filing::normal_path(looping), first);
  // The set holds just the form computed above, so the match shows that is_known reaches that form
  // on its own from the raw path.
  EXPECT_TRUE(tessera::filing::is_known(looping, {first}));
}

}  // namespace
