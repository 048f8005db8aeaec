// The waveform preview: rekordbox's overview columns read from a track's .DAT, confined to
// the share folder, and empty rather than wrong for anything damaged.
#include <gtest/gtest.h>

#include <cstdint>

#include "desktop/desktop_api.hpp"
#include "desktop/headless_window.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace desktop {
namespace {

using nlohmann::json;

// Appends the most significant byte first: 28 becomes 00 00 00 1C.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// A section "PWAV" with the given header fields, `header` bytes of header then `columns`.
std::string preview_section(std::uint32_t header, std::uint32_t section, std::uint32_t count,
                            const std::string& columns) {
  std::string s = "PWAV";
  put_u32(s, header);
  put_u32(s, section);
  put_u32(s, count);
  put_u32(s, 0x00010000);
  // Twenty bytes are written by now, so a header of 20 changes nothing, 24 adds four zeros before
  // the columns and 19 cuts the last byte off. The stated lengths are written as given, which lets
  // a case state one that does not match its bytes.
  s.resize(header, '\0');
  return s + columns;
}

// A .DAT as rekordbox lays it out: file header, a path section, then the preview.
std::string dat_file(const std::string& preview) {
  std::string s = "PMAI";
  put_u32(s, 28);
  // The whole file's length: 28 of file header, 16 of path section, then the preview.
  put_u32(s, 28 + 16 + static_cast<std::uint32_t>(preview.size()));
  s.resize(28, '\0');
  // The path section is only its own 16 bytes, with a path length of 0, so the preview starts at
  // byte 44.
  s += "PPTH";
  put_u32(s, 16);
  put_u32(s, 16);
  put_u32(s, 0);
  return s + preview;
}

std::string columns_of(std::size_t n, char byte) { return std::string(n, byte); }

std::vector<int> heights_of(std::size_t n, int h) { return std::vector<int>(n, h); }

TEST(Waveform, PreviewHeaderChecksDecideBetweenColumnsAndNothing) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<int> expected;
  };
  // The length is given explicitly so that the string holds exactly these three bytes. Keeping the
  // low five bits, 0xFF gives 31, 0x20 gives 0 and 0xE5 gives 5.
  const std::string three{"\xFF\x20\xE5", 3};
  // The limits met here are a header of at least 20 bytes, 2 to 4096 columns, header plus columns
  // within the stated section (20 + 3 fits 23 but not 22), and the section within the file. The
  // tag is sought as bytes, not by walking sections, so one lying inside a PQTZ section is taken.
  // A tag with 15 bytes after it is one short of a header. The long runs use 0x2A, whose low five
  // bits are 10.
  const std::vector<Case> cases = {
      {"low five bits of each column", dat_file(preview_section(20, 23, 3, three)), {31, 0, 5}},
      {"header 24 skips four bytes", dat_file(preview_section(24, 27, 3, three)), {31, 0, 5}},
      {"header 19 refused", dat_file(preview_section(19, 22, 3, three)), {}},
      {"one column refused", dat_file(preview_section(20, 21, 1, "\x07")), {}},
      {"two columns", dat_file(preview_section(20, 22, 2, "\x07\x08")), {7, 8}},
      {"4096 columns", dat_file(preview_section(20, 20 + 4096, 4096, columns_of(4096, '\x2A'))), heights_of(4096, 10)},
      {"4097 columns refused", dat_file(preview_section(20, 20 + 4097, 4097, columns_of(4097, '\x2A'))), {}},
      {"columns past the section", dat_file(preview_section(20, 22, 3, three)), {}},
      {"section past the end of the file", dat_file(preview_section(20, 40, 3, three)), {}},
      {"no tag", dat_file(""), {}},
      {"tag among the last 19 bytes", dat_file("") + "PWAV" + std::string(15, '\0'), {}},
      {"the first tag counts, even inside another section",
       dat_file("PQTZPWAV" + preview_section(20, 22, 2, "\x01\x02").substr(4)),
       {1, 2}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_heights(c.bytes), c.expected) << c.what;
}

struct Fixture {
  testing_support::TempDir home;
  // A subfolder of the temporary folder, which leaves room beside it for files outside the share.
  std::filesystem::path share = home / "share";
  std::shared_ptr<HeadlessKit> kit = HeadlessKit::create();
  std::shared_ptr<tessera::rekordbox::Library> library = std::make_shared<tessera::rekordbox::Library>();
  Bridge bridge;
  std::shared_ptr<DesktopApi> api;  // the bridge's methods hold it weakly

  Fixture() {
    std::filesystem::create_directories(share);
    DesktopWorld world;
    // Returns the shared library itself, so entries a test adds after construction are seen by
    // later calls.
    world.library = [this] { return library; };
    world.share_root = share;
    api = std::make_shared<DesktopApi>(kit, std::move(world));
    api->register_methods(bridge);
  }
};

TEST(Waveform, TrackPreviewIsReadFromItsDatInsideTheShareFolder) {
  Fixture f;
  const std::string good = dat_file(preview_section(20, 23, 3, std::string{"\xFF\x20\xE5", 3}));
  testing_support::write_file(f.share / "PIONEER/USBANLZ/a1/b2/ANLZ0000.DAT", good);
  // A valid preview on purpose: if the link below were followed out of the share, the call would
  // answer heights and not an empty list.
  testing_support::write_file(f.home / "secret/ANLZ0000.DAT", good);
  // States a section of 99 bytes where 23 are present, so the file is found but its preview is
  // refused.
  testing_support::write_file(f.share / "PIONEER/USBANLZ/cc/ANLZ0000.DAT",
                              dat_file(preview_section(20, 99, 3, std::string{"\xFF\x20\xE5", 3})));
  std::filesystem::create_directories(f.share / "PIONEER/USBANLZ/dd");
  std::filesystem::create_symlink(f.home / "secret/ANLZ0000.DAT", f.share / "PIONEER/USBANLZ/dd/ANLZ0000.DAT");
  auto& analysis = f.library->analysis;
  // The stored paths start with a slash yet are relative to the share. Joined as they stand with
  // fs::path's operator/, an absolute right side would replace the share folder altogether.
  analysis.emplace("12", "/PIONEER/USBANLZ/a1/b2/ANLZ0000.DAT");
  // No .EXT file is written; the heights expected for this track come from the .DAT of the same
  // name beside it.
  analysis.emplace("13", "/PIONEER/USBANLZ/a1/b2/ANLZ0000.EXT");
  analysis.emplace("14", "/PIONEER/USBANLZ/../../secret/ANLZ0000.DAT");
  analysis.emplace("15", "/PIONEER/USBANLZ/dd/ANLZ0000.DAT");
  analysis.emplace("16", "/PIONEER/USBANLZ/cc/ANLZ0000.DAT");
  analysis.emplace("17", "");
  analysis.emplace("18", "/PIONEER/USBANLZ/absent/ANLZ0000.DAT");
  // Names a folder that exists, not a file.
  analysis.emplace("19", "/PIONEER/USBANLZ");

  struct Case {
    json pid;
    json expected;
  };
  const json heights = json::array({31, 0, 5});
  // The track's id is accepted as a number or as text. An id the library lacks and a null both
  // answer an empty list, the same as an unusable file.
  const std::vector<Case> cases = {
      {12, heights},         {"12", heights},       {"13", heights},          {"14", json::array()},
      {"15", json::array()}, {"16", json::array()}, {"17", json::array()},    {"18", json::array()},
      {"19", json::array()}, {"99", json::array()}, {nullptr, json::array()},
  };
  for (const auto& c : cases) EXPECT_EQ(f.bridge.call("onde_morceau", json::array({c.pid})), c.expected) << c.pid;
}

TEST(Waveform, AnUnavailableCollectionFailsTheCallForThePage) {
  Fixture f;
  DesktopWorld world;
  // The return type has to be spelled out: a body that only throws would otherwise be deduced as
  // returning void.
  world.library = []() -> std::shared_ptr<const tessera::rekordbox::Library> {
    throw std::runtime_error("Rekordbox est introuvable sur cet ordinateur (base master.db absente).");
  };
  world.share_root = f.share;
  // A second bridge and api are built here because the fixture's own were set up with a library
  // that works.
  auto bridge = std::make_shared<Bridge>();
  const auto api = std::make_shared<DesktopApi>(f.kit, std::move(world));
  api->register_methods(*bridge);
  // settle hands back the failure as a value, so the exact text can be compared.
  const auto outcome = settle(*bridge, "onde_morceau", json::array({"12"}));
  EXPECT_FALSE(outcome.ok);
  // The bridge puts the method's name in front and keeps the exception's text whole.
  EXPECT_EQ(outcome.error,
            "Appel du pont « onde_morceau » en échec : Rekordbox est introuvable sur cet ordinateur (base master.db absente).");
}

}  // namespace
}  // namespace desktop
