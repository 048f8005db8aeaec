// The cards of the sync advice, pinned whole (level, title, text, sample, order) by the
// digest of their JSON text for reports that set off every rule at once, with the cloud
// on and off, and for a report with nothing to say.
#include "tessera/rekordbox/syncstate.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "support/digest.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ss = tessera::syncstate;
using json = nlohmann::ordered_json;

ss::Finding finding(int count, int first_sample) {
  ss::Finding out{count, {}};
  for (int i = first_sample; i < first_sample + count && i < first_sample + 3; ++i) {
    out.sample.push_back({std::to_string(i), "T" + std::to_string(i), "/" + std::to_string(i)});
  }
  return out;
}

// The playlist entries counted like a finding, with samples of their own kind.
ss::Counted<ss::DuplicateEntry> entries(int count, int first_sample) {
  ss::Counted<ss::DuplicateEntry> out{count, {}};
  for (int i = first_sample; i < first_sample + count && i < first_sample + 3; ++i) {
    out.sample.push_back({"P" + std::to_string(i), std::to_string(i), std::int64_t{2}});
  }
  return out;
}

ss::TableCounts counts(std::initializer_list<std::pair<std::string, std::int64_t>> list) {
  ss::TableCounts out;
  for (const auto& [table, n] : list) out.insert_or_assign(table, n);
  return out;
}

// Every finding set, each count its own so that a count taken from the wrong one shows.
ss::Report busy_report(bool sync_on) {
  ss::Report r;
  r.cloud.library_sync_enabled = sync_on;
  r.cloud.pending_upload = counts({{"djmdContent", 11}, {"djmdPlaylist", 2}});
  r.cloud.pending_deletions = counts({{"djmdSongPlaylist", 5}});
  r.cloud.direct_play_filters = 3;
  r.files.tracks = 100;
  r.files.db_id = std::string("1");
  r.files.streaming = finding(2, 10);
  r.files.relative_paths = finding(4, 20);
  r.files.dropbox_paths = finding(3, 30);
  r.files.foreign_db = finding(6, 40);
  r.files.missing_files = finding(7, 50);
  r.files.no_analysis = finding(8, 70);
  const ss::Finding duplicates = finding(9, 60);
  r.files.duplicate_paths = {duplicates.count, 4, duplicates.sample};
  r.playlists.count = 3;
  r.playlists.orphan_children = {{"8", std::string("x")}, {"9", std::string("y")}};
  r.playlists.entries_to_removed_tracks = 17;
  r.playlists.entries_without_playlist = 13;
  r.playlists.ghost_entries = 12;
  r.playlists.duplicate_entries = entries(14, 80);
  r.playlists.numbering_gaps.count = 15;
  r.playlists.xml_only_count = 16;
  r.playlists.db_only_count = 18;
  return r;
}

ss::Report quiet_report() {
  ss::Report r;
  r.files.tracks = 100;
  r.files.db_id = std::string("1");
  r.playlists.count = 3;
  return r;
}

TEST(AdviceCards, EveryRuleGivesTheSameCardsAsBefore) {
  testing_support::TempDir dir;
  std::string text;
  for (const ss::Report& report : {busy_report(false), busy_report(true), quiet_report()})
    text += ss::to_json(ss::advice(report)).dump(1) + "\n";
  EXPECT_EQ(testing_support::text_digest(text, dir / "digest.txt"),
            "54e4465fa0148960398740e18569cb6deecf5d2aa52ac60926014f21eaac9990")
      << text;
}

}  // namespace
