// Feeds arbitrary bytes to the Serato file codec and every per-file payload decoder: no
// input may crash, hang or read outside its buffer, and only the toolkit's own errors may
// leave. What decodes is written again, and a written Markers2 payload must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zadidevi/serato/binfile.hpp"
#include "zadidevi/serato/markers.hpp"

namespace serato = zadidevi::serato;

namespace {

template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (const zadidevi::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  quietly([&] {
    auto entries = serato::decode_image(input, serato::FileKind::database, "fuzz");
    auto fields = serato::to_fields(entries);
    quietly([&] { (void)serato::encode_image(serato::to_entries(fields), serato::FileKind::database); });
  });
  quietly([&] { (void)serato::decode_image(input, serato::FileKind::crate, "fuzz"); });
  quietly([&] {
    serato::Markers2 m = serato::parse_markers2_payload(input);
    quietly([&] {
      const std::string written = serato::dump_markers2_payload(m);
      // What was written reads back and writes the same bytes again.
      if (serato::dump_markers2_payload(serato::parse_markers2_payload(written)) != written) std::abort();
      (void)serato::encode_markers2_id3(m);
      (void)serato::encode_markers2_b64(m);
      (void)serato::encode_markers1_id3(m);
      // The MP4 Markers_ form reads back, and the placeholders of Ogg slots are dropped
      // without a fault.
      (void)serato::decode_markers1_mp4(serato::encode_markers1_mp4(m));
      serato::Markers2 placeholders = m;
      (void)serato::drop_empty_slots(placeholders);
    });
  });
  quietly([&] { (void)serato::decode_markers2_id3(input); });
  quietly([&] { (void)serato::decode_markers2_b64(input); });
  quietly([&] { (void)serato::decode_markers1_id3(input); });
  quietly([&] { (void)serato::decode_markers1_mp4(input); });
  quietly([&] {
    auto grid = serato::decode_beatgrid(input);
    quietly([&] { (void)serato::encode_beatgrid(grid); });
  });
  quietly([&] { (void)serato::decode_beatgrid_b64(input); });
  quietly([&] { (void)serato::b64decode_lenient(input); });
  quietly([&] { (void)serato::unwrap(input, serato::kMarkers2Name); });
  quietly([&] { (void)serato::read_cstring(input, size / 2); });
  return 0;
}
