// Sharing one playlist: the remote row created, kept or updated under its revision guard,
// the refusals, and the reference copy that records what was shared.
#include "tessera/playlist_mobile/partage.hpp"

#include "tessera/playlist_mobile/phone_fixture.hpp"

namespace phone_testing {
namespace {

// Held as a std::string so that the expected messages can be built with + from a literal.
const std::string kSentence(pm::kShareSentence);

// These are the values a shared fixture track is expected to have, with bpm as a floating number.
// The type matters for the reference copy, which prints 128.0, but not for comparing JSON values,
// where 128 and 128.0 are equal.
ordered_json morceau(const char* cle, const char* titre) {
  return {{"cle", cle}, {"titre", titre}, {"artiste", ""}, {"genre", ""}, {"bpm", 128.0}, {"energie", 0}};
}
ordered_json set_entries() {
  return ordered_json::array({morceau("1", "Un"), morceau("2", "Deux"), morceau("3", "Trois")});
}

// Joins the phone fixture to the call under test. The library is asked for at each share, so a
// test must call write() on the fixture before sharing.
class Share : public PhoneLibrary {
 public:
  std::string share(const std::string& pid) { return pm::partager_playlist(*account, library(), pid, mobile()); }
  // Returns a JSON null when no row has this playlist's identity, which lets a test check that a
  // refusal created nothing.
  json remote_row(const std::string& pid) const {
    for (const auto& r : cloud.rows(kTable))
      if (r.value("source", "") == source(pid)) return r;
    return nullptr;
  }
};

TEST(SharePlaylist, AFirstShareCreatesTheRowAndItsReferenceCopyAtRevisionOne) {
  Share f;
  f.write();
  EXPECT_EQ(f.share("10"), "Set · 3" + kSentence);
  const auto rows = f.cloud.rows(kTable);
  ASSERT_EQ(rows.size(), 1u);
  // The row ends at revision 1 although the body checked below carries no revision: the table's
  // side supplies it.
  EXPECT_EQ(rows[0], json({{"source", f.source("10")},
                           {"bibliotheque", f.source("collection")},
                           {"noeud", 0},
                           {"nom", "Set"},
                           {"dossier", json::array()},
                           {"morceaux", set_entries()},
                           {"revision", 1}}));
  // The body as sent: members in the order the phone app expects.
  for (const auto& r : f.cloud.server().requests()) {
    if (r.method != "POST" || r.path != std::string("/rest/v1/") + kTable) continue;
    std::vector<std::string> members;
    // Parsing into ordered_json keeps the members as sent; plain json would sort them by name and
    // hide a wrong order.
    const ordered_json body = ordered_json::parse(r.body);
    for (const auto& [name, value] : body.items()) members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{"source", "bibliotheque", "noeud", "nom", "dossier", "morceaux"}));
  }
  // The read has to come before the insert, since its empty answer is what leads to a POST. The
  // insert has no query, hence the trailing space.
  EXPECT_EQ(f.table_requests(),
            (std::vector<std::string>{
                "GET select=revision,morceaux,nom,dossier&source=eq." + f.source("10") + "&noeud=eq.0", "POST "}));
  EXPECT_EQ(testing_support::read_file(f.copy("10")), pm::reference_copy_text("10", "Set", {}, set_entries(), 1));
}

TEST(SharePlaylist, RefusesWhatIsNotAnOrdinaryPlaylistBeforeAnyCall) {
  Share f;
  // A smart list has its own attribute and rule text, and is refused although its id is a valid
  // number.
  f.builder.add_playlist({.id = "30", .name = "Intelligente", .attribute = 4, .smart_list = "<x/>"});
  f.write();
  // The ids cover empty text, letters, spaces inside and in front, the folder "20", an unknown id,
  // the smart list and a negative number. All of them get the same message.
  for (const std::string pid : {"", "1a", "1 0", " 10", "20", "99", "30", "-10"}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(error_of<std::invalid_argument>([&] { f.share(pid); }), pm::kChoosePlaylist);
  }
  // The refusal must come before the first request and before the shared folder is created on
  // disk.
  EXPECT_TRUE(f.table_requests().empty());
  EXPECT_FALSE(fs::exists(pm::shared_folder()));
}

TEST(SharePlaylist, FoldersAreNamedOutermostFirstAndALoopIsRefused) {
  Share f;
  // The chain is 23 in 22 in 20, so the expected folders are "Dossier" then "Sous-dossier",
  // without the playlist's own name.
  f.builder.add_playlist({.id = "22", .name = "Sous-dossier", .parent_id = "20", .attribute = 1, .seq = 2});
  f.builder.add_playlist({.id = "23", .name = "Profond", .parent_id = "22", .seq = 1});
  f.builder.add_entry({.playlist_id = "23", .content_id = "4"});
  f.write();
  EXPECT_EQ(f.share("23"), "Profond · 1" + kSentence);
  EXPECT_EQ(f.remote_row("23")["dossier"], json({"Dossier", "Sous-dossier"}));
  EXPECT_EQ(f.share("21"), "Dedans · 0" + kSentence) << "an empty playlist is shared";
  EXPECT_EQ(f.remote_row("21")["dossier"], json({"Dossier"}));
  EXPECT_EQ(f.remote_row("21")["morceaux"], json::array());

  // The loop is made in a copy of the library held in memory: 20 now sits in 22, which sits in 20,
  // so climbing from 23 would not reach the top. That copy is passed directly because share()
  // takes its own library.
  auto looped = f.library();
  for (auto& p : looped.playlists)
    if (p.id == "20") p.parent_id = "22";
  EXPECT_EQ(error_of<std::invalid_argument>([&] { pm::partager_playlist(*f.account, looped, "23", f.mobile()); }),
            pm::kTreeLoop);
}

TEST(SharePlaylist, ATrackTwiceGivesTwoEntriesAndALeftTrackIsRefused) {
  Share f;
  // With track 4 already in the playlist, adding 1 and 4 gives 4, 1, 4. The repeat must stay, as
  // an entry stands for a position and not for a distinct track.
  f.builder.add_entry({.playlist_id = "11", .content_id = "1"});
  f.builder.add_entry({.playlist_id = "11", .content_id = "4"});
  // A track marked deleted can still be named by a playlist entry. Sharing then refuses the whole
  // playlist rather than sending a shorter list, and no row is created.
  f.builder.add_track({.id = "8", .title = "Parti", .deleted = true});
  f.builder.add_playlist({.id = "12", .name = "Avec un absent", .seq = 4});
  f.builder.add_entry({.playlist_id = "12", .content_id = "1"});
  f.builder.add_entry({.playlist_id = "12", .content_id = "8"});
  f.write();
  EXPECT_EQ(f.share("11"), "Chill · 3" + kSentence);
  EXPECT_EQ(f.remote_row("11")["morceaux"],
            json::array({morceau("4", "Quatre"), morceau("1", "Un"), morceau("4", "Quatre")}));
  EXPECT_EQ(error_of<std::invalid_argument>([&] { f.share("12"); }), pm::kCollectionChanged);
  EXPECT_TRUE(f.remote_row("12").is_null());
}

TEST(SharePlaylist, ReadsTheEntriesStillInTheWriteAheadLog) {
  Share f;
  f.write();
  // 4 - TrackNo turns 1, 2, 3 into 3, 2, 1, so the reversed order is visible only to a reader that
  // takes the log into account.
  f.builder.then_in_wal("UPDATE djmdSongPlaylist SET TrackNo = 4 - TrackNo WHERE PlaylistID = '10'");
  // If the log had already been folded into the main file, the test would pass without proving
  // anything.
  ASSERT_TRUE(fs::exists(f.db().string() + "-wal"));
  f.share("10");
  EXPECT_EQ(f.remote_row("10")["morceaux"],
            json::array({morceau("3", "Trois"), morceau("2", "Deux"), morceau("1", "Un")}));
}

// How the revision moves with what the row and the reference copy hold at the read.
TEST(SharePlaylist, UpdatesOnlyWhatThisMacSharedLast) {
  struct Case {
    std::string name;
    std::function<void(json& row)> remote;  // what the row holds besides this Mac's share
    std::optional<std::int64_t> copy_at;    // the reference copy's revision; none: no copy
    bool written;                           // a PATCH goes out
    std::optional<std::int64_t> after;      // the copy's revision afterwards; none: refused
  };
  const std::int64_t r = 5;
  // Equal content sends no PATCH and records the copy at 5. A difference in name, folders, bpm or
  // energy is overwritten even without a copy, giving 6. A difference in titles, order or number
  // of entries may be a change made on the phone, so it is overwritten only if the copy is at the
  // row's revision; with an older copy or none, the share is refused.
  const std::vector<Case> cases = {
      {"same content", [](json&) {}, std::nullopt, false, r},
      {"same content, integral bpm", [](json& row) { row["morceaux"][0]["bpm"] = 128; }, std::nullopt, false, r},
      {"name only, no copy", [](json& row) { row["nom"] = "Ancien"; }, std::nullopt, true, r + 1},
      {"folders only, no copy", [](json& row) { row["dossier"] = {"X"}; }, std::nullopt, true, r + 1},
      {"bpm and energy only, no copy",
       [](json& row) {
         row["morceaux"][1]["bpm"] = 90.5;
         row["morceaux"][2]["energie"] = 6;
       },
       std::nullopt, true, r + 1},
      {"one title, copy at the row's revision", [](json& row) { row["morceaux"][0]["titre"] = "Autre"; }, r, true,
       r + 1},
      {"one title, no copy", [](json& row) { row["morceaux"][0]["titre"] = "Autre"; }, std::nullopt, false,
       std::nullopt},
      {"order, copy older", [](json& row) { std::swap(row["morceaux"][0], row["morceaux"][1]); }, r - 1, false,
       std::nullopt},
      {"one entry fewer, copy older", [](json& row) { row["morceaux"].erase(2); }, r - 1, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Share f;
    f.write();
    json row = {{"source", f.source("10")},
                {"bibliotheque", f.source("collection")},
                {"noeud", 0},
                {"nom", "Set"},
                {"dossier", json::array()},
                {"morceaux", set_entries()},
                {"revision", r},
                {"proprietaire", kUid}};
    // The change is applied before the row is stored, so the share meets it at its first read.
    c.remote(row);
    f.cloud.set_rows(kTable, json::array({row}));
    std::string earlier;
    if (c.copy_at) {
      // The copy holds this Mac's content at the chosen revision, so the cases with a copy differ
      // in the revision alone.
      pm::memoriser_base(f.source("10"), "10", "Set", {}, set_entries(), *c.copy_at);
      earlier = testing_support::read_file(f.copy("10"));
    }
    if (c.after) {
      EXPECT_EQ(f.share("10"), "Set · 3" + kSentence);
      EXPECT_EQ(testing_support::read_file(f.copy("10")),
                pm::reference_copy_text("10", "Set", {}, set_entries(), *c.after));
      // Starting from the stored row means that members outside the update, such as proprietaire,
      // must survive it unchanged.
      json expected = row;
      if (c.written) {
        expected["nom"] = "Set";
        expected["dossier"] = json::array();
        expected["morceaux"] = set_entries();
        expected["revision"] = r + 1;
      }
      EXPECT_EQ(f.remote_row("10"), expected);
    } else {
      EXPECT_EQ(error_of<std::invalid_argument>([&] { f.share("10"); }), pm::kPendingOnPhone);
      EXPECT_EQ(f.remote_row("10"), row);
      // A refusal must leave the earlier copy as it was, byte for byte, and must not create one
      // where there was none.
      EXPECT_EQ(c.copy_at ? testing_support::read_file(f.copy("10")) : std::string(), earlier);
      EXPECT_EQ(fs::exists(f.copy("10")), c.copy_at.has_value());
    }
    std::size_t patches = 0;
    for (const auto& q : f.table_requests())
      if (q.rfind("PATCH ", 0) == 0) {
        ++patches;
        // The filter carries the revision that was read, 5, so the update applies only while the
        // row is still at that revision.
        EXPECT_EQ(q, "PATCH source=eq." + f.source("10") + "&noeud=eq.0&revision=eq.5");
      }
    EXPECT_EQ(patches, c.written ? 1u : 0u);
  }
}

TEST(SharePlaylist, AnotherWriterBetweenTheReadAndTheUpdateEndsInARefusal) {
  Share f;
  f.write();
  // Only the name differs, a difference that is overwritten without a copy, so the share does get
  // as far as its PATCH.
  json row = {{"source", f.source("10")},  {"noeud", 0},   {"nom", "Ancien nom"}, {"dossier", json::array()},
              {"morceaux", set_entries()}, {"revision", 2}};
  f.cloud.set_rows(kTable, json::array({row}));
  // The hook lets the GET through and acts just before the PATCH. The share has read revision 2,
  // the row moves to 3, and the update filtered on 2 finds no row.
  f.cloud.before_rest([&](const testing_support::FakeRequest& request) {
    if (request.method != "PATCH") return;
    f.cloud.update_rows(
        kTable, [](const json&) { return true; },
        [](json& r) {
          r["revision"] = 3;
          r["morceaux"][0]["titre"] = "Corrigé sur le téléphone";
        });
  });
  EXPECT_EQ(error_of<std::invalid_argument>([&] { f.share("10"); }), pm::kChangedDuringShare);
  const json after = f.remote_row("10");
  EXPECT_EQ(after["revision"], 3) << "the guarded update matched nothing";
  EXPECT_EQ(after["nom"], "Ancien nom");
  // Nothing was shared, so no copy may claim a revision for this playlist.
  EXPECT_FALSE(fs::exists(f.copy("10")));
}

TEST(SharePlaylist, TheAccountsErrorsPassUnchanged) {
  struct Case {
    std::string method;
    int status;
    json code;
  };
  // The cases fail the read or the insert. A null code must arrive as an empty pg_code, not as a
  // text.
  for (const auto& c : std::vector<Case>{
           {"GET", 404, "PGRST205"}, {"GET", 404, "42P01"}, {"POST", 409, "40001"}, {"GET", 404, nullptr}}) {
    SCOPED_TRACE(c.method + " " + c.code.dump());
    Share f;
    f.write();
    f.cloud.inject_error(kTable, c.method, c.status, c.code);
    try {
      f.share("10");
      // Without this line a share that returned normally would pass the test unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const compte::CompteErreur& e) {
      EXPECT_EQ(e.http_status, c.status);
      EXPECT_EQ(e.pg_code, c.code.is_null() ? std::nullopt : std::optional<std::string>(c.code.get<std::string>()));
    }
    // This also holds when the insert is what fails: the copy is written only after the row has
    // been accepted.
    EXPECT_FALSE(fs::exists(f.copy("10")));
  }
  Share f;
  f.write();
  // Once signed out, the share must end in the account's own error type and message, not in one of
  // the sharing refusals.
  f.account->deconnecter();
  EXPECT_EQ(error_of<compte::CompteErreur>([&] { f.share("10"); }), compte::kSignInMessage);
}

}  // namespace
}  // namespace phone_testing
