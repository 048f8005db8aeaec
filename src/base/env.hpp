// Settings files in the ".env" form (NAME=value lines). Settings reach the system as
// environment variables: the real environment first, then the user's file in the
// application-support folder, then the file beside the application; a variable that
// already exists is never replaced, so the first source to name it wins.
// Called on the start-up thread only, before any other thread exists.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace base::env {

// A settings file that exists but cannot be read or is not UTF-8, or a line the
// environment refuses. Carries a French message naming the file.
struct EnvFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the NAME=value lines of `path` into the process environment without replacing
// a variable that is already set (an empty one included). A missing file sets nothing.
// Throws EnvFileError before setting anything when the file cannot be read or decoded;
// a line holding a NUL character throws at that line, earlier lines staying set.
void load_env_file(const std::filesystem::path& path);

// The application's settings files in the order they are read: the user's file
// (app_support_dir() / ".env"), then the file beside the application (app_root() / ".env").
// The application's start-up reads the first and its web application the second; the
// command-line tools read both through load_settings, so that a tool finds every setting
// the application finds.
std::vector<std::filesystem::path> settings_files();

// load_env_file of each of settings_files(), in order. Throws EnvFileError as it does.
void load_settings();

}  // namespace base::env
