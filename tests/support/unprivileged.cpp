/*
 * Runs test bodies without root's rights and finds a folder where they can work. unprivileged_dir
 * tests each candidate by having as_unprivileged create a file in it, so the probe runs under the
 * same identity as the later test body. Exit codes carry the outcome between the two, so a body
 * should avoid returning 90 or 99 itself.
 */
#include "unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace testing_support {

int as_unprivileged(const std::function<int()>& body) {
  if (::geteuid() != 0) return body();
  const pid_t child = ::fork();
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // Groups go first and the user last, since after setuid the process may no longer change its
    // groups. _exit keeps the child from running the parent's exit handlers.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 99;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

std::unique_ptr<TempDir> unprivileged_dir(std::string& why_not) {
  std::vector<std::filesystem::path> candidates = {std::filesystem::temp_directory_path()};
  if (::geteuid() == 0) candidates.insert(candidates.end(), {"/tmp", "/var/tmp", "/dev/shm"});
  why_not.clear();
  for (const auto& parent : candidates) {
    std::error_code ec;
    if (!std::filesystem::is_directory(parent, ec)) continue;
    std::unique_ptr<TempDir> dir;
    try {
      dir = std::make_unique<TempDir>("tessera-unprivileged-", parent);
    } catch (const std::exception&) {
      why_not += (why_not.empty() ? "" : ", ") + parent.string() + " (unwritable)";
      continue;
    }
    ::chmod(dir->path().c_str(), 0777);
    // Tried rather than read from the mode bits: access lists, mount options and owners of the
    // folders above count as well.
    const std::string probe = (dir->path() / "probe").string();
    const int reached = as_unprivileged([&probe] {
      const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
      return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
    });
    // Leaves the returned folder empty.
    std::filesystem::remove(probe, ec);
    if (reached == 0) return dir;
    // Becoming nobody would fail the same way for every candidate, so the search ends here.
    if (reached == 90) {
      why_not = "this root cannot become the user nobody (a user namespace without that user?)";
      return nullptr;
    }
    // `dir` goes out of scope here, removing the rejected folder. A later success leaves this list
    // filled, so callers must test the pointer, not `why_not`.
    why_not += (why_not.empty() ? "" : ", ") + parent.string();
  }
  why_not = "no folder the unprivileged user can reach (tried " + why_not + ")";
  return nullptr;
}

}  // namespace testing_support
