// Feeds arbitrary bytes to the device-database readers (export.pdb, exportExt.pdb and the
// page walk under them): no input may crash, hang or read outside its buffer; only
// PdbError may leave, and a reading that succeeds must reduce to a signature or name the
// missing track.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zadidevi/rekordbox/pdb.hpp"

namespace pdb = zadidevi::rekordbox::pdb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    const pdb::Pdb base = pdb::read_pdb(input);
    try {
      (void)pdb::signature(base);
    } catch (const zadidevi::MissingKey&) {
    }
  } catch (const pdb::PdbError&) {
  }
  try {
    (void)pdb::read_pdb_ext(input);
  } catch (const pdb::PdbError&) {
  }
  return 0;
}
