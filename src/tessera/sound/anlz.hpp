// What rekordbox has already analysed, read from its share folder: where a track's analysis
// files lie, the phrase structure in its .EXT file (intro and outro lengths, first chorus),
// the sound fingerprint in its .3EX file, and the sound-similarity index over the whole
// collection (similarity, nearest neighbours, sound twins) with its disk cache.
// Callers: the desktop shell and the set studio (a track's .DAT file), the collection
// manager (structures, vocal shares), the rekordbox web API and the Quernfold export (they
// build the index), the filing, the enrichment jobs and the advisor (they query it).
// rekordbox's files are only read: a missing, unreadable or damaged analysis file gives an
// absent result, never a message.
// Thread-safety: no shared mutable state. An index is read-only once built and may be
// queried from any number of threads; build_index takes no lock (its callers serialise
// rebuilds of the index they share).
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/fsutil.hpp"
#include "base/ordered_map.hpp"

namespace tessera::anlz {

// ---------------------------------------------------------------------------
// Where the analysis files lie

// rekordbox's local share folder: the one of the installation in use
// (rekordbox::INSTALLATION().share: ~/Library/Pioneer/rekordbox/share on macOS, the share
// folder beside master.db of a Wine prefix or a pinned library), fixed at the first call.
const std::filesystem::path& SHARE_ROOT();

// The path of a track's analysis file: `analysis_data_path` as rekordbox stores it (relative
// to the share folder, with a leading "/"), every leading "/" removed, joined under `root`,
// with the suffix of its last component (from its last ".") replaced by `suffix` (".DAT",
// ".EXT", ".3EX"), or `suffix` appended when it has none. An empty stored path names `root`
// itself with the suffix. Lexical only: nothing is read and the path need not exist.
std::filesystem::path anlz_path(std::string_view analysis_data_path, std::string_view suffix,
                                const std::filesystem::path& root = SHARE_ROOT());

// anlz_path resolved (symbolic links and ".." taken out) when it lies inside the equally
// resolved `root` and names a regular file; absent otherwise, so that a stored path such as
// "/../../.ssh/id" never leads a reader outside the share folder.
std::optional<std::filesystem::path> analysis_file(std::string_view analysis_data_path, std::string_view suffix,
                                                   const std::filesystem::path& root = SHARE_ROOT());

// ---------------------------------------------------------------------------
// Phrase structure

// The mood numbers of a phrase section and their names.
inline const std::map<int, std::string> MOODS{{1, "fort"}, {2, "moyen"}, {3, "calme"}};

struct Phrase {
  std::string kind;          // "intro", "couplet", "refrain"... or "phrase N" for an unknown kind N
  std::int64_t beat = 0;     // where it starts (beats count from 1)
  std::int64_t end_beat = 0; // the next phrase's beat, or the section's end beat for the last one
  bool operator==(const Phrase&) const = default;
};

struct Structure {
  std::string mood;  // a name of MOODS
  std::vector<Phrase> phrases;  // in stored order
  std::int64_t end_beat = 0;

  // The first phrase's length when it is an "intro", else 0. Not clamped.
  std::int64_t intro_beats() const;
  // end_beat minus the last phrase's beat when that phrase is an "outro", else 0. Not clamped.
  std::int64_t outro_beats() const;
  // The beat of the first "refrain" in stored order, 0 when there is none.
  std::int64_t first_chorus_beat() const;
  bool operator==(const Structure&) const = default;
};

// The phrase structure in the bytes of an analysis file: the section at the first "PSSI"
// in `data`, read as stored when its mood is 1 to 3, else unmasked first (the form rekordbox
// 6 exports for devices; a masked section's entries must lie inside its stated length).
// Absent when there is none, its header is cut short, its mood, entry size or entry count
// is out of bounds, or not one entry lies inside `data`. Entries cut short by the end of
// the data end the list. Never throws for any input.
std::optional<Structure> parse_pssi(std::string_view data);

// parse_pssi of the whole file at `ext_path`; absent when it cannot be read.
std::optional<Structure> read_structure(const std::filesystem::path& ext_path);

// The duration of `beats` beats at `bpm`, in seconds to the nearest tenth (an exact half
// to the even digit); 0.0 when `bpm` is 0.
double seconds_of(std::int64_t beats, double bpm);

// Where a phrase of a structure lies for the web page.
struct PhraseSpan {
  std::string kind;
  double start = 0.0;     // seconds_of the beats before it
  std::int64_t bars = 0;  // its length in whole bars, floored (-3 beats give -1)
  bool operator==(const PhraseSpan&) const = default;
};

// The positions of a structure in beats, seconds and bars for the web page.
struct StructureSummary {
  std::string mood;
  std::int64_t intro_beats = 0;
  double intro_seconds = 0.0;
  std::int64_t intro_bars = 0;
  std::int64_t outro_beats = 0;
  double outro_seconds = 0.0;
  std::int64_t outro_bars = 0;
  std::optional<double> first_chorus_seconds{};  // seconds_of the beats before it; none without a chorus
  std::vector<PhraseSpan> phrases{};              // in stored order
  bool operator==(const StructureSummary&) const = default;
};

// The summary of `structure` at `bpm`: the intro and outro as the structure gives them, in
// beats, seconds_of and whole bars (floored), the first chorus and each phrase from the
// beat before it.
StructureSummary summarize(const Structure& structure, double bpm);

// The structure as one line of JSON: {"mood": ..., "end_beat": ..., "phrases": [[kind,
// beat, end_beat], ...]}, non-ASCII written as itself, no final line end.
std::string dump_structure(const Structure& structure);

// ---------------------------------------------------------------------------
// Sound fingerprints

inline constexpr int EMBEDDING_DIM = 64;
inline constexpr double TWIN_SIMILARITY = 0.995;

// Rows of EMBEDDING_DIM 32-bit floats, stored row after row.
using Matrix = Eigen::Matrix<float, Eigen::Dynamic, EMBEDDING_DIM, Eigen::RowMajor>;
using Vector = std::array<float, EMBEDDING_DIM>;

struct Fingerprint {
  Vector vector{};           // of length 1, or all zeros when the stored vector was
  double vocal = 0.0;        // the vocal share as stored, a fraction; 0.0 when none
  double seconds = 0.0;      // the duration; 0.0 when none
  Matrix segments = Matrix(0, EMBEDDING_DIM);  // the stored segment vectors, not normalised
};

// A fingerprint that decodes but holds values that cannot be taken as numbers (in "d6" or
// "d5", a "d5" whose count is not a multiple of 64, a "d12" or "d4" that is no real).
struct FingerprintError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The fingerprint in the bytes of a .3EX file: one MessagePack map, nothing after it, whose
// "embedding" map holds "d6" (64 numbers), and optionally "d5", "d12" and "d4". Absent when
// the bytes do not decode (also invalid UTF-8 in any text, or sizes the bytes cannot hold)
// or "d6" is not an array of exactly 64 entries. Throws FingerprintError as described above.
std::optional<Fingerprint> parse_fingerprint(std::string_view bytes);
// parse_fingerprint of the whole file at `path_3ex`; absent when it cannot be read.
std::optional<Fingerprint> read_fingerprint(const std::filesystem::path& path_3ex);

// ---------------------------------------------------------------------------
// The sound index

struct Twin {
  std::string first;   // the id of the lower row
  std::string second;
  double score = 0.0;
  bool operator==(const Twin&) const = default;
};

// One unit vector per track with its vocal share and duration. Scores are dot products of
// the vectors computed in 32-bit floats: about 1 for one recording, 0 with a zero vector.
// The most ids (with their count) whose neighbours an index keeps; past it, what was kept
// is dropped and keeping starts again.
inline constexpr std::size_t REMEMBERED_NEIGHBOURS = 4096;

class SoundIndex {
 public:
  // Keeps what it is given without checking it; `vectors` has one row per id. When an id
  // occurs twice its later row is the one found by id.
  SoundIndex(std::vector<std::string> ids, Matrix vectors, base::OrderedMap<double> vocal, base::OrderedMap<double> seconds);

  const std::vector<std::string>& ids() const { return ids_; }
  const std::unordered_map<std::string, std::size_t>& position() const { return position_; }
  const Matrix& vectors() const { return vectors_; }
  const base::OrderedMap<double>& vocal() const { return vocal_; }
  const base::OrderedMap<double>& seconds() const { return seconds_; }

  std::size_t size() const { return ids_.size(); }
  bool contains(std::string_view track_id) const;

  // The score of two tracks; absent when either is not in the index.
  std::optional<double> similarity(std::string_view first, std::string_view second) const;

  // The `count` tracks that sound most like `track_id`, best first, never itself; only
  // tracks of `*among` when it is given (an empty set gives none). Empty for an unknown id.
  // Equal scores come in no defined order.
  std::vector<std::pair<std::string, double>> neighbours(std::string_view track_id, std::size_t count = 20,
                                                         const std::unordered_set<std::string>* among = nullptr) const;

  // neighbours(id, count) of each of `track_ids`, in their order: the same tracks, scores
  // and order, equal scores included, as one call per id gives. The vectors are read once
  // per small group of ids instead of once per id, so a page of rows costs about one scan;
  // and the index keeps what it found for the last REMEMBERED_NEIGHBOURS ids and counts
  // asked, which are answered again without a scan (a page asked again). Thread-safe.
  std::vector<std::vector<std::pair<std::string, double>>> neighbours_of_each(const std::vector<std::string>& track_ids,
                                                                              std::size_t count = 20) const;

  // Every pair of tracks scoring at least `threshold` (compared in 32-bit) whose durations
  // differ by at most `max_seconds_gap` (0 for a track without one), best first; equal
  // scores by lower row, then higher row. Rows are taken in order of duration and only
  // rows within the gap of each other are scored, block by block (never the square
  // matrix), shared out among tache::coeurs() worker threads that end before it returns.
  std::vector<Twin> twins(double threshold = TWIN_SIMILARITY, double max_seconds_gap = 3.0) const;

 private:
  // The `count` best rows of `scores` (one per row of the index) for the row of
  // `track_id`, as neighbours describes them.
  std::vector<std::pair<std::string, double>> best_of(const float* scores, std::string_view track_id, std::size_t count,
                                                      const std::unordered_set<std::string>* among) const;
  // neighbours_of_each without the kept ones.
  std::vector<std::vector<std::pair<std::string, double>>> scan_neighbours(const std::vector<std::string>& track_ids,
                                                                           std::size_t count) const;

  // The neighbours found, by id and count; shared by the copies of an index, which are the
  // same index.
  struct Remembered {
    std::mutex lock;
    std::map<std::pair<std::string, std::size_t>, std::vector<std::pair<std::string, double>>> found;
  };
  std::shared_ptr<Remembered> remembered_ = std::make_shared<Remembered>();

  std::vector<std::string> ids_;
  std::unordered_map<std::string, std::size_t> position_;
  Matrix vectors_;
  base::OrderedMap<double> vocal_;
  base::OrderedMap<double> seconds_;
};

// ---------------------------------------------------------------------------
// Building the index, with its cache

// The index of every track of `analysis_paths` (track id -> stored analysis path, in the
// map's order) whose .3EX file under `root` (named by anlz_path) yields a fingerprint.
// With a `cache` (an .npz archive, "empreintes-sonores.npz" for the application), a track
// whose file has the modification time stored there takes its cached row instead of being
// decoded; the archive is then rewritten whole through a temporary sibling and a rename,
// with the rows of the returned index. A missing, damaged or incomplete cache is ignored
// whole and a cache that cannot be written is left as it was: neither is reported.
// A stored path that climbs out of `root` (".."), an unreadable or malformed fingerprint,
// even one whose values cannot be converted, leaves that one track out (logged); the build
// goes on. Never throws for the content of the files.
SoundIndex build_index(const base::OrderedMap<std::string>& analysis_paths, const std::filesystem::path& root = SHARE_ROOT(),
                       const std::optional<std::filesystem::path>& cache = std::nullopt,
                       base::fsutil::FileOps& ops = base::fsutil::real_ops());

}  // namespace tessera::anlz
