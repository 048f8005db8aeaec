// A large collection file reads as its element tree says, whatever text sits between its
// tracks: tags inside comments, character data, processing instructions or attribute
// values, tracks below another element, a second collection, collection tags before or
// after the real one, another encoding or a byte order mark. Each file holds a few
// megabytes, enough for the reader's parts and threads, and its tracks are compared with
// a plain walk of the tree: the root's first COLLECTION and its direct TRACK children.
// A failure of the file itself comes before a failure of one of its tracks, and a file
// replaced between its two reads reads as the file the tree parsed.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/nesting.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/rekordbox/xml.hpp"

namespace zadidevi::rekordbox::xml::large_file {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// At about 600 bytes a track this makes roughly 1.8 MB, above the 1 MiB the first test demands of
// each file. The checks also look up ids 2001 and 2999, and document() writes Entries as a fixed
// 3000, so a smaller count breaks more than the size.
constexpr int kTracks = 3000;

// Track `number`'s element: about 600 bytes, a grid marker and a memory cue.
std::string track(int number, const std::string& inside = "", const std::string& extra_attributes = "") {
  const std::string n = std::to_string(number);
  // The cue starts at the number plus half a second, so each track's position tells it apart:
  // track 2001 starts at 2001.5 s and reads as 2001500 ms. `inside` becomes child content after
  // the mark; `extra_attributes` must bring its own leading space.
  return "<TRACK TrackID=\"" + n + "\" Name=\"Title " + n + "\" Location=\"file://localhost/m/" + n +
         ".mp3\" Comments=\"" + std::string(400, 'c') + "\" AverageBpm=\"120\"" + extra_attributes +
         "><TEMPO Inizio=\"0.025\" Bpm=\"120\" Metro=\"4/4\" Battito=\"1\"/><POSITION_MARK Name=\"m\" Type=\"0\" Start=\"" +
         n + ".5\" Num=\"-1\"/>" + inside + "</TRACK>\n";
}

// The tracks 1 to kTracks, `before(i)` ahead of track i.
std::string tracks(const std::function<std::string(int)>& before = [](int) { return std::string(); }) {
  std::string out;
  for (int i = 1; i <= kTracks; ++i) out += before(i) + track(i);
  return out;
}

// The key "ghost" matches no real track, so it has to vanish from the playlist read. The decoy
// tags in several cases carry that same id: a reader that took one for a track would resolve the
// entry and fail the playlist check too. 2999 stands before 5 to show that entry order is kept,
// not sorted.
const std::string kPlaylists =
    "<PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\"><NODE Type=\"1\" Name=\"By id\" KeyType=\"0\">"
    "<TRACK Key=\"2999\"/><TRACK Key=\"5\"/><TRACK Key=\"ghost\"/></NODE></NODE></PLAYLISTS>\n";

std::string document(const std::string& collection, const std::string& before = "", const std::string& after = "",
                     const std::string& declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") {
  // `before` and `after` land directly under the root, on either side of the collection, and the
  // playlists come last. Entries stays 3000 even where a case has another number of direct tracks.
  return declaration + "<DJ_PLAYLISTS Version=\"1.0.0\">\n<PRODUCT Name=\"rekordbox\"/>\n" + before +
         "<COLLECTION Entries=\"3000\">\n" + collection + "</COLLECTION>\n" + after + kPlaylists + "</DJ_PLAYLISTS>\n";
}

// What a plain walk of the tree finds: each direct TRACK child of the root's first
// COLLECTION, the first of an id, with its Name and its POSITION_MARK count.
struct TreeTrack {
  std::string id;
  std::string title;
  std::size_t marks;
};

// The reference the reader is measured against. It keeps file order, and a track without TrackID
// gets the id "rb:", since pugixml gives an empty value for a missing attribute.
std::vector<TreeTrack> tree_tracks(const std::filesystem::path& file) {
  pugi::xml_document doc;
  // EXPECT rather than ASSERT, because ASSERT returns void and this function returns a value.
  // After a failed load the walk still runs on what was parsed.
  EXPECT_TRUE(doc.load_file(file.c_str()));
  std::vector<TreeTrack> out;
  std::set<std::string> seen;
  // Without such a COLLECTION pugixml hands back a null node, whose children are an empty range,
  // so the result is empty rather than an error.
  for (const pugi::xml_node elem : doc.document_element().child("COLLECTION").children("TRACK")) {
    const std::string id = std::string("rb:") + elem.attribute("TrackID").value();
    if (!seen.insert(id).second) continue;
    const std::size_t marks = elem.select_nodes(".//POSITION_MARK").size();
    out.push_back({id, elem.attribute("Name").value(), marks});
  }
  return out;
}

// Each case is read twice, by the reader and by the plain walk, and the two are compared track by
// track. The fixed count in each case also pins the walk, so that both sides cannot agree on a
// wrong number unnoticed.
TEST(XmlLargeFile, TracksAreTheTreesWhateverLiesBetweenThem) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t expected_tracks;
    const char* title_of_first;  // the first track's title as read
  };
  // The inner function holds its own copy of the text: the argument is often a temporary that is
  // gone by the time tracks() calls it.
  const auto each = [](const std::string& text) { return [text](int) { return text; }; };
  const auto every = [](int step, const std::string& text) {
    return [step, text](int i) { return i % step == 0 ? text : std::string(); };
  };
  std::string nested_tracks;
  // Every hundredth track is wrapped, 30 of 3000, and is no direct child any more, which leaves
  // the 2970 the case expects. None of the ids looked up below is a multiple of 100.
  for (int i = 1; i <= kTracks; ++i)
    nested_tracks += i % 100 == 0 ? "<GROUP>" + track(i) + "</GROUP>" : track(i);
  std::string second_collection;
  // Ids 100001 to 103000 collide with none in the first collection, so one track read from here
  // raises the count instead of passing as a duplicate.
  for (int i = 1; i <= kTracks; ++i) second_collection += track(100000 + i);
  std::string odd_names;
  // Both names begin with TRACK, so matching the tag by prefix alone would take them for tracks.
  for (int i = 1; i <= kTracks; ++i) odd_names += "<TRACKS/><TRACK_X TrackID=\"x\"/>" + track(i);
  std::string attribute_tags;
  // From track 2 on, a value contains the collection's end tag as plain text. A search for that
  // tag which ignores quotes would stop there and lose nearly all tracks.
  for (int i = 1; i <= kTracks; ++i)
    attribute_tags += i == 1 ? track(i) : track(i, "", " Grouping=\"<TRACK TrackID='ghost'/></COLLECTION>\"");
  std::string latin1;
  for (int i = 1; i <= kTracks; ++i) {
    std::string t = track(i);
    // The single byte E9 is é in ISO-8859-1 but no valid UTF-8 in this place, so the expected
    // title, with the two bytes C3 A9, comes out only if the declared encoding is honoured.
    t.replace(t.find("Title"), 5, "Titr\xE9");
    latin1 += t;
  }
  std::string escaped;
  for (int i = 1; i <= kTracks; ++i) {
    std::string t = track(i);
    // Covers a named reference, a numeric one and a raw tab, which attribute value normalization
    // turns into a space: track 1 reads as "A & Bé C 1".
    t.replace(t.find("Title"), 5, "A &amp; B&#233;\tC");
    escaped += t;
  }
  std::string duplicate = tracks();
  // The first element of an id wins. This late one has neither grid nor cue, so taking it in place
  // of track 3 would break the title, cue and grid checks alike.
  duplicate += "<TRACK TrackID=\"3\" Name=\"Later\"/>\n";
  std::vector<Case> cases;
  cases.push_back({"nothing between", document(tracks()), kTracks, "Title 1"});
  cases.push_back({"a comment holding a track tag",
                   document(tracks(each("<!-- <TRACK TrackID=\"ghost\" Name=\"g\"/> -->"))), kTracks, "Title 1"});
  cases.push_back({"character data holding a track tag",
                   document(tracks(each("<![CDATA[<TRACK TrackID=\"ghost\"/>]]>"))), kTracks, "Title 1"});
  cases.push_back({"a processing instruction holding a track tag",
                   document(tracks(each("<?note <TRACK TrackID=\"ghost\"/> ?>"))), kTracks, "Title 1"});
  cases.push_back({"text between tracks", document(tracks(every(7, "some text & more"))), kTracks, "Title 1"});
  cases.push_back({"attribute values holding tags", document(attribute_tags), kTracks, "Title 1"});
  cases.push_back({"tracks below another element", document(nested_tracks), kTracks - kTracks / 100, "Title 1"});
  cases.push_back({"elements named like tracks", document(odd_names), kTracks, "Title 1"});
  cases.push_back({"a second collection", document(tracks(), "", "<COLLECTION>" + second_collection + "</COLLECTION>\n"),
                   kTracks, "Title 1"});
  cases.push_back({"collection tags before the collection",
                   document(tracks(), "<!-- <COLLECTION><TRACK TrackID=\"ghost\"/></COLLECTION> -->\n"
                                      "<PRODUCT Name=\"<COLLECTION><TRACK TrackID='ghost'/>\"/>\n"),
                   kTracks, "Title 1"});
  cases.push_back({"collection end tags after the collection",
                   document(tracks(), "", "<!-- </COLLECTION> --><X Name=\"</COLLECTION>\"/>\n"), kTracks, "Title 1"});
  // The collection lies below X, so no tracks count, and the playlist must then come out present
  // but empty.
  cases.push_back({"a collection that is not the root's",
                   "<?xml version=\"1.0\"?>\n<DJ_PLAYLISTS><X><COLLECTION>" + tracks() + "</COLLECTION></X>" + kPlaylists +
                       "</DJ_PLAYLISTS>\n",
                   0, ""});
  cases.push_back({"an encoding other than UTF-8",
                   document(latin1, "", "", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"), kTracks,
                   "Titr\xC3\xA9 1"});
  cases.push_back({"a byte order mark", "\xEF\xBB\xBF" + document(tracks()), kTracks, "Title 1"});
  cases.push_back({"no declaration", document(tracks(), "", "", ""), kTracks, "Title 1"});
  std::string one_line = document(tracks());
  std::erase(one_line, '\n');
  cases.push_back({"no line breaks", one_line, kTracks, "Title 1"});
  cases.push_back({"references and blanks in values", document(escaped), kTracks, "A & B\xC3\xA9 C 1"});
  cases.push_back({"a taken id at the end", document(duplicate), kTracks, "Title 1"});
  for (const Case& c : cases) {
    TempDir dir;
    const auto file = dir / "lib.xml";
    write_file(file, c.text);
    // Guards the test itself: a smaller file might no longer reach the reader's split into parts.
    ASSERT_GT(std::filesystem::file_size(file), 1u << 20) << c.name;
    const Library lib = read_rekordbox_xml(file);
    const std::vector<TreeTrack> expected = tree_tracks(file);
    ASSERT_EQ(expected.size(), c.expected_tracks) << c.name;
    ASSERT_EQ(lib.tracks.size(), expected.size()) << c.name;
    std::size_t i = 0;
    for (const auto& [id, t] : lib.tracks) {
      // The sizes were found equal above, so the index stays in range. Pairing by position also
      // demands that the library iterates in file order. The index has moved on already, so the
      // messages count from 1.
      const TreeTrack& e = expected[i++];
      ASSERT_EQ(id, e.id) << c.name << " #" << i;
      ASSERT_EQ(t.title, e.title) << c.name << " #" << i;
      ASSERT_EQ(t.cues.size(), e.marks) << c.name << " #" << i;
      ASSERT_EQ(t.grid.size(), 1u) << c.name << " #" << i;
    }
    if (!expected.empty()) {
      EXPECT_EQ(lib.tracks.begin()->second.title, c.title_of_first) << c.name;
      EXPECT_EQ(lib.tracks.at("rb:3").location, "/m/3.mp3") << c.name;
      EXPECT_EQ(lib.tracks.at("rb:2999").location, "/m/2999.mp3") << c.name;
      EXPECT_EQ(lib.tracks.at("rb:2001").cues.at(0).position_ms, 2001500.0) << c.name;
    }
    ASSERT_EQ(lib.playlists.children.size(), 1u) << c.name;
    const std::vector<std::string> entries =
        expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{"rb:2999", "rb:5"};
    EXPECT_EQ(*lib.playlists.children[0].track_ids, entries) << c.name;
  }
}

// Every playlist of a tree of folders, subfolders and playlists finds its entries' tracks:
// by TrackID, the empty text or a missing Key naming the track without TrackID, and by
// location when one playlist asks for it.
TEST(XmlLargeFile, EveryPlaylistOfTheTreeFindsItsTracks) {
  // Adds one track without an id, stored as "rb:", and a second track 3 that must lose to the
  // first. That makes 3001 tracks in the library.
  const std::string collection =
      tracks() + "<TRACK Name=\"No id\" Location=\"file://localhost/m/none.mp3\"/>\n<TRACK TrackID=\"3\" Name=\"Later\"/>\n";
  for (const bool by_location : {false, true}) {
    SCOPED_TRACE(by_location ? "with a playlist by location" : "by TrackID alone");
    std::string tree;
    std::vector<std::pair<std::string, std::vector<std::string>>> expected;  // path, ids
    // Builds one playlist's XML and notes its expected ids in the same call, so the calls must
    // come in document order for the lists to match later.
    const auto playlist = [&](const std::string& path, const std::string& name, int seed) {
      std::string entries;
      std::vector<std::string> ids;
      for (int k = 0; k < 20; ++k) {
        // Keys stay within 1 and 3000. Seed 0 gives 1, 12, 23 and so on up to 210; seed 999 starts
        // at 964, as 36963 % 3000 is 963.
        const int key = 1 + (seed * 37 + k * 11) % kTracks;
        entries += "<TRACK Key=\"" + std::to_string(key) + "\"/>";
        ids.push_back("rb:" + std::to_string(key));
      }
      // Four more entries make the 24 declared, but only three ids follow: "ghost" is dropped,
      // while the empty and the missing Key both name the track without TrackID.
      entries += "<TRACK Key=\"ghost\"/><TRACK Key=\"\"/><TRACK/><TRACK Key=\"3\"/>";
      ids.insert(ids.end(), {"rb:", "rb:", "rb:3"});
      expected.emplace_back(path + name, ids);
      return "<NODE Type=\"1\" Name=\"" + name + "\" KeyType=\"0\" Entries=\"24\">" + entries + "</NODE>";
    };
    // Five playlists and one in a subfolder for each of ten folders, plus "Top", make 61. The
    // seeds 0 to 49, 100 to 109 and 999 do not overlap, so no two playlists start at the same key.
    for (int f = 0; f < 10; ++f) {
      const std::string folder = "F" + std::to_string(f);
      tree += "<NODE Type=\"0\" Name=\"" + folder + "\">";
      for (int j = 0; j < 5; ++j) tree += playlist(folder + "/", "P" + std::to_string(j), f * 5 + j);
      tree += "<NODE Type=\"0\" Name=\"Sub\">" + playlist(folder + "/Sub/", "Q", 100 + f) + "</NODE></NODE>";
    }
    tree += playlist("", "Top", 999);
    // KeyType 1 makes the keys locations. The last one belongs to no track and is dropped, so two
    // ids remain of three entries.
    if (by_location) {
      tree += "<NODE Type=\"1\" Name=\"Places\" KeyType=\"1\"><TRACK Key=\"file://localhost/m/7.mp3\"/>"
              "<TRACK Key=\"file://localhost/m/none.mp3\"/><TRACK Key=\"file://localhost/m/nowhere.mp3\"/></NODE>";
      expected.emplace_back("Places", std::vector<std::string>{"rb:7", "rb:"});
    }
    TempDir dir;
    write_file(dir / "lib.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DJ_PLAYLISTS Version=\"1.0.0\">\n<COLLECTION>\n" +
                                    collection + "</COLLECTION>\n<PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\">" + tree +
                                    "</NODE></PLAYLISTS>\n</DJ_PLAYLISTS>\n");
    const Library lib = read_rekordbox_xml(dir / "lib.xml");
    ASSERT_EQ(lib.tracks.size(), static_cast<std::size_t>(kTracks + 1));
    EXPECT_EQ(lib.tracks.at("rb:3").title, "Title 3");
    EXPECT_EQ(lib.tracks.at("rb:").title, "No id");
    std::vector<std::pair<std::string, std::vector<std::string>>> read;
    for (const auto& [parents, node] : lib.playlists.walk_all()) {
      if (node->is_folder()) continue;
      std::string path;
      // ROOT is not among the parents, so the path of "Top" is its bare name.
      for (const std::string& parent : parents) path += parent + "/";
      read.emplace_back(path + node->name, *node->track_ids);
    }
    ASSERT_EQ(read.size(), expected.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i].first, expected[i].first);
      EXPECT_EQ(read[i].second, expected[i].second) << expected[i].first;
    }
  }
}

// All cases share the same too deep track. The first shows that it fails on its own; the others
// add a fault of the whole file, which must be the one reported.
TEST(XmlLargeFile, AFailureOfTheFileComesBeforeAFailureOfATrack) {
  std::string deep;
  // Runs kMaxDepth + 2 times, so the elements inside the track alone exceed the limit.
  for (std::size_t i = 0; i <= base::nesting::kMaxDepth + 1; ++i) deep = "<X>" + deep + "</X>";
  std::string collection;
  for (int i = 1; i <= kTracks; ++i) collection += i == 10 ? track(i, deep) : track(i);
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const std::filesystem::path&)> check;
  };
  // Checks the message, not just the type, so an Error about the track's depth would not pass for
  // one about the file.
  const auto raises = [](const char* expected) {
    return [expected](const std::filesystem::path& file) {
      try {
        read_rekordbox_xml(file);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
      }
    };
  };
  std::string wrong_root = document(collection);
  // Start and end tag are both renamed, so the file stays well-formed and only the root's name can
  // be at fault.
  wrong_root.replace(wrong_root.find("<DJ_PLAYLISTS"), 13, "<PLAYLISTS_DJ");
  wrong_root.replace(wrong_root.rfind("</DJ_PLAYLISTS>"), 15, "</PLAYLISTS_DJ>");
  // Cutting 20 bytes removes the root's end tag and the tail of "</PLAYLISTS>", leaving the
  // collection whole with its deep track.
  const std::vector<Case> cases = {
      {"a track too deep", document(collection),
       [](const std::filesystem::path& file) { EXPECT_THROW(read_rekordbox_xml(file), NestingTooDeep); }},
      {"and the file cut short", document(collection).substr(0, document(collection).size() - 20),
       raises("is not well-formed XML")},
      {"and a stray end tag after the collection", document(collection, "", "</X>"), raises("is not well-formed XML")},
      {"and another root", wrong_root, raises("is not a Rekordbox XML file (root is <PLAYLISTS_DJ>)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "lib.xml", c.text);
    c.check(dir / "lib.xml");
  }
}

// Another program may replace the file between the read ahead's read and the tree's. A
// replacement whose tracks lie at the same places but say other things (a title, a
// location) reads as the file the tree parsed: never the tracks of the first file with the
// playlists of the second.
TEST(XmlLargeFile, AFileReplacedBetweenTheReadsReadsAsTheFileTheTreeParsed) {
  const std::string first = document(tracks());
  std::string second = first;
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"Name=\"Title ", "Name=\"Other "},
                                 std::pair<std::string, std::string>{"localhost/m/", "localhost/n/"}})
    for (std::size_t at = second.find(from); at != std::string::npos; at = second.find(from, at + to.size()))
      second.replace(at, from.size(), to);
  // Equal length keeps each track at the same offset, so neither the file size nor the tracks'
  // positions betray the replacement.
  ASSERT_EQ(second.size(), first.size());
  ASSERT_NE(second, first);
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "written over in place" : "renamed over");
    TempDir dir;
    const auto file = dir / "lib.xml";
    write_file(file, first);
    const auto written = std::filesystem::last_write_time(file);
    int replaced = 0;
    XmlReadSeams seams;
    seams.between_reads = [&] {
      // Written in place, the path keeps its file and only the content changes; renamed over, the
      // path leads to another file. The time is set before the rename, which carries it along.
      const auto target = in_place ? file : dir / "next.xml";
      write_file(target, second);
      // The replacement's time is its own even where the clock's step is coarse.
      std::filesystem::last_write_time(target, written + std::chrono::seconds(2));
      if (!in_place) std::filesystem::rename(target, file);
      ++replaced;
    };
    const Library lib = read_rekordbox_xml(file, seams);
    // Shows that the replacement really happened, and that the reader called the hook just once.
    ASSERT_EQ(replaced, 1);
    ASSERT_EQ(lib.tracks.size(), static_cast<std::size_t>(kTracks));
    int n = 0;
    // Numbers must rise in file order, with 2 after 1; an order sorted by text would put "rb:10"
    // there.
    for (const auto& [id, t] : lib.tracks) {
      const std::string number = std::to_string(++n);
      ASSERT_EQ(id, "rb:" + number);
      ASSERT_EQ(t.title, "Other " + number);
      ASSERT_EQ(t.location, "/n/" + number + ".mp3");
    }
    ASSERT_EQ(lib.playlists.children.size(), 1u);
    EXPECT_EQ(*lib.playlists.children[0].track_ids, (std::vector<std::string>{"rb:2999", "rb:5"}));
  }
}

}  // namespace
}  // namespace zadidevi::rekordbox::xml::large_file
