// The Lexicon page's track listing: a playlist's tracks or the whole library's, and the
// search in the tracks' folded texts.
#include "tessera/lexicon/listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace lexicon = tessera::lexicon;

// The genre is the same for every track, so a search for part of "House" matches them all and only
// the playlist can narrow the result.
lexicon::LexiconTrack lexicon_track(const std::string& id, const std::string& title, const std::string& artist,
                            std::vector<std::string> tags = {}) {
  lexicon::LexiconTrack t;
  t.id = id;
  t.title = title;
  t.artist = artist;
  t.genre = "House";
  t.tags = std::move(tags);
  return t;
}

// Three tracks and two playlists. The readable playlist holds a-t3 before a-t1, unlike the
// library's order, so a listing that ignored the playlist's order would show.
lexicon::Snapshot listing_snapshot() {
  lexicon::Snapshot snap;
  for (auto t : {lexicon_track("a-t1", "Straße", "Nova"), lexicon_track("a-t2", "Glow", "ÉLAN", {"Peak Time"}),
                 lexicon_track("a-t3", "Dusk", "Mira")}) {
    snap.tracks.insert_or_assign(t.id, t);
  }
  lexicon::Playlist list;
  list.id = "a-p1";
  list.readable = true;
  snap.playlists.insert_or_assign(list.id, list);
  snap.order.insert_or_assign("a-p1", std::vector<std::string>{"a-t3", "a-t1"});
  lexicon::Playlist folder;
  folder.id = "a-p2";
  folder.is_folder = true;
  snap.playlists.insert_or_assign(folder.id, folder);
  // The folder has an entry in order too, so its refusal must come from the check of the
  // playlist's kind and not from a missing order.
  snap.order.insert_or_assign("a-p2", std::vector<std::string>{});
  return snap;
}

std::vector<std::string> listed_ids(const std::vector<const std::string*>& ids) {
  std::vector<std::string> out;
  for (const auto* id : ids) out.push_back(*id);
  return out;
}

// With no playlist chosen, the library comes in the snapshot's own order. A folder and an unknown
// id both throw LexiconSelection.
TEST(LexiconListing, APlaylistListsItsOwnOrderAndNoneListsTheLibrary) {
  const auto snap = listing_snapshot();
  EXPECT_EQ(listed_ids(lexicon::listed(snap, "a-p1")), (std::vector<std::string>{"a-t3", "a-t1"}));
  EXPECT_EQ(listed_ids(lexicon::listed(snap, "")), (std::vector<std::string>{"a-t1", "a-t2", "a-t3"}));
  EXPECT_THROW(lexicon::listed(snap, "a-p2"), lexicon::LexiconSelection);
  EXPECT_THROW(lexicon::listed(snap, "a-p9"), lexicon::LexiconSelection);
}

TEST(LexiconListing, TheSearchLooksInEveryFoldedTextOfATrack) {
  const auto snap = listing_snapshot();
  const auto folded = lexicon::folded_texts(snap);
  // The texts are title, artist, genre, then tags. Folding turns ß into ss and É into é.
  EXPECT_EQ(*folded.find("a-t1"), (std::vector<std::string>{"strasse", "nova", "house"}));
  EXPECT_EQ(*folded.find("a-t2"), (std::vector<std::string>{"glow", "élan", "house", "peak time"}));
  // keep_found narrows the list in place, after the playlist has set its order; the search for
  // "hou" therefore keeps a-t3 before a-t1.
  const auto found = [&](std::string_view query, std::string_view playlist = "") {
    auto ids = lexicon::listed(snap, playlist);
    lexicon::keep_found(ids, folded, query);
    return listed_ids(ids);
  };
  EXPECT_EQ(found("strasse"), (std::vector<std::string>{"a-t1"}));
  EXPECT_EQ(found("élan"), (std::vector<std::string>{"a-t2"}));
  EXPECT_EQ(found("peak"), (std::vector<std::string>{"a-t2"}));
  EXPECT_EQ(found("hou", "a-p1"), (std::vector<std::string>{"a-t3", "a-t1"}));
  EXPECT_TRUE(found("techno").empty());
}

}  // namespace
