/*
 * Installs the Mixxx entries in the toolkit's shared table of formats, each a lambda without
 * captures that forwards its arguments to the reader, the writer or a newly made in-place editor.
 */
#include "zadidevi/mixxx/register.hpp"

#include <memory>

#include "zadidevi/formats.hpp"
#include "zadidevi/mixxx/edit.hpp"
#include "zadidevi/mixxx/read.hpp"
#include "zadidevi/mixxx/write.hpp"

namespace zadidevi {

void register_mixxx_formats() {
  // Works on a copy of the current table, which is stored back whole at the end, so entries set
  // earlier must be carried along here.
  FormatHooks hooks = format_hooks();
  hooks.read_mixxx = [](const std::filesystem::path& path, const MixxxReadOptions& options, const Resolver& resolve,
                        const Progress& progress) { return mixxx::read_mixxx(path, options, resolve, progress); };
  hooks.write_mixxx = [](const Library& library, const std::filesystem::path& out_dir,
                         const MixxxWriteOptions& options, const Resolver& resolve, const Progress& progress) {
    return mixxx::write_mixxx(library, out_dir, options, resolve, progress);
  };
  hooks.open_mixxx = [](const std::filesystem::path& path, const PathMap& paths,
                        const SystemFacts* facts) -> std::unique_ptr<Editor> {
    mixxx::World world;
    world.facts = facts;
    return std::make_unique<mixxx::MixxxEditor>(path, paths, world);
  };
  set_format_hooks(std::move(hooks));
}

}  // namespace zadidevi
