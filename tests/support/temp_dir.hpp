// A folder that exists for the life of one test and is removed with everything in it.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tessera-test-");
  // In `parent` instead of the temporary folder.
  TempDir(const std::string& prefix, const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating missing parents.
void write_file(const std::filesystem::path& path, const std::string& content);
// Reads a whole file; throws when it cannot.
std::string read_file(const std::filesystem::path& path);

// Sets an environment variable for the life of the object, restoring the previous state.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// The temporary home folder that the test main made for this process.
const std::filesystem::path& test_home();

}  // namespace testing_support
