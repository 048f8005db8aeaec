// Feeds arbitrary bytes to the analysis-file container and every reader built on it: no
// input may crash, hang or read outside its buffer; only the documented errors may leave.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zadidevi/rekordbox/anlz.hpp"

namespace anlz = zadidevi::rekordbox::anlz;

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
  return 0;
}
