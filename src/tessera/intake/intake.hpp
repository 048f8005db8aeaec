// intake (new tracks): the choice of the audio files a scan describes, the audio files of
// a folder that the collection does not know yet, the audio facts of one file, and the
// target playlists proposed for a track that rekordbox does not hold yet.
// Uses the filing folders and known paths (tessera/filing), the tag layer's audio suffixes
// (tessera/tags), the metadata suggestion of the collection and the key relations
// (tessera/sets), the filing corrections (tessera/filing). Called by the intake routes and
// their scan workers.
// Thread-safety: every function here keeps no state; audio_info and proposer_playlists
// run on several worker threads at once, each on its own file and row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/intake/row.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::intake {

// The most files one scan describes, unknown files listed, and rows of one filing request.
inline constexpr std::size_t MAX_FILES = 300;

// A key text accepted from the tags: a Camelot code or a note name, case ignored.
inline constexpr std::string_view KEY_RE = R"(^(?:\d{1,2}[AB]|[A-G][#b]?m?(?:in|aj)?)$)";
// Whether `key` is accepted by KEY_RE.
bool is_key_text(std::string_view key);

// The audio files a scan is to describe: the regular audio files directly in `folder`
// (a leading "~" expanded; missing or not a folder adds nothing), sorted by path, then
// each audio file of `paths` in order ("~" expanded) not already chosen; at most
// MAX_FILES. Throws filesystem_error when the folder exists but cannot be listed.
std::vector<std::filesystem::path> candidate_files(const std::vector<std::string>& paths,
                                                   const std::optional<std::string>& folder);

// The regular audio files directly in `folder` (used as given) that the collection does
// not know, sorted by path; empty when `folder` is not a folder. Throws filesystem_error
// when it cannot be listed.
std::vector<std::filesystem::path> unknown_in(const std::filesystem::path& folder, const rekordbox::Library& library);

// What the audio of a file says: zeros for whatever cannot be read.
struct AudioFacts {
  std::int64_t seconds = 0;      // whole seconds
  std::int64_t bitrate = 0;      // kbit/s
  std::int64_t sample_rate = 0;  // Hz
  double bpm = 0.0;              // the tempo its tags give
  bool operator==(const AudioFacts&) const = default;
};

// The audio facts of one file. Never throws for an unreadable file.
AudioFacts audio_info(const std::filesystem::path& path);

// The probe track standing for an intake row: id "new:<path>", and the row's title,
// artist, genre, bpm, energy, year and key.
playlists::Track sonde(const Row& row);

// The target playlists proposed for an intake row, best first: one per metadata
// suggestion (with its folder, its neighbours and two-decimal share), reshaped by the past
// filing corrections read from `corrections` (the stored ones by default), and only
// those in `targets` kept. Throws what reading a correction's track throws.
std::vector<Suggestion> proposer_playlists(const Row& row, const rekordbox::Library& library,
                                           const std::set<std::string>& targets,
                                           const std::optional<std::filesystem::path>& corrections = std::nullopt);

}  // namespace tessera::intake
