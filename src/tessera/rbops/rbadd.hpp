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

// A number of an item as the request gave it: none, its value, or a member that could not
// be read as a number (refused in its turn).
template <class T>
struct Reading {
  std::optional<T> value{};
  bool readable = true;
};

// One file to import. `path` is a file here, "" when the request gave none as a text;
// the texts are as the request gave them ("" for none). Whole numbers of 0 are none.
struct AddItem {
  std::string path;
  std::string playlist_id;
  std::string title;
  std::string artist{};
  std::string genre{};
  std::string key{};
  std::string comment{};
  Reading<double> bpm{};
  Reading<std::int64_t> seconds{};
  Reading<std::int64_t> bitrate{};
  Reading<std::int64_t> bit_depth{};
  Reading<std::int64_t> sample_rate{};
  Reading<std::int64_t> year{};
};

// One file to import as a JSON record gives it (the edit route's request, an intake
// ledger's entry) {"path", "playlist_id", "title", "artist"?, "genre"?, "key"?, "comment"?,
// "bpm"?, "seconds"?, "bitrate"?, "bit_depth"?, "sample_rate"?, "year"?}: "path" and
// "playlist_id" only as texts; the other texts missing or null read "", other kinds their
// JSON text; "bpm" a number or a decimal text, the others a number (its fraction dropped)
// or a whole number's text, missing, null, blank or 0 being none; a number that cannot be
// read stays unreadable. A record that is no object gives an empty item. Never throws.
AddItem item_of(const nlohmann::ordered_json& record);

// The refusal text of one item, or none: path absent or relative, extension not accepted,
// not an existing regular file, no destination playlist, empty title, a numeric value that
// cannot be read (bpm, seconds, bitrate, bit_depth, sample_rate, year in this order), not
// readable as audio by `probe`. Reads the file system, not the library.
std::optional<std::string> add_refusal(const AddItem& item, const AudioProbe& probe = probe_audio);

// The djmdKey ScaleName tried first for a key text (a Camelot code gives its name,
// anything else itself), then its enharmonic alternative when it has one.
std::vector<std::string> key_names(std::string_view key);

// A track added: the file's own path, the new row's id, its playlist (id and name) and the
// item's title as given.
struct Added {
  std::string path;
  std::string track_id;
  std::string playlist_id;
  std::string playlist;
  std::string title;
  bool operator==(const Added&) const = default;
};
// An item left out: its path and title as given, and why.
struct AddSkipped {
  std::string path;
  std::string title;
  std::string reason;
  bool operator==(const AddSkipped&) const = default;
};
// A named row the batch created: its table (djmdArtist or djmdGenre) and name.
struct CreatedName {
  std::string table;
  std::string name;
  bool operator==(const CreatedName&) const = default;
};
struct AddResult {
  std::vector<Added> applied;
  std::vector<AddSkipped> skipped;
  std::vector<CreatedName> created;  // in the order the batch made them
  std::string backup;
  std::string journal;
};

namespace detail {
// The closing check on the committed copy, each added path compared in the form `place`
// stores it (rekordbox::stored_path). Throws Mismatch with kTrackCheckFailed,
// kEntryCheckFailed or kPathCheckFailed.
void check_adds(base::sql::Database& connection, const std::vector<Added>& added, const rekordbox::Installation& place = {});
}  // namespace detail

// Adds the items as one batch. `path` is a file here; FolderPath holds it in the form of
// the target library's installation (drive letters for a Wine library), while the result
// keeps the file's own path. Refuses before the batch (WriteRefused): the first add_refusal
// text, then the ceilings (unit "morceaux", MAX_LINES) and check_large, then a file that
// rekordbox of a Wine library could not open (rekordbox::unreachable_text). Throws what
// rbbatch::run throws (a library without djmdProperty identity ends the batch with
// kNoDeviceMismatch).
AddResult add_tracks(const std::vector<AddItem>& items, const AddOptions& options = {}, const Target& target = {});

}  // namespace tessera::rbadd
