// The sound index of a collection built from .3EX files that the tests write, with its
// .npz cache: reuse by modification time, damaged archives, failed writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <spdlog/sinks/ostream_sink.h>

#include <cstring>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tessera/sound/anlz.hpp"
#include "anlz_fixture.hpp"
#include "tessera/sound/anlz_npz.hpp"
#include "base/logging.hpp"
#include "base/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessera::anlz;
using namespace anlz_fixture;
using tessera::npz::Array;
using testing_support::TempDir;
using testing_support::write_file;

// The order counts: the layout test compares the archive's members with this list by position.
const std::vector<std::string> kArrays{"ids", "vectors", "vocal", "seconds", "mtimes"};

// A fingerprint pointing along axis `k`, with a vocal share and a duration.
std::string along(int k, double vocal = 0.3, double seconds = 180.0) {
  // One coordinate is 2.0 and the rest are zero, so the normalised row holds exactly 1.0 at `k`,
  // which axis_of() looks for. `k` must lie in 0..63.
  std::vector<Value> d6(64, real(0.0));
  d6[static_cast<std::size_t>(k)] = real(2.0);
  // d12 comes back through vocal() and d4 through seconds().
  return fingerprint({{text("d6"), array(d6)}, {text("d12"), real(vocal)}, {text("d4"), real(seconds)}});
}

#ifdef __APPLE__
// macOS gives these fields of struct stat other names than Linux does.
const struct timespec& modified(const struct stat& st) { return st.st_mtimespec; }
const struct timespec& accessed(const struct stat& st) { return st.st_atimespec; }
#else
const struct timespec& modified(const struct stat& st) { return st.st_mtim; }
const struct timespec& accessed(const struct stat& st) { return st.st_atim; }
#endif

double mtime_of(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("no status: " + file.string());
  // Near 1.7 billion seconds a double steps by about 0.24 microseconds, so the nanoseconds are
  // rounded. The tests compare the result with the stored times by equality, so the sum must round
  // the same way as the one the index stores.
  return static_cast<double>(modified(st).tv_sec) + static_cast<double>(modified(st).tv_nsec) * 1e-9;
}

void set_mtime(const fs::path& file, std::int64_t sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  // A failed ASSERT leaves only this helper; the calling test records the failure and runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The axis along which a row of the index points, -1 when it points along none.
int axis_of(const SoundIndex& index, const std::string& id) {
  // Looks the row up by id, since its number depends on which tracks were kept. The exact
  // comparison with 1.0f holds for rows with a single non-zero coordinate; a row spread over
  // several gives -1.
  const auto row = index.vectors().row(static_cast<Eigen::Index>(index.position().at(id)));
  for (int k = 0; k < EMBEDDING_DIM; ++k)
    if (row[k] == 1.0f) return k;
  return -1;
}

// A share folder with analysis files, a cache path beside it and the map of tracks, all in one
// temporary folder. `dir` must stay the first member because `root` and `cache` are built from it.
// The cache's parent folder is not created here, so a build has to make it.
struct Collection {
  TempDir dir;
  fs::path root = dir / "share";
  fs::path cache = dir / "Tessera" / "empreintes-sonores.npz";
  base::OrderedMap<std::string> paths;

  // The collection stores the .DAT path; file() derives the .3EX file next to it, so tests write
  // where the index reads.
  static std::string stored(const std::string& id) { return "/PIONEER/USBANLZ/" + id + "/ANLZ0000.DAT"; }
  fs::path file(const std::string& id) const { return anlz_path(stored(id), ".3EX", root); }
  // A track whose .3EX file holds `bytes`.
  void add(const std::string& id, const std::string& bytes) {
    paths.insert_or_assign(id, stored(id));
    write_file(file(id), bytes);
  }
  // Can be called repeatedly on one collection; what carries over between calls is the archive at
  // `cache`.
  SoundIndex build(bool with_cache = true) const {
    return build_index(paths, root, with_cache ? std::optional<fs::path>(cache) : std::nullopt);
  }
  // Reads the file on disk directly, so that a test sees what was written and not what the index
  // holds in memory.
  std::unordered_map<std::string, Array> archive() const { return tessera::npz::read_npz(cache, kArrays); }
};

// Lines the modules log while the object lives.
class CapturedLog {
 public:
  // The `true` flushes after each line, so text() is complete right after a build.
  CapturedLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_, true)) { base::logging::add_sink(sink_); }
  // The sink must be detached before `out_` goes, or later log lines would be written to a dead
  // stream.
  ~CapturedLog() { base::logging::remove_sink(sink_); }
  std::string text() const { return out_.str(); }

 private:
  // Declared before `sink_`, which keeps a reference to it: the stream is built first and
  // destroyed last.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// An archive with the given members, written as they are.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  fs::create_directories(path.parent_path());
  int error = 0;
  // Truncating matters because the tests write over a cache that an earlier build or forgery left
  // at the same path.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, bytes] : members) {
    // The last argument 0 tells libzip not to free the buffer. It does not copy it either and
    // reads the bytes only in zip_close(), so `members` must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), source, 0), 0);
  }
  // The archive reaches the disk only here, so this is where a write error shows.
  ASSERT_EQ(zip_close(z), 0);
}

// A cache archive for the tracks given, every row claiming axis 50 (the last axis of a
// narrower archive) and the files' true times.
std::vector<std::pair<std::string, std::string>> forged_members(const Collection& c, const std::vector<std::string>& ids,
                                                                std::size_t vector_rows, std::uint64_t width = 64) {
  // The number of rows is given apart from the ids, so that a test can forge an archive where the
  // two disagree.
  std::vector<float> flat(vector_rows * width, 0.0f);
  // The real files in these tests point along low axes, so a row on axis 50 can only have come
  // from the archive. With a width of 32 the axis becomes 31.
  const std::uint64_t axis = std::min<std::uint64_t>(50, width - 1);
  for (std::size_t r = 0; r < vector_rows; ++r) flat[r * width + axis] = 1.0f;
  std::vector<double> mtimes;
  // With the files' own times the rows count as current; with other times the files would be
  // decoded and the forgery would go unused.
  for (const auto& id : ids) mtimes.push_back(mtime_of(c.file(id)));
  const std::vector<float> zeros(ids.size(), 0.25f);
  using tessera::npz::encode_npy;
  return {{"ids.npy", encode_npy(tessera::npz::text_array(ids))},
          {"vectors.npy", encode_npy(tessera::npz::float32_array(flat, {vector_rows, width}))},
          {"vocal.npy", encode_npy(tessera::npz::float32_array(zeros, {ids.size()}))},
          {"seconds.npy", encode_npy(tessera::npz::float32_array(zeros, {ids.size()}))},
          {"mtimes.npy", encode_npy(tessera::npz::float64_array(mtimes))}};
}

TEST(BuildIndex, IndexesTheTracksWhoseFingerprintCanBeRead) {
  Collection c;
  c.add("t1", along(0, 0.3, 200.0));
  c.paths.insert_or_assign("t2", "");  // no analysis path
  c.paths.insert_or_assign("t3", Collection::stored("t3"));  // no file
  c.add("t4", "not messagepack at all");
  c.add("t5", along(1, 0.8, 95.5));
  c.add("t6", fingerprint({{text("d6"), array(std::vector<Value>(64, text("x")))}}));  // values that are no numbers
  // A valid fingerprint really stands at that place, so t7 can be missing only because its path is
  // refused, not because there is nothing to read.
  write_file(c.dir / "outside" / "ANLZ0000.3EX", along(2));
  c.paths.insert_or_assign("t7", "/../outside/ANLZ0000.DAT");  // climbs out of the share folder
  // Zero is a valid vocal share and a valid duration, not a sign of missing data: t8 must stay in
  // the index.
  c.add("t8", along(3, 0.0, 0.0));

  const SoundIndex index = c.build(false);
  EXPECT_EQ(index.ids(), (std::vector<std::string>{"t1", "t5", "t8"}));
  EXPECT_EQ(index.vectors().rows(), 3);
  EXPECT_EQ(axis_of(index, "t1"), 0);
  EXPECT_EQ(axis_of(index, "t5"), 1);
  EXPECT_EQ(axis_of(index, "t8"), 3);
  // Taken from a cache, the same value would be 0.30000001192092896, as the reuse test below
  // shows.
  EXPECT_DOUBLE_EQ(index.vocal().at("t1"), 0.3);  // decoded: full precision
  EXPECT_DOUBLE_EQ(index.seconds().at("t5"), 95.5);
  EXPECT_DOUBLE_EQ(index.seconds().at("t8"), 0.0);
  EXPECT_FALSE(fs::exists(c.cache.parent_path())) << "no cache path, nothing written";
}

TEST(BuildIndex, AFingerprintWithUnconvertibleValuesLeavesOutThatTrackOnly) {
  Collection c;
  c.add("t1", along(0));
  // A d6 of 64 integers beside a d5 of 65 reals: the build must survive this track and go on to
  // t2.
  c.add("bad", fingerprint({{text("d6"), ramp()}, {text("d5"), reals(65, 1.0)}}));
  c.add("t2", along(1));
  // Attached after the files are written and before the build, so the text holds that build's
  // lines.
  const CapturedLog log;
  const SoundIndex index = c.build();
  EXPECT_EQ(index.ids(), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(tessera::npz::to_texts(c.archive().at("ids")), (std::vector<std::string>{"t1", "t2"})) << "the cache is written";
  EXPECT_NE(log.text().find("WARNING tessera.anlz Empreinte sonore inutilisable, morceau bad ignoré"), std::string::npos)
      << log.text();
}

TEST(BuildIndex, WritesTheArchiveInNumPysLayout) {
  Collection c;
  c.add("t1", along(0, 0.3, 200.0));
  c.add("piste-é", along(7, 0.5, 61.25));
  const SoundIndex index = c.build();
  ASSERT_TRUE(fs::is_regular_file(c.cache)) << "the missing parent folder is created";

  // Members in order, stored uncompressed, named after the arrays.
  int error = 0;
  zip_t* z = zip_open(c.cache.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(zip_get_num_entries(z, 0), 5);
  for (zip_uint64_t i = 0; i < 5; ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, i, 0, &st), 0);
    EXPECT_EQ(std::string(st.name), kArrays[i] + ".npy");
    EXPECT_EQ(st.comp_method, ZIP_CM_STORE);
  }
  // The ids member as NumPy lays it out: magic, version 1.0, the header dictionary, data
  // aligned on 64 bytes.
  zip_file_t* f = zip_fopen(z, "ids.npy", 0);
  ASSERT_NE(f, nullptr);
  // Larger than the 184 bytes this member should have; zip_fread() returns the true count and the
  // string is cut to it.
  std::string ids_bytes(4096, '\0');
  ids_bytes.resize(static_cast<std::size_t>(zip_fread(f, ids_bytes.data(), ids_bytes.size())));
  zip_fclose(f);
  zip_discard(z);
  ASSERT_GE(ids_bytes.size(), 10u);
  EXPECT_EQ(ids_bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  // The header length is a 16-bit little-endian number. Without the casts to unsigned char, a byte
  // above 127 would turn negative where char is signed.
  const std::size_t header =
      std::size_t{static_cast<unsigned char>(ids_bytes[8])} | std::size_t{static_cast<unsigned char>(ids_bytes[9])} << 8;
  EXPECT_EQ((10 + header) % 64, 0u);
  // NumPy counts code points, not UTF-8 bytes: "piste-é" has 7 of them in 8 bytes, hence <U7. Each
  // takes 4 bytes and shorter texts are padded, so two ids fill 2 * 7 * 4 = 56 bytes after the
  // header.
  const std::string dict = "{'descr': '<U7', 'fortran_order': False, 'shape': (2,), }";
  EXPECT_EQ(ids_bytes.substr(10, dict.size()), dict);
  EXPECT_EQ(ids_bytes.find_first_not_of(' ', 10 + dict.size()), 10 + header - 1) << "blanks up to the line end";
  EXPECT_EQ(ids_bytes[10 + header - 1], '\n');
  EXPECT_EQ(ids_bytes.size(), 10 + header + 2 * 7 * 4);

  const auto a = c.archive();
  EXPECT_EQ(tessera::npz::to_texts(a.at("ids")), (std::vector<std::string>{"t1", "piste-é"}));
  EXPECT_EQ(a.at("vectors").descr, "<f4");
  EXPECT_EQ(a.at("vectors").shape, (std::vector<std::uint64_t>{2, 64}));
  const auto vectors = tessera::npz::to_float32(a.at("vectors"));
  EXPECT_EQ(vectors[0], 1.0f);
  // The values lie row after row, so the second track starts at 64 and this is its axis 7.
  EXPECT_EQ(vectors[64 + 7], 1.0f);
  EXPECT_EQ(a.at("vocal").descr, "<f4");
  // 0.3 has no exact 32-bit form, so the expected value takes the same detour through float; 0.5
  // is exact.
  EXPECT_EQ(tessera::npz::to_float64(a.at("vocal")), (std::vector<double>{static_cast<float>(0.3), 0.5}));
  EXPECT_EQ(tessera::npz::to_float64(a.at("seconds")), (std::vector<double>{200.0, 61.25}));
  // Times need 64 bits: near 1.7 billion seconds a 32-bit float steps by 128 seconds, and changed
  // files would pass for unchanged ones.
  EXPECT_EQ(a.at("mtimes").descr, "<f8");
  EXPECT_EQ(tessera::npz::to_float64(a.at("mtimes")), (std::vector<double>{mtime_of(c.file("t1")), mtime_of(c.file("piste-é"))}));
}

TEST(BuildIndex, NumPyLoadsTheArchive) {
  // The system's Python carries Debian's numpy; a Python of the user's own may not.
  std::string python;
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    // Passes over a missing interpreter before trying to run it; the first one that can import
    // numpy is kept.
    if (!base::subprocess::find_on_path(candidate)) continue;
    if (base::subprocess::run({candidate, "-c", "import numpy"}).exit_status == 0) {
      python = candidate;
      break;
    }
  }
  // Without numpy the test is skipped, not failed.
  if (python.empty()) GTEST_SKIP() << "no numpy here";
  Collection c;
  c.add("t1", along(0, 0.3, 200.0));
  c.add("piste-é", along(7, 0.5, 61.25));
  c.build();
  // With allow_pickle=False NumPy refuses object arrays, so a successful load also shows that the
  // ids are plain text. The 7 in the output is the axis of the second track.
  const auto shown = base::subprocess::run(
      {python, "-c",
       "import sys, numpy\n"
       "d = numpy.load(sys.argv[1], allow_pickle=False)\n"
       "print([str(x) for x in d['ids']], d['vectors'].shape, d['vectors'].dtype, int(d['vectors'][1].argmax()),"
       " d['vocal'].tolist(), d['seconds'].tolist(), d['mtimes'].dtype)\n",
       c.cache.string()});
  EXPECT_EQ(shown.exit_status, 0) << shown.err;
  EXPECT_EQ(shown.out, "['t1', 'piste-é'] (2, 64) float32 7 [0.30000001192092896, 0.5] [200.0, 61.25] float64\n");
}

TEST(BuildIndex, ReusesTheRowOfAnUnchangedFileAndDecodesAChangedOne) {
  Collection c;
  c.add("t1", along(0, 0.3, 200.0));
  c.add("t2", along(1, 0.6, 100.0));
  set_mtime(c.file("t1"), 1'700'000'000, 123'456'789);
  const SoundIndex first = c.build();

  // Another sound under the same modification time: the cached row is taken, the file is
  // not decoded (garbage would otherwise drop the track).
  write_file(c.file("t1"), along(5, 0.9, 50.0));
  // The time is set after the write, since writing moves it; the other way round the file would
  // count as changed.
  set_mtime(c.file("t1"), 1'700'000'000, 123'456'789);
  // A changed time makes the file be decoded: garbage now, so the track drops out.
  write_file(c.file("t2"), "garbage");
  // The new time is older than the cached one: a row is reused only on an equal time, not whenever
  // the file is no newer than the cache.
  set_mtime(c.file("t2"), 1'600'000'000, 0);
  const SoundIndex second = c.build();
  EXPECT_EQ(second.ids(), (std::vector<std::string>{"t1"}));
  EXPECT_EQ(axis_of(second, "t1"), 0);
  // The file now says 0.9, so this value can only come from the cached row.
  EXPECT_EQ(second.vocal().at("t1"), 0.30000001192092896);  // through the archive's 32-bit floats
  EXPECT_EQ(second.seconds().at("t1"), 200.0);

  struct Step {
    const char* name;
    std::int64_t sec;
    int axis;
  };
  // At the first step the file already holds axis 5, but its time matches the cached one, so the
  // old row with axis 0 stays. One second back forces a decode and gives 5. The last step changes
  // the time again and decodes the same sound.
  const std::vector<Step> steps{
      {"unchanged", 1'700'000'000, 0},
      {"one second back", 1'699'999'999, 5},
      {"unchanged again", 1'699'999'999, 5},
      {"forward again", 1'700'000'000, 5},
  };
  for (const auto& step : steps) {
    if (std::string(step.name) == "one second back") write_file(c.file("t1"), along(5, 0.9, 50.0));
    set_mtime(c.file("t1"), step.sec, 123'456'789);
    const SoundIndex index = c.build();
    EXPECT_EQ(axis_of(index, "t1"), step.axis) << step.name;
    // Each build must store the new time, or the next step would be compared with an outdated one.
    EXPECT_EQ(tessera::npz::to_float64(c.archive().at("mtimes")).at(0), mtime_of(c.file("t1"))) << step.name;
  }
  // Later builds do not alter an index handed out earlier.
  EXPECT_EQ(first.ids(), (std::vector<std::string>{"t1", "t2"}));
}

TEST(BuildIndex, ASecondBuildWithNothingChangedGivesTheSameIndex) {
  Collection c;
  // Shares such as 0.1 and durations such as 100 + 1/3 have no exact 32-bit form, so the loss in
  // the cache shows up in the comparison below.
  for (int k = 0; k < 6; ++k) c.add("t" + std::to_string(k), along(k, 0.1 * k, 100.0 + k / 3.0));
  const SoundIndex first = c.build();
  // Every file spoilt under its old modification time: a second build must not open them.
  for (int k = 0; k < 6; ++k) {
    const fs::path file = c.file("t" + std::to_string(k));
    // The times are read before the file is overwritten, so that they can be put back to the
    // nanosecond.
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    write_file(file, "spoilt");
    // utimensat() takes the access time first, then the modification time.
    const struct timespec times[2] = {accessed(st), modified(st)};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  const SoundIndex second = c.build();
  EXPECT_EQ(second.ids(), first.ids());
  // The rows compare exactly because the vectors are stored in the archive as 32-bit floats and
  // each holds a single 1.0.
  EXPECT_EQ(second.vectors(), first.vectors());
  for (const auto& id : first.ids()) {
    // The first index was decoded at full precision and the second went through the archive, so
    // the first is narrowed to float before comparing.
    EXPECT_EQ(second.vocal().at(id), static_cast<float>(first.vocal().at(id))) << id;
    EXPECT_EQ(second.seconds().at(id), static_cast<float>(first.seconds().at(id))) << id;
  }
}

TEST(BuildIndex, IgnoresAnUnusableCacheWhole) {
  struct Case {
    const char* name;
    // Runs after a build with a good archive and overwrites that archive with an unusable one.
    std::function<void(const Collection&)> damage;
  };
  const auto object_array = [] {
    std::string header = "{'descr': '|O', 'fortran_order': False, 'shape': (2,), }";
    // Pads so that the 10 bytes before the header, the dictionary and the line end fill a multiple
    // of 64. Here 10 + 56 + 1 = 67, so 61 blanks are added and the header is 118 bytes long.
    header.append((128 - (10 + header.size() + 1) % 64) % 64, ' ');
    header += '\n';
    std::string bytes("\x93NUMPY\x01\x00", 8);
    // One byte is enough for the length as long as the header stays below 256 bytes; the high byte
    // is then zero.
    bytes.push_back(static_cast<char>(header.size()));
    bytes.push_back('\0');
    return bytes + header + "\x80\x02]q\x00(G?\xd0\x00\x00\x00\x00\x00\x00e.";
  };
  const std::vector<Case> cases{
      {"not an archive", [](const Collection& c) { write_file(c.cache, "PK\x03\x04 but nothing else"); }},
      {"cut short",
       [](const Collection& c) {
         // A zip keeps its directory of members at the end, so the first half has none.
         const std::string whole = tessera::npz::encode_npz({{"ids", tessera::npz::text_array({"t1", "t2"})}});
         write_file(c.cache, whole.substr(0, whole.size() / 2));
       }},
      {"lacks mtimes",
       [](const Collection& c) {
         auto members = forged_members(c, {"t1", "t2"}, 2);
         // mtimes is the last member of the forgery; the other four stay valid.
         members.pop_back();
         write_zip(c.cache, members);
       }},
      {"fewer vector rows than ids", [](const Collection& c) { write_zip(c.cache, forged_members(c, {"t1", "t2"}, 1)); }},
      {"vectors of another width", [](const Collection& c) { write_zip(c.cache, forged_members(c, {"t1", "t2"}, 2, 32)); }},
      {"an array of stored objects",
       [&](const Collection& c) {
         auto members = forged_members(c, {"t1", "t2"}, 2);
         members[2].second = object_array();
         write_zip(c.cache, members);
       }},
      {"ids that are numbers",
       [](const Collection& c) {
         auto members = forged_members(c, {"t1", "t2"}, 2);
         // Two numbers for two tracks: the count fits, so the type alone must rule the archive
         // out.
         members[0].second = tessera::npz::encode_npy(tessera::npz::float64_array({1.0, 2.0}));
         write_zip(c.cache, members);
       }},
      {"mtimes cut short",
       [](const Collection& c) {
         auto members = forged_members(c, {"t1", "t2"}, 2);
         // Cuts into the last 64-bit time: 13 of the 16 data bytes remain, while the header still
         // promises two values.
         members[4].second.resize(members[4].second.size() - 3);
         write_zip(c.cache, members);
       }},
  };
  for (const auto& k : cases) {
    // A fresh collection for each case, so no archive survives from the one before.
    Collection c;
    c.add("t1", along(0));
    c.add("t2", along(1));
    // The undamaged forgery is taken: it proves that the archive would be used.
    write_zip(c.cache, forged_members(c, {"t1", "t2"}, 2));
    ASSERT_EQ(axis_of(c.build(), "t1"), 50) << k.name;
    k.damage(c);
    const SoundIndex index = c.build();
    EXPECT_EQ(index.ids(), (std::vector<std::string>{"t1", "t2"})) << k.name;
    // Axes 0 and 1 come from the real files. A 50 here, or a 31 for the narrow vectors, would mean
    // that a row of the damaged archive was kept.
    EXPECT_EQ(axis_of(index, "t1"), 0) << k.name;
    EXPECT_EQ(axis_of(index, "t2"), 1) << k.name;
    // Written anew, complete.
    const auto a = c.archive();
    EXPECT_EQ(tessera::npz::to_texts(a.at("ids")), index.ids()) << k.name;
    EXPECT_EQ(a.at("vectors").shape, (std::vector<std::uint64_t>{2, 64})) << k.name;
  }
}

TEST(BuildIndex, ACachePathThatIsAFolderIsNeitherReadNorReplaced) {
  Collection c;
  c.add("t1", along(0));
  // The folder has something in it, so the test would also notice if it were emptied or removed.
  fs::create_directories(c.cache / "inside");
  const SoundIndex index = c.build();
  EXPECT_EQ(index.ids(), (std::vector<std::string>{"t1"}));
  EXPECT_TRUE(fs::is_directory(c.cache / "inside"));
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(c.cache.parent_path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, (std::vector<fs::path>{c.cache.filename()})) << "no temporary file left behind";
}

// Writes go through; the rename that would put the new archive in place fails.
struct FailingRename : base::fsutil::FileOps {
  // Only the rename is replaced, so the temporary file is still written and the build has to
  // remove it after the exception.
  void rename(const fs::path&, const fs::path&) override { throw std::runtime_error("disque plein"); }
};

TEST(BuildIndex, AFailedWriteLeavesTheOldArchiveWhole) {
  Collection c;
  c.add("t1", along(0));
  c.build();
  const std::string before = testing_support::read_file(c.cache);
  c.add("t2", along(1));
  FailingRename ops;
  // The failure to save must not reach the caller: the new index comes back with both tracks
  // although the cache still describes one.
  const SoundIndex index = build_index(c.paths, c.root, c.cache, ops);
  EXPECT_EQ(index.ids(), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(testing_support::read_file(c.cache), before);
  // One entry in the folder means the old archive alone.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(c.cache.parent_path())) ++files;
  EXPECT_EQ(files, 1u) << "the temporary sibling is removed";
}

TEST(BuildIndex, AnEmptyCollectionWritesFiveEmptyArrays) {
  Collection c;
  const SoundIndex index = c.build();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.vectors().rows(), 0);
  EXPECT_EQ(index.vectors().cols(), 64);
  const auto a = c.archive();
  // With no ids the member is typed as 64-bit floats, as NumPy does for an empty list. This
  // differs from text_array({}), which gives <U1, so a reader must accept an empty ids array that
  // is not text.
  EXPECT_EQ(a.at("ids").descr, "<f8");
  EXPECT_EQ(a.at("ids").shape, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(a.at("vectors").shape, (std::vector<std::uint64_t>{0, 64}));
  for (const char* name : {"vocal", "seconds", "mtimes"}) EXPECT_EQ(a.at(name).shape, (std::vector<std::uint64_t>{0})) << name;
  // And that archive reads back as a cache with no rows.
  c.add("t1", along(4));
  // The empty ids array must not stop the next build, which adds a row for the new track.
  EXPECT_EQ(axis_of(c.build(), "t1"), 4);
}

TEST(BuildIndex, DropsRowsOfTracksThatAreGone) {
  Collection c;
  // The digit in the id is the axis, so t4 points along axis 4 and a mixed-up row can be told by
  // its axis.
  for (const char* id : {"t1", "t2", "t3", "t4"}) c.add(id, along(static_cast<int>(id[1] - '0')));
  c.build();
  base::OrderedMap<std::string> fewer;
  fewer.insert_or_assign("t4", c.paths.at("t4"));  // the map's order, not the archive's
  fewer.insert_or_assign("t1", c.paths.at("t1"));
  fewer.insert_or_assign("t3", "");                 // path emptied
  fewer.insert_or_assign("t2", c.paths.at("t2"));
  fs::remove(c.file("t2"));                         // file gone
  c.paths = fewer;
  const SoundIndex index = c.build();
  // t4 was the last row of the archive and is now the first: rows are matched by id, not by
  // position.
  EXPECT_EQ(index.ids(), (std::vector<std::string>{"t4", "t1"}));
  EXPECT_EQ(tessera::npz::to_texts(c.archive().at("ids")), (std::vector<std::string>{"t4", "t1"}));
  // Shows that the vector moved together with its id.
  EXPECT_EQ(axis_of(index, "t4"), 4);
}

TEST(BuildIndex, UnreadableFingerprintsAreTriedAgainAtTheNextBuild) {
  Collection c;
  c.add("t1", "\x81\xa9");  // cut short
  // One value short of the 64 a vector needs.
  c.add("t2", fingerprint({{text("d6"), reals(63, 1.0)}}));
  c.add("t3", along(3));
  EXPECT_EQ(c.build().ids(), (std::vector<std::string>{"t3"}));
  // A track that failed leaves no trace in the archive, so nothing keeps the next build from
  // trying its file again.
  EXPECT_EQ(tessera::npz::to_texts(c.archive().at("ids")), (std::vector<std::string>{"t3"}));
  write_file(c.file("t1"), along(1));
  write_file(c.file("t2"), along(2));
  const SoundIndex index = c.build();
  EXPECT_EQ(index.ids(), (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(axis_of(index, "t2"), 2);
}

TEST(Npy, ReadsWhatNumPyMayWrite) {
  const auto npy = [](const std::string& dict, const std::string& data, int major = 1) {
    std::string header = dict;
    // Six bytes of magic and two of version, then the header length: two bytes in version 1, four
    // in the later ones.
    const std::size_t prelude = major == 1 ? 10 : 12;
    // The blanks bring prelude, dictionary and line end to a multiple of 64.
    header.append((64 - (prelude + header.size() + 1) % 64) % 64, ' ');
    header += '\n';
    std::string out("\x93NUMPY", 6);
    out.push_back(static_cast<char>(major));
    out.push_back('\0');
    out.push_back(static_cast<char>(header.size() & 0xff));
    out.push_back(static_cast<char>(header.size() >> 8));
    // The upper half of the four-byte length, zero for headers this short.
    if (major != 1) out.append(2, '\0');
    return out + header + data;
  };
  // Takes the floats as they lie in memory, which is little-endian order on a little-endian
  // machine.
  const auto le32 = [](std::vector<float> v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4); };
  std::string big;
  for (float x : {1.5f, -2.0f}) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, 4);
    // Writes the highest byte first: 1.5f has the bits 0x3FC00000 and becomes 3F C0 00 00.
    for (int s = 24; s >= 0; s -= 8) big.push_back(static_cast<char>(bits >> s));
  }
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::vector<float>> expected;  // absent: refused
  };
  // Column order stores (2, 3) as 1 4 2 5 3 6, and reading must return it row by row as 1 to 6.
  // The huge shape multiplies to 2^68, which wraps to 0 in 64 bits: an unchecked product would
  // match the empty data and be accepted. The header past the end claims 32767 bytes.
  const std::vector<Case> cases{
      {"plain", npy("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }", le32({1.5f, -2.0f})), std::vector<float>{1.5f, -2.0f}},
      {"version 2", npy("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }", le32({3.0f, 4.0f}), 2), std::vector<float>{3.0f, 4.0f}},
      {"big-endian", npy("{'descr': '>f4', 'fortran_order': False, 'shape': (2,), }", big), std::vector<float>{1.5f, -2.0f}},
      {"column order", npy("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3), }", le32({1, 4, 2, 5, 3, 6})),
       std::vector<float>{1, 2, 3, 4, 5, 6}},
      {"keys in another order", npy("{'shape': (1,), 'fortran_order': False, 'descr': '<f4'}", le32({7.0f})), std::vector<float>{7.0f}},
      {"data cut short", npy("{'descr': '<f4', 'fortran_order': False, 'shape': (3,), }", le32({1.0f, 2.0f})), std::nullopt},
      {"stored objects", npy("{'descr': '|O', 'fortran_order': False, 'shape': (1,), }", "\x80\x02N."), std::nullopt},
      {"unknown key", npy("{'descr': '<f4', 'fortran_order': False, 'shape': (1,), 'x': 1}", le32({1.0f})), std::nullopt},
      {"no shape", npy("{'descr': '<f4', 'fortran_order': False}", le32({1.0f})), std::nullopt},
      {"huge shape", npy("{'descr': '<f4', 'fortran_order': False, 'shape': (4294967296, 4294967296, 16), }", ""), std::nullopt},
      {"header past the end", std::string("\x93NUMPY\x01\x00\xff\x7f{'descr'", 18), std::nullopt},
      {"bad magic", std::string("\x93NUMPX\x01\x00\x00\x00", 10), std::nullopt},
      {"version 9", npy("{'descr': '<f4', 'fortran_order': False, 'shape': (1,), }", le32({1.0f}), 9), std::nullopt},
  };
  for (const auto& c : cases) {
    if (!c.expected) {
      // Decoding and conversion stand in one expression, so the refusal may come from either, as
      // long as it is an NpyError.
      EXPECT_THROW(tessera::npz::to_float32(tessera::npz::decode_npy(c.bytes)), tessera::npz::NpyError) << c.name;
      continue;
    }
    EXPECT_EQ(tessera::npz::to_float32(tessera::npz::decode_npy(c.bytes)), *c.expected) << c.name;
  }
}

TEST(Npy, RoundTripsEachArrayKind) {
  const std::vector<Array> arrays{
      tessera::npz::float32_array({1.0f, 2.5f, -3.0f, 0.0f, 9.0f, 1e-3f}, {2, 3}),
      tessera::npz::float64_array({0.1, 1e300}),
      tessera::npz::float64_array({}),
      tessera::npz::text_array({"a", "", "échelle 🎧"}),
      tessera::npz::text_array({}),
  };
  for (const auto& a : arrays) {
    const std::string bytes = tessera::npz::encode_npy(a);
    // The header's line end is the last byte before the data, so its position is 63 modulo 64.
    EXPECT_EQ(bytes.find('\n') % 64, 63u) << a.descr;  // data begins on a 64-byte boundary
    EXPECT_EQ(tessera::npz::decode_npy(bytes), a) << a.descr;
  }
  EXPECT_EQ(tessera::npz::to_texts(arrays[3]), (std::vector<std::string>{"a", "", "échelle 🎧"}));
  // The longest text has nine code points; the emoji counts as one.
  EXPECT_EQ(arrays[3].descr, "<U9");
  // Even an empty list of texts gets a width of one character.
  EXPECT_EQ(arrays[4].descr, "<U1");
}

}  // namespace
