/*
 * Runs one mix analysis as a fixed chain of steps, each handing its result to the next: page
 * facts, engines, download, samples, recognition, verification, tracklist, online sources, clips,
 * stored record. The World supplies the outside operations, and every step reports through the one
 * Emit callback, called on the analysing thread even while ffmpeg cuts run on worker threads.
 * Samples and audio live in a scratch folder that must last until the clips are cut. Failures
 * before the tracklist end the analysis, whereas a failed source search or clip cut is logged and
 * leaves a gap in its entry. Clip staging, the reading of the previous record and the save share
 * one lock per mix.
 */
#include "tessera/recognition/analyzer.hpp"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/ffmpeg.hpp"
#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/local_time.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "base/timeutils.hpp"
#include "tessera/mix/config.hpp"
#include "tessera/online/searches.hpp"
#include "tessera/recognition/acrcloud.hpp"
#include "tessera/recognition/tracklist.hpp"

namespace tessera::recognition::analyzer {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A missing or null member gives the empty text. So does an `info` that is not an object, because
// find then returns end().
std::string text_member(const json& info, const char* key) {
  const auto it = info.find(key);
  if (it == info.end() || it->is_null()) return {};
  return base::jsontext::text_or_json(*it);
}

// Whole seconds, cut down and not rounded: 3725.9 gives 3725. A missing, non-numeric, negative or
// non-finite value gives 0, which the callers treat as unknown.
std::int64_t seconds_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  const double value = it->get<double>();
  return std::isfinite(value) && value > 0 ? static_cast<std::int64_t>(value) : 0;
}

// "Artist - Title" parted at the first " - "; a line without one is a title alone.
void split_artist(models::DeclaredTrack& track, const std::string& line) {
  // Only the first separator counts, so "A - B - C" becomes artist "A" and title "B - C". The
  // spaces are part of the separator, so a hyphenated name such as "Jay-Z" is not split.
  const auto dash = line.find(" - ");
  if (dash == std::string::npos) {
    track.title = base::text::strip(line);
    return;
  }
  track.artist = base::text::strip(line.substr(0, dash));
  track.title = base::text::strip(line.substr(dash + 3));
}

// Two analyses of one mix wait for each other around the staging of clips and the save.
std::shared_ptr<std::mutex> mix_lock(const std::string& mix_id) {
  static std::mutex guard;
  // The map holds weak pointers, so a mutex lives only as long as an analysis holds or awaits it.
  // `guard` protects the map alone and is released on return, before the caller locks the mix's
  // own mutex.
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& slot = locks[mix_id];
  // Locking the weak pointer and replacing an expired one both happen under `guard`; otherwise two
  // callers could each create a mutex for the same mix and not wait for each other.
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

ordered_json stage(const char* name, const std::string& message) {
  return ordered_json{{"type", "stage"}, {"stage", name}, {"message", message}};
}

// The stored form plus display texts: a readable duration, and a "timestamp" beside each declared
// track's numeric "start". The "meta" event and the record both use it.
ordered_json meta_json(const models::MixMetadata& meta) {
  ordered_json out = metadata_form(meta);
  out["duration_display"] = base::timeutils::format_timestamp(static_cast<double>(meta.duration));
  for (auto& track : out["declared_tracks"]) {
    track["timestamp"] = base::timeutils::format_timestamp(track["start"].get<double>());
  }
  return out;
}

// The key by which make_record compares tracks between two analyses: case and outer spaces are
// ignored and an absent member counts as empty. The newline keeps the fields apart, so "ab" with
// "c" differs from "a" with "bc".
std::string identity_text(const ordered_json& track) {
  return base::text::casefold(base::text::strip(track.value("artist", std::string()))) + "\n" +
         base::text::casefold(base::text::strip(track.value("title", std::string())));
}

void cut_clip(const sampler::Runner& run, const std::filesystem::path& audio, std::int64_t start,
              const std::filesystem::path& dest) {
  base::subprocess::Options options;
  options.timeout = std::chrono::seconds(sampler::kCutTimeoutSeconds);
  // -ss and -t stand before -i, so they apply to the input: ffmpeg seeks to the start and reads
  // only the clip's length instead of decoding the mix from its beginning. -vn leaves out any
  // cover picture, and -y overwrites an existing file instead of asking.
  const auto result = run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-ss", std::to_string(start), "-t",
                           std::to_string(kClipSeconds), "-i", base::ffmpeg::input(audio), "-vn", "-ac", "2", "-c:a", "aac",
                           "-b:a", "128k", "-y", base::ffmpeg::input(dest)},
                          options);
  std::error_code ec;
  // A zero exit status is not enough: the file must also exist, since its name goes into the
  // record.
  if (result.exit_status != 0 || !std::filesystem::exists(dest, ec)) {
    throw sampler::SamplingError("Extrait impossible à " + std::to_string(start) + "s : " + base::text::strip(result.err));
  }
}

// Runs fn(0) ... fn(count - 1) on `workers` threads (ffmpeg cuts, each its own process)
// while the calling thread reports each completion through `on_done`, in its own thread.
// The first failure stops the handing out of further work and is rethrown once every
// worker has stopped.
void run_parallel(std::size_t count, int workers, const std::function<void(std::size_t)>& fn,
                  const std::function<void(std::size_t done)>& on_done) {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0, done = 0;
  int running = 0;
  std::exception_ptr failure;
  std::vector<std::thread> threads;
  // At least one thread even when `workers` is zero or negative, and no more threads than items: 2
  // items with 3 workers start 2. With no items none start, and the wait below ends at once
  // because `running` is 0.
  const int n = static_cast<int>(std::min<std::size_t>(count, static_cast<std::size_t>(std::max(1, workers))));
  for (int t = 0; t < n; ++t) {
    ++running;
    threads.emplace_back([&] {
      while (true) {
        std::size_t index = 0;
        {
          std::lock_guard lock(mutex);
          // Failure and remaining work are checked under the same lock that hands out the index,
          // so no index is given twice. Cuts already under way when another fails run to their
          // end.
          if (failure || next >= count) break;
          index = next++;
        }
        try {
          fn(index);
        } catch (...) {
          std::lock_guard lock(mutex);
          // Only the first exception is kept; later ones from other workers are dropped. The
          // worker leaves without raising `done`, so a failed item is not reported as completed.
          if (!failure) failure = std::current_exception();
          break;
        }
        {
          std::lock_guard lock(mutex);
          ++done;
        }
        changed.notify_all();
      }
      {
        std::lock_guard lock(mutex);
        --running;
      }
      // This last wake-up matters for a worker that failed or found no work: it changed `running`
      // but not `done`, and without it the calling thread could wait forever.
      changed.notify_all();
    });
  }
  std::size_t reported = 0;
  std::unique_lock lock(mutex);
  while (true) {
    changed.wait(lock, [&] { return done > reported || running == 0; });
    // Several completions may arrive during one wake-up, yet each count is reported in turn: with
    // `reported` at 3 and `done` at 5, on_done gets 4 and then 5.
    while (reported < done) {
      ++reported;
      // The mutex is released around the callback so that workers can finish and take new work
      // while an event is being sent.
      lock.unlock();
      try {
        on_done(reported);
      } catch (...) {
        lock.lock();
        if (!failure) failure = std::current_exception();
        // An exception from the callback stops the handing out of work just as a failed cut does.
        // It is held back until the threads have ended, because they refer to this function's
        // locals.
        next = count;
        lock.unlock();
      }
      lock.lock();
    }
    if (running == 0 && reported == done) break;
  }
  lock.unlock();
  // The join must come before the rethrow: destroying a std::thread that is still joinable ends
  // the whole program.
  for (auto& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

std::string local_now_iso() { return base::local_time::format(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%S"); }

}  // namespace

World real_world() {
  World w;
  w.extract_info = [](const std::string& url) { return sources::extract_info(url, false); };
  w.download = [](const std::string& url, const std::filesystem::path& dir, const downloader::OnProgress& on_progress) {
    return downloader::download_audio(url, dir, on_progress, downloader::MIX_FORMAT);
  };
  w.run = sampler::real_runner();
  w.shazam = [] { return new_shazam(); };
  w.second_opinion = []() -> SecondOpinion {
    auto client = acrcloud::ACRCloudClient::from_env();
    if (!client) return nullptr;
    // The returned function shares ownership of the client, so the client stays alive as long as a
    // copy of that function does.
    auto shared = std::make_shared<const acrcloud::ACRCloudClient>(std::move(*client));
    return [shared](const std::filesystem::path& path, std::int64_t offset) { return shared->identify(path, offset); };
  };
  w.make_recognizer = [](const std::filesystem::path& audio, const std::filesystem::path& workdir) {
    return verify::shazam_recognizer(audio, workdir);
  };
  w.find_sources = [](const models::TrackEntry& entry) {
    return sources::find_sources(entry.artist, entry.title, entry.preview_url, entry.shazam_url);
  };
  w.now_iso = local_now_iso;
  return w;
}

std::vector<models::DeclaredTrack> declared_from_description(const std::string& description) {
  std::vector<models::DeclaredTrack> out;
  for (const auto& line : base::text::splitlines(description)) {
    const auto start = base::timeutils::parse_timestamp(line);
    const auto span = base::timeutils::timestamp_span(line);
    if (!start || !span) continue;
    // The span counts code points, not bytes, so the line is cut in its UTF-32 form. Byte offsets
    // would go wrong after the first accented letter.
    const auto points = base::text::to_u32(line);
    // "01. [00:00] Artist - Title": a numbering before the timestamp is dropped; a line
    // that ends with its timestamp keeps the text ahead of it.
    const std::string before = base::text::to_utf8(points.substr(0, span->first));
    const std::string after = base::text::to_utf8(points.substr(span->second));
    // Text ahead of the timestamp is ignored only if nothing remains after stripping digits and
    // punctuation. "01. [" leaves nothing and is dropped; "99 Problems " leaves letters, so all of
    // it is kept, its number included.
    const bool only_numbering = base::text::strip_chars(before, U" \t0123456789.#-–—:|()[]").empty();
    std::string cleaned = only_numbering ? after : before + " " + after;
    cleaned = base::text::strip_chars(cleaned, U" \t");
    // Closing brackets are removed at the front and opening ones at the back, the halves left over
    // when a bracketed timestamp is cut out. A final ")" stays, so "Title (Remix)" keeps its
    // ending. Going byte by byte cannot split a UTF-8 character, as all the characters sought are
    // ASCII.
    while (!cleaned.empty() && std::string_view(" \t-.:|)]").find(cleaned.front()) != std::string_view::npos) {
      cleaned.erase(0, 1);
    }
    while (!cleaned.empty() && std::string_view(" \t-.:|([").find(cleaned.back()) != std::string_view::npos) {
      cleaned.pop_back();
    }
    // These dashes take several bytes in UTF-8, so the single-byte loops above cannot match them
    // and they are removed as whole prefixes.
    for (const std::string dash : {"– ", "— "}) {
      if (cleaned.rfind(dash, 0) == 0) cleaned = base::text::strip(cleaned.substr(dash.size()));
    }
    if (cleaned.empty()) continue;
    models::DeclaredTrack track{.start = *start, .source = "description"};
    split_artist(track, cleaned);
    // A line such as "Artist - " can leave an empty title, and an entry without a title is not
    // kept.
    if (!track.title.empty()) out.push_back(std::move(track));
  }
  return out;
}

// Tolerant of incomplete answers: absent texts become empty and absent durations 0, so a sparse
// page still gives usable facts.
models::MixMetadata metadata_from_info(const std::string& url, const json& info) {
  models::MixMetadata meta{
      .url = url,
      .title = text_member(info, "title"),
      .uploader = text_member(info, "uploader"),
      .duration = seconds_member(info, "duration"),
      .thumbnail = text_member(info, "thumbnail"),
      .webpage_url = text_member(info, "webpage_url"),
      .extractor = text_member(info, "extractor_key").empty() ? text_member(info, "extractor")
                                                              : text_member(info, "extractor_key"),
      .media_id = text_member(info, "id"),
  };
  if (const auto it = info.find("chapters"); it != info.end() && it->is_array() && !it->empty()) {
    for (const auto& chapter : *it) {
      // A malformed or untitled chapter is skipped by itself; the others still count.
      if (!chapter.is_object()) continue;
      models::DeclaredTrack track{.start = seconds_member(chapter, "start_time"), .source = "chapters",
                                  .end = seconds_member(chapter, "end_time")};
      split_artist(track, text_member(chapter, "title"));
      if (!track.title.empty()) meta.declared_tracks.push_back(std::move(track));
    }
  }
  // The description is consulted only when the chapters gave no titled track, so the two sources
  // are never mixed. A chapter list made up of untitled entries therefore still falls back to it.
  if (meta.declared_tracks.empty()) meta.declared_tracks = declared_from_description(text_member(info, "description"));
  return meta;
}

ordered_json make_record(const Request& request, const models::MixMetadata& meta, int spacing,
                         const std::vector<ordered_json>& tracks, ordered_json stats, const std::string& analyzed_at,
                         const std::optional<ordered_json>& previous) {
  const std::string page = meta.webpage_url;
  ordered_json track_list = ordered_json::array();
  for (const auto& t : tracks) track_list.push_back(t);
  // Sets compare distinct identities, so a track played twice counts once. With A and B before and
  // B and C now, one track is new and one missing.
  std::set<std::string> before, now;
  if (previous) {
    if (const auto it = previous->find("tracks"); it != previous->end() && it->is_array()) {
      for (const auto& t : *it) {
        if (t.is_object()) before.insert(identity_text(t));
      }
    }
  }
  for (const auto& t : tracks) now.insert(identity_text(t));
  long new_count = 0, missing_count = 0;
  for (const auto& key : now) new_count += before.count(key) ? 0 : 1;
  for (const auto& key : before) missing_count += now.count(key) ? 0 : 1;
  ordered_json record = ordered_json::object();
  // The same choice of address as in analyse, which uses the id to find the previous record and
  // the clip folder. Both places must change together, or the record would be saved under another
  // id than its clips.
  record["id"] = library::mix_id_for(page.empty() ? request.url : page);
  record["url"] = request.url;
  record["webpage_url"] = page;
  record["interval"] = spacing;
  record["meta"] = meta_json(meta);
  record["tracks"] = std::move(track_list);
  record["stats"] = std::move(stats);
  record["references"] = ordered_json::array();
  record["analyzed_at"] = analyzed_at;
  std::string previous_at;
  if (previous) {
    const auto it = previous->find("analyzed_at");
    if (it != previous->end() && it->is_string()) previous_at = it->get<std::string>();
  }
  record["previous_analyzed_at"] = previous_at;
  // On a first analysis the count is simply the number of tracks, repeats included, and
  // `missing_count` stays 0 because `before` is empty.
  record["new_count"] = previous ? new_count : static_cast<long>(tracks.size());
  record["missing_count"] = missing_count;
  return record;
}

namespace {

// The mix's facts from its page, sent as the "meta" event.
models::MixMetadata read_metadata(const Request& request, const Emit& emit, const World& world) {
  emit(stage("metadata", "Lecture des informations du mix…"));
  json info;
  try {
    info = world.extract_info(request.url);
  } catch (const sources::DownloadError& e) {
    // The extractor's own "ERROR: " prefix, seven characters, is dropped so that the French
    // message reads cleanly.
    std::string reason = e.what();
    if (reason.rfind("ERROR: ", 0) == 0) reason = reason.substr(7);
    throw downloader::DownloadFailed("Téléchargement impossible : " + reason);
  }
  models::MixMetadata meta = metadata_from_info(request.url, info);
  // Sent before the audio is measured, so its duration is 0 when the page gave none; the stored
  // record later carries the measured one.
  emit(ordered_json{{"type", "meta"}, {"meta", meta_json(meta)}});
  return meta;
}

// The engines that recognise the samples: Shazam, ACRCloud as a second opinion, or both.
struct Engines {
  std::shared_ptr<ShazamClient> shazam;
  SecondOpinion second;

  // Relies on open_engines having refused the case with neither engine: without Shazam, the second
  // one must be there.
  std::string names() const { return shazam ? (second ? "Shazam + ACRCloud" : "Shazam") : "ACRCloud"; }
};

// The engines first: without any, nothing is worth downloading.
Engines open_engines(const World& world) {
  Engines engines;
  try {
    engines.shazam = world.shazam();
  } catch (const ShazamUnavailable&) {
    // Only ShazamUnavailable is tolerated here, leaving ACRCloud to work alone; any other
    // exception ends the analysis.
    engines.shazam = nullptr;
  }
  engines.second = world.second_opinion ? world.second_opinion() : nullptr;
  if (!engines.shazam && !engines.second) {
    throw std::runtime_error(
        "La reconnaissance à l'écoute n'est pas disponible dans cette version : renseigne ACRCLOUD_HOST, "
        "ACRCLOUD_ACCESS_KEY et ACRCLOUD_ACCESS_SECRET pour reconnaître les extraits avec ACRCloud.");
  }
  return engines;
}

// The mix's audio in `folder`, each whole percent of the download sent once.
std::filesystem::path download_mix(const Request& request, const Emit& emit, const World& world,
                                   const std::filesystem::path& folder) {
  emit(stage("download", "Téléchargement du mix…"));
  int reported = -1;
  return world.download(request.url, folder, [&emit, &reported](double percent) {
    // Percentages are truncated and must exceed the last one sent: 41.2 then 41.9 give one event,
    // and a value that falls back gives none. Starting from -1 lets 0 through.
    const int whole = static_cast<int>(percent);
    if (whole <= reported) return;
    reported = whole;
    emit(ordered_json{{"type", "progress"}, {"stage", "download"}, {"percent", whole}});
  });
}

// The samples cut from the mix at every `spacing` seconds of its duration.
struct Sampling {
  std::int64_t duration = 0;
  int spacing = 0;
  std::filesystem::path folder;
  std::vector<Sample> samples;
};

// Cuts the samples, several at once; a mix whose page gave no duration takes the audio's.
Sampling cut_samples(const Request& request, const std::filesystem::path& audio, const std::filesystem::path& work,
                     models::MixMetadata& meta, const Emit& emit, const World& world) {
  Sampling out;
  // Spacing and offsets follow the length measured on the downloaded audio, even when the page
  // states another, so the samples match the file actually being cut.
  out.duration = sampler::probe_duration(audio, world.run);
  if (meta.duration <= 0) meta.duration = out.duration;
  out.spacing = sampler::effective_interval(request.interval, out.duration);
  const auto offsets = sampler::sample_offsets(out.duration, out.spacing);
  out.folder = work / "samples";
  std::filesystem::create_directories(out.folder);
  emit(stage("sampling", "Découpage de " + std::to_string(offsets.size()) + " extraits…"));
  // The list is complete before any worker starts; the workers then only read it, each at its own
  // index.
  for (const auto offset : offsets) out.samples.push_back({offset, out.folder / sampler::sample_name(offset)});
  std::vector<Sample>& samples = out.samples;
  // Unlike a clip, a sample that cannot be cut fails the analysis: the exception passes through
  // run_parallel. The progress callback runs on this thread, so `emit` is not called from the
  // cutting threads.
  run_parallel(
      samples.size(), kCutWorkers, [&](std::size_t i) { sampler::cut_sample(audio, samples[i].offset, samples[i].path, world.run); },
      [&emit, total = static_cast<int>(samples.size())](std::size_t done) {
        emit(ordered_json{{"type", "progress"}, {"stage", "sampling"}, {"done", static_cast<int>(done)}, {"total", total}});
      });
  return out;
}

// Every sample recognised, each hit sent as it comes. Throws when Shazam turned every
// request down and nothing was recognised.
Recognition recognise(const Sampling& sampling, const Engines& engines, const Emit& emit, const World& world) {
  emit(stage("recognition", "Reconnaissance des extraits (" + engines.names() + ")…"));
  OnHit on_hit = [&emit](const models::RecognitionHit& hit, int done, int total) {
    ordered_json event{{"type", "hit"},
                       {"done", done},
                       {"total", total},
                       {"offset", hit.offset},
                       {"timestamp", base::timeutils::format_timestamp(static_cast<double>(hit.offset))},
                       {"match", hit.is_match()},
                       {"title", hit.title},
                       {"artist", hit.artist},
                       {"engine", hit.engine}};
    emit(std::move(event));
  };
  Recognition recognition;
  {
    // The loop lives only inside this block, while the result is declared outside it and outlasts
    // it. With `virtual_time` set in the World, the loop is built for simulated time.
    async::Loop loop(world.virtual_time);
    // With Shazam present the second engine may be empty; without it the second engine works alone
    // and `shazam_unavailable` plays no part below.
    recognition = engines.shazam ? loop.run(recognize_all(sampling.samples, on_hit, config::RECOGNITION_CONCURRENCY,
                                                          engines.second, engines.shazam))
                                 : loop.run(recognize_all_second_only(sampling.samples, on_hit, engines.second));
  }
  const auto matched = std::count_if(recognition.hits.begin(), recognition.hits.end(),
                                     [](const auto& h) { return h.is_match(); });
  // A single match, even from ACRCloud, is enough to go on. If Shazam did answer but matched
  // nothing, that is a valid result and leads on without an error.
  if (engines.shazam && recognition.shazam_unavailable && matched == 0) {
    throw std::runtime_error(
        "Shazam limite les requêtes de cette connexion pour le moment : aucun extrait n'a été reconnu. "
        "Réessaie plus tard.");
  }
  return recognition;
}

// The hits after the doubtful ones were checked again with Shazam (when it answered),
// and what the check did.
struct Verified {
  std::vector<models::RecognitionHit> hits;
  ordered_json verification;
};

Verified verify_doubtful(const Recognition& recognition, const Sampling& sampling, const Engines& engines,
                         const std::filesystem::path& audio, const Emit& emit, const World& world) {
  // Begins as "not done" with the hits untouched, so the early return below still gives later
  // steps complete data and a truthful verification member.
  Verified out{recognition.hits, {{"done", false}, {"checked", 0}, {"stopped", false}}};
  if (!engines.shazam || recognition.shazam_unavailable) return out;
  emit(stage("verification", "Vérification des reconnaissances douteuses…"));
  const auto recognize = world.make_recognizer(audio, sampling.folder);
  int checked = 0;
  async::Loop loop(world.virtual_time);
  const auto result = loop.run(verify::verify_hits(
      out.hits, sampling.duration, sampling.spacing, recognize, [&emit, &checked](int done, int total) {
        // Keeps the latest total announced by the check; it stays 0 when no progress is reported,
        // as when nothing was doubtful.
        checked = total;
        emit(ordered_json{{"type", "progress"}, {"stage", "verification"}, {"done", done}, {"total", total}});
      }));
  out.hits = result.hits;
  out.verification = {{"done", true}, {"checked", checked}, {"stopped", result.stopped}};
  return out;
}

// The tracklist's entries as records, each with the places it can be found online when
// a search is at hand; a search that fails leaves its entry without sources.
std::vector<ordered_json> track_records(const std::vector<models::TrackEntry>& entries, const Emit& emit,
                                        const World& world) {
  // Built in the order of `entries`, one record each. The source search here and cut_clips later
  // rely on this, as they fill record i from entry i.
  std::vector<ordered_json> tracks;
  for (const auto& entry : entries) {
    ordered_json t = entry_form(entry);
    t["timestamp"] = base::timeutils::format_timestamp(static_cast<double>(entry.start));
    t["sources"] = ordered_json::array();
    tracks.push_back(std::move(t));
  }
  if (!world.find_sources) return tracks;
  emit(stage("sources", "Recherche des morceaux en ligne…"));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    try {
      for (const auto& source : world.find_sources(entries[i])) tracks[i]["sources"].push_back(source_form(source));
    } catch (const std::exception& e) {
      // One search that fails leaves that entry without sources, not the analysis unfinished.
      base::logging::get("analyzer")->warn("Sources introuvables pour « {} » : {}", entries[i].title, e.what());
    }
    // Outside the try, so progress reaches the total even when searches fail, and an exception
    // thrown by `emit` itself is not swallowed as a failed search.
    emit(ordered_json{{"type", "progress"},
                      {"stage", "sources"},
                      {"done", static_cast<int>(i + 1)},
                      {"total", static_cast<int>(entries.size())}});
  }
  return tracks;
}

// "recognised" counts the matches left after verification, so it can differ from the number of
// matching hits sent as events during recognition.
ordered_json stats_of(const Sampling& sampling, const Verified& verified, std::size_t entries, const Engines& engines) {
  const auto& hits = verified.hits;
  const std::size_t matches = static_cast<std::size_t>(std::count_if(hits.begin(), hits.end(),
                                                                     [](const auto& h) { return h.is_match(); }));
  ordered_json stats = ordered_json::object();
  stats["samples"] = sampling.samples.size();
  stats["recognised"] = matches;
  stats["entries"] = entries;
  stats["engines"] = engines.names();
  stats["spacing"] = sampling.spacing;
  stats["duration"] = sampling.duration;
  stats["verification"] = verified.verification;
  return stats;
}

// Each entry's clip cut into the mix's clip folder, several at once; a clip that cannot
// be cut leaves its entry without one rather than losing the analysis.
void cut_clips(const std::vector<models::TrackEntry>& entries, const std::filesystem::path& audio,
               const std::filesystem::path& clips, const World& world, std::vector<ordered_json>& tracks) {
  std::vector<std::string> names(entries.size());
  run_parallel(
      entries.size(), kCutWorkers,
      [&](std::size_t i) {
        char name[32];
        // Three digits at least, zero-padded: index 7 gives "007.m4a". Distinct entries need
        // distinct indexes, or their clips would overwrite each other.
        std::snprintf(name, sizeof name, "%03lld.m4a", static_cast<long long>(entries[i].index));
        try {
          cut_clip(world.run, audio, entries[i].start, clips / name);
          // Set only after a successful cut, so a failed one leaves an empty name. Each worker
          // writes its own element of a vector that never changes size, so no lock is needed.
          names[i] = name;
        } catch (const std::runtime_error& e) {
          base::logging::get("analyzer")->warn("Extrait {} impossible : {}", name, e.what());
        }
      },
      [](std::size_t) {});
  // Every record gets a "clip" member, empty when there is none. It is written after all workers
  // have stopped, so the JSON is touched by one thread only.
  for (std::size_t i = 0; i < entries.size(); ++i) tracks[i]["clip"] = names[i];
}

}  // namespace

void analyse(const Request& request, const Emit& emit, const library::Library& memory, const World& world) {
  models::MixMetadata meta = read_metadata(request, emit, world);
  // Checked before the scratch folder and the download, so a setup without any engine fails early
  // and cheaply.
  const Engines engines = open_engines(world);
  base::fsutil::ScratchDir work(kWorkFolderPrefix);
  const auto audio = download_mix(request, emit, world, work.path());
  const Sampling sampling = cut_samples(request, audio, work.path(), meta, emit, world);
  const Recognition recognition = recognise(sampling, engines, emit, world);
  const Verified verified = verify_doubtful(recognition, sampling, engines, audio, emit, world);

  emit(stage("tracklist", "Construction de la tracklist…"));
  const auto entries = tracklist::build_tracklist(verified.hits, sampling.spacing, meta.declared_tracks);
  std::vector<ordered_json> tracks = track_records(entries, emit, world);
  const std::string page = meta.webpage_url;
  // The address the page gives for itself is preferred, so different links leading to the same
  // page share one id, one lock and one stored record.
  const std::string mix_id = library::mix_id_for(page.empty() ? request.url : page);
  const ordered_json stats = stats_of(sampling, verified, entries.size(), engines);

  ordered_json record;
  {
    // The shared pointer must be kept in a variable, as the lock table holds only a weak one.
    // Declared before the guard, it is destroyed after it, so the mutex still exists when it is
    // unlocked.
    auto lock = mix_lock(mix_id);
    std::lock_guard guard(*lock);
    emit(stage("clips", "Découpage des extraits de la tracklist…"));
    cut_clips(entries, audio, memory.staging_clips(mix_id), world, tracks);
    // The previous record is read under the lock and before the save. An analysis that waited here
    // thus compares itself with the record just stored by the other, not with an older one.
    record = make_record(request, meta, sampling.spacing, tracks, stats, world.now_iso(), memory.get(mix_id));
    memory.save(record);
  }
  // Sent once the record is saved and the lock released, so a receiver of "done" can already find
  // the mix in the memory.
  emit(ordered_json{{"type", "done"}, {"mix_id", mix_id}, {"result", record}});
}

}  // namespace tessera::recognition::analyzer
