// My Tag edits: link rows of djmdSongMyTag put on and taken off, the skips, the refusals
// before the batch, the closing check and the undo of a My Tag batch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/edit_forms.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "tessera/rbops/rbops_internal.hpp"

namespace {

namespace forms = api::edit_forms;

using namespace batch_testing;
namespace rbops = tessera::rbops;

// Already a quoted SQL literal: it is spliced as text into the INSERT statements below, so the
// quotes belong to the value.
constexpr const char* kStamp = "'2024-03-01 10:00:00.000 +00:00'";

// BatchLibrary's tracks 1-4 plus track 5 removed from the collection. My Tags: column
// 1000 "Genre" (Attribute 1) holding 1001 "Chaud", 1002 "Calme", 1004 "Festif", and 1003
// "Vieux" marked deleted. Track 2 carries 1001 (link L1) and 1002 (L2, synced); track 3
// carries 1001 twice (L3 never synced, L4 synced).
class MyTagLibrary : public BatchLibrary {
 public:
  // Track 5 goes through the builder, while the My Tag rows go in by plain SQL once write() has
  // run. The hash comes last so that it covers those rows too; taken any earlier, the tests that
  // compare it would see the fixture's own inserts as a change.
  MyTagLibrary() {
    builder.add_track({.id = "5", .title = "Cinq", .deleted = true});
    builder.write();
    {
      // The connection lives only in this block, so it is closed before the file is hashed and
      // before a test hands the library to the batch engine.
      auto db = open();
      // Each values string below opens a parenthesis and leaves it open; this tail adds created_at
      // and updated_at and closes it. "('1001', 'Chaud', 0, '1000', 0" thus becomes a full row of
      // seven values.
      const std::string bookkeeping = std::string(", ") + kStamp + ", " + kStamp + ")";
      for (const char* values : {"('1000', 'Genre', 1, 'root', 0", "('1001', 'Chaud', 0, '1000', 0",
                                 "('1002', 'Calme', 0, '1000', 0", "('1004', 'Festif', 0, '1000', 0",
                                 "('1003', 'Vieux', 0, '1000', 1"})
        db.run(std::string("INSERT INTO djmdMyTag (ID, Name, Attribute, ParentID, rb_local_deleted, created_at, "
                           "updated_at) VALUES ") +
               values + bookkeeping);
      // After ID, My Tag, track and TrackNo come rb_data_status, rb_local_synced and usn. L1 and
      // L3 hold 0, 0, NULL; L2 and L4 hold 256, 1 and a usn. The untag test relies on that
      // difference, since it decides between deleting a link and marking it.
      for (const char* values :
           {"('L1', '1001', '2', 1, 0, 0, NULL", "('L2', '1002', '2', 2, 256, 1, 7", "('L3', '1001', '3', 1, 0, 0, NULL",
            "('L4', '1001', '3', 2, 256, 1, 8"})
        db.run(std::string("INSERT INTO djmdSongMyTag (ID, MyTagID, ContentID, TrackNo, rb_data_status, "
                           "rb_local_synced, usn, created_at, updated_at) VALUES ") +
               values + bookkeeping);
    }
    db_sha_before = sha256_of(db());
  }
  rbops::Target target() const { return {db(), backups, world}; }
};

ordered_json mytag(const char* op, const char* track, const char* tag) {
  return {{"op", op}, {"track", track}, {"tag", tag}};
}
// Takes its operation by value, so the caller's ops keep their content. The reason is added as the
// last key, and the place matters: ordered_json compares members in order, so the expected skip
// must have the same layout as the reported one.
ordered_json with_reason(ordered_json c, std::string_view reason) {
  c["raison"] = reason;
  return c;
}
// The refusal of one operation as a request gives it: its reader's, else the rule's.
std::optional<std::string> refusal_of(const ordered_json& op) {
  try {
    // The reader takes a list, so the single operation is wrapped in one and taken out again. A
    // refusal can come by two roads: the reader throws WriteRefused, or mytag_refusal returns a
    // text. Both end up as the same optional string, with nullopt meaning accepted.
    return rbops::mytag_refusal(forms::mytag_ops(ordered_json::array({op})).at(0));
  } catch (const rbops::WriteRefused& e) {
    return std::string(e.what());
  }
}

TEST(MyTagRefusal, OnlyTagAndUntagWithTextIdentifiers) {
  struct Case {
    std::string name;
    ordered_json op;
    bool refused;
  };
  // Only the shape is judged here, with no library at hand: empty texts pass and an extra key is
  // ignored, while a number in place of a text is refused even if its digits would name a real
  // track.
  const std::vector<Case> cases = {
      {"tag", mytag("tag", "1", "2"), false},
      {"untag", mytag("untag", "1", "2"), false},
      {"empty texts", mytag("tag", "", ""), false},
      {"other keys ride along", {{"op", "tag"}, {"track", "1"}, {"tag", "2"}, {"note", 1}}, false},
      {"retag", mytag("retag", "1", "2"), true},
      {"track as number", {{"op", "tag"}, {"track", 1}, {"tag", "2"}}, true},
      {"tag as number", {{"op", "untag"}, {"track", "1"}, {"tag", 2}}, true},
      {"tag missing", {{"op", "tag"}, {"track", "1"}}, true},
      {"op missing", {{"track", "1"}, {"tag", "2"}}, true},
      {"not an object", ordered_json::array({"tag", "1", "2"}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal = refusal_of(c.op);
    if (c.refused) {
      EXPECT_EQ(refusal, std::string(rbops::kUnreadableMyTagRefusal));
    } else {
      EXPECT_EQ(refusal, std::nullopt);
    }
  }
}

TEST(EditMyTags, RefusesBadBatchesBeforeAnythingIsWritten) {
  MyTagLibrary lib;
  // Four different tracks, so no pair repeats and the limit is the one rule this batch breaks.
  ordered_json four = ordered_json::array();
  for (const char* t : {"1", "2", "3", "4"}) four.push_back(mytag("tag", t, "1001"));
  // Again 21 distinct pairs. The case below raises the limit to 200, so the count of lines is what
  // stops it: 21 is one above the 20 allowed without confirmation.
  ordered_json twenty_one = ordered_json::array();
  for (int i = 0; i < 21; ++i) twenty_one.push_back({{"op", "tag"}, {"track", std::to_string(i)}, {"tag", "1001"}});
  struct Case {
    std::string name;
    ordered_json ops;
    rbops::LineOptions options;
    std::string refusal;
  };
  const std::string unreadable(rbops::kUnreadableMyTagRefusal);
  const std::vector<Case> cases = {
      {"unknown op", ordered_json::array({mytag("tag", "1", "1001"), mytag("retag", "1", "1002")}), {}, unreadable},
      {"number", ordered_json::array({{{"op", "tag"}, {"track", 1}, {"tag", "1001"}}}), {}, unreadable},
      // A batch is a list: an operation keyed by a name, or nothing, is not read as one.
      {"an operation keyed by a name", ordered_json{{"a", mytag("tag", "1", "1001")}}, {}, unreadable},
      {"no list at all", ordered_json(), {}, unreadable},
      {"tag then untag of one pair",
       ordered_json::array({mytag("tag", "1", "1001"), mytag("untag", "1", "1001")}),
       {},
       "Le lot touche deux fois le My Tag 1001 du morceau 1 : garde une seule opération par morceau et par My Tag."},
      {"four operations with the default limit", four, {}, "Ce lot compte 4 lignes : le plafond est de 3."},
      {"21 operations unconfirmed", twenty_one, {.limit = 200},
       "Ce lot change 21 lignes : au-dessus de 20, confirme-le expressément."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      forms::edit_mytags(c.ops, c.options, lib.target());
      // Reached only if the edit returned normally. ADD_FAILURE records the miss and lets the loop
      // go on to the remaining cases.
      ADD_FAILURE() << "not refused";
    } catch (const rbops::WriteRefused& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
  }
  // One check after the loop serves the whole table, since a write by any case would still show in
  // the hash. The empty backup list shows that the refusals came before a backup was made.
  EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
  EXPECT_TRUE(lib.backup_names().empty());
}

TEST(EditMyTags, TagsUntagsAndSkipsWhatIsPointless) {
  MyTagLibrary lib;
  const ordered_json ops = ordered_json::array({
      mytag("tag", "1", "1001"),    // no My Tag yet: TrackNo 1
      mytag("tag", "2", "1004"),    // carries two: TrackNo 3
      mytag("tag", "2", "1001"),    // already carried
      mytag("untag", "3", "1001"),  // two live links: both go
      mytag("untag", "1", "1002"),  // not carried
      mytag("tag", "1", "1000"),    // a column
      mytag("tag", "4", "1003"),    // a deleted My Tag
      mytag("tag", "5", "1001"),    // a removed track
      mytag("tag", "404", "1001"),  // no such track
      mytag("untag", "2", "1002"),  // synced link: marked
  });
  // Ten operations would exceed the default limit of 3, hence the 200. The batch stays below the
  // 20 lines that need a confirmation.
  const auto result = forms::edit_mytags(ops, {.limit = 200}, lib.target());
  // Applied and skipped operations both keep the order of the request, and together they account
  // for the ten: four applied, six skipped. A skip does not stop the operations after it, as the
  // last one still goes through.
  EXPECT_EQ(result["appliques"], ordered_json::array({ops[0], ops[1], ops[3], ops[9]}));
  EXPECT_EQ(result["sautes"], ordered_json::array({
                                  with_reason(ops[2], rbops::kAlreadyTaggedReason),
                                  with_reason(ops[4], rbops::kNotTaggedReason),
                                  with_reason(ops[5], rbops::kMyTagGoneReason),
                                  with_reason(ops[6], rbops::kMyTagGoneReason),
                                  with_reason(ops[7], rbops::kTrackGoneReason),
                                  with_reason(ops[8], rbops::kTrackGoneReason),
                              }));

  auto db = lib.open();
  // The new links: a free identifier, the next TrackNo of the track, a UUID of their own.
  const auto links = db.query(
      "SELECT ID, ContentID, MyTagID, TrackNo, UUID, rb_local_deleted, usn FROM djmdSongMyTag "
      "WHERE ID NOT IN ('L1', 'L2', 'L3', 'L4') ORDER BY ContentID");
  // An ASSERT, because the loop below indexes the expected list by the row number; a third row
  // would read past its end.
  ASSERT_EQ(links.size(), 2u);
  struct Expected {
    const char* track;
    const char* tag;
    std::int64_t track_no;
  };
  // Track 1 had no link, so its numbering starts at 1. Track 2 has L1 and L2 at 1 and 2, so the
  // new link gets 3, even though L2 is untagged later in the same batch.
  const std::vector<Expected> expected = {{"1", "1001", 1}, {"2", "1004", 3}};
  for (std::size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(i);
    // The ID column holds text, so it is parsed before the comparison with the lower bound.
    EXPECT_GE(std::stoll(std::get<std::string>(links[i][0])), 300000);
    EXPECT_EQ(links[i][1], text(expected[i].track));
    EXPECT_EQ(links[i][2], text(expected[i].tag));
    EXPECT_EQ(links[i][3], base::sql::Value(expected[i].track_no));
    // 36 characters is the usual text form of a UUID: 32 hex digits and four hyphens.
    EXPECT_EQ(std::get<std::string>(links[i][4]).size(), 36u);
    EXPECT_EQ(links[i][5], base::sql::Value(std::int64_t{0}));
    EXPECT_EQ(links[i][6], base::sql::Value(base::sql::Null{}));
  }
  // Untagged: a link rekordbox never synced is deleted, a synced one marked.
  EXPECT_FALSE(rbtx::read_row(db, "djmdSongMyTag", text("L3")));
  // Both had rb_local_synced at 1. L4 goes with L3 in the single untag of track 3, so one
  // operation can delete one row and mark another.
  for (const char* id : {"L2", "L4"}) {
    SCOPED_TRACE(id);
    const auto row = *rbtx::read_row(db, "djmdSongMyTag", text(id));
    EXPECT_EQ(*row.find("rb_local_deleted"), base::sql::Value(std::int64_t{1}));
    EXPECT_EQ(*row.find("rb_data_status"), base::sql::Value(rbtx::DELETED));
  }
  // L1 is the link that made the second tag of track 2 pointless; the skip must leave it live.
  EXPECT_EQ(*db.scalar("SELECT rb_local_deleted FROM djmdSongMyTag WHERE ID = 'L1'"), base::sql::Value(std::int64_t{0}));
}

// Track 1 carries no link, so the one operation is skipped and the batch has no line to write. The
// whole report is compared, which pins the empty backup and journal paths as well as the skip.
TEST(EditMyTags, NothingToDoWritesNothing) {
  MyTagLibrary lib;
  const auto result = forms::edit_mytags(ordered_json::array({mytag("untag", "1", "1001")}), {}, lib.target());
  EXPECT_EQ(result, (ordered_json{{"appliques", ordered_json::array()},
                                  {"sautes", ordered_json::array({with_reason(mytag("untag", "1", "1001"),
                                                                              rbops::kNotTaggedReason)})},
                                  {"sauvegarde", ""},
                                  {"journal", ""}}));
  EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
}

// Calls the closing check directly on the untouched fixture, as if the operation had just been
// applied. A tag needs a live link and an untag needs none: track 2 has L1 for 1001 and passes,
// track 1 has none and fails as a tag but passes as an untag, and track 3 still has L3 and L4, so
// its untag fails.
TEST(CheckMyTags, RefusesAStateThatDoesNotReadBack) {
  MyTagLibrary lib;
  auto db = lib.open();
  struct Case {
    ordered_json op;
    bool passes;
  };
  const std::vector<Case> cases = {
      {mytag("tag", "2", "1001"), true},   {mytag("tag", "1", "1001"), false},
      {mytag("untag", "1", "1001"), true}, {mytag("untag", "3", "1001"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op.dump());
    const std::vector<rbops::MyTagOp> applied = forms::mytag_ops(ordered_json::array({c.op}));
    if (c.passes) {
      EXPECT_NO_THROW(rbops::detail::check_mytags(db, applied));
    } else {
      try {
        rbops::detail::check_mytags(db, applied);
        ADD_FAILURE() << "passed";
      } catch (const rbops::Mismatch& e) {
        EXPECT_EQ(std::string(e.what()), rbops::kMyTagCheckFailed);
      }
    }
  }
}

TEST(EditMyTags, UndoTakesTheNewLinkOffAndPutsTheMarkedOneBack) {
  MyTagLibrary lib;
  // Opens a connection for each read and closes it on return, so none is left open when the batch
  // or the undo runs.
  const auto read = [&lib](const char* id) {
    auto db = lib.open();
    return rbtx::read_row(db, "djmdSongMyTag", text(id));
  };
  const auto l2_before = *read("L2");
  const auto done = forms::edit_mytags(ordered_json::array({mytag("tag", "1", "1001"), mytag("untag", "2", "1002")}),
                                       {}, lib.target());
  ASSERT_EQ(done["appliques"].size(), 2u);
  // Track 1 has no link in the fixture, so the only row found for it is the one the batch made.
  // The temporary connection ends with this statement.
  const std::string new_link =
      std::get<std::string>(*lib.open().scalar("SELECT ID FROM djmdSongMyTag WHERE ContentID = '1'"));

  // The undo is driven by the journal path from the report. An empty skip list means it left no
  // change aside; the new link must then be gone from the table, not just marked, and L2 must
  // match the copy read before the edit.
  const auto undone = rbbatch::undo(done["journal"].get<std::string>(), lib.db(), lib.backups, lib.world);
  EXPECT_EQ(undone["sautes"], ordered_json::array());
  EXPECT_FALSE(read(new_link.c_str()));
  EXPECT_TRUE(rbtx::same_row(*read("L2"), l2_before));
}

}  // namespace
