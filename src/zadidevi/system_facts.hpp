// What the toolkit asks of the operating system about processes and disks: the running
// processes with their names, a process's open files, and the mounted physical partitions.
// On Linux the process facts come from the /proc file system and there is no partition
// facility (drives come from the mount table instead); tests pass fakes.
// Thread-safety: the real facts hold no state; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zadidevi {

struct ProcessInfo {
  long pid = 0;
  std::optional<std::string> name;  // nothing when it cannot be read
};

struct Partition {
  std::string mountpoint;
  std::string device;
  std::string fstype;
};

// A process's open files cannot be listed: it belongs to another user, or it has ended.
struct AccessDenied : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct NoSuchProcess : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SystemFacts {
 public:
  virtual ~SystemFacts() = default;
  // False where the facility does not exist on this host: callers then answer nothing.
  virtual bool available() const = 0;
  // The running processes; those that end during the walk are left out. Throws
  // std::runtime_error when the list itself cannot be walked.
  virtual std::vector<ProcessInfo> processes() const = 0;
  // The open regular files of `pid`. Throws AccessDenied or NoSuchProcess.
  virtual std::vector<std::filesystem::path> open_files(long pid) const = 0;
  // Mounted physical partitions; empty where the platform has no such list.
  virtual std::vector<Partition> partitions() const = 0;
};

// The process id that a /proc entry's name stands for (decimal digits only); nothing for
// the other entries ("self", "cpuinfo"...).
std::optional<long> proc_pid(const std::filesystem::path& entry);
// The name in a /proc entry's "comm" file, white space stripped; nothing when it cannot be read.
std::optional<std::string> proc_comm(const std::filesystem::path& entry);

// The host's facts: /proc on Linux (processes and open files); no partition list.
const SystemFacts& system_facts();

// The facts read from a /proc-like folder `proc_root` (the real one is "/proc").
class ProcFacts : public SystemFacts {
 public:
  explicit ProcFacts(std::filesystem::path proc_root = "/proc") : root_(std::move(proc_root)) {}
  bool available() const override;
  std::vector<ProcessInfo> processes() const override;
  std::vector<std::filesystem::path> open_files(long pid) const override;
  std::vector<Partition> partitions() const override { return {}; }

 private:
  std::filesystem::path root_;
};

}  // namespace zadidevi
