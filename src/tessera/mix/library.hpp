// The memory of past mix analyses: one folder per analysed mix under the memory root,
// named by the mix id, holding the analysis record ("analysis.json") and the audio clips
// cut from the mix ("clips", with "clips.new" while a new set is staged). The mix
// analysis names each analysis with mix_id_for, stages clips with staging_clips and
// stores the record with save; its routes reuse (find_by_url), list, show, delete and
// clear analyses and serve clips from clip_dir. The web application holds the one
// process-wide Library over default_library_dir().
// A Library holds nothing but its root: every call works on the disk, and what one call
// writes the next one reads. Records are JSON objects built by the mix analysis; only
// "id", "url", "webpage_url", "analyzed_at", "meta" and "tracks" are looked at here.
// Thread-safety: no lock. Readers see the old or the new analysis.json, never a partial
// one, because a record reaches its name by one rename. The clip swap is two steps, so a
// clip request between them finds no clip folder; two saves of one mix at once, or a
// deletion during a save, are not coordinated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::library {

// Layout of a mix folder.
inline constexpr std::string_view kAnalysisFile = "analysis.json";
inline constexpr std::string_view kTempSuffix = ".tmp";  // analysis.json.tmp while saving
inline constexpr std::string_view kClipsDir = "clips";
inline constexpr std::string_view kStagingClipsDir = "clips.new";
// A mix id is exactly this many characters from 0-9 and a-f, so it is always one folder
// name and never reaches outside the root.
inline constexpr std::size_t kMixIdLength = 16;

// A mix id that is not 16 lower-case hexadecimal digits. The message is
// "Identifiant de mix invalide : 'xyz'", the id quoted as Python's repr would.
struct MixIdError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The memory root by default: the folder "library" in the application-support folder.
// Computed from the environment at each call; nothing is created.
std::filesystem::path default_library_dir();

// The mix id of an address: the first 16 lower-case hex digits of the SHA-256 of its
// UTF-8 bytes, once Unicode white space is removed at both ends. Letter case, scheme,
// query and fragment all count.
std::string mix_id_for(std::string_view url);

// The history line of one record: "id", "url", "analyzed_at", then "title", "uploader",
// "thumbnail" and "duration_display" from its "meta", and "track_count" (elements of
// "tracks"). A missing member gives the empty text, a present one is copied as it is
// (null included); a "meta" that is missing, null or not an object counts as empty; a
// "tracks" that is missing or not an array counts 0.
nlohmann::ordered_json summary(const nlohmann::ordered_json& record);

class Library {
 public:
  // A memory over `root`; creates and tests nothing.
  explicit Library(std::filesystem::path root = default_library_dir());

  const std::filesystem::path& root() const { return root_; }

  // The mix folder's "clips". Throws MixIdError for an invalid id; creates nothing.
  std::filesystem::path clip_dir(std::string_view mix_id) const;

  // Empties (or creates, with every missing parent) the mix folder's "clips.new" and
  // gives it; the next save of that mix moves it into place as "clips". Throws
  // MixIdError for an invalid id, std::system_error when the folder cannot be made
  // afresh.
  std::filesystem::path staging_clips(std::string_view mix_id) const;

  // Stores `record` as the mix folder's analysis.json (one line of JSON, members in the
  // record's order, ", " and ": ", non-ASCII as itself, no final line end) by writing
  // analysis.json.tmp and renaming it over the old file, then swaps staged clips in.
  // Without staged clips the current "clips" stays. Throws std::invalid_argument when
  // the record has no text "id", MixIdError for an invalid id (nothing is written in
  // either case), std::system_error when a folder, the temporary file or a rename fails
  // (a temporary file is then left behind).
  void save(const nlohmann::ordered_json& record) const;

  // The stored record of one mix, or nothing: for an invalid id (silently) and for a
  // missing or unreadable analysis (with a warning).
  std::optional<nlohmann::ordered_json> get(std::string_view mix_id) const;

  // The first stored record whose "url" or "webpage_url" equals `url` with white space
  // removed at both ends (letter case counts), in the order the file system lists the
  // mix folders; nothing when none does.
  std::optional<nlohmann::ordered_json> find_by_url(std::string_view url) const;

  // The summaries of every readable record, newest "analyzed_at" first (code-point
  // order; a missing or non-text value counts as the empty text); ties keep the order
  // the file system lists the mix folders.
  std::vector<nlohmann::ordered_json> list() const;

  // Removes one mix folder with everything in it; false for an invalid id or a missing
  // folder. Throws std::system_error when the removal fails (part may remain).
  bool remove(std::string_view mix_id) const;

  // Removes the memory root with everything in it, if it exists; the next save or
  // staging creates it again. Throws std::system_error on failure.
  void clear() const;

  // Bytes of every regular file at any depth under the root (0 without a root).
  // Entries that cannot be examined are skipped; never throws for them.
  std::uint64_t size_bytes() const;

 private:
  // Root / id, after validating the id (MixIdError otherwise).
  std::filesystem::path mix_dir(std::string_view mix_id) const;
  // The parsed analysis.json of a mix folder when it is a JSON object. A file that
  // cannot be read, is not UTF-8 or not JSON is logged as a warning and gives nothing;
  // any other JSON value gives nothing silently.
  std::optional<nlohmann::ordered_json> read(const std::filesystem::path& mix_dir) const;
  // Every readable record, in the order the file system lists the root's folders.
  std::vector<nlohmann::ordered_json> records() const;

  std::filesystem::path root_;
};

}  // namespace tessera::library
