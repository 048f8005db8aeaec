// The analysis of one DJ mix, from its page address to a stored tracklist: the mix's facts
// through the media-site extractor (declared tracks from its chapters, else from the
// timestamped lines of its description), the download, samples cut every `spacing`
// seconds, recognition (Shazam, ACRCloud as second opinion or alone), verification of
// doubtful hits, the tracklist, where each entry can be heard online, a short clip per
// entry, and the record kept in the mix-analysis memory. Progress goes out as events; the
// README's mix-analysis section describes them.
// Callers: the /analyze route's worker thread (through app::MixWorld), once per job.
// Thread-safety: each analysis runs on its caller's thread with its own loop and work
// folder; two analyses of one mix are serialised around the clip staging and the save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/mix/library.hpp"
#include "tessera/mix/models.hpp"
#include "tessera/online/sources.hpp"
#include "tessera/recognition/downloader.hpp"
#include "tessera/recognition/recognizer.hpp"
#include "tessera/recognition/sampler.hpp"
#include "tessera/recognition/verify.hpp"

namespace tessera::recognition::analyzer {

// Length in seconds of the clip cut for each tracklist entry.
inline constexpr int kClipSeconds = 20;
inline constexpr std::string_view kWorkFolderPrefix = "tessera_mix_";
// ffmpeg cuts (samples, clips) run this many at a time.
inline constexpr int kCutWorkers = 3;

struct Request {
  std::string url;
  int interval = config::DEFAULT_INTERVAL_SECONDS;
};

using Emit = std::function<void(nlohmann::ordered_json)>;

// Where an analysis meets the world. Defaults are the real ones (real_world()).
struct World {
  std::function<nlohmann::json(const std::string& url)> extract_info;
  std::function<std::filesystem::path(const std::string& url, const std::filesystem::path& dir,
                                      const downloader::OnProgress& on_progress)>
      download;
  sampler::Runner run;  // called from several cutting threads at once
  // A Shazam client; throws ShazamUnavailable when none can be made.
  std::function<std::shared_ptr<ShazamClient>()> shazam;
  // The second engine when its settings are complete, else empty.
  std::function<SecondOpinion()> second_opinion;
  std::function<verify::Recognize(const std::filesystem::path& audio, const std::filesystem::path& workdir)>
      make_recognizer;
  // Where an entry can be heard or bought; empty: no site is searched.
  std::function<std::vector<sources::Source>(const models::TrackEntry&)> find_sources;
  // The local date and time, "YYYY-MM-DDTHH:MM:SS".
  std::function<std::string()> now_iso;
  bool virtual_time = false;
};
World real_world();

// The facts of a mix from the extractor's answer for `url`.
models::MixMetadata metadata_from_info(const std::string& url, const nlohmann::json& info);

// The declared tracks of a description: each line holding a timestamp, the timestamp cut
// out, "artist - title" split at the first " - ".
std::vector<models::DeclaredTrack> declared_from_description(const std::string& description);

// Runs one analysis to its end and stores its record in `memory`, emitting progress
// events. Throws with a French message to fail it (the route turns it into an error event).
// The work folder goes on every way out.
void analyse(const Request& request, const Emit& emit, const library::Library& memory, const World& world);

// The memory's form of one tracklist entry (the entry events and records carry it too):
// the 19 fields as members in field order; "remix" an object of "is_remix",
// "remix_label", "remixer" and "base_title", "confirmed_by" an array of texts.
nlohmann::ordered_json entry_form(const models::TrackEntry& entry);
// The memory's form of the mix's facts: "url", "title", "uploader", "duration",
// "thumbnail", "webpage_url", "extractor", "media_id", then "declared_tracks", an array
// (possibly empty) of objects with "start", "title", "source", "artist" and "end".
nlohmann::ordered_json metadata_form(const models::MixMetadata& meta);
// The memory's form of a place where an entry can be heard, one of an entry's "sources":
// "provider", "title", "artist", "url", "preview_url", "duration", "score", "playable".
nlohmann::ordered_json source_form(const sources::Source& source);

// The record of an analysis, members in the memory's order; `previous` is the record it
// replaces, if any.
nlohmann::ordered_json make_record(const Request& request, const models::MixMetadata& meta, int spacing,
                                   const std::vector<nlohmann::ordered_json>& tracks, nlohmann::ordered_json stats,
                                   const std::string& analyzed_at, const std::optional<nlohmann::ordered_json>& previous);

}  // namespace tessera::recognition::analyzer
