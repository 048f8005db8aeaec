/*
 * Names a piece of music from several listens to one audio file, then settles that name against
 * the one the file already carries. identify_file measures the duration, opens a scratch folder
 * and wraps the recogniser so that each listen takes its turn on a worker thread. It then drives
 * identify on a loop of its own, which asks for one offset after another and hands the matches to
 * vote. reconcile is a separate step working on plain strings, so the caller decides when to apply
 * it.
 */
#include "tessera/recognition/identify.hpp"

#include <algorithm>
#include <map>

#include "base/fsutil.hpp"
#include "tessera/cleaner/remix.hpp"
#include "tessera/mix/config.hpp"
#include "tessera/online/pacing.hpp"
#include "tessera/online/sources.hpp"
#include "tessera/recognition/tracklist.hpp"

namespace tessera::recognition::identify {
namespace {

// True when every word of b is in a. std::includes needs both ranges sorted in the same order, and
// an empty b counts as included, which is why same_piece tests for empty sets first.
bool includes(const sources::WordSet& a, const sources::WordSet& b) {
  return std::includes(a.begin(), a.end(), b.begin(), b.end());
}

bool share_words(const sources::WordSet& a, const sources::WordSet& b) {
  return std::any_of(a.begin(), a.end(), [&b](const std::string& w) { return b.count(w) > 0; });
}

}  // namespace

std::vector<std::int64_t> listen_offsets(std::int64_t duration) {
  // A 59 s file gets the single offset 0; a 61 s file gets 12, 21, 30, 39 and 48, the fractions
  // being cut off and not rounded.
  if (duration < kMinSecondsForSeveralListens) return {0};
  std::vector<std::int64_t> out;
  for (const double fraction : LISTEN_POSITIONS) {
    out.push_back(static_cast<std::int64_t>(static_cast<double>(duration) * fraction));
  }
  return out;
}

bool same_piece(const RecognitionHit& first, const RecognitionHit& second) {
  const auto a = sources::base_title_words(first.title);
  const auto b = sources::base_title_words(second.title);
  return !a.empty() && !b.empty() && (includes(a, b) || includes(b, a));
}

std::optional<std::pair<RecognitionHit, bool>> vote(const std::vector<RecognitionHit>& hits) {
  std::vector<std::vector<RecognitionHit>> groups;
  for (const auto& hit : hits) {
    // A hit is compared with the first member of each group only and joins the first group that
    // fits. Containment of words is not transitive, so the listening order can change the
    // grouping.
    auto it = std::find_if(groups.begin(), groups.end(), [&hit](const auto& g) { return same_piece(g.front(), hit); });
    if (it == groups.end()) {
      groups.push_back({hit});
    } else {
      it->push_back(hit);
    }
  }
  if (groups.empty()) return std::nullopt;
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // Sizes 2, 1, 1 give a winner and a lone hit wins too, but 2, 2, 1 or 1, 1 give nothing. The
  // sort above must come first, since only the two front groups are compared.
  if (groups.size() >= 2 && groups[0].size() == groups[1].size()) return std::nullopt;
  const auto& winners = groups.front();
  std::vector<RecognitionHit> candidates;
  for (const auto& hit : winners) {
    // Within the winning group, titles that parse as a remix push out the others even when they
    // are fewer: one remix hit among three leaves that hit as the sole candidate.
    if (remix::parse_remix(hit.title).is_remix) candidates.push_back(hit);
  }
  if (candidates.empty()) candidates = winners;
  std::size_t best = 0;
  long best_count = -1;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const long count = std::count_if(candidates.begin(), candidates.end(), [&](const RecognitionHit& other) {
      return tracklist::same_track(candidates[i], other);
    });
    // The strict comparison keeps the earliest candidate on equal counts, and the start at -1
    // makes the first one eligible whatever its count.
    if (count > best_count) {
      best = i;
      best_count = count;
    }
  }
  // Confirmation counts the whole winning group, so two listens that agree on the piece but not on
  // the version still confirm it.
  return std::make_pair(candidates[best], winners.size() >= 2);
}

async::Task<std::optional<Identification>> identify(verify::Recognize recognize, std::int64_t duration) {
  std::vector<RecognitionHit> hits;
  for (const auto offset : listen_offsets(duration)) {
    auto listening = recognize(offset, 1.0);
    RecognitionHit hit = co_await listening;
    // Listens without a match are dropped here, so they neither form a group nor weigh in a tie.
    if (hit.is_match()) hits.push_back(std::move(hit));
  }
  auto chosen = vote(hits);
  if (!chosen) co_return std::nullopt;
  const auto& [hit, confirmed] = *chosen;
  co_return Identification{hit.artist, hit.title, hit.engine, confirmed};
}

std::optional<Identification> identify_file(const std::filesystem::path& path, const World& world) {
  std::int64_t duration = 0;
  try {
    duration = sampler::probe_duration(path, world.run);
  } catch (const sampler::SamplingError&) {
    return std::nullopt;
  }
  // Declared before the recogniser and the loop, so the folder is destroyed after both and
  // outlasts every listen that works in it.
  base::fsutil::ScratchDir work(kWorkFolderPrefix);
  const verify::Recognize recognize = world.make_recognizer
                                          ? world.make_recognizer(path, work.path())
                                          : verify::shazam_recognizer(path, work.path(), world.run);
  const bool virtual_time = world.virtual_time;
  // Each listen waits its turn under the process-wide pacer on a worker thread, and runs
  // there on a loop of its own, so concurrent identifications space their requests.
  verify::Recognize paced_listen = [recognize, virtual_time](std::int64_t offset, double speed) {
    // Everything is captured by value because the job is handed to another thread; the inner loop
    // is created inside the paced call, so a listen runs to its end within its turn.
    std::function<RecognitionHit()> call = [recognize, virtual_time, offset, speed] {
      return pacing::paced("shazam", [&] {
        async::Loop inner(virtual_time);
        return inner.run(recognize(offset, speed));
      });
    };
    // The job is passed as a parameter and not captured: a coroutine keeps its parameters in its
    // own frame, whereas captures live in the lambda object, a temporary gone once this statement
    // ends.
    return [](std::function<RecognitionHit()> job) -> async::Task<RecognitionHit> {
      auto waiting = async::in_thread(std::move(job));
      co_return co_await waiting;
    }(std::move(call));
  };
  async::Loop loop(virtual_time);
  return loop.run(identify(paced_listen, std::max<std::int64_t>(duration, config::SAMPLE_LENGTH_SECONDS)));
}

Reconciled reconcile(const std::string& artist, const std::string& title, const std::string& heard_artist,
                     const std::string& heard_title) {
  const auto announced = remix::parse_remix(title);
  // The heard names win outright when the file's title announces no remix or when both titles name
  // the same version; the results further down are all marked doubtful.
  if (!announced.is_remix || sources::same_version(title, heard_title)) {
    return {heard_artist, heard_title, "identifié à l'écoute", false};
  }
  const std::string heard = heard_artist + " - " + heard_title;
  const auto base_words = sources::base_title_words(announced.base_title);
  auto known = base_words;
  for (const auto& w : sources::base_title_words(artist)) known.insert(w);
  const auto heard_title_words = sources::base_title_words(heard_title);
  const auto heard_artist_words = sources::base_title_words(heard_artist);
  // One common word is enough, and the file's title and artist words are pooled against both heard
  // names, so a file with artist and title swapped can still be related.
  const bool related = std::any_of(known.begin(), known.end(), [&](const std::string& w) {
    return heard_title_words.count(w) > 0 || heard_artist_words.count(w) > 0;
  });
  if (!related) {
    return {artist, title, "l'écoute reconnaît « " + heard + " », sans rapport avec le nom : à vérifier", true};
  }
  const std::string note =
      "« " + announced.remix_label + " » gardé du nom de fichier : l'écoute reconnaît « " + heard + " »";
  // The base titles share a word, so the file's whole title stays, and the heard artist only fills
  // an empty one.
  if (share_words(base_words, heard_title_words)) {
    return {artist.empty() ? heard_artist : artist, title, note, true};
  }
  // Reached when the names are related but the titles share no word. The heard title loses its own
  // remix label and takes the file's: heard base "Moonlight" with announced label "X Remix" gives
  // "Moonlight (X Remix)". A heard title without a base is used whole.
  const auto heard_base = remix::parse_remix(heard_title).base_title;
  const std::string new_title = (heard_base.empty() ? heard_title : heard_base) + " (" + announced.remix_label + ")";
  return {heard_artist, new_title, note, true};
}

}  // namespace tessera::recognition::identify
