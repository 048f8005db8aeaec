/*
 * Fetches an update package, proves it is the announced one, unpacks it and hands the folder swap
 * to a detached shell script. telecharger streams the bytes through on_data, which fills one block
 * at a time and counts against the announced size. preparer then checks the digest, extracts into
 * a fresh folder and has verifier_app compare identity and version; the folder it returns is what
 * lancer_remplacement takes as `nouvelle`. The swap happens after the process named by its pid has
 * ended, so the result is found in the script's log and not in a return value. Failures split in
 * two: MajRefusee for a package that is turned down, MajIoError or a system error for the machine
 * or the network.
 */
#include "tessera/maj/paquet.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fsutil.hpp"
#include "base/https_exchange.hpp"
#include "tessera/maj/manifeste.hpp"
#include "tessera/maj/redemarrage.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

// POSIX leaves this declaration to the program. It is passed to the installer, so the
// QUILLMARSH_INSTALL_ variables set for this process reach the script.
extern char** environ;

namespace tessera::maj {
namespace {

// Each throw copies this one object, so extract gives the same message whatever it found wrong.
const MajRefusee kUnpackRefused("Paquet impossible à décompresser.");

// Bytes arrive in the transport's chunks and go to the file in whole blocks, so that
// the size limit is judged block by block and at most one block is held.
struct Download {
  std::ofstream out;
  std::vector<char> block;
  std::uint64_t received = 0;
  std::uint64_t limit = 0;
  bool too_big = false;
  bool write_failed = false;

  // True on an empty block, so the last call needs no test of its own. clear() keeps the capacity,
  // so the memory reserved in telecharger serves for the whole download.
  bool flush() {
    if (block.empty()) return true;
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    block.clear();
    return static_cast<bool>(out);
  }
};

// False stops the transfer: past the announced size, or the file cannot be written.
bool on_data(Download& d, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // Never zero: a block that fills up is flushed and emptied, or ends the call, before the loop
    // comes round again.
    const std::size_t take = std::min(data.size() - done, kBlock - d.block.size());
    d.block.insert(d.block.end(), data.data() + done, data.data() + done + take);
    done += take;
    if (d.block.size() == kBlock) {
      d.received += kBlock;
      if (d.received > d.limit) {
        d.too_big = true;
        return false;
      }
      if (!d.flush()) {
        d.write_failed = true;
        return false;
      }
    }
  }
  return true;
}

// The package size the signed manifest declares; 0 when it declares none that fits.
bool safe_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

// The default wait is 120 rounds of 0.5 seconds, about a minute; a program still alive then is
// left alone with nothing moved. The new folder is first copied beside the target, so that the two
// moves are renames within one parent folder, and diff compares it with the source after the copy
// and again once in place. `remettre` puts the old folder back only if it had already been set
// aside, which it tells by its existence. The shell's own pid in the temporary names keeps two
// runs apart.
const std::string_view SCRIPT = R"SH(#!/bin/sh
PID="$1"; CIBLE="$2"; NOUVELLE="$3"; ROUVRIR="$4"
exec >>"$5" 2>&1
echo "$(date) mise à jour de $CIBLE"
n=0
while kill -0 "$PID" 2>/dev/null && [ "$n" -lt "${QUILLMARSH_INSTALL_WAITS:-120}" ]; do sleep "${QUILLMARSH_INSTALL_PAUSE:-0.5}"; n=$((n + 1)); done
if kill -0 "$PID" 2>/dev/null; then echo "l'app ne s'est pas fermée : rien n'est fait"; exit 1; fi
ANCIENNE="$CIBLE.ancienne-$$"; TEMP="$CIBLE.nouvelle-$$"
ouvrir() { setsid "$CIBLE/quillmarsh" </dev/null >/dev/null 2>&1 & }
remettre() { echo "échec : $1, retour à l'ancienne"; rm -rf "$TEMP"; if [ -d "$ANCIENNE" ]; then rm -rf "$CIBLE"; mv "$ANCIENNE" "$CIBLE"; fi; if [ "$ROUVRIR" = "1" ]; then ouvrir; fi; exit 1; }
cp -a "$NOUVELLE" "$TEMP" || remettre "copie"
diff -r "$NOUVELLE" "$TEMP" || remettre "signature après copie"
mv "$CIBLE" "$ANCIENNE" || remettre "mise de côté"
mv "$TEMP" "$CIBLE" || remettre "mise en place"
diff -r "$NOUVELLE" "$CIBLE" || remettre "signature en place"
rm -rf "$ANCIENNE" "$NOUVELLE"
echo "installée"
if [ "$ROUVRIR" = "1" ]; then ouvrir; fi
exit 0
)SH";

void telecharger(const std::string& url, const std::filesystem::path& cible, std::int64_t taille,
                 const std::filesystem::path& ca_file, double timeout_seconds) {
  std::filesystem::create_directories(cible.parent_path());
  const std::string ca = ca_file.string();
  base::https::Exchange exchange(base::https::Trust::kOnlyCaFile, ca);
  if (!exchange.valid()) throw MajIoError("client HTTP indisponible");
  Download d;
  // A negative size becomes a limit of 0, which refuses the first byte instead of turning into a
  // huge unsigned limit.
  d.limit = taille < 0 ? 0 : static_cast<std::uint64_t>(taille);
  d.block.reserve(kBlock);
  d.out.open(cible, std::ios::binary | std::ios::trunc);
  if (!d.out) throw MajIoError("impossible d'écrire " + cible.string());
  CURL* h = exchange.handle();
  // Rounded to whole seconds and at least 1, because 0 would make curl use its own defaults: 0.2
  // gives 1, 2.6 gives 3.
  const long timeout = std::max(1L, static_cast<long>(timeout_seconds + 0.5));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);  // a status of 400 or more is a failure
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
  // Gives up when less than one byte per second arrives for `timeout` seconds. No limit is set
  // here on the whole transfer, so a large package on a slow line can still finish.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);
  // The package goes to the file block by block, not into the exchange's body.
  exchange.set_sink([&d](std::string_view data) { return on_data(d, data); });
  // Without a CA file nothing is sent: the transfer is skipped and reported as a certificate file
  // error.
  const CURLcode result = ca.empty() ? CURLE_SSL_CACERT_BADFILE : exchange.perform();
  // The sink's own flags are read before curl's result, so that a size refusal or a full disk is
  // not reported as a network failure.
  if (d.too_big) throw MajRefusee("Paquet plus gros qu'annoncé.");
  if (d.write_failed) throw MajIoError("impossible d'écrire " + cible.string());
  if (!exchange.refused_redirect().empty()) {
    throw MajIoError("téléchargement échoué : redirection refusée vers " + exchange.refused_redirect());
  }
  if (result != CURLE_OK) throw MajIoError(std::string("téléchargement échoué : ") + curl_easy_strerror(result));
  // The tail shorter than a block has not been counted yet. It gets the same limit test, before it
  // is written.
  d.received += d.block.size();
  if (d.received > d.limit) throw MajRefusee("Paquet plus gros qu'annoncé.");
  if (!d.flush()) throw MajIoError("impossible d'écrire " + cible.string());
  // The stream may still hold bytes that reach the file only on closing, so a write error can
  // first show here.
  d.out.close();
  if (!d.out) throw MajIoError("impossible d'écrire " + cible.string());
}

void extract(const std::filesystem::path& archive, const std::filesystem::path& dest, std::uint64_t max_total,
             std::uint64_t max_entries) {
  int error = 0;
  // Discarding closes the archive without writing anything back, which suits one that is only
  // read.
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(zip_open(archive.c_str(), ZIP_RDONLY, &error), zip_discard);
  if (!za) throw kUnpackRefused;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > max_entries) throw kUnpackRefused;
  std::uint64_t total = 0;
  // Every entry is judged before anything is written.
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) throw kUnpackRefused;
    const std::string name = st.name;
    if (!safe_name(name)) throw kUnpackRefused;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za.get(), index, 0, &opsys, &attributes) != 0) throw kUnpackRefused;
    if (opsys == ZIP_OPSYS_UNIX) {
      // Unix archivers keep the file mode in the upper 16 bits. A mode of 0 says nothing and is
      // accepted; otherwise the type must agree with the name, a final slash meaning a folder. A
      // symbolic link, mode 0120777, is refused here.
      const auto mode = static_cast<mode_t>(attributes >> 16);
      const bool is_dir = name.back() == '/';
      if (mode != 0 && !(is_dir ? S_ISDIR(mode) : S_ISREG(mode))) throw kUnpackRefused;  // links, devices, fifos
    }
    total += st.size;
    if (total > max_total) throw kUnpackRefused;
  }
  std::vector<char> buffer(1 << 16);
  // Counts the bytes really unpacked over all entries together, where `total` only added up the
  // declared sizes.
  std::uint64_t written = 0;
  try {
    for (zip_int64_t i = 0; i < count; ++i) {
      const auto index = static_cast<zip_uint64_t>(i);
      const std::string name = zip_get_name(za.get(), index, 0);
      const std::filesystem::path target = dest / name;
      if (name.back() == '/') {
        std::filesystem::create_directories(target);
        continue;
      }
      // An archive need not list a folder before the files in it, so the parent is made here.
      std::filesystem::create_directories(target.parent_path());
      std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(za.get(), index, 0), zip_fclose);
      if (!file) throw kUnpackRefused;
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      if (!out) throw MajIoError("impossible d'écrire " + target.string());
      for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) throw kUnpackRefused;
        if (n == 0) break;
        written += static_cast<std::uint64_t>(n);
        if (written > max_total) throw kUnpackRefused;  // sizes in the directory can lie
        out.write(buffer.data(), n);
      }
      out.close();
      if (!out) throw MajIoError("impossible d'écrire " + target.string());
      zip_uint8_t opsys = 0;
      zip_uint32_t attributes = 0;
      zip_file_get_external_attributes(za.get(), index, 0, &opsys, &attributes);
      if (opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0) {
        // The mask keeps read and execute bits but drops set-id bits and write access for group
        // and others: 0775 becomes 0755 and 0664 becomes 0644. It is applied after closing, so a
        // read-only mode cannot hinder the writing.
        std::filesystem::permissions(target, static_cast<std::filesystem::perms>((attributes >> 16) & 0755));
      }
    }
  } catch (const std::filesystem::filesystem_error&) {
    // A file and a folder of the same name, or a name the system refuses: a broken package.
    throw kUnpackRefused;
  }
}

void verifier_app(const std::filesystem::path& app, const std::string& bundle_id, const std::string& version) {
  const Infos i = infos(app);
  // An empty `bundle_id` refuses every package, so a missing expectation cannot match an empty
  // identifier.
  if (!i.identifiant || bundle_id.empty() || *i.identifiant != bundle_id || !base::fsutil::is_file(app / kProgramName)) {
    throw MajRefusee("Le paquet n'est pas Quillmarsh.");
  }
  if (!i.version || *i.version != version) throw MajRefusee("La version du paquet n'est pas celle annoncée.");
}

std::filesystem::path preparer(const AnnouncedPackage& announced, const std::filesystem::path& zip,
                               const std::filesystem::path& dossier, const std::string& bundle_id) {
  // Comes first, so that the zip library never opens a file whose digest differs from the
  // announced one.
  if (base::fsutil::sha256_file(zip) != announced.sha256) {
    throw MajRefusee("Empreinte SHA-256 du paquet incorrecte.");
  }
  const std::filesystem::path extracted = dossier / kExtractName;
  std::error_code ignored;
  // Leftovers of an earlier extraction would be counted among the top folders below.
  std::filesystem::remove_all(extracted, ignored);
  std::filesystem::create_directories(extracted);
  // An announced size of 30,000,000 allows 120,000,000 unpacked bytes.
  extract(zip, extracted, kMaxExpansion * announced.size);
  std::vector<std::filesystem::path> apps;
  for (const auto& entry : std::filesystem::directory_iterator(extracted)) {
    // is_directory follows links, hence the second test. Loose files at the top are not counted.
    if (entry.is_directory() && !entry.is_symlink()) apps.push_back(entry.path());
  }
  if (apps.size() != 1) throw MajRefusee("Le paquet ne contient pas une seule app.");
  verifier_app(apps.front(), bundle_id, announced.version);
  return apps.front();
}

bool inscriptible(const std::filesystem::path& app) {
  // The script renames folders inside the parent, which needs write access there. access() answers
  // for the real user ID.
  return ::access(app.parent_path().c_str(), W_OK) == 0 && ::access(app.c_str(), W_OK) == 0;
}

std::filesystem::path dossier_journaux() { return rbwrite::journal_dir(rbwrite::BACKUP_DIR()); }

std::unique_ptr<rbbatch::BatchLock> prendre_verrou_lots(const std::filesystem::path& folder) {
  try {
    return std::make_unique<rbbatch::BatchLock>(folder);
  } catch (const rbwrite::WriteRefused&) {
    return nullptr;
  }
}

pid_t lancer_remplacement(const std::filesystem::path& cible, const std::filesystem::path& nouvelle,
                          const std::filesystem::path& dossier, pid_t pid, bool rouvrir) {
  const std::filesystem::path script = dossier / kInstallerName;
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << SCRIPT;
    out.close();
    // A stream failure does not have to set errno; EIO stands in so that the exception never
    // carries the code for success.
    if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), script.string());
  }
  // After the interpreter and the script's path come $1 to $5 in the order SCRIPT reads them. The
  // strings must outlive the spawn, since argv only points into them.
  const std::vector<std::string> args = {
      "/bin/sh",         script.string(),     std::to_string(pid),          cible.string(),
      nouvelle.string(), rouvrir ? "1" : "0", (dossier / kLogName).string()};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // In a session of its own the script does not get the signals sent to this program's session or
  // terminal, and survives its end.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // The script must not inherit the batch lock or the server's sockets.
  close_on_exec_all();
  pid_t child = 0;
  const int rc = posix_spawn(&child, "/bin/sh", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error code instead of setting errno. Success means only that the shell
  // was started.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "/bin/sh");
  return child;
}

}  // namespace tessera::maj
