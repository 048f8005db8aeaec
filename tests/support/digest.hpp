// The SHA-256 of a text, for the tests that pin what a writer or a reader gives by its
// digest rather than by a long literal.
#pragma once

#include <filesystem>
#include <string>

#include "base/fsutil.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

// The lowercase hexadecimal SHA-256 of `text`, written first to `scratch` (a file of the
// test's own folder, replaced).
inline std::string text_digest(const std::string& text, const std::filesystem::path& scratch) {
  write_file(scratch, text);
  return base::fsutil::sha256_file(scratch);
}

}  // namespace testing_support
