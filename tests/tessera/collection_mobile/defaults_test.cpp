// The collection upload with nothing of its World replaced: the private track records and
// their credits reach the account, a published playlist's XML is the playlist sharing's
// own reference copy, and what the Mac applied from the phone (playlist_mobile's memory)
// is read back so that it is no conflict.
#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "base/sqlite.hpp"
#include "tessera/collection_mobile/collection_mobile_internal.hpp"
#include "tessera/playlist_mobile/application.hpp"
#include "tessera/playlist_mobile/corrections.hpp"
#include "tessera/playlist_mobile/partage.hpp"
#include "tessera/playlist_mobile/phone_fixture.hpp"

namespace phone_testing {
namespace {

namespace cm = tessera::collection_mobile;
namespace fsutil = base::fsutil;
namespace sql = base::sql;

constexpr const char* kAnalyse = "/rest/v1/rpc/pub_analyser_collection_rekordbox";
constexpr const char* kTags = "/rest/v1/rpc/pub_tags_prives_rekordbox";

// The phone fixture's library and account, with track 5 "Cinq" by Moderat in no playlist
// carrying rekordbox credits: its remixer (Moderat, artist 1) and its ISRC. The account
// serves both row tables and the private records' procedures.
class Upload : public PhoneLibrary {
 public:
  Upload() {
    builder.add_track({.id = "5",
                       .title = "Cinq",
                       .artist = "Moderat",
                       .folder_path = "/m/cinq.mp3",
                       .extra = {{"ISRC", std::string("GBAYE0601498")}, {"RemixerID", std::string("1")}}});
    write();
    cloud.set_defaults("index_collections_rekordbox", {{"revision", 1}});
    cloud.rpc("pub_analyser_collection_rekordbox", [](const json&) {
      return testing_support::FakeResponse{200, json{{"total", 5}}.dump()};
    });
    cloud.rpc("pub_tags_prives_rekordbox", [](const json& body) {
      return testing_support::FakeResponse{200, json(body.at("p_pistes").size()).dump()};
    });
  }

  // Only the library is given: every other seam takes its default.
  cm::World world() const {
    cm::World w;
    w.rekordbox_db = db();
    return w;
  }
  std::string lib() const { return source("collection"); }
  // The bodies sent to `path`, member order kept.
  std::vector<ordered_json> sent_to(const std::string& path) const {
    std::vector<ordered_json> out;
    for (const auto& r : cloud.server().requests())
      if (r.path == path) out.push_back(ordered_json::parse(r.body));
    return out;
  }
  json set_row() const {
    for (const auto& r : cloud.rows(kTable))
      if (r.at("source") == source("10")) return r;
    ADD_FAILURE() << "no row for Set";
    return {};
  }
};

const ordered_json* record_of(const ordered_json& pistes, const std::string& cle) {
  for (const auto& p : pistes)
    if (p.at("cle") == cle) return &p;
  return nullptr;
}

TEST(DefaultWorld, TheUploadSendsEachTracksPrivateRecordWithItsCredits) {
  Upload f;
  const cm::SyncReport preview = cm::apercu_collection(*f.account, f.world());
  EXPECT_EQ(preview.records_to_send, 5);
  EXPECT_TRUE(f.sent_to(kAnalyse).empty()) << "the dry run sends no record";

  const cm::SyncReport bilan = cm::synchroniser_collection(*f.account, {}, f.world());
  EXPECT_EQ(bilan.finished, true) << cm::report_json(bilan).dump();
  EXPECT_EQ(bilan.records_to_send, 5);
  EXPECT_EQ(bilan.records_sent, 5);
  const auto analyses = f.sent_to(kAnalyse);
  ASSERT_EQ(analyses.size(), 1u);
  EXPECT_EQ(analyses[0], (ordered_json{{"p_bibliotheque", f.lib()}}));
  const auto batches = f.sent_to(kTags);
  ASSERT_EQ(batches.size(), 1u);
  const ordered_json& pistes = batches[0].at("p_pistes");
  ASSERT_EQ(pistes.size(), 5u);

  struct Case {
    std::string cle;
    ordered_json remixeur;
    ordered_json isrc;
  };
  // Track 1 has both columns, empty: its record says so.
  const std::vector<Case> cases = {{"5", "Moderat", "GBAYE0601498"}, {"1", nullptr, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cle);
    const ordered_json* record = record_of(pistes, c.cle);
    ASSERT_NE(record, nullptr);
    std::vector<std::string> members;
    for (const auto& item : record->items()) members.push_back(item.key());
    EXPECT_EQ(members, (std::vector<std::string>{"cle", "titre", "artiste", "tags"}));
    const ordered_json& tags = record->at("tags");
    ASSERT_TRUE(tags.contains("remixeur") && tags.contains("isrc")) << tags.dump();
    EXPECT_EQ(tags.at("remixeur"), c.remixeur);
    EXPECT_EQ(tags.at("isrc"), c.isrc);
  }

  // The journal remembers every accepted record: the next run sends none again.
  {
    base::sql::Database journal = cm::journal(f.world());
    EXPECT_EQ(journal.scalar("SELECT count(*) FROM fiches_envoyees WHERE bibliotheque=?", {f.lib()}),
              base::sql::Value(std::int64_t{5}));
  }
  const cm::SyncReport again = cm::synchroniser_collection(*f.account, {}, f.world());
  EXPECT_EQ(again.finished, true);
  EXPECT_EQ(again.records_to_send, 0);
  EXPECT_EQ(f.sent_to(kTags).size(), 1u);
}

TEST(DefaultWorld, APublishedPlaylistsXmlIsThePlaylistSharingsReferenceCopy) {
  Upload f;
  const cm::SyncReport bilan = cm::synchroniser_collection(*f.account, {}, f.world());
  ASSERT_EQ(bilan.finished, true) << cm::report_json(bilan).dump();
  ASSERT_TRUE(base::fsutil::is_file(f.copy("10")));
  EXPECT_EQ(base::fsutil::read_file(f.copy("10")),
            R"(<DJ_PLAYLISTS QuillmarshPlaylistID="10" Revision="1"><COLLECTION>)"
            R"(<TRACK TrackID="1" Name="Un" Artist="" Genre="" bpm="128.0" energie="0" />)"
            R"(<TRACK TrackID="2" Name="Deux" Artist="" Genre="" bpm="128.0" energie="0" />)"
            R"(<TRACK TrackID="3" Name="Trois" Artist="" Genre="" bpm="128.0" energie="0" />)"
            R"(</COLLECTION><PLAYLISTS><NODE Type="0" Name="ROOT"><NODE Type="1" Name="Set">)"
            R"(<TRACK Key="1" /><TRACK Key="2" /><TRACK Key="3" /></NODE></NODE></PLAYLISTS></DJ_PLAYLISTS>)");
  EXPECT_EQ(pm::revision_of_copy(f.copy("10")), 1);

  // Sharing the same playlist by itself finds the upload's row as its own: nothing written.
  const std::string copy_before = base::fsutil::read_file(f.copy("10"));
  const std::size_t requests_before = f.table_requests().size();
  pm::partager_playlist(*f.account, f.library(), "10", f.mobile());
  const auto requests = f.table_requests();
  ASSERT_EQ(requests.size(), requests_before + 1);
  EXPECT_EQ(requests.back().substr(0, 4), "GET ");
  EXPECT_EQ(base::fsutil::read_file(f.copy("10")), copy_before);
}

TEST(DefaultWorld, ThePhonesChangesTheMacAppliedAreNoConflict) {
  Upload f;
  ASSERT_EQ(cm::synchroniser_collection(*f.account, {}, f.world()).finished, true);

  // On the phone: Set reordered to 3, 1, 2 and the title of track 1 corrected.
  json phone = f.set_row();
  json morceaux = json::array({phone["morceaux"][2], phone["morceaux"][0], phone["morceaux"][1]});
  morceaux[1]["titre"] = "Un (téléphone)";
  morceaux[1]["corriges"] = json::array({"titre"});
  f.cloud.update_rows(
      kTable, [&](const json& r) { return r.at("source") == f.source("10"); },
      [&](json& r) {
        r["morceaux"] = morceaux;
        r["revision"] = 2;
      });
  const cm::SyncReport waiting = cm::apercu_collection(*f.account, f.world());
  ASSERT_EQ(waiting.conflicts.size(), 1u) << cm::report_json(waiting).dump();
  EXPECT_EQ(waiting.conflicts[0].reason, "Des modifications du téléphone ou du web attendent sur l'ordinateur.");

  // The Mac reads and applies them as the review does, remembering the order applied and
  // the title under the origins the reading gave.
  const json rows = json::array({[&] {
    json r = f.set_row();
    r["proprietaire"] = kUid;
    return r;
  }()});
  std::vector<pm::TagCorrection> tags;
  pm::Origines origins;
  pm::CorrectionsOptions options;
  options.lignes_distantes = &rows;
  options.origines_tags = &origins;
  const pm::CloudCall call = [&](const std::string& m, const std::string& p, const std::optional<ordered_json>& b) {
    return f.account->appeler(m, p, b);
  };
  const pm::CorrectionsRead read =
      pm::lire_corrections(call, f.copy("10"), f.library(), &tags, f.source("10"), options, f.mobile());
  ASSERT_EQ(read.plans.size(), 1u);
  ASSERT_EQ(tags, (std::vector<pm::TagCorrection>{{"1", "title", "Un", "Un (téléphone)"}}));
  pm::appliquer_tags(tags, origins, f.mobile());
  const pm::Plan& plan = read.plans[0];
  pm::appliquer_ordre(plan.pid, plan.avant, plan.ops, plan.apres, f.mobile());
  pm::noter_application(plan.identite, plan.apres);

  // Then the DJ puts the Mac's order and title back. The phone's version is one the Mac
  // has had: the Mac's playlist replaces it instead of waiting as a conflict.
  const std::vector<std::string> mac{"1", "2", "3"};
  pm::appliquer_ordre("10", plan.apres, pm::operations("10", plan.apres, mac), mac, f.mobile());
  pm::appliquer_tags({{"1", "title", "Un (téléphone)", "Un"}}, {}, f.mobile());
  ASSERT_EQ(f.order("10"), mac);

  const cm::SyncReport bilan = cm::synchroniser_collection(*f.account, {}, f.world());
  EXPECT_TRUE(bilan.conflicts.empty()) << cm::report_json(bilan).dump();
  EXPECT_EQ(bilan.to_update, 1);
  EXPECT_EQ(bilan.finished, true);
  const json published = f.set_row();
  EXPECT_EQ(published["revision"], 3);
  std::vector<std::string> keys;
  for (const auto& m : published["morceaux"]) keys.push_back(m["cle"]);
  EXPECT_EQ(keys, mac);
  EXPECT_EQ(published["morceaux"][0]["titre"], "Un");
  EXPECT_EQ(pm::revision_of_copy(f.copy("10")), 3);
}

}  // namespace
}  // namespace phone_testing
