// Tags inside the user's audio files: the seven text fields the whole system reads and
// writes (ID3 frames of MP3, AIFF and WAV files, MP4 items of M4A files, Vorbis comments of
// FLAC, Ogg Vorbis and Ogg Opus files), Mixed In Key's marks, advertising-tag stripping,
// front covers, the cleaner's folder and file scans, and its batch rename and retag with
// the undo journal "cleaner-journal.json".
// Called by the cleaner routes, the intake of new tracks, the enrichment jobs, the energy
// estimation (comment marks) and every module that needs a file's artist and title.
// Every change to a file is made on a temporary copy in the same folder, read back, then
// renamed over the original: a failed save leaves the user's file as it was.
// Thread-safety: tag operations keep no state and may run on several threads for different
// files; two writes to one file at once are not coordinated. Runs against one undo journal
// (apply_changes, undo_last) are serialised by an in-process lock and a file lock on the
// sibling "<journal>.lock", so concurrent runs, in one process or several, never lose a batch.
#pragma once

#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/leftovers.hpp"
#include "base/ordered_map.hpp"

namespace tessera::tagfiles {

// ---------------------------------------------------------------------------------------
// Field model

// The seven tag fields, in the order of every field map this module returns.
inline constexpr std::array<std::string_view, 7> FIELDS = {"artist", "title", "album", "year",
                                                           "genre",  "label", "comment"};

// Field name to text. Reads hold the seven names of FIELDS in order; write requests may hold
// any subset (a field left out is not touched, a name outside FIELDS is ignored).
using Fields = base::OrderedMap<std::string>;

// The error of every tag operation: one French message for the user. When it stands for a
// failure of the tag library or of the system, that failure is kept as its cause.
class TagError : public std::runtime_error {
 public:
  explicit TagError(const std::string& message, std::exception_ptr cause = nullptr);
  // The underlying failure, or null.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Mixed In Key's marks: the energy level (0 when the file gives none) and the key ("" when
// none), read from the ID3 frames "TXXX:EnergyLevel" and "TKEY".
struct DjMarks {
  int energy = 0;
  std::string key;
  bool operator==(const DjMarks&) const = default;
};

// The seven fields of the file, each trimmed of Unicode white space; a file without tag
// gives seven empty texts. The ID3 comment is the first COMM frame that is not one of those
// iTunes keeps its own data in ("iTunNORM", "iTunSMPB", "iTunPGAP", "iTunes_CDDB_*").
// Throws TagError "Fichier illisible : ..." when the file cannot be opened or is not a
// regular file (a FIFO or device is never opened), "Format audio non pris en charge." when
// its format is not recognised.
Fields read_fields(const std::filesystem::path& path);

// Writes the given fields (values trimmed; an empty value removes the field), keeping an
// ID3 tag's version 2.4 only when it was 2.4 and held frames (else 2.3); iTunes' own COMM
// frames stay. The file is saved even when no field was kept. Throws TagError as read_fields
// when it cannot be opened, then "Écriture impossible : ..." (refusing, untouched, an MP4
// whose chunk-offset tables do not fit their atoms, a WAV or AIFF whose RIFF/FORM size
// disagrees with the file, a file the process may not write, a save growing the file by
// more than the new texts plus 16 MiB); on any failure the file is left unchanged.
void write_fields(const std::filesystem::path& path, const Fields& fields);

// The (artist, title) pair of read_fields. Throws as read_fields.
std::pair<std::string, std::string> read_tags(const std::filesystem::path& path);
// write_fields with exactly artist and title. Throws as write_fields.
void write_tags(const std::filesystem::path& path, const std::string& artist, const std::string& title);

// Mixed In Key's marks of an ID3-tagged file; other files, unreadable or missing ones give
// {0, ""}. Never throws TagError. Texts are not trimmed; the level counts only when it is
// digits 0-9 alone.
DjMarks read_dj_tags(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------
// Advertising-tag stripping

// Removes advertising, shop, encoder, ownership, counter and private items from the file's
// tag block (DJ comments such as "8A" or "Energy 7" stay) and saves it once, even when
// nothing was removed (damaged files refused as by write_fields). Returns one text per removed item ("PRIV", "TXXX:desc", "COMM:desc",
// an MP4 key, a lower-case Vorbis name), in removal order; a file without tag block gives
// an empty list and is not written. Throws TagError ("Nettoyage impossible : ..." once opened).
std::vector<std::string> strip_junk(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------
// Covers

// Embeds `jpeg` (bytes taken as they are, labelled "image/jpeg", type front cover,
// description "Cover") as the file's only picture, replacing every earlier one. Throws
// TagError ("Pochette impossible : ..." once opened, for the reasons write_fields refuses);
// the file is unchanged on failure.
void write_cover(const std::filesystem::path& path, std::string_view jpeg);

// Without `jpeg`: whether the file carries a non-empty picture. With it: whether one of the
// file's pictures equals those bytes exactly (Ogg pictures are decoded and compared too).
// A file that cannot be opened or has no tag block gives false.
bool has_cover(const std::filesystem::path& path, std::optional<std::string_view> jpeg = std::nullopt);

// ---------------------------------------------------------------------------------------
// Scans

// The eight audio suffixes, lower case with the dot; a suffix is compared lower-cased.
inline constexpr std::array<std::string_view, 8> AUDIO_EXTENSIONS = {
    ".mp3", ".m4a", ".aif", ".aiff", ".wav", ".flac", ".ogg", ".opus"};
// The most files one scan describes and one apply request handles.
inline constexpr std::size_t MAX_FILES = 5000;
// The fields cleaned besides artist and title, in order.
inline constexpr std::array<std::string_view, 5> EXTRA_FIELDS = {"album", "year", "genre", "label",
                                                                 "comment"};
// The French label of each change the page shows, in order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> FIELD_LABELS = {{
    {"name", "Nom"},
    {"album", "Album"},
    {"year", "Année"},
    {"genre", "Genre"},
    {"label", "Label"},
    {"comment", "Commentaire"},
}};

// The suffix of a file name: from its last dot on, when that dot is neither its first nor
// its last character; else "". Case kept.
std::string suffix_of(std::string_view name);
// Whether the lower-cased suffix of the path's file name is in AUDIO_EXTENSIONS.
bool is_audio_path(const std::filesystem::path& path);

// One proposed change of a scan row. For "name", old and new are file names.
struct ChangeDetail {
  std::string field;                // "name" or one of EXTRA_FIELDS
  std::string label;                // its FIELD_LABELS entry
  std::string old_value;
  std::string new_value;
  std::vector<std::string> notes;   // the French notes of the proposal or cleaning
  bool operator==(const ChangeDetail&) const = default;
};

// What a scan tells of one file.
struct ScanRow {
  std::string path;       // as the scan reached it (not made absolute, links not resolved)
  std::string name;       // the file name
  std::string folder;     // relative to the scanned folder, "/"-separated, "." when directly in it
  std::string artist;     // as read
  std::string title;      // as read
  Fields fields;          // the seven fields as read (all empty when unreadable)
  std::string new_artist;
  std::string new_title;
  std::string new_name;   // extension included, always lower-cased
  Fields new_fields;      // artist, title, then EXTRA_FIELDS
  std::vector<ChangeDetail> details;  // "name" first, then EXTRA_FIELDS order
  bool changed = false;   // details not empty
  std::string error;      // "" or the TagError message that stopped reading
  bool doubtful = false;
  bool operator==(const ScanRow&) const = default;
};

// Rows of every audio file under `folder` (itself first, then subfolders by code-point order
// of their names, depth first; names beginning with "." skipped, folder links not entered),
// at most MAX_FILES in walk order; FIFOs, devices and other non-regular entries are left
// out unopened. A missing folder gives no row. Writes nothing.
std::vector<ScanRow> scan_folder(const std::filesystem::path& folder);

// Rows of the audio files among `paths` (cut to MAX_FILES before filtering; a leading "~"
// expanded; missing, non-regular or non-audio entries dropped), in the given order, each
// with folder ".".
std::vector<ScanRow> scan_files(const std::vector<std::string>& paths);

// ---------------------------------------------------------------------------------------
// Batch rename and retag, undo journal

// The journal's file name in the application-support folder.
inline constexpr std::string_view JOURNAL_NAME = "cleaner-journal.json";

// The area in which the cleaner may change files: one folder (every path at or below it) or
// a set of absolute, link-resolved file paths compared exactly.
struct Scope {
  std::optional<std::filesystem::path> folder;
  std::set<std::string> files;  // used when `folder` is empty

  static Scope of_folder(std::filesystem::path folder);
  static Scope of_files(std::set<std::string> files);
};

// Whether `path` (absolute, links resolved) lies in the scope; component-wise on the path
// texts for a folder, no file-system access.
bool in_scope(const std::filesystem::path& path, const Scope& scope);

// One file to correct. Texts are trimmed when used.
struct ChangeItem {
  std::string path;
  std::string artist;
  std::string title;
  std::vector<std::pair<std::string, std::string>> extra;  // only EXTRA_FIELDS keys count
  std::string folder;  // destination folder; "" keeps the file in its own folder
};

// The outcome of one change item.
struct ResultRow {
  std::string path;      // the item's path text, unchanged
  std::string new_path;  // the path after the change; repeats `path` unless "ok"
  std::string status;    // "ok", "skipped" or "error"
  std::string message;   // "" for "ok", the French reason or the error's text otherwise
  bool operator==(const ResultRow&) const = default;
};

// The error raised when the journal cannot be read: "Journal d'annulation illisible (<file
// name>) : rien n'a été modifié.".
class JournalUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Renames and retags the files of `items` inside `scope` as one journal batch, each file's
// entry written to `journal` before the file is touched. Returns one row per item in order;
// per-file problems are rows, not exceptions. An empty list leaves the journal untouched.
// Holds the journal's lock for the whole run.
std::vector<ResultRow> apply_changes(const Scope& scope, const std::vector<ChangeItem>& items,
                                     const std::filesystem::path& journal);

// Takes back the journal's newest batch (last changed file first) and returns the number of
// files restored; entries that cannot be restored now stay as the last batch. No journal
// gives 0 and creates nothing. Throws JournalUnreadable before touching any file. The
// hidden copies of the batch's files (old and new names) that a save left when its process
// died go too (remove_stale_copies), whatever the outcome of each entry.
int undo_last(const std::filesystem::path& journal,
              const base::leftovers::World& world = base::leftovers::real_world());

// Removes the hidden copies that a save killed midway left beside the files of the
// journal's newest batch (old and new names): the file being written when a run or an undo
// died is among them, since its entry is on disk before the file is touched. Copies of a
// process still running stay. Called at start; holds the journal's lock. An absent or
// unreadable journal removes nothing. Returns the number removed; never throws.
int remove_stale_copies(const std::filesystem::path& journal,
                        const base::leftovers::World& world = base::leftovers::real_world());

}  // namespace tessera::tagfiles
