// Feeds arbitrary files to the tag layer, through every reader and writer a scan or the
// cleaner uses: no input may crash, hang, read outside a buffer, or leave by another way
// than the documented TagError. The first byte picks the file's suffix (formats are
// recognised by content first, by name only when the content says nothing).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/fsutil.hpp"
#include "tessera/tags/tagfiles.hpp"
#include "tessera/tags/tagfiles_internal.hpp"

namespace fs = std::filesystem;
namespace tagfiles = tessera::tagfiles;

namespace {

constexpr std::string_view kSuffixes[] = {".mp3", ".m4a", ".aiff", ".wav", ".flac", ".ogg", ".opus", ".bin"};

// Saves need no durability here: flushing to the disk would make each run a thousand times
// slower.
struct NoSyncOps : base::fsutil::FileOps {
  void sync_file(const fs::path&) override {}
  void sync_dir(const fs::path&) override {}
};

const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "tagfiles-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

void ignore_tag_errors(void (*call)(const fs::path&), const fs::path& file) {
  try {
    call(file);
  } catch (const tagfiles::TagError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static NoSyncOps ops;
  static tagfiles::detail::ScopedFileOps scoped(ops);
  if (size == 0) return 0;
  const fs::path file = work_dir() / ("input" + std::string(kSuffixes[data[0] % std::size(kSuffixes)]));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  // A text taken from the input, so writes meet odd bytes too.
  const std::string text(reinterpret_cast<const char*>(data + 1), std::min<std::size_t>(size - 1, 24));

  ignore_tag_errors([](const fs::path& f) { (void)tagfiles::read_fields(f); }, file);
  (void)tagfiles::read_dj_tags(file);
  (void)tagfiles::has_cover(file);
  try {
    tagfiles::Fields fields;
    fields.insert_or_assign("artist", text);
    fields.insert_or_assign("title", "Titre");
    fields.insert_or_assign("year", text);
    fields.insert_or_assign("label", "Sillon");
    fields.insert_or_assign("comment", "www.example.com");
    tagfiles::write_fields(file, fields);
    (void)tagfiles::read_fields(file);
  } catch (const tagfiles::TagError&) {
  }
  ignore_tag_errors([](const fs::path& f) { (void)tagfiles::strip_junk(f); }, file);
  ignore_tag_errors([](const fs::path& f) { tagfiles::write_cover(f, "\xFF\xD8\xFF\xE0 cover"); }, file);
  (void)tagfiles::has_cover(file, std::string_view("\xFF\xD8\xFF\xE0 cover"));
  std::error_code ec;
  fs::remove(file, ec);
  return 0;
}
