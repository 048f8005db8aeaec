/*
 * Checks the translation between stored paths, often from another system, and local ones. Text or
 * pairs are parsed into a rule list, the longest matching prefix is swapped, and a resolver
 * accepts the result only if it names an existing file. PathMap works in both directions; its
 * entries run from local folder to stored prefix, the reverse of the rules given to the resolver.
 * The text cases need no disk, while the resolver, find and infer tests first create their files
 * in a TempDir.
 */
#include "zadidevi/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zadidevi {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

TEST(Paths, ApplyRulesRewritesByTheLongestWholeFolderPrefix) {
  struct Case {
    const char* name;
    std::string path;
    RuleList rules;
    std::string expected;
  };
  // Prefixes are compared with slashes unified, case ignored and trailing separators trimmed, so
  // "/A" and "/A/" tie and the earlier rule wins. A prefix that trims to nothing would fit every
  // path and is therefore not applied. The remainder keeps its own spelling, except that a target
  // with backslashes converts its separators: D:\Music plus /House/a.mp3 gives
  // D:\Music\House\a.mp3.
  const std::vector<Case> cases{
      {"no rules", "C:\\Music\\a.mp3", {}, "C:\\Music\\a.mp3"},
      {"no match keeps backslashes", "C:\\Music\\a.mp3", {{"/Users", "/x"}}, "C:\\Music\\a.mp3"},
      {"backslash target", "/Users/ann/Music/House/a.mp3", {{"/Users/ann/Music", "D:\\Music"}},
       "D:\\Music\\House\\a.mp3"},
      {"case and backslashes ignored", "c:\\users\\ann\\music\\a.mp3", {{"C:\\Users\\ann\\Music", "/Volumes/USB/Music"}},
       "/Volumes/USB/Music/a.mp3"},
      {"the prefix itself", "/Users/Ann/Music", {{"/users/ann/music/", "/Volumes/USB/Music"}}, "/Volumes/USB/Music"},
      {"not a longer folder", "/Musical/a.mp3", {{"/Music", "/M"}}, "/Musical/a.mp3"},
      {"not a longer folder 2", "/Music2/a.mp3", {{"/Music", "/M"}}, "/Music2/a.mp3"},
      {"longest wins, short first", "/Users/ann/Music/a.mp3", {{"/Users/ann", "/A"}, {"/Users/ann/Music", "/B"}},
       "/B/a.mp3"},
      {"longest wins, long first", "/Users/ann/Music/a.mp3", {{"/Users/ann/Music", "/B"}, {"/Users/ann", "/A"}},
       "/B/a.mp3"},
      {"equal prefixes: earlier", "/A/b", {{"/A", "/first"}, {"/A/", "/second"}}, "/first/b"},
      {"empty prefix never matches", "/a/b", {{"", "/x"}}, "/a/b"},
      {"slash prefix never matches", "/a/b", {{"/", "/x"}}, "/a/b"},
      {"backslash prefix never matches", "\\a\\b", {{"\\\\", "/x"}}, "\\a\\b"},
      {"trailing backslash in target", "/x/a.mp3", {{"/x", "D:\\Music\\"}}, "D:\\Music\\a.mp3"},
      {"trailing slash in target", "/x/a.mp3", {{"/x", "/Volumes/USB/"}}, "/Volumes/USB/a.mp3"},
      {"lone backslash target", "/x/a.mp3", {{"/x", "\\"}}, "\\a.mp3"},
      {"target trims to nothing", "/x", {{"/x", "/"}}, ""},
      {"remainder keeps its case and separators", "/Users/ann/Music//Deep/A.MP3", {{"/users/ann/music", "/M"}},
       "/M//Deep/A.MP3"},
      {"drive letters", "D:/Music/a.mp3", {{"d:\\music", "/Volumes/USB"}}, "/Volumes/USB/a.mp3"},
      {"non-ASCII case", "/MÜSIK/Ä.mp3", {{"/müsik", "/m"}}, "/m/Ä.mp3"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_rules(c.path, c.rules), c.expected) << c.name;
}

TEST(Paths, ParseRulesFromText) {
  // The split is at the first arrow, so the last line keeps "b => c" as its target. The line with
  // nothing before its arrow is dropped.
  const std::string text = "C:\\Music => /Volumes/USB/Music\n\n# a note\n =>/x\na => b => c\n";
  EXPECT_EQ(parse_rules(text), (RuleList{{"C:\\Music", "/Volumes/USB/Music"}, {"a", "b => c"}}));
  struct Case {
    std::string text;
    RuleList expected;
  };
  // Lines also end at a lone CR, at U+2028 and at control character 1C, as in Python's splitlines,
  // and trimming covers the no-break space. Empty targets and duplicates are kept. The escape \x1c
  // stops before the i only because that is no hex digit; a letter from a to f would join it.
  const std::vector<Case> cases{
      {"", {}},
      {"X =>", {{"X", ""}}},
      {"a=>b\r\nc=>d\re=>f\u2028g=>h\x1ci=>j", {{"a", "b"}, {"c", "d"}, {"e", "f"}, {"g", "h"}, {"i", "j"}}},
      {"\u00a0a\u00a0=>\tb ", {{"a", "b"}}},
      {"a => b\na => b", {{"a", "b"}, {"a", "b"}}},
      {"no arrow here", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rules(c.text), c.expected) << c.text;
}

TEST(Paths, ParseRulesFromPairsKeepsThemUntrimmed) {
  // A blank left side is dropped although nothing is trimmed: " /a " keeps its spaces, "  " goes.
  EXPECT_EQ(parse_rules(RuleList{{" /a ", " /b "}, {"  ", "/c"}, {"", "/d"}, {"x", ""}}),
            (RuleList{{" /a ", " /b "}, {"x", ""}}));
  EXPECT_EQ(parse_rules(RuleList{}), RuleList{});
}

TEST(Paths, LocalPathDropsWhatAPathValueDrops) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // ".." stays, since a/../b may differ from b when a is a symlink. Exactly two leading slashes
  // are kept, as POSIX allows them a meaning of their own; three collapse to one.
  const std::vector<Case> cases{{"/a//b/./c/", "/a/b/c"}, {"", "."}, {"a/../b", "a/../b"}, {"///a", "/a"},
                                {"//a", "//a"},           {"./a", "a"}, {"/", "/"}};
  // Compares text, because fs::path equality goes element by element and would accept "/a//b" for
  // "/a/b".
  for (const auto& c : cases) EXPECT_EQ(local_path(c.text).string(), c.expected) << c.text;
}

TEST(Paths, ResolverAnswersExistingFilesOnly) {
  TempDir dir;
  // Has to come first: create_directory makes a single level and needs Music to be there.
  write_file(dir / "Music/a.mp3", "x");
  fs::create_directory(dir / "Music/Folder");
  fs::create_symlink(dir / "Music/a.mp3", dir / "Music/link.mp3");
  fs::create_symlink(dir / "Music/missing.mp3", dir / "Music/dangling.mp3");
  const std::string local = (dir.path() / "Music").string();
  const Resolver resolve = make_resolver({{"C:\\Music", local}, {"/elsewhere", "D:/Music"}, {"/drive", "C:\\"}});
  struct Case {
    std::string location;
    std::optional<fs::path> expected;
  };
  // A link to a file is answered with its own path, not its target's. The rules that lead to a
  // drive path give no value, and a path that is already local passes without a rule.
  const std::vector<Case> cases{
      {"C:\\Music\\a.mp3", dir.path() / "Music/a.mp3"},
      {"c:/music//a.mp3", dir.path() / "Music/a.mp3"},
      {"C:\\Music\\link.mp3", dir.path() / "Music/link.mp3"},
      {"C:\\Music\\dangling.mp3", std::nullopt},
      {"C:\\Music\\missing.mp3", std::nullopt},
      {"C:\\Music\\Folder", std::nullopt},
      {"/elsewhere/a.mp3", std::nullopt},
      {"/drive/a.mp3", std::nullopt},
      {"E:\\a.mp3", std::nullopt},
      {(dir.path() / "Music/a.mp3").string(), dir.path() / "Music/a.mp3"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.location), c.expected) << c.location;
}

TEST(PathMap, TranslatesBothWays) {
  struct Case {
    const char* name;
    PathMap map;
    std::string input;
    std::string to_app;
    std::optional<std::string> to_local;
  };
  const PathMap usb({{"/Volumes/USB/Music", "C:\\Users\\ann\\Music"}});
  const PathMap home({{"/Volumes/USB", "/Users/ann"}});
  // to_app leaves a path alone that is already in stored form, even with other case or separators.
  // to_local has no answer for a drive path without an entry, but passes an unmapped POSIX path
  // through: /Users/anna is not inside /Users/ann.
  const std::vector<Case> cases{
      {"empty map", PathMap(), "/Users/ann/Music/a.mp3", "/Users/ann/Music/a.mp3", "/Users/ann/Music/a.mp3"},
      {"empty map, drive", PathMap(), "C:\\Music\\a.mp3", "C:\\Music\\a.mp3", std::nullopt},
      {"to the library", usb, "/Volumes/USB/Music/House/a.mp3", "C:\\Users\\ann\\Music\\House\\a.mp3",
       "/Volumes/USB/Music/House/a.mp3"},
      {"from the library", usb, "C:\\Users\\ann\\Music\\House\\a.mp3", "C:\\Users\\ann\\Music\\House\\a.mp3",
       "/Volumes/USB/Music/House/a.mp3"},
      {"from the library, other case", usb, "c:/users/ann/music/House/a.mp3", "c:/users/ann/music/House/a.mp3",
       "/Volumes/USB/Music/House/a.mp3"},
      {"other drive", usb, "D:\\Other\\a.mp3", "D:\\Other\\a.mp3", std::nullopt},
      {"posix both ways", home, "/Users/ann/Music/a.mp3", "/Users/ann/Music/a.mp3", "/Volumes/USB/Music/a.mp3"},
      {"whole folders only", home, "/Users/anna/a.mp3", "/Users/anna/a.mp3", "/Users/anna/a.mp3"},
      {"posix to the library", home, "/Volumes/USB/Music/a.mp3", "/Users/ann/Music/a.mp3", "/Volumes/USB/Music/a.mp3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.map.to_app(c.input), c.to_app) << c.name;
    const auto local = c.map.to_local(c.input);
    EXPECT_EQ(local ? std::optional<std::string>(local->string()) : std::nullopt, c.to_local) << c.name;
  }
  EXPECT_EQ(home.to_app(fs::path("/Volumes/USB//Music/./a.mp3")), "/Users/ann/Music/a.mp3");
}

TEST(PathMap, OrderDecidesOnlyBetweenEqualPrefixes) {
  const PathMap nested_short_first({{"/Volumes/USB", "/short"}, {"/Volumes/USB/Music", "/long"}});
  const PathMap nested_long_first({{"/Volumes/USB/Music", "/long"}, {"/Volumes/USB", "/short"}});
  EXPECT_EQ(nested_short_first.to_app("/Volumes/USB/Music/a.mp3"), "/long/a.mp3");
  EXPECT_EQ(nested_long_first.to_app("/Volumes/USB/Music/a.mp3"), "/long/a.mp3");
  // Both folders share one stored prefix, so the way back is ambiguous and the earlier entry
  // answers.
  const PathMap shared_value({{"/first", "C:\\Music"}, {"/second", "C:\\Music"}});
  EXPECT_EQ(shared_value.to_local("C:\\Music\\a.mp3"), fs::path("/first/a.mp3"));
  const PathMap trailing({{"/Volumes/USB", "/one"}, {"/Volumes/USB/", "/two"}});
  EXPECT_EQ(trailing.to_app("/Volumes/USB/a.mp3"), "/one/a.mp3");
}

TEST(PathMap, FindAnswersExistingFilesOnly) {
  TempDir dir;
  write_file(dir / "USB/Music/a.mp3", "x");
  fs::create_directories(dir / "USB/Music/Folder");
  const PathMap map({{(dir.path() / "USB").string(), "C:\\Users\\ann"}});
  EXPECT_EQ(map.find("C:\\Users\\ann\\Music\\a.mp3"), dir.path() / "USB/Music/a.mp3");
  EXPECT_EQ(map.find("C:\\Users\\ann\\Music\\b.mp3"), std::nullopt);
  EXPECT_EQ(map.find("C:\\Users\\ann\\Music\\Folder"), std::nullopt);
  EXPECT_EQ(map.find("C:\\Users\\bob\\a.mp3"), std::nullopt);
  // An empty map translates nothing, so a local path is merely checked for existence.
  EXPECT_EQ(PathMap().find((dir.path() / "USB/Music/a.mp3").string()), dir.path() / "USB/Music/a.mp3");
  EXPECT_EQ(PathMap().find((dir.path() / "USB/Music/zz.mp3").string()), std::nullopt);
}

TEST(PathMap, EqualityIgnoresOrderAndTextFormQuotesAsPython) {
  // Equality disregards order although order breaks ties, so two equal maps can still translate a
  // shared stored prefix differently.
  EXPECT_EQ(PathMap({{"/a", "/b"}, {"/c", "/d"}}), PathMap({{"/c", "/d"}, {"/a", "/b"}}));
  EXPECT_NE(PathMap({{"/a", "/b"}}), PathMap({{"/a", "/c"}}));
  EXPECT_NE(PathMap({{"/a", "/b"}}), PathMap());
  struct Case {
    PathMap map;
    std::string text;
  };
  // Follows Python's repr of a dict: single quotes, unless the text holds a single quote and no
  // double one; with both, the single quote is escaped. Control characters and the zero-width
  // space become escapes, while é stays readable.
  const std::vector<Case> cases{
      {PathMap(), "PathMap({})"},
      {PathMap({{"/a", "/b"}}), "PathMap({'/a': '/b'})"},
      {PathMap({{"/a", "it's"}}), "PathMap({'/a': \"it's\"})"},
      {PathMap({{"/a", "C:\\b"}}), "PathMap({'/a': 'C:\\\\b'})"},
      {PathMap({{"/a", "'\""}}), "PathMap({'/a': '\\'\"'})"},
      {PathMap({{"t\tn\n\x01", "é\u200b"}}), "PathMap({'t\\tn\\n\\x01': 'é\\u200b'})"},
      {PathMap({{"/x", "/1"}, {"/y", "/2"}}), "PathMap({'/x': '/1', '/y': '/2'})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.map.to_string(), c.text);
}

TEST(PathMap, RepeatedKeysAndAccessRules) {
  // The later value replaces the earlier one, but the key keeps its first place, so /a stays ahead
  // of /b.
  const PathMap repeated({{"/a", "/1"}, {"/b", "/2"}, {"/a", "/3"}});
  EXPECT_EQ(repeated.to_string(), "PathMap({'/a': '/3', '/b': '/2'})");
  // Access rules run from stored prefix to local root and are flipped here. Both share one root,
  // hence one key, and the last value remains.
  const PathMap inferred = PathMap::from_access_rules({{"C:/Music", "/Volumes/USB"}, {"D:/Music", "/Volumes/USB"}});
  EXPECT_EQ(inferred.to_string(), "PathMap({'/Volumes/USB': 'D:/Music'})");
  EXPECT_EQ(PathMap::from_access_rules({}), PathMap());
  // The record owns a copy of what it was given.
  base::OrderedMap<std::string> entries;
  entries.insert_or_assign("/a", "/b");
  const PathMap copied(entries);
  entries.insert_or_assign("/c", "/d");
  EXPECT_EQ(copied.mapping.size(), 1u);
}

TEST(PathMap, InferFindsWhereTheFilesAreNow) {
  TempDir dir;
  write_file(dir / "USB/House/a.mp3", "x");
  write_file(dir / "USB/Deep/b.mp3", "x");
  // House/a.mp3 and Deep/b.mp3 are the tails found under USB; cutting them off leaves the same
  // stored prefix, C:/Users/ann/Music, for both.
  const std::vector<std::string> locations{"C:\\Users\\ann\\Music\\House\\a.mp3",
                                           "C:\\Users\\ann\\Music\\Deep\\b.mp3"};
  const PathMap map = PathMap::infer(locations, {dir.path() / "USB"});
  EXPECT_EQ(map.find(locations[0]), dir.path() / "USB/House/a.mp3");
  EXPECT_EQ(map.find(locations[1]), dir.path() / "USB/Deep/b.mp3");
  // Inferred stored prefixes are in normalised form, so the way back writes "/".
  EXPECT_EQ(map.to_app(dir.path() / "USB/House/a.mp3"), "C:/Users/ann/Music/House/a.mp3");
  // Nothing under the root matches a tail of this location, so no entry is made.
  EXPECT_EQ(PathMap::infer({"C:\\Elsewhere\\z.mp3"}, {dir.path() / "USB"}), PathMap());
  EXPECT_EQ(PathMap::infer({}, {}), PathMap());
}

}  // namespace
}  // namespace zadidevi
