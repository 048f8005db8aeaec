// What the stick's reader and writer share: where the device databases lie on a stick, and
// how an analysis file beside them is found and read.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/fsutil.hpp"
#include "zadidevi/rekordbox/anlz.hpp"

namespace zadidevi::rekordbox::usb::detail {

inline constexpr std::array<std::string_view, 2> kPioneerFolders{"PIONEER", ".PIONEER"};
inline constexpr std::string_view kRekordboxFolder = "rekordbox";
inline constexpr std::string_view kPdbName = "export.pdb";
inline constexpr std::string_view kPlusName = "exportLibrary.db";
// Tracks between two progress lines.
inline constexpr int kProgressEvery = 500;

// The analysis file at `file`; nothing when it is missing or is no analysis file.
inline std::optional<anlz::AnlzFile> parse_if_present(const std::filesystem::path& file) {
  const auto bytes = base::fsutil::read_optional(file);
  if (!bytes) return std::nullopt;
  try {
    return anlz::AnlzFile::parse(*bytes);
  } catch (const anlz::InvalidData&) {
    return std::nullopt;
  }
}

// `dat` with another extension (".EXT", ".2EX").
inline std::filesystem::path with_extension(const std::filesystem::path& dat, std::string_view extension) {
  std::filesystem::path out = dat;
  out.replace_extension(extension);
  return out;
}

}  // namespace zadidevi::rekordbox::usb::detail
