#include "zadidevi/system_facts.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text.hpp"

namespace zadidevi {
namespace fs = std::filesystem;

std::optional<long> proc_pid(const fs::path& entry) {
  const std::string name = entry.filename().string();
  // 18 digits always fit a long; longer names are no process of this system.
  if (name.empty() || name.size() > 18 || name.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stol(name);
}

std::optional<std::string> proc_comm(const fs::path& entry) {
  std::ifstream comm(entry / "comm");
  if (!comm) return std::nullopt;
  std::stringstream text;
  text << comm.rdbuf();
  return base::text::strip(text.str());
}

const SystemFacts& system_facts() {
  static const ProcFacts facts;
  return facts;
}

bool ProcFacts::available() const {
  std::error_code ec;
  return fs::is_directory(root_, ec);
}

std::vector<ProcessInfo> ProcFacts::processes() const {
  std::vector<ProcessInfo> list;
  // Failing to list the process folder itself is the caller's failure to see.
  for (const auto& entry : fs::directory_iterator(root_)) {
    const auto pid = proc_pid(entry.path());
    if (!pid) continue;
    ProcessInfo info;
    info.pid = *pid;
    info.name = proc_comm(entry.path());
    if (!info.name) {
      std::error_code ec;
      if (!fs::exists(entry.path(), ec)) continue;  // ended during the walk
    }
    list.push_back(std::move(info));
  }
  return list;
}

std::vector<fs::path> ProcFacts::open_files(long pid) const {
  const fs::path fd = root_ / std::to_string(pid) / "fd";
  std::error_code ec;
  fs::directory_iterator it(fd, ec);
  std::vector<fs::path> files;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    if (link_ec) continue;
    std::error_code st_ec;
    if (fs::is_regular_file(target, st_ec)) files.push_back(target);
  }
  // Failing part-way (the process ended mid-listing) is the same failure as failing at once.
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) throw NoSuchProcess("process " + std::to_string(pid) + " has ended");
    throw AccessDenied("open files of process " + std::to_string(pid) + ": " + ec.message());
  }
  return files;
}

}  // namespace zadidevi
