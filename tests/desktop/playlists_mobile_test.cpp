// The bridge's shared playlists through the headless window: sharing, and the review of
// the phone's corrections with its scripted confirmations, summary lines and memory.
#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "desktop/bridge.hpp"
#include "desktop/desktop_api.hpp"
#include "desktop/headless_window.hpp"
#include "tessera/playlist_mobile/application.hpp"
#include "tessera/playlist_mobile/partage.hpp"
#include "tessera/playlist_mobile/phone_fixture.hpp"

namespace phone_testing {
namespace {

using desktop::Bridge;
using desktop::HeadlessKit;
using desktop::HeadlessWindow;

// Plays both ends of the shared-playlist exchange: a test shares a playlist through the bridge,
// sets the cloud table's rows as the phone would, queues the window's answers, then asks for the
// review. It checks the returned summary, the confirmations shown, the library and the memory of
// applied corrections. Answers must be queued before the call that uses them, since the questions
// are asked inside it. A bare entry carries only a track's place in the order; a title given to
// entry is also listed under corriges, which makes it a tag correction.
json entry(const std::string& cle, const std::string& titre = "") {
  json e = {{"cle", cle}};
  if (!titre.empty()) e.update({{"corriges", {"titre"}}, {"titre", titre}});
  return e;
}
// The pair source and noeud says which playlist the row is about: source is the hash of an XML,
// noeud the playlist's place in it, such as 0 for "Set" and 1 for "Chill" in the picked file
// further down.
json row(const std::string& source, int noeud, const json& morceaux) {
  return {{"source", source}, {"proprietaire", kUid}, {"noeud", noeud}, {"morceaux", morceaux}, {"revision", 2}};
}

// PhoneLibrary plus playlist 40 "Grande" holding tracks 1000..1449 ("G1000"...), the bridge
// on a headless window, and the account and library handed to it.
class Review : public PhoneLibrary {
 public:
  std::shared_ptr<HeadlessKit> kit = HeadlessKit::create();
  std::shared_ptr<HeadlessWindow> window;
  Bridge bridge;
  std::shared_ptr<desktop::DesktopApi> api;  // the bridge's methods hold it weakly
  std::vector<std::string> grande;

  // Without a window, window stays null, so neither titles() nor the scripted answers may be used;
  // that form serves a test that needs only the library and mobile().
  explicit Review(bool with_window = true) {
    builder.add_playlist({.id = "40", .name = "Grande", .seq = 6});
    // 450 tracks make two full slices of 200 and a last one of 50 in the slicing test.
    for (int i = 1000; i < 1450; ++i) {
      const std::string id = std::to_string(i);
      builder.add_track({.id = id, .title = "G" + id, .artist = "Artiste", .folder_path = "/m/" + id + ".mp3"});
      builder.add_entry({.playlist_id = "40", .content_id = id});
      grande.push_back(id);
    }
    write();
    if (with_window) window = std::static_pointer_cast<HeadlessWindow>(kit->create_window({}));
    desktop::DesktopWorld w;
    // library() is asked again on each call, so that a later review can see what an earlier one
    // wrote. The function holds this: api must not be used once the fixture is gone.
    w.library = [this] { return std::make_shared<const tessera::rekordbox::Library>(library()); };
    w.compte = account;
    w.mobile = mobile();
    api = std::make_shared<desktop::DesktopApi>(kit, std::move(w));
    api->register_methods(bridge);
  }
  json call(const std::string& method, const json& args) { return bridge.call(method, args); }
  void phone(json rows) { cloud.set_rows(kTable, std::move(rows)); }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& [title, message] : window->confirmations()) out.push_back(title);
    return out;
  }
};

// Playlist 10 has three tracks, hence « Set · 3 ». The refusal for 20 leaves call as an exception,
// whereas the review below returns its refusals as text.
TEST(BridgeShare, SharesThroughTheBridgeAndFailsTheCallOnARefusal) {
  Review f;
  EXPECT_EQ(f.call("partager_playlist_mobile", {10}), "Set · 3" + std::string(pm::kShareSentence));
  EXPECT_TRUE(fs::is_regular_file(f.copy("10")));
  EXPECT_THROW(f.call("partager_playlist_mobile", {"20"}), std::invalid_argument);
}

// Four ways out before the phone's table is asked: an id that is not a number, a playlist not yet
// shared, and a file dialog closed without a choice, reached once with no argument and once with
// 0.
TEST(BridgeReview, EarlyAnswersReadNothing) {
  Review f;
  EXPECT_EQ(f.call("revoir_playlists_mobile", {"12a"}), "Playlist inconnue.");
  EXPECT_EQ(f.call("revoir_playlists_mobile", {11}), "Partage d’abord cette playlist depuis l'ordinateur.");
  // An empty answer stands for a dialog closed without a choice.
  f.window->answer_next_dialog({});
  EXPECT_EQ(f.call("revoir_playlists_mobile", json::array()), "");
  f.window->answer_next_dialog({});
  EXPECT_EQ(f.call("revoir_playlists_mobile", {0}), "");
  const auto dialogs = f.window->dialogs();
  // The first two calls ended on their argument, so only the last two opened a dialog.
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].kind, desktop::DialogKind::open);
  EXPECT_FALSE(dialogs[0].allow_multiple);
  EXPECT_EQ(dialogs[0].file_types, std::vector<std::string>{"XML importé dans Quillmarsh (*.xml)"});
  EXPECT_TRUE(f.table_requests().empty());
}

TEST(BridgeReview, AppliesTheConfirmedGroupsAndRemembersThem) {
  Review f;
  f.call("partager_playlist_mobile", {"10"});
  // The library has 1, 2, 3 and the phone 3, 1, 2, with a new title for track 1: one tag group and
  // one order group, so two answers are queued above the call.
  f.phone(json::array({row(f.source("10"), 0, json::array({entry("3"), entry("1", "Un (tel)"), entry("2")}))}));
  f.window->answer_next_confirm(true);
  f.window->answer_next_confirm(true);
  // Moving track 3 to the front is enough to get 3, 1, 2, so the order counts as one change
  // although all three positions shift.
  EXPECT_EQ(f.call("revoir_playlists_mobile", {"10"}),
            "Tags · 1 appliqué(s), 0 écarté(s).\nSet — 1 appliqué(s), 0 écarté(s).");
  EXPECT_EQ(
      f.window->confirmations(),
      (std::vector<std::pair<std::string, std::string>>{
          {"Corriger les tags dans rekordbox", "Un · Un → Un (tel)"},
          {"Appliquer dans rekordbox", "Set · 1 changement(s)\nDéplacer ·  — Trois (occurrence 1) → position 1"}}));
  EXPECT_EQ(f.order("10"), (std::vector<std::string>{"3", "1", "2"}));
  EXPECT_EQ(std::get<std::string>(f.cell("djmdContent", "1", "Title")), "Un (tel)");
  EXPECT_EQ(f.call("revoir_playlists_mobile", {"10"}), "Aucune correction à appliquer pour cet XML.")
      << "what was applied is not offered again";
  // Still two: the second review asked nothing.
  EXPECT_EQ(f.window->confirmations().size(), 2u);
}

// No answer is queued, and the headless window then declines. The row with noeud 4 points at a
// playlist the shared XML does not have, which gives the summary its « absente » line.
TEST(BridgeReview, DecliningEverythingWritesNothing) {
  Review f;
  f.call("partager_playlist_mobile", {"10"});
  f.phone(json::array({row(f.source("10"), 0, json::array({entry("3"), entry("1", "Un (tel)"), entry("2")})),
                       row(f.source("10"), 4, json::array())}));
  // Taken after the sharing, so that only the review can make a difference; the hash covers the
  // whole database file, not just the playlist.
  const std::string sha = batch_testing::sha256_of(f.db());
  EXPECT_EQ(f.call("revoir_playlists_mobile", {"10"}),
            "Corrections de tags différées.\nPlaylist absente de cet instantané.\nSet — différé.");
  EXPECT_EQ(batch_testing::sha256_of(f.db()), sha);
  auto memory = base::sql::Database::open(pm::memory_path().string());
  // Adds the rows of both memory tables, so one zero shows that deferring notes neither an order
  // nor a tag.
  EXPECT_EQ(memory.scalar("select (select count(*) from applique) + (select count(*) from tags_recus)"),
            base::sql::Value(std::int64_t{0}));
  EXPECT_EQ(f.titles(), (std::vector<std::string>{"Corriger les tags dans rekordbox", "Appliquer dans rekordbox"}));
}

TEST(BridgeReview, TagsComeInSlicesOfTwoHundredAndLongPlansAreCut) {
  Review f;
  f.call("partager_playlist_mobile", {"40"});
  json corrected = json::array();
  // Order unchanged, all titles new: only tag confirmations are asked, with one line per track.
  for (const auto& id : f.grande) corrected.push_back(entry(id, "N" + id));
  f.phone(json::array({row(f.source("40"), 0, corrected)}));
  f.call("revoir_playlists_mobile", {"40"});
  // Counts line breaks plus one, so a message must not end with a line break or it would count one
  // line too many.
  auto lines = [](const std::string& message) { return std::count(message.begin(), message.end(), '\n') + 1; };
  const auto asked = f.window->confirmations();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(lines(asked[0].second), 200);
  EXPECT_EQ(lines(asked[1].second), 200);
  EXPECT_EQ(lines(asked[2].second), 50);
  EXPECT_EQ(asked[0].second.substr(0, asked[0].second.find('\n')), "G1000 · G1000 → N1000");

  // Reversing the first n tracks takes n - 1 moves, since one track can stay in place: 31 gives 30
  // changes and 27 gives 26. As 25 are listed, 26 is the smallest plan that gets cut, leaving « …
  // et 1 autres changements. ».
  for (const int reversed : {31, 27}) {
    SCOPED_TRACE(reversed);
    // A fresh fixture for each round starts with no confirmations and with the playlist in its
    // first order.
    Review g;
    g.call("partager_playlist_mobile", {"40"});
    std::vector<std::string> order = g.grande;
    std::reverse(order.begin(), order.begin() + reversed);
    json entries = json::array();
    for (const auto& id : order) entries.push_back(entry(id));
    g.phone(json::array({row(g.source("40"), 0, entries)}));
    g.call("revoir_playlists_mobile", {"40"});
    ASSERT_EQ(g.window->confirmations().size(), 1u);
    const std::string message = g.window->confirmations()[0].second;
    EXPECT_EQ(message.substr(0, message.find('\n')), "Grande · " + std::to_string(reversed - 1) + " changement(s)");
    // One heading, 25 listed moves and the closing line that counts the rest.
    EXPECT_EQ(lines(message), 1 + 25 + 1);
    EXPECT_EQ(message.substr(message.rfind('\n') + 1),
              "… et " + std::to_string(reversed - 1 - 25) + " autres changements.");
  }
}

TEST(BridgeReview, AnErrorEndsTheReviewWithItsTextAndKeepsWhatWasApplied) {
  Review f;
  // A picked file with two playlists, each reordered on the phone.
  const fs::path file = f.dir.path() / "import.xml";
  testing_support::write_file(
      file,
      "<DJ_PLAYLISTS><COLLECTION/><PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\">"
      "<NODE Type=\"1\" Name=\"Set\"><TRACK Key=\"1\"/><TRACK Key=\"2\"/><TRACK Key=\"3\"/></NODE>"
      "<NODE Type=\"1\" Name=\"Chill\"><TRACK Key=\"4\"/></NODE></NODE></PLAYLISTS></DJ_PLAYLISTS>");
  // The rows must carry the hash of the picked file, as this is what ties them to it.
  const std::string source = base::fsutil::sha256_file(file);
  f.phone(json::array({row(source, 0, json::array({entry("2"), entry("1"), entry("3")})),
                       row(source, 1, json::array({entry("4"), entry("1")}))}));
  // rekordbox starts once one order batch has run: as many process listings as it takes.
  int per_batch = 0;
  {
    // The same kind of batch runs once in a fixture of its own to measure its listings, so the
    // test does not rest on a fixed number of checks per batch.
    Review probe(false);
    pm::appliquer_ordre("10", {"1", "2", "3"}, pm::operations("10", {"1", "2", "3"}, {"2", "1", "3"}), {"2", "1", "3"},
                        probe.mobile());
    per_batch = probe.listings;
  }
  // With zero, rekordbox would show from the first listing and even the first batch would be
  // refused.
  ASSERT_GT(per_batch, 0);
  // Listings 1 to per_batch show nothing, so the batch for "Set" goes through; the next listing,
  // made for "Chill", shows rekordbox running.
  f.processes_at = [per_batch](int n) { return n > per_batch ? std::string("9 /usr/bin/rekordbox\n") : std::string(); };
  f.window->answer_next_dialog({file.string()});
  f.window->answer_next_confirm(true);
  f.window->answer_next_confirm(true);
  // Two questions are expected. With a third yes in store, the review cannot end for want of an
  // answer.
  f.window->answer_next_confirm(true);
  // An empty id leads to the file dialog, as no argument and 0 do.
  const std::string bilan = f.call("revoir_playlists_mobile", {""});
  EXPECT_EQ(bilan, "Set — 1 appliqué(s), 0 écarté(s).\nFermez Rekordbox avant de ranger dans Rekordbox.");
  EXPECT_EQ(f.order("10"), (std::vector<std::string>{"2", "1", "3"}));
  // The phone had added track 1 here and the change was confirmed, but the error came before it
  // was written.
  EXPECT_EQ(f.order("11"), std::vector<std::string>{"4"});
  EXPECT_EQ(f.window->confirmations().size(), 2u);
}

TEST(BridgeReview, TheAppliedOrderIsNotedUnderItsVersionIdentity) {
  Review f;
  f.call("partager_playlist_mobile", {"10"});
  f.phone(json::array({row(f.source("10"), 0, json::array({entry("3"), entry("1"), entry("2")}))}));
  f.window->answer_next_confirm(true);
  EXPECT_EQ(f.call("revoir_playlists_mobile", {"10"}), "Set — 1 appliqué(s), 0 écarté(s).");
  // The identity is the text of a five-item JSON array, where spacing and types count: the node is
  // a bare 0, the playlist a quoted "10". Writing it by hand makes the test fail if the format
  // changes, which would put versions already noted out of reach.
  const std::string identite =
      "[\"u-42\", \"" + f.source("10") + "\", 0, \"10\", \"" + base::fsutil::sha256_file(f.copy("10")) + "\"]";
  EXPECT_EQ(pm::derniere_version(identite), (std::vector<std::string>{"3", "1", "2"}));
}

}  // namespace
}  // namespace phone_testing
