// My Tag proposals on small catalogues: which tag each rule offers a track, in what
// order, with what evidence, and the per-rule count shown beside them.
#include "tessera/filing/mytags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace mt = tessera::mytags;
using mt::Proposal;
using tessera::manage::MyTag;
using tessera::manage::CatalogTrack;

// Nearly every test hands mt::propose a map of tracks, a list of MyTag entries and an Inputs, then
// compares the proposals, often cut down by brief to "rule:tag". Inputs holds the evidence that
// lies outside the catalogue (vocal share, outro bars, folder) under the track's id, so those keys
// must match the id given to one. The order of the tag list is part of the input, since some rules
// let a later entry replace an earlier one. The summary is tested apart, on proposals built by
// hand.
MyTag column(const std::string& id, const std::string& name) {
  return MyTag{id, name, "root", true, std::int64_t{1}};
}
// The parent defaults to "c1", but no column exists unless the test lists one; a proposal whose
// parent is not listed carries an empty column name.
MyTag tag(const std::string& id, const std::string& name, const std::string& parent = "c1") {
  return MyTag{id, name, parent, false, std::int64_t{1}};
}
// A track of the given energy; a genre that is no text reads as no genre.
CatalogTrack record(std::int64_t energy, tessera::manage::Cell genre = std::int64_t{0}, std::vector<std::string> carried = {}) {
  CatalogTrack t;
  t.energy = energy;
  t.genre = std::move(genre);
  t.mytags = std::move(carried);
  return t;
}
// Lets a test pass a literal genre: the text is wrapped in a Cell explicitly, so the call goes on
// to the overload above and not back to this one.
CatalogTrack record(std::int64_t energy, const char* genre, std::vector<std::string> carried = {}) {
  return record(energy, tessera::manage::Cell(std::string(genre)), std::move(carried));
}
// The default id "t1" is the key the tests use in Inputs; with another id here, that evidence
// would belong to no track in the map.
base::OrderedMap<CatalogTrack> one(CatalogTrack r, const std::string& id = "t1") {
  base::OrderedMap<CatalogTrack> m;
  m.insert_or_assign(id, std::move(r));
  return m;
}
// "rule:tag" for each proposal.
std::vector<std::string> brief(const std::vector<Proposal>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.rule + ":" + p.tag);
  return out;
}

TEST(MyTags, NamesAreNormalisedBeforeMatching) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Letters are lowered, a run of separators becomes one space, the ends are trimmed and ß becomes
  // "ss". An ampersand is a separator too, hence "r b". No space is put between joined words, so
  // "PeakTime" stays "peaktime".
  const std::vector<Case> cases = {{"Peak-Time", "peak time"}, {"peak_time", "peak time"}, {" PEAK / TIME ", "peak time"},
                                   {"Warm Up", "warm up"},     {"PeakTime", "peaktime"},   {"R&B", "r b"},
                                   {"Straße", "strasse"},      {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(mt::norm(c.in), c.out) << c.in;
}

TEST(MyTags, PeakTagSpellingsAllServeThePeakRule) {
  // The first three names normalise to "peak time" and the last to "peaktime", so the rule has to
  // accept both forms.
  for (const char* name : {"Peak-Time", "PEAK_TIME", "peak / time", "PeakTime"}) {
    const auto ps = mt::propose(one(record(9)), {column("c1", "Situation"), tag("p", name)}, {});
    EXPECT_EQ(brief(ps), (std::vector<std::string>{"peak:p"})) << name;
  }
  // The whole name must match: energy 9 is high enough, yet "Peak" alone does not serve the rule.
  EXPECT_TRUE(mt::propose(one(record(9)), {tag("p", "Peak")}, {}).empty());
}

TEST(MyTags, EnergyBandsPickOneSituationTag) {
  const std::vector<MyTag> tags = {tag("p", "Peak Time"), tag("b", "Build Up"), tag("l", "Lounge")};
  struct Case {
    std::int64_t energy;
    std::vector<std::string> expected;
  };
  // The bands are 8 and above for peak, 6 to 7 for build, and 1 to 4 for lounge. Energy 5 falls
  // between two bands and 0 lies below the lowest, so neither gets a tag.
  const std::vector<Case> cases = {
      {10, {"peak:p"}}, {8, {"peak:p"}}, {7, {"build:b"}}, {6, {"build:b"}}, {5, {}},
      {4, {"lounge:l"}}, {1, {"lounge:l"}}, {0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(brief(mt::propose(one(record(c.energy)), tags, {})), c.expected) << c.energy;
  // Without a peak tag, energy 9 gets nothing: build needs an energy below 8.
  EXPECT_TRUE(mt::propose(one(record(9)), {tag("b", "Build Up")}, {}).empty());
}

TEST(MyTags, LongOutrosAddBuildDown) {
  const std::vector<MyTag> tags = {tag("b", "Build Up"), tag("d", "Build Down")};
  struct Case {
    int energy;
    std::int64_t bars;
    std::vector<std::string> expected;
  };
  // Build down has two conditions of its own: 32 bars are not enough at energy 5, and 15 bars are
  // one too few at energy 6. It does not depend on the build band, as energy 9 shows: no peak tag
  // is listed, and build down comes alone.
  const std::vector<Case> cases = {
      {7, 16, {"build:b", "builddown:d"}}, {5, 32, {}}, {6, 15, {"build:b"}}, {9, 64, {"builddown:d"}}};
  for (const auto& c : cases) {
    mt::Inputs in;
    in.outro_bars["t1"] = c.bars;
    const auto ps = mt::propose(one(record(c.energy)), tags, in);
    EXPECT_EQ(brief(ps), c.expected) << c.energy << " " << c.bars;
    // Build down comes after build, so looking at the last proposal is enough. The emptiness check
    // must come first because back() on an empty vector is undefined, and the second case gives no
    // proposals.
    if (!ps.empty() && ps.back().rule == "builddown") {
      EXPECT_EQ(ps.back().detail, "outro " + std::to_string(c.bars) + " mesures");
    }
  }
}

TEST(MyTags, VocalShareFromItsThreshold) {
  // The column shares the name "Voix" with tag x, yet only two proposals are expected per track: a
  // column is not offered as a tag.
  const std::vector<MyTag> tags = {column("c1", "Voix"), tag("v", "Vocal"), tag("x", "Voix")};
  struct Case {
    double share;
    std::vector<std::string> details;
  };
  // The threshold is compared with the raw share, so 0.649 fails although it would round to 65 %.
  // The percentage shown rounds halves to the even number: 66.5 gives 66 and 67.5 gives 68.
  const std::vector<Case> cases = {{0.65, {"voix 65 %", "voix 65 %"}}, {0.649, {}}, {0.665, {"voix 66 %", "voix 66 %"}},
                                   {0.675, {"voix 68 %", "voix 68 %"}}, {0.8, {"voix 80 %", "voix 80 %"}}};
  for (const auto& c : cases) {
    mt::Inputs in;
    in.vocal["t1"] = c.share;
    const auto ps = mt::propose(one(record(5)), tags, in);
    std::vector<std::string> details;
    for (const auto& p : ps) details.push_back(p.detail);
    EXPECT_EQ(details, c.details) << c.share;
    if (!ps.empty()) {
      EXPECT_EQ(ps[0], (Proposal{"t1", "v", "Vocal", "Voix", "vocal", c.details[0]}));
      EXPECT_EQ(ps[1].tag, "x");
    }
  }
}

TEST(MyTags, CarriedTagsAreNotOfferedAgain) {
  const std::vector<MyTag> tags = {tag("p", "Peak Time"), tag("h", "House")};
  // Only the carried tag is held back; the genre rule still runs for the same track.
  const auto ps = mt::propose(one(record(9, "House", {"p"})), tags, {});
  EXPECT_EQ(brief(ps), (std::vector<std::string>{"genre:h"}));
}

TEST(MyTags, LaterEntriesWinAName) {
  // Both house tags normalise to "house", and the genre rule keeps the last one, h2. The vocal
  // rule works differently: each tag with a fitting name is offered, in list order.
  const std::vector<MyTag> tags = {tag("h1", "house", "c1"), tag("h2", "House", "c2"), tag("v1", "Vocal"),
                                  tag("v2", "Vocal")};
  mt::Inputs in;
  in.vocal["t1"] = 0.9;
  const auto ps = mt::propose(one(record(5, "HOUSE")), tags, in);
  EXPECT_EQ(brief(ps), (std::vector<std::string>{"vocal:v1", "vocal:v2", "genre:h2"}));
  EXPECT_EQ(ps.back().column, "");  // no column entry "c2"
  // The evidence is the genre as the track writes it, not the tag's spelling.
  EXPECT_EQ(ps.back().detail, "HOUSE");
}

TEST(MyTags, TheLaterSituationNameServesTheRule) {
  // Both names serve the lounge rule and only one tag is offered, so the list order decides. The
  // rule is still reported as "lounge" when a warm-up tag wins.
  const auto first = mt::propose(one(record(3)), {tag("w", "Warm Up"), tag("l", "Lounge")}, {});
  EXPECT_EQ(brief(first), (std::vector<std::string>{"lounge:l"}));
  const auto second = mt::propose(one(record(3)), {tag("l", "Lounge"), tag("w", "Warm-Up")}, {});
  EXPECT_EQ(brief(second), (std::vector<std::string>{"lounge:w"}));
}

TEST(MyTags, GenreAndFolderProposals) {
  const std::vector<MyTag> tags = {tag("dh", "deep-house"), tag("t", "Techno")};
  mt::Inputs in;
  in.folders["t1"] = "Deep_House";
  // The folder names the genre's tag: only the genre proposal.
  EXPECT_EQ(brief(mt::propose(one(record(5, "Deep House")), tags, in)), (std::vector<std::string>{"genre:dh"}));
  // With the genre rule left out, neither.
  in.rules = {"folder"};
  // The folder is compared with the track's genre even when the genre rule is switched off, so a
  // folder that repeats the genre stays silent.
  EXPECT_TRUE(mt::propose(one(record(5, "Deep House")), tags, in).empty());
  // Another folder is proposed, with its name as written.
  in.rules = {};
  in.folders["t1"] = "TECHNO";
  const auto ps = mt::propose(one(record(5, "Deep House")), tags, in);
  EXPECT_EQ(brief(ps), (std::vector<std::string>{"genre:dh", "folder:t"}));
  EXPECT_EQ(ps[0].detail, "Deep House");
  EXPECT_EQ(ps[1].detail, "TECHNO");
}

TEST(MyTags, OneTagUnderSeveralRules) {
  // Proposals are not merged by tag: energy 3 and the genre both lead to l, and each keeps its own
  // rule and evidence.
  const auto ps = mt::propose(one(record(3, "Lounge")), {tag("l", "Lounge")}, {});
  EXPECT_EQ(brief(ps), (std::vector<std::string>{"lounge:l", "genre:l"}));
}

TEST(MyTags, RuleSetRestrictsTheRules) {
  const std::vector<MyTag> tags = {tag("p", "Peak Time"), tag("h", "House")};
  mt::Inputs in;
  in.rules = {"genre"};
  EXPECT_EQ(brief(mt::propose(one(record(9, "House")), tags, in)), (std::vector<std::string>{"genre:h"}));
  // An empty rule set means no restriction, so both rules answer again.
  in.rules = {};
  EXPECT_EQ(brief(mt::propose(one(record(9, "House")), tags, in)), (std::vector<std::string>{"peak:p", "genre:h"}));
}

TEST(MyTags, TracksComeInMapOrder) {
  base::OrderedMap<CatalogTrack> tracks;
  // "b" goes in before "a" on purpose: the proposals must follow insertion order, and sorting by
  // id would swap them.
  tracks.insert_or_assign("b", record(9));
  tracks.insert_or_assign("a", record(2));
  const auto ps = mt::propose(tracks, {tag("p", "Peak Time"), tag("l", "Lounge")}, {});
  ASSERT_EQ(ps.size(), 2U);
  EXPECT_EQ(ps[0].track, "b");
  EXPECT_EQ(ps[1].track, "a");
  EXPECT_EQ(ps[1].detail, "énergie 2");
}

TEST(MyTags, SummaryCountsPerRuleAndTag) {
  const auto p = [](const char* rule, const char* tag_id, const char* name) {
    return Proposal{"t", tag_id, name, "", rule, ""};
  };
  // Rows are grouped by rule, tag id and name together. The two peak entries count as one row
  // though others stand between them, while tag C under a second name gets a row of its own.
  const std::vector<Proposal> ps = {p("peak", "A", "a"), p("vocal", "B", "b"), p("vocal", "B", "b"),
                                    p("peak", "A", "a"), p("genre", "C", "c"), p("genre", "C", "other name")};
  const std::vector<mt::SummaryRow> expected = {
      {"peak", "Énergie ≥ 8", "A", "a", 2},
      {"vocal", "Voix (empreinte Rekordbox ≥ 65 %)", "B", "b", 2},
      {"genre", "Style du morceau", "C", "c", 1},
      {"genre", "Style du morceau", "C", "other name", 1}};
  EXPECT_EQ(mt::summary(ps), expected);
  EXPECT_TRUE(mt::summary({}).empty());
  // The labels spell out the limits of the rules, here the 6 and 7 of the energy bands tested
  // above, so moving a limit means changing its label too.
  EXPECT_EQ(mt::label_of("build"), "Énergie 6–7");
}

}  // namespace
