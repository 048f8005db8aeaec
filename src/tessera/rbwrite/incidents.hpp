// The write-incident journal: one JSON line per incident of a write to the rekordbox
// library (a batch stopped before its commit, written but not verified, put back after a
// failed verification, closed on resumption; a failed restore), without any file path,
// the last 500 kept. It only informs: nothing in the system reads it to decide anything.
// Writers: the batch engine and the journaled restore, through `noter`, while they hold
// the batch lock. Reader: the collection manager's batch list, through `lire`.
// Thread-safety: no lock; a note replaces the file by a rename, so a reader sees the
// whole previous journal or the whole new one. Two notes must not be written at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/fsutil.hpp"

namespace tessera::incidents {

inline constexpr std::string_view SUFFIX = "-incidents.jsonl";
inline constexpr std::size_t MAX_LIGNES = 500;    // most lines the journal keeps
inline constexpr std::size_t kMaxMessage = 400;   // characters of a note's "message"
inline constexpr std::string_view kEllipsis = "\u2026";  // what a path becomes
// One or more slash-led segments up to a blank, ":", ",", ";" or ")".
inline constexpr std::string_view kPathPattern = R"((/[^\s:,;)]+)+)";
// The anonymous summary is never transmitted.
inline constexpr bool ENVOI_ACTIF = false;

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The journal of `backup_dir`: its sibling named after it with SUFFIX. Touches no file.
std::filesystem::path fichier(const std::filesystem::path& backup_dir);

// `texte` with every file path replaced by "…", cut to its first 400 characters (code
// points; invalid UTF-8 bytes count one each).
std::string sans_chemin(std::string_view texte);

// The bare class name of an error: its dynamic type demangled, without namespaces
// ("std::filesystem::filesystem_error" -> "filesystem_error").
std::string error_name(const std::exception& erreur);

// The note's line (without its line end): {"quand", "lot", "etape", "erreur", "issue",
// "message"} in this order, ", " and ": ", non-ASCII as UTF-8; U+0085, U+2028 and U+2029
// escaped so that a note always stays on one line.
std::string note_line(std::string_view quand, std::string_view lot, std::string_view etape,
                      std::string_view erreur, std::string_view issue, std::string_view message);

// Appends one note to fichier(`backup_dir`), keeping the 499 newest earlier lines, by
// writing "<journal>.tmp" and renaming it over the journal. "erreur" is the error's bare
// class name and "message" its text without paths; with a text in place of an error,
// "erreur" is that text and "message" is empty. "quand" is the UTC time of `maintenant`
// as "%Y-%m-%dT%H:%M:%SZ". Never throws because of the file system (the note is then
// lost silently), and returns nothing.
void noter(const std::filesystem::path& backup_dir, std::string_view lot, std::string_view etape,
           const std::exception& erreur, std::string_view issue, const Clock& maintenant = {},
           base::fsutil::FileOps& ops = base::fsutil::real_ops());
void noter(const std::filesystem::path& backup_dir, std::string_view lot, std::string_view etape,
           std::string_view erreur, std::string_view issue, const Clock& maintenant = {},
           base::fsutil::FileOps& ops = base::fsutil::real_ops());
// For a catch (...) block: an std::exception is noted as such, anything else under the
// name "exception" with an empty message.
void noter(const std::filesystem::path& backup_dir, std::string_view lot, std::string_view etape,
           const std::exception_ptr& erreur, std::string_view issue, const Clock& maintenant = {},
           base::fsutil::FileOps& ops = base::fsutil::real_ops());

// Every readable note of the journal, newest first: lines that are not JSON objects are
// skipped. Empty when there is no journal or it cannot be read. Never throws.
std::vector<nlohmann::ordered_json> lire(const std::filesystem::path& backup_dir);

// The anonymous summary of `evenements`: {"app", "base", "total", "par_lot",
// "par_etape", "par_issue", "par_erreur"}; each count map keyed in order of first
// occurrence, a missing member counted under "?". No time, message or path. Touches no file.
nlohmann::ordered_json rapport_anonyme(const std::vector<nlohmann::ordered_json>& evenements,
                                       std::string_view version_app, std::string_view version_base);

}  // namespace tessera::incidents
