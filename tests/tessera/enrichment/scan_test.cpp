// The scan of one track on generated audio files tagged by the test: Mixed In Key's marks
// and the file's tags against the library's values, the estimators called only for what
// is missing, Mixed In Key's notes, and the missing and unreadable files.
#include "tessera/enrichment/scan.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/analysis/mixedinkey.hpp"

namespace {

namespace fs = std::filesystem;
namespace enrichment = tessera::enrichment;
using enrichment::Proposal;
using enrichment::Value;
using nlohmann::ordered_json;
using testing_support::TempDir;

// Tag values for a generated file. An empty string means that the frame is not written at all,
// which is how a test describes a file that lacks the tag. The tests fill the fields by position,
// so their order matters.
struct Tags {
  std::string energy, key, genre, year, label, album;
};

// An mp3 of a tone with the given ID3 frames.
fs::path tagged_mp3(const fs::path& path, const Tags& tags) {
  testing_support::make_tone(path, 440.0, 3.0, 0.3, {44100, 2, {"-b:a", "128k"}});
  TagLib::MPEG::File file(path.c_str());
  // Passing true creates the ID3v2 tag when the file has none. The tag belongs to the file object
  // and must not be used after it.
  auto* tag = file.ID3v2Tag(true);
  auto text = [&](const char* id, const std::string& value) {
    if (value.empty()) return;
    // The frame is allocated without a matching delete because addFrame hands its ownership to the
    // tag.
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame(TagLib::ByteVector(id), TagLib::String::UTF8);
    frame->setText(TagLib::String(value, TagLib::String::UTF8));
    tag->addFrame(frame);
  };
  if (!tags.energy.empty()) {
    // The energy has no text frame of its own in ID3, so it goes into a user text frame that is
    // recognised by its description, EnergyLevel.
    tag->addFrame(new TagLib::ID3v2::UserTextIdentificationFrame("EnergyLevel", TagLib::StringList(tags.energy.c_str())));
  }
  text("TKEY", tags.key);
  text("TCON", tags.genre);
  text("TDRC", tags.year);
  text("TPUB", tags.label);
  text("TALB", tags.album);
  // Writes ID3v2.4, the version that defines the TDRC date frame, and strips other kinds of tag,
  // so a reader finds these values in one place.
  file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4);
  return path;
}

// A library record whose defaults describe a track with little known about it: year 0 and empty
// texts count as missing. The comment "8A" is there so that the tests see what happens to text
// already present. The id "7" comes back in each scan result.
tessera::manage::CatalogTrack record(const std::string& path, int energy, const std::string& key, const std::string& genre = "",
                              int year = 0, const std::string& label = "", const std::string& album = "",
                              const std::string& comment = "8A") {
  return tessera::manage::CatalogTrack{.id = "7",
                                .album = album,
                                .genre = genre,
                                .label = label,
                                .key = key,
                                .comment = comment,
                                .energy = energy,
                                .year = std::int64_t{year},
                                .path = path};
}

// Runs scans with fake estimators that note their calls in calls_ and a fake Mixed In Key whose
// presence and answer are set by fields. The tag reading stays real, so the files must be real
// too.
class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the tests need no check of their
    // own before they generate audio.
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg absent";
  }
  // A world that records which estimators and Mixed In Key steps ran.
  enrichment::ScanWorld world() {
    enrichment::ScanWorld w;
    // The lambdas read the fixture's fields through this at the time of the call. A test may
    // therefore change mik_installed_ or mik_status_ after it has built the world, and the change
    // takes effect.
    w.mik_available = [this] { return mik_installed_; };
    w.mik_analyse = [this](const fs::path&) {
      ++analyses_;
      return std::string(mik_status_);
    };
    w.estimate_energy = [this](const tessera::manage::CatalogTrack&, enrichment::TrackAudio&) {
      calls_.push_back("energy");
      return std::optional<Proposal>(Proposal{"comment", "Énergie", std::string(), std::string("Energy 5 est."),
                                              "5 (estimée)", "estimation", "estimation", true});
    };
    w.estimate_key = [this](const tessera::manage::CatalogTrack&, enrichment::TrackAudio&) {
      calls_.push_back("key");
      return std::optional<Proposal>(
          Proposal{"key", "Tonalité", std::string(), std::string("Am"), "8A (Am) estimée", "k", "estimation", false});
    };
    w.guess_genre = [this](const std::string&) {
      calls_.push_back("genre");
      return std::optional<Proposal>(
          Proposal{"genre", "Style", std::string(), std::string("House"), "House", "v", "probable", true});
    };
    return enrichment::with_defaults(std::move(w));
  }

  TempDir temp_;
  // Shared by all the scans of one test, as in a job, so audio already handled for a path is found
  // again by a later scan.
  enrichment::AudioMemo memo_;
  bool mik_installed_ = false;
  const char* mik_status_ = tessera::mixedinkey::DONE;
  int analyses_ = 0;
  std::vector<std::string> calls_;
};

TEST_F(Scan, FileValuesAgainstTheLibrary) {
  const auto file = tagged_mp3(temp_ / "a.mp3", {"7", "8A", "House", "2019-05-03", "Label X", "Album Y"}).string();
  struct Case {
    const char* name;
    tessera::manage::CatalogTrack track;
    std::vector<Proposal> expected;
  };
  const std::string mik(enrichment::kFromMik), tags(enrichment::kFromTags);
  // In the first case the key gives no row, because Am and 8A are the same key, while "house" and
  // "House" differ by case and do give one. The date 2019-05-03 is reduced to the year 2019. In
  // the second, 9A is another key, so Am is proposed. An unknown energy is shown as an empty
  // current value, a known one as its number.
  const Case cases[] = {
      {"library empty, key in two notations",
       record(file, 0, "Am", "house", 2018, "Label X", ""),
       {{"comment", "Énergie", std::string(), std::string("Energy 7 8A"), "7", mik},
        {"genre", "Style", std::string("house"), std::string("House"), "House", tags},
        {"year", "Année", std::int64_t{2018}, std::int64_t{2019}, "2019", tags},
        {"album", "Album", std::string(), std::string("Album Y"), "Album Y", tags}}},
      {"library agrees on energy, other key",
       record(file, 7, "9A", "House", 2019, "Label X", "Album Y"),
       {{"key", "Tonalité", std::string("9A"), std::string("Am"), "Am", mik}}},
      {"energy mark replaced in the comment",
       record(file, 5, "8A", "House", 2019, "Label X", "Album Y", "Energy 5 - 8A"),
       {{"comment", "Énergie", std::int64_t{5}, std::string("Energy 7 - 8A"), "7", mik}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three flags are, in order, use Mixed In Key, estimate, and infer the genre. With all of
    // them off, the rows can come just from the file's tags.
    const auto result = enrichment::scan_one(c.track, false, false, false, world(), memo_);
    EXPECT_EQ(result, (enrichment::ScanResult{"7", true, "", "", c.expected}));
  }
  // calls_ is not cleared between the cases, so this covers the three scans together.
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(analyses_, 0);
}

TEST_F(Scan, EstimatorsRunOnlyForWhatNeitherTheLibraryNorTheFileKnows) {
  const auto bare = tagged_mp3(temp_ / "bare.mp3", {}).string();
  const auto marked = tagged_mp3(temp_ / "marked.mp3", {"6", "", "Techno", "", "", ""}).string();
  struct Case {
    const char* name;
    tessera::manage::CatalogTrack track;
    bool estimate, infer;
    std::vector<std::string> calls;
    std::vector<std::string> fields;  // of the rows, in order
  };
  // An estimator runs just when its flag is on and neither side has the value. In the last case
  // the file supplies energy and genre, so the key alone is estimated, and its row comes after
  // those read from the file: comment, genre, key. In the fourth, the genre is missing too but
  // infer is off.
  const Case cases[] = {
      {"nothing known anywhere", record(bare, 0, ""), true, true, {"energy", "key", "genre"}, {"comment", "key", "genre"}},
      {"flags off", record(bare, 0, ""), false, false, {}, {}},
      {"library key and genre", record(bare, 0, "Am", "House"), true, true, {"energy"}, {"comment"}},
      {"library energy", record(bare, 4, ""), true, false, {"key"}, {"key"}},
      {"file energy and genre tag", record(marked, 0, ""), true, true, {"key"}, {"comment", "genre", "key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake estimators append to one list for the whole test, so it has to be emptied before
    // each case.
    calls_.clear();
    const auto result = enrichment::scan_one(c.track, false, c.estimate, c.infer, world(), memo_);
    EXPECT_TRUE(result.found);
    EXPECT_EQ(calls_, c.calls);
    std::vector<std::string> fields;
    for (const auto& row : result.proposals) fields.push_back(row.field);
    EXPECT_EQ(fields, c.fields);
  }
}

TEST_F(Scan, MixedInKeyNotes) {
  const auto file = tagged_mp3(temp_ / "a.mp3", {}).string();
  struct Case {
    bool use_mik, installed;
    const char* status;
    std::string note;
    int analyses;
  };
  // An absent program gives the same note whether it is known beforehand, with no call, or
  // reported by the analysis, after one call. A track that was already analysed also costs a call
  // but leaves no note. Without the flag, the program is not called even when installed.
  const Case cases[] = {
      {false, true, tessera::mixedinkey::DONE, "", 0},
      {true, false, tessera::mixedinkey::DONE, "Mixed In Key absent", 0},
      {true, true, tessera::mixedinkey::DONE, "analysé par Mixed In Key", 1},
      {true, true, tessera::mixedinkey::ALREADY, "", 1},
      {true, true, tessera::mixedinkey::NO_ANSWER, "Mixed In Key n'a pas répondu", 1},
      {true, true, tessera::mixedinkey::UNAVAILABLE, "Mixed In Key absent", 1},
  };
  for (const auto& c : cases) {
    analyses_ = 0;
    mik_installed_ = c.installed;
    mik_status_ = c.status;
    // The key and the genre are known and the estimates are off, so nothing but the Mixed In Key
    // step can influence the note.
    const auto result = enrichment::scan_one(record(file, 0, "Am", "House"), c.use_mik, false, false, world(), memo_);
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.note, c.note) << c.status;
    EXPECT_EQ(analyses_, c.analyses) << c.status;
  }
}

TEST_F(Scan, MissingAndUnreadableFiles) {
  const auto text = temp_ / "not-audio.mp3";
  std::ofstream(text) << "plain text";
  // A directory with an mp3 name exists on disk but is not a file, so a mere existence test would
  // let it through.
  fs::create_directories(temp_ / "folder.mp3");
  int reads = 0;
  auto w = world();
  // Wraps the real tag reader to count its calls. The count stays at 0 for the three missing
  // paths, which shows that the scan stops before it opens anything.
  w.read_dj_tags = [&](const fs::path& p) {
    ++reads;
    return tessera::tagfiles::read_dj_tags(p);
  };
  for (const std::string& path : {std::string(), (temp_ / "gone.mp3").string(), (temp_ / "folder.mp3").string()}) {
    const auto result = enrichment::scan_one(record(path, 0, ""), true, true, true, w, memo_);
    // The fields left out of this result take their defaults, so the equality also requires that
    // no rows were proposed.
    EXPECT_EQ(result, (enrichment::ScanResult{"7", false, std::string(enrichment::kFileMissing)})) << path;
  }
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(analyses_, 0);

  mik_installed_ = true;
  const auto result = enrichment::scan_one(record(text.string(), 0, ""), true, true, true, w, memo_);
  // The message names the kind of the error and not its text. An unreadable file ends the scan:
  // the estimators are not called although both flags are on.
  EXPECT_EQ(result, (enrichment::ScanResult{"7", false, "étiquettes illisibles : TagError"}));
  EXPECT_EQ(analyses_, 1);  // Mixed In Key was asked first
  EXPECT_TRUE(calls_.empty());
}

TEST_F(Scan, EachDecoderRunsOncePerFileInAJobWhateverTheOrderOfTheTracks) {
  const auto a = testing_support::make_clicks(temp_ / "a.wav", 124.0, 30.0).string();
  const auto b = testing_support::make_clicks(temp_ / "b.wav", 128.0, 30.0).string();
  // Starts from an empty world and not from the fixture's, so the real estimators run and the
  // decodings can be counted.
  enrichment::ScanWorld w;
  w.mik_available = [] { return false; };
  w.estimates.publique = [] { return false; };
  w.estimates.key_model = [] { return std::optional<nlohmann::json>(); };
  w = enrichment::with_defaults(std::move(w));
  std::vector<enrichment::ScanResult> results;
  // The first file returns after another one and after a release. Its second scan must reuse the
  // kept results, so it adds no decoding and gives a result equal to the first.
  for (const auto& path : {a, b, a}) {
    results.push_back(enrichment::scan_one(record(path, 0, ""), false, true, false, w, memo_));
    memo_.release();  // as the job does after each track
  }
  // The full stereo decoding runs only where the Mixed In Key-like model is installed.
  for (const auto& path : {a, b}) {
    const auto runs = memo_.of(path).decodes();
    EXPECT_EQ(runs[0], 1);
    EXPECT_EQ(runs[1], 1);
    EXPECT_LE(runs[2], 1);
  }
  // An assertion and not an expectation, since comparing two empty results would prove nothing.
  ASSERT_EQ(results[0].proposals.size(), 2u);  // energy and key
  EXPECT_EQ(results[2], results[0]);
}

TEST(ErrorKind, NamesTheKindsTheRowsShow) {
  struct Case {
    std::exception_ptr error;
    std::string kind;
  };
  // Exception pointers allow a case that is no std::exception, the thrown int, which gets the
  // general name. filesystem_error derives from runtime_error, so it has to be recognised before
  // its base or it would be reported as RuntimeError. The two AudioError types, like the two
  // ModelError types, share one name.
  const Case cases[] = {
      {std::make_exception_ptr(tessera::tagfiles::TagError("x")), "TagError"},
      {std::make_exception_ptr(tessera::energy::AudioError("x")), "AudioError"},
      {std::make_exception_ptr(tessera::energy_mik::AudioError("x")), "AudioError"},
      {std::make_exception_ptr(tessera::energy::ModelError("x")), "ModelError"},
      {std::make_exception_ptr(tessera::energy_mik::ModelError("x")), "ModelError"},
      {std::make_exception_ptr(std::filesystem::filesystem_error("x", std::error_code())), "OSError"},
      {std::make_exception_ptr(std::invalid_argument("x")), "ValueError"},
      {std::make_exception_ptr(std::runtime_error("x")), "RuntimeError"},
      {std::make_exception_ptr(42), "Exception"},
  };
  for (const auto& c : cases) EXPECT_EQ(enrichment::error_kind(c.error), c.kind);
}

}  // namespace
