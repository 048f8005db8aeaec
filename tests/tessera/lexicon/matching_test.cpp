/*
 * Checks how a Lexicon track is paired with a track of the rekordbox collection. build_index first
 * turns the collection's paths into exact keys and folded file names; match then tries the exact
 * key and, failing that, looks for the same file on disk among the candidates. The rekordbox id
 * stored in the Lexicon track only settles or adds a candidate and never suffices alone. Real
 * files, a hard link and a directory link are created because the second step depends on file
 * identity.
 */
#include "tessera/lexicon/matching.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tessera::lexicon {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// A collection of rekordbox ids and paths; ids listed in `ghosts` have a path but no track.
std::shared_ptr<const rekordbox::Library> collection(const std::vector<std::pair<std::string, std::string>>& paths,
                                                     const std::vector<std::string>& ghosts = {}) {
  auto lib = std::make_shared<rekordbox::Library>();
  for (const auto& [id, path] : paths) {
    lib->paths.insert_or_assign(id, path);
    // A ghost keeps its path but gets no track, which is how the index is made to meet an entry it
    // has to skip.
    if (std::find(ghosts.begin(), ghosts.end(), id) == ghosts.end()) lib->tracks.insert_or_assign(id, {});
  }
  return lib;
}

LexiconTrack lexicon_track(std::string path, std::string origin = {}) {
  LexiconTrack t;
  t.id = "L-t1";
  t.path = std::move(path);
  t.rekordbox_origin_id = std::move(origin);
  return t;
}

TEST(LexiconIndex, KeysPathsAndFoldedNamesSkippingUnusableEntries) {
  // Entries 1 and 5 share one exact key. Entry 2 loses its "./" but keeps its case, so it has a
  // key of its own, while folding brings all three under "strasse.mp3". The relative path and the
  // ghost are left out of both maps, though paths() still holds all five.
  const auto index = build_index(collection(
      {{"1", "/M/Straße.mp3"}, {"2", "/m/./STRASSE.mp3"}, {"3", "relative.mp3"}, {"4", "/M/ghost.mp3"}, {"5", "/M/Straße.mp3"}},
      {"4"}));
  EXPECT_EQ(index->exact.at("/M/Straße.mp3"), (std::vector<std::string>{"1", "5"}));
  EXPECT_EQ(index->exact.at("/m/STRASSE.mp3"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(index->names.at("strasse.mp3"), (std::vector<std::string>{"1", "2", "5"}));
  EXPECT_EQ(index->exact.size(), 2u);
  EXPECT_FALSE(index->names.contains("ghost.mp3"));
  EXPECT_EQ(index->paths().size(), 5u) << "the collection's own paths, shared";
}

TEST(LexiconMatch, OrderOfTestsAndVerdicts) {
  TempDir dir;
  testing_support::write_file(dir / "x" / "song.mp3", "1");
  fs::create_hard_link(dir / "x" / "song.mp3", dir / "y-song.mp3");
  testing_support::write_file(dir / "z" / "song.mp3", "2");
  const auto song = (dir / "x" / "song.mp3").string();
  const auto twin = (dir / "y-song.mp3").string();
  // x and X must be two different names, so this needs a file system that distinguishes case.
  fs::create_directory_symlink(dir / "x", dir / "X");
  const auto via_link = (dir / "X" / "song.mp3").string();

  // "a" and "b" are the same file under two names of one folder's content; "c" another file.
  const auto same_two = build_index(collection({{"a", song}, {"b", (dir / "x/./song.mp3").string()},
                                                {"c", (dir / "z/song.mp3").string()}}));
  // Here a and t are two names of one file, and u points to a file that is never created.
  const auto hard_links = build_index(collection({{"a", song}, {"t", twin}, {"u", (dir / "w/song.mp3").string()}}));
  struct Case {
    const char* name;
    std::optional<LexiconTrack> track;
    // A borrowed pointer: the shared indexes above must outlive the cases.
    const PathIndex* index;
    Verdict expected;
  };
  // The path through X has no exact key, so the name song.mp3 supplies the candidates. In the
  // first index a and b are both that file, and only an origin can decide. In the second, a alone
  // fits by name; t has another file name and is reached only when the origin names it.
  const std::vector<Case> cases = {
      {"no collection", lexicon_track(song), nullptr, {std::nullopt, kMatchRekordboxUnavailable}},
      {"no track", std::nullopt, same_two.get(), {std::nullopt, kMatchUnmatched}},
      {"no path", lexicon_track(""), same_two.get(), {std::nullopt, kMatchUnmatched}},
      {"one path, origin wins", lexicon_track(song, "b"), same_two.get(), {"b", kMatchPath}},
      {"one path, no origin", lexicon_track(song), same_two.get(), {std::nullopt, kMatchAmbiguous}},
      {"one path, foreign origin", lexicon_track(song, "c"), same_two.get(), {std::nullopt, kMatchAmbiguous}},
      {"key found, file gone", lexicon_track((dir / "z/song.mp3").string()), same_two.get(), {"c", kMatchPath}},
      {"missing file, origin known", lexicon_track((dir / "gone.mp3").string(), "a"), same_two.get(),
       {std::nullopt, kMatchUnmatched}},
      {"through a link, two same files", lexicon_track(via_link), same_two.get(), {std::nullopt, kMatchAmbiguous}},
      {"through a link, origin among them", lexicon_track(via_link, "a"), same_two.get(), {"a", kMatchFileIdentity}},
      {"through a link, one same file", lexicon_track(via_link), hard_links.get(), {"a", kMatchFileIdentity}},
      {"renamed file named by origin", lexicon_track(via_link, "t"), hard_links.get(), {"t", kMatchFileIdentity}},
  };
  // Removed only after the indexes are built: c must still match by its exact key, which shows
  // that this step does not need the file to exist.
  fs::remove(dir / "z" / "song.mp3");
  for (const auto& c : cases) {
    EXPECT_EQ(match(c.track ? &*c.track : nullptr, c.index), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tessera::lexicon
