// What an interrupted write leaves behind, and how the next run tells it from the work of
// a writer that still runs. Every temporary file or folder that the system makes beside a
// file (an atomic replacement, a checked copy of an audio file, a database built beside
// the one it replaces) carries in its name the mark of the process that made it; a later
// run removes such a temporary only once that process has surely ended, so a second
// instance or the command-line tools sharing a folder never lose their work.
// Called by the file operations of base (fsutil, copy_save), the toolkit's writers and the
// start-up's clean-up. The process table is reached through `World`, which tests replace.
// Thread-safety: pure functions but for own_mark, which computes its value once per process
// under a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace base::leftovers {

// The process that made a temporary. Its number alone is not enough (numbers are used
// again), nor on another machine sharing the folder (a network share) or in another
// process-number space (a sandbox): the mark names all three.
struct Writer {
  std::string host;         // kHostDigits lower-case hexadecimal digits: machine and number space
  long pid = 0;             // the process number, above 0
  std::uint64_t start = 0;  // its start, in clock ticks since the machine started; 0: unknown
  bool operator==(const Writer&) const = default;
};

inline constexpr std::size_t kHostDigits = 8;

// "<host>-<pid>-<start>": neither a dot nor a slash, so that it sits between the dots of a
// file name.
std::string mark(const Writer& writer);
// The writer of a mark made by `mark`; none for any other text (a digit too many or too
// few in the host, a sign, a blank, a pid of 0, an empty part).
std::optional<Writer> parse_mark(std::string_view text);

// What the clean-up asks of the system.
class World {
 public:
  virtual ~World() = default;
  // The host part of this process's marks.
  virtual std::string host() const = 0;
  // The start of the living process numbered `pid` (in the unit of Writer::start), or none
  // when no process has that number or it has ended (a zombie). Throws std::runtime_error
  // when the table cannot tell.
  virtual std::optional<std::uint64_t> start_of(long pid) const = 0;
};

// The system's facts read from a /proc-like folder (the real one is "/proc"): a process's
// start is field 22 of "<root>/<pid>/stat"; the host part hashes the first line of
// `machine_id` (else the host name) with the target of "<root>/self/ns/pid".
class ProcWorld : public World {
 public:
  explicit ProcWorld(std::filesystem::path proc_root = "/proc",
                     std::filesystem::path machine_id = "/etc/machine-id");
  std::string host() const override;
  std::optional<std::uint64_t> start_of(long pid) const override;

 private:
  std::filesystem::path root_;
  std::filesystem::path machine_id_;
};

// The machine's own facts (a ProcWorld on "/proc").
const World& real_world();

// This process as `world` sees it: its host part, its number and its start (0 when the
// table cannot tell). Throws nothing.
Writer self(const World& world);
// mark(self(real_world())), computed once per process: a child made by fork computes its
// own at its first call.
const std::string& own_mark();

// True only when `writer` has surely ended: it ran here (same host part) and no living
// process has its number with its start (with an unknown start: no living process has its
// number at all). A writer of another machine or number space, or a table that cannot
// tell, counts as running. Never throws.
bool ended(const Writer& writer, const World& world = real_world()) noexcept;

// Reads the writer from a folder entry (its name, and its kind when that matters); none for
// an entry that is no temporary.
using EntryReader = std::function<std::optional<Writer>(const std::filesystem::directory_entry& entry)>;

// Removes from `folder` (its own entries only; a folder with everything in it, a link as
// itself) each entry that `writer_of` reads a writer from and whose writer ended.
// Returns the number removed; never throws (what cannot be listed or removed stays for
// the next run).
int remove_ended(const std::filesystem::path& folder, const EntryReader& writer_of,
                 const World& world = real_world());

}  // namespace base::leftovers
