#include "base/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace tessera::paths {
namespace {

std::filesystem::path env_dir(const char* name) {
  const char* v = std::getenv(name);
  // XDG says a relative value is invalid and must be ignored.
  if (v && *v && v[0] == '/') return v;
  return {};
}

}  // namespace

std::filesystem::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path app_support_dir() {
#ifdef __APPLE__
  return home() / "Library" / "Application Support" / "Tessera";
#else
  auto base = env_dir("XDG_DATA_HOME");
  if (base.empty()) base = home() / ".local" / "share";
  return base / "Tessera";
#endif
}

std::filesystem::path log_dir() {
#ifdef __APPLE__
  return home() / "Library" / "Logs" / "Quillmarsh";
#else
  auto base = env_dir("XDG_STATE_HOME");
  if (base.empty()) base = home() / ".local" / "state";
  return base / "Quillmarsh";
#endif
}

std::filesystem::path log_file() { return log_dir() / "quillmarsh.log"; }

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

std::filesystem::path app_root() {
  const auto exe = executable_dir();
  std::error_code ec;
  if (std::filesystem::is_directory(exe / "static", ec)) return exe;
  if (std::filesystem::is_directory(exe.parent_path() / "static", ec)) return exe.parent_path();
  return exe;
}

}  // namespace tessera::paths
