// Identification of one audio file by listening: up to five listens through Shazam at fixed
// fractions of its length, grouped by piece and voted on, and the reconciliation of the
// heard names with the names the file carries (a remix label the listening missed is kept).
// Callers: the cleaner's identification route (and the intake's), on an HTTP request
// thread that identify_file blocks until the end.
// Thread-safety: identify_file holds no state between calls; each listen runs on a worker
// thread under the process-wide "shazam" pacer, which spaces the requests of concurrent
// identifications. vote, same_piece and reconcile are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessera/mix/models.hpp"
#include "tessera/recognition/async.hpp"
#include "tessera/recognition/sampler.hpp"
#include "tessera/recognition/verify.hpp"

namespace tessera::recognition::identify {

using models::RecognitionHit;

inline constexpr double LISTEN_POSITIONS[] = {0.2, 0.35, 0.5, 0.65, 0.8};
inline constexpr std::int64_t kMinSecondsForSeveralListens = 60;
inline constexpr std::string_view kWorkFolderPrefix = "tessera_identify_";

struct Identification {
  std::string artist;
  std::string title;
  std::string engine;
  bool confirmed = false;

  bool operator==(const Identification&) const = default;
};

// 0 alone below 60 s, else duration x each position, truncated.
std::vector<std::int64_t> listen_offsets(std::int64_t duration);

// Both titles have base words and one set holds the other.
bool same_piece(const RecognitionHit& first, const RecognitionHit& second);

// The chosen hit of the matching hits (in listening order) and whether at least two agree;
// nothing without hits or when the two largest groups tie.
std::optional<std::pair<RecognitionHit, bool>> vote(const std::vector<RecognitionHit>& hits);

// Listens at every offset in turn at normal speed and votes over the matches.
async::Task<std::optional<Identification>> identify(verify::Recognize recognize, std::int64_t duration);

// How identify_file meets the world; tests give a fake recogniser and a virtual clock.
struct World {
  sampler::Runner run = sampler::real_runner();
  // The recogniser of one file and work folder (verify::shazam_recognizer by default).
  std::function<verify::Recognize(const std::filesystem::path&, const std::filesystem::path&)> make_recognizer;
  bool virtual_time = false;
};

// The identification of the file at `path`, or nothing when its duration cannot be read,
// nothing matched or the listens disagree. Works in a fresh folder named with
// kWorkFolderPrefix, removed on every way out. RecognitionUnavailable from a listen and
// ShazamUnavailable pass to the caller.
std::optional<Identification> identify_file(const std::filesystem::path& path, const World& world = {});

struct Reconciled {
  std::string artist;
  std::string title;
  std::string note;
  bool doubtful = false;

  bool operator==(const Reconciled&) const = default;
};

// The names to propose for a file named (artist, title) that was heard as (heard_artist,
// heard_title): the heard names, unless the file's title announces a remix that the heard
// title does not name; then the file's names stay, or the heard title takes the file's
// remix label, with a French note and marked doubtful.
Reconciled reconcile(const std::string& artist, const std::string& title, const std::string& heard_artist,
                     const std::string& heard_title);

}  // namespace tessera::recognition::identify
