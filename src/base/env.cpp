/*
 * Turns settings files into environment variables, line by line, once the whole file has been read
 * and decoded. The process environment is the only state the files share, so the order of the list
 * decides which file's value is kept.
 */
#include "base/env.hpp"

#include <cstdlib>
#include <system_error>

#include "base/fsutil.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace base::env {

void load_env_file(const std::filesystem::path& path) {
  std::error_code ec;
  // With an error code passed, a path that cannot be examined counts as missing instead of
  // throwing.
  if (!std::filesystem::exists(path, ec)) return;

  std::string content;
  try {
    content = base::fsutil::read_file(path);
  } catch (const std::system_error& e) {
    throw EnvFileError("Le fichier de réglages " + path.string() + " est illisible : " + e.code().message());
  }
  if (!base::text::is_valid_utf8(content))
    throw EnvFileError("Le fichier de réglages " + path.string() + " n'est pas en UTF-8.");

  // Only the quote characters are stripped, any number of them, in any mix: the file
  // format has no escapes and no quoting rules beyond that.
  static constexpr std::u32string_view kQuotes = U"\"'";
  for (const auto& raw : base::text::splitlines(content)) {
    const std::string line = base::text::strip(raw);
    // A # further along stays in the value: A=1 # x gives "1 # x".
    if (line.empty() || line[0] == '#') continue;
    // The first = splits the line, so A=b=c gives A the value b=c.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = base::text::strip(std::string_view(line).substr(0, eq));
    // Blanks outside the quotes go first; those inside them are kept.
    const std::string value = base::text::strip_chars(base::text::strip(std::string_view(line).substr(eq + 1)), kQuotes);
    if (key.empty() || std::getenv(key.c_str()) != nullptr) continue;
    // setenv reads C strings and would silently cut the text at the NUL.
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
      throw EnvFileError("Le fichier de réglages " + path.string() +
                         " contient un caractère nul, refusé par l'environnement.");
    if (::setenv(key.c_str(), value.c_str(), 0) != 0)
      throw EnvFileError("Le réglage « " + key + " » du fichier " + path.string() + " est refusé par l'environnement.");
  }
}

std::vector<std::filesystem::path> settings_files() {
  return {base::paths::app_support_dir() / ".env", base::paths::app_root() / ".env"};
}

void load_settings() {
  for (const auto& file : settings_files()) load_env_file(file);
}

}  // namespace base::env
