// Every reader of a rekordbox library, run over the same libraries: the application's
// collection and catalogue, the toolkit's rows and model, the health report's file rows,
// the credits, the stick the toolkit writes from that model read back by the toolkit (its
// model and its device-database rows) and by the application, and every reader of
// analysis files (the toolkit's container, grid and cues, the phrase structure, the
// studio's and the window's waveform overviews) over the analysis files of the stick and
// of the share folder, phrase sections, and damaged copies of them all. The test checks
// that each reader sees the live tracks; with READERS_DIGEST set it also writes a line per
// value each reader gave into that file, so that a change which moves code between readers
// can be compared, value for value, with what the readers gave before it.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "base/fsutil.hpp"
#include "base/sqlite.hpp"
#include "desktop/desktop_api.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/fiches_mobiles/credits.hpp"
#include "tessera/sound/anlz.hpp"
#include "tessera/sound/pssi_fixture.hpp"
#include "tessera/studio/waveform.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/rekordbox/syncstate.hpp"
#include "tessera/usbexport/stick.hpp"
#include "zadidevi/model.hpp"
#include "zadidevi/rekordbox/db.hpp"
#include "zadidevi/rekordbox/anlz.hpp"
#include "zadidevi/rekordbox/masterdb.hpp"
#include "zadidevi/rekordbox/onelibrary.hpp"
#include "zadidevi/rekordbox/pdb.hpp"
#include "zadidevi/rekordbox/usb.hpp"
#include "zadidevi/rekordbox/waveform.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Seventeen significant digits tell any two different doubles apart, so even a change in the last
// bit shows in the digest: 0.1 prints as 0.10000000000000001.
std::string real(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

std::string value(const base::sql::Value& v) { return base::sql::describe(v); }

// The leading letter records the type the cell holds, so a text 7 gives t'7' and an integer 7
// gives i7. A reader that starts converting between the two changes the line although the digits
// agree. The last branch takes whatever is neither string nor double, so it must be something
// std::to_string accepts.
std::string cell(const tessera::manage::Cell& c) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return "t'" + x + "'";
        else if constexpr (std::is_same_v<T, double>) return "r" + real(x);
        else return "i" + std::to_string(x);
      },
      c);
}

// The quotes keep an empty text, printed as '', apart from an absent one, and a text reading none
// apart from the marker.
std::string opt(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "none"; }

// The comma follows each id, the last one too, so an empty list prints nothing while a list
// holding one empty id prints a single comma.
std::string ids(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& id : list) out += id + ",";
  return out;
}

// Prints each part of the loaded library under its own label. The test searches for "collection
// track", the id and a space, so that opening must stay as it is.
void collection(std::ostream& out, base::sql::Database& db) {
  const tessera::rekordbox::Library lib = tessera::rekordbox::load_library(db);
  for (const auto& [id, t] : lib.tracks) {
    out << "collection track " << id << " id=" << t.id << " title=" << t.title << " artist=" << t.artist
        << " genre=" << t.genre << " bpm=" << real(t.bpm) << " energy=" << t.energy << " year=" << t.year
        << " key=" << t.key << "\n";
  }
  for (const auto& [id, list] : lib.memberships) out << "collection member " << id << " " << ids(list) << "\n";
  for (const auto& [id, path] : lib.paths) out << "collection path " << id << " " << path << "\n";
  for (const auto& p : lib.playlists) {
    out << "collection playlist " << p.id << " " << p.name << " " << p.parent_id << " " << p.is_folder << " "
        << p.order << " " << p.count << "\n";
  }
  for (const auto& [id, f] : lib.files) {
    out << "collection file " << id << " " << f.plays << " " << f.bitrate << " " << f.added << " " << f.seconds << "\n";
  }
  for (const auto& s : lib.sets) {
    out << "collection set " << s.id << " " << s.name << " " << s.date << " " << ids(s.tracks) << " ";
    for (auto b : s.breaks) out << b << ",";
    out << "\n";
  }
  for (const auto& [id, path] : lib.analysis) out << "collection analysis " << id << " " << path << "\n";
}

// Fields that hold a Cell go through cell and so show their type; the others are already plain
// strings or numbers and are streamed directly. The test relies on the opening "catalogue track",
// the id and a space.
void catalogue(std::ostream& out, base::sql::Database& db) {
  const tessera::manage::Catalog cat = tessera::manage::load_catalog(db);
  for (const auto& [id, t] : cat.tracks) {
    out << "catalogue track " << id << " id=" << t.id << " title=" << cell(t.title) << " artist=" << cell(t.artist)
        << " album=" << cell(t.album) << " genre=" << cell(t.genre) << " label=" << cell(t.label)
        << " bpm=" << real(t.bpm) << " key=" << cell(t.key) << " comment=" << cell(t.comment)
        << " energy=" << t.energy << " year=" << cell(t.year) << " rating=" << cell(t.rating)
        << " color=" << t.color << " plays=" << cell(t.plays) << " bitrate=" << cell(t.bitrate)
        << " seconds=" << cell(t.seconds) << " added=" << t.added << " path=" << cell(t.path)
        << " format=" << t.format << " stock=" << t.stock << " cues=" << t.cues << " playlists=" << ids(t.playlists)
        << " mytags=" << ids(t.mytags) << "\n";
  }
  for (const auto& n : cat.nodes) {
    out << "catalogue node " << n.id << " " << n.name << " " << n.parent << " " << n.is_folder << " " << n.seq << " "
        << n.count << "\n";
  }
  for (const auto& [id, list] : cat.entries) out << "catalogue entries " << id << " " << ids(list) << "\n";
  out << "catalogue counter " << (cat.counter ? std::to_string(*cat.counter) : "none") << " refusal "
      << opt(cat.write_refusal) << "\n";
}

void content_rows(std::ostream& out, const fs::path& db_file) {
  namespace mdb = zadidevi::rekordbox::masterdb;
  // Opened for reading on the library's own file, with its folder as the second argument, while
  // collection and catalogue get a handle on a copy.
  mdb::MasterDb db(db_file, db_file.parent_path(), mdb::MasterDb::Mode::READ);
  // Ids are gathered during the pass over the rows and looked up only after it has ended, so no
  // lookup runs inside the callback.
  std::vector<std::string> seen;
  using Column = mdb::ContentRow::Column;
  // Every cell the toolkit's rows hold, under the names of the fields it once had.
  const std::pair<const char*, Column> cells[] = {
      {"path", Column::kFolderPath},    {"title", Column::kTitle},        {"comment", Column::kComment},
      {"anlz", Column::kAnalysisDataPath}, {"created", Column::kDateCreated}, {"stock", Column::kStockDate},
      {"color", Column::kColorId},      {"plays", Column::kPlayCount},    {"year", Column::kReleaseYear},
      {"no", Column::kTrackNo},         {"length", Column::kLength},      {"rate", Column::kSampleRate},
      {"bitrate", Column::kBitRate},    {"size", Column::kFileSize},      {"bpm", Column::kBpm},
      {"rating", Column::kRating},      {"deleted", Column::kDeleted},    {"artist", Column::kArtist},
      {"album", Column::kAlbum},        {"genre", Column::kGenre},        {"composer", Column::kComposer},
      {"label", Column::kLabel},        {"remixer", Column::kRemixer},    {"key", Column::kKey},
  };
  // The one added is the id, which row prints apart from the table. A column added to the
  // toolkit's list but not to cells therefore stops the build instead of silently staying out of
  // the digest.
  static_assert(std::size(cells) + 1 == formats::rekordbox::content::kToolkitColumns.size());
  const auto row = [&](const char* what, const mdb::ContentRow& r) {
    out << what << " " << r.id();
    for (const auto& [name, column] : cells) {
      out << " " << name << "=";
      // Text columns are read through text, where an absent value prints as none; the rest are
      // printed from the raw value with its description. The column's definition decides, so the
      // table above needs no type of its own.
      if (formats::rekordbox::content::definition(column).toolkit == formats::rekordbox::content::ToolkitCell::kText) {
        const auto text = r.text(column);
        out << opt(text ? std::optional<std::string>(*text) : std::nullopt);
      } else {
        out << value(r[column]);
      }
    }
    out << "\n";
  };
  db.for_each_content([&](const mdb::ContentRow& r) {
    row("toolkit row", r);
    seen.emplace_back(r.id());
  });
  // The same printer serves the pass over the rows and the lookup by id, so the two lines for an
  // id differ only in their label unless the two ways of reading disagree.
  for (const auto& id : seen) {
    if (const auto r = db.get_content(id)) row("toolkit one", *r);
  }
  // An id that matches no row prints 0 when the lookup comes back empty.
  out << "toolkit none " << db.get_content("no such id").has_value() << "\n";
}

// Prints the model and also returns it, because both sticks are written from it. The messages
// given to the callback are dropped; the warnings that count are printed from the library itself.
// Its tracks are keyed by "rbdb:" and the database id, which the test checks for located tracks.
zadidevi::Library toolkit_model(std::ostream& out, const fs::path& db_file) {
  zadidevi::Library lib = zadidevi::rekordbox::db::read_rekordbox_db(db_file, [](const std::string&) {});
  for (const auto& [id, t] : lib.tracks) {
    out << "model " << zadidevi::to_string(t) << " extra=";
    for (const auto& [k, v] : t.extra) out << k << ":" << v << ",";
    out << "\n";
  }
  lib.playlists.walk([&out](const std::vector<std::string>& parents, const zadidevi::Playlist& p) {
    // A folder has no track list at all and prints the word folder, while an empty playlist prints
    // nothing after its name.
    out << "model playlist " << ids(parents) << p.name << " " << (p.track_ids ? ids(*p.track_ids) : "folder") << "\n";
    return true;
  });
  for (const auto& w : lib.warnings) out << "model warning " << w << "\n";
  return lib;
}

// Every value of a device database's rows as the toolkit reads them, each line opened by
// `what`.
void pdb_values(std::ostream& out, const std::string& what, const zadidevi::rekordbox::pdb::Pdb& base) {
  namespace pdb = zadidevi::rekordbox::pdb;
  for (const pdb::TrackRow& t : base.tracks) {
    // color_id and rating are widened to int because a one-byte integer would be streamed as a
    // character, not as a number.
    out << what << " track " << t.id << " title=" << t.title << " path=" << t.file_path << " anlz=" << t.analyze_path
        << " comment=" << t.comment << " mix=" << t.mix_name << " isrc=" << t.isrc << " added=" << t.date_added
        << " released=" << t.release_date << " analyzed=" << t.analyze_date << " autoload=" << t.autoload_hot_cues
        << " artist=" << t.artist_id << " composer=" << t.composer_id << " original=" << t.original_artist_id
        << " remixer=" << t.remixer_id << " album=" << t.album_id << " genre=" << t.genre_id << " label=" << t.label_id
        << " key=" << t.key_id << " artwork=" << t.artwork_id << " rate=" << t.sample_rate << " size=" << t.file_size
        << " bitrate=" << t.bitrate << " no=" << t.track_number << " tempo=" << t.tempo << " disc=" << t.disc_number
        << " plays=" << t.play_count << " year=" << t.year << " depth=" << t.sample_depth << " duration=" << t.duration
        << " color=" << int{t.color_id} << " rating=" << int{t.rating} << " type=" << t.file_type
        << " content=" << t.master_content_id << " db=" << t.master_db_id << "\n";
  }
  for (const pdb::PlaylistNode& p : base.playlists) {
    out << what << " playlist " << p.id << " " << p.parent << " " << p.order << " " << p.name << " " << p.is_folder << " ";
    for (const auto id : p.track_ids) out << id << ",";
    out << "\n";
  }
  // These five tables share one row type, so a single printer serves them with the kind as label.
  // Albums and artwork carry other fields and are printed separately below.
  const auto named = [&out, &what](const char* kind, const std::vector<pdb::NamedRow>& rows) {
    for (const pdb::NamedRow& r : rows) out << what << " " << kind << " " << r.id << " " << r.name << "\n";
  };
  named("artist", base.artists);
  named("genre", base.genres);
  named("label", base.labels);
  named("key", base.keys);
  named("color", base.colors);
  for (const pdb::AlbumRow& a : base.albums) out << what << " album " << a.id << " " << a.artist_id << " " << a.name << "\n";
  for (const pdb::ArtworkRow& a : base.artwork) out << what << " artwork " << a.id << " " << a.path << "\n";
  out << what << " device " << base.device_name << " date " << base.export_date << "\n";
}

// Every value of the toolkit's device-database rows, export.pdb and exportExt.pdb, and of
// the exportLibrary.db written from export.pdb's rows and read back.
void device_rows(std::ostream& out, const fs::path& folder) {
  namespace pdb = zadidevi::rekordbox::pdb;
  // folder is the PIONEER/rekordbox folder of a stick, not its root. The rows read here are also
  // the input for the exportLibrary.db below, so both sets of lines come from the same export.pdb.
  const pdb::Pdb base = pdb::read_pdb(base::fsutil::read_file(folder / "export.pdb"));
  pdb_values(out, "pdb", base);
  {
    namespace onelibrary = zadidevi::rekordbox::onelibrary;
    // The object lives until the end of this block, so the setting spans both the write and the
    // read back.
    ScopedEnv key(std::string(onelibrary::kKeySetting).c_str(), "digest-onelibrary-key");
    // Two steps up from PIONEER/rekordbox is the stick's root and a third is the folder around it.
    // For odd-stick the file becomes odd-stick-exportLibrary.db beside the stick, so the stick
    // itself gains no file before the application reads it.
    const fs::path written = folder.parent_path().parent_path().parent_path() /
                             (folder.parent_path().parent_path().filename().string() + "-exportLibrary.db");
    onelibrary::write_onelibrary(base, written);
    pdb_values(out, "onelibrary", onelibrary::read_onelibrary(written));
  }
  // A stick may come without this second database; then no pdbext line is printed at all.
  if (fs::exists(folder / "exportExt.pdb")) {
    const pdb::PdbExt ext = pdb::read_pdb_ext(base::fsutil::read_file(folder / "exportExt.pdb"));
    out << "pdbext master " << ext.master_db_id << "\n";
    for (const pdb::TagRow& t : ext.tags) {
      out << "pdbext tag " << t.id << " " << t.category << " " << t.position << " " << t.is_category << " " << t.name << "\n";
    }
    for (const pdb::TagTrackRow& t : ext.tag_tracks) out << "pdbext tagged " << t.track_id << " " << t.tag_id << "\n";
  }
}

// The application's own read of the same stick.
void application_stick(std::ostream& out, const fs::path& root) {
  // The read comes before any output, and its exceptions are left to the caller: over the intact
  // stick they fail the test, while damaged_sticks catches them and records their text.
  const tessera::usbexport::UsbLibrary usb = tessera::usbexport::read(root);
  for (const auto& [id, t] : usb.tracks) {
    out << "app stick track " << id << " id=" << t.id << " title=" << t.title << " artist=" << t.artist
        << " key=" << t.key << " tempo=" << real(t.tempo) << " path=" << t.path << " anlz=" << t.analyze_path
        << " genre=" << t.genre << " rating=" << t.rating << " color=" << t.color_id << " comment=" << t.comment
        << " year=" << t.year << " content=" << t.master_content_id << "\n";
  }
  for (const auto& [id, p] : usb.playlists) {
    out << "app stick playlist " << id << " " << p.id << " " << p.name << " " << p.parent << " " << p.is_folder << " "
        << p.order << " " << ids(p.tracks) << "\n";
  }
  // The lists of files the application did not find are printed too, so a reader that resolves
  // paths differently shows here even if its rows are unchanged.
  out << "app stick plus " << usb.has_plus << " missing " << ids(usb.missing_files) << " analysis "
      << ids(usb.missing_analysis) << "\n";
}

// Declared ahead because damaged_sticks uses it before its definition among the analysis-file
// helpers.
std::string fingerprint(std::string_view text);

// Reads four bytes with the lowest first, so 00 10 00 00 gives 4096. There is no bounds check: at
// + 4 must not pass the end. The cast to unsigned char keeps a byte above 0x7F from being
// sign-extended over the higher ones.
std::uint32_t le32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return v;
}

// Writes the low size bytes of v, lowest first, and stops at the end of the text. size must be at
// most 4, since a shift by 32 or more is undefined for this type.
void put_le(std::string& bytes, std::size_t at, std::uint32_t v, std::size_t size) {
  for (std::size_t i = 0; i < size && at + i < bytes.size(); ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Both readers of a device database over copies of the stick's export.pdb cut short or with
// one field changed at each place a reader looks: the toolkit's, and the application's whose
// error text is what the stick list shows.
void damaged_sticks(std::ostream& out, const fs::path& stick, const fs::path& scratch) {
  const fs::path pdb_file = stick / "PIONEER" / "rekordbox" / "export.pdb";
  const std::string bytes = base::fsutil::read_file(pdb_file);
  const fs::path copy_root = scratch / "damaged-stick";
  const fs::path copy_pdb = copy_root / "PIONEER" / "rekordbox" / "export.pdb";
  fs::create_directories(copy_pdb.parent_path());
  // The toolkit reads the copy from memory, the application from disk, so the file under copy_root
  // is overwritten for each variant. An error is a result here and is recorded with its text. The
  // application's output goes to a stream of its own first, so that only its fingerprint, or the
  // error, reaches the line.
  const auto both = [&](const std::string& what, const std::string& copy) {
    out << "damaged " << what << " toolkit ";
    try {
      const auto read = zadidevi::rekordbox::pdb::read_pdb(copy);
      out << read.tracks.size() << " " << read.playlists.size();
    } catch (const std::exception& e) {
      out << "error " << e.what();
    }
    out << " app ";
    testing_support::write_file(copy_pdb, copy);
    try {
      std::ostringstream read;
      application_stick(read, copy_root);
      out << fingerprint(read.str());
    } catch (const std::exception& e) {
      out << "error " << e.what();
    }
    out << "\n";
  };
  // Each variant starts from the intact bytes, so changes do not add up and a differing line
  // points to one field. A field that would reach past the end is skipped without a line.
  const auto changed = [&](const std::string& what, std::size_t at, std::uint32_t v, std::size_t size) {
    if (at + size > bytes.size()) return;
    std::string copy = bytes;
    put_le(copy, at, v, size);
    both(fmt::format("{} at {} = {}", what, at, v), copy);
  };
  constexpr std::size_t kPage = 4096;
  const std::size_t pages = bytes.size() / kPage;
  // 27 to 29 lie around byte 28, where the table entries begin, and 348 is where a twentieth
  // 16-byte entry ends: 28 + 16 x 20. Cuts just before, at and just after a boundary show whether
  // a reader's length check is off by one.
  std::vector<std::size_t> cuts{0, 1, 4, 27, 28, 29, 100, 347, 348, kPage - 1};
  // For each page boundary this takes the byte before it and then places inside the page that
  // follows; 39, 40 and 41 lie around byte 40, where the rows begin. The last round starts at the
  // end of the final page, and cuts past the file are dropped below.
  for (std::size_t p = 1; p <= pages; ++p) {
    cuts.push_back(p * kPage - 1);
    for (std::size_t k : {0u, 4u, 20u, 39u, 40u, 41u, 100u, 2048u}) cuts.push_back(p * kPage + k);
  }
  // unique removes only neighbouring repeats, so the list is sorted first. 4095 for example occurs
  // twice, once as kPage - 1 and once from the first page boundary.
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (std::size_t cut : cuts) {
    // A cut at the full size would be the intact file, so only shorter ones are run.
    if (cut < bytes.size()) both("cut " + std::to_string(cut), bytes.substr(0, cut));
  }
  for (std::uint32_t v : {0u, 64u, 2048u, 8192u, 0xFFFFFFFFu}) changed("page size", 4, v, 4);
  for (std::uint32_t v : {0u, 1u, 5u, 21u, 0xFFFFFFFFu}) changed("table count", 8, v, 4);
  changed("header gap", 24, 1, 4);
  // Taken from the intact file, as are the old values read below. The loop's second condition
  // keeps the entries inside the first page whatever the count says: entry 253 ends at 28 + 16 x
  // 254 = 4092, and one more would pass 4096.
  const std::uint32_t tables = le32_at(bytes, 8);
  for (std::uint32_t t = 0; t < tables && 28 + 16 * (t + 1) <= kPage; ++t) {
    const std::size_t at = 28 + 16 * t;
    const std::uint32_t first = le32_at(bytes, at + 8);
    // Adding one and taking the remainder by 20 gives a type from 0 to 19 that differs from the
    // stored one: 0 becomes 1 and 19 becomes 0.
    for (std::uint32_t v : {20u, 99u, (le32_at(bytes, at) + 1) % 20}) changed("table type", at, v, 4);
    // Page numbers run from 0 to pages - 1, so pages is the first one past the file and 0 is the
    // header page.
    for (std::uint32_t v : {0u, first + 1, static_cast<std::uint32_t>(pages), 0xFFFFFFFFu}) changed("first page", at + 8, v, 4);
    for (std::uint32_t v : {0u, first, first + 1, 0xFFFFFFFFu}) changed("last page", at + 12, v, 4);
  }
  // Starts at 1 because page 0 holds the header and the table entries changed above.
  for (std::size_t p = 1; p < pages; ++p) {
    const std::size_t page = p * kPage;
    const auto index = static_cast<std::uint32_t>(p);
    changed("page gap", page, 1, 4);
    for (std::uint32_t v : {0u, index + 1, 0xFFFFFFFFu}) changed("page index", page + 4, v, 4);
    for (std::uint32_t v : {99u, (le32_at(bytes, page + 8) + 1) % 20}) changed("page type", page + 8, v, 4);
    // Writing index makes the page name itself as its successor, and 1 leads back to the first
    // page after the header, so both can turn the chain of pages into a loop.
    for (std::uint32_t v : {0u, index, 1u, 0xFFFFFFFFu}) changed("page next", page + 12, v, 4);
    for (std::uint32_t v : {0u, 1u, 17u, 0x1FFFu}) changed("page slots", page + 0x18, v, 2);
    for (std::uint32_t v : {0x00u, 0x24u, 0x64u}) changed("page flags", page + 0x1B, v, 1);
    // Pages with this flag bit get only the header changes above. The changes that follow take
    // rows to start at byte 40 and a row index to lie at the page's end. The flag is read from the
    // intact bytes, not from the copies just changed.
    if ((static_cast<unsigned char>(bytes[page + 0x1B]) & 0x40) != 0) continue;
    for (std::uint32_t v : {0u, 0xFFFFu}) changed("present flags", page + kPage - 4, v, 2);
    // Counted from byte 40, where the rows begin, 4056 is exactly the end of the page (40 + 4056 =
    // 4096) and 4050 leaves six bytes, too few for a row's fields.
    for (std::uint32_t v : {4000u, 4050u, 4056u, 0xFFFFu}) changed("first row offset", page + kPage - 6, v, 2);
    // The first row's leading bytes: ids, an inline string's kind and length, a track's
    // string offsets.
    for (std::size_t k : {0u, 4u, 5u, 6u, 8u, 9u, 10u, 20u}) {
      for (std::uint32_t v : {0x00u, 0x01u, 0x02u, 0x04u, 0x40u, 0x90u, 0xFFu}) changed("row byte", page + 40 + k, v, 1);
    }
    // Only pages of type 0, the tracks, have rows with the table of string offsets used here.
    if (le32_at(bytes, page + 8) == 0) {
      for (std::size_t s : {14u, 17u, 20u}) {
        // The table starts 0x5E bytes into the row and has two bytes per string, so string 14 has
        // its offset at 40 + 94 + 28 = 162 from the start of the page.
        const std::size_t offset_at = page + 40 + 0x5E + 2 * s;
        for (std::uint32_t v : {0u, 0x88u, 4000u, 0xFFFFu}) changed("track string offset", offset_at, v, 2);
        // The stored offset counts from the start of the row and is put together low byte first:
        // 88 00 is 136, which places the string at 40 + 136 = 176 in the page. It is read from the
        // intact file; if it points past the end, changed skips the variants.
        const std::size_t string_at = page + 40 + (std::size_t{static_cast<unsigned char>(bytes[offset_at])} |
                                                   std::size_t{static_cast<unsigned char>(bytes[offset_at + 1])} << 8);
        for (std::uint32_t v : {0x00u, 0x01u, 0x02u, 0x04u, 0x40u, 0x90u, 0xFFu}) changed("track string kind", string_at, v, 1);
        // The bytes after the first are tried both as a two-byte length and, in the next line, as
        // one byte of text. 0xE9 is not ASCII, and alone it is not valid UTF-8.
        for (std::uint32_t v : {0u, 3u, 5u, 0xFFFFu}) changed("track string length", string_at + 1, v, 2);
        changed("track string text", string_at + 1, 0xE9, 1);
      }
    }
  }
}

// The stick the toolkit writes from `lib` into `folder`, its files found in `music`, with the
// waveforms `measure` gives.
zadidevi::UsbWriteResult write_stick(const zadidevi::Library& lib, const fs::path& music, const fs::path& folder,
                                     decltype(zadidevi::rekordbox::usb::World::measure) measure) {
  namespace usb = zadidevi::rekordbox::usb;
  // Date, device name and number of workers are fixed here, so those parts of the export do not
  // depend on the day or the machine. The toolkit's own exportLibrary.db is switched off;
  // device_rows writes one from the rows of export.pdb instead.
  fs::create_directories(folder);
  usb::World world;
  world.today = [] { return std::string("2025-07-01"); };
  world.measure = std::move(measure);
  zadidevi::UsbWriteOptions options;
  options.device_name = "Digest";
  options.workers = 1;
  options.onelibrary = zadidevi::OneLibraryMode::OFF;
  // Tries the location as it stands, then a file of the same name in music. A track at
  // /Users/dj/Music/Zéro.FLAC is thus found as Zéro.FLAC in the case's music folder. An empty
  // location has no file name, so the second try is the folder itself, which is no regular file,
  // and nothing is found.
  const auto resolve = [&music](const std::string& location) -> std::optional<fs::path> {
    for (const fs::path& file : {fs::path(location), music / fs::path(location).filename()}) {
      if (fs::is_regular_file(file)) return file;
    }
    return std::nullopt;
  };
  return usb::write_rekordbox_usb(lib, folder, options, resolve, [](const std::string&) {}, world);
}

void stick(std::ostream& out, const zadidevi::Library& lib, const fs::path& music, const fs::path& folder) {
  namespace usb = zadidevi::rekordbox::usb;
  // measure answers with the string side of the variant, a reason instead of waveforms, so this
  // stick is the one without measured waveforms; analysis writes the one with them.
  const auto result =
      write_stick(lib, music, folder,
                  [](const std::string&) -> std::variant<zadidevi::rekordbox::waveform::Waveforms, std::string> {
                    return std::string("no measure here");
                  });
  out << "stick written " << result.tracks << " " << result.copied << " " << result.placeholders << "\n";
  for (const auto& w : result.warnings) out << "stick warning " << w << "\n";
  // The hash covers the whole file, so a changed byte shows even where none of the readers reports
  // a different value.
  out << "stick export.pdb " << base::fsutil::sha256_file(folder / "PIONEER" / "rekordbox" / "export.pdb") << "\n";
  const zadidevi::Library back = usb::read_rekordbox_usb(folder, [](const std::string&) {});
  for (const auto& [id, t] : back.tracks) {
    std::string text = zadidevi::to_string(t);
    const std::string root = folder.string();
    // The stick's folder is replaced by a fixed word, since it lies in a temporary folder.
    // Searching from the start again ends because each round removes one occurrence and the word
    // put in does not contain the path.
    for (auto at = text.find(root); at != std::string::npos; at = text.find(root))
      text.replace(at, root.size(), "<stick>");
    out << "stick " << text << "\n";
  }
  back.playlists.walk([&out](const std::vector<std::string>& parents, const zadidevi::Playlist& p) {
    out << "stick playlist " << ids(parents) << p.name << " " << (p.track_ids ? ids(*p.track_ids) : "folder") << "\n";
    return true;
  });
  // The intact stick is read by both sides before the damaged copies are made, and those go into a
  // sibling folder, so no reader of the stick itself meets them.
  device_rows(out, folder / "PIONEER" / "rekordbox");
  application_stick(out, folder);
  damaged_sticks(out, folder, folder.parent_path() / (folder.filename().string() + "-damaged"));
}

// The file rows alone, then the whole sync audit with the settings and playlist list that
// lie beside the library.
void health(std::ostream& out, base::sql::Database& db, const fs::path& share, const fs::path& folder) {
  out << "health "
      << tessera::syncstate::to_json(tessera::syncstate::files(db, true, share, tessera::rekordbox::Installation{})).dump()
      << "\n";
  // folder must be the library's original folder: the test copies only the database files, so the
  // settings and the playlist list are not beside the copy that db was opened on.
  tessera::syncstate::AuditOptions options;
  options.settings_file = folder / "rekordbox3.settings";
  options.share_dir = share;
  options.installation = tessera::rekordbox::Installation{};
  out << "sync audit "
      << tessera::syncstate::to_json(tessera::syncstate::audit(db, folder / "masterPlaylists6.xml", options)).dump()
      << "\n";
}

// Each id starts with a record holding nothing but itself, and lire_credits works on that map. The
// caller's list therefore decides which tracks are asked about, and the test expects a credits
// line for each live one.
void credits(std::ostream& out, base::sql::Database& db, const std::vector<std::string>& track_ids) {
  tessera::fiches_mobiles::Tracks tracks;
  for (const auto& id : track_ids) tracks.insert_or_assign(id, nlohmann::ordered_json{{"id", id}});
  tessera::fiches_mobiles::lire_credits(db, tracks);
  for (const auto& [id, record] : tracks) out << "credits " << id << " " << record.dump() << "\n";
}

// ---------------------------------------------------------------------------
// Analysis files

std::string numbers(const std::vector<int>& values) {
  std::string text;
  for (int v : values) text += std::to_string(v) + ",";
  return text;
}

std::string hex(std::string_view bytes) {
  std::string text;
  // Without the cast a byte above 0x7F could be a negative char and would be printed with a minus
  // sign instead of as two digits.
  for (const char c : bytes) text += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return text;
}

// Highest byte first, the opposite of le32_at, because analysis files store their numbers that way
// round: 00 00 00 1C gives 28. There is no bounds check, so the caller must make sure that four
// bytes are there.
std::uint32_t be32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Writes the whole word or nothing, unlike put_le, which writes the bytes that still fit.
void put32_at(std::string& bytes, std::size_t at, std::uint32_t v) {
  if (at + 4 > bytes.size()) return;
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

void put16_at(std::string& bytes, std::size_t at, std::uint16_t v) {
  if (at + 2 > bytes.size()) return;
  bytes[at] = static_cast<char>(v >> 8);
  bytes[at + 1] = static_cast<char>(v & 0xFF);
}

// Where the sections of a file begin, as far as their lengths can be followed.
std::vector<std::size_t> section_starts(std::string_view bytes) {
  // The word at 4 is the length of the file header and so the first start; the word at 8 in a
  // section is its total length and leads to the next. With a header of 28 and a first section of
  // 400 bytes the starts are 28 and 428. The loop's first condition keeps both reads inside the
  // text.
  std::vector<std::size_t> starts;
  if (bytes.size() < 12) return starts;
  // Held in 64 bits so that adding a 32-bit length cannot wrap round to an earlier place.
  std::uint64_t at = be32_at(bytes, 4);
  while (at + 12 <= bytes.size() && starts.size() < 64) {
    starts.push_back(static_cast<std::size_t>(at));
    const std::uint32_t length = be32_at(bytes, static_cast<std::size_t>(at) + 8);
    // A length below 12 does not even cover the section's own tag and lengths, and 0 would keep
    // the loop in place. The section is still listed, since its start was recorded first. The cap
    // of 64 bounds the work on files with many sections.
    if (length < 12) break;
    at += length;
  }
  return starts;
}

// What every analysis-file reader gives for `bytes`, one line each.
std::string analysis_readers(std::string_view bytes) {
  namespace anlz = zadidevi::rekordbox::anlz;
  std::ostringstream out;
  // Prints the label, runs one reader and turns an exception into the rest of its line, so a
  // reader that fails does not keep the next from running. What it printed before failing stays.
  // The two specific handlers must come before std::exception, because the first that matches is
  // taken.
  const auto guarded = [&out](const char* what, const auto& read) {
    out << what << " ";
    try {
      read();
    } catch (const anlz::InvalidData& e) {
      out << "invalid " << e.message();
    } catch (const anlz::FieldError& e) {
      out << "field " << e.what();
    } catch (const std::exception& e) {
      out << "error " << e.what();
    }
    out << "\n";
  };
  // The toolkit's other readers are nested in here because they need the parsed file; if parsing
  // fails, none of their lines appear. The nested calls end their own lines, so the newline of
  // this outer call leaves an empty line behind.
  guarded("toolkit file", [&] {
    const anlz::AnlzFile file = anlz::AnlzFile::parse(bytes);
    out << "tail=" << hex(file.header_tail) << " sections=";
    for (const auto& s : file.sections) out << s.tag << ":" << s.data.size() << ",";
    // Prints 1 if writing the parsed file out again gives exactly the input, which shows whether
    // parsing lost anything.
    out << " same=" << (file.to_bytes() == bytes) << "\n";
    guarded("toolkit path", [&] { out << file.path(); });
    guarded("toolkit grid", [&] {
      for (const auto& m : anlz::read_grid(file)) out << zadidevi::to_string(m) << ";";
    });
    // Each cue section is decoded under its own guard, so one broken list leaves the others
    // readable.
    for (const auto& s : file.sections) {
      if (s.tag == "PCOB") {
        guarded("toolkit pcob", [&] {
          for (const auto& c : anlz::pcob_cues(s)) out << zadidevi::to_string(c) << ";";
        });
      } else if (s.tag == "PCO2") {
        guarded("toolkit pco2", [&] {
          for (const auto& c : anlz::pco2_cues(s)) out << zadidevi::to_string(c) << ";";
        });
      }
    }
    // read_cues takes two files; the same one is passed in the first place and then in the second,
    // with the other null, so both paths run on whatever kind of file this is.
    guarded("toolkit cues dat", [&] {
      for (const auto& c : anlz::read_cues(&file, nullptr)) out << zadidevi::to_string(c) << ";";
    });
    guarded("toolkit cues ext", [&] {
      for (const auto& c : anlz::read_cues(nullptr, &file)) out << zadidevi::to_string(c) << ";";
    });
  });
  // From here on the readers run outside guarded. They are expected to report bad input through
  // their results, here an empty optional; an exception would leave this function and fail the
  // test.
  const auto structure = tessera::anlz::parse_pssi(bytes);
  out << "phrase " << (structure ? tessera::anlz::dump_structure(*structure) : "none") << "\n";
  if (structure) {
    // Beats become seconds only with a tempo, and the phrase data comes alone, so a fixed 124 is
    // used. An absent first chorus prints as -1.
    const auto summary = tessera::anlz::summarize(*structure, 124.0);
    out << "phrase summary " << summary.intro_beats << " " << summary.outro_beats << " "
        << real(summary.first_chorus_seconds.value_or(-1)) << "\n";
  }
  out << "studio peaks " << numbers(tessera::studio::waveform::dat_peaks(bytes)) << "\n";
  out << "window heights " << numbers(desktop::preview_heights(bytes)) << "\n";
  return out.str();
}

// A 64-bit FNV-1a hash, to keep the lines of damaged copies short.
std::string fingerprint(std::string_view text) {
  // The multiplication wraps at 64 bits, which is part of the hash. Output is padded to 16 digits,
  // and empty text gives the starting value, cbf29ce484222325. Equal fingerprints stand for equal
  // output, so a differing line says that something changed, but not what.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", h);
}

// The readers over `bytes` whole, then over copies cut short or with a damaged length or
// count at each place a reader looks.
void analysis_file(std::ostream& out, const std::string& name, const std::string& bytes, bool damage) {
  // The intact file is printed in full; its damaged variants give one fingerprint line each.
  out << "analysis " << name << " size=" << bytes.size() << "\n" << analysis_readers(bytes);
  if (!damage) return;
  std::vector<std::size_t> cuts{0, 3, 4, 8, 11, 12, 27, 28, 29};
  std::vector<std::string> variants;
  const auto starts = section_starts(bytes);
  for (std::size_t s : starts) {
    // Offsets count from the start of the section. 11, 12 and 13 lie around the 12 bytes of tag
    // and two lengths, the least that section_starts accepts as a section.
    for (std::size_t k : {0u, 4u, 8u, 11u, 12u, 13u, 16u, 18u, 20u, 24u, 28u, 32u, 40u, 44u, 60u}) cuts.push_back(s + k);
  }
  if (!bytes.empty()) cuts.push_back(bytes.size() - 1);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (std::size_t cut : cuts) {
    // Cuts at or past the end are left out, which also makes short files harmless for the fixed
    // offsets above.
    if (cut < bytes.size()) out << "  cut " << cut << " " << fingerprint(analysis_readers(bytes.substr(0, cut))) << "\n";
  }
  // Works on a fresh copy each time, so a line shows the effect of one change alone. The put
  // functions do nothing where the word does not fit; the line is then printed with the
  // fingerprint of the intact bytes.
  const auto damaged = [&](const std::string& what, const std::function<void(std::string&)>& change) {
    std::string copy = bytes;
    change(copy);
    out << "  " << what << " " << fingerprint(analysis_readers(copy)) << "\n";
  };
  for (std::uint32_t v : {0u, 12u, 0xFFFFFFFFu}) damaged("header " + std::to_string(v), [&](std::string& b) { put32_at(b, 4, v); });
  // Zero and one byte more than the file has: lengths that cannot match the real size.
  for (std::uint32_t v : {0u, static_cast<std::uint32_t>(bytes.size() + 1)}) {
    damaged("length " + std::to_string(v), [&](std::string& b) { put32_at(b, 8, v); });
  }
  for (std::size_t s : starts) {
    // Both reads stay inside the file, because section_starts lists a start only if 12 bytes
    // follow it.
    const std::uint32_t header = be32_at(bytes, s + 4);
    const std::uint32_t total = be32_at(bytes, s + 8);
    // The values around total shift the place where the next section seems to begin by one byte,
    // and those around 12 lie at the smallest length that still covers tag and lengths.
    for (std::uint32_t v : {0u, 11u, 12u, total - 1, total + 1, 0xFFFFFFFFu}) {
      damaged(fmt::format("section {} total {}", s, v), [&](std::string& b) { put32_at(b, s + 8, v); });
    }
    for (std::uint32_t v : {0u, 19u, 20u, header + 1, 0xFFFFFFFFu}) {
      damaged(fmt::format("section {} header {}", s, v), [&](std::string& b) { put32_at(b, s + 4, v); });
    }
    // Covers the header fields after the first 12 bytes, up to the header's end, 48 bytes or the
    // end of the file, whichever comes first. A header of 24 gives the six words at 12, 14, 16,
    // 18, 20 and 22, and so 18 variants.
    const std::size_t end = std::min<std::size_t>({s + header, s + 48, bytes.size()});
    for (std::size_t at = s + 12; at + 2 <= end; at += 2) {
      for (std::uint16_t v : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{0xFFFF}}) {
        damaged(fmt::format("section {} word {} {}", s, at, v), [&](std::string& b) { put16_at(b, at, v); });
      }
    }
    // The first entry of a cue list: its length and its fields.
    const std::string_view tag = std::string_view(bytes).substr(s, 4);
    // Needs an entry that is really there: the header must end before the section does, and 12
    // bytes of the file must follow it.
    if ((tag == "PCOB" || tag == "PCO2") && s + header + 12 <= bytes.size() && header < total) {
      const std::size_t entry = s + header;
      // Starts at 4, so the entry's first four bytes stay intact and the changes fall on the
      // fields after them. At most 11 words are changed, at 4 to 44.
      for (std::size_t k = 4; k < 48 && entry + k + 4 <= bytes.size(); k += 4) {
        for (std::uint32_t v : {0u, 1u, 0xFFFFFFFFu}) {
          damaged(fmt::format("entry {} word {} {}", entry, k, v), [&](std::string& b) { put32_at(b, entry + k, v); });
        }
      }
    }
  }
}

// The phrase sections a reader may meet: each mood, odd entry sizes and counts, masked as
// rekordbox 6 exports them or not, alone and inside an .EXT file.
std::vector<std::pair<std::string, std::string>> phrase_files() {
  using pssi_fixture::Section;
  std::vector<std::pair<std::string, Section>> sections;
  // Six entries shared by most sections below. overcount claims 9 entries for these six, and
  // end-before sets the end beat to 20 although its second entry starts with 49.
  const std::vector<pssi_fixture::Entry> song{{1, 1}, {33, 2}, {65, 5}, {97, 9}, {129, 6}, {145, 10}};
  for (std::uint32_t mood : {1u, 2u, 3u}) sections.push_back({"mood" + std::to_string(mood), Section{.mood = mood, .entries = song}});
  sections.push_back({"entry16", Section{.len_entry = 16, .entries = song}});
  sections.push_back({"entry64", Section{.len_entry = 64, .entries = song}});
  sections.push_back({"header40", Section{.len_header = 40, .entries = song}});
  sections.push_back({"overcount", Section{.count = 9, .entries = song}});
  sections.push_back({"unknown-kind", Section{.mood = 1, .entries = {{1, 4}, {17, 77}}}});
  sections.push_back({"end-before", Section{.end_beat = 20, .entries = {{1, 1}, {49, 6}}}});
  std::vector<std::pair<std::string, std::string>> files;
  // Each of the nine sections gives three files, 27 in all. The one called alone is the bare
  // section without the file around it, so a reader that expects the container meets a section's
  // tag where the file header would be.
  for (const auto& [name, section] : sections) {
    const std::string plain = section.bytes();
    files.push_back({"phrase " + name, pssi_fixture::ext_file(plain)});
    files.push_back({"phrase " + name + " masked", pssi_fixture::ext_file(pssi_fixture::masked(plain))});
    files.push_back({"phrase " + name + " alone", plain});
  }
  return files;
}

// Waveforms that differ from column to column, made from the track's path.
zadidevi::rekordbox::waveform::Waveforms varied_waveforms(const std::string& path) {
  namespace wf = zadidevi::rekordbox::waveform;
  wf::Measured m;
  // The length of the text gives 300 to 306 columns, so files differ in length as well as in
  // content. A text of 9 bytes gives 300 + 9 % 7 = 302.
  const std::size_t columns = 300 + path.size() % 7;
  m.frames = static_cast<std::int64_t>(columns) * wf::RATE / wf::COLUMNS_PER_SECOND;
  for (std::size_t c = 0; c < columns; ++c) {
    // Gives values from 0.00 to 1.00 in steps of 0.01. 37 and 101 have no common factor, so 101
    // columns in a row are all different. For a text of 9 bytes the first two are 0.09 and 0.46.
    const double x = static_cast<double>((c * 37 + path.size()) % 101) / 100.0;
    m.peak.push_back(x);
    m.white.push_back(x / 2);
    m.bands.push_back({x / 3, x / 4, x / 5});
    m.sumsq.push_back(x * x * 50);
    // Each column takes 73 frames and the last one whatever remains, so the samples add up to
    // exactly m.frames.
    m.samples.push_back(c + 1 < columns ? 73 : m.frames - 73 * static_cast<std::int64_t>(columns - 1));
  }
  return wf::analyze(m);
}

// Every analysis file of the stick the toolkit writes (with waveforms) and of the share
// folder, sorted by path; the first tracks' files are also damaged.
void analysis(std::ostream& out, const zadidevi::Library& lib, const fs::path& music, const fs::path& share,
              const fs::path& folder) {
  const auto result =
      write_stick(lib, music, folder,
                  [](const std::string& path) -> std::variant<zadidevi::rekordbox::waveform::Waveforms, std::string> {
                    // Only the file name goes in, not the whole path, because varied_waveforms
                    // depends on the length of its text and the temporary folder's path may differ
                    // in length between runs.
                    return varied_waveforms(fs::path(path).filename().string());
                  });
  out << "analysis stick " << result.tracks << " " << result.copied << " " << result.placeholders << "\n";
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& [root, label] : {std::pair{folder, std::string("stick")}, std::pair{share, std::string("share")}}) {
    // A library may have no share folder; it then adds no files.
    if (!fs::is_directory(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      const std::string relative = fs::relative(e.path(), root).string();
      // On the stick only the analysis files are wanted, not the music or the databases; the share
      // folder is taken whole.
      if (label == "stick" && relative.find("USBANLZ") == std::string::npos) continue;
      files.push_back({label + " " + relative, e.path()});
    }
  }
  // Directory iteration has no fixed order. Sorting makes the lines comparable between runs and
  // also settles which files are damaged below.
  std::sort(files.begin(), files.end());
  std::size_t damaged = 0;
  for (const auto& [name, file] : files) {
    // All share files are damaged. Their names sort ahead of the stick's and count towards the
    // nine, so stick files are damaged only as long as fewer than nine files came before them.
    const bool damage = damaged < 9 || name.starts_with("share");
    if (damage) ++damaged;
    analysis_file(out, name, base::fsutil::read_file(file), damage);
  }
}

// Cells of every type where a reader may look for one, and names with blanks.
fs::path odd_library(const fs::path& folder) {
  rb::LibraryBuilder b(folder);
  b.add_track({.id = "1", .title = "Plain", .artist = "Âme", .genre = "  Deep House ", .key_name = "Am",
               .album = "Live", .label = "Innervisions", .comment = "/* E7 */ warm", .analysis_path = "/PIONEER/a.DAT",
               .play_count = std::int64_t{3}, .rating = 3, .color_id = "5",
               .extra = {{"ISRC", std::string("GBAYE0601498")}, {"TrackNo", std::int64_t{4}},
                         {"SampleRate", std::int64_t{44100}}, {"FileSize", std::int64_t{123456}}}});
  // extra names columns directly and gives them other types than usual: an integer Title, a text
  // BPM, a real Length and a comment blob with a zero byte inside. The empty folder path is why
  // this track is live but not among the located ones.
  b.add_track({.id = "2", .title = "", .bpm_x100 = std::nullopt, .year = std::nullopt, .comment = std::nullopt,
               .folder_path = "", .play_count = std::string("7"), .color_id = "",
               .extra = {{"Title", std::int64_t{42}}, {"BPM", std::string("12850")}, {"Commnt", base::sql::Blob{0x41, 0x00, 0x42}},
                         {"StockDate", std::int64_t{20240101}}, {"Length", 300.5}, {"ReleaseYear", std::string("1999")},
                         {"Rating", base::sql::Null{}}, {"DJPlayCount", 3.7}, {"MasterDBID", std::string("999")},
                         {"ServiceID", std::int64_t{4}}}});
  // A deleted row, so its id is not in the test's list of live tracks.
  b.add_track({.id = "3", .title = "Gone", .deleted = true});
  // Zeros where a reader might take them for absent values, in tempo, year, bitrate and length,
  // and an artist whose name is the text 0. The path has a non-ASCII letter and an upper-case
  // extension.
  b.add_track({.id = "4", .title = "Zéro", .artist = "0", .genre = "House", .bpm_x100 = 0, .year = 0,
               .folder_path = "/Users/dj/Music/Zéro.FLAC", .bitrate = 0, .length = 0, .color_id = "0",
               .created_at = "2023-12-31 23:59:59.999 +02:00", .extra = {{"ColorID", std::int64_t{2}}}});
  b.add_playlist({.id = "10", .name = "Set"});
  // Track 1 is in the playlist twice with track 4 between, so a reader that drops repeats or sorts
  // the entries shows in the digest.
  b.add_entry({.playlist_id = "10", .content_id = "1"});
  b.add_entry({.playlist_id = "10", .content_id = "4"});
  b.add_entry({.playlist_id = "10", .content_id = "1"});
  b.add_cue({.content_id = "1", .in_msec = 1000});
  b.add_cue({.content_id = "1", .in_msec = 2000, .kind = 1});
  b.add_history({.id = "20"});
  // The track numbers are 1 and 3, which leaves a gap at 2 in the history.
  b.add_history_entry({.history_id = "20", .content_id = "4", .track_no = 1});
  b.add_history_entry({.history_id = "20", .content_id = "1", .track_no = 3});
  return b.write();
}

TEST(ReadersDigest, EveryReaderSeesTheLiveTracksOfEachLibrary) {
  TempDir dir;
  // Set before the first library is built and kept to the end of the test, since building and
  // opening both come after it.
  ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  struct Case {
    std::string name;
    fs::path db;
    fs::path share;
    fs::path music;
    std::vector<std::string> live;
    std::vector<std::string> located;  // live tracks with a file path, which the toolkit's model keeps
  };
  std::vector<Case> cases;
  {
    rb::GenerateOptions o;
    // A fixed seed goes with each generated library, so runs can be compared; the two differ in
    // their options to bring in different oddities.
    o.seed = 7;
    o.tracks = 40;
    o.deleted_rows = true;
    o.smart_playlists = true;
    o.history_breaks = true;
    o.streaming_tracks = true;
    o.missing_files = true;
    o.cues_per_track = 3;
    o.analysis_files = true;
    o.broken_analysis = true;
    o.duplicate_percent = 10;
    const auto g = rb::generate_library(dir / "generated-7", o);
    cases.push_back({"generated-7", g.db, g.share, g.music_folder, g.track_ids, g.track_ids});
  }
  {
    rb::GenerateOptions o;
    o.seed = 3;
    o.tracks = 25;
    o.text_play_counts = false;
    o.special_playlists = true;
    o.parent_loop = true;
    o.event_playlists = 2;
    const auto g = rb::generate_library(dir / "generated-3", o);
    cases.push_back({"generated-3", g.db, g.share, g.music_folder, g.track_ids, g.track_ids});
  }
  cases.push_back({"odd", odd_library(dir / "odd"), dir / "odd" / "share", dir / "odd" / "music", {"1", "2", "4"}, {"1", "4"}});
  // Track 4's path does not point into this folder, so write_stick finds Zéro.FLAC here by its
  // name. The content is plain text, not audio.
  for (const char* name : {"Titre.mp3", "Zéro.FLAC"}) testing_support::write_file(dir / "odd" / "music" / name, "audio bytes");

  std::ostringstream out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out << "== " << c.name << "\n";
    const fs::path copy = dir / (c.name + "-copy");
    fs::create_directories(copy);
    // With SQLite's write-ahead log, committed changes may still be in the -wal file, so it is
    // copied along with the database when there is one. Without it the copy could lack rows.
    for (const char* name : {"master.db", "master.db-wal"}) {
      if (fs::exists(c.db.parent_path() / name)) fs::copy_file(c.db.parent_path() / name, copy / name);
    }
    base::sql::Database db = rb::open_library(copy / "master.db");
    // Kept apart per library because ids repeat between them: track 1 of one case must not satisfy
    // the check for another.
    std::ostringstream part;
    collection(part, db);
    catalogue(part, db);
    health(part, db, c.share, c.db.parent_path());
    credits(part, db, c.live);
    content_rows(part, c.db);
    const zadidevi::Library model = toolkit_model(part, c.db);
    stick(part, model, c.music, dir / (c.name + "-stick"));
    analysis(part, model, c.music, c.share, dir / (c.name + "-waves"));
    const std::string text = part.str();
    // The space after the id matters: without it, a search for track 1 would be met by track 10.
    for (const auto& id : c.live) {
      EXPECT_NE(text.find("collection track " + id + " "), std::string::npos) << id;
      EXPECT_NE(text.find("catalogue track " + id + " "), std::string::npos) << id;
      EXPECT_NE(text.find("toolkit row " + id + " "), std::string::npos) << id;
      EXPECT_NE(text.find("credits " + id + " "), std::string::npos) << id;
    }
    // Only located tracks are expected here, since the model leaves out live tracks without a file
    // path.
    for (const auto& id : c.located) EXPECT_TRUE(model.tracks.contains("rbdb:" + id)) << id;
    // Digest is the device name given in write_stick, so this line shows that it went through the
    // written export.pdb and back.
    EXPECT_NE(text.find("pdb device Digest "), std::string::npos);
    EXPECT_NE(text.find("app stick plus "), std::string::npos);
    // Compares the opening of the audit's JSON as text, so the order of its first keys matters
    // too.
    EXPECT_NE(text.find("sync audit {\"settings\":{\"EnableLibrarySync\""), std::string::npos);
    out << text;
  }
  std::ostringstream phrases;
  // These files are damaged without the limit of nine that analysis applies.
  for (const auto& [name, bytes] : phrase_files()) analysis_file(phrases, name, bytes, true);
  // Each reader found what it reads in some file.
  const std::string all = out.str() + phrases.str();
  // Finds a line that opens with start and has something after it. guarded prints its label even
  // when a reader gave nothing, so the label alone proves little. The newline in front ties the
  // match to the start of a line. Damaged copies leave only fingerprints, so the match must come
  // from an intact file.
  const auto some_line = [&all](const std::string& start) {
    for (std::size_t at = all.find("\n" + start); at != std::string::npos; at = all.find("\n" + start, at + 1)) {
      const std::size_t rest = at + 1 + start.size();
      if (rest < all.size() && all[rest] != '\n') return true;
    }
    return false;
  };
  // The brace and the type names ask for a decoded value: "phrase none" or a grid line with an
  // error does not match.
  for (const char* seen : {"phrase {", "studio peaks ", "window heights ", "toolkit grid TempoMarker(", "toolkit pco2 Cue("}) {
    EXPECT_TRUE(some_line(seen)) << seen;
  }
  out << phrases.str();
  // Without the variable nothing is written and the test only checks.
  if (const char* file = std::getenv("READERS_DIGEST")) {
    // The test's own folder changes from run to run.
    std::string text = out.str();
    const std::string root = dir.path().string();
    for (auto at = text.find(root); at != std::string::npos; at = text.find(root, at)) text.replace(at, root.size(), "<dir>");
    std::ofstream(file) << text;
  }
}

}  // namespace
