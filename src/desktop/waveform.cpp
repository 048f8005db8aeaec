// The waveform preview of DesktopApi: rekordbox's own overview columns, read from the
// track's .DAT at each call.
#include <cstdint>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "desktop/constants.hpp"
#include "desktop/desktop_api.hpp"
#include "formats/rekordbox/anlz.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace desktop {
namespace {

namespace reader = ::formats::rekordbox::anlz;

// The page hands ids as numbers or texts; both name the same track.

}  // namespace

std::vector<int> preview_heights(std::string_view file_bytes) {
  // A plain search, not a walk of the sections: rekordbox's preview is the first tag found.
  const auto match = reader::find_tag(file_bytes, reader::layout::kPreviewTag);
  if (!match) return {};
  const auto preview = reader::preview_header(file_bytes.substr(*match));
  if (!preview) return {};
  const std::uint64_t header = preview->header_length;
  const std::uint64_t section = preview->length;
  const std::uint64_t columns = preview->count;
  if (header < reader::layout::kPreviewHeader || columns <= 1 || columns > kPreviewMaxColumns) return {};
  if (header + columns > section || *match + section > file_bytes.size()) return {};
  std::vector<int> heights;
  heights.reserve(static_cast<std::size_t>(columns));
  const auto first = static_cast<std::size_t>(*match + header);
  for (std::size_t i = 0; i < columns; ++i)
    heights.push_back(static_cast<int>(static_cast<unsigned char>(file_bytes[first + i]) & reader::layout::kPreviewHeightMask));
  return heights;
}

std::vector<int> DesktopApi::onde_morceau(const nlohmann::json& pid) const {
  const auto library = library_();
  const std::string* stored = library->analysis.find(base::jsontext::text_or_json(pid));
  if (stored == nullptr || stored->empty()) return {};
  // Confined to the share folder after resolving links and "..": a stored path is data from
  // the database, not a licence to read any file of the user's.
  const auto file = tessera::anlz::analysis_file(*stored, ".DAT", share_root_);
  if (!file) return {};
  return preview_heights(base::fsutil::read_file(*file));
}

}  // namespace desktop
