// The line editor of masterPlaylists6.xml: every edit is checked against the whole
// expected byte sequence, so a byte moved or lost anywhere in the file fails the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.hpp"
#include "formats/rekordbox/rbxml.hpp"

namespace {

namespace rbxml = formats::rekordbox::rbxml;
namespace fs = std::filesystem;
using formats::rekordbox::rbxml::XmlRefused;

// Builds small playlist files from string pieces and compares what the rbxml functions make of
// them. node writes one NODE line with a default for each value after the Id, and file_with puts
// such lines between head and tail, so a case spells out only the bytes that matter to it. Callers
// name playlists by decimal id, or root for the top, while the lines carry hexadecimal text.
// Refusals arrive as XmlRefused and are read through refusal_of. The editing functions work on
// text in memory; write_atomic alone touches the disk, and FailingOps replaces its file operations
// to record the calls and make one fail.
std::string node(const std::string& id, const std::string& parent = "0", const std::string& eol = "\n",
                 const std::string& indent = "    ", const std::string& attribute = "0",
                 const std::string& timestamp = "1700000000000", const std::string& lib = "0",
                 const std::string& check = "0") {
  return indent + "<NODE Id=\"" + id + "\" ParentId=\"" + parent + "\" Attribute=\"" + attribute +
         "\" Timestamp=\"" + timestamp + "\" Lib_Type=\"" + lib + "\" CheckType=\"" + check + "\"/>" + eol;
}

std::string head(const std::string& eol = "\n") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + eol + "<MASTER_PLAYLIST Version=\"1.0.0\">" + eol +
         "  <PRODUCT Name=\"rekordbox\" Version=\"7.2.19\"/>" + eol + "  <PLAYLISTS>" + eol;
}
std::string tail(const std::string& eol = "\n") { return "  </PLAYLISTS>" + eol + "</MASTER_PLAYLIST>" + eol; }
// The line end given here goes to the head and the tail only. Node lines bring their own, which
// lets a case mix LF and CR LF in one file.
std::string file_with(const std::string& nodes, const std::string& eol = "\n") { return head(eol) + nodes + tail(eol); }

// The message of the XmlRefused `f` throws, or "" when it throws nothing.
std::string refusal_of(const std::function<void()>& f) {
  // Only XmlRefused is caught. Any other exception leaves the helper and fails the test, so it
  // cannot be mistaken for "no refusal".
  try {
    f();
  } catch (const XmlRefused& e) {
    return e.what();
  }
  return "";
}

TEST(XmlEditor, IdTextIsUpperCaseHexadecimal) {
  struct Case {
    std::string id;
    std::string expected;
  };
  // 12345 is 3*4096 + 3*16 + 9, hence 3039, and 678 is 2*256 + 10*16 + 6, hence 2A6. Leading zeros
  // are dropped, so 007 gives 7. The last id is 2 to the power 65 minus 1: it does not fit in 64
  // bits, so the conversion cannot go through a 64-bit integer.
  const std::vector<Case> cases = {
      {"root", "0"}, {"12345", "3039"}, {"678", "2A6"}, {"007", "7"}, {"0", "0"},
      {"36893488147419103231", "1FFFFFFFFFFFFFFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(formats::rekordbox::rbxml::hex_id(c.id), c.expected);
  }
  // Apart from the exact word root, an id is made of decimal digits only. A sign, a blank, an
  // exponent, a hexadecimal digit or an empty text is an error of the caller, reported as
  // invalid_argument.
  for (const std::string bad : {"", "12a", "-5", " 7", "ROOT", "1e3"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(formats::rekordbox::rbxml::hex_id(bad), std::invalid_argument);
  }
}

TEST(XmlEditor, NodeLineGivesTheStoredBytesOrNothing) {
  // Both lines use tabs and CR LF, unlike the defaults of node, so a line rebuilt from its values
  // instead of copied from the file would not compare equal.
  const std::string crlf = file_with(node("3039", "0", "\r\n", "\t\t") + node("2A6", "3039", "\r\n", "\t\t"), "\r\n");
  struct Case {
    std::string name;
    std::string raw;
    std::string playlist;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"first line", file_with(node("3039") + node("2A6", "3039")), "12345", node("3039")},
      {"indentation and CR LF kept", crlf, "678", node("2A6", "3039", "\r\n", "\t\t")},
      {"not listed", file_with(node("3039")), "678", std::nullopt},
      {"0A is another Id text than A", file_with(node("0A")), "10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formats::rekordbox::rbxml::node_line(c.raw, c.playlist), c.expected);
  }
  // A refused file is refused, not reported as "not listed".
  EXPECT_EQ(refusal_of([] { formats::rekordbox::rbxml::node_line(file_with(node("3039") + node("3039")), "1"); }),
            formats::rekordbox::rbxml::kDuplicateRefusal);
}

TEST(XmlEditor, EveryValidatingOperationRefusesAFileOfAnotherForm) {
  struct Case {
    std::string name;
    std::string raw;
    std::string_view message;
  };
  // The cases also fix the order of the checks. A file with a malformed NODE and no closing line
  // gets the message about the NODE form, so the form is judged before the closing line. An empty
  // file has neither, and it too is refused for its NODE form.
  const std::vector<Case> cases = {
      {"empty file", "", formats::rekordbox::rbxml::kNodeFormRefusal},
      {"no NODE line", head() + tail(), formats::rekordbox::rbxml::kNodeFormRefusal},
      {"lower-case hex", file_with(node("2a6")), formats::rekordbox::rbxml::kNodeFormRefusal},
      {"blank before />",
       file_with("    <NODE Id=\"1\" ParentId=\"0\" Attribute=\"0\" Timestamp=\"1\" Lib_Type=\"0\" CheckType=\"0\" />\n"),
       formats::rekordbox::rbxml::kNodeFormRefusal},
      {"other attribute order",
       file_with("    <NODE ParentId=\"0\" Id=\"1\" Attribute=\"0\" Timestamp=\"1\" Lib_Type=\"0\" CheckType=\"0\"/>\n"),
       formats::rekordbox::rbxml::kNodeFormRefusal},
      {"extra attribute",
       file_with("    <NODE Id=\"1\" ParentId=\"0\" Attribute=\"0\" Timestamp=\"1\" Lib_Type=\"0\" CheckType=\"0\" X=\"1\"/>\n"),
       formats::rekordbox::rbxml::kNodeFormRefusal},
      {"<NODE inside other text", file_with(node("1") + "  <!-- <NODE -->\n"), formats::rekordbox::rbxml::kNodeFormRefusal},
      {"lone CR line end", file_with(node("1", "0", "\r")), formats::rekordbox::rbxml::kNodeFormRefusal},
      {"malformed NODE and no closing line", head() + node("1") + node("2b"), formats::rekordbox::rbxml::kNodeFormRefusal},
      {"two closing lines", file_with(node("1")) + "</PLAYLISTS>\n", formats::rekordbox::rbxml::kClosingRefusal},
      {"closing line without line end", head() + node("1") + "  </PLAYLISTS>", formats::rekordbox::rbxml::kClosingRefusal},
      {"text after the closing tag", head() + node("1") + "  </PLAYLISTS></MASTER_PLAYLIST>\n",
       formats::rekordbox::rbxml::kClosingRefusal},
      {"Id twice", file_with(node("1") + node("2") + node("1", "2")), formats::rekordbox::rbxml::kDuplicateRefusal},
  };
  // The arguments would be accepted with a well-formed file that lists playlist 1: 99 is Id 63,
  // which no case holds, and the others work on Id 1. A refusal can therefore only come from the
  // file. changed_lines is not in the list because it does not validate.
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> operations = {
      {"node_ids", [](const std::string& raw) { formats::rekordbox::rbxml::node_ids(raw); }},
      {"node_line", [](const std::string& raw) { formats::rekordbox::rbxml::node_line(raw, "1"); }},
      {"add_node", [](const std::string& raw) { formats::rekordbox::rbxml::add_node(raw, "99", "root", 0, 1); }},
      {"remove_node", [](const std::string& raw) { formats::rekordbox::rbxml::remove_node(raw, "1"); }},
      {"update_node", [](const std::string& raw) { formats::rekordbox::rbxml::update_node(raw, "1", std::nullopt, 5); }},
      {"put_line", [](const std::string& raw) { formats::rekordbox::rbxml::put_line(raw, "1", node("1")); }},
  };
  for (const auto& c : cases) {
    for (const auto& [op, call] : operations) {
      SCOPED_TRACE(c.name + " / " + op);
      const auto& operation = call;  // clang 14 lets no lambda capture a structured binding
      EXPECT_EQ(refusal_of([&] { operation(c.raw); }), c.message);
    }
  }
}

TEST(XmlEditor, AddNodeCopiesTheModelsIndentAndLineEndAboveTheClosingLine) {
  struct Case {
    std::string name;
    std::string raw;
    std::string playlist, parent;
    // The timestamps have 13 digits, more than 32 bits can hold. The attribute is signed, and one
    // case writes -1.
    std::int64_t attribute, timestamp;
    std::string expected;
  };
  // The model has Lib_Type 3 and CheckType 4. The added line must take over its tabs and its CR LF
  // but carry 0 for both of these.
  const std::string crlf_nodes = node("1", "0", "\r\n", "\t\t", "1", "5", "3", "4");
  // In the first case playlist 12345 under 678 becomes Id 3039 with ParentId 2A6, and the new line
  // goes in just above the closing line. The parent is written as given: 678 is listed in that
  // file, but root, written as 0, is no line of its own.
  const std::vector<Case> cases = {
      {"LF, spaces", file_with(node("1") + node("2", "1")), "12345", "678", 0, 1700000000123,
       file_with(node("1") + node("2", "1") + node("3039", "2A6", "\n", "    ", "0", "1700000000123"))},
      {"CR LF, tabs; Lib_Type and CheckType 0 whatever the model has", file_with(crlf_nodes, "\r\n"), "10", "root", 1,
       42, file_with(crlf_nodes + node("A", "0", "\r\n", "\t\t", "1", "42"), "\r\n")},
      {"negative attribute", file_with(node("1")), "2", "1", -1, 7,
       file_with(node("1") + node("2", "1", "\n", "    ", "-1", "7"))},
      {"other lines between the last NODE and the closing line: inserted after them",
       head() + node("1", "0", "\n", "\t") + "    <!-- note -->\n\n" + tail(), "2", "root", 0, 9,
       head() + node("1", "0", "\n", "\t") + "    <!-- note -->\n\n" + node("2", "0", "\n", "\t", "0", "9") +
           tail()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formats::rekordbox::rbxml::add_node(c.raw, c.playlist, c.parent, c.attribute, c.timestamp), c.expected);
  }
}

TEST(XmlEditor, AddNodeRefusesAListedPlaylistAndAFileWithoutModelLine) {
  // Playlist 12345 is found through its Id text 3039. The form with leading zeros converts to the
  // same text and so meets the same line.
  const std::string raw = file_with(node("1") + node("3039", "1") + node("2"));
  EXPECT_EQ(refusal_of([&] { formats::rekordbox::rbxml::add_node(raw, "12345", "root", 0, 1); }),
            "La playlist 12345 est déjà dans la liste.");
  // The id is echoed as the caller passed it.
  EXPECT_EQ(refusal_of([&] { formats::rekordbox::rbxml::add_node(raw, "00012345", "root", 0, 1); }),
            "La playlist 00012345 est déjà dans la liste.");
  // Every NODE line below the closing line: no model to copy the form from.
  const std::string below = "<A>\n  </PLAYLISTS>\n" + node("1") + "</A>\n";
  // This file passes validation, since it has one well-formed NODE line and one closing line. The
  // refusal comes afterwards, when a NODE line is sought above the closing line.
  EXPECT_EQ(refusal_of([&] { formats::rekordbox::rbxml::add_node(below, "2", "root", 0, 1); }), formats::rekordbox::rbxml::kNoModelRefusal);
}

TEST(XmlEditor, RemoveAndUpdateTouchOnlyTheirLine) {
  // The first line ends in CR LF and the others in LF. An edit that brought all line ends to one
  // form would show in the comparison.
  const std::string raw = file_with(node("1", "0", "\r\n") + node("2", "1") + node("3", "2"));
  struct Case {
    std::string name;
    std::function<std::string()> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"remove keeps the children's lines", [&] { return formats::rekordbox::rbxml::remove_node(raw, "1"); },
       file_with(node("2", "1") + node("3", "2"))},
      {"update the time only", [&] { return formats::rekordbox::rbxml::update_node(raw, "1", std::nullopt, 99); },
       file_with(node("1", "0", "\r\n", "    ", "0", "99") + node("2", "1") + node("3", "2"))},
      {"update the parent only", [&] { return formats::rekordbox::rbxml::update_node(raw, "3", std::string("12345")); },
       file_with(node("1", "0", "\r\n") + node("2", "1") + node("3", "3039"))},
      {"update to the top", [&] { return formats::rekordbox::rbxml::update_node(raw, "3", std::string("root"), 5); },
       file_with(node("1", "0", "\r\n") + node("2", "1") + node("3", "0", "\n", "    ", "0", "5"))},
      {"update with nothing given", [&] { return formats::rekordbox::rbxml::update_node(raw, "2"); }, raw},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.edit(), c.expected);
  }
  // update keeps Attribute, Lib_Type and CheckType of the line itself.
  const std::string odd = file_with(node("4", "0", "\n", "  ", "1", "1", "7", "8"));
  // Lib_Type 7 and CheckType 8 survive here, whereas add_node writes 0 for both.
  EXPECT_EQ(formats::rekordbox::rbxml::update_node(odd, "4", std::string("1"), 2), file_with(node("4", "1", "\n", "  ", "1", "2", "7", "8")));

  EXPECT_EQ(refusal_of([&] { formats::rekordbox::rbxml::remove_node(raw, "4"); }), "La playlist 4 n'est pas dans la liste.");
  EXPECT_EQ(refusal_of([&] { formats::rekordbox::rbxml::update_node(raw, "4", std::nullopt, 1); }),
            "La playlist 4 n'est pas dans la liste.");
  // The file's only NODE line removed: every later validating call refuses the result.
  const auto emptied = formats::rekordbox::rbxml::remove_node(file_with(node("1")), "1");
  // The removal itself succeeds, because validation applies to the text received and not to the
  // text returned.
  EXPECT_EQ(emptied, head() + tail());
  EXPECT_EQ(refusal_of([&] { formats::rekordbox::rbxml::node_ids(emptied); }), formats::rekordbox::rbxml::kNodeFormRefusal);
}

TEST(XmlEditor, PutLineReplacesInsertsOrRemovesAndKeepsEveryOtherByte) {
  // The comment line after the last NODE shows where an insertion lands: above the closing line,
  // and so below the comment rather than next to the other nodes.
  const std::string raw = file_with(node("1", "0", "\r\n", "\t") + node("2", "1", "\r\n", "\t") + "\t<!-- x -->\r\n",
                                    "\r\n");
  struct Case {
    std::string name;
    std::string playlist;
    std::optional<std::string> line;
    std::string expected;
  };
  // The given line goes in as it is. Its indentation of two spaces replaces the tab of the old
  // line, with nothing adapted to the neighbours. The playlist only picks the line to replace:
  // asked for 2 with a line whose Id is 9, the editor stores 9 in the place of 2, so the caller
  // must pass a line that belongs to the playlist.
  const std::vector<Case> cases = {
      {"replaced in place, its own bytes", "1", node("1", "2", "\r\n", "  ", "0", "8"),
       file_with(node("1", "2", "\r\n", "  ", "0", "8") + node("2", "1", "\r\n", "\t") + "\t<!-- x -->\r\n", "\r\n")},
      {"not listed: inserted above the closing line", "3", node("3", "1", "\r\n", "\t"),
       file_with(node("1", "0", "\r\n", "\t") + node("2", "1", "\r\n", "\t") + "\t<!-- x -->\r\n" +
                     node("3", "1", "\r\n", "\t"),
                 "\r\n")},
      {"none: removed", "2", std::nullopt,
       file_with(node("1", "0", "\r\n", "\t") + "\t<!-- x -->\r\n", "\r\n")},
      {"the line's Id is not compared with the playlist", "2", node("9", "1", "\r\n", "\t"),
       file_with(node("1", "0", "\r\n", "\t") + node("9", "1", "\r\n", "\t") + "\t<!-- x -->\r\n", "\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formats::rekordbox::rbxml::put_line(raw, c.playlist, c.line), c.expected);
  }
}

TEST(XmlEditor, PutLinePutsBackAtTheClosingLineNotWhereTheLineOnceStood) {
  const std::string raw = file_with(node("1") + node("2") + node("3"));
  const auto saved = formats::rekordbox::rbxml::node_line(raw, "2");
  // Needed before the value is passed on: put_line takes an empty optional as an order to remove
  // the line.
  ASSERT_TRUE(saved.has_value());
  const auto without = formats::rekordbox::rbxml::remove_node(raw, "2");
  // The bytes of the line come back but its place does not. The order 1, 2, 3 becomes 1, 3, 2, so
  // a removal followed by put_line does not restore the file byte for byte.
  EXPECT_EQ(formats::rekordbox::rbxml::put_line(without, "2", saved), file_with(node("1") + node("3") + node("2")));
}

TEST(XmlEditor, PutLineRefusals) {
  const std::string raw = file_with(node("1") + node("2"));
  struct Case {
    std::string name;
    std::string playlist;
    std::optional<std::string> line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"none for a playlist not listed", "7", std::nullopt, "La playlist 7 n'est pas dans la liste."},
      {"line without its line end", "1", "    <NODE Id=\"1\" ParentId=\"0\" Attribute=\"0\" Timestamp=\"1\" "
                                         "Lib_Type=\"0\" CheckType=\"0\"/>",
       std::string(formats::rekordbox::rbxml::kLineFormRefusal)},
      {"line with a lone CR", "1", node("1", "0", "\r"), std::string(formats::rekordbox::rbxml::kLineFormRefusal)},
      {"lower-case Id", "10", node("a"), std::string(formats::rekordbox::rbxml::kLineFormRefusal)},
      {"two lines at once", "1", node("1") + node("5"), std::string(formats::rekordbox::rbxml::kLineFormRefusal)},
      {"empty line", "1", std::string(), std::string(formats::rekordbox::rbxml::kLineFormRefusal)},
      // Would leave the Id 2 on two lines, a file every later reading refuses.
      {"an Id another line holds", "1", node("2", "0"), std::string(formats::rekordbox::rbxml::kDuplicateRefusal)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of([&] { formats::rekordbox::rbxml::put_line(raw, c.playlist, c.line); }), c.message);
  }
}

TEST(XmlEditor, ChangedLinesCountsDistinctLinesOnOneSideOnly) {
  const std::string raw = file_with(node("1") + node("2", "1") + node("3"));
  struct Case {
    std::string name;
    std::string before, after;
    std::size_t expected;
  };
  // A changed value counts twice, once for the old line and once for the new one, while an added
  // or removed line counts once. Order and repetition do not matter, so a moved line or a second
  // copy gives 0. The line end is part of the line, so LF turned into CR LF counts 2. In the last
  // case b has no line end and still counts.
  const std::vector<Case> cases = {
      {"identical", raw, raw, 0},
      {"one value changed", raw, formats::rekordbox::rbxml::update_node(raw, "2", std::nullopt, 5), 2},
      {"one line added", raw, formats::rekordbox::rbxml::add_node(raw, "4", "root", 0, 1), 1},
      {"one line removed", raw, formats::rekordbox::rbxml::remove_node(raw, "3"), 1},
      {"moved line", raw, file_with(node("3") + node("1") + node("2", "1")), 0},
      {"second copy of an existing line", raw, raw + node("1"), 0},
      {"LF to CR LF on one line", raw, file_with(node("1", "0", "\r\n") + node("2", "1") + node("3")), 2},
      {"no validation: empty against two lines", "", "a\nb", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formats::rekordbox::rbxml::changed_lines(c.before, c.after), c.expected);
  }
}

// File operations that fail on demand, after doing the real thing up to the failure.
struct FailingOps : base::fsutil::FileOps {
  // All flags start false, so a fresh object behaves like the real operations and only records the
  // calls.
  bool fail_write = false, fail_sync = false, fail_rename = false;
  std::vector<std::string> calls;
  void write_new(const fs::path& path, std::string_view data) override {
    // Recorded before a possible failure, so the list holds the attempts and not only the calls
    // that succeeded.
    calls.push_back("write");
    if (fail_write) {
      // A write cut short: half the bytes reach the temporary file.
      FileOps::write_new(path, data.substr(0, data.size() / 2));
      // Thrown when the half-written file already exists, so write_atomic has to clean up after a
      // write that never returned normally.
      throw std::system_error(ENOSPC, std::generic_category(), "disk full");
    }
    FileOps::write_new(path, data);
  }
  void sync_file(const fs::path& path) override {
    calls.push_back("sync");
    if (fail_sync) throw std::system_error(EIO, std::generic_category(), "flush failed");
    FileOps::sync_file(path);
  }
  // Has no failure flag. It is here so that a call would appear in the list and break the expected
  // sequence.
  void sync_dir(const fs::path& dir) override {
    calls.push_back("sync_dir");
    FileOps::sync_dir(dir);
  }
  void rename(const fs::path& from, const fs::path& to) override {
    calls.push_back("rename");
    // Thrown before the real rename, so the complete temporary file is still there and the target
    // still has its old bytes.
    if (fail_rename) throw std::system_error(EXDEV, std::generic_category(), "rename refused");
    FileOps::rename(from, to);
  }
};

TEST(XmlEditor, WriteAtomicReplacesTheFileAndLeavesNoTemporaryFile) {
  testing_support::TempDir dir;
  const auto target = dir / "masterPlaylists6.xml";
  // The temporary name is the target's own name with an ending, in the same folder. The rename
  // then stays within one file system, which it needs in order to replace the target in one step.
  const auto temp = dir / "masterPlaylists6.xml.provisoire";
  const std::string old_bytes = file_with(node("1"));
  // CR LF around lines that end in LF: the bytes must reach the disk without any conversion of
  // line ends.
  const std::string new_bytes = file_with(node("1") + node("2"), "\r\n");

  struct Case {
    std::string name;
    bool leftover;
  };
  for (const Case& c : {Case{"fresh", false}, Case{"leftover of an earlier failure", true}}) {
    SCOPED_TRACE(c.name);
    testing_support::write_file(target, old_bytes);
    // An old temporary file must neither stop the write nor leave any of its text in the result.
    // The recorded calls are the same with and without it.
    if (c.leftover) testing_support::write_file(temp, "restes d'un essai précédent, plus longs que le fichier\n");
    FailingOps ops;
    formats::rekordbox::rbxml::write_atomic(target, new_bytes, ops);
    EXPECT_EQ(testing_support::read_file(target), new_bytes);
    EXPECT_FALSE(fs::exists(temp));
    // The data is flushed before the rename; the folder is not synced.
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"write", "sync", "rename"}));
  }
  // Through the real operations too.
  formats::rekordbox::rbxml::write_atomic(target, old_bytes);
  // The loop left the new bytes in the target, so finding the old ones proves that this last call
  // replaced the file.
  EXPECT_EQ(testing_support::read_file(target), old_bytes);
  EXPECT_FALSE(fs::exists(temp));
}

TEST(XmlEditor, WriteAtomicFailureKeepsTheOldBytesAndRemovesTheTemporaryFile) {
  testing_support::TempDir dir;
  const auto target = dir / "masterPlaylists6.xml";
  const auto temp = dir / "masterPlaylists6.xml.provisoire";
  const std::string old_bytes = file_with(node("1"));
  struct Case {
    std::string name;
    bool write, sync, rename;
  };
  // One stage fails per case. The rename is the only step that touches the target, so a failure at
  // any of the three leaves its old bytes in place.
  const std::vector<Case> cases = {
      {"write cut short", true, false, false},
      {"flush fails", false, true, false},
      {"rename refused", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::write_file(target, old_bytes);
    // A new object for each case, so that neither a flag nor a recorded call carries over from the
    // case before.
    FailingOps ops;
    ops.fail_write = c.write;
    ops.fail_sync = c.sync;
    ops.fail_rename = c.rename;
    EXPECT_THROW(formats::rekordbox::rbxml::write_atomic(target, file_with(node("1") + node("2")), ops), std::system_error);
    EXPECT_EQ(testing_support::read_file(target), old_bytes);
    // In the first case this is the half file left by write_new, in the other two a complete one.
    // Each must be gone although the call ended with an exception.
    EXPECT_FALSE(fs::exists(temp));
  }
  // A folder that does not exist: the error passes, nothing is created.
  EXPECT_THROW(formats::rekordbox::rbxml::write_atomic(dir / "absent" / "masterPlaylists6.xml", old_bytes), std::system_error);
  // The parent folder is a precondition of write_atomic, which does not make it.
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

}  // namespace
