// paquet (update package): turns an announced version into an installed one. During a
// check: the streamed download with its size limit, the digest, the zip extraction
// with its safety checks, and the identity of the unpacked application folder. At an
// install: whether the installed folder can be replaced in place, the rekordbox batch
// lock, and the detached installer script that waits for the program to end, swaps the
// folders, puts the old one back on any failure and starts the program again.
// The maker's signature on the manifest, which binds the package's SHA-256, is what
// the package is trusted on.
// Callers: the updater (maj.hpp).
// Thread-safety: plain functions; the updater runs one check at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tessera/maj/manifeste.hpp"

namespace tessera::rbbatch {
class BatchLock;
}

namespace tessera::maj {

// A failure of the network, a file or a tool during a check or an install (not a
// refusal the user must read): the updater reports it in its own words.
class MajIoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kBlock = 1'048'576;  // download and digest block
inline constexpr double kDownloadTimeout = 60;    // seconds, connecting and each read
inline constexpr std::string_view kInstallerName = "installer.sh";
inline constexpr std::string_view kLogName = "installation.log";
inline constexpr std::string_view kExtractName = "extrait";

// The installer script, run by /bin/sh with PID, CIBLE, NOUVELLE, ROUVRIR and the log's
// path. QUILLMARSH_INSTALL_WAITS and QUILLMARSH_INSTALL_PAUSE (default 120 and 0.5)
// bound the wait for the program's end.
extern const std::string_view SCRIPT;

// GETs `url` (TLS trusting only `ca_file`) into `cible`, created or truncated, its folder
// created. More than `taille` bytes: MajRefusee "Paquet plus gros qu'annoncé." and the
// file keeps only the whole blocks written before. Network failures, statuses of 400 or
// more and a redirect away from the address's origin (https, host and port) throw
// MajIoError; a redirect to the same origin is followed.
void telecharger(const std::string& url, const std::filesystem::path& cible, std::int64_t taille,
                 const std::filesystem::path& ca_file, double timeout_seconds = kDownloadTimeout);

// The most entries an update package may list: the most a zip holds without its 64-bit
// extension, far beyond the few thousand files of an application folder. Each entry costs
// a file or a folder on disk, so a package listing more is refused before any is written.
inline constexpr std::uint64_t kMaxEntries = 65'535;
// How many times the size its signed manifest declares a package may unpack to: an
// application's files compress to a little less than half their size, a zip bomb to a
// thousandth.
inline constexpr std::uint64_t kMaxExpansion = 4;

// Extracts the zip `archive` into `dest` (which must exist). Refuses, with MajRefusee
// "Paquet impossible à décompresser.", an unreadable archive, more than `max_entries`
// entries, absolute names, ".." components, links, special files and more than
// `max_total` bytes unpacked; all but the last (sizes in the directory can lie) before
// anything is written.
void extract(const std::filesystem::path& archive, const std::filesystem::path& dest, std::uint64_t max_total,
             std::uint64_t max_entries = kMaxEntries);

// Checks a new application folder: its APP_ID is `bundle_id` and it holds the program
// ("Le paquet n'est pas Quillmarsh."), its VERSION is `version` ("La version du paquet
// n'est pas celle annoncée.").
void verifier_app(const std::filesystem::path& app, const std::string& bundle_id, const std::string& version);

// Digest check against the announced sha256 ("Empreinte SHA-256 du paquet incorrecte."),
// fresh `dossier`/extrait, extraction of at most kMaxExpansion times the announced size
// (none without one), exactly one folder at its top ("Le paquet ne contient pas une seule
// app."), verifier_app with the announced version. Returns the new application folder.
std::filesystem::path preparer(const AnnouncedPackage& announced, const std::filesystem::path& zip,
                               const std::filesystem::path& dossier, const std::string& bundle_id);

// Whether this user may write the folder holding `app` and `app` itself.
bool inscriptible(const std::filesystem::path& app);

// The write engine's journal folder beside BACKUP_DIR, which holds lot.verrou.
std::filesystem::path dossier_journaux();

// The batch lock taken without waiting; empty when a batch or restore holds it. Errors
// creating the folder or the file reach the caller.
std::unique_ptr<rbbatch::BatchLock> prendre_verrou_lots(const std::filesystem::path& dossier_journaux);

// Writes SCRIPT to `dossier`/installer.sh and starts /bin/sh on it in a session of its
// own, standard streams on /dev/null. Returns the script's process id at once (nobody
// waits for it). Throws std::system_error when the script cannot be written or started.
pid_t lancer_remplacement(const std::filesystem::path& cible, const std::filesystem::path& nouvelle,
                          const std::filesystem::path& dossier, pid_t pid, bool rouvrir = true);

}  // namespace tessera::maj
