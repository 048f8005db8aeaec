// Feeds arbitrary bytes to the tracklist reader under every file name it tells apart: no
// upload may crash, hang or read outside its buffer; only its input error may leave, and
// a reading it accepts stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tessera/catalogue_fichiers/tracklist.hpp"

namespace cf = tessera::catalogue_fichiers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the name; the rest is the file.
  static const char* const kNames[] = {"", "liste.txt", "collection.xml", "traktor.nml", "set.m3u", "set.m3u8", "x.csv"};
  const std::string name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
  std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    const auto lecture = cf::lire_tracklist(std::move(raw), name);
    if (lecture.pistes.empty() || lecture.pistes.size() > cf::MAX_PISTES || lecture.dropped < 0) std::abort();
    for (const auto& playlist : lecture.playlists) {
      for (const auto i : playlist.indices) {
        if (i >= lecture.pistes.size()) std::abort();
      }
    }
  } catch (const cf::InputError&) {
  }
  return 0;
}
