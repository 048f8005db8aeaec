// New tracks from audio files: imports audio files that are not yet in the rekordbox
// collection as new djmdContent rows (not analysed), with the artist and genre rows they
// name, a link to a known key, and one entry at the end of a destination playlist. One
// call is one verified batch of the kind "ajout-morceaux". The audio facts (length, bit
// rate, sample rate, bit depth) are measured from the file itself; the tags come from the
// request.
// Callers: the intake of new tracks. Thread-safety: no state; the plan runs on the
// caller's thread inside the batch engine's lock and exclusive transaction.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/rbops/rbops.hpp"
#include "tessera/rekordbox/installation.hpp"

namespace tessera::rbadd {

using nlohmann::ordered_json;
using rbops::Target;
using rbtx::Tx;

inline constexpr std::int64_t FIRST_ADDS = 1;  // default limit of items per batch
inline constexpr std::string_view kAddUnit = "morceaux";

// Accepted extensions (compared in lower case) and the djmdContent.FileType they give.
inline constexpr std::array<std::pair<std::string_view, std::int64_t>, 6> FILE_TYPES{{
    {".mp3", 1}, {".m4a", 4}, {".flac", 5}, {".wav", 11}, {".aiff", 12}, {".aif", 12}}};

inline constexpr std::int64_t kDefaultBitDepth = 16;  // written when neither file nor item gives one

inline constexpr std::string_view kPathRefusal = "Chemin de fichier absent ou relatif.";
inline constexpr std::string_view kFormatRefusalPrefix = "Format non pris en charge : ";
inline constexpr std::string_view kMissingFileRefusal = "Fichier introuvable sur le disque.";
inline constexpr std::string_view kNotAudioRefusal =
    "Fichier illisible comme audio : son format ne correspond pas à son extension, ou il est abîmé.";
inline constexpr std::string_view kPlaylistRefusal = "Playlist de destination manquante.";
inline constexpr std::string_view kTitleRefusal = "Titre vide.";
inline constexpr std::string_view kNumberRefusalPrefix = "Valeur numérique illisible : ";

inline constexpr std::string_view kDuplicateReason = "Déjà dans la collection.";
inline constexpr std::string_view kFolderReason = "La destination est un dossier, pas une playlist.";
inline constexpr std::string_view kNoDeviceMismatch = "La base ne dit pas quel appareil elle est (djmdProperty).";
inline constexpr std::string_view kTrackCheckFailed = "Une fiche de morceau n'a pas l'état attendu.";
inline constexpr std::string_view kEntryCheckFailed = "Un morceau ajouté n'est pas exactement une fois dans sa playlist.";
inline constexpr std::string_view kPathCheckFailed = "Le même fichier aurait deux fiches.";
inline constexpr std::string_view kUnreadableInBatch = "Le fichier n'est plus lisible : ";

// What the file itself says about its sound. Zero: the format does not tell.
struct AudioFacts {
  std::int64_t seconds = 0;
  std::int64_t bitrate = 0;      // kbit/s
  std::int64_t sample_rate = 0;  // Hz
  std::int64_t bit_depth = 0;    // bits per sample
};
// Reads an audio file's facts; none when the file cannot be read as audio of the format
// its extension names. The seam through which tests replace the decoder.
using AudioProbe = std::function<std::optional<AudioFacts>(const std::filesystem::path&)>;
// The real probe, through TagLib: none for a file TagLib cannot open by its extension,
// without audio properties, or without a sample rate.
std::optional<AudioFacts> probe_audio(const std::filesystem::path& file);

struct AddOptions {
  std::int64_t limit = FIRST_ADDS;
  bool confirm_large = false;
  AudioProbe probe = probe_audio;
};

// The FileType of the extension (any case), or none.
std::optional<std::int64_t> file_type(std::string_view extension);
// The extension of the path's last component from its last dot (kept as written), when
// that dot is neither its first nor its last character; "" otherwise.
std::string extension_of(std::string_view path);

// The refusal text of one item, or none: path absent or relative, extension not accepted,
// not an existing regular file, not readable as audio by `probe`, no destination playlist,
// empty title, a numeric value that cannot be read. Reads the file system, not the library.
std::optional<std::string> add_refusal(const ordered_json& item, const AudioProbe& probe = probe_audio);

// The djmdKey ScaleName tried first for a key text (a Camelot code gives its name,
// anything else itself), then its enharmonic alternative when it has one.
std::vector<std::string> key_names(std::string_view key);

namespace detail {
// The closing check on the committed copy, each added path compared in the form `place`
// stores it (rekordbox::stored_path). Throws Mismatch with kTrackCheckFailed,
// kEntryCheckFailed or kPathCheckFailed.
void check_adds(sql::Database& connection, const rbbatch::Outcome& outcome,
                const rekordbox::Installation& place = {});
}  // namespace detail

// Adds the items (objects with "path", "playlist_id", "title" and optional "artist",
// "genre", "key", "bpm", "seconds", "bitrate", "bit_depth", "sample_rate", "comment",
// "year") as one batch. "path" is a file here; FolderPath holds it in the form of the
// target library's installation (drive letters for a Wine library), while "appliques"
// keeps the file's own path. Refuses before the batch (WriteRefused): the first add_refusal
// text, then the ceilings (unit "morceaux", MAX_LINES) and check_large. Returns
// {"appliques", "sautes", "crees", "sauvegarde", "journal"}; throws what rbbatch::run
// throws (a library without djmdProperty identity ends the batch with kNoDeviceMismatch).
ordered_json add_tracks(const ordered_json& items, const AddOptions& options = {}, const Target& target = {});

}  // namespace tessera::rbadd
