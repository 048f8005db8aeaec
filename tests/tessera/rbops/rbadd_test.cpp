// New tracks from audio files: the refusals of a request, key names, a batch of real audio
// files made with ffmpeg (MP3, M4A, FLAC, WAV, AIFF) whose rows carry the files' measured
// facts and the 70 columns, artist/genre/key links, playlist entries, skips, and a library
// that does not say which device it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/edit_forms.hpp"
#include "rbops_entries_fixture.hpp"
#include "tessera/rbops/rbadd.hpp"
#include "tessera/rbops/rbops_internal.hpp"
#include "base/regex.hpp"

namespace {

namespace forms = api::edit_forms;

using namespace batch_testing;
using entries_testing::live_rows;
using entries_testing::message_of;
using entries_testing::target_of;
namespace rbadd = tessera::rbadd;
using tessera::rbops::cell_text;
using ::testing::HasSubstr;

// These three wrap plain values as SQL cells, so expected cells and bound parameters name their
// kind: further down, ColorID is expected as the text t("0") while Rating is the integer n(0).
base::sql::Value n(std::int64_t v) { return base::sql::Value(v); }
base::sql::Value t(const std::string& s) { return base::sql::Value(s); }
base::sql::Value nul() { return base::sql::Value(base::sql::Null{}); }

constexpr const char* kNoFfmpeg =
    "ffmpeg est introuvable : il est requis par l'application et par ces tests (apt-get install ffmpeg).";

// The static keeps the exit status of a single shell run, so ffmpeg is started once for this
// question however many tests ask it.
bool have_ffmpeg() {
  static const bool found = std::system("ffmpeg -version >/dev/null 2>&1") == 0;
  return found;
}

// Makes a short tone with ffmpeg: `codec_args` choose the encoding, the extension of
// `file` the container.
void make_tone(const fs::path& file, const std::string& codec_args) {
  // ASSERT_* only returns from this function and does not stop the caller: after a failure here
  // the Tones constructor still goes on to its next make_tone. Being void is what allows ASSERT_*
  // to be used here.
  ASSERT_TRUE(have_ffmpeg()) << kNoFfmpeg;
  // The tone lasts 3 seconds, which is the Length of 3 the import test expects of each added row.
  // The path stands between single quotes for the shell, so blanks in it are fine but it must hold
  // no single quote. -y overwrites an existing file instead of asking, and -nostdin keeps ffmpeg
  // off the terminal.
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:duration=3 " +
                          codec_args + " '" + file.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  ASSERT_TRUE(fs::is_regular_file(file)) << cmd;
}

// The five formats, made once for the whole suite.
struct Tones {
  // dir must stay declared before the paths: members are initialised in the order of their
  // declaration, and the paths are built from dir.
  testing_support::TempDir dir{"tessera-tones-"};
  fs::path mp3 = dir / "Tone.mp3", m4a = dir / "Tone.m4a", flac = dir / "Tone.flac", wav = dir / "Tone.wav",
           aiff = dir / "Tone.aiff";
  // The sample rates, depths and bit rates given here are the source of the facts table in the
  // import test, so a change here needs the same change there. The AIFF, for example, gives 22050
  // samples x 16 bits x 1 channel = 352.8 kbit/s.
  Tones() {
    make_tone(mp3, "-ar 44100 -c:a libmp3lame -b:a 192k");
    make_tone(m4a, "-ar 44100 -c:a aac -b:a 128k");
    make_tone(flac, "-ar 48000 -sample_fmt s16 -c:a flac");
    make_tone(wav, "-ar 44100 -c:a pcm_s24le");
    make_tone(aiff, "-ar 22050 -c:a pcm_s16be");
  }
};
// Every test that needs the files fails with the same clear message when ffmpeg is missing.
const Tones& tones() {
  // EXPECT and not ASSERT, because ASSERT_* cannot be used in a function that returns a value. It
  // stands outside the static so that it is evaluated on every call, and not only in the test that
  // happens to build the files first.
  EXPECT_TRUE(have_ffmpeg()) << kNoFfmpeg;
  // Built on the first call and kept until the program ends, so tests share these files and must
  // only read them; a test that needs another name or place copies the file into a folder of its
  // own.
  static const Tones made;
  return made;
}

// Several cases hold more than one fault, and the message expected tells which check runs first:
// /m/chanson.OGG is not expected to exist, yet its format is what gets refused, so the extension
// is judged before the file is looked for.
TEST(AddRefusal, RefusesInItsOrder) {
  const auto& tone = tones();
  testing_support::TempDir dir;
  fs::create_directories(dir / "Dossier.wav");
  testing_support::write_file(dir / "faux.mp3", "ceci n'est pas du son\n");
  // This file is sound audio under the wrong extension. It is expected to be refused like plain
  // text in a .mp3, so being decodable is not enough: the content has to agree with the extension.
  fs::copy_file(tone.wav, dir / "wav.flac");
  const std::string good = tone.mp3.string();
  // Starts from a complete item and lets `extra` replace members by name, so a case changes only
  // what it tests: item("x", {{"path", 12}}) ends with the number 12 as its path, not "x".
  const auto item = [](const std::string& path, ordered_json extra = ordered_json::object()) {
    ordered_json i = {{"path", path}, {"playlist_id", "10"}, {"title", "Titre"}};
    for (const auto& [k, v] : extra.items()) i[k] = v;
    return i;
  };
  struct Case {
    std::string name;
    ordered_json item;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a valid item", item(good, {{"bpm", "126.5"}, {"year", "2019"}, {"seconds", 245.9}}), std::nullopt},
      {"path missing", {{"playlist_id", "10"}, {"title", "T"}}, std::string(rbadd::kPathRefusal)},
      {"relative path", item("Musique/a.mp3"), std::string(rbadd::kPathRefusal)},
      {"path not a text", item("x", {{"path", 12}}), std::string(rbadd::kPathRefusal)},
      {"upper-case .OGG", item("/m/chanson.OGG"), "Format non pris en charge : .OGG."},
      {"no extension", item("/m/chanson"), "Format non pris en charge : ."},
      {"dot first in the name", item("/m/.mp3"), "Format non pris en charge : ."},
      {"missing file", item((dir / "absent.mp3").string()), std::string(rbadd::kMissingFileRefusal)},
      {"a folder named .wav", item((dir / "Dossier.wav").string()), std::string(rbadd::kMissingFileRefusal)},
      {"no playlist", item(good, {{"playlist_id", ""}}), std::string(rbadd::kPlaylistRefusal)},
      {"playlist as a number", item(good, {{"playlist_id", 10}}), std::string(rbadd::kPlaylistRefusal)},
      {"blank title", item(good, {{"title", "  \t "}}), std::string(rbadd::kTitleRefusal)},
      {"tempo that is no number", item(good, {{"bpm", "vite"}}), "Valeur numérique illisible : bpm."},
      {"year with a fraction in text", item(good, {{"year", "2019.5"}}), "Valeur numérique illisible : year."},
      {"text in a .mp3", item((dir / "faux.mp3").string()), std::string(rbadd::kNotAudioRefusal)},
      {"WAV content named .flac", item((dir / "wav.flac").string()), std::string(rbadd::kNotAudioRefusal)},
  };
  // The request goes through forms::add_item first, so the table covers the reading of the JSON
  // and the refusal together. No library is involved: these refusals depend on the item and its
  // file alone.
  for (const auto& c : cases) EXPECT_EQ(rbadd::add_refusal(forms::add_item(c.item)), c.expected) << c.name;
}

TEST(AddRefusal, UpperCaseExtensionIsAccepted) {
  testing_support::TempDir dir;
  fs::copy_file(tones().mp3, dir / "CRIE.MP3");
  EXPECT_EQ(rbadd::add_refusal(
                forms::add_item({{"path", (dir / "CRIE.MP3").string()}, {"playlist_id", "10"}, {"title", "Cri"}})),
            std::nullopt);
  // The extension is passed with its dot; "mp3" without one is expected to have no type, as is the
  // empty text. Both .aiff and .aif give 12.
  EXPECT_EQ(rbadd::file_type(".MP3"), 1);
  // The whole table, in any case; anything else has no type.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {".mp3", 1},  {".m4a", 4},  {".flac", 5},         {".wav", 11},         {".aiff", 12},       {".aif", 12},
      {".WAV", 11}, {".Aif", 12}, {".ogg", std::nullopt}, {".mp4", std::nullopt}, {"", std::nullopt}, {"mp3", std::nullopt},
  };
  for (const auto& [extension, type] : cases) EXPECT_EQ(rbadd::file_type(extension), type) << extension;
}

// What a request's numbers become, as a peer or a page may spell them: a number of the
// tempo as it is, a whole number with its fraction dropped (past 9e15 a double no longer
// holds each whole number: refused, not rounded), a text only when all of it is the number;
// missing, null, blank and 0 are none, anything else stays unreadable and is refused.
TEST(AddItem, EachNumberIsReadAsTheRequestSpellsIt) {
  // `value` is a double for whole-number members too, so one table serves both kinds of reading.
  // `readable` is what separates "nothing given" from "given but unusable": both have no value,
  // but only the second is refused.
  struct Case {
    const char* member;
    ordered_json given;
    std::optional<double> value;
    bool readable;
  };
  // A JSON number and a text follow different rules for whole-number members: 245.9 becomes 245
  // and -3.7 becomes -3 (cut towards zero, not rounded down), while the text "2019.5" is
  // unreadable. The cut comes before the test for zero, so 0.4 becomes 0 and then none. The bound
  // itself, 9e15, is still accepted in both signs; the next double used here,
  // 9.000000000000002e15, is not.
  const std::vector<Case> cases = {
      {"bpm", 126.5, 126.5, true},
      {"bpm", " 126.5 ", 126.5, true},
      {"bpm", "", std::nullopt, true},
      {"bpm", nullptr, std::nullopt, true},
      {"bpm", "126.5 bpm", std::nullopt, false},
      {"bpm", "12abc", std::nullopt, false},
      {"bpm", "inf", std::nullopt, false},
      {"bpm", "nan", std::nullopt, false},
      {"bpm", "1e400", std::nullopt, false},
      {"bpm", true, std::nullopt, false},
      {"bpm", ordered_json::array({126}), std::nullopt, false},
      {"seconds", 245.9, 245, true},
      {"seconds", -3.7, -3, true},
      {"seconds", 0.4, std::nullopt, true},
      {"seconds", 9e15, 9e15, true},
      {"seconds", -9e15, -9e15, true},
      {"seconds", 9.000000000000002e15, std::nullopt, false},
      {"seconds", 1e16, std::nullopt, false},
      {"seconds", -1e16, std::nullopt, false},
      {"bitrate", 320, 320, true},
      {"bitrate", 1, 1, true},
      {"bitrate", 0, std::nullopt, true},
      {"bitrate", "0", std::nullopt, true},
      {"bit_depth", " 24 ", 24, true},
      {"bit_depth", "  ", std::nullopt, true},
      {"sample_rate", "44100", 44100, true},
      {"sample_rate", "44100 Hz", std::nullopt, false},
      {"year", "2019", 2019, true},
      {"year", "2019.5", std::nullopt, false},
      {"year", nullptr, std::nullopt, true},
      {"year", true, std::nullopt, false},
      {"year", ordered_json::object(), std::nullopt, false},
  };
  // Picks the reading that belongs to a member's name. Any name not listed falls through to the
  // year, so a new member in the table needs a branch of its own here or it would be compared with
  // the wrong field.
  const auto reading = [](const rbadd::AddItem& item, std::string_view member) -> std::pair<std::optional<double>, bool> {
    // Turning the integer into a double loses nothing here, since accepted values stay within
    // 9e15, below 2^53 (about 9.007e15), up to which a double holds each whole number.
    const auto whole = [](const rbadd::Reading<std::int64_t>& r) -> std::pair<std::optional<double>, bool> {
      return {r.value ? std::optional<double>(static_cast<double>(*r.value)) : std::nullopt, r.readable};
    };
    if (member == "bpm") return {item.bpm.value, item.bpm.readable};
    if (member == "seconds") return whole(item.seconds);
    if (member == "bitrate") return whole(item.bitrate);
    if (member == "bit_depth") return whole(item.bit_depth);
    if (member == "sample_rate") return whole(item.sample_rate);
    return whole(item.year);
  };
  testing_support::TempDir dir;
  const fs::path file = dir / "a.mp3";  // the refusal of a number comes before the file is decoded
  // The file has to exist, so that a missing file cannot be the reason for the refusal. Its
  // content is no audio, so getting the message about the number shows that the number was judged
  // before the content.
  testing_support::write_file(file, "pas du son\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " = " + c.given.dump());
    ordered_json request = {{"path", file.string()}, {"playlist_id", "10"}, {"title", "Titre"}};
    request[c.member] = c.given;
    const auto [value, readable] = reading(forms::add_item(request), c.member);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(readable, c.readable);
    // Only unreadable values are checked for their message. An item with a readable number would
    // still be refused, because its file is no audio, and that is the subject of another test.
    if (!c.readable) {
      EXPECT_EQ(rbadd::add_refusal(forms::add_item(request)), "Valeur numérique illisible : " + std::string(c.member) + ".");
    }
  }
  // A member that is absent reads none, and a record that is no object is an empty item.
  const rbadd::AddItem bare = forms::add_item({{"path", "/m/a.mp3"}, {"playlist_id", "10"}, {"title", "Titre"}});
  EXPECT_EQ(bare.bpm.value, std::nullopt);
  EXPECT_TRUE(bare.bpm.readable);
  EXPECT_EQ(bare.year.value, std::nullopt);
  EXPECT_TRUE(bare.year.readable);
  // The array holds the right values in a plausible order, yet nothing is taken from it by
  // position: path and title stay empty.
  const rbadd::AddItem listed = forms::add_item(ordered_json::array({"/m/a.mp3", "10", "Titre"}));
  EXPECT_EQ(listed.path, "");
  EXPECT_EQ(listed.title, "");
  // The texts: missing or null give "", another kind its JSON text.
  const rbadd::AddItem texts = forms::add_item(
      {{"path", "/m/a.mp3"}, {"playlist_id", "10"}, {"title", "Titre"}, {"artist", nullptr}, {"genre", 5}, {"key", "8A"}});
  EXPECT_EQ(texts.artist, "");
  EXPECT_EQ(texts.genre, "5");
  EXPECT_EQ(texts.key, "8A");
  EXPECT_EQ(texts.comment, "");
}

TEST(KeyNames, CamelotCodesAndAliases) {
  struct Case {
    std::string key;
    std::vector<std::string> expected;
  };
  // The result is a list in order of preference. A code is trimmed and read in any case, and gives
  // its spellings: " 12A " gives "Dbm", then "C#m". Anything else is taken as a name, with its
  // case kept ("am" stays "am") and itself first; "F#m" also brings "Gbm", but "C#m" brings no
  // second spelling.
  const std::vector<Case> cases = {
      {"8A", {"Am"}},          {"8a", {"Am"}},          {" 12A ", {"Dbm", "C#m"}}, {"F#m", {"F#m", "Gbm"}},
      {"C#m", {"C#m"}},        {"am", {"am"}},          {"3B", {"Db", "C#"}},      {"", {}},
      {"  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rbadd::key_names(c.key), c.expected) << c.key;
}

TEST(AddTracks, RefusesTheWholeRequestBeforeAnyBackup) {
  BatchLibrary lib;
  lib.write();
  const std::string good = tones().mp3.string();
  // The path is a real audio file, so the item passes its own checks and the cases about size are
  // refused for the size of the batch alone.
  const ordered_json valid = {{"path", good}, {"playlist_id", "10"}, {"title", "T"}};
  struct Case {
    std::string name;
    ordered_json items;
    rbadd::AddOptions options;
    std::string expected;
  };
  // Each limit is set so that one rule answers. The 21 items come with a limit of 21, which leaves
  // only the confirmation asked for above 20. The limit of 201 comes with a single item, so it is
  // the limit asked for that is refused, not the number of items.
  const std::vector<Case> cases = {
      {"one relative path among valid items", ordered_json::array({valid, {{"path", "a.mp3"}}}), {.limit = 5},
       std::string(rbadd::kPathRefusal)},
      // Keyed by path instead of listed: one valid item that the batch must not take.
      {"items not a list", ordered_json{{good, valid}}, {}, std::string(rbadd::kPathRefusal)},
      {"two items with the default limit", ordered_json::array({valid, valid}), {}, "Ce lot compte 2 morceaux : le plafond est de 1."},
      {"a limit above 200", ordered_json::array({valid}), {.limit = 201}, "Un lot ne dépasse jamais 200 morceaux."},
      {"21 items without confirmation", ordered_json(std::vector<ordered_json>(21, valid)), {.limit = 21},
       "Ce lot change 21 lignes : au-dessus de 20, confirme-le expressément."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        message_of<tessera::rbwrite::WriteRefused>([&] { forms::add_tracks(c.items, c.options, target_of(lib)); }),
        c.expected)
        << c.name;
  }
  // The library is shared by all the cases and looked at once after the loop: a backup or a
  // changed byte left by any one of them would show here.
  EXPECT_TRUE(lib.backup_names().empty());
  EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
}

// BatchLibrary plus track 5 with artist "Daft Punk", genre "House" and key "Am", track 6
// with key "C#m" (so "12A" finds no "Dbm"), track 7 whose path is an upper-case spelling
// of the file "Double.wav" of the test, and track 8, removed, that held the FLAC file.
class AddLibrary : public BatchLibrary {
 public:
  // Calls write() itself, after the last builder call, because the tracks have to be in the
  // builder before the database is written. A test that uses this class therefore does not call
  // write() again, unlike those that use BatchLibrary directly.
  AddLibrary(const fs::path& double_path, const fs::path& removed_path) {
    // The removed track holds the path of the FLAC file, and the import still expects that file to
    // be added: a removed row does not count as a duplicate.
    builder.add_track({.id = "8", .title = "Huit", .folder_path = removed_path.string(), .deleted = true});
    builder.add_track({.id = "5", .title = "Cinq", .artist = "Daft Punk", .genre = "House", .key_name = "Am"});
    builder.add_track({.id = "6", .title = "Six", .key_name = "C#m"});
    std::string upper = double_path.string();
    // Replaces the last ten characters only, the length of "Double.wav", so the folder keeps its
    // spelling and just the file name changes case. The path passed in must therefore end with
    // that name.
    upper.replace(upper.size() - std::string("Double.wav").size(), std::string::npos, "DOUBLE.WAV");
    builder.add_track({.id = "7", .title = "Sept", .folder_path = upper});
    write();
  }
};

TEST(AddTracks, ImportsRealFilesWithTheirMeasuredFactsAndTheirLinks) {
  const auto& tone = tones();
  testing_support::TempDir dir;
  const fs::path twin = dir / "Double.wav";
  // A real copy is needed: the item must pass the checks on its file so that it reaches the
  // comparison with the library, where track 7 holds the same path in another case.
  fs::copy_file(tone.wav, twin);
  AddLibrary lib(twin, tone.flac);
  const auto item = [](const fs::path& path, const char* playlist, const char* title, ordered_json extra) {
    ordered_json i = {{"path", path.string()}, {"playlist_id", playlist}, {"title", title}};
    for (const auto& [k, v] : extra.items()) i[k] = v;
    return i;
  };
  // The order matters. "Encore" gives the MP3 of the first item again and is a duplicate only
  // because that item was added earlier in the same batch. "Dans un dossier" aims at playlist 20,
  // which is a folder. The key "Xm" matches no key, and the genre of blanks counts as none.
  const ordered_json items = ordered_json::array({
      item(tone.mp3, "10", " Tonalité ",
           {{"artist", " Daft Punk "}, {"genre", "House"}, {"key", "8a"}, {"bpm", "126.5"}, {"year", 2019},
            {"comment", "Bombe"}, {"seconds", 245.9}, {"bitrate", 999}}),
      item(tone.m4a, "10", "AAC", {{"artist", "Nouveau"}, {"genre", "Techno"}, {"key", "12A"}, {"bpm", 120.125}}),
      item(tone.flac, "11", "FLAC", {{"artist", "Nouveau"}, {"key", "Xm"}, {"bpm", 121.375}}),
      item(tone.wav, "20", "Dans un dossier", {}),
      item(tone.aiff, "21", "AIFF", {{"artist", "daft punk"}, {"genre", "  "}, {"bit_depth", 24}}),
      item(tone.mp3, "11", "Encore", {}),
      item(twin, "11", "Jumeau", {}),
  });
  const auto result = forms::add_tracks(items, {.limit = 7}, target_of(lib));

  // What the report says: four tracks added, three skipped, the names created.
  ASSERT_EQ(result.at("appliques").size(), 4u) << result.dump(2);
  const std::vector<std::pair<std::string, std::string>> placed = {
      {"10", "Set"}, {"10", "Set"}, {"11", "Chill"}, {"21", "Dedans"}};
  // The report gives the title as the request spelled it, blanks included, while the Title column
  // further down is expected trimmed, as "Tonalité".
  const std::vector<std::string> titles = {" Tonalité ", "AAC", "FLAC", "AIFF"};
  const std::vector<fs::path> paths = {tone.mp3, tone.m4a, tone.flac, tone.aiff};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& a = result.at("appliques")[i];
    ids.push_back(a.at("track_id").get<std::string>());
    // The whole object is compared, so a member added to or missing from the report fails the test
    // too.
    EXPECT_EQ(a, (ordered_json{{"path", paths[i].string()},
                               {"track_id", ids.back()},
                               {"playlist_id", placed[i].first},
                               {"playlist", placed[i].second},
                               {"title", titles[i]}}));
  }
  EXPECT_EQ(result.at("sautes"),
            (ordered_json::array({{{"path", tone.wav.string()}, {"title", "Dans un dossier"},
                                   {"raison", std::string(rbadd::kFolderReason)}},
                                  {{"path", tone.mp3.string()}, {"title", "Encore"},
                                   {"raison", std::string(rbadd::kDuplicateReason)}},
                                  {{"path", twin.string()}, {"title", "Jumeau"},
                                   {"raison", std::string(rbadd::kDuplicateReason)}}})));
  // Names are trimmed but matched with their case: " Daft Punk " finds the existing artist, while
  // "daft punk" creates another. "Nouveau" is listed once although two items use it. The unknown
  // key "Xm" creates nothing and leaves KeyID null.
  EXPECT_EQ(result.at("crees"), (ordered_json{{"artistes", {"Nouveau", "daft punk"}}, {"styles", {"Techno"}}}));
  EXPECT_NE(result.at("sauvegarde"), "");

  auto db = lib.open();
  const auto scalar_text = [&db](const std::string& sql, std::vector<base::sql::Value> params = {}) {
    const auto v = db.scalar(sql, params);
    return v ? cell_text(*v) : std::string("<none>");
  };
  // The three values that the new rows must repeat are read from the library itself: DBID goes to
  // MasterDBID, DeviceID to the column of that name, and the rb_local_usn of the TRACK menu item
  // to ContentLink.
  const std::string dbid = scalar_text("SELECT DBID FROM djmdProperty");
  const std::string device = scalar_text("SELECT DeviceID FROM djmdProperty");
  const std::string link = scalar_text("SELECT rb_local_usn FROM djmdMenuItems WHERE Name = 'TRACK'");
  // Takes the newest live row of that name. The table name is joined into the SQL text because a
  // parameter can only stand for a value, not for a table.
  const auto id_of = [&](const char* table, const char* name) {
    return t(scalar_text(std::string("SELECT ID FROM ") + table + " WHERE Name = ? AND rb_local_deleted = 0 ORDER BY "
                         "created_at DESC LIMIT 1", {t(name)}));
  };
  const auto key_of = [&](const char* name) {
    return t(scalar_text("SELECT ID FROM djmdKey WHERE ScaleName = ?", {t(name)}));
  };
  ASSERT_FALSE(dbid.empty());
  ASSERT_NE(link, "<none>");

  // The measured facts of each file: MP3 at 192 kbit/s (its item's 245.9 s and 999 kbit/s
  // lose to the file), AAC near 128 kbit/s, 16-bit FLAC at 48 kHz, 16-bit mono AIFF at
  // 22.05 kHz (352.8 kbit/s); only the MP3 and AAC files do not tell their bit depth.
  struct Facts {
    // The bit rate is a range because some encoders do not give a fixed figure. The MP3 has a
    // constant rate, so its range is the single value 192; the 352.8 of the AIFF may be stored as
    // 352 or 353, as the test does not settle how it is rounded.
    std::int64_t sample_rate, bit_depth, bitrate_low, bitrate_high;
  };
  const std::vector<Facts> facts = {{44100, 16, 192, 192}, {44100, 16, 100, 170}, {48000, 16, 20, 900},
                                    {22050, 16, 352, 353}};
  const std::vector<std::int64_t> types = {1, 4, 5, 12};
  // BPM is stored in hundredths, and a half goes to the even neighbour: 126.5 gives 12650, 120.125
  // gives 12012.5 and so 12012, 121.375 gives 12137.5 and so 12138. Plain rounding up would give
  // 12013 for the second. Without a year, ReleaseYear is 0 but ReleaseDate is null; with 2019 the
  // date is the first of January.
  const std::vector<std::map<std::string, base::sql::Value>> linked = {
      {{"ArtistID", id_of("djmdArtist", "Daft Punk")}, {"GenreID", id_of("djmdGenre", "House")},
       {"KeyID", key_of("Am")}, {"BPM", n(12650)}, {"ReleaseYear", n(2019)}, {"ReleaseDate", t("2019-01-01")},
       {"Commnt", t("Bombe")}, {"Title", t("Tonalité")}},
      {{"ArtistID", id_of("djmdArtist", "Nouveau")}, {"GenreID", id_of("djmdGenre", "Techno")},
       {"KeyID", key_of("C#m")}, {"BPM", n(12012)}, {"ReleaseYear", n(0)}, {"ReleaseDate", nul()},
       {"Commnt", t("")}, {"Title", t("AAC")}},
      {{"ArtistID", id_of("djmdArtist", "Nouveau")}, {"GenreID", nul()}, {"KeyID", nul()}, {"BPM", n(12138)},
       {"ReleaseYear", n(0)}, {"ReleaseDate", nul()}, {"Commnt", t("")}, {"Title", t("FLAC")}},
      {{"ArtistID", id_of("djmdArtist", "daft punk")}, {"GenreID", nul()}, {"KeyID", nul()}, {"BPM", n(0)},
       {"ReleaseYear", n(0)}, {"ReleaseDate", nul()}, {"Commnt", t("")}, {"Title", t("AIFF")}},
  };
  EXPECT_NE(id_of("djmdArtist", "daft punk"), id_of("djmdArtist", "Daft Punk"));
  EXPECT_EQ(scalar_text("SELECT COUNT(*) FROM djmdArtist WHERE Name = 'Nouveau'"), "1");

  const base::Regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> file_ids;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto rows = db.query("SELECT * FROM djmdContent WHERE ID = ?", {t(ids[i])});
    ASSERT_EQ(rows.size(), 1u);
    std::map<std::string, base::sql::Value> got;
    const auto columns = rbtx::column_names(db, "djmdContent");
    // Names and cells are paired by position, which relies on column_names giving the columns in
    // the order in which SELECT * returns them.
    for (std::size_t c = 0; c < columns.size(); ++c) got[columns[c]] = rows[0][c];
    // The day comes from the row's own created_at, not from the clock, so a run that passes
    // midnight still compares StockDate and DateCreated with the right day.
    const std::string date = cell_text(got["created_at"]).substr(0, 10);
    // Holds the columns whose value does not depend on what the item asked for; those that do are
    // merged in from `linked` below. BitRate, UUID and rb_file_id have no single expected value
    // and are checked apart.
    std::map<std::string, base::sql::Value> expected = {
        {"FolderPath", t(paths[i].string())}, {"FileNameL", t(paths[i].filename().string())},
        {"FileNameS", t("")}, {"AlbumID", nul()}, {"Length", n(3)}, {"TrackNo", n(0)},
        {"BitDepth", n(facts[i].bit_depth)}, {"FileType", n(types[i])}, {"Rating", n(0)}, {"RemixerID", nul()},
        {"LabelID", nul()}, {"OrgArtistID", nul()}, {"StockDate", t(date)}, {"ColorID", t("0")},
        {"DJPlayCount", n(0)}, {"ImagePath", t("")}, {"MasterDBID", t(dbid)}, {"MasterSongID", t(ids[i])},
        {"AnalysisDataPath", nul()}, {"SearchStr", nul()},
        {"FileSize", n(static_cast<std::int64_t>(fs::file_size(paths[i])))}, {"DiscNo", n(0)},
        {"ComposerID", nul()}, {"Subtitle", nul()}, {"SampleRate", n(facts[i].sample_rate)},
        {"DisableQuantize", nul()}, {"Analysed", n(0)}, {"DateCreated", t(date)},
        {"ContentLink", n(std::stoll(link))}, {"Tag", nul()}, {"ModifiedByRBM", t("")},
        {"HotCueAutoLoad", t("on")}, {"DeliveryControl", t("on")}, {"DeliveryComment", t("")},
        {"CueUpdated", nul()}, {"AnalysisUpdated", nul()}, {"TrackInfoUpdated", nul()}, {"Lyricist", nul()},
        {"ISRC", t("")}, {"SamplerTrackInfo", n(0)}, {"SamplerPlayOffset", n(0)}, {"SamplerGain", base::sql::Value(0.0)},
        {"VideoAssociate", t("0")}, {"LyricStatus", n(0)}, {"ServiceID", n(0)},
        {"OrgFolderPath", t(paths[i].string())}, {"Reserved1", t("")}, {"Reserved2", nul()},
        {"Reserved3", nul()}, {"Reserved4", nul()}, {"ExtInfo", t("null")}, {"DeviceID", t(device)},
        {"rb_LocalFolderPath", nul()}, {"SrcID", nul()}, {"SrcTitle", nul()}, {"SrcArtistName", nul()},
        {"SrcAlbumName", nul()}, {"SrcLength", nul()}, {"rb_local_deleted", n(0)}, {"rb_data_status", n(0)},
        {"usn", nul()}};
    for (const auto& [c, v] : linked[i]) expected[c] = v;
    for (const auto& [c, v] : expected) {
      EXPECT_TRUE(rbtx::same_value(got[c], v)) << paths[i].filename() << " " << c << ": "
                                               << cell_text(got[c]);
    }
    const auto bitrate = std::get<std::int64_t>(got["BitRate"]);
    EXPECT_GE(bitrate, facts[i].bitrate_low) << paths[i];
    EXPECT_LE(bitrate, facts[i].bitrate_high) << paths[i];
    EXPECT_TRUE(uuid4.search(cell_text(got["UUID"])).has_value()) << cell_text(got["UUID"]);
    const std::string file_id = cell_text(got["rb_file_id"]);
    // insert() tells whether the value was new, so this fails if two of the added rows share an
    // rb_file_id; the count below extends that to the rest of the library.
    EXPECT_TRUE(file_ids.insert(file_id).second);
    EXPECT_EQ(scalar_text("SELECT COUNT(*) FROM djmdContent WHERE rb_file_id = ?", {t(file_id)}), "1");
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 4u);

  // Entries at the end of their playlists, in item order; the folder got none.
  const auto seen = live_rows(lib, {"10", "11", "21", "20"});
  using entries_testing::numbered;
  // The two items for playlist 10 follow its tracks 1, 2 and 3. Playlist 11 receives only the FLAC
  // file, since both duplicates aimed at it were skipped.
  EXPECT_EQ(seen, (std::vector<std::vector<entries_testing::Seen>>{
                      numbered({"1", "2", "3", ids[0], ids[1]}), numbered({"4", ids[2]}), numbered({ids[3]}), {}}));
}

// A file that can no longer be read once the batch runs (the probe seam answers for the
// request, then fails) abandons the whole batch: no row of any item remains.
TEST(AddTracks, AFileUnreadableInsideTheBatchAbandonsIt) {
  const auto& tone = tones();
  BatchLibrary lib;
  lib.write();
  int probes = 0;
  rbadd::AddOptions options{.limit = 2};
  options.probe = [&probes](const fs::path& file) -> std::optional<rbadd::AudioFacts> {
    // With two items, calls 1 and 2 check the request, call 3 reads the FLAC file inside the batch
    // and call 4, for the M4A file, fails. By then the first item has been processed, which is
    // what makes the unchanged library below worth checking.
    if (++probes > 3) return std::nullopt;  // two refusal checks, then the first item inside the batch
    return rbadd::probe_audio(file);
  };
  const ordered_json items = ordered_json::array({{{"path", tone.flac.string()}, {"playlist_id", "10"}, {"title", "F"}},
                                                  {{"path", tone.m4a.string()}, {"playlist_id", "10"}, {"title", "M"}}});
  EXPECT_THAT(message_of<tessera::rbwrite::WriteRefused>([&] { forms::add_tracks(items, options, target_of(lib)); }),
              HasSubstr(std::string(rbadd::kUnreadableInBatch) + tone.m4a.string()));
  // Exactly four calls: the batch stops at the first file it cannot read and does not try again.
  EXPECT_EQ(probes, 4);
  // The hash covers the whole database file, so the work done for the first item must have left no
  // trace either.
  EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
}

TEST(CheckAdds, ComparesTheCommittedTrackEntryAndPath) {
  BatchLibrary lib;
  // Tracks 5, 6 and 9 each have an entry in playlist 11, so a case fails only for the point it
  // names: 9 is right but for being analysed, and 6 is right in itself, which leaves only its path
  // to be refused.
  lib.builder.add_track({.id = "5", .title = "Cinq", .folder_path = "/m/cinq.mp3", .extra = {{"Analysed", n(0)}}});
  lib.builder.add_track({.id = "6", .title = "Six", .folder_path = "/m/un.MP3", .extra = {{"Analysed", n(0)}}});
  lib.builder.add_track({.id = "9", .title = "Neuf", .folder_path = "/m/neuf.mp3", .extra = {{"Analysed", n(1)}}});
  lib.builder.add_entry({.playlist_id = "11", .content_id = "5", .id = "501"});
  lib.builder.add_entry({.playlist_id = "11", .content_id = "6", .id = "601"});
  lib.builder.add_entry({.playlist_id = "11", .content_id = "9", .id = "901"});
  lib.write();
  auto db = lib.open();
  const auto entry = [](const char* path, const char* id, const char* playlist, const char* title) {
    return rbadd::Added{path, id, playlist, "Chill", title};
  };
  struct Case {
    std::string name;
    rbadd::Added entry;
    std::optional<std::string> failure;
  };
  // The path is compared with its case here: /m/CINQ.mp3 does not match the stored /m/cinq.mp3,
  // although the search for duplicates ignores case. The title is compared trimmed, so " Cinq "
  // matches "Cinq".
  const std::vector<Case> cases = {
      {"as added, title with blanks", entry("/m/cinq.mp3", "5", "11", " Cinq "), std::nullopt},
      {"no such track", entry("/m/cinq.mp3", "77", "11", "Cinq"), std::string(rbadd::kTrackCheckFailed)},
      {"other path", entry("/m/CINQ.mp3", "5", "11", "Cinq"), std::string(rbadd::kTrackCheckFailed)},
      {"other title", entry("/m/cinq.mp3", "5", "11", "Cinq bis"), std::string(rbadd::kTrackCheckFailed)},
      {"analysed", entry("/m/neuf.mp3", "9", "11", "Neuf"), std::string(rbadd::kTrackCheckFailed)},
      {"not in its playlist", entry("/m/cinq.mp3", "5", "10", "Cinq"), std::string(rbadd::kEntryCheckFailed)},
      {"the same file twice", entry("/m/un.MP3", "6", "11", "Six"), std::string(rbadd::kPathCheckFailed)},
  };
  for (const auto& c : cases) {
    if (c.failure) {
      EXPECT_EQ(message_of<rbtx::Mismatch>([&] { rbadd::detail::check_adds(db, {c.entry}); }), *c.failure) << c.name;
    } else {
      EXPECT_NO_THROW(rbadd::detail::check_adds(db, {c.entry})) << c.name;
    }
  }
}

TEST(AddTracks, ALibraryThatDoesNotSayWhichDeviceItIsKeepsNoRow) {
  const auto& tone = tones();
  struct Case {
    std::string name;
    std::string dbid;
    ordered_json items;
    bool refused;
  };
  // The second case has the same DBID of 0 but aims at a folder, so its only item is skipped and
  // no row has to name the device. The request then succeeds, which shows that the device is
  // required only when there is something to add.
  const std::vector<Case> cases = {
      {"DBID 0, one item to add", "0",
       ordered_json::array({{{"path", tone.flac.string()}, {"playlist_id", "11"}, {"title", "F"}},
                            {{"path", tone.m4a.string()}, {"playlist_id", "11"}, {"title", "M"}}}),
       true},
      {"DBID 0, every item skipped", "0",
       ordered_json::array({{{"path", tone.flac.string()}, {"playlist_id", "20"}, {"title", "F"}}}), false},
  };
  for (const auto& c : cases) {
    BatchLibrary lib;
    // The DBID has to be set before write(), which builds the database from the builder.
    lib.builder.set_dbid(c.dbid);
    lib.write();
    if (c.refused) {
      EXPECT_THAT(
          message_of<tessera::rbwrite::WriteRefused>([&] { forms::add_tracks(c.items, {.limit = 2}, target_of(lib)); }),
          HasSubstr(rbadd::kNoDeviceMismatch))
          << c.name;
    } else {
      const auto result = forms::add_tracks(c.items, {.limit = 2}, target_of(lib));
      EXPECT_EQ(result.at("sautes").size(), 1u) << c.name;
      // An empty "sauvegarde" tells that no backup is reported for a request that added nothing;
      // the import test expects the opposite after real additions.
      EXPECT_EQ(result.at("sauvegarde"), "") << c.name;
    }
    auto db = lib.open();
    // Counts rows for both files whatever the case, so it covers the refused batch and the skipped
    // item alike. The library is opened only now, after the request has ended, and so shows what
    // was really kept.
    EXPECT_EQ(cell_text(*db.scalar("SELECT COUNT(*) FROM djmdContent WHERE FolderPath IN (?, ?)",
                                   {t(tone.flac.string()), t(tone.m4a.string())})),
              "0")
        << c.name;
  }
}

}  // namespace
