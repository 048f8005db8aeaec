#include "zadidevi/paths_discovery.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zadidevi;
using testing_support::TempDir;
using testing_support::write_file;

TEST(AccessRules, SampleAndVoteForTheShortestPrefixWithAnExistingTail) {
  TempDir dir;
  const fs::path usb = dir / "USB";
  const fs::path home = dir / "home";
  write_file(usb / "Music" / "House" / "a.mp3", "a");
  write_file(usb / "Music" / "b.mp3", "b");
  write_file(home / "Music" / "b.mp3", "b");
  write_file(usb / "c.mp3", "c");

  const auto rules = infer_access_rules(
      {"C:\\Users\\dj\\Music\\House\\a.mp3", "C:\\Users\\dj\\Music\\b.mp3", "/Users/ann/c.mp3", "/Users/ANN/c.mp3",
       "nofolder.mp3", (usb / "Music" / "b.mp3").string()},
      {usb, home});
  // The already-local location hits with a prefix equal to its root's text: no vote.
  EXPECT_EQ(rules, (RuleList{{"C:/Users/dj", usb.string()}, {"/Users/ann", usb.string()}, {"/Users/ANN", usb.string()}}));
  EXPECT_TRUE(infer_access_rules({}, {usb}).empty());
  EXPECT_TRUE(infer_access_rules({"C:\\x\\a.mp3"}, {}).empty());

  // The root with more votes wins a prefix; on equal counts the first voted stays.
  write_file(home / "only-home.mp3", "h");
  write_file(home / "also-home.mp3", "h");
  const auto majority = infer_access_rules({"D:\\Music\\b.mp3", "D:\\only-home.mp3", "D:\\also-home.mp3"}, {usb, home});
  EXPECT_EQ(majority, (RuleList{{"D:", home.string()}}));

  const auto map = PathMap::infer({"C:\\Users\\dj\\Music\\House\\a.mp3"}, {usb});
  EXPECT_EQ(map.mapping.at(usb.string()), "C:/Users/dj");
  EXPECT_TRUE(map.find("C:\\Users\\dj\\Music\\House\\a.mp3").has_value());
  EXPECT_TRUE(PathMap::infer({"nothing.mp3"}, {usb}).mapping.empty());
}

TEST(AccessRules, SamplingSteps) {
  TempDir dir;
  write_file(dir / "x" / "hit.mp3", "x");
  struct Case {
    std::size_t count;
    std::size_t step;
  } cases[] = {{399, 1}, {400, 2}, {600, 3}};
  for (const auto& c : cases) {
    // Only the sampled positions hit: a hit at every other index is counted only when the
    // step is 1, so the rule appears exactly when position 1 is sampled.
    std::vector<std::string> locations(c.count, "Z:\\none\\miss.mp3");
    locations[1] = "Z:\\x\\hit.mp3";
    const auto rules = infer_access_rules(locations, {dir.path()});
    EXPECT_EQ(rules.size(), c.step == 1 ? 1u : 0u) << c.count;
  }
}

TEST(Discovery, RulesFromOneMatch) {
  struct Case {
    std::string location;
    std::string file;
    std::optional<std::pair<std::string, std::string>> rule;
  } cases[] = {
      {"C:\\Music\\House\\a.mp3", "/Volumes/USB/Music/House/a.mp3", std::make_pair("C:/", "/Volumes/USB")},
      {"/Users/ana/Music/a.mp3", "/Volumes/Backup/MUSIC/a.mp3", std::make_pair("/Users/ana", "/Volumes/Backup")},
      {"D:\\a.mp3", "/Volumes/USB/a.mp3", std::make_pair("D:/", "/Volumes/USB")},
      {"Music/a.mp3", "/x/Music/a.mp3", std::nullopt},
      {"C:\\other.mp3", "/Volumes/USB/a.mp3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rule(c.location, c.file), c.rule) << c.location;

  EXPECT_EQ(stored_case({{"C:\\Music\\a.mp3", 1}}, "c:/"), "C:");
  EXPECT_EQ(stored_case({{"/Users/Ana/a.mp3", 1}}, "/users/ana"), "/Users/Ana");
  EXPECT_EQ(stored_case({{"/elsewhere/a.mp3", 1}}, "/users/ana"), "/users/ana");

  EXPECT_TRUE(within("/a/b", {"/a"}));
  EXPECT_TRUE(within("/a", {"/a"}));
  EXPECT_FALSE(within("/ab", {"/a"}));
  EXPECT_FALSE(within("/a", {}));
}

TEST(Discovery, FindsTheMovedMusicAndMapsItsPrefix) {
  TempDir dir;
  const fs::path usb = dir / "Volumes" / "USB";
  write_file(usb / "Music" / "House" / "a.mp3", std::string(100, 'a'));
  write_file(usb / ".hidden" / "b.mp3", std::string(50, 'b'));
  write_file(usb / "Music" / ".c.mp3", std::string(60, 'c'));
  std::vector<std::string> messages;
  const PathMap map = discover({{"C:\\Music\\House\\a.mp3", 100}}, {usb / "Music" / "missing"}, {dir / "Volumes"},
                               std::nullopt, 2, [&](const std::string& m) { messages.push_back(m); });
  EXPECT_EQ(map.mapping.at(usb.string()), "C:");
  EXPECT_TRUE(map.find("C:\\Music\\House\\a.mp3"));
  EXPECT_EQ(messages, std::vector<std::string>{"Looking for music in " + (usb / "Music").string()});

  // Hidden names are not indexed; a size of 0 matches by name but never makes a pair unique.
  EXPECT_TRUE(discover({{"C:\\x\\b.mp3", 50}, {"C:\\x\\.c.mp3", 60}}, {usb}, {dir / "Volumes"}).mapping.empty());
  const PathMap unsized = discover({{"C:\\Music\\House\\a.mp3", 0}}, {usb}, {dir / "Volumes"});
  EXPECT_TRUE(unsized.mapping.empty());
  EXPECT_EQ(discover({{"C:\\Music\\House\\a.mp3", 0}}, {usb}, {dir / "Volumes"}, std::nullopt, 1).mapping.size(), 1u);
}

TEST(Discovery, AmbiguityVotesAndExistingEntries) {
  TempDir dir;
  const fs::path a = dir / "a";
  const fs::path b = dir / "b";
  // Same name and size under two different prefixes: the track casts no vote.
  write_file(a / "Set" / "x.mp3", "xx");
  write_file(b / "Other" / "x.mp3", "xx");
  EXPECT_TRUE(discover({{"E:\\Set2\\x.mp3", 2}}, {dir.path()}, {dir.path()}).mapping.empty());

  // Two tracks agree: accepted with the default threshold; the given entry stays first.
  write_file(a / "Set" / "y.mp3", "yyy");
  write_file(a / "Set" / "z.mp3", "zzzz");
  const PathMap given({{"/somewhere", "Q:/"}});
  const PathMap map = discover({{"F:\\Set\\y.mp3", 0}, {"f:\\set\\z.mp3", 0}}, {dir.path()}, {dir.path()}, given);
  std::vector<std::pair<std::string, std::string>> entries(map.mapping.begin(), map.mapping.end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"/somewhere", "Q:/"}, {a.string(), "F:"}}));
  EXPECT_EQ(given.mapping.size(), 1u);

  // Everything resolves already: the scan still runs, the map is the given one.
  std::vector<std::string> messages;
  const PathMap same = discover({{(a / "Set" / "y.mp3").string(), 3}}, {a}, {}, std::nullopt, 2,
                                [&](const std::string& m) { messages.push_back(m); });
  EXPECT_TRUE(same.mapping.empty());
  EXPECT_EQ(messages.size(), 1u);
}

TEST(Discovery, IndexesAudioFilesOncePerFolder) {
  TempDir dir;
  const fs::path music = dir / "music";
  write_file(music / "Sub" / "Song.MP3", "12345");
  write_file(music / "notes.txt", "x");
  write_file(music / "noext", "x");
  write_file(dir / "outside" / "linked.flac", "1234567");
  write_file(dir / "outside" / "deep" / "inner.wav", "1");
  fs::create_symlink(dir / "outside" / "linked.flac", music / "alias.flac");
  fs::create_symlink(dir / "outside" / "deep", music / "folderlink");

  std::vector<std::string> messages;
  Index index([&](const std::string& m) { messages.push_back(m); });
  index.add(music);
  index.add(music / "Sub");  // already listed within the first top: no second message
  index.add(music);
  std::vector<std::string> names;
  for (const auto& [name, found] : index.files) names.push_back(name);
  // The link to a file is indexed with its target's size; the link to a folder is not entered.
  EXPECT_EQ(names, (std::vector<std::string>{"alias.flac", "song.mp3"}));
  EXPECT_EQ(index.files.at("alias.flac"), (std::vector<std::pair<fs::path, std::int64_t>>{{music / "alias.flac", 7}}));
  EXPECT_EQ(index.files.at("song.mp3").at(0).second, 5);
  EXPECT_EQ(messages, std::vector<std::string>{"Looking for music in " + music.string()});
}

TEST(Discovery, EqualCountsAreAcceptedInTheOrderOfTheirFirstVote) {
  TempDir dir;
  const fs::path a = dir / "a";
  for (const char* name : {"one.mp3", "two.mp3", "three.mp3", "four.mp3"}) write_file(a / "X" / name, name);
  // Both stored prefixes get two votes for the same local folder; Q votes first, so its
  // entry is made and P's accepted key finds the folder taken.
  const PathMap map = discover({{"Q:\\X\\three.mp3", 9}, {"P:\\X\\one.mp3", 7}, {"Q:\\X\\four.mp3", 8},
                                {"P:\\X\\two.mp3", 7}},
                               {a}, {a});
  std::vector<std::pair<std::string, std::string>> entries(map.mapping.begin(), map.mapping.end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{a.string(), "Q:"}}));
}

TEST(Discovery, WidensTheScopesUpToTheBounds) {
  TempDir dir;
  write_file(dir / "top" / "Elsewhere" / "deep.mp3", "12345");
  std::vector<std::string> messages;
  const PathMap map = discover({{"G:\\Elsewhere\\deep.mp3", 5}}, {dir / "top" / "Start"}, {dir / "top"}, std::nullopt,
                               2, [&](const std::string& m) { messages.push_back(m); });
  // The start folder does not exist: the nearest existing folder within the bounds is scanned.
  EXPECT_EQ(map.mapping.at((dir / "top").string()), "G:");
  EXPECT_EQ(messages.size(), 1u);

  // A scope equal to its bound does not move: one scan, one message, nothing found.
  messages.clear();
  EXPECT_TRUE(discover({{"G:\\Nowhere\\gone.mp3", 5}}, {dir / "top"}, {dir / "top"}, std::nullopt, 2,
                       [&](const std::string& m) { messages.push_back(m); })
                  .mapping.empty());
  EXPECT_EQ(messages.size(), 1u);
  // Empty bounds: a start path that is not a folder is dropped; nothing widens.
  EXPECT_TRUE(discover({{"G:\\Elsewhere\\deep.mp3", 5}}, {dir / "top" / "Start"}, {}).mapping.empty());
  // Widening from an inner folder reaches the file one level up.
  write_file(dir / "top" / "inner" / "keep.txt", "");
  const PathMap widened = discover({{"G:\\Elsewhere\\deep.mp3", 5}}, {dir / "top" / "inner"}, {dir / "top"});
  EXPECT_EQ(widened.mapping.size(), 1u);
}

}  // namespace
