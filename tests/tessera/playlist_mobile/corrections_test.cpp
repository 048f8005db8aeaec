// Reading the phone's corrections: order plans against the reference copy, the memory and
// the Mac's current order; the rows read page by page; picked XML files matched by path;
// tag corrections judged against the copy, the memory and the collection.
#include "tessera/playlist_mobile/corrections.hpp"

#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "tessera/playlist_mobile/phone_fixture.hpp"

namespace phone_testing {
namespace {

using Order = std::vector<std::string>;

// One track as the Mac describes it when it shares a playlist. The ordered JSON type keeps the
// fields in the order written here.
ordered_json morceau(const char* cle, const char* titre) {
  return {{"cle", cle}, {"titre", titre}, {"artiste", ""}, {"genre", ""}, {"bpm", 128.0}, {"energie", 0}};
}
ordered_json set_entries() {
  // These titles equal those of the library's tracks. The tag tests depend on it: a copy that
  // disagreed with the collection would look like a change made on the Mac.
  return ordered_json::array({morceau("1", "Un"), morceau("2", "Deux"), morceau("3", "Trois")});
}

// A phone entry, with corrected fields.
json entry(const json& cle, std::vector<std::pair<std::string, json>> corrected = {}) {
  json e = {{"cle", cle}};
  // An untouched track carries its key alone, without even an empty list of corrected fields.
  if (corrected.empty()) return e;
  e["corriges"] = json::array();
  // A correction has two parts: the name of the field goes into the list, and its new value sits
  // beside the key under that same name.
  for (const auto& [champ, value] : corrected) {
    e["corriges"].push_back(champ);
    e[champ] = value;
  }
  return e;
}
// The phone's order alone, without corrected fields. An empty order gives an empty array, which
// stands for a playlist emptied on the phone.
json entries(const Order& keys) {
  json out = json::array();
  for (const auto& k : keys) out.push_back(entry(k));
  return out;
}
json row(json noeud, json morceaux, const std::string& proprietaire = kUid) {
  // Revision 2 is the lowest that passes the revision=gt.1 filter of the cloud read, so these rows
  // also serve the tests that go through it.
  return {
      {"proprietaire", proprietaire}, {"noeud", std::move(noeud)}, {"morceaux", std::move(morceaux)}, {"revision", 2}};
}

class Reading : public PhoneLibrary {
 public:
  Reading() { write(); }
  // The reference copy of playlist 10 as this Mac shared it.
  fs::path share_set() {
    // This call leaves the reference copy on disk. It has to come before identite() and origine(),
    // which hash that file, and before read(), which opens it.
    pm::memoriser_base(source("10"), "10", "Set", {}, set_entries(), 1);
    return copy("10");
  }
  // The key under which an applied order is remembered, spelled out as JSON text: owner, source,
  // node, playlist id and the hash of the copy. Because of the hash, a copy with other bytes gives
  // another identity, and an order remembered under the old one is no longer found.
  std::string identite(const std::string& pid, int noeud = 0, const std::string& owner = kUid) const {
    return "[\"" + owner + "\", \"" + source(pid) + "\", " + std::to_string(noeud) + ", \"" + pid + "\", \"" +
           base::fsutil::sha256_file(copy(pid)) + "\"]";
  }
  // The key for received tag values. Unlike identite() it names neither node nor playlist.
  std::string origine(const std::string& pid, const std::string& owner = kUid) const {
    return "[\"" + owner + "\", \"" + source(pid) + "\", \"" + base::fsutil::sha256_file(copy(pid)) + "\"]";
  }
  pm::CloudCall call() {
    // The lambda holds this, so the returned call must not outlive the fixture.
    return [this](const std::string& m, const std::string& p, const std::optional<ordered_json>& b) {
      return account->appeler(m, p, b);
    };
  }
  // Reads playlist 10's copy with rows given directly instead of fetched. A null tags leaves tag
  // corrections unread, and a null orders makes the reader take the current order from the live
  // library.
  pm::CorrectionsRead read(const json& rows, std::vector<pm::TagCorrection>* tags = nullptr,
                   const pm::OrdresActuels* orders = nullptr, pm::CorrectionsOptions options = {}) {
    // The options keep a pointer to the caller's rows, so these must live until the call returns;
    // a temporary passed as the argument does. This line and the next replace whatever the caller
    // had set in those two fields.
    options.lignes_distantes = &rows;
    options.ordres_actuels = orders;
    return pm::lire_corrections(call(), copy("10"), library(), tags, source("10"), options, mobile());
  }
};

TEST(ReadCorrections, OrderPlansFollowTheBaseTheMemoryAndTheMacsOrder) {
  struct Case {
    std::string name;
    Order phone;
    Order mac;
    std::optional<Order> remembered;
    std::optional<Order> plan_from;  // the plan's base order; none: no plan
    std::vector<std::string> ignores;
  };
  // The starting point is the order last applied for this identity, or the copy's 1, 2, 3 if none
  // is remembered. A plan needs a phone that has moved away from it and a Mac that still holds it:
  // with 2, 3, 1 remembered and present on the Mac, the phone's 3, 1, 2 is planned from 2, 3, 1. A
  // Mac already equal to the phone needs nothing, even when the remembered order is a third one. A
  // phone still at the applied order asks nothing either, although the Mac has since gone back.
  const std::vector<Case> cases = {
      {"phone reordered", {"3", "1", "2"}, {"1", "2", "3"}, std::nullopt, Order{"1", "2", "3"}, {}},
      {"phone unchanged", {"1", "2", "3"}, {"1", "2", "3"}, std::nullopt, std::nullopt, {}},
      {"Mac holds the phone's order", {"3", "1", "2"}, {"3", "1", "2"}, Order{"2", "1", "3"}, std::nullopt, {}},
      {"Mac reordered",
       {"3", "1", "2"},
       {"2", "1", "3"},
       std::nullopt,
       std::nullopt,
       {"Set — playlist modifiée sur l'ordinateur."}},
      {"phone at the applied version", {"2", "3", "1"}, {"1", "2", "3"}, Order{"2", "3", "1"}, std::nullopt, {}},
      {"phone beyond the applied version",
       {"3", "1", "2"},
       {"2", "3", "1"},
       Order{"2", "3", "1"},
       Order{"2", "3", "1"},
       {}},
      {"phone emptied it", {}, {"1", "2", "3"}, std::nullopt, Order{"1", "2", "3"}, {}},
      {"phone added a repeat", {"1", "2", "3", "1"}, {"1", "2", "3"}, std::nullopt, Order{"1", "2", "3"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reading f;
    f.share_set();
    // Needs share_set() first, because the identity contains the hash of the copy.
    if (c.remembered) pm::noter_application(f.identite("10"), *c.remembered);
    const pm::OrdresActuels orders{{"10", c.mac}};
    const auto result = f.read(json::array({row(0, entries(c.phone))}), nullptr, &orders);
    EXPECT_EQ(result.ignores, c.ignores);
    if (!c.plan_from) {
      EXPECT_TRUE(result.plans.empty());
      continue;
    }
    ASSERT_EQ(result.plans.size(), 1u);
    // The plan holds the path, the playlist id, the starting order, the operations leading from it
    // to the phone's order, the identity to record it under and the phone's order itself.
    EXPECT_EQ(result.plans[0], (pm::Plan{"Set", "10", *c.plan_from, pm::operations("10", *c.plan_from, c.phone),
                                         f.identite("10"), c.phone}));
  }
  EXPECT_TRUE(Reading().table_requests().empty()) << "given rows: no cloud call";
}

TEST(ReadCorrections, WithoutCurrentOrdersTheLiveLibraryIsReadWithItsLog) {
  Reading f;
  f.share_set();
  // Subtracting from 4 turns positions 1, 2, 3 into 3, 2, 1. The change stays in the write-ahead
  // log, so a reader that opened the main file alone would still see 1, 2, 3 and wrongly produce a
  // plan.
  f.builder.then_in_wal("UPDATE djmdSongPlaylist SET TrackNo = 4 - TrackNo WHERE PlaylistID = '10'");
  const auto result = f.read(json::array({row(0, entries({"3", "1", "2"}))}));
  // The Mac's 3, 2, 1 is neither the copy's order nor the phone's, so the playlist is left aside.
  EXPECT_EQ(result.ignores, std::vector<std::string>{"Set — playlist modifiée sur l'ordinateur."})
      << "the Mac's order 3, 2, 1 sits in the -wal";
  // The phone now asks for the very order found in the log, and nothing is reported.
  EXPECT_TRUE(f.read(json::array({row(0, entries({"3", "2", "1"}))})).ignores.empty());
}

TEST(ReadCorrections, RowsAreReadFiftyAtATimeUntilAShortPage) {
  Reading f;
  f.share_set();
  json rows = json::array();
  // Nodes 1 to 50, while the copy has node 0 alone: each row ends in one ignored message, which
  // makes the rows countable.
  for (int i = 0; i < 50; ++i) rows.push_back(row(1 + i, entries({})));
  // The cloud read filters on the source, so the rows have to carry it to be returned.
  for (auto& r : rows) r["source"] = f.source("10");
  f.cloud.set_rows(kTable, rows);
  // No rows are given in the options, which sends the reader to the cloud.
  const auto result =
      pm::lire_corrections(f.call(), f.copy("10"), f.library(), nullptr, f.source("10"), {}, f.mobile());
  EXPECT_EQ(result.ignores, std::vector<std::string>(50, std::string(pm::kNodeMissing)));
  const std::string base = "GET select=proprietaire,noeud,morceaux,revision&source=eq." + f.source("10") +
                           "&revision=gt.1&order=noeud&limit=50&offset=";
  // The first page is full, so the reader cannot know it was the last and asks again at offset 50.
  // The empty second page ends the reading. Fewer than 50 rows would have taken one request.
  EXPECT_EQ(f.table_requests(), (std::vector<std::string>{base + "0", base + "50"}));
}

TEST(ReadCorrections, RowsOfOtherSourcesOrAtRevisionOneAreNotRead) {
  Reading f;
  f.share_set();
  json mine = row(0, entries({"3", "1", "2"}));
  mine["source"] = f.source("10");
  json first = mine;
  // Differs from the good row by its revision alone, as the next one does by its source, so each
  // filter is tested separately.
  first["revision"] = 1;
  json other = mine;
  other["source"] = f.source("11");
  f.cloud.set_rows(kTable, json::array({first, other}));
  EXPECT_TRUE(
      pm::lire_corrections(f.call(), f.copy("10"), f.library(), nullptr, f.source("10"), {}, f.mobile()).plans.empty());
  // With the matching row added to the same two, one plan appears: the empty result above came
  // from the filters and not from the content of the rows.
  f.cloud.set_rows(kTable, json::array({first, other, mine}));
  EXPECT_EQ(
      pm::lire_corrections(f.call(), f.copy("10"), f.library(), nullptr, f.source("10"), {}, f.mobile()).plans.size(),
      1u);
  // A cloud error must reach the caller as an exception; an empty result would look like a phone
  // without corrections.
  f.cloud.inject_error(kTable, "GET", 404, "PGRST205");
  EXPECT_THROW(pm::lire_corrections(f.call(), f.copy("10"), f.library(), nullptr, f.source("10"), {}, f.mobile()),
               compte::CompteErreur);
}

TEST(ReadCorrections, NodesOutsideTheCopyAndUnmatchedPlaylistsAreLeftAside) {
  Reading f;
  f.share_set();
  std::vector<pm::TagCorrection> tags;
  const json fixes = json::array({entry("1", {{"titre", "Nouveau"}})});
  // The copy has one playlist, node 0, so -1 and 1 fall just outside on either side. Such a row is
  // dropped whole, with its title correction.
  const auto result = f.read(json::array({row(-1, fixes), row(1, fixes)}), &tags);
  EXPECT_EQ(result.ignores, std::vector<std::string>(2, std::string(pm::kNodeMissing)));
  EXPECT_TRUE(tags.empty());

  struct Case {
    std::string name;
    std::string root;  // the copy's root start tag
  };
  // The root's id must lead to an existing playlist: none at all, the id of a folder and an
  // unknown id end in the same message. The path in it comes from the copy, folder included.
  for (const auto& c : std::vector<Case>{{"no id", "<DJ_PLAYLISTS Revision=\"1\">"},
                                         {"a folder", "<DJ_PLAYLISTS QuillmarshPlaylistID=\"20\">"},
                                         {"gone", "<DJ_PLAYLISTS QuillmarshPlaylistID=\"77\">"}}) {
    SCOPED_TRACE(c.name);
    std::string text = pm::reference_copy_text("10", "Set", {"Clubs"}, set_entries(), 1);
    // Replaces everything up to and including the first closing angle bracket by the start tag of
    // the case.
    text = c.root + text.substr(text.find('>') + 1);
    testing_support::write_file(f.copy("10"), text);
    std::vector<pm::TagCorrection> none;
    EXPECT_EQ(f.read(json::array({row(0, fixes)}), &none).ignores,
              std::vector<std::string>{"Clubs / Set — nom absent ou ambigu."});
    EXPECT_TRUE(none.empty());
  }
}

// A picked file: rekordbox's own layout, matched by folder path and name.
std::string picked_xml(const std::string& doctype = "", const std::string& folder_name = "Dossier") {
  // The root carries no playlist id, so names have to do the matching. Playlists are numbered in
  // file order and folders do not count: Chill is node 0 and Dedans node 1. The doctype goes
  // between declaration and root, where XML allows it, and the folder name is inserted unescaped,
  // so a test can put entity references into it.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + doctype +
         "<DJ_PLAYLISTS Version=\"1.0.0\"><COLLECTION Entries=\"2\">"
         "<TRACK TrackID=\"1\" Name=\"Un\" Artist=\"\" Genre=\"\"/><TRACK TrackID=\"4\" Name=\"Quatre\"/>"
         "</COLLECTION><PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\" Count=\"2\">"
         "<NODE Name=\"Chill\" Type=\"1\" KeyType=\"0\" Entries=\"1\"><TRACK Key=\"4\"/></NODE>"
         "<NODE Name=\"" +
         folder_name +
         "\" Type=\"0\" Count=\"1\">"
         "<NODE Name=\"Dedans\" Type=\"1\" KeyType=\"0\" "
         "Entries=\"0\"></NODE></NODE></NODE></PLAYLISTS></DJ_PLAYLISTS>";
}

TEST(ReadCorrections, APickedFileIsMatchedByPathAndNamedByItsDecodedText) {
  Reading f;
  const std::string text = picked_xml();
  const fs::path utf8 = f.dir.path() / "import.xml";
  testing_support::write_file(utf8, text);
  // Taken from the plain UTF-8 file and expected for all four encodings: the source identifies the
  // decoded text, whereas the fingerprint below follows the raw bytes. In the plain UTF-8 case the
  // two are equal.
  const std::string source = base::fsutil::sha256_file(utf8);

  std::u16string units;
  // Narrowing to 16 bits would spoil characters beyond U+FFFF; the picked text is plain ASCII, so
  // each character is one unit.
  for (const char32_t cp : base::text::to_u32(text)) units.push_back(static_cast<char16_t>(cp));
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Each UTF-16 variant opens with its byte order mark. The XML declaration inside still says
  // UTF-8, so the mark has to win over it.
  std::string le = "\xff\xfe";
  std::string be = "\xfe\xff";
  // The low byte goes first for little endian and the high byte first for big endian.
  for (const char16_t u : units) {
    le += static_cast<char>(u & 0xff);
    le += static_cast<char>(u >> 8);
    be += static_cast<char>(u >> 8);
    be += static_cast<char>(u & 0xff);
  }
  for (const auto& c : std::vector<Case>{
           {"UTF-8", text}, {"UTF-8 signature", "\xef\xbb\xbf" + text}, {"UTF-16 LE", le}, {"UTF-16 BE", be}}) {
    SCOPED_TRACE(c.name);
    const fs::path file = f.dir.path() / "picked.xml";
    testing_support::write_file(file, c.bytes);
    const std::string empreinte = base::fsutil::sha256_file(file);
    // Both rows differ from the file's own orders: Chill holds 4 alone and Dedans is empty, so
    // each should give a plan.
    const json rows = json::array({row(0, entries({"4", "1"})), row(1, entries({"2"}))});
    pm::CorrectionsOptions options;
    options.lignes_distantes = &rows;
    // No source is passed, since a picked file was not shared from a known playlist; it has to be
    // worked out from the file.
    const auto result = pm::lire_corrections(f.call(), file, f.library(), nullptr, std::nullopt, options, f.mobile());
    EXPECT_TRUE(result.ignores.empty());
    ASSERT_EQ(result.plans.size(), 2u);
    EXPECT_EQ(result.plans[0].chemin, "Chill") << "the root folder is not named";
    EXPECT_EQ(result.plans[0].pid, "11");
    // Across the four encodings just the last part of this identity changes.
    EXPECT_EQ(result.plans[0].identite, "[\"u-42\", \"" + source + "\", 0, \"11\", \"" + empreinte + "\"]");
    EXPECT_EQ(result.plans[1].chemin, "Dossier / Dedans");
    EXPECT_EQ(result.plans[1].pid, "21");
  }
}

// The folder's name is made of two entities declared in the file itself. Both must stay as the
// written references: replacing the first would bring in text from the DTD, and the second the
// content of a local file.
TEST(ReadCorrections, APickedFileExpandsNoEntityOfItsOwn) {
  Reading f;
  const fs::path file = f.dir.path() / "picked.xml";
  // An entity of the file's own DTD, and an external one naming a file of the machine.
  testing_support::write_file(
      file, picked_xml("<!DOCTYPE DJ_PLAYLISTS [<!ENTITY d \"Dossier\"><!ENTITY x SYSTEM \"file:///etc/hostname\">]>",
                       "&d;&x;"));
  const json rows = json::array({row(1, entries({"2"}))});
  pm::CorrectionsOptions options;
  options.lignes_distantes = &rows;
  const auto result = pm::lire_corrections(f.call(), file, f.library(), nullptr, std::nullopt, options, f.mobile());
  EXPECT_TRUE(result.plans.empty());
  // The references appear unexpanded in the message and match no folder of the library. Parsing
  // still succeeds and node 1 is still found, so the row is ignored by name rather than the file
  // refused.
  EXPECT_EQ(result.ignores, std::vector<std::string>{"&d;&x; / Dedans — nom absent ou ambigu."});
}

TEST(ReadCorrections, AmbiguousOrUnknownPathsAndBadFilesAreRefused) {
  Reading f;
  auto twice = f.library();
  // Added to a copy of the library under the same parent, so the path Chill now leads to two
  // playlists. The reader gives up instead of choosing the first.
  twice.playlists.push_back({.id = "13", .name = "Chill", .parent_id = "root"});
  const fs::path file = f.dir.path() / "picked.xml";
  testing_support::write_file(file, picked_xml());
  const json rows = json::array({row(0, entries({"4", "1"}))});
  pm::CorrectionsOptions options;
  options.lignes_distantes = &rows;
  EXPECT_EQ(pm::lire_corrections(f.call(), file, twice, nullptr, std::nullopt, options, f.mobile()).ignores,
            std::vector<std::string>{"Chill — nom absent ou ambigu."});
  // In turn: elements left open, a UTF-16 mark followed by half a unit, a byte that is not valid
  // UTF-8, and an empty file. All four must give the same kind of exception.
  for (const std::string bad : {"<DJ_PLAYLISTS><COLLECTION>", "\xff\xfe\x3c", "<a>\xe9</a>", ""}) {
    testing_support::write_file(file, bad);
    EXPECT_THROW(pm::lire_corrections(f.call(), file, f.library(), nullptr, std::nullopt, options, f.mobile()),
                 std::invalid_argument);
  }
  const json no_key = json::array({row(0, json::array({json{{"titre", "x"}}}))});
  options.lignes_distantes = &no_key;
  // The loop left an empty file behind. The good one has to be restored, or the exception below
  // would come from the file and not from the entry without a key.
  testing_support::write_file(file, picked_xml());
  EXPECT_THROW(pm::lire_corrections(f.call(), file, f.library(), nullptr, std::nullopt, options, f.mobile()),
               std::invalid_argument);
}

TEST(ReadCorrections, TagCorrectionsAreJudgedAgainstTheCopyTheMemoryAndTheCollection) {
  struct Case {
    std::string name;
    json rows;
    std::vector<pm::TagCorrection> tags;
    std::vector<std::string> ignores;
    pm::Origines origins;  // of the tag corrections, with the test's own origin names
    pm::Propositions proposals;
  };
  // This fixture serves to work out the origin names. The comparison in the loop holds because
  // each fresh fixture shares the same playlist and so gets the same source and copy.
  Reading probe;
  probe.share_set();
  const std::string me = probe.origine("10");
  const std::string other = probe.origine("10", "u-7");
  const json order = entries({"1", "2", "3"});
  // Puts changed entries in the place of those with the same key and leaves the order alone, so
  // that no order change mixes with the tag corrections.
  auto with = [&](std::vector<json> changed) {
    json out = order;
    for (const auto& e : changed)
      for (auto& o : out)
        if (o["cle"] == e["cle"]) o = e;
    return out;
  };
  // The old value comes from the copy. A proposal equal to it is no correction, but its track and
  // field still appear among the proposals with an empty set, as the empty genre and Trois show.
  // Two owners who agree give one correction with two origins. If they disagree, neither value is
  // chosen, but both stay listed so that the choice can be shown. Without a known old value the
  // correction is ignored and gets no origin, though its proposal is kept.
  const std::vector<Case> cases = {
      {"a title",
       json::array({row(0, with({entry("1", {{"titre", "Un (edit)"}})}))}),
       {{"1", "title", "Un", "Un (edit)"}},
       {},
       {{{"1", "title", "Un (edit)"}, {me}}},
       {{{"1", "title"}, {"Un (edit)"}}}},
      {"an artist and an empty genre",
       json::array({row(0, with({entry("2", {{"artiste", "Moi"}, {"genre", ""}})}))}),
       {{"2", "artist", "", "Moi"}},
       {},
       {{{"2", "artist", "Moi"}, {me}}},
       {{{"2", "artist"}, {"Moi"}}, {{"2", "genre"}, {}}}},
      {"unknown names, values that are no text, a missing list",
       json::array({row(0, with({entry("1", {{"bpm", "130"}, {"titre", 5}}), json{{"cle", 2}, {"titre", "X"}}}))}),
       {},
       {},
       {},
       {}},
      {"two owners, one value",
       json::array({row(0, with({entry("1", {{"titre", "Pareil"}})})),
                    row(0, with({entry("1", {{"titre", "Pareil"}})}), "u-7")}),
       {{"1", "title", "Un", "Pareil"}},
       {},
       {{{"1", "title", "Pareil"}, {me, other}}},
       {{{"1", "title"}, {"Pareil"}}}},
      {"two owners, two values",
       json::array({row(0, with({entry("1", {{"titre", "A"}})})), row(0, with({entry("1", {{"titre", "B"}})}), "u-7")}),
       {},
       {"#1 — deux corrections différentes pour titre."},
       {{{"1", "title", "A"}, {me}}, {{"1", "title", "B"}, {other}}},
       {{{"1", "title"}, {"A", "B"}}}},
      {"a track the copy does not list",
       json::array({row(0, json::array({entry("1"), entry("2"), entry("3"), entry("4", {{"titre", "Q"}})}))}),
       {},
       {"#4 — la valeur d’origine de titre manque dans cet instantané."},
       {},
       {{{"4", "title"}, {"Q"}}}},
      {"the collection already holds it",
       json::array({row(0, with({entry("3", {{"titre", "Trois"}})}))}),
       {},
       {},
       {},
       {{{"3", "title"}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reading f;
    f.share_set();
    std::vector<pm::TagCorrection> tags;
    pm::Origines origins;
    pm::Propositions proposals;
    pm::CorrectionsOptions options;
    options.origines_tags = &origins;
    options.propositions = &proposals;
    // The Mac's order equals the copy's and the phone's, so the ignored messages can come from the
    // tags alone.
    const pm::OrdresActuels orders{{"10", {"1", "2", "3"}}};
    const auto result = f.read(c.rows, &tags, &orders, options);
    EXPECT_EQ(tags, c.tags);
    EXPECT_EQ(result.ignores, c.ignores);
    EXPECT_EQ(origins, c.origins);
    EXPECT_EQ(proposals, c.proposals);
  }
}

TEST(ReadCorrections, TheCollectionsValuesTheMemoryAndTheMacsChangesDecide) {
  Reading f;
  f.share_set();
  const pm::OrdresActuels orders{{"10", {"1", "2", "3"}}};
  // Tracks 4 and 9 are absent from the copy of playlist 10, so their old values have to come from
  // elsewhere. The phone's order now has two more tracks as well, but this test looks at tags and
  // messages, not at plans.
  const json base_rows =
      json::array({row(0, json::array({entry("1"), entry("2"), entry("3"), entry("4", {{"genre", "Techno"}}),
                                       entry("9", {{"titre", "Parti"}})}))});
  // Track 4 is known through the values last shared with the whole collection; 9 is gone.
  const pm::TagsCollection shared{{"4", {{"genre", ""}}}, {"9", {{"titre", "Neuf"}}}};
  std::vector<pm::TagCorrection> tags;
  pm::CorrectionsOptions options;
  options.tags_collection = &shared;
  auto result = f.read(base_rows, &tags, &orders, options);
  EXPECT_EQ(tags, (std::vector<pm::TagCorrection>{{"4", "genre", "", "Techno"}}));
  // Track 9 has a known old title, yet the collection no longer holds the track. That is reported
  // like a value changed on the Mac, not as a missing old value.
  EXPECT_EQ(result.ignores, std::vector<std::string>{"#9 — titre a changé sur l'ordinateur."});

  // Once a value was applied from this origin, the same value received again is nothing;
  // a later value is expected over the applied one.
  pm::Origines origins{{{"4", "genre", "Techno"}, {f.origine("10")}}};
  // The origin has to be spelled as the reader spells it, or the remembered value would not be
  // found on the next read.
  pm::appliquer_tags(tags, origins, f.mobile());
  // Emptied so that an entry left from the first read cannot pass for a new one.
  tags.clear();
  result = f.read(base_rows, &tags, &orders, options);
  EXPECT_TRUE(tags.empty());
  EXPECT_EQ(result.ignores, std::vector<std::string>{"#9 — titre a changé sur l'ordinateur."});
  const json later =
      json::array({row(0, json::array({entry("1"), entry("2"), entry("3"), entry("4", {{"genre", "House"}})}))});
  result = f.read(later, &tags, &orders, options);
  // The expected old value is now Techno, remembered for this origin, and no longer the empty
  // genre last shared. Judged against the shared value, the correction would look like a conflict
  // with the Mac.
  EXPECT_EQ(tags, (std::vector<pm::TagCorrection>{{"4", "genre", "Techno", "House"}}));

  // The Mac changed the title since it shared it: the phone's correction is left aside.
  tags.clear();
  // Stands for an edit made on the Mac: with no origin given, nothing is remembered as received.
  // The copy still says Deux, so the collection no longer matches the expected old title.
  pm::appliquer_tags({{"2", "title", "Deux", "Deux (Mac)"}}, {}, f.mobile());
  result = f.read(json::array({row(0, json::array({entry("1"), entry("2", {{"titre", "Deux (tel)"}}), entry("3")}))}),
                  &tags, &orders, options);
  EXPECT_TRUE(tags.empty());
  EXPECT_EQ(result.ignores, std::vector<std::string>{"#2 — titre a changé sur l'ordinateur."});

  // Without a tags list nothing of the tags is read or filled.
  pm::Origines untouched;
  pm::Propositions none;
  options.origines_tags = &untouched;
  options.propositions = &none;
  // The same rows produced a message about track 9 earlier. With a null list even that message
  // disappears, and the two output maps stay empty although they are set.
  result = f.read(base_rows, nullptr, &orders, options);
  EXPECT_TRUE(result.ignores.empty());
  EXPECT_TRUE(untouched.empty());
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace phone_testing

namespace phone_testing {
namespace {

TEST(ReadCorrections, ACopyEntryWithoutANameIsAnEmptyOldTitle) {
  Reading f;
  std::string text = pm::reference_copy_text("10", "Set", {}, set_entries(), 1);
  const std::string name = " Name=\"Un\"";
  // The blank before the attribute goes with it, which leaves well-formed XML. If the attribute
  // were not found, erase would throw and the test could not pass on an unchanged copy.
  text.erase(text.find(name), name.size());
  testing_support::write_file(f.copy("10"), text);
  const pm::OrdresActuels orders{{"10", {"1", "2", "3"}}};
  std::vector<pm::TagCorrection> tags;
  const auto result =
      f.read(json::array({row(0, json::array({entry("1", {{"titre", "X"}}), entry("2"), entry("3")}))}), &tags,
             &orders);
  EXPECT_TRUE(tags.empty());
  // A track listed without a name has a known old title, the empty one, so the message speaks of a
  // change on the Mac. A track the copy does not list at all would get the message about a missing
  // original value instead.
  EXPECT_EQ(result.ignores, std::vector<std::string>{"#1 — titre a changé sur l'ordinateur."})
      << "expected the empty title, the Mac holds Un";
}

}  // namespace
}  // namespace phone_testing
