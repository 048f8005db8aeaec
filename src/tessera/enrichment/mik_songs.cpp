#include "tessera/enrichment/mik_songs.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "base/rounding.hpp"

namespace tessera::enrichment {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

MikSongs::MikSongs(std::function<fs::path()> db, Reader reader) : db_(std::move(db)), reader_(std::move(reader)) {
  if (!db_) db_ = [] { return mik::MIK_DB(); };
  if (!reader_) reader_ = [](const fs::path& path) { return mik::read_songs(path); };
}

std::shared_ptr<const MikMap> MikSongs::get() {
  std::error_code ec;
  const auto path = db_();
  const auto mtime = fs::last_write_time(path, ec);
  if (ec || !fs::is_regular_file(path, ec)) return std::make_shared<const MikMap>();
  std::lock_guard lock(lock_);
  if (!songs_ || mtime_ != mtime) {
    auto songs = std::make_shared<const MikMap>(reader_(path));
    songs_ = std::move(songs);
    mtime_ = mtime;
  }
  return songs_;
}

ordered_json mik_payload(const mik::MikSong& song) {
  ordered_json curve = ordered_json::array();
  for (const auto& segment : song.segments) {
    curve.push_back({{"start", base::round_half_even(segment.start)},
                     {"length", base::round_half_even(segment.length)},
                     {"energy", segment.energy}});
  }
  ordered_json cues = ordered_json::array();
  for (const auto& cue : song.cues) cues.push_back({{"time", cue.time}, {"energy", cue.level}});
  return {{"key", song.key},
          {"confidence", base::round_half_even(song.confidence, 2)},
          {"second_key", song.second_key},
          {"energy", song.energy},
          {"lufs", base::round_half_even(song.lufs, 1)},
          {"clipped", song.clipped_peaks},
          {"tempo", base::round_half_even(song.tempo, 2)},
          {"curve", std::move(curve)},
          {"cues", std::move(cues)}};
}

}  // namespace tessera::enrichment
