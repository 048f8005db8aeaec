// Feeds arbitrary bytes to the analysis-file reader, the container and every reader built
// on them: no input may crash, hang or read outside its buffer; only the documented errors
// may leave.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formats/rekordbox/anlz.hpp"
#include "zadidevi/rekordbox/anlz.hpp"

namespace anlz = zadidevi::rekordbox::anlz;
namespace reader = formats::rekordbox::anlz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    const anlz::AnlzFile file = anlz::AnlzFile::parse(input);
    (void)file.to_bytes();
    try { (void)file.path(); } catch (const anlz::InvalidData&) {}
    try { (void)anlz::read_grid(file); } catch (const std::exception&) {}
    try { (void)anlz::read_cues(&file, nullptr); } catch (const anlz::FieldError&) {}
    try { (void)anlz::read_cues(nullptr, &file); } catch (const anlz::FieldError&) {}
  } catch (const anlz::InvalidData&) {
  }
  // The section readers also face sections handed over whole, without the container.
  const anlz::Section pcob{"PCOB", std::string(input)};
  const anlz::Section pco2{"PCO2", std::string(input)};
  try { (void)anlz::pcob_cues(pcob); } catch (const anlz::FieldError&) {}
  try { (void)anlz::pco2_cues(pco2); } catch (const anlz::FieldError&) {}
  // The low-level reader on its own: the walk, the searches and each section's fields.
  if (const auto header = reader::file_header(input)) {
    (void)reader::walk_sections(input, header->header_length, input.size(), [&](const reader::SectionHeader& s) {
      const std::string_view section = input.substr(s.offset, s.length);
      (void)reader::path_bytes(section);
      (void)reader::preview_header(section);
      if (const auto n = reader::beat_count(section); n && reader::holds_beats(section, *n) && *n > 0) {
        (void)reader::beat_at(reader::beat_entries(section), *n - 1);
      }
      return true;
    });
  }
  for (const auto tag : {reader::layout::kPhraseTag, reader::layout::kPreviewTag}) {
    const auto at = reader::find_tag(input, tag);
    if (!at) continue;
    const std::string_view section = input.substr(*at);
    (void)reader::preview_header(section);
    if (const auto header = reader::phrase_header(section)) {
      const std::string unmasked = reader::unmask_phrase(section);
      for (std::uint64_t i = 0; i < header->count && i < 4000; ++i) {
        if (!reader::phrase_entry(unmasked, std::uint64_t{header->entries_start} + i * header->entry_size)) break;
      }
    }
  }
  (void)reader::extended_cue(input);
  (void)reader::basic_cue(input);
  return 0;
}
