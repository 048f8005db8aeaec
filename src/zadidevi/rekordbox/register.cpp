/*
 * Puts the rekordbox readers, writers and editor into the shared format table as small forwarding
 * lambdas. None of them captures anything, so they stay valid after the function returns. The
 * table is taken, changed locally and put back whole at the end.
 */
#include "zadidevi/rekordbox/register.hpp"

#include <memory>

#include "zadidevi/formats.hpp"
#include "zadidevi/rekordbox/db.hpp"
#include "zadidevi/rekordbox/edit.hpp"
#include "zadidevi/rekordbox/usb.hpp"
#include "zadidevi/rekordbox/xml.hpp"

namespace zadidevi {

void register_rekordbox_formats() {
  // Starting from the present table, not an empty one, is what lets entries set elsewhere survive
  // the final set.
  FormatHooks hooks = format_hooks();
  hooks.read_rekordbox_db = [](const std::filesystem::path& path, const Progress& progress, bool read_grids) {
    return rekordbox::db::read_rekordbox_db(path, progress, read_grids);
  };
  hooks.read_rekordbox_xml = [](const std::filesystem::path& path) { return rekordbox::xml::read_rekordbox_xml(path); };
  hooks.write_rekordbox_xml = [](const Library& library, const std::filesystem::path& out,
                                 const RekordboxWriteOptions& options) {
    return rekordbox::xml::write_rekordbox_xml(library, out, options);
  };
  hooks.open_rekordbox = [](const std::filesystem::path& path, const PathMap& paths,
                            const SystemFacts* facts) -> std::unique_ptr<Editor> {
    // The caller's facts are the one member set here; the rest of the world keeps its defaults.
    rekordbox::masterdb::World world;
    world.facts = facts;
    return std::make_unique<rekordbox::edit::RekordboxEditor>(path, paths, world);
  };
  hooks.read_rekordbox_usb = [](const std::filesystem::path& path, const Progress& progress) {
    return rekordbox::usb::read_rekordbox_usb(path, progress);
  };
  hooks.write_rekordbox_usb = [](const Library& library, const std::filesystem::path& folder,
                                 const UsbWriteOptions& options, const Resolver& resolve, const Progress& progress) {
    // No World is passed, so the writer works with the one its declaration supplies.
    return rekordbox::usb::write_rekordbox_usb(library, folder, options, resolve, progress);
  };
  hooks.copy_to_stick = [](const std::filesystem::path& file, const Track& track, const std::filesystem::path& drive) {
    return rekordbox::usb::copy_to_stick(file, track, drive);
  };
  set_format_hooks(std::move(hooks));
}

}  // namespace zadidevi
