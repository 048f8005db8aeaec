// The application's log: one rotating file and the console, shared by every module's
// logger. Each module logs under its own name ("app", "tessera.library"...), in the line
// form "2026-12-17 08:22:15,123 WARNING tessera.library message".
// Thread-safety: loggers may be used from any thread; setup runs once at start.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <filesystem>
#include <memory>
#include <string>

namespace tessera::logging {

// The named logger; created on first use, writing to the shared sinks. Usable before
// `setup` (its lines then go nowhere until the sinks are installed).
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Installs the rotating file `file` (1,000,000 bytes, 3 backups, UTF-8, parent folders
// created) and, when `console`, the standard error stream; level INFO.
void setup(const std::filesystem::path& file, bool console = true);

// Adds or removes one more sink (tests capture lines this way).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// The line pattern every sink uses.
std::unique_ptr<spdlog::formatter> make_formatter();

}  // namespace tessera::logging
