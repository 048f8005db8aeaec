// Source descriptors name a DJ library by its kind and its place: Mixxx, RekordboxDb,
// RekordboxXml, RekordboxUsb and Serato, and Source, which holds any one of them. The
// entry points read, write and open dispatch on a descriptor's kind; the USB export
// names the user's collection and the stick with them. `detect` turns what library
// detection finds at a path into descriptors; `installed` lists the libraries of a home
// folder.
// Descriptors are immutable values (fields set at construction, read through accessors),
// equal when of the same kind with equal fields, and hashable.
// Thread-safety: no state; every call reads the file system and the environment afresh.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zadidevi/detect.hpp"
#include "zadidevi/model.hpp"
#include "zadidevi/offsets.hpp"

namespace zadidevi {

using offsets::Mp3Decoder;

// A Mixxx database file ("mixxxdb.sqlite") or its folder, and the MP3 decoder of the
// Mixxx installation, which sets the time offset of cues in MP3 files.
class Mixxx {
 public:
  static constexpr Format format = Format::MIXXX;
  explicit Mixxx(std::filesystem::path path, Mp3Decoder mp3_decoder = Mp3Decoder::MAD)
      : path_(std::move(path)), mp3_decoder_(mp3_decoder) {}
  const std::filesystem::path& path() const { return path_; }
  Mp3Decoder mp3_decoder() const { return mp3_decoder_; }
  bool operator==(const Mixxx&) const = default;

 private:
  std::filesystem::path path_;
  Mp3Decoder mp3_decoder_;
};

// rekordbox's master.db, or a folder holding it.
class RekordboxDb {
 public:
  static constexpr Format format = Format::REKORDBOX_DB;
  explicit RekordboxDb(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  bool operator==(const RekordboxDb&) const = default;

 private:
  std::filesystem::path path_;
};

// A rekordbox XML collection file (or, as a write target, a folder for "rekordbox.xml").
class RekordboxXml {
 public:
  static constexpr Format format = Format::REKORDBOX_XML;
  explicit RekordboxXml(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  bool operator==(const RekordboxXml&) const = default;

 private:
  std::filesystem::path path_;
};

// The root folder of a rekordbox device export (the folder holding "PIONEER").
class RekordboxUsb {
 public:
  static constexpr Format format = Format::REKORDBOX_USB;
  explicit RekordboxUsb(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  bool operator==(const RekordboxUsb&) const = default;

 private:
  std::filesystem::path path_;
};

// A Serato library: the folder holding "database V2" (or the drive, or the file), and
// the root of the drive its stored track paths are relative to ("/" for the system drive).
class Serato {
 public:
  static constexpr Format format = Format::SERATO;
  explicit Serato(std::filesystem::path path, std::string volume_root = "/")
      : path_(std::move(path)), volume_root_(std::move(volume_root)) {}
  const std::filesystem::path& path() const { return path_; }
  const std::string& volume_root() const { return volume_root_; }
  bool operator==(const Serato&) const = default;

 private:
  std::filesystem::path path_;
  std::string volume_root_;
};

// Exactly one descriptor of the closed set.
using Source = std::variant<Mixxx, RekordboxDb, RekordboxXml, RekordboxUsb, Serato>;

// The kind of the descriptor held.
Format format_of(const Source& source);
// The descriptor's path.
const std::filesystem::path& path_of(const Source& source);
// "Serato(path='/x', volume_root='/')" style, for messages.
std::string to_string(const Source& source);
std::ostream& operator<<(std::ostream& out, const Source& source);

// The descriptors of the libraries that detect_libraries finds at `path`, in its order.
// Throws InvalidValue when discovery answers an unknown format.
std::vector<Source> detect(const std::filesystem::path& path);

// The libraries installed under `home` (the user's home folder when absent): macOS places
// first (Library/Pioneer/rekordbox, Music/_Serato_, the sandboxed and the plain Mixxx
// settings folders), then, on other hosts, the freedesktop music folder's "_Serato_",
// "~/.mixxx" and rekordbox under the Wine prefix "~/.wine". Each existing folder
// contributes what `detect` finds there, in that order; missing places are skipped.
std::vector<Source> installed(const std::optional<std::filesystem::path>& home = std::nullopt);

// One descriptor from a library entry. Throws MissingKey when "path" is missing and
// InvalidValue "unknown format 'x'" for a format of no known kind. ("_source")
Source source_from_entry(const LibraryEntry& found);

// The environment variable `var` when it holds an absolute path, else `fallback`. ("_xdg")
std::filesystem::path xdg_dir(const std::string& var, const std::filesystem::path& fallback);

// The user's music folder from "user-dirs.dirs" in the XDG configuration folder
// ("$HOME/..." relative to `home`, or an absolute path); "Music" in `home` when no line
// decides. Never fails for a missing or unreadable file. ("_music_dir")
std::filesystem::path music_dir(const std::filesystem::path& home);

// The "drive_c/users/*/AppData/Roaming/Pioneer/rekordbox" entries of a Wine prefix,
// sorted by path (byte order). ("_wine_rekordbox")
std::vector<std::filesystem::path> wine_rekordbox(const std::filesystem::path& prefix);

}  // namespace zadidevi

template <>
struct std::hash<zadidevi::Mixxx> {
  std::size_t operator()(const zadidevi::Mixxx& s) const noexcept {
    return std::filesystem::hash_value(s.path()) * 31 + static_cast<std::size_t>(s.mp3_decoder());
  }
};
template <>
struct std::hash<zadidevi::RekordboxDb> {
  std::size_t operator()(const zadidevi::RekordboxDb& s) const noexcept { return std::filesystem::hash_value(s.path()); }
};
template <>
struct std::hash<zadidevi::RekordboxXml> {
  std::size_t operator()(const zadidevi::RekordboxXml& s) const noexcept { return std::filesystem::hash_value(s.path()); }
};
template <>
struct std::hash<zadidevi::RekordboxUsb> {
  std::size_t operator()(const zadidevi::RekordboxUsb& s) const noexcept { return std::filesystem::hash_value(s.path()); }
};
template <>
struct std::hash<zadidevi::Serato> {
  std::size_t operator()(const zadidevi::Serato& s) const noexcept {
    return std::filesystem::hash_value(s.path()) * 31 + std::hash<std::string>{}(s.volume_root());
  }
};
