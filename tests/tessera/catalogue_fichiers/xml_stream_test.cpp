// The streamed XML reading judges a document as a conforming XML 1.0 reader does (expat,
// parsing it whole) and finds the elements and attribute values pugixml finds in it,
// whatever the pieces the text comes in: on a table of documents, then on every document
// one edit away from a few real-looking ones (a byte deleted, or one of XML's markup
// characters put in, at every place). With a document type declaration, which the reading
// skips, only the elements and values are held to pugixml's.
#include "tessera/catalogue_fichiers/xml_stream.hpp"

#include <gtest/gtest.h>

#include <expat.h>
#include <pugixml.hpp>

#include <array>
#include <string>
#include <vector>

namespace tessera::catalogue_fichiers::xml {
namespace {

using namespace std::string_literals;

// The attribute names every element is asked for.
constexpr std::array<std::string_view, 5> kWanted{"Name", "Artist", "Key", "a", "b"};

// What a reading found: a line per element start and end, then the verdict.
std::string describe(std::string_view name, std::size_t depth, const std::vector<std::optional<std::string>>& values) {
  std::string out = "<" + std::string(name) + "@" + std::to_string(depth);
  for (std::size_t k = 0; k < kWanted.size(); ++k) {
    out += " " + std::string(kWanted[k]) + (values[k] ? "=[" + *values[k] + "]" : "-");
  }
  return out + ">\n";
}

class Log final : public Events {
 public:
  std::string text;
  std::span<const std::string_view> wanted(std::string_view name, std::size_t depth) override {
    name_ = std::string(name);
    depth_ = depth;
    return kWanted;
  }
  void start(std::size_t depth, Values& values) override {
    EXPECT_EQ(depth, depth_);
    text += describe(name_, depth, values);
  }
  void end(std::size_t depth) override { text += "</@" + std::to_string(depth) + ">\n"; }

 private:
  std::string name_;
  std::size_t depth_ = 0;
};

std::string streamed(std::string_view document, std::size_t piece) {
  Log log;
  Scanner scanner(log);
  for (std::size_t at = 0; at < document.size(); at += piece) scanner.feed(document.substr(at, piece));
  const bool ok = scanner.finish();
  return ok ? log.text + "roots " + std::to_string(scanner.roots()) : "malformed";
}

// pugixml on the whole text, with the options the tracklist reader gave it.
std::string whole(std::string document) {
  pugi::xml_document doc;
  constexpr unsigned kFlags =
      pugi::parse_escapes | pugi::parse_wconv_attribute | pugi::parse_eol | pugi::parse_embed_pcdata;
  if (!doc.load_buffer_inplace(document.data(), document.size(), kFlags, pugi::encoding_utf8)) return "malformed";
  std::string out;
  std::size_t roots = 0;
  // Document order without recursion, as deep as the text goes.
  struct Open {
    pugi::xml_node node;
    std::size_t depth;
  };
  std::vector<Open> stack;
  for (auto child = doc.last_child(); child; child = child.previous_sibling()) {
    if (child.type() == pugi::node_element) stack.push_back({child, 1});
  }
  std::vector<std::size_t> closing;  // depths whose end is due once the stack falls back
  std::vector<std::size_t> open_depths;
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    while (!open_depths.empty() && open_depths.back() >= depth) {
      out += "</@" + std::to_string(open_depths.back()) + ">\n";
      open_depths.pop_back();
    }
    if (depth == 1) ++roots;
    std::vector<std::optional<std::string>> values;
    for (const auto name : kWanted) {
      const auto attribute = node.attribute(std::string(name).c_str());
      values.push_back(attribute ? std::optional<std::string>(attribute.value()) : std::nullopt);
    }
    out += describe(node.name(), depth, values);
    open_depths.push_back(depth);
    for (auto child = node.last_child(); child; child = child.previous_sibling()) {
      if (child.type() == pugi::node_element) stack.push_back({child, depth + 1});
    }
  }
  while (!open_depths.empty()) {
    out += "</@" + std::to_string(open_depths.back()) + ">\n";
    open_depths.pop_back();
  }
  if (roots == 0) return "malformed";
  return out + "roots " + std::to_string(roots);
}

// Whether expat, a conforming reader, takes the whole text for a well-formed document.
bool conforming(const std::string& document) {
  const XML_Parser parser = XML_ParserCreate("UTF-8");
  const bool ok = XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

void expect_same(const std::string& document) {
  const std::string first = streamed(document, document.size() + 1);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    ASSERT_EQ(streamed(document, piece), first) << "pieces of " << piece << " of:\n" << document;
  }
  const bool accepted = first != "malformed";
  if (document.find("<!DOCTYPE") == std::string::npos) {
    ASSERT_EQ(accepted, conforming(document)) << document;
  }
  if (accepted) {
    ASSERT_EQ(first, whole(document)) << document;
  }
}

TEST(XmlStream, JudgesAndReadsAsAWholeParse) {
  const std::vector<std::string> documents = {
      // Well-formed, with everything the scanner skips.
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c - - -> -->\n<!DOCTYPE r [\n"
      " <!ENTITY e \"v > w\"> <!-- in > type --> <?pi in > type?> <![ IGNORE [ <![ x ]]> ]]>\n"
      " <!ELEMENT r (#PCDATA)> 'q>' ]>\n"
      "<r a=\"1\" b='2'><![CDATA[ <x> ]] ]]]> text &amp; <?p x?y ?? ?><s Name=\"n\"/></r>\n<!-- after -->",
      "  <r>text<s/>more<t a = \"x\"   b= 'y' ></t></r>   trailing text",
      "  <r>text<s/>more<t a = \"x\"   b= 'y' ></t></r>  \n ",
      "garbage before<r/>",
      "<r a=\"&amp;&lt;&gt;&quot;&apos;&#233;&#x263A;&#X41;&#;&#x;&#12a;&am;&ampx;&unknown;&\"/>",
      "<r a=\"&#x2g;&#x2:;&#x2G;&#x2/;&#x2aF;&#1/;&#1:;\"/>",
      "<!DOCTYPE r [ <![ x [ y ]]> ]><r/>",
      "<r a=\"tab\there\" b=\"cr\r\nlf\rcr\nlf\"/>",
      "<r a=\"a'b\" b='a\"b' Name=\"<inside>\"/>",
      "<r a=\"first\" a=\"second\"/>",
      "<ns:r xml:lang=\"fr\" a.b-c=\"1\"><_x-1.2/></ns:r>",
      "<r><s><t><u/></t></s></r>",
      "<\xC3\xA9l\xC3\xA9ment a=\"\xC3\xA9\"/>",
      "<r/><s/>",
      "<r>\0</r>"s,
      "<r/>\0 garbage"s,
      // Malformed.
      "", "   ", "text only", "<", "<r", "<r>", "<r></s>", "<r></r2>", "<r2></r>", "</r>", "<r/></r>",
      "<r a=\"1\"b=\"2\"/>", "<r a/>", "<r a=1/>", "<r a=\"1/>", "<r / >", "<r><s></r></s>", "<1r/>", "< r/>",
      "<r>< s/></r>", "<r><!- x --></r>", "<r><!-- x -></r>", "<r><![CDATA[x]]</r>", "<r><![CDAT[x]]></r>",
      "<r><!DOCTYPE r></r>", "<!DOCTYPE r [ <!ENTITY e \"x\" > <r/>", "<!DOCTYPE r [ <x> ]><r/>",
      "<!DOCTYPE r [ <!-x--> ]><r/>", "<!DOCTYPE r [ \"open ]><r/>", "<!DOCTYP r><r/>", "<? x?><r/>",
      "<?x <r/>", "<r><?x</r>", "<r></r >x", "<r></r x>", "<!X><r/>", "<r>&</r", "<r/><",
  };
  for (const auto& document : documents) expect_same(document);
}

TEST(XmlStream, EveryDocumentOneEditAwayIsJudgedAlike) {
  const std::vector<std::string> bases = {
      "<?xml version=\"1.0\"?><!DOCTYPE D [<!ENTITY e 'x'>]><D><C><T Name=\"a &amp; b\" Artist='c'/>"
      "<T Name=\"&#233;\"></T></C><!-- n --><P><N Name=\"p\"><T Key=\"1\"/></N></P></D>",
      "<N><C a=\"1\" b='2'><E a=\"x\"/><![CDATA[z]]><?p q?></C></N>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<D><C><T Name=\"a &amp; &#233;&#x41;\" Artist='c'/>"
      "t &lt; ]]<!-- n -->&#65;</C></D>\n",
  };
  const std::string inserted = "<>\"'/!?-[]&= \t\rab1#;x";
  for (const auto& base : bases) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      if (at < base.size()) expect_same(base.substr(0, at) + base.substr(at + 1));
      for (const char c : inserted) expect_same(base.substr(0, at) + c + base.substr(at));
    }
  }
}

TEST(XmlStream, ValuesAreDecodedAsXmlGivesThem) {
  struct Case {
    std::string raw;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"A&#9;&#10;&#13;B", "A\t\n\rB"},  // written by reference, blanks stay what they are
      {"A\tB\nC\rD\r\nE", "A B C D E"},
      {"&#xD7FF;&#xE000;&#xFFFD;&#x10000;&#x10FFFF;", "\uD7FF\uE000\uFFFD\U00010000\U0010FFFF"},
      {"&#x7F;&#128;&#0065;&#x0041;", "\x7F\u0080AA"},
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
      // Never in a document the scanner takes: left as written.
      {"&#0;&#xD800;&#x110000;&#;&#X41;&e;&", "&#0;&#xD800;&#x110000;&#;&#X41;&e;&"},
  };
  for (const auto& c : cases) EXPECT_EQ(attribute_value(c.raw), c.value) << c.raw;
}

TEST(XmlStream, ABadReferenceOrCharacterFailsTheScanAtOnce) {
  // Whatever comes after, and whichever attribute it is in: the reader is told nothing more.
  struct Count final : Events {
    std::size_t starts = 0;
    std::span<const std::string_view> wanted(std::string_view, std::size_t) override { return {}; }
    void start(std::size_t, Values&) override { ++starts; }
    void end(std::size_t) override {}
  };
  for (const std::string fault : {"&#;", "&#xZZ;", "&#x110000;", "&#xFFFF;", "&#31;", "&bogus;", "<", "\x1F"}) {
    SCOPED_TRACE(fault);
    Count count;
    Scanner scanner(count);
    scanner.feed("<r>");
    scanner.feed("<s unwanted=\"" + fault + "\"/>");
    EXPECT_TRUE(scanner.failed());
    scanner.feed("<t/></r>");
    EXPECT_FALSE(scanner.finish());
    EXPECT_EQ(count.starts, 1u);
  }
}

TEST(XmlStream, DeepNestingCostsItsNamesOnly) {
  // A million open elements, then closed: well-formed, and the names' stack holds them.
  const std::size_t levels = 1'000'000;
  std::string document;
  for (std::size_t i = 0; i < levels; ++i) document += "<a>";
  for (std::size_t i = 0; i < levels; ++i) document += "</a>";
  struct Count final : Events {
    std::size_t deepest = 0, ends = 0;
    std::span<const std::string_view> wanted(std::string_view, std::size_t depth) override {
      deepest = std::max(deepest, depth);
      return {};
    }
    void start(std::size_t, Values&) override {}
    void end(std::size_t) override { ++ends; }
  } count;
  Scanner scanner(count);
  scanner.feed(document);
  EXPECT_TRUE(scanner.finish());
  EXPECT_EQ(count.deepest, levels);
  EXPECT_EQ(count.ends, levels);
  // A long name closes only under its own name.
  const std::string name(300, 'n');
  EXPECT_EQ(streamed("<r><" + name + "></" + name + "></r>", 64), whole("<r><" + name + "></" + name + "></r>"));
  EXPECT_EQ(streamed("<r><" + name + "></" + name + "x></r>", 64), "malformed");
}

}  // namespace
}  // namespace tessera::catalogue_fichiers::xml
