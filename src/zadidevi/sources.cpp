/*
 * Turns what library detection reports into typed source descriptors, and finds the libraries of a
 * home folder by trying a list of known places. `installed` builds that list, with help from
 * `music_dir` and `wine_rekordbox`, and passes each existing folder to `detect`, which converts
 * every entry through `source_from_entry`. The order of the places is therefore the order of the
 * result. An entry that cannot be converted throws, and neither `detect` nor `installed` catches
 * it, so the whole call fails rather than returning a partial list.
 */
#include "zadidevi/sources.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/fsutil.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/paths.hpp"

namespace zadidevi {

namespace fs = std::filesystem;

namespace {

using base::fsutil::is_folder;

}  // namespace

// The visited type arrives as a const reference; `decay_t` strips that so the static `format` can
// be named.
Format format_of(const Source& source) {
  return std::visit([](const auto& s) { return std::decay_t<decltype(s)>::format; }, source);
}

const fs::path& path_of(const Source& source) {
  // The spelled-out return type matters: a deduced one would copy the path and return a reference
  // to a dead temporary. The reference is valid only while `source` lives unchanged.
  return std::visit([](const auto& s) -> const fs::path& { return s.path(); }, source);
}

std::string to_string(const Source& source) {
  const std::string path = repr_quoted(path_of(source).string());
  // The case numbers are positions in the `Source` variant. Reordering its alternatives means
  // reordering these cases, or labels go wrong and `std::get` throws.
  switch (source.index()) {
    case 0:
      return "Mixxx(path=" + path + ", mp3_decoder=" +
             repr_quoted(to_string(std::get<Mixxx>(source).mp3_decoder())) + ")";
    case 1:
      return "RekordboxDb(path=" + path + ")";
    case 2:
      return "RekordboxXml(path=" + path + ")";
    case 3:
      return "RekordboxUsb(path=" + path + ")";
    default:
      return "Serato(path=" + path + ", volume_root=" + repr_quoted(std::get<Serato>(source).volume_root()) + ")";
  }
}

std::ostream& operator<<(std::ostream& out, const Source& source) { return out << to_string(source); }

Source source_from_entry(const LibraryEntry& found) {
  // The path is checked before the format, so an entry lacking both is reported as missing 'path'.
  const std::string* path_text = found.find("path");
  if (!path_text) throw MissingKey("'path'");
  const fs::path path(*path_text);
  const std::string* format_text = found.find("format");
  if (!format_text) throw MissingKey("'format'");
  const auto format = format_from_text(*format_text);
  if (!format) throw InvalidValue("unknown format " + repr_quoted(*format_text));
  switch (*format) {
    case Format::MIXXX:
      return Mixxx(path);
    case Format::REKORDBOX_DB:
      return RekordboxDb(path);
    case Format::REKORDBOX_XML:
      return RekordboxXml(path);
    case Format::REKORDBOX_USB:
      return RekordboxUsb(path);
    case Format::SERATO:
      // Serato leaves the switch because it alone needs a second field, the volume root, read
      // below.
      break;
  }
  const std::string* root = found.find("serato_root");
  return Serato(path, root ? *root : "/");
}

std::vector<Source> detect(const fs::path& path) {
  std::vector<Source> out;
  for (const auto& found : detect_libraries(path)) out.push_back(source_from_entry(found));
  return out;
}

fs::path xdg_dir(const std::string& var, const fs::path& fallback) {
  const char* value = std::getenv(var.c_str());
  // An unset, empty or relative value counts as absent.
  if (value && *value && fs::path(value).is_absolute()) return fs::path(value);
  return fallback;
}

fs::path music_dir(const fs::path& home) {
  const fs::path config = xdg_dir("XDG_CONFIG_HOME", home / ".config");
  std::string text;
  {
    std::ifstream in(config / "user-dirs.dirs", std::ios::binary);
    if (in) {
      std::ostringstream buf;
      buf << in.rdbuf();
      if (!in.bad()) text = buf.str();
    }
  }
  for (const auto& line : base::text::splitlines(text)) {
    const auto eq = line.find('=');
    // The whole name must match, so a commented-out "#XDG_MUSIC_DIR" line is passed over.
    const std::string name = base::text::strip(eq == std::string::npos ? line : line.substr(0, eq));
    if (name != "XDG_MUSIC_DIR") continue;
    std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    value = base::text::strip_chars(base::text::strip(value), U"\"");
    if (value.rfind("$HOME", 0) == 0) {
      std::string rest = value.substr(5);
      // Leading slashes must go, since joining an absolute path would replace `home`:
      // "$HOME/Music" leaves "/Music", then "Music", giving `home / "Music"`. A bare "$HOME/"
      // leaves nothing and gives `home` itself.
      rest.erase(0, rest.find_first_not_of('/') == std::string::npos ? rest.size() : rest.find_first_not_of('/'));
      return rest.empty() ? home : home / rest;
    }
    // An empty or relative value decides nothing, and the search goes on to later lines.
    if (!value.empty() && fs::path(value).is_absolute()) return fs::path(value);
  }
  return home / "Music";
}

std::vector<fs::path> wine_rekordbox(const fs::path& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(prefix / "drive_c" / "users", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path candidate = it->path() / "AppData" / "Roaming" / "Pioneer" / "rekordbox";
    std::error_code ec2;
    // The link itself is tested, not its target, so a dangling link is listed too; `installed`
    // drops it with `is_folder`.
    if (fs::exists(fs::symlink_status(candidate, ec2))) out.push_back(candidate);
  }
  // Byte order of the texts: upper-case letters before lower-case ones.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
  return out;
}

std::vector<Source> installed(const std::optional<fs::path>& given_home) {
  const fs::path home = given_home ? *given_home : base::paths::home();
  std::vector<fs::path> places{
      home / "Library/Pioneer/rekordbox",
      home / "Music/_Serato_",
      home / "Library/Containers/org.mixxx.mixxx/Data/Library/Application Support/Mixxx",
      home / "Library/Application Support/Mixxx",
  };
#if !defined(__APPLE__)
  // Elsewhere: the music folder the desktop names, Mixxx's own folder and rekordbox run
  // under Wine in the default prefix.
  const fs::path serato = music_dir(home) / "_Serato_";
  // `places[1]` is the "Music/_Serato_" entry above. When `music_dir` falls back to "Music" both
  // name the same folder, and adding it again would list its libraries twice.
  if (local_path(serato.string()) != local_path(places[1].string())) places.push_back(serato);
  places.push_back(home / ".mixxx");
  for (auto& p : wine_rekordbox(home / ".wine")) places.push_back(std::move(p));
#endif
  std::vector<Source> out;
  for (const auto& place : places) {
    if (!is_folder(place)) continue;
    for (auto& s : detect(place)) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace zadidevi
