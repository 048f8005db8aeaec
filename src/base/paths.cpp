/*
 * Resolves each folder or file from the environment, the password database and a few probes of the
 * disk. Most functions ask env_dir() for an XDG variable and fall back to a default under home().
 * prefix_places() feeds both Wine functions: one expands the places into existing prefixes, the
 * other only names them. No result is kept between calls, so a changed variable shows at the next
 * call.
 */
#include "base/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace base::paths {
namespace {

// Unset, empty and relative values all come back as an empty path, so callers need one empty()
// test before their default.
std::filesystem::path env_dir(const char* name) {
  const char* v = std::getenv(name);
  // XDG says a relative value is invalid and must be ignored.
  if (v && *v && v[0] == '/') return v;
  return {};
}

}  // namespace

std::filesystem::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // The entry lives in storage the C library reuses; its text is copied into the returned path at
  // once.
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

std::filesystem::path downloads_dir() {
#ifndef __APPLE__
  if (auto dir = env_dir("XDG_DOWNLOAD_DIR"); !dir.empty()) return dir;
#endif
  return home() / "Downloads";
}

namespace {

// The sub-folders of `place` in name order, at most `most`; none when it cannot be listed.
std::vector<std::filesystem::path> folders_in(const std::filesystem::path& place, std::size_t most) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // An error midway ends the loop without throwing and keeps the folders found so far.
  for (std::filesystem::directory_iterator it(place, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from `ec`, which the loop tests: one entry whose type cannot be read is skipped
    // and the listing goes on.
    std::error_code type;
    if (it->is_directory(type)) out.push_back(it->path());
  }
  // Directory order is unspecified, so the sort must come before the cut: entries c, a, b with
  // `most` 2 give a, b.
  std::sort(out.begin(), out.end());
  if (out.size() > most) out.resize(most);
  return out;
}

}  // namespace

namespace {

// The places of prefixes: the single prefixes first, then the managers' folders of one
// prefix each, as wine_prefixes() and wine_prefix_places() both read them.
struct PrefixPlaces {
  std::vector<std::filesystem::path> single;
  std::vector<std::filesystem::path> managers;
};

PrefixPlaces prefix_places() {
  PrefixPlaces out;
#ifndef __APPLE__
  const auto user = home();
  auto data = env_dir("XDG_DATA_HOME");
  if (data.empty()) data = user / ".local" / "share";
  // Stands first, so this spelling is the one kept when $WINEPREFIX leads to the same folder.
  out.single.push_back(user / ".wine");
  // Shell profiles write "~/.wine/" as often as "~/.wine": the prefix is the folder either way.
  if (const auto chosen = env_dir("WINEPREFIX"); !chosen.empty()) {
    // "/home/u/x/../.wine/" becomes "/home/u/.wine/", whose file name is empty, and parent_path()
    // then drops the slash. The root "/" has no relative part and stays as it is.
    std::filesystem::path folder = chosen.lexically_normal();
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    out.single.push_back(std::move(folder));
  }
  out.managers = {data / "wineprefixes", data / "bottles" / "bottles",
                  user / ".var" / "app" / "com.usebottles.bottles" / "data" / "bottles" / "bottles", user / "Games"};
#endif
  return out;
}

}  // namespace

std::vector<std::filesystem::path> wine_prefixes() {
  std::vector<std::filesystem::path> out;
  const auto add = [&out](const std::filesystem::path& prefix) {
    std::error_code ec;
    if (!std::filesystem::is_directory(prefix, ec)) return;
    // One prefix reached by a link from another place is one prefix: the first path stands.
    const auto same = [&prefix](const std::filesystem::path& known) {
      std::error_code equal_ec;
      // Equal text spares the disk query. When equivalent() fails it returns false, and both paths
      // are kept.
      return known == prefix || std::filesystem::equivalent(known, prefix, equal_ec);
    };
    if (std::none_of(out.begin(), out.end(), same)) out.push_back(prefix);
  };
  const PrefixPlaces places = prefix_places();
  for (const auto& prefix : places.single) add(prefix);
  for (const auto& place : places.managers) {
    // The limit applies before duplicates are dropped, so a link to a known prefix still uses one
    // of the place's 256.
    for (const auto& prefix : folders_in(place, kMaxPrefixesPerPlace)) add(prefix);
  }
  return out;
}

std::vector<std::filesystem::path> wine_prefix_places() {
  PrefixPlaces places = prefix_places();
  // Only `single` is moved from; `managers` is still read below.
  std::vector<std::filesystem::path> out = std::move(places.single);
  for (const auto& place : places.managers) out.push_back(place / "*");
  return out;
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

std::vector<std::filesystem::path> stick_mount_roots() {
  std::vector<std::filesystem::path> roots;
  // A set value replaces the defaults entirely: ":" alone gives an empty list, not the platform's
  // folders.
  if (const char* value = std::getenv("USB_ROOTS"); value && *value) {
    std::string_view rest(value);
    while (true) {
      // "/a::/b" yields "/a", an empty item and "/b". At the last item `colon` is npos, so
      // substr() takes all the rest and the loop ends.
      const std::size_t colon = rest.find(':');
      if (const std::string_view item = rest.substr(0, colon); !item.empty()) roots.emplace_back(std::string(item));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return roots;
  }
#ifdef __APPLE__
  roots.emplace_back("/Volumes");
#else
  std::string user;
  if (const char* u = std::getenv("USER"); u && *u) {
    user = u;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) {
    user = pw->pw_name;
  }
  roots.push_back(std::filesystem::path("/media") / user);
  roots.push_back(std::filesystem::path("/run/media") / user);
#endif
  return roots;
}

std::filesystem::path lexicon_database() {
  // Taken as written, without looking at the disk, so a wrong setting shows up when the file is
  // opened.
  if (const char* v = std::getenv("QUILLMARSH_LEXICON_DB"); v && *v) return v;
#ifdef __APPLE__
  const auto base = home() / "Library" / "Application Support";
#else
  auto base = env_dir("XDG_CONFIG_HOME");
  if (base.empty()) base = home() / ".config";
#endif
  const auto lower = base / "lexicon" / "main.db";
  std::error_code ec;
  if (std::filesystem::is_regular_file(lower, ec)) return lower;
  return base / "Lexicon" / "main.db";
}

std::filesystem::path log_file() { return log_dir() / "quillmarsh.log"; }

std::filesystem::path executable_dir() {
  std::error_code ec;
  // The kernel's link holds the binary's full path, whatever the working directory or the command
  // typed.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

std::filesystem::path app_root() {
  const auto exe = executable_dir();
  std::error_code ec;
  if (std::filesystem::is_directory(exe / "static", ec)) return exe;
  // With /opt/t/bin/app and /opt/t/static, the root is /opt/t.
  if (std::filesystem::is_directory(exe.parent_path() / "static", ec)) return exe.parent_path();
#ifdef TESSERA_SOURCE_ROOT
  // Tried last, so a "static" folder beside the executable wins over the checkout.
  const std::filesystem::path sources = TESSERA_SOURCE_ROOT;
  if (std::filesystem::is_directory(sources / "static", ec)) return sources;
#endif
  return exe;
}

}  // namespace base::paths
