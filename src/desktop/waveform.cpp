// The waveform preview of DesktopApi: rekordbox's own overview columns, read from the
// track's .DAT at each call.
#include <cstdint>

#include "base/fsutil.hpp"
#include "desktop/constants.hpp"
#include "desktop/desktop_api.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace desktop {
namespace {

std::uint32_t big_endian_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The page hands ids as numbers or texts; both name the same track.
std::string as_text(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

std::vector<int> preview_heights(std::string_view file_bytes) {
  // A plain search, not a walk of the sections: rekordbox's preview is the first tag found.
  const std::size_t match = file_bytes.find(kPreviewTag);
  if (match == std::string_view::npos || file_bytes.size() - match < kPreviewMinHeader) return {};
  const std::uint64_t header = big_endian_u32(file_bytes, match + kPreviewHeaderLengthAt);
  const std::uint64_t section = big_endian_u32(file_bytes, match + kPreviewSectionLengthAt);
  const std::uint64_t columns = big_endian_u32(file_bytes, match + kPreviewColumnCountAt);
  if (header < kPreviewMinHeader || columns <= 1 || columns > kPreviewMaxColumns) return {};
  if (header + columns > section || match + section > file_bytes.size()) return {};
  std::vector<int> heights;
  heights.reserve(static_cast<std::size_t>(columns));
  const auto first = match + static_cast<std::size_t>(header);
  for (std::size_t i = 0; i < columns; ++i)
    heights.push_back(static_cast<int>(static_cast<unsigned char>(file_bytes[first + i]) & kPreviewHeightMask));
  return heights;
}

std::vector<int> DesktopApi::onde_morceau(const nlohmann::json& pid) const {
  const auto library = library_();
  const std::string* stored = library->analysis.find(as_text(pid));
  if (stored == nullptr || stored->empty()) return {};
  // Confined to the share folder after resolving links and "..": a stored path is data from
  // the database, not a licence to read any file of the user's.
  const auto file = tessera::anlz::analysis_file(*stored, ".DAT", share_root_);
  if (!file) return {};
  return preview_heights(base::fsutil::read_file(*file));
}

}  // namespace desktop
