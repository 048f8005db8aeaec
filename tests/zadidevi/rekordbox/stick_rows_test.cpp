// What the toolkit's stick writer and master.db reader give the players and rekordbox's
// peers: the property rows at rekordbox's sizes, the sample width of each kind of file,
// the date added from StockDate with the collection's ids kept, no read-back of the stick
// when no rekordbox.xml is asked for, and the OneLibrary database only when the setting
// is "on".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/audio.hpp"
#include "support/raw_pdb.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/audiofile.hpp"
#include "zadidevi/rekordbox/db.hpp"
#include "zadidevi/rekordbox/onelibrary.hpp"
#include "zadidevi/rekordbox/pdb.hpp"
#include "zadidevi/rekordbox/register.hpp"
#include "zadidevi/rekordbox/usb.hpp"
#include "zadidevi/zadidevi.hpp"

namespace {

namespace fs = std::filesystem;
namespace pdb = zadidevi::rekordbox::pdb;
namespace usb = zadidevi::rekordbox::usb;
namespace rb = testing_support::rekordbox;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::raw_pdb::le;

TEST(StickRows, PropertyRowsTakeRekordboxsSizes) {
  struct Case {
    std::string device_name;
    std::uint32_t used;  // 0x1E fixed bytes and the stored name, aligned to 4, then 8 bytes
  };
  // A short name takes one byte more than its characters. The empty name gives 30 + 1 = 31,
  // aligned to 32, plus 8 is 40; "DJ KEY" gives 30 + 7 = 37, aligned to 40, plus 8 is 48; ten
  // letters give 30 + 11 = 41, aligned to 44, plus 8 is 52.
  for (const Case& c : std::vector<Case>{{"", 40}, {"DJ KEY", 48}, {"ABCDEFGHIJ", 52}}) {
    pdb::Pdb base;
    base.device_name = c.device_name;
    base.export_date = "2025-07-01";
    const auto property = testing_support::raw_pdb::table(pdb::write_pdb(base), 19);
    // The count is checked first because a second property row would also raise the used size and
    // make the next check misleading.
    ASSERT_EQ(property.rows.size(), 1u) << c.device_name;
    EXPECT_EQ(property.used(), c.used) << c.device_name;
    EXPECT_EQ(pdb::read_pdb(pdb::write_pdb(base)).device_name, c.device_name);
  }
  pdb::PdbExt ext;
  ext.master_db_id = 0x05E7FA81;
  const std::string ext_file = pdb::write_pdb_ext(ext);
  const auto ext_property = testing_support::raw_pdb::table(ext_file, 7);
  // Fatal, because rows[0] is read below and must exist.
  ASSERT_EQ(ext_property.rows.size(), 1u);
  EXPECT_EQ(ext_property.used(), 60u);
  // The library's id is stored as four little-endian bytes at 0x18 of the row, so it is checked in
  // the raw bytes as well as through the reader.
  EXPECT_EQ(le(ext_property.rows[0], 0x18, 4), 0x05E7FA81u);
  EXPECT_EQ(pdb::read_pdb_ext(ext_file), ext);
}

TEST(StickRows, SampleDepthIsTheFilesBitsPerSampleAnd16ForLossyFormats) {
  // The tones are encoded in several formats with ffmpeg, so without it the test is skipped rather
  // than failed.
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> codec;
    int bits;
  };
  // The 24-bit FLAC is encoded from 32-bit samples of which 24 bits count, and 24 is the answer
  // expected. MP3 and AAC store no sample width of their own, so both are expected to give 16.
  const std::vector<Case> cases{{"s16.wav", {"-c:a", "pcm_s16le"}, 16},
                                {"s24.wav", {"-c:a", "pcm_s24le"}, 24},
                                {"s24.aiff", {"-c:a", "pcm_s24be"}, 24},
                                {"s16.flac", {"-sample_fmt", "s16"}, 16},
                                {"s24.flac", {"-sample_fmt", "s32", "-bits_per_raw_sample", "24"}, 24},
                                {"lossy.mp3", {"-b:a", "320k"}, 16},
                                {"lossy.m4a", {"-c:a", "aac", "-b:a", "256k"}, 16}};
  for (const Case& c : cases) {
    const fs::path file = testing_support::make_tone(dir / c.name, 440.0, 0.5, 0.5, {44100, 2, c.codec});
    EXPECT_EQ(zadidevi::audiofile::bits_per_sample(file), c.bits) << c.name;
  }
  testing_support::write_file(dir / "not audio.wav", "not a RIFF file");
  // A file that cannot be parsed gives no value. The 16 of the lossy formats is not a general
  // fallback.
  EXPECT_EQ(zadidevi::audiofile::bits_per_sample(dir / "not audio.wav"), std::nullopt);
}

// The date added is StockDate's day; DateCreated only where StockDate is empty. The track
// keeps its content id and the library's DBID for the stick writer.
TEST(StickRows, DateAddedIsTheStockDateAndTheCollectionsIdsAreKept) {
  TempDir dir;
  ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  rb::LibraryBuilder builder(dir / "rekordbox");
  // The library's id is text here and is compared as text below; turning it into a number is left
  // to the stick writer.
  builder.set_dbid("99089025");
  struct Case {
    std::string id;
    rb::Cell stock_date;
    rb::Cell date_created;
    std::optional<zadidevi::Date> expected;
  };
  using namespace std::chrono;
  // Track 101 has both dates and takes the day of StockDate, dropping the time. An empty text and
  // a NULL both count as an empty StockDate, so 102 and 103 fall back to DateCreated. In 104
  // StockDate is filled but unreadable: the fallback is not used and the track has no date,
  // although DateCreated is valid.
  const std::vector<Case> cases{
      {"101", std::string("2022-04-09 21:37:43.710 +00:00"), std::string("2015-09-07"), year(2022) / April / day(9)},
      {"102", std::string(""), std::string("2018-05-25 10:00:00"), year(2018) / May / day(25)},
      {"103", base::sql::Null{}, std::string("2018-05-25"), year(2018) / May / day(25)},
      {"104", std::string("not a date"), std::string("2018-05-25"), std::nullopt},
      {"105", base::sql::Null{}, base::sql::Null{}, std::nullopt}};
  for (const Case& c : cases) {
    builder.add_track({.id = c.id,
                       .folder_path = "/Music/" + c.id + ".mp3",
                       .extra = {{"StockDate", c.stock_date}, {"DateCreated", c.date_created}}});
  }
  const zadidevi::Library lib = zadidevi::rekordbox::db::read_rekordbox_db(builder.write(), zadidevi::quiet, false);
  for (const Case& c : cases) {
    // The reader builds a track's id from "rbdb:" and the content id, so row 101 is found as
    // "rbdb:101"; at throws if that form changes.
    const zadidevi::Track& t = lib.tracks.at("rbdb:" + c.id);
    EXPECT_EQ(t.date_added, c.expected) << c.id;
    EXPECT_EQ(t.extra.at(std::string(zadidevi::rekordbox::db::MASTER_CONTENT_ID)), c.id);
    EXPECT_EQ(t.extra.at(std::string(zadidevi::rekordbox::db::MASTER_DB_ID)), "99089025");
  }
}

// A minimal export source: an empty stick folder, one track whose audio lies outside the stick,
// and a playlist that names it. dir is declared first because music and stick are built from it,
// and members are initialised in the order of declaration.
struct Stick {
  TempDir dir;
  fs::path music = dir / "music";
  fs::path stick = dir / "stick";
  zadidevi::Library library;

  Stick() {
    fs::create_directories(stick);
    const fs::path file = music / "one.mp3";
    testing_support::write_file(file, "audio of one");
    zadidevi::Track t("x:1", file.string());
    t.title = "One";
    t.file = file;
    library.add_track(std::move(t));
    library.playlists.children.push_back(zadidevi::Playlist{"Set", std::vector<std::string>{"x:1"}});
  }
};

// Without rekordbox.xml the stick is not read back; with it, it is (the check can fail).
// A track from another source than master.db keeps no collection ids.
TEST(StickRows, AStickWriteWithoutXmlNeverReadsTheStickBack) {
  // Starting from empty hooks keeps whatever was registered elsewhere out of the count. The
  // rekordbox formats are then registered, copied out, wrapped and set again.
  zadidevi::FormatHooks none;
  zadidevi::ScopedFormatHooks isolated(none);
  zadidevi::register_rekordbox_formats();
  zadidevi::FormatHooks hooks = zadidevi::format_hooks();
  int read_back = 0;
  // real is a copy of the registered reader, taken before the member is overwritten. Calling
  // through hooks or format_hooks() inside the lambda would reach the counting wrapper again and
  // never end.
  hooks.read_rekordbox_usb = [&read_back, real = hooks.read_rekordbox_usb](const fs::path& path,
                                                                          const zadidevi::Progress& progress) {
    ++read_back;
    return real(path, progress);
  };
  zadidevi::set_format_hooks(hooks);
  // The counter is not reset between the rounds, so the order matters: the round without XML must
  // leave it at 0 before the round with XML raises it to 1.
  for (const bool xml : {false, true}) {
    Stick s;
    zadidevi::RekordboxUsbOptions options;
    // The audio file holds plain text, so there is nothing in it to measure.
    options.waveforms = false;
    options.xml = xml;
    zadidevi::write(s.library, zadidevi::RekordboxUsb(s.stick), options);
    EXPECT_EQ(read_back, xml ? 1 : 0) << xml;
    EXPECT_EQ(fs::exists(s.stick / "rekordbox.xml"), xml);
    const auto tracks = testing_support::raw_pdb::table(
        testing_support::read_file(s.stick / "PIONEER/rekordbox/export.pdb"), 0);
    ASSERT_EQ(tracks.rows.size(), 1u);
    // The track has no content id or library id in its extra fields, so both row fields hold 0.
    // The third check reads the sample depth at 0x52, which is 16 for an mp3.
    EXPECT_EQ(le(tracks.rows[0], 0x14, 4), 0u);
    EXPECT_EQ(le(tracks.rows[0], 0x18, 4), 0u);
    EXPECT_EQ(le(tracks.rows[0], 0x52, 2), 16u);
    const auto ext = testing_support::raw_pdb::table(
        testing_support::read_file(s.stick / "PIONEER/rekordbox/exportExt.pdb"), 7);
    ASSERT_EQ(ext.rows.size(), 1u);
    EXPECT_EQ(le(ext.rows[0], 0x18, 4), 0u);
  }
}

// rekordbox matches a stick's tracks with its collection by the ids at 0x14 (content) and
// 0x18 (library): a kept text is stored only when it is a whole decimal number of 32 bits,
// anything else is stored as 0 (no id) rather than as a wrong number that could name
// another track. exportExt.pdb names the library of the first track that has one.
TEST(StickRows, TheCollectionsIdsAreStoredOnlyWhenTheyAreDecimalsOf32Bits) {
  struct Case {
    std::string content_id;
    std::string library_id;
    std::uint32_t stored_content;
    std::uint32_t stored_library;
  };
  // The two ids are judged apart: the first case keeps its content id beside an unusable library
  // id. 4294967295 is the largest 32-bit value and is kept, while one more becomes 0. A sign, a
  // space on either side, a trailing letter or a hex prefix also gives 0. A real "0" is stored as
  // 0 too, which reads the same as no id.
  const std::vector<Case> cases{
      {"81234567", "not a number", 81234567u, 0u},
      {"4294967295", "99089025", 4294967295u, 99089025u},
      {"4294967296", "1", 0u, 1u},
      {"-1", "", 0u, 0u},
      {"12a", "7 ", 0u, 0u},
      {" 5", "+5", 0u, 0u},
      {"", "0x10", 0u, 0u},
      {"0", "55", 0u, 55u},
  };
  TempDir dir;
  const fs::path stick = dir / "stick";
  fs::create_directories(stick);
  zadidevi::Library library;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path file = dir / "music" / ("t" + std::to_string(i) + ".mp3");
    testing_support::write_file(file, "audio " + std::to_string(i));
    zadidevi::Track t("x:" + std::to_string(i), file.string());
    t.file = file;
    t.extra[std::string(zadidevi::rekordbox::db::MASTER_CONTENT_ID)] = cases[i].content_id;
    t.extra[std::string(zadidevi::rekordbox::db::MASTER_DB_ID)] = cases[i].library_id;
    // The id is copied before the track is moved into the library, because the moved-from track no
    // longer has a dependable id.
    ids.push_back(t.id);
    library.add_track(std::move(t));
  }
  library.playlists.children.push_back(zadidevi::Playlist{"Set", ids});
  zadidevi::UsbWriteOptions options;
  options.waveforms = false;
  usb::World world;
  // A fixed day keeps the export independent of the clock.
  world.today = [] { return std::string("2025-07-01"); };
  usb::write_rekordbox_usb(library, stick, options, nullptr, zadidevi::quiet, world);

  const std::string pdb_file = testing_support::read_file(stick / "PIONEER/rekordbox/export.pdb");
  const auto tracks = testing_support::raw_pdb::table(pdb_file, 0);
  ASSERT_EQ(tracks.rows.size(), cases.size());
  for (const auto& row : tracks.rows) {
    // The rows need not come in the order of the cases, so each is matched by the stick's own
    // track id at 0x48, which counts from 1. The two assertions guard the index: an id of 0 would
    // wrap around in stick_id - 1.
    const std::uint32_t stick_id = le(row, 0x48, 4);
    ASSERT_GE(stick_id, 1u);
    ASSERT_LE(stick_id, cases.size());
    const Case& c = cases[stick_id - 1];
    EXPECT_EQ(le(row, 0x14, 4), c.stored_content) << '"' << c.content_id << '"';
    EXPECT_EQ(le(row, 0x18, 4), c.stored_library) << '"' << c.library_id << '"';
  }
  const auto ext = testing_support::raw_pdb::table(
      testing_support::read_file(stick / "PIONEER/rekordbox/exportExt.pdb"), 7);
  ASSERT_EQ(ext.rows.size(), 1u);
  // The first track's library id is not a number and is passed over, so the second track's
  // 99089025 is used; the valid "1" and "55" further on have no say.
  EXPECT_EQ(le(ext.rows[0], 0x18, 4), 99089025u);
}

TEST(StickRows, OneLibraryIsWrittenOnlyWhenTheSettingIsOn) {
  // The passphrase is set throughout, so a missing database can only come from the setting.
  ScopedEnv key(std::string(zadidevi::rekordbox::onelibrary::kKeySetting), "passphrase of the stick");
  struct Case {
    const char* setting;  // nullptr: unset
    bool written;
  };
  // Only the word on counts, whatever its capitals and the spaces around it; "yes" is not taken as
  // a synonym.
  for (const Case& c : std::vector<Case>{
           {nullptr, false}, {"", false}, {"off", false}, {"yes", false}, {"on", true}, {" On ", true}}) {
    const std::string label = c.setting ? "\"" + std::string(c.setting) + "\"" : "(unset)";
    ScopedEnv setting(std::string(usb::kOneLibrarySetting), c.setting);
    EXPECT_EQ(usb::onelibrary_allowed(), c.written) << label;
    // A new stick for each case, so that a database from an earlier round cannot pass for one
    // written in this round.
    Stick s;
    zadidevi::UsbWriteOptions options;
    options.waveforms = false;
    // The options ask for the database in each case, which shows that the setting overrules them
    // when it is not on.
    options.onelibrary = zadidevi::OneLibraryMode::ON;
    usb::World world;
    world.today = [] { return std::string("2025-07-01"); };
    usb::write_rekordbox_usb(s.library, s.stick, options, nullptr, zadidevi::quiet, world);
    EXPECT_EQ(fs::exists(s.stick / "PIONEER/rekordbox/exportLibrary.db"), c.written) << label;
    EXPECT_TRUE(fs::exists(s.stick / "PIONEER/rekordbox/export.pdb")) << label;
  }
}

}  // namespace
