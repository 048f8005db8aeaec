// Settings files in the ".env" form (NAME=value lines). Settings reach the system as
// environment variables: the real environment first, then the user's file in the
// application-support folder, then the file beside the application; a variable that
// already exists is never replaced, so the first source to name it wins.
// Called on the start-up thread only, before any other thread exists.
#pragma once

#include <filesystem>
#include <stdexcept>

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

}  // namespace base::env
