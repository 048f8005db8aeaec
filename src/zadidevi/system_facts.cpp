#include "zadidevi/system_facts.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "tessera/text.hpp"

namespace zadidevi {
namespace fs = std::filesystem;

namespace {

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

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
    const std::string name = entry.path().filename().string();
    if (!all_digits(name) || name.size() > 18) continue;
    ProcessInfo info;
    info.pid = std::stol(name);
    std::ifstream comm(entry.path() / "comm");
    if (!comm) {
      std::error_code ec;
      if (!fs::exists(entry.path(), ec)) continue;  // ended during the walk
    } else {
      std::stringstream text;
      text << comm.rdbuf();
      info.name = tessera::text::strip(text.str());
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
