// The one-track tools over HTTP on a generated library: sound neighbours with the phrase
// structure of a generated analysis file, Mixed In Key's data from its cached songs, mashup
// partners with the long-intro reward and Mixed In Key facts, and the ordering of chosen
// tracks with the played history.
#include "api/manage_enrichment_fixture.hpp"

#include <fstream>

#include "api/enrichment_forms.hpp"
#include "base/rounding.hpp"
#include "tessera/enrichment/mik_songs.hpp"
#include "tessera/sets/mashup.hpp"
#include "tessera/sets/setbuilder.hpp"
#include "tessera/sound/pssi_fixture.hpp"

namespace {

using namespace enrichment_testing;

// Gives each track an analysis folder of its own, so writing a phrase file for one track leaves
// the others without structure.
std::string anlz(int n) { return "/PIONEER/USBANLZ/P" + std::to_string(n) + "/ANLZ0000.DAT"; }

// The partners' ids of a mashups answer, in its order.
std::vector<std::string> ids_of(const json& answer) {
  // The answer must hold a "mashups" array: on a const json, operator[] does not check for a
  // missing key.
  std::vector<std::string> ids;
  for (const auto& row : answer["mashups"]) ids.push_back(row["id"].get<std::string>());
  return ids;
}

// Six tracks with small, known differences, shared by most of the tests here. Each test then adds
// the phrase files or songs it needs and may replace index_ after mounting, since the routes use
// the index held at the time of the request.
class Tools : public EnrichmentRoutes {
 protected:
  void SetUp() override {
    fs::create_directories(temp_ / "music");
    for (int i = 1; i <= 6; ++i) std::ofstream(file(i)) << "audio " << i;
    // Track 5 is catalogued under this link while its audio is t5.mp3. That gives one track two
    // paths, which separates lookups by the catalogue path from lookups by the link's target.
    fs::create_symlink(file(5), temp_ / "music" / "link5.mp3");
    mount([&](rb::LibraryBuilder& b) {
      // Against the anchor's 8A, the keys cover the same key (8A, and Am in another notation),
      // neighbours (9A, 8B) and one that needs a transposition (3B, a semitone down).
      const char* keys[] = {"8A", "8A", "9A", "Am", "3B", "8B"};
      const std::int64_t bpms[] = {12800, 12800, 12900, 12700, 12800, 12600};
      for (int i = 1; i <= 6; ++i) {
        // Energy is read from the comment, 5 for track 1 up to 10 for track 6. The mashup test
        // repeats these energies, keys and tempos by hand, so a change here must be made there
        // too.
        b.add_track({.id = std::to_string(i), .title = "T" + std::to_string(i), .artist = "A" + std::to_string(i),
                     .key_name = keys[i - 1], .bpm_x100 = bpms[i - 1],
                     .comment = std::string("Energy ") + std::to_string(4 + i),
                     .folder_path = i == 5 ? (temp_ / "music" / "link5.mp3").string() : file(i).string(),
                     .analysis_path = anlz(i)});
      }
      b.add_playlist({.id = "21", .name = "Pair"});
      for (const char* t : {"2", "3"}) b.add_entry({.playlist_id = "21", .content_id = t});
      // Holds only track 1, so restricting track 1's partners to this playlist leaves nobody: the
      // anchor is not its own partner.
      b.add_playlist({.id = "22", .name = "Alone"});
      b.add_entry({.playlist_id = "22", .content_id = "1"});
      b.add_history({.id = "90", .name = "Samedi"});
      int n = 1;
      // Three tracks in a row make two played transitions, 1 to 2 and 2 to 3, the count the
      // ordering test expects.
      for (const char* t : {"1", "2", "3"}) {
        b.add_history_entry({.history_id = "90", .content_id = t, .track_no = n++});
      }
    });
    // Tracks 1 to 5 and one the catalogue does not hold; 6 has no fingerprint.
    index_ = sound_index({{"1", 0.0}, {"2", 0.2}, {"3", 0.4}, {"4", 0.6}, {"5", 0.8}, {"99", 0.1}});
  }
  // A sound index of unit vectors at these angles (in radians), with vocal shares for 1, 2 and 4.
  static std::shared_ptr<const tessera::anlz::SoundIndex> sound_index(
      const std::vector<std::pair<std::string, double>>& angles) {
    // With unit vectors the similarity of two tracks is the cosine of their angle difference, so a
    // test picks a ranking just by choosing angles: the smaller the gap to track 1, the nearer the
    // neighbour.
    tessera::anlz::Matrix m(static_cast<Eigen::Index>(angles.size()), tessera::anlz::EMBEDDING_DIM);
    // The matrix starts uninitialised, and only two coordinates of each row are set below.
    m.setZero();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < angles.size(); ++i) {
      ids.push_back(angles[i].first);
      m(static_cast<Eigen::Index>(i), 0) = static_cast<float>(std::cos(angles[i].second));
      m(static_cast<Eigen::Index>(i), 1) = static_cast<float>(std::sin(angles[i].second));
    }
    // These shares are set whatever ids the caller passes. 0.123 and 0.456 have a third decimal so
    // that rounding to 0.12 and 0.46 can be seen.
    base::OrderedMap<double> vocal;
    vocal.insert_or_assign("1", 0.123);
    vocal.insert_or_assign("2", 0.8);
    vocal.insert_or_assign("4", 0.456);
    return std::make_shared<const tessera::anlz::SoundIndex>(ids, m, vocal, base::OrderedMap<double>{});
  }
  // The real audio file. For track 5 this is not the catalogue path, which is the link.
  fs::path file(int i) const { return temp_ / "music" / ("t" + std::to_string(i) + ".mp3"); }
  // Writes the .EXT file of track `i` with an intro of `intro_beats` beats.
  fs::path write_ext(int i, std::uint32_t intro_beats) {
    pssi_fixture::Section section;
    // Beats count from 1, so an intro of n beats ends where the second phrase starts, at beat 1 +
    // n: 32 beats put it at beat 33.
    section.entries = {{1, 1}, {1 + intro_beats, 2}};
    const auto path = tessera::anlz::anlz_path(anlz(i), ".EXT", temp_ / "share");
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << pssi_fixture::ext_file(section.bytes());
    // Returned so that a test can parse the same file itself and compare its result with the
    // route's.
    return path;
  }
};

TEST_F(Tools, SoundNeighboursCountsRestrictionsAndStructure) {
  // 32 beats make 8 bars, the intro length asserted below.
  const auto ext = write_ext(1, 32);
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // The count is applied before ids missing from the catalogue are dropped. Track 99, at angle
  // 0.1, is the nearest, so count=2 picks 99 and 2 and returns only 2. A count of 0 is raised to
  // 1, an empty one means the default, and an unknown playlist restricts nothing.
  const Case cases[] = {
      {"", {"2", "3", "4", "5"}},             // 99 is not in the catalogue: left out
      {"?count=", {"2", "3", "4", "5"}},
      {"?count=0", {}},                       // one asked: 99, dropped
      {"?count=2", {"2"}},
      {"?count=500&playlist=21", {"2", "3"}},
      {"?playlist=nope", {"2", "3", "4", "5"}},
  };
  for (const auto& c : cases) {
    const auto answer = get("/api/manage/sound/1" + c.query);
    std::vector<std::string> ids;
    for (const auto& n : answer["neighbours"]) ids.push_back(n["id"].get<std::string>());
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  const auto answer = get("/api/manage/sound/1");
  EXPECT_EQ(answer["has_fingerprint"], true);
  EXPECT_EQ(answer["vocal"], 0.12);
  // Counts every row of the index, the anchor and the uncatalogued 99 included.
  EXPECT_EQ(answer["indexed"], 6);
  // 128.0 is track 1's tempo; the summary needs it to turn beats into seconds.
  const auto structure = tessera::anlz::summarize(*tessera::anlz::read_structure(ext), 128.0);
  // Dumping and parsing gives both sides the same JSON type before they are compared.
  EXPECT_EQ(answer["structure"], json::parse(api::manage_api::structure_form(structure).dump()));
  // A literal value as well, because the comparison above runs the same summary code on both sides
  // and would miss an error common to them.
  EXPECT_EQ(answer["structure"]["intro_bars"], 8);
  const auto& first = answer["neighbours"][0];
  EXPECT_EQ(first["similarity"], base::round_half_even(std::cos(0.2), 3));
  EXPECT_EQ(first["vocal"], 0.8);
  EXPECT_EQ(first["title"], "T2");
  EXPECT_EQ(first["key"], "8A");
  // Track 3 is in the index but has no vocal share, and its row shows 0. The track outside the
  // index, further down, gets null instead.
  EXPECT_EQ(answer["neighbours"][1]["vocal"], 0);
  // Similarities keep three decimals and vocal shares two, as the page shows them.
  EXPECT_EQ(answer["neighbours"][1]["similarity"], 0.921);  // cos 0.4
  EXPECT_EQ(answer["neighbours"][2]["vocal"], 0.46);

  // Track 6 has neither a fingerprint nor a phrase file. The answer is still a 200, with an empty
  // list and an empty object.
  const auto outside = get("/api/manage/sound/6");
  EXPECT_EQ(outside["has_fingerprint"], false);
  EXPECT_TRUE(outside["vocal"].is_null());
  EXPECT_EQ(outside["neighbours"], json::array());
  EXPECT_EQ(outside["structure"], json::object());
  EXPECT_EQ(get("/api/manage/sound/404", 404), (json{{"error", "Morceau inconnu."}}));
  EXPECT_EQ(call("GET", "/api/manage/sound/1?count=abc").status, 500);
  // Comes last because no later request could be answered. It shows that the library is looked for
  // on each request: earlier successful answers do not hide its loss.
  fs::remove(db_);
  EXPECT_EQ(get("/api/manage/sound/1", 503)["error"], "Rekordbox est introuvable sur cet ordinateur (base master.db absente).");
}

// The result is keyed by the caller, so path has to equal the key it is stored under. Without a
// curve the segments and cues stay empty.
tessera::mik::MikSong song(const std::string& path, bool curve) {
  tessera::mik::MikSong s;
  s.path = path;
  s.key = "8A";
  s.confidence = 0.876;
  s.second_key = "9A";
  s.energy = 7;
  s.tempo = 127.996;
  s.lufs = -7.25;
  s.clipped_peaks = 3;
  if (curve) {
    // Start, length and energy. The second segment comes out as start 30 and length 61, each value
    // rounded separately.
    s.segments = {{0.0, 30.4, 5}, {30.4, 60.6, 8}};
    s.cues = {{12.5, 6}};
  }
  return s;
}

TEST_F(Tools, MixedInKeyDataIsReadOnlyWhenTheDatabaseChanges) {
  EXPECT_EQ(get("/api/manage/mik/1"), (json{{"id", "1"}, {"found", false}, {"mik", nullptr}, {"songs", 0}}));
  // With no database file the reader is not called at all.
  EXPECT_EQ(mik_reads_, 0);
  songs_.insert_or_assign(file(1).string(), song(file(1).string(), true));
  songs_.insert_or_assign(file(2).string(), song(file(2).string(), false));
  // The catalogue has link5.mp3 for track 5, and this song is stored under t5.mp3, so the plain
  // lookup by path must miss it.
  songs_.insert_or_assign(file(5).string(), song(file(5).string(), false));  // under the link's target
  fs::create_directories(mik_db_.parent_path());
  std::ofstream(mik_db_) << "db";
  const auto answer = get("/api/manage/mik/1");
  EXPECT_EQ(answer["found"], true);
  EXPECT_EQ(answer["songs"], 3);
  // Rounding differs by field: confidence keeps two decimals (0.876 gives 0.88), tempo and
  // loudness one (127.996 gives 128.0, and the tie -7.25 goes to the even -7.2), while curve times
  // become whole seconds.
  EXPECT_EQ(answer["mik"], (json{{"key", "8A"},
                                 {"confidence", 0.88},
                                 {"second_key", "9A"},
                                 {"energy", 7.0},
                                 {"lufs", -7.2},
                                 {"clipped", 3},
                                 {"tempo", 128.0},
                                 {"curve", {{{"start", 0}, {"length", 30}, {"energy", 5.0}},
                                            {{"start", 30}, {"length", 61}, {"energy", 8.0}}}},
                                 {"cues", {{{"time", 12.5}, {"energy", 6}}}}}));
  // A song without segments has an empty curve, not null.
  EXPECT_EQ(get("/api/manage/mik/2")["mik"]["curve"], json::array());
  EXPECT_EQ(get("/api/manage/mik/5")["found"], false);  // known only under the link's target
  // Three requests since the file appeared, one read: the songs are kept between requests.
  EXPECT_EQ(mik_reads_, 1);
  // Only the modification time moves. Five seconds is more than the time step of coarse file
  // systems, so the change is sure to be seen.
  fs::last_write_time(mik_db_, fs::last_write_time(mik_db_) + std::chrono::seconds(5));
  get("/api/manage/mik/1");
  EXPECT_EQ(mik_reads_, 2);
  // Once the file is gone the songs already read must not be served any more.
  fs::remove(mik_db_);
  EXPECT_EQ(get("/api/manage/mik/1")["songs"], 0);
  EXPECT_EQ(get("/api/manage/mik/404", 404)["error"], "Morceau inconnu.");
}

TEST_F(Tools, MashupPartnersWithIntroRewardAndMixedInKeyFacts) {
  // The threshold is tested from both sides: 32 beats are 8 full bars, 31 beats are not. Tracks 5
  // and 6 have no phrase file at all.
  write_ext(3, 32);  // 8 bars of intro: the least that earns the reward
  write_ext(4, 31);  // a beat short of 8 bars: none
  // Track 5's catalogue path is a link: Mixed In Key knows the file under its target.
  songs_.insert_or_assign(fs::canonical(file(5)).string(), song(fs::canonical(file(5)).string(), true));
  fs::create_directories(mik_db_.parent_path());
  std::ofstream(mik_db_) << "db";

  const auto answer = get("/api/manage/mashups/1");
  EXPECT_EQ(answer["id"], "1");
  // All catalogue tracks but the anchor. Track 99 is in the index only and does not count.
  EXPECT_EQ(answer["pool"], 5);
  EXPECT_EQ(answer["songs"], 1);
  EXPECT_EQ(answer["anchor"]["key"], "8A");
  EXPECT_EQ(answer["anchor"]["vocal"], 0.12);
  EXPECT_TRUE(answer["anchor"]["mik"].is_null());
  // The scoring alone, without structures, for comparison.
  std::vector<tessera::mashup::Partner> pool;
  const std::vector<std::pair<std::string, std::string>> keys{{"2", "8A"}, {"3", "9A"}, {"4", "Am"}, {"5", "3B"}, {"6", "8B"}};
  const double bpms[] = {128.0, 129.0, 127.0, 128.0, 126.0};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The energies 6 + i repeat the library's comments, from 6 for track 2 to 10 for track 6.
    tessera::mashup::Partner p{keys[i].first, bpms[i], keys[i].second, static_cast<double>(6 + i)};
    if (keys[i].first == "2") p.vocal = 0.8;
    if (keys[i].first == "4") p.vocal = 0.456;
    pool.push_back(p);
  }
  // The vocal share is the raw 0.123, not the 0.12 shown in the answer, because the scoring works
  // on unrounded values.
  tessera::mashup::Partner anchor{"1", 128.0, "8A", 5.0, 0.123};
  const auto plain = tessera::mashup::suggest(
      anchor, pool, [&](const std::string& a, const std::string& b) { return index_->similarity(a, b); }, 40, 3);
  // Sizes are compared first; the loop then checks that each row has its counterpart, so no
  // partner can be lost or added by the reward.
  ASSERT_EQ(answer["mashups"].size(), plain.size());
  int rewarded = 0;
  for (const auto& row : answer["mashups"]) {
    EXPECT_NE(row["id"], "1");
    // Matched by id, not by position: the reward can reorder the rows.
    const auto it = std::find_if(plain.begin(), plain.end(), [&](const auto& m) { return m.id == row["id"]; });
    ASSERT_NE(it, plain.end());
    if (row["id"] == "3") {
      // The count makes sure the branch for track 3 really ran, as the loop alone would pass if
      // that row were absent.
      ++rewarded;
      EXPECT_EQ(row["score"], std::min<std::int64_t>(100, it->score + 3));
      EXPECT_EQ(row["reasons"].back(), "intro de 8 mesures");
    } else {
      EXPECT_EQ(row["score"], it->score);
    }
    EXPECT_EQ(row["title"], "T" + row["id"].get<std::string>());
    // A partner without a song has no "mik" key at all, whereas the anchor carries the key with
    // null.
    EXPECT_EQ(row.contains("mik"), row["id"] == "5") << row["id"];
  }
  EXPECT_EQ(rewarded, 1);
  for (std::size_t i = 1; i < answer["mashups"].size(); ++i) {
    EXPECT_GE(answer["mashups"][i - 1]["score"].get<int>(), answer["mashups"][i]["score"].get<int>());
  }
  EXPECT_EQ(ids_of(answer), (std::vector<std::string>{"2", "3", "4", "6", "5"}));
  const auto partner5 = std::find_if(answer["mashups"].begin(), answer["mashups"].end(),
                                     [](const json& r) { return r["id"] == "5"; });
  ASSERT_NE(partner5, answer["mashups"].end());
  // Taken from the curve: the first segment's energy, 5, is the intro, and the highest, 8, is the
  // peak.
  EXPECT_EQ((*partner5)["mik"], (json{{"confidence", 0.88}, {"intro_energy", 5.0}, {"peak_energy", 8.0}}));
  // The song is stored under the link's target. Track 5 gets it as a partner, through the resolved
  // path, but not as the anchor.
  EXPECT_TRUE(get("/api/manage/mashups/5")["anchor"]["mik"].is_null());  // exact path only for the anchor

  struct Case {
    std::string query;
    std::size_t at_most;
    int max_shift;
  };
  // The values are upper bounds, not expected sizes. A count is held between 1 and 60 and a shift
  // between 0 and 6; an empty shift means 0, while leaving it out allows 3.
  const Case cases[] = {{"?count=0", 1, 3}, {"?count=100", 60, 3}, {"?shift=", 60, 0},
                        {"?shift=9", 60, 6}, {"?shift=-2", 60, 0}};
  for (const auto& c : cases) {
    const auto rows = get("/api/manage/mashups/1" + c.query)["mashups"];
    EXPECT_LE(rows.size(), c.at_most) << c.query;
    for (const auto& row : rows) EXPECT_LE(std::abs(row["shift"].get<int>()), c.max_shift) << c.query;
  }
  const auto alone = get("/api/manage/mashups/1?playlist=22");
  EXPECT_EQ(alone["pool"], 0);
  EXPECT_EQ(alone["mashups"], json::array());
  // Tracks 2 and 3; the anchor does not have to be in the playlist itself.
  EXPECT_EQ(get("/api/manage/mashups/1?playlist=21")["pool"], 2);
  EXPECT_EQ(get("/api/manage/mashups/404", 404)["error"], "Morceau inconnu.");
}

TEST_F(Tools, TheIntroRewardStopsAtOneHundredAndReordersThePartnersItLifts) {
  // 4 and 5 moved into the anchor's sound universe: 4 (74) now outscores 3 (73) until 3's
  // intro lifts it to 76, and 5 (a semitone down) ties with 6 (as it is) at 64. 2 already
  // scores the full 100 (same key and tempo, a voice over the anchor's instrumental, near
  // energies, the same sound universe): its intro adds nothing past 100.
  index_ = sound_index({{"1", 0.0}, {"2", 0.2}, {"3", 0.4}, {"4", 0.3}, {"5", 0.35}, {"99", 0.1}});
  // Both intros are exactly 8 bars, so each earns 3 points: track 3 goes from 73 to 76 and passes
  // track 4 at 74, while track 2 would reach 103 and is held at 100.
  write_ext(2, 32);
  write_ext(3, 32);
  const auto answer = get("/api/manage/mashups/1");
  EXPECT_EQ(ids_of(answer), (std::vector<std::string>{"2", "3", "4", "6", "5"}));
  ASSERT_EQ(answer["mashups"].size(), 5u);
  // The two scores of 64 are tracks 6 and 5. The unshifted partner comes before the shifted one,
  // which is why 6 leads although 5 has the lower id.
  const std::vector<int> scores{100, 76, 74, 64, 64};
  for (std::size_t i = 0; i < scores.size(); ++i) EXPECT_EQ(answer["mashups"][i]["score"], scores[i]) << i;
  // The reason is listed even when the cap leaves no points to add.
  EXPECT_EQ(answer["mashups"][0]["reasons"].back(), "intro de 8 mesures");
  EXPECT_EQ(answer["mashups"][4]["shift"], -1);
}

// Two partners equal in every way the score and the order look at: the intro's re-sort keeps
// them in the order the suggestion gave them.
class TiedPartners : public Tools {
 protected:
  // Replaces the parent's SetUp without calling it, so the library holds just the anchor and the
  // two equal partners. Calling the parent would add tracks that break the tie.
  void SetUp() override {
    fs::create_directories(temp_ / "music");
    // 3 and 5 hold no vocal share in the sound index, so nothing but their ids tells them apart.
    for (int i : {1, 3, 5}) std::ofstream(file(i)) << "audio " << i;
    mount([&](rb::LibraryBuilder& b) {
      for (int i : {1, 3, 5}) {
        b.add_track({.id = std::to_string(i), .title = "T" + std::to_string(i), .artist = "A" + std::to_string(i),
                     .key_name = "8A", .bpm_x100 = 12800, .comment = "Energy 6", .folder_path = file(i).string(),
                     .analysis_path = anlz(i)});
      }
    });
    // Equal angles give equal similarity to the anchor, and sound_index sets vocal shares only for
    // 1, 2 and 4.
    index_ = sound_index({{"1", 0.0}, {"3", 0.3}, {"5", 0.3}});
  }
};

TEST_F(TiedPartners, PartnersTiedOnScoreAndShiftKeepTheSuggestionsOrder) {
  const auto answer = get("/api/manage/mashups/1");
  ASSERT_EQ(answer["mashups"].size(), 2u) << answer.dump();
  // Checks the premise before the order: if score or shift differed, the order below would prove
  // nothing about ties.
  EXPECT_EQ(answer["mashups"][0]["score"], answer["mashups"][1]["score"]);
  EXPECT_EQ(answer["mashups"][0]["shift"], answer["mashups"][1]["shift"]);
  EXPECT_EQ(ids_of(answer), (std::vector<std::string>{"3", "5"}));
}

TEST_F(Tools, OrderingChecksItsRequestAndUsesThePlayedHistory) {
  const std::string ids_message = "De 2 à 400 morceaux.";
  // 401 ids, one above the upper limit.
  json many = json::array();
  for (int i = 0; i < 401; ++i) many.push_back(std::to_string(i));
  // In turn: no ids, too few, too many, an id that is not a string, and too few ids with an
  // unknown shape. The last one shows that the ids are checked before the shape.
  const json bad_ids[] = {json::object(), json{{"ids", {"1"}}}, json{{"ids", many}}, json{{"ids", {"1", 2}}},
                          json{{"ids", {"1"}}, {"shape", "spiral"}}};
  for (const auto& body : bad_ids) EXPECT_EQ(post("/api/manage/order", body, 400)["error"], ids_message) << body;
  EXPECT_EQ(post("/api/manage/order", nullptr, 400)["error"], ids_message);
  // Two valid ids get past the first check, so the shape is what is refused.
  EXPECT_EQ(post("/api/manage/order", {{"ids", {"1", "2"}}, {"shape", "spiral"}}, 400)["error"], "Forme inconnue.");
  // Exactly 400 ids are accepted. The limit applies to what was sent, and ids the library does not
  // know are removed afterwards, leaving an empty order and no error.
  json unknown = json::array();
  for (int i = 0; i < 400; ++i) unknown.push_back("x" + std::to_string(i));
  EXPECT_EQ(post("/api/manage/order", {{"ids", unknown}})["order"], json::array());  // none known

  // The unknown id is dropped and the rest keep their given order. An empty shape falls back to
  // "arc".
  const auto fixed = post("/api/manage/order", {{"ids", {"1", "2", "404", "3"}}, {"fixed_order", true}, {"shape", ""}});
  EXPECT_EQ(fixed["order"], (json{"1", "2", "3"}));
  EXPECT_EQ(fixed["summary"]["played_before"], 2);
  EXPECT_EQ(fixed["summary"]["shape"], "arc");
  // Rebuilt from the answer's own numbers, so the check is that the sentence agrees with the
  // summary beside it. The number of played transitions is set to 2 by hand, from the history.
  tessera::setbuilder::Summary summary;
  summary.count = fixed["summary"]["count"];
  summary.shape = "arc";
  summary.harmonic_ok = fixed["summary"]["harmonic_ok"];
  summary.harmonic_share = fixed["summary"]["harmonic_share"].get<double>();
  summary.bpm_jumps = fixed["summary"]["bpm_jumps"];
  summary.played_before = 2;
  summary.unknown_energy = fixed["summary"]["unknown_energy"];
  EXPECT_EQ(fixed["rationale"], tessera::setbuilder::rationale(summary, false));
  // The mark belongs to the later track of each pair, so steps 1 and 2 carry it for the
  // transitions 1 to 2 and 2 to 3.
  EXPECT_EQ(fixed["steps"][1]["played_before"], true);
  EXPECT_EQ(fixed["steps"][2]["played_before"], true);

  const auto texts = post("/api/manage/order", {{"ids", {"3", "2", "1"}}, {"fixed_order", "true"}});
  EXPECT_EQ(texts["order"].size(), 3u);
  index_.reset();  // no sound index: still a set
  // Only the opening track is asserted. The empty closing track and the unknown peak must not make
  // the request fail.
  const auto opened =
      post("/api/manage/order", {{"ids", {"1", "2", "3", "4"}}, {"open_with", "4"}, {"close_with", ""}, {"peak", "x"}});
  EXPECT_EQ(opened["order"][0], "4");
}

}  // namespace
