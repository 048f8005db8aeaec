// The application's log: one rotating file and the console, shared by every module's
// logger. Each module logs under its own name ("app", "tessera.library"...). The file
// holds lines "2026-12-17 08:22:15,123 WARNING tessera.library message"; the console
// (standard error) holds "WARNING:tessera.library:message".
// Thread-safety: loggers may be used from any thread; setup runs once at start.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace base::logging {

// The log file's largest size and the number of old files kept beside it (".1" to ".3").
inline constexpr std::size_t kMaxBytes = 1'000'000;
inline constexpr int kBackups = 3;

// The named logger; created on first use, writing to the shared sinks at level INFO.
// Usable before `setup` (its lines then go nowhere until the sinks are installed).
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Installs, once per process, the rotating file `file` (kMaxBytes, kBackups, UTF-8, parent
// folders created) and, when `console`, the standard error stream. When the folder cannot
// be created or the file cannot be opened, installs nothing at all (neither the file nor
// the console) and returns: the process runs without log outputs. Never throws for that.
void setup(const std::filesystem::path& file, bool console = true);

// A file output that rotates as the log does: before a record is written, a file that is
// not empty is rotated when the record would bring it to `max_bytes` or beyond; ".N-1"
// becomes ".N" (the previous ".N" is lost) down to the current file becoming ".1". Opens
// `file` for appending; throws std::system_error when it cannot. Its layout is the file's.
std::shared_ptr<spdlog::sinks::sink> rotating_file(const std::filesystem::path& file,
                                                   std::size_t max_bytes = kMaxBytes, int backups = kBackups);

// Adds or removes one more sink (tests capture lines this way); added sinks get the
// file's layout.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// The file's line layout: "time,ms LEVEL name message".
std::unique_ptr<spdlog::formatter> make_formatter();
// The console's line layout: "LEVEL:name:message".
std::unique_ptr<spdlog::formatter> make_console_formatter();

}  // namespace base::logging
