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

json finding(int count, int first_sample) {
  json sample = json::array();
  for (int i = first_sample; i < first_sample + count && i < first_sample + 3; ++i) {
    sample.push_back(
        {{"id", std::to_string(i)}, {"title", "T" + std::to_string(i)}, {"path", "/" + std::to_string(i)}});
  }
  return {{"count", count}, {"sample", sample}};
}

// Duplicate playlist entries as the audit samples them.
json entries(int count, int first_sample) {
  json sample = json::array();
  for (int i = first_sample; i < first_sample + count && i < first_sample + 3; ++i) {
    sample.push_back({{"playlist", "P" + std::to_string(i)}, {"track", std::to_string(i)}, {"times", 2}});
  }
  return {{"count", count}, {"sample", sample}};
}

// Every finding set, each count its own so that a count taken from the wrong one shows.
json busy_report(bool sync_on) {
  json duplicates = finding(9, 60);
  duplicates["groups"] = 4;
  return {
      {"settings", json::object()},
      {"cloud",
       {{"library_sync_enabled", sync_on},
        {"pending_upload", {{"djmdContent", 11}, {"djmdPlaylist", 2}}},
        {"pending_deletions", {{"djmdSongPlaylist", 5}}},
        {"direct_play_filters", 3}}},
      {"files",
       {{"tracks", 100},
        {"db_id", "1"},
        {"streaming", finding(2, 10)},
        {"relative_paths", finding(4, 20)},
        {"dropbox_paths", finding(3, 30)},
        {"foreign_db", finding(6, 40)},
        {"missing_files", finding(7, 50)},
        {"no_analysis", finding(8, 70)},
        {"duplicate_paths", duplicates}}},
      {"playlists",
       {{"count", 3},
        {"orphan_children", json::array({{{"id", "8"}, {"name", "x"}}, {{"id", "9"}, {"name", "y"}}})},
        {"entries_to_removed_tracks", 17},
        {"entries_without_playlist", 13},
        {"ghost_entries", 12},
        {"duplicate_entries", entries(14, 80)},
        {"numbering_gaps", finding(15, 90)},
        {"xml_only", json::array()},
        {"db_only", json::array()},
        {"xml_only_count", 16},
        {"db_only_count", 18}}},
      {"status", json::object()},
  };
}

json quiet_report() {
  json report = busy_report(false);
  report["cloud"]["pending_upload"] = json::object();
  report["cloud"]["pending_deletions"] = json::object();
  report["cloud"]["direct_play_filters"] = 0;
  for (auto& [name, f] : report["files"].items()) {
    if (f.is_object()) f = finding(0, 0);
  }
  report["files"]["duplicate_paths"]["groups"] = 0;
  for (const char* name : {"duplicate_entries", "numbering_gaps"}) report["playlists"][name] = finding(0, 0);
  for (const char* name :
       {"entries_to_removed_tracks", "entries_without_playlist", "ghost_entries", "xml_only_count", "db_only_count"}) {
    report["playlists"][name] = 0;
  }
  report["playlists"]["orphan_children"] = json::array();
  return report;
}

TEST(AdviceCards, EveryRuleGivesTheSameCardsAsBefore) {
  testing_support::TempDir dir;
  std::string text;
  for (const json& report : {busy_report(false), busy_report(true), quiet_report()})
    text += ss::advice(report).dump(1) + "\n";
  EXPECT_EQ(testing_support::text_digest(text, dir / "digest.txt"),
            "54e4465fa0148960398740e18569cb6deecf5d2aa52ac60926014f21eaac9990")
      << text;
}

}  // namespace
