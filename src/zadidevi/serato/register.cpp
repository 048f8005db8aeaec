/*
 * Connects the format hooks to Serato's reader, writer and editor by wrapping each in a lambda
 * that forwards its arguments. The current hook set is copied, its three Serato members are
 * replaced and the whole set is stored again, so whatever the other members held is kept.
 */
#include "zadidevi/serato/register.hpp"

#include <memory>

#include "zadidevi/formats.hpp"
#include "zadidevi/serato/edit.hpp"
#include "zadidevi/serato/library.hpp"

namespace zadidevi {

void register_serato_formats() {
  FormatHooks hooks = format_hooks();
  hooks.read_serato = [](const std::filesystem::path& path, const SeratoReadOptions& options, const Resolver& resolve,
                         const Progress& progress) { return serato::read_serato(path, options, resolve, progress); };
  hooks.write_serato = [](const Library& library, const std::filesystem::path& out_dir,
                          const SeratoWriteOptions& options, const Resolver& resolve, const Progress& progress,
                          const SystemFacts& facts) {
    return serato::write_serato(library, out_dir, options, resolve, progress, {}, facts);
  };
  hooks.open_serato = [](const std::filesystem::path& path, const std::string& volume_root, const PathMap& paths,
                         const SystemFacts* facts) -> std::unique_ptr<Editor> {
    // Only `facts` is filled in; it stays a pointer and may be null.
    serato::World world;
    world.facts = facts;
    return std::make_unique<serato::SeratoEditor>(path, volume_root, paths, world);
  };
  set_format_hooks(std::move(hooks));
}

}  // namespace zadidevi
