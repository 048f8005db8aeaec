// The answers of the rekordbox edits and the rows they write, byte for byte: one batch of
// each kind on a small library at a fixed moment, its answer written out in its own member
// order and every row that differs from the backup written out as the comparison sees it.
// Random identifiers are named by their first place in the answer ("<id1>", ...) or, when
// the answer does not show them, "<random>"; the temporary folder reads "<dir>". The tree
// edit's playlist file is compared whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/edit_forms.hpp"
#include "tessera/rbops/rbadd.hpp"
#include "tessera/rbops/rbops.hpp"
#include "tessera/rbops/rbops_tree.hpp"
#include "tessera/rbops/rbreplace.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "tessera/rbwrite/journal_forms.hpp"
#include "tessera/rbwrite/rbdiff.hpp"

namespace {

using batch_testing::BatchLibrary;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace forms = api::edit_forms;
namespace rbops = tessera::rbops;
namespace rbops_tree = tessera::rbops_tree;
namespace rbadd = tessera::rbadd;
namespace rbdiff = tessera::rbdiff;

// Pins the clock so that everything derived from the time can be written out in the expected
// texts. Noon on 2024-06-01 gives the backup folder 20240601-120000, the row stamps 2024-06-01
// 12:00:00.000 +00:00 and, in the playlist file, 1717243200000 milliseconds since the epoch.
// Changing the moment means changing all of those texts.
std::chrono::system_clock::time_point fixed_moment() {
  using namespace std::chrono;
  // Year, month, day order; hours are added to a day point counted in UTC, so the value does not
  // depend on the machine's time zone.
  return sys_days{year{2024} / 6 / 1} + hours{12};
}

// The emptiness test is needed because all_of answers true for an empty range, which would make ""
// a number. Comparing with '0' and '9' keeps the test independent of the locale and valid for
// bytes above 127, as in accented text.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An identifier the edits draw at random: a number of six digits or more (they start at
// 300000; the library's own are shorter), or a UUID in its 36-character form.
bool drawn(const std::string& s) {
  // Digits decide here and never reach the UUID test: "300000" is drawn, "211" is not. A library
  // row given an id of six digits or more would be masked as well, so ids chosen in these tests
  // must stay shorter.
  if (all_digits(s)) return s.size() >= 6;
  if (s.size() != 36) return false;
  // The four dashes split the form 8-4-4-4-12. Only lower-case hexadecimal is accepted between
  // them, so a UUID written in capitals would stay unmasked in the pinned text and make the
  // comparison differ from run to run.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    // One condition covers both kinds of position: at a dash position anything but '-' fails,
    // elsewhere anything outside 0-9 and a-f fails.
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Replaces what varies between runs with fixed words. learn() must have seen the answer before
// apply() is used: apply() gives a learned identifier its "<idN>" name wherever it meets it, in
// the answer or in a row, which keeps the link between the two visible, and turns the other drawn
// ones into "<random>".
class Masks {
 public:
  // `library_id` (the library's own DBID, as long as a drawn number) is kept as it is.
  Masks(std::string dir, std::string library_id) : dir_(std::move(dir)), library_id_(std::move(library_id)) {}
  // Names the drawn identifiers of the answer in their order of first appearance.
  void learn(const ordered_json& value) {
    // emplace leaves an existing name alone, so an identifier met twice keeps its first number and
    // the numbering has no gaps: the first one finds an empty map and becomes "<id1>", a repeat
    // changes nothing, the next new one becomes "<id2>".
    if (value.is_string() && drawn(value.get<std::string>()) && value.get<std::string>() != library_id_) {
      names_.emplace(value.get<std::string>(), "<id" + std::to_string(names_.size() + 1) + ">");
    }
    // Goes down into arrays and objects in their stored order, which sets the numbering. Iterating
    // an object this way yields its values and not its keys, so an identifier present only as a
    // member name is not learned.
    if (value.is_structured()) {
      for (const auto& item : value) learn(item);
    }
  }
  // Returns a masked copy built recursively. The objects stay ordered_json so that the member
  // order, which is part of the pinned text, survives the masking.
  ordered_json apply(ordered_json value) const {
    if (value.is_string()) {
      std::string s = value.get<std::string>();
      // Learned names come before the general test, since a learned identifier also satisfies
      // drawn() and would otherwise read "<random>". The whole text must match: an identifier
      // inside a longer text is left as it is.
      if (const auto it = names_.find(s); it != names_.end()) return it->second;
      if (drawn(s) && s != library_id_) return "<random>";
      // The search starts over from the beginning after each replacement, and ends because "<dir>"
      // does not contain the folder's path. dir_ must not be empty: an empty text is found at
      // position 0 again after every insertion.
      for (auto at = s.find(dir_); at != std::string::npos; at = s.find(dir_)) s.replace(at, dir_.size(), "<dir>");
      return s;
    }
    if (value.is_object()) {
      ordered_json out = ordered_json::object();
      // Member names go through the same masking as values, because playlists can be keyed by
      // identifier. Two names masked to the same word would share one member, holding the later
      // value.
      for (auto it = value.begin(); it != value.end(); ++it) out[apply(it.key()).get<std::string>()] = apply(*it);
      return out;
    }
    if (value.is_array()) {
      ordered_json out = ordered_json::array();
      for (const auto& item : value) out.push_back(apply(item));
      return out;
    }
    // Numbers, booleans and null pass unchanged, so counters such as rb_local_usn are compared
    // exactly, however many digits they have.
    return value;
  }

 private:
  std::string dir_;
  std::string library_id_;
  // From a drawn identifier, as the answer gives it, to its "<idN>" name.
  std::map<std::string, std::string> names_;
};

// The answer and the lines of the rows, as one text.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  // A line break goes before a part only once something has been written, so the text has no
  // trailing break and matches what pinned() builds. The part becomes a std::string because a
  // string_view cannot be appended to the separator with +.
  for (const auto part : parts) out += (out.empty() ? "" : "\n") + std::string(part);
  return out;
}

// The answer, then one line per changed row (sorted), drawn identifiers masked.
std::string pinned(const BatchLibrary& lib, const ordered_json& answer, const std::string& backup_key) {
  // The library's DBID has ten digits and would pass for a drawn number; it must stay readable, as
  // in the MasterDBID of an imported track. Without a DBID row the empty text is handed over,
  // which excludes nothing since drawn("") is false.
  const auto dbid = lib.open().scalar("SELECT DBID FROM djmdProperty");
  Masks masks(lib.dir.path().string(), dbid ? std::get<std::string>(*dbid) : std::string());
  // Only the answer is learned, and before the first apply(). Learning from the rows too would
  // number identifiers that the answer does not show, in an order that depends on the random
  // values.
  masks.learn(answer);
  std::string out = masks.apply(answer).dump();
  // The member holding the backup's folder is named "sauvegarde" or "backup" depending on the
  // edit, hence the parameter. If it is absent or empty there is no earlier database to compare
  // with, and the text is the answer alone, as for a repeated creation.
  const std::string saved = answer.value(backup_key, std::string());
  if (saved.empty()) return out;
  std::vector<std::string> lines;
  // The backup's master.db is the earlier side and the live database the later one, so "avant" and
  // "apres" follow the edit. A new row has null before, a deleted one null after, and a changed
  // row lists just the columns that differ.
  for (const auto& change : rbdiff::to_json(rbdiff::diff_databases(fs::path(saved) / "master.db", lib.db()))) {
    lines.push_back(masks.apply(change).dump());
  }
  // Sorted after masking, since the raw identifiers would order the new rows differently from run
  // to run. In the result numeric keys precede "<random>", which precedes a key such as "L1" ('0'
  // to '9', then '<', then letters), and two "<random>" rows of one table are ordered by the rest
  // of their text.
  std::sort(lines.begin(), lines.end());
  for (const auto& line : lines) out += "\n" + line;
  return out;
}

// Points an edit at the library's database, its backup folder and its batch world. That world
// carries the clock, so a Library has to have set it before this is called.
rbops::Target target_of(const BatchLibrary& lib) { return {lib.db(), lib.backups, lib.world}; }

// BatchLibrary's library at the fixed moment, after `prepare` adjusted its builder.
struct Library {
  // The order matters: the clock is set first, and `prepare` runs before write() because it fills
  // the builder from which the files are written. Rows the builder is not used for are added later
  // through open(), as the My Tags test does.
  explicit Library(const std::function<void(BatchLibrary&)>& prepare = {}) {
    lib.world.now = fixed_moment;
    if (prepare) prepare(lib);
    lib.write();
  }
  BatchLibrary lib;
};

// Five operations that build on one another, the last one impossible: it shows that operations see
// the effect of the earlier ones and that a refused one is listed under "sautes" without stopping
// the batch.
TEST(EditAnswers, PlaylistEntriesAnswerAndRowsStayByteForByte) {
  Library l;
  // Playlist 10 goes from 1,2,3 to 1,2,3,4 by the add, to 2,3,1,4 when track 1 is placed third,
  // and to 3,1,4 when track 2 leaves. Playlist 11 goes from 4 to 4,2 and then to 2. Track 9 does
  // not exist and is skipped. The extra "note" member must come back untouched in the answer.
  const auto ops = ordered_json::parse(R"([
    {"op": "add", "track": "4", "playlist": "10", "note": "gardée"},
    {"op": "place", "track": "1", "playlist": "10", "position": 3},
    {"op": "move", "track": "2", "from": "10", "to": "11"},
    {"op": "remove", "track": "4", "playlist": "11"},
    {"op": "add", "track": "9", "playlist": "10"}])");
  // The contents both playlists have before the batch, not the wanted result.
  const auto expected = ordered_json::parse(R"({"10": ["1", "2", "3"], "11": ["4"]})");
  const auto answer = forms::edit_playlists(ops, expected, {10, true, false}, target_of(l.lib));
  // The rows reflect the final order, not the steps: entry 103 moves from 3 to 1 and 101 from 1 to
  // 2, hence "renumerotees" 2, while 102 and 111 are deleted and two entries are new. That is six
  // written rows, and the update counter goes from 146 to 152; the numbers missing from the
  // surviving rows, 147 and 151, went to the two deletions.
  EXPECT_EQ(pinned(l.lib, answer, "sauvegarde"),
            lines({R"pin({"appliques":[{"op":"add","track":"4","playlist":"10","note":"gardée"},{"op":"place","track":"1","playlist":"10","position":3},{"op":"move","track":"2","from":"10","to":"11"},{"op":"remove","track":"4","playlist":"11"}],"sautes":[{"op":"add","track":"9","playlist":"10","raison":"Le morceau n'est plus dans la collection."}],"playlists":{"10":["3","1","4"],"11":["2"]},"renumerotees":2,"sauvegarde":"<dir>/rekordbox-backups/20240601-120000","journal":"<dir>/rekordbox-backups-journaux/20240601-120000-playlists.json"})pin",
                  R"pin({"table":"agentRegistry","key":"localUpdateCount","avant":{"int_1":146,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"int_1":152,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"101","avant":{"TrackNo":1,"rb_local_usn":143,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"TrackNo":2,"rb_local_usn":149,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"102","avant":{"ID":"102","PlaylistID":"10","ContentID":"2","TrackNo":2,"UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":144,"created_at":"2024-03-01 10:00:00.000 +00:00","updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":null})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"103","avant":{"TrackNo":3,"rb_local_usn":145,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"TrackNo":1,"rb_local_usn":148,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"111","avant":{"ID":"111","PlaylistID":"11","ContentID":"4","TrackNo":1,"UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":146,"created_at":"2024-03-01 10:00:00.000 +00:00","updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":null})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"<random>","avant":null,"apres":{"ID":"<random>","PlaylistID":"10","ContentID":"4","TrackNo":3,"UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":150,"created_at":"2024-06-01 12:00:00.000 +00:00","updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"<random>","avant":null,"apres":{"ID":"<random>","PlaylistID":"11","ContentID":"2","TrackNo":1,"UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":152,"created_at":"2024-06-01 12:00:00.000 +00:00","updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin"}));
}

// Both requests contain something already true: track 4 is in playlist 11 and track 9 is not in
// playlist 10. The answer must name just what changed, track 1 added and track 2 removed.
TEST(EditAnswers, MembershipAnswerAndRowsStayByteForByte) {
  Library l;
  const auto answer = forms::change_playlists(ordered_json::parse(R"({"11": ["1", "4"]})"),
                                              ordered_json::parse(R"({"10": ["2", "9"]})"), target_of(l.lib));
  // This answer calls the backup "backup", unlike the other edits; with the wrong name pinned()
  // would leave out the rows. Removing track 2 closes the gap, so entry 103 goes from place 3 to
  // 2, and the three written rows take the counter from 146 to 149.
  EXPECT_EQ(pinned(l.lib, answer, "backup"),
            lines({R"pin({"added":{"11":["1"]},"removed":{"10":["2"]},"backup":"<dir>/rekordbox-backups/20240601-120000","journal":"<dir>/rekordbox-backups-journaux/20240601-120000-playlists.json"})pin",
                  R"pin({"table":"agentRegistry","key":"localUpdateCount","avant":{"int_1":146,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"int_1":149,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"102","avant":{"ID":"102","PlaylistID":"10","ContentID":"2","TrackNo":2,"UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":144,"created_at":"2024-03-01 10:00:00.000 +00:00","updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":null})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"103","avant":{"TrackNo":3,"rb_local_usn":145,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"TrackNo":2,"rb_local_usn":148,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"<random>","avant":null,"apres":{"ID":"<random>","PlaylistID":"11","ContentID":"1","TrackNo":2,"UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":149,"created_at":"2024-06-01 12:00:00.000 +00:00","updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin"}));
}

// A playlist may hold a track twice, and the order is then given by occurrence. Going from 1,2,3
// to 3,1,2,1 has to keep the existing entry of track 1 for its first occurrence and create a new
// entry for the second.
TEST(EditAnswers, OccurrenceOrderAnswerAndRowsStayByteForByte) {
  Library l;
  rbops::OrderOptions options;
  options.limit = 10;
  // The second argument is the order before the edit, the third the order wanted. Placing track 3
  // first is enough to obtain 3,1,2; what remains is one addition at position 4.
  const auto answer =
      forms::edit_occurrence_order("10", {"1", "2", "3"}, {"3", "1", "2", "1"}, options, target_of(l.lib));
  // Three entries are renumbered although a single "place" is reported: 103 goes to 1, 101 to 2
  // and 102 to 3. Existing rows keep their keys, and only the second occurrence of track 1 gets a
  // new one.
  EXPECT_EQ(pinned(l.lib, answer, "sauvegarde"),
            lines({R"pin({"appliques":[{"op":"place","playlist":"10","track":"3","occurrence":1,"position":1},{"op":"add","playlist":"10","track":"1","occurrence":2,"position":4}],"sautes":[],"playlists":{"10":["3","1","2","1"]},"renumerotees":3,"sauvegarde":"<dir>/rekordbox-backups/20240601-120000","journal":"<dir>/rekordbox-backups-journaux/20240601-120000-playlists.json"})pin",
                  R"pin({"table":"agentRegistry","key":"localUpdateCount","avant":{"int_1":146,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"int_1":150,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"101","avant":{"TrackNo":1,"rb_local_usn":143,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"TrackNo":2,"rb_local_usn":148,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"102","avant":{"TrackNo":2,"rb_local_usn":144,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"TrackNo":3,"rb_local_usn":149,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"103","avant":{"TrackNo":3,"rb_local_usn":145,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"TrackNo":1,"rb_local_usn":147,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"<random>","avant":null,"apres":{"ID":"<random>","PlaylistID":"10","ContentID":"1","TrackNo":4,"UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":150,"created_at":"2024-06-01 12:00:00.000 +00:00","updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin"}));
}

// A change carries the value its author saw in "expected". One that no longer matches is skipped,
// and one that gives none is applied without that comparison.
TEST(EditAnswers, TrackFieldsAnswerAndRowsStayByteForByte) {
  Library l;
  // The null expected for the artist is a real value, matching a track that has no artist, whereas
  // the rating has no "expected" at all. The comment of track 4 is not "autre", so that change is
  // skipped with its reason. The unknown member "note" is kept in the answer.
  const auto changes = ordered_json::parse(R"([
    {"track": "1", "field": "title", "value": "Un bis", "expected": "Un", "note": 7},
    {"track": "2", "field": "artist", "value": "Nouvel Artiste", "expected": null},
    {"track": "3", "field": "year", "value": 2001, "expected": 2020},
    {"track": "4", "field": "comment", "value": "x", "expected": "autre"},
    {"track": "1", "field": "rating", "value": 4}])");
  const auto answer = forms::edit_tracks(changes, {10, false}, target_of(l.lib));
  // Two changes of track 1 end in one row, which shows the number of the last write, 151. The
  // unknown artist name creates a djmdArtist row first (148), and then track 2 points to it (149).
  // Its identifier is not in the answer and therefore reads "<random>" in both rows.
  EXPECT_EQ(pinned(l.lib, answer, "sauvegarde"),
            lines({R"pin({"appliques":[{"track":"1","field":"title","value":"Un bis","expected":"Un","note":7},{"track":"2","field":"artist","value":"Nouvel Artiste","expected":null},{"track":"3","field":"year","value":2001,"expected":2020},{"track":"1","field":"rating","value":4}],"sautes":[{"track":"4","field":"comment","value":"x","expected":"autre","raison":"A changé depuis ta décision."}],"sauvegarde":"<dir>/rekordbox-backups/20240601-120000","journal":"<dir>/rekordbox-backups-journaux/20240601-120000-informations.json"})pin",
                  R"pin({"table":"agentRegistry","key":"localUpdateCount","avant":{"int_1":146,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"int_1":151,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdArtist","key":"<random>","avant":null,"apres":{"ID":"<random>","Name":"Nouvel Artiste","SearchStr":null,"UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":148,"created_at":"2024-06-01 12:00:00.000 +00:00","updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdContent","key":"1","avant":{"Title":"Un","Rating":0,"rb_local_usn":135,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"Title":"Un bis","Rating":4,"rb_local_usn":151,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdContent","key":"2","avant":{"ArtistID":null,"rb_local_usn":136,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"ArtistID":"<random>","rb_local_usn":149,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdContent","key":"3","avant":{"ReleaseYear":2020,"rb_local_usn":137,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"ReleaseYear":2001,"rb_local_usn":150,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin"}));
}

// Tags and links are put straight into the written database, then one batch tries a valid tagging,
// a valid untagging, the removal of a tag that was not there, and a tag marked as deleted.
TEST(EditAnswers, MyTagsAnswerAndRowsStayByteForByte) {
  Library l;
  {
    // The inner scope destroys this handle before the edit opens the same database.
    auto db = l.lib.open();
    // Closes the parenthesis opened by the values it is appended to; the two stamps fill
    // created_at and updated_at.
    const std::string stamps = ", '2024-03-01 10:00:00.000 +00:00', '2024-03-01 10:00:00.000 +00:00')";
    // In column order: id, name, Attribute, parent, deleted flag. 1000 is the column under the
    // root that holds the others, 1001 a live tag, and 1003 a tag whose row still exists with
    // rb_local_deleted at 1, which the edit must treat as gone.
    for (const char* values : {"('1000', 'Genre', 1, 'root', 0", "('1001', 'Chaud', 0, '1000', 0",
                               "('1003', 'Vieux', 0, '1000', 1"}) {
      db.run(std::string("INSERT INTO djmdMyTag (ID, Name, Attribute, ParentID, rb_local_deleted, created_at, "
                         "updated_at) VALUES ") +
             values + stamps);
    }
    // Track 2 already wears tag 1001, so that there is something to untag. Columns not given here
    // stay null, which is why the deleted row shows a null UUID and rb_local_usn.
    db.run(std::string("INSERT INTO djmdSongMyTag (ID, MyTagID, ContentID, TrackNo, created_at, updated_at) "
                       "VALUES ('L1', '1001', '2', 1") +
           stamps);
  }
  // The note is an array this time, to show that an unknown member comes back whatever its kind.
  const auto ops = ordered_json::parse(R"([
    {"op": "tag", "track": "1", "tag": "1001", "note": [1]},
    {"op": "untag", "track": "2", "tag": "1001"},
    {"op": "untag", "track": "3", "tag": "1001"},
    {"op": "tag", "track": "4", "tag": "1003"}])");
  const auto answer = forms::edit_mytags(ops, {10, false}, target_of(l.lib));
  // The two skipped operations leave no row: the counter moves by 2, for the new link and the
  // deleted one. Link L1 sorts last because '<' comes before 'L'.
  EXPECT_EQ(pinned(l.lib, answer, "sauvegarde"),
            lines({R"pin({"appliques":[{"op":"tag","track":"1","tag":"1001","note":[1]},{"op":"untag","track":"2","tag":"1001"}],"sautes":[{"op":"untag","track":"3","tag":"1001","raison":"N'était pas étiqueté."},{"op":"tag","track":"4","tag":"1003","raison":"Ce My Tag n'existe plus (ou c'est une colonne)."}],"sauvegarde":"<dir>/rekordbox-backups/20240601-120000","journal":"<dir>/rekordbox-backups-journaux/20240601-120000-mytags.json"})pin",
                  R"pin({"table":"agentRegistry","key":"localUpdateCount","avant":{"int_1":146,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"int_1":148,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdSongMyTag","key":"<random>","avant":null,"apres":{"ID":"<random>","MyTagID":"1001","ContentID":"1","TrackNo":1,"UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":147,"created_at":"2024-06-01 12:00:00.000 +00:00","updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdSongMyTag","key":"L1","avant":{"ID":"L1","MyTagID":"1001","ContentID":"2","TrackNo":1,"UUID":null,"rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":null,"created_at":"2024-03-01 10:00:00.000 +00:00","updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":null})pin"}));
}

// Removing a track from the collection marks rows instead of deleting them, unlike a removal from
// a playlist, where the entry's row disappears.
TEST(EditAnswers, RemovalAnswerAndRowsStayByteForByte) {
  Library l;
  // Maps a track to the playlists it is believed to be in. Track 4 is indeed in 11; track 3 is in
  // 10 and not in 99, so it is skipped and keeps its rows.
  const auto tracks = ordered_json::parse(R"({"4": ["11"], "3": ["99"]})");
  const auto answer = forms::remove_from_collection(tracks, {10, false, false}, target_of(l.lib));
  // The track and its entry 111 stay in the database with rb_local_deleted 1 and rb_data_status 2;
  // those are the two "lignes". Of tracks 1 to 4 three remain alive, and nothing is renumbered
  // because playlist 11 held that one entry.
  EXPECT_EQ(pinned(l.lib, answer, "sauvegarde"),
            lines({R"pin({"appliques":[{"track":"4","playlists":["11"]}],"sautes":[{"track":"3","raison":"A changé depuis ta décision."}],"lignes":2,"renumerotees":0,"playlists":["11"],"vivants":3,"sauvegarde":"<dir>/rekordbox-backups/20240601-120000","journal":"<dir>/rekordbox-backups-journaux/20240601-120000-retrait-collection.json"})pin",
                  R"pin({"table":"agentRegistry","key":"localUpdateCount","avant":{"int_1":146,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"int_1":148,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdContent","key":"4","avant":{"rb_data_status":0,"rb_local_deleted":0,"rb_local_usn":138,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"rb_data_status":2,"rb_local_deleted":1,"rb_local_usn":147,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"111","avant":{"rb_data_status":0,"rb_local_deleted":0,"rb_local_usn":146,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"rb_data_status":2,"rb_local_deleted":1,"rb_local_usn":148,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin"}));
}

// Creation, renaming and moving in one batch, checked in three places: the answer, the rows and
// the playlist file, which have to agree on the tree.
TEST(EditAnswers, TreeAnswerAndRowsStayByteForByte) {
  Library l;
  // The spaces around the new name are deliberate: the answer repeats them as given, the row
  // stores "Nouveau set". Playlist 11 is renamed and then moved, and the last operation fails
  // because playlist 10 is not called "Pas ça".
  const auto ops = ordered_json::parse(R"([
    {"op": "create", "name": " Nouveau set ", "parent": "20", "tracks": ["1", "2"]},
    {"op": "rename", "playlist": "11", "name": "Chill bis", "expected_name": "Chill", "note": true},
    {"op": "move", "playlist": "11", "parent": "20", "expected_parent": "root"},
    {"op": "rename", "playlist": "10", "name": "X", "expected_name": "Pas ça"}])");
  rbops_tree::TreeOptions options;
  options.limit = 10;
  const auto answer = forms::edit_playlist_tree(ops, options, target_of(l.lib));
  // In folder 20 the new playlist takes place 2 behind playlist 21, and playlist 11 arrives third.
  // Its departure leaves a hole under the root, so folder 20 itself goes from place 3 to 2, which
  // is why "dossiers" names both parents. The answer shows the created id, so the rows read
  // "<id1>" for it, also as the entries' PlaylistID, while the entries' own keys read "<random>".
  EXPECT_EQ(pinned(l.lib, answer, "sauvegarde"),
            lines({R"pin({"appliques":[{"op":"create","name":" Nouveau set ","parent":"20","tracks":["1","2"],"id":"<id1>"},{"op":"rename","playlist":"11","name":"Chill bis","expected_name":"Chill","note":true,"id":"11"},{"op":"move","playlist":"11","parent":"20","expected_parent":"root","id":"11"}],"sautes":[{"op":"rename","playlist":"10","name":"X","expected_name":"Pas ça","raison":"A changé depuis ta décision."}],"dossiers":["20","root"],"sauvegarde":"<dir>/rekordbox-backups/20240601-120000","journal":"<dir>/rekordbox-backups-journaux/20240601-120000-arborescence.json"})pin",
                  R"pin({"table":"agentRegistry","key":"localUpdateCount","avant":{"int_1":146,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"int_1":152,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdPlaylist","key":"11","avant":{"Seq":2,"Name":"Chill","ParentID":"root","rb_local_usn":140,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"Seq":3,"Name":"Chill bis","ParentID":"20","rb_local_usn":151,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdPlaylist","key":"20","avant":{"Seq":3,"rb_local_usn":141,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"Seq":2,"rb_local_usn":152,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdPlaylist","key":"<id1>","avant":null,"apres":{"ID":"<id1>","Seq":2,"Name":"Nouveau set","ImagePath":null,"Attribute":0,"ParentID":"20","SmartList":null,"UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":147,"created_at":"2024-06-01 12:00:00.000 +00:00","updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"<random>","avant":null,"apres":{"ID":"<random>","PlaylistID":"<id1>","ContentID":"1","TrackNo":1,"UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":148,"created_at":"2024-06-01 12:00:00.000 +00:00","updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"<random>","avant":null,"apres":{"ID":"<random>","PlaylistID":"<id1>","ContentID":"2","TrackNo":2,"UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":149,"created_at":"2024-06-01 12:00:00.000 +00:00","updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin"}));
  // The playlist file gains the new playlist's line (its id in hexadecimal) and moves the other one's.
  std::string xml = l.lib.read_xml();
  // Ample room: a 64-bit number takes at most 16 hexadecimal digits and the closing zero.
  char created[32] = {};
  // Capital digits, as the file writes them: playlists 10, 11, 20 and 21 are its nodes A, B, 14
  // and 15. The identifier is read from the unmasked answer, because the masked one no longer
  // holds the number.
  std::snprintf(created, sizeof created, "%llX", std::stoull(answer["appliques"][0]["id"].get<std::string>()));
  const std::string hex = created;
  // Ends for the same reason as the folder replacement in Masks: a drawn number is at least
  // 300000, 493E0 in hexadecimal, and cannot be found inside "<id1>".
  for (auto at = xml.find(hex); at != std::string::npos; at = xml.find(hex)) xml.replace(at, hex.size(), "<id1>");
  // Node B keeps its line and gets parent 14, and the new node comes last. Both carry the fixed
  // moment. The folder, node 14, keeps its old timestamp although its row changed place in the
  // database.
  EXPECT_EQ(xml, R"pin(<?xml version="1.0" encoding="UTF-8"?>
<MASTER_PLAYLIST Version="1.0.0" AutomaticSync="0">
  <PRODUCT Name="rekordbox" Version="6.8.5" Company="AlphaTheta"/>
  <PLAYLISTS>
    <NODE Id="A" ParentId="0" Attribute="0" Timestamp="1709287200000" Lib_Type="0" CheckType="0"/>
    <NODE Id="B" ParentId="14" Attribute="0" Timestamp="1717243200000" Lib_Type="0" CheckType="0"/>
    <NODE Id="14" ParentId="0" Attribute="1" Timestamp="1709287200000" Lib_Type="0" CheckType="0"/>
    <NODE Id="15" ParentId="14" Attribute="0" Timestamp="1709287200000" Lib_Type="0" CheckType="0"/>
    <NODE Id="<id1>" ParentId="14" Attribute="0" Timestamp="1717243200000" Lib_Type="0" CheckType="0"/>
  </PLAYLISTS>
</MASTER_PLAYLIST>
)pin");
}

// A creation sent twice with the same creation_uuid must not make a second playlist. The two calls
// share one library and one options object, and their order matters: the second depends on what
// the first wrote.
TEST(EditAnswers, ARepeatedCreationAnswersItsFirstPlaylist) {
  Library l;
  const auto ops = ordered_json::parse(R"([{"op": "create", "name": "Set du téléphone", "tracks": ["3"]}])");
  rbops_tree::TreeOptions options;
  options.creation_uuid = "0b6d6b9e-6a43-4c36-9f3c-3f0a2d5b7c11";
  const auto first = forms::edit_playlist_tree(ops, options, target_of(l.lib));
  const auto again = forms::edit_playlist_tree(ops, options, target_of(l.lib));
  // The second call writes nothing: no backup and no journal, so pinned() stops after the answer
  // and the expected text has no row.
  EXPECT_EQ(pinned(l.lib, again, "sauvegarde"),
            lines({R"pin({"appliques":[],"sautes":[],"deja_cree":"<id1>","dossiers":[],"sauvegarde":"","journal":""})pin"}));
  // Masking turns whatever identifier was answered into "<id1>", so the pinned text alone cannot
  // tell which playlist it is. Comparing the raw values shows that it is the one the first call
  // created.
  EXPECT_EQ(again["deja_cree"], first["appliques"][0]["id"]);
}

// Deletes a folder together with what it contains. Playlist 21 is given an entry beforehand so
// that all three levels are covered: folder, playlist and entry.
TEST(EditAnswers, DeletionAnswerAndRowsStayByteForByte) {
  Library l([](BatchLibrary& lib) { lib.builder.add_entry({.playlist_id = "21", .content_id = "2", .track_no = 1, .id = "211"}); });
  // The contents the caller expects have to be given for the folder and for the playlist inside
  // it; the folder's own list is empty because it holds no tracks directly.
  const auto answer =
      forms::delete_playlist("20", ordered_json::parse(R"({"20": [], "21": ["2"]})"), true, target_of(l.lib));
  // Here the rows really go: "apres" is null for 20, 21 and entry 211, three writes from 147 to
  // 150. The starting count is one higher than elsewhere because of the added entry. The folder
  // was last under the root, so no neighbour is renumbered, and the four tracks are still alive.
  EXPECT_EQ(pinned(l.lib, answer, "sauvegarde"),
            lines({R"pin({"appliques":[{"playlist":"20","contenu":{"20":[],"21":["2"]}}],"sautes":[],"supprimees":["20","21"],"dossiers":["root"],"vivants":4,"sauvegarde":"<dir>/rekordbox-backups/20240601-120000","journal":"<dir>/rekordbox-backups-journaux/20240601-120000-suppression-playlist.json"})pin",
                  R"pin({"table":"agentRegistry","key":"localUpdateCount","avant":{"int_1":147,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"int_1":150,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdPlaylist","key":"20","avant":{"ID":"20","Seq":3,"Name":"Dossier","ImagePath":null,"Attribute":1,"ParentID":"root","SmartList":null,"UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":141,"created_at":"2024-03-01 10:00:00.000 +00:00","updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":null})pin",
                  R"pin({"table":"djmdPlaylist","key":"21","avant":{"ID":"21","Seq":1,"Name":"Dedans","ImagePath":null,"Attribute":0,"ParentID":"20","SmartList":null,"UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":142,"created_at":"2024-03-01 10:00:00.000 +00:00","updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":null})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"211","avant":{"ID":"211","PlaylistID":"21","ContentID":"2","TrackNo":1,"UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":147,"created_at":"2024-03-01 10:00:00.000 +00:00","updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":null})pin"}));
}

// Track 5 takes over the places, history and personal data of track 7. The two playlists cover the
// two cases: one where the new track is absent and one where it is already present.
TEST(EditAnswers, ReplacementAnswerAndRowsStayByteForByte) {
  Library l([](BatchLibrary& lib) {
    // The old track carries what must be handed over: a comment, a rating, a colour and two plays.
    lib.builder.add_track({.id = "7", .title = "Sept", .comment = "Bien", .folder_path = "/m/sept.mp3",
                           .play_count = std::int64_t{2}, .rating = 3, .color_id = "4"});
    // The new track has no comment, rating or colour of its own, so those can be taken over. Its
    // single play makes the addition visible: 2 and 1 give 3.
    lib.builder.add_track({.id = "5", .title = "Sept (mieux)", .folder_path = "/m/sept.flac",
                           .analysis_path = "/PIONEER/USBANLZ/P01/0001/ANLZ0000.DAT", .play_count = std::int64_t{1},
                           .bitrate = 1411});
    // Playlist 11 holds only the old track, at place 2. Playlist 10 holds the new one at 4 and the
    // old one at 5, so a plain exchange there would list the new track twice.
    lib.builder.add_entry({.playlist_id = "11", .content_id = "7", .track_no = 2, .id = "112"});
    lib.builder.add_entry({.playlist_id = "10", .content_id = "5", .track_no = 4, .id = "104"});
    lib.builder.add_entry({.playlist_id = "10", .content_id = "7", .track_no = 5, .id = "105"});
    // One past set in which the old track was played; its entry must follow to the new track.
    lib.builder.add_history({.id = "70", .name = "Soirée"});
    lib.builder.add_history_entry({.history_id = "70", .content_id = "7", .track_no = 1, .id = "701"});
  });
  // "expected" gives the old track's position in its playlists. The second pair names track 6,
  // which is not in the collection, and is skipped without holding back the first.
  const auto pairs = ordered_json::parse(R"([
    {"old": "7", "new": "5", "expected": {"11": 2, "10": 5}, "note": "gardée"},
    {"old": "2", "new": "6"}])");
  const auto answer = forms::transfer_tracks(pairs, target_of(l.lib), 2);
  // In playlist 11, entry 112 keeps its place and changes its ContentID to 5. In playlist 10 the
  // new track stays at 4 and the old entry 105 is deleted, hence the positions 4 and 2 in the
  // answer. History entry 701 follows and track 5 ends with three plays. No row of djmdContent for
  // track 7 appears: the old track stays in the collection as it was.
  EXPECT_EQ(pinned(l.lib, answer, "sauvegarde"),
            lines({R"pin({"appliques":[{"old":"7","new":"5","expected":{"11":2,"10":5},"note":"gardée","playlists":["10","11"],"sets":1,"lectures":3,"reperes_restes_sur_l_ancien":0,"positions":{"10":4,"11":2}}],"sautes":[{"old":"2","new":"6","raison":"Le nouveau morceau n'est pas dans la collection : importe-le d'abord dans Rekordbox."}],"sauvegarde":"<dir>/rekordbox-backups/20240601-120000","journal":"<dir>/rekordbox-backups-journaux/20240601-120000-remplacement.json"})pin",
                  R"pin({"table":"agentRegistry","key":"localUpdateCount","avant":{"int_1":153,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"int_1":157,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdContent","key":"5","avant":{"Commnt":null,"Rating":0,"ColorID":"0","DJPlayCount":1,"rb_local_usn":140,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"Commnt":"Bien","Rating":3,"ColorID":"4","DJPlayCount":3,"rb_local_usn":157,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdSongHistory","key":"701","avant":{"ContentID":"7","rb_local_usn":153,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"ContentID":"5","rb_local_usn":156,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"105","avant":{"ID":"105","PlaylistID":"10","ContentID":"7","TrackNo":5,"UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":151,"created_at":"2024-03-01 10:00:00.000 +00:00","updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":null})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"112","avant":{"ContentID":"7","rb_local_usn":149,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"ContentID":"5","rb_local_usn":155,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin"}));
}

// Adds a file as a new track with its artist and genre, and refuses another because of its
// destination. This is the widest row pinned here: a column filled differently shows at once.
TEST(EditAnswers, ImportAnswerAndRowsStayByteForByte) {
  // Track 6 is there for its key: the library then knows "Am", and the import's "8A", the same key
  // in the Camelot notation, finds it as KeyID 1 without creating a key row.
  Library l([](BatchLibrary& lib) { lib.builder.add_track({.id = "6", .title = "Clé", .key_name = "Am", .folder_path = "/m/cle.mp3"}); });
  // The file has to exist, and its 37 bytes are the FileSize of the expected row, so editing this
  // text changes the pinned answer.
  testing_support::write_file(l.lib.dir / "Nouveau.mp3", "pas vraiment du son, la sonde le dit\n");
  testing_support::write_file(l.lib.dir / "Autre.flac", "pas vraiment du son non plus\n");
  rbadd::AddOptions options;
  options.limit = 10;
  // Stands for reading the sound, which these text files do not hold. The row takes its length
  // 245, bit rate 320 and sample rate 44100 from here.
  options.probe = [](const fs::path&) { return std::optional<rbadd::AudioFacts>(rbadd::AudioFacts{245, 320, 44100, 0}); };
  ordered_json items = ordered_json::array();
  // Several values are there to be converted or overruled: the title loses its spaces in the row
  // but not in the answer, the tempo text "126.5" is stored as 12650, hundredths of a beat, the
  // year also gives the date 2019-01-01, and the length of 1 second yields to the probed 245.
  items.push_back({{"path", (l.lib.dir / "Nouveau.mp3").string()}, {"playlist_id", "10"}, {"title", " Nouveau "},
                   {"artist", "Neuf"}, {"genre", "Techno"}, {"key", "8A"}, {"bpm", "126.5"}, {"year", 2019},
                   {"comment", "c"}, {"seconds", 1}});
  // Playlist 20 is a folder and cannot receive a track. The title is a number, which the answer
  // writes as the text "12".
  items.push_back({{"path", (l.lib.dir / "Autre.flac").string()}, {"playlist_id", "20"}, {"title", 12}});
  const auto answer = forms::add_tracks(items, options, target_of(l.lib));
  // The answer gives the track's identifier, so "<id1>" links the row's ID, its MasterSongID and
  // the playlist entry; the artist and genre ids are not shown and read "<random>". The ten-digit
  // MasterDBID stays readable because Masks spares the library's own. The entry takes place 4,
  // after the three tracks of playlist 10.
  EXPECT_EQ(pinned(l.lib, answer, "sauvegarde"),
            lines({R"pin({"appliques":[{"path":"<dir>/Nouveau.mp3","track_id":"<id1>","playlist_id":"10","playlist":"Set","title":" Nouveau "}],"sautes":[{"path":"<dir>/Autre.flac","title":"12","raison":"La destination est un dossier, pas une playlist."}],"crees":{"artistes":["Neuf"],"styles":["Techno"]},"sauvegarde":"<dir>/rekordbox-backups/20240601-120000","journal":"<dir>/rekordbox-backups-journaux/20240601-120000-ajout-morceaux.json"})pin",
                  R"pin({"table":"agentRegistry","key":"localUpdateCount","avant":{"int_1":148,"updated_at":"2024-03-01 10:00:00.000 +00:00"},"apres":{"int_1":152,"updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdArtist","key":"<random>","avant":null,"apres":{"ID":"<random>","Name":"Neuf","SearchStr":null,"UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":149,"created_at":"2024-06-01 12:00:00.000 +00:00","updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdContent","key":"<id1>","avant":null,"apres":{"ID":"<id1>","FolderPath":"<dir>/Nouveau.mp3","FileNameL":"Nouveau.mp3","FileNameS":"","Title":"Nouveau","ArtistID":"<random>","AlbumID":null,"GenreID":"<random>","BPM":12650,"Length":245,"TrackNo":0,"BitRate":320,"BitDepth":16,"Commnt":"c","FileType":1,"Rating":0,"ReleaseYear":2019,"RemixerID":null,"LabelID":null,"OrgArtistID":null,"KeyID":"1","StockDate":"2024-06-01","ColorID":"0","DJPlayCount":0,"ImagePath":"","MasterDBID":"2846193057","MasterSongID":"<id1>","AnalysisDataPath":null,"SearchStr":null,"FileSize":37,"DiscNo":0,"ComposerID":null,"Subtitle":null,"SampleRate":44100,"DisableQuantize":null,"Analysed":0,"ReleaseDate":"2019-01-01","DateCreated":"2024-06-01","ContentLink":105,"Tag":null,"ModifiedByRBM":"","HotCueAutoLoad":"on","DeliveryControl":"on","DeliveryComment":"","CueUpdated":null,"AnalysisUpdated":null,"TrackInfoUpdated":null,"Lyricist":null,"ISRC":"","SamplerTrackInfo":0,"SamplerPlayOffset":0,"SamplerGain":0.0,"VideoAssociate":"0","LyricStatus":0,"ServiceID":0,"OrgFolderPath":"<dir>/Nouveau.mp3","Reserved1":"","Reserved2":null,"Reserved3":null,"Reserved4":null,"ExtInfo":"null","rb_file_id":"<random>","DeviceID":"<random>","rb_LocalFolderPath":null,"SrcID":null,"SrcTitle":null,"SrcArtistName":null,"SrcAlbumName":null,"SrcLength":null,"UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":151,"created_at":"2024-06-01 12:00:00.000 +00:00","updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdGenre","key":"<random>","avant":null,"apres":{"ID":"<random>","Name":"Techno","UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":150,"created_at":"2024-06-01 12:00:00.000 +00:00","updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin",
                  R"pin({"table":"djmdSongPlaylist","key":"<random>","avant":null,"apres":{"ID":"<random>","PlaylistID":"10","ContentID":"<id1>","TrackNo":4,"UUID":"<random>","rb_data_status":0,"rb_local_data_status":0,"rb_local_deleted":0,"rb_local_synced":0,"usn":null,"rb_local_usn":152,"created_at":"2024-06-01 12:00:00.000 +00:00","updated_at":"2024-06-01 12:00:00.000 +00:00"}})pin"}));
}

// The shape checks of a request member: a text, or a list of texts, else the edit's refusal.
TEST(RequestMembers, NonTextIdentifiersAreRefused) {
  const std::string refusal = "mal formé";
  // Gives the text of the refusal, or a sentence that matches no expected refusal if nothing was
  // thrown, so the comparison fails readably. Only WriteRefused is caught: another exception
  // leaves the lambda and fails the test.
  const auto refused = [](const std::function<void()>& read) {
    try {
      read();
    } catch (const rbops::WriteRefused& e) {
      return std::string(e.what());
    }
    return std::string("rien de refusé");
  };
  EXPECT_EQ(forms::text_member(ordered_json{{"track", "4"}}, "track", refusal), "4");
  // Four ways of having no text: a number, a missing member, something that is not an object, and
  // a null. All must give the caller's refusal rather than a JSON type error.
  for (const auto& bad : {ordered_json{{"track", 4}}, ordered_json{{"other", "4"}}, ordered_json::array(),
                          ordered_json{{"track", nullptr}}}) {
    EXPECT_EQ(refused([&] { forms::text_member(bad, "track", refusal); }), refusal) << bad.dump();
  }
  // Two plain strings in braces make an array; they would make an object only if each element were
  // itself a pair starting with a text.
  EXPECT_EQ(forms::text_list(ordered_json{"1", "2"}, refusal), (std::vector<std::string>{"1", "2"}));
  // A single element of the wrong kind refuses the whole list.
  EXPECT_EQ(refused([&] { forms::text_list(ordered_json{"1", 2}, refusal); }), refusal);
  // The parentheses matter: they make a lone string, whereas braces would select the
  // initializer-list constructor and build the valid list ["1"].
  EXPECT_EQ(refused([&] { forms::text_list(ordered_json("1"), refusal); }), refusal);
}

// A member keeps the kind the JSON gave it: the edits refuse or compare by kind.
TEST(RequestMembers, KeepTheKindTheJsonGave) {
  // A JSON value and what forms::given() must make of it.
  struct Case {
    ordered_json value;
    rbops::Given given;
  };
  // The parsed numbers are deliberate: nlohmann's parser stores a whole number without a sign as
  // unsigned, while -3 written in C++ is signed, and both must end as int64_t when they fit. 2000,
  // 2000.0 and "2000" remain three different kinds. Arrays and objects become a Composite holding
  // their compact text, so "[1, 2.0]" loses its space but keeps the ".0", and the accented letter
  // is not escaped.
  const std::vector<Case> cases = {
      {nullptr, nullptr},
      {true, true},
      {ordered_json::parse("2000"), std::int64_t{2000}},
      {-3, std::int64_t{-3}},
      // The largest signed 64-bit number is still a whole number the edits compare; one past it is not.
      {ordered_json::parse("9223372036854775807"), std::int64_t{9223372036854775807}},
      {ordered_json::parse("9223372036854775808"), std::uint64_t{9223372036854775808u}},
      {ordered_json::parse("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
      {ordered_json::parse("18446744073709551615"), std::uint64_t{18446744073709551615u}},
      {ordered_json::parse("2000.0"), 2000.0},
      {"2000", std::string("2000")},
      {ordered_json::parse("[1, 2.0]"), rbops::Composite{"[1,2.0]"}},
      {ordered_json::parse(R"({"a": "é"})"), rbops::Composite{R"({"a":"é"})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(forms::given(c.value), c.given) << c.value.dump();
  // Reading a member that is missing, or reading one from something that is not an object, gives
  // Absent instead of failing.
  EXPECT_EQ(forms::given(ordered_json{{"a", 1}}, "b"), rbops::Given(rbops::Absent{}));
  EXPECT_EQ(forms::given(ordered_json::array(), "a"), rbops::Given(rbops::Absent{}));
  // An explicit null is a value and not an absence. The track edit relies on the difference:
  // "expected": null means the field was seen empty, no "expected" means nothing is compared.
  EXPECT_EQ(forms::given(ordered_json{{"a", nullptr}}, "a"), rbops::Given(nullptr));
}

}  // namespace
