/*
 * Pins what node_ids gives for the text of a playlist XML file and which texts it refuses. node
 * builds one NODE line and file_with wraps such lines in the surrounding elements, so a case
 * spells out only what it varies. Accepted texts are compared as whole lists of decimal ids, which
 * fixes order and repeats too; refused ones must throw XmlRefused with the exact message of the
 * rule they break.
 */
#include "formats/rekordbox/rbxml.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using formats::rekordbox::rbxml::kClosingRefusal;
using formats::rekordbox::rbxml::kDuplicateRefusal;
using formats::rekordbox::rbxml::kNodeFormRefusal;
using formats::rekordbox::rbxml::node_ids;
using formats::rekordbox::rbxml::XmlRefused;

// The arguments are pasted in unescaped and unchecked, so a case can pass lower-case hex or an odd
// line end as it stands. With an empty eol, whatever follows lands on the same line.
std::string node(const std::string& id, const std::string& parent = "0", const std::string& attribute = "0",
                 const std::string& eol = "\n", const std::string& indent = "    ") {
  return indent + "<NODE Id=\"" + id + "\" ParentId=\"" + parent + "\" Attribute=\"" + attribute +
         "\" Timestamp=\"1700000000000\" Lib_Type=\"0\" CheckType=\"0\"/>" + eol;
}

// A file as rekordbox writes it, around the given NODE lines.
std::string file_with(const std::string& nodes, const std::string& eol = "\n") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + eol + "<MASTER_PLAYLIST Version=\"1.0.0\">" + eol +
         "  <PRODUCT Name=\"rekordbox\" Version=\"7.2.19\"/>" + eol + "  <PLAYLISTS>" + eol + nodes +
         "  </PLAYLISTS>" + eol + "</MASTER_PLAYLIST>" + eol;
}

TEST(NodeIds, GivesDecimalIdsInFileOrder) {
  struct Case {
    std::string name;
    std::string raw;
    std::vector<std::string> expected;
  };
  // Ids are hexadecimal in the file and decimal in the result: 3039 is 3 x 4096 + 3 x 16 + 9 =
  // 12345. 0A and A both give 10 and are accepted together, so duplicates are judged by the
  // written text, not by the number. 1FFFFFFFFFFFFFFFF is 2^65 - 1, more than a 64-bit integer can
  // hold.
  const std::vector<Case> cases = {
      {"upper-case hex", file_with(node("1F") + node("3039", "1F")), {"31", "12345"}},
      {"file order, not numeric order", file_with(node("A") + node("2") + node("10")), {"10", "2", "16"}},
      {"negative Attribute", file_with(node("2A6", "0", "-1")), {"678"}},
      {"CR LF line ends", file_with(node("5", "0", "1", "\r\n") + node("6", "5", "0", "\r\n"), "\r\n"),
       {"5", "6"}},
      {"tab indentation and none", file_with(node("7", "0", "0", "\n", "\t\t") + node("8", "0", "0", "\n", "")),
       {"7", "8"}},
      {"leading zero kept apart from the same number", file_with(node("0A") + node("A")), {"10", "10"}},
      {"Id 0", file_with(node("0")), {"0"}},
      {"wider than 64 bits", file_with(node("1FFFFFFFFFFFFFFFF")), {"36893488147419103231"}},
      {"closing line without indentation", "<PLAYLISTS>\n" + node("B") + "</PLAYLISTS>\n", {"11"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node_ids(c.raw), c.expected);
  }
}

TEST(NodeIds, RefusesFilesOutsideTheKnownLineForm) {
  struct Case {
    std::string name;
    std::string raw;
    std::string_view message;
  };
  const std::string ok = node("1");
  // The empty text and the malformed NODE without a closing line each break two rules, and both
  // expect the form refusal, which fixes the order of the checks. The last entry repeats Id 1
  // under another parent and still counts as a duplicate.
  const std::vector<Case> cases = {
      {"empty file", "", kNodeFormRefusal},
      {"no NODE line at all", file_with(""), kNodeFormRefusal},
      {"lower-case hex", file_with(ok + node("1f")), kNodeFormRefusal},
      {"blank before />",
       file_with("<NODE Id=\"1\" ParentId=\"0\" Attribute=\"0\" Timestamp=\"1\" Lib_Type=\"0\" CheckType=\"0\" />\n"),
       kNodeFormRefusal},
      {"attributes in another order",
       file_with("<NODE ParentId=\"0\" Id=\"1\" Attribute=\"0\" Timestamp=\"1\" Lib_Type=\"0\" CheckType=\"0\"/>\n"),
       kNodeFormRefusal},
      {"extra attribute",
       file_with("<NODE Id=\"1\" ParentId=\"0\" Attribute=\"0\" Timestamp=\"1\" Lib_Type=\"0\" CheckType=\"0\" "
                 "X=\"1\"/>\n"),
       kNodeFormRefusal},
      {"negative Timestamp",
       file_with("<NODE Id=\"1\" ParentId=\"0\" Attribute=\"0\" Timestamp=\"-1\" Lib_Type=\"0\" CheckType=\"0\"/>\n"),
       kNodeFormRefusal},
      {"<NODE inside other text", file_with(ok + "  <!-- <NODE here -->\n"), kNodeFormRefusal},
      {"lone CR line end", file_with(node("1", "0", "0", "\r")), kNodeFormRefusal},
      {"NODE line without a line end at the end", "<PLAYLISTS>\n</PLAYLISTS>\n" + node("1", "0", "0", ""),
       kNodeFormRefusal},
      {"malformed NODE and no closing line", "<PLAYLISTS>\n" + node("1f"), kNodeFormRefusal},
      {"closing line missing", "<PLAYLISTS>\n" + ok + "</MASTER_PLAYLIST>\n", kClosingRefusal},
      {"closing line doubled", file_with(ok) + "</PLAYLISTS>\n", kClosingRefusal},
      {"closing line without a line end", "<PLAYLISTS>\n" + ok + "</PLAYLISTS>", kClosingRefusal},
      {"text after </PLAYLISTS>", "<PLAYLISTS>\n" + ok + "</PLAYLISTS></MASTER_PLAYLIST>\n", kClosingRefusal},
      {"duplicate ids", file_with(ok + node("2") + node("1", "2")), kDuplicateRefusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> message;
    try {
      node_ids(c.raw);
    } catch (const XmlRefused& e) {
      message = e.what();
    }
    // A call that throws nothing leaves message empty, and reading it would be undefined, so the
    // test ends here and later entries do not run.
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(*message, c.message);
  }
}

TEST(NodeIds, IgnoresBytesOutsideNodeAndClosingLines) {
  // Playlist names elsewhere in the file may be ISO 8859-1 or broken UTF-8.
  const std::string raw = "<?xml?>\n<X Name=\"caf\xe9 \xff\">\r" + file_with(node("C"));
  // The lone CR is accepted here because it ends no NODE line; the refusal cases reject one that
  // does.
  EXPECT_EQ(node_ids(raw), std::vector<std::string>{"12"});
}

}  // namespace
