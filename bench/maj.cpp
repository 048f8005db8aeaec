// Preparing an update package of 200 MiB as a check does: the download over HTTPS from a
// loopback server (streamed in blocks, size limit held), then the digest and the zip
// extraction. The preparation runs in a child process of its own so that its peak
// resident memory is measured alone (target: under 64 MiB); throughput in MB/s.
// Usage: bench_maj WORK_FOLDER [MIB]   (child mode: bench_maj --prepare ...)
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "support/fake_https.hpp"
#include "tessera/maj/paquet.hpp"

// POSIX leaves the declaration of environ to the program; main passes it on so that the child gets
// the same environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A package: one application folder with the program, its identity and a large resource.
void make_package(const fs::path& zip, std::size_t bytes) {
  const fs::path payload = zip.parent_path() / "payload.bin";
  {
    // The fixed seed gives the same payload for the same size. Random bytes hardly compress, so
    // the archive stays about as large as the size asked for. The block holds 131,072 words of 8
    // bytes, which is 1 MiB, and min cuts the last write to the bytes that remain.
    std::ofstream out(payload, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t written = 0; written < bytes; written += block.size() * 8) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min(block.size() * 8, bytes - written)));
    }
  }
  int error = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  const auto add_text = [&](const char* name, const std::string& text, unsigned mode) {
    // libzip reads the buffer at zip_close, long after this lambda has returned, and the last
    // argument 1 makes it release the memory with free. The text therefore needs a copy from
    // malloc.
    char* copy = static_cast<char*>(std::malloc(text.size()));
    std::copy(text.begin(), text.end(), copy);
    const zip_int64_t i = zip_file_add(za, name, zip_source_buffer(za, copy, text.size(), 1), ZIP_FL_ENC_UTF_8);
    // The Unix mode sits in the upper 16 bits of the attributes: 0755 becomes 0100755, a regular
    // file that can be executed, before the shift.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, (0100000u | mode) << 16);
  };
  zip_dir_add(za, "Quillmarsh/", ZIP_FL_ENC_UTF_8);
  add_text("Quillmarsh/quillmarsh", "#!/bin/sh\n", 0755);
  // The version and the application id must agree with the "9.0" and "app.quillmarsh.bench" that
  // prepare hands over.
  add_text("Quillmarsh/VERSION", "9.0\n", 0644);
  add_text("Quillmarsh/APP_ID", "app.quillmarsh.bench\n", 0644);
  const zip_int64_t big =
      zip_file_add(za, "Quillmarsh/resources.bin", zip_source_file(za, payload.c_str(), 0, -1), ZIP_FL_ENC_UTF_8);
  // Level 1 keeps the making of the package quick while the extraction still has a deflated entry
  // to unpack.
  zip_set_file_compression(za, static_cast<zip_uint64_t>(big), ZIP_CM_DEFLATE, 1);
  // The archive is written here, and payload.bin is read here too, so the payload can be removed
  // only after this call.
  if (zip_close(za) != 0) {
    std::fprintf(stderr, "zip: %s\n", zip_strerror(za));
    std::exit(1);
  }
  fs::remove(payload);
}

// The peak resident memory of this program image alone: getrusage's figure also keeps
// the parent's peak, which a spawned child inherits up to its exec.
double vm_hwm_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel gives the figure in kB after the 6 characters of "VmHWM:", and atof skips the
    // blanks: 51200 kB gives 50 MiB.
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  // A missing line gives -1, which main rejects as a failed preparation.
  return -1;
}

// Runs in the child. The arguments are read by position, in the order in which main lists them.
int prepare(int argc, char** argv) {
  if (argc < 8) return 2;
  const std::string url = argv[2];
  const fs::path zip = argv[3], dossier = argv[4], ca = argv[5];
  const std::string sha = argv[6];
  const std::int64_t taille = std::atoll(argv[7]);
  auto t = Clock::now();
  tessera::maj::telecharger(url, zip, taille, ca);
  const double download = seconds_since(t);
  t = Clock::now();
  const nlohmann::json m = {{"version", "9.0"}, {"sha256", sha}, {"taille", taille}};
  tessera::maj::preparer(tessera::maj::announced_package(m), zip, dossier, "app.quillmarsh.bench");
  const double prepare_s = seconds_since(t);
  // The parent parses the start of standard output as three numbers, so nothing may be printed
  // before this line. The peak is read last and covers both the download and the extraction.
  std::printf("%.6f %.6f %.1f\n", download, prepare_s, vm_hwm_mib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The program starts itself again for the measurement, so the child mode is tested before the
  // arguments are read as a work folder.
  if (argc > 1 && std::string(argv[1]) == "--prepare") return prepare(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [MIB]\n", argv[0]);
    return 2;
  }
  // A subfolder of its own keeps the two remove_all calls away from whatever else the work folder
  // holds.
  const fs::path work = fs::path(argv[1]) / "bench-maj";
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 200;
  fs::remove_all(work);
  fs::create_directories(work / "server");
  const fs::path package = work / "server" / "Quillmarsh-9.0.zip";
  make_package(package, mib << 20);
  // This process holds the whole package in memory to serve it, which would swamp the peak if the
  // preparation ran here.
  const std::string body = base::fsutil::read_file(package);
  const std::string sha = base::fsutil::sha256_file(package);

  testing_support::TestCertificateAuthority authority;
  authority.write_pem(work / "ca.pem");
  testing_support::FakeHttpsServer server(authority);
  // The handler refers to body without copying it, so body is declared before the server and
  // outlives it.
  server.route("/paquet.zip", [&body](const testing_support::FakeRequest&) {
    return testing_support::FakeResponse{200, body, "application/zip"};
  });

  const std::vector<std::string> args = {argv[0],
                                         "--prepare",
                                         server.base_url() + "/paquet.zip",
                                         (work / "maj" / "Quillmarsh-9.0.zip").string(),
                                         (work / "maj").string(),
                                         (work / "ca.pem").string(),
                                         sha,
                                         std::to_string(body.size())};
  std::vector<char*> child_argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn. The
  // null pointer added after them marks the end of the list.
  for (const auto& a : args) child_argv.push_back(const_cast<char*>(a.c_str()));
  child_argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, and the read end, of use to the
  // parent alone, is closed there.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], &actions, nullptr, child_argv.data(), environ) != 0) return 1;
  ::close(fds[1]);
  std::string out;
  char buffer[256];
  // The loop ends when the write end is closed everywhere, which is why the parent closed its own
  // copy just above. Reading before waitpid keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(child, &status, 0);
  double download = 0, prepare_s = 0, peak = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(out.c_str(), "%lf %lf %lf", &download, &prepare_s, &peak) != 3 || peak <= 0) {
    std::fprintf(stderr, "preparation failed (%d): %s\n", status, out.c_str());
    return 1;
  }
  // Throughput counts in millions of bytes and memory in MiB, so a 200 MiB package shows as about
  // 210 MB. All three rates are taken on the size of the archive, not of the extracted files.
  const double mb = static_cast<double>(body.size()) / 1e6;
  std::printf(
      "update package %.0f MB: download %.0f MB/s, digest+extraction %.0f MB/s, total %.0f MB/s; "
      "peak memory of the preparation %.1f MiB (target < 64) %s\n",
      mb, mb / download, mb / prepare_s, mb / (download + prepare_s), peak, peak < 64 ? "ok" : "MISSED");
  fs::remove_all(work);
  if (peak >= 64) std::printf("target missed: update package preparation peak %.1f MiB (target < 64)\n", peak);
  return peak < 64 ? 0 : 1;
}
