// The stick export of a collection whose playlist folders or track elements nest deeper
// than the toolkit follows: a French refusal for the DJ, nothing written to the stick.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/usbexport/usb_writer.hpp"
#include "zadidevi/rekordbox/register.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The whole message is compared, so a change of its wording or of the limit it quotes in the
// exporter has to be made here too.
constexpr const char* kRefusedDeep =
    "Collection illisible : des dossiers ou des éléments y sont imbriqués sur plus de 512 niveaux.";

// A count of 0 gives an empty string, which is how a case leaves out one of the two nestings.
std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Takes direct entries only, hidden ones included, in a set because the iteration order is
// unspecified. A missing folder throws, so the tests create the stick first.
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// A collection of one track whose file exists, nested `folders` deep or with the cue
// `marks` elements deep within its TRACK.
std::string deep_xml(const fs::path& audio, std::size_t folders, std::size_t marks) {
  // Opening and closing tags are repeated equally often, so the document stays well formed at any
  // depth. With `folders` at 512, the playlist "p" lies within 513 folder nodes, ROOT included.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DJ_PLAYLISTS Version=\"1.0.0\"><COLLECTION Entries=\"1\">"
         "<TRACK TrackID=\"1\" Name=\"One\" Location=\"file://localhost" +
         audio.string() + "\">" + repeat("<X>", marks) +
         "<POSITION_MARK Name=\"c\" Type=\"0\" Start=\"1\" Num=\"0\"/>" + repeat("</X>", marks) +
         "</TRACK></COLLECTION><PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\" Count=\"1\">" +
         repeat("<NODE Type=\"0\" Name=\"f\" Count=\"1\">", folders) +
         "<NODE Type=\"1\" Name=\"p\" KeyType=\"0\" Entries=\"1\"><TRACK Key=\"1\"/></NODE>" +
         repeat("</NODE>", folders) + "</NODE></PLAYLISTS></DJ_PLAYLISTS>\n";
}

// The listing is compared after the catch, so it is checked even when the export was not refused.
// An exception of another type escapes and fails the test.
void expect_refused(const fs::path& source, const fs::path& stick) {
  const auto before = listing(stick);
  try {
    tessera::usbexport::exporter(source, stick);
    ADD_FAILURE() << "not refused";
  } catch (const tessera::usbexport::ExportRefused& e) {
    EXPECT_EQ(std::string(e.what()), kRefusedDeep);
  }
  EXPECT_EQ(listing(stick), before);
}

TEST(DeepExport, ADeepXmlCollectionIsRefusedInFrench) {
  zadidevi::register_rekordbox_formats();
  TempDir dir;
  // The audio exists, so a missing file cannot be what stops the export.
  write_file(dir / "music" / "one.mp3", "audio");
  fs::create_directories(dir / "stick");
  // Each nesting is tried alone, far past the limit and close to it.
  const struct { std::size_t folders, marks; } cases[] = {{100'000, 0}, {512, 0}, {0, 100'000}, {0, 512}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.folders) + " folders, marks " + std::to_string(c.marks) + " deep");
    const fs::path xml = dir / "collection.xml";
    write_file(xml, deep_xml(dir / "music" / "one.mp3", c.folders, c.marks));
    // The cases share one stick, which works because each must leave it unchanged.
    expect_refused(xml, dir / "stick");
  }
}

TEST(DeepExport, ADeepLibraryIsRefusedInFrench) {
  zadidevi::register_rekordbox_formats();
  TempDir dir;
  ScopedEnv key{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  // The comma operator creates the folder first, then yields its path as the value.
  ScopedEnv tmp{"TMPDIR", (fs::create_directories(dir / "tmp"), (dir / "tmp").c_str())};
  write_file(dir / "music" / "one.mp3", "audio");
  fs::create_directories(dir / "stick");
  rb::LibraryBuilder builder(dir / "rekordbox");
  builder.add_track({.id = "1", .folder_path = (dir / "music" / "one.mp3").string()});
  std::string parent = "root";
  // Each level becomes the parent of the next: 1001 lies under "root", 1513 under 1512. Only the
  // last, level 513, gets attribute 0.
  for (int level = 1; level <= 513; ++level) {
    const std::string id = std::to_string(1000 + level);
    builder.add_playlist({.id = id, .name = "f", .parent_id = parent, .attribute = level == 513 ? 0 : 1, .seq = 1});
    parent = id;
  }
  expect_refused(builder.write(), dir / "stick");
}

}  // namespace
