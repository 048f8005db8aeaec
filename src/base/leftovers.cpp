#include "base/leftovers.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace base::leftovers {
namespace {

namespace fs = std::filesystem;

// A decimal number without sign or leading zero ("0" itself allowed).
template <class Number>
std::optional<Number> decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool lower_hex(std::string_view text) {
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// FNV-1a: a stable hash of a few short texts, the same in every build and process.
std::uint32_t fnv1a(std::string_view text, std::uint32_t hash = 2166136261u) {
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
  return line;
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

std::string mark(const Writer& writer) {
  return writer.host + "-" + std::to_string(writer.pid) + "-" + std::to_string(writer.start);
}

std::optional<Writer> parse_mark(std::string_view text) {
  const auto first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  Writer writer;
  const std::string_view host = text.substr(0, first);
  if (host.size() != kHostDigits || !lower_hex(host)) return std::nullopt;
  writer.host = std::string(host);
  const auto pid = decimal<long>(text.substr(first + 1, second - first - 1));
  const auto start = decimal<std::uint64_t>(text.substr(second + 1));
  if (!pid || *pid <= 0 || !start) return std::nullopt;
  writer.pid = *pid;
  writer.start = *start;
  return writer;
}

ProcWorld::ProcWorld(fs::path proc_root, fs::path machine_id)
    : root_(std::move(proc_root)), machine_id_(std::move(machine_id)) {}

std::string ProcWorld::host() const {
  std::string machine = first_line(machine_id_);
  if (machine.empty()) machine = host_name();
  std::error_code ec;
  // Processes in another number space (a sandbox) see other numbers for the same writers.
  const std::string space = fs::read_symlink(root_ / "self" / "ns" / "pid", ec).string();
  const std::uint32_t hash = fnv1a(space, fnv1a("\n", fnv1a(machine)));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kHostDigits, '0');
  for (std::size_t i = 0; i < kHostDigits; ++i) out[kHostDigits - 1 - i] = kHex[(hash >> (4 * i)) & 0xF];
  return out;
}

std::optional<std::uint64_t> ProcWorld::start_of(long pid) const {
  const fs::path stat = root_ / std::to_string(pid) / "stat";
  std::ifstream in(stat);
  if (!in) {
    std::error_code ec;
    // No entry: no such process. An entry that cannot be read tells nothing.
    if (!fs::exists(root_ / std::to_string(pid), ec) && !ec) return std::nullopt;
    throw std::runtime_error("cannot read " + stat.string());
  }
  std::string line;
  std::getline(in, line);
  // "pid (name) state ppid ...": the name may hold blanks and parentheses, so the fields
  // are counted from the last ")".
  const auto close = line.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("unexpected " + stat.string());
  std::string_view rest = std::string_view(line).substr(close + 1);
  std::vector<std::string_view> fields;
  while (!rest.empty()) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // fields[0] is field 3 (the state); the start is field 22.
  constexpr std::size_t kState = 0, kStart = 22 - 3;
  if (fields.size() <= kStart) throw std::runtime_error("unexpected " + stat.string());
  if (fields[kState] == "Z" || fields[kState] == "X") return std::nullopt;  // ended, not yet reaped
  const auto start = decimal<std::uint64_t>(fields[kStart]);
  if (!start) throw std::runtime_error("unexpected " + stat.string());
  return *start;
}

const World& real_world() {
  static const ProcWorld world;
  return world;
}

Writer self(const World& world) {
  Writer writer;
  writer.pid = static_cast<long>(::getpid());
  try {
    writer.host = world.host();
    writer.start = world.start_of(writer.pid).value_or(0);
  } catch (const std::exception&) {
    writer.start = 0;
  }
  return writer;
}

const std::string& own_mark() {
  static std::mutex lock;
  static long pid = 0;
  static std::string value;
  std::lock_guard hold(lock);
  const long now = static_cast<long>(::getpid());
  if (pid != now) {
    value = mark(self(real_world()));
    pid = now;
  }
  return value;
}

bool ended(const Writer& writer, const World& world) noexcept {
  try {
    if (writer.host != world.host()) return false;
    const auto start = world.start_of(writer.pid);
    if (!start) return true;
    return writer.start != 0 && *start != writer.start;
  } catch (...) {
    return false;
  }
}

int remove_ended(const fs::path& folder, const EntryReader& writer_of, const World& world) {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    try {
      const auto writer = writer_of(*it);
      if (!writer || !ended(*writer, world)) continue;
      std::error_code removal;
      if (fs::remove_all(it->path(), removal) > 0 && !removal) ++removed;
    } catch (const std::exception&) {
      // An entry that cannot be judged stays for the next run.
    }
  }
  return removed;
}

}  // namespace base::leftovers
