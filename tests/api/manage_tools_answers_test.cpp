// The exact bytes of the collection manager's one-track tools: a track's sound with its
// phrase structure and neighbours, one outside the sound index, its mashup partners with
// Mixed In Key's facts, Mixed In Key's data alone, and a set ordered from chosen tracks.
#include "api/manage_enrichment_fixture.hpp"

#include <cmath>
#include <fstream>

#include "tessera/sound/pssi_fixture.hpp"

namespace {

using namespace enrichment_testing;

std::string anlz(int n) { return "/PIONEER/USBANLZ/P" + std::to_string(n) + "/ANLZ0000.DAT"; }

// SetUp fixes every input the answers depend on: the audio files, the library rows, the sound
// index, the phrase files and one Mixed In Key song. Changing any value here changes bytes in the
// expected answers further down.
class ToolAnswers : public EnrichmentRoutes {
 protected:
  void SetUp() override {
    // An ofstream does not create directories and fails without a word, so the folder has to come
    // first.
    fs::create_directories(temp_ / "music");
    for (int i = 1; i <= 4; ++i) std::ofstream(file(i)) << "audio " << i;
    mount([&](rb::LibraryBuilder& b) {
      // Am and 8A name one key in two notations. Track 4 keeps its own spelling in the answer, yet
      // is matched to track 1 as the same key, with 8A as its shifted key.
      const char* keys[] = {"8A", "8A", "9A", "Am"};
      // Tempos are in hundredths of a BPM: 12900 reads as 129.0. Bringing track 3 to track 1 gives
      // (128 - 129) / 129, the -0.8 % of the answer, and track 4 gives (128 - 127) / 127, or +0.8
      // %.
      const std::int64_t bpms[] = {12800, 12800, 12900, 12700};
      for (int i = 1; i <= 4; ++i) {
        // The energy travels in the comment text: track i says "Energy 4+i", so tracks 1 to 4 read
        // back as 5, 6, 7 and 8.
        b.add_track({.id = std::to_string(i), .title = "T" + std::to_string(i), .artist = "A" + std::to_string(i),
                     .key_name = keys[i - 1], .bpm_x100 = bpms[i - 1],
                     .comment = std::string("Energy ") + std::to_string(4 + i), .folder_path = file(i).string(),
                     .analysis_path = anlz(i)});
      }
      // Track 4 is in no playlist, which is what makes its row show an empty playlists list.
      b.add_playlist({.id = "21", .name = "Pair"});
      for (const char* t : {"1", "2", "3"}) b.add_entry({.playlist_id = "21", .content_id = t});
      // The history plays 1 and then 2. The ordered set therefore marks the step to 2 as played
      // before and the step from 2 to 3 as not.
      b.add_history({.id = "90", .name = "Samedi"});
      int n = 1;
      for (const char* t : {"1", "2"}) b.add_history_entry({.history_id = "90", .content_id = t, .track_no = n++});
    });
    // Tracks 1 to 3 have a fingerprint; 4 has none.
    const std::vector<std::pair<std::string, double>> angles{{"1", 0.0}, {"2", 0.2}, {"3", 0.45}};
    // Each row is a unit vector in the first two dimensions, so the similarity of two tracks is
    // the cosine of the angle between them: cos 0.2 = 0.98 for 1 and 2, cos 0.45 = 0.9 for 1 and
    // 3, cos 0.25 = 0.969 for 2 and 3.
    tessera::anlz::Matrix m(static_cast<Eigen::Index>(angles.size()), tessera::anlz::EMBEDDING_DIM);
    // Eigen leaves a matrix built from sizes uninitialised; without this the unused dimensions
    // would add noise to the similarities.
    m.setZero();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < angles.size(); ++i) {
      // Row i of the matrix belongs to ids[i], so the id and its two coordinates are filled in the
      // same pass.
      ids.push_back(angles[i].first);
      m(static_cast<Eigen::Index>(i), 0) = static_cast<float>(std::cos(angles[i].second));
      m(static_cast<Eigen::Index>(i), 1) = static_cast<float>(std::sin(angles[i].second));
    }
    // Track 2 is left out on purpose of contrast: the sound and mashup answers show its share as
    // 0.0, while the ordered set shows null. The tie in 0.125 rounds to the even digit, giving
    // 0.12.
    base::OrderedMap<double> vocal;
    vocal.insert_or_assign("1", 0.125);
    vocal.insert_or_assign("3", 0.8);
    index_ = std::make_shared<const tessera::anlz::SoundIndex>(ids, m, vocal, base::OrderedMap<double>{});
    // Track 1 opens with 8 bars of intro and ends with 4 of outro; track 3 has 16 bars of intro.
    write_ext(1, {{1, 1}, {33, 2}, {65, 5}, {97, 10}}, 113);
    // The second phrase starts at beat 65, so the intro lasts 64 beats, or 16 bars of four. For
    // track 1 the intro is 33 - 1 = 32 beats, 15 seconds at 128 BPM, and the outro is 113 - 97 =
    // 16 beats.
    write_ext(3, {{1, 1}, {65, 2}}, 161);
    tessera::mik::MikSong song;
    song.path = file(3).string();
    song.key = "9A";
    // Several of these values sit on or near a rounding edge: 0.875 becomes 0.88, 128.995 becomes
    // 129.0, and -7.25 becomes -7.2 because a tie goes to the even digit.
    song.confidence = 0.875;
    song.second_key = "10A";
    song.energy = 7;
    song.tempo = 128.995;
    song.lufs = -7.25;
    song.clipped_peaks = 2;
    // Each segment is a start, a length and an energy, not a start and an end. The second one
    // comes out as start 30 and length 60, since 30.5 rounds to the even 30 and 60.25 to 60.
    song.segments = {{0.0, 30.5, 5}, {30.5, 60.25, 8}};
    song.cues = {{12.5, 6}};
    // Songs are keyed by file path, and this path equals the library's path for track 3. That
    // equality is what links the song to the track.
    songs_.insert_or_assign(song.path, song);
    fs::create_directories(mik_db_.parent_path());
    // The content does not matter, as the songs come from songs_, but the file has to exist for
    // them to be used.
    std::ofstream(mik_db_) << "db";
  }
  fs::path file(int i) const { return temp_ / "music" / ("t" + std::to_string(i) + ".mp3"); }
  // Beats count from 1, and end_beat is the beat just after the last phrase, so it sets that
  // phrase's length.
  void write_ext(int i, std::vector<pssi_fixture::Entry> entries, std::uint32_t end_beat) {
    pssi_fixture::Section section;
    section.entries = std::move(entries);
    section.end_beat = end_beat;
    const auto path = tessera::anlz::anlz_path(anlz(i), ".EXT", temp_ / "share");
    fs::create_directories(path.parent_path());
    // Binary mode keeps the generated bytes as they are on platforms that translate line ends.
    std::ofstream(path, std::ios::binary) << pssi_fixture::ext_file(section.bytes());
  }
};

TEST_F(ToolAnswers, EveryToolAnswerByteForByte) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    // The body without its final newline, which the comparison adds.
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/manage/sound/1", "",
       R"x({"has_fingerprint":true,"id":"1","indexed":3,"neighbours":[{"artist":"A2",)x"
       R"x("bpm":128.0,"energy":6,"id":"2","key":"8A","playlists":["21"],"similarity":0.98,)x"
       R"x("title":"T2","vocal":0.0},{"artist":"A3","bpm":129.0,"energy":7,"id":"3",)x"
       R"x("key":"9A","playlists":["21"],"similarity":0.9,"title":"T3","vocal":0.8}],)x"
       R"x("structure":{"first_chorus_seconds":0,"intro_bars":8,"intro_beats":32,)x"
       R"x("intro_seconds":15.0,"mood":"moyen","outro_bars":4,"outro_beats":16,"outro_seconds":7.5,)x"
       R"x("phrases":[{"bars":8,"kind":"intro","start":0.0},{"bars":8,"kind":"couplet",)x"
       R"x("start":15.0},{"bars":8,"kind":"couplet","start":30.0},{"bars":4,"kind":"outro",)x"
       R"x("start":45.0}]},"vocal":0.12})x"},
      {"GET", "/api/manage/sound/4", "",
       R"x({"has_fingerprint":false,"id":"4","indexed":3,"neighbours":[],"structure":{},)x"
       R"x("vocal":null})x"},
      {"GET", "/api/manage/mashups/1", "",
       R"x({"anchor":{"bpm":128.0,"energy":5,"key":"8A","mik":null,"vocal":0.12},)x"
       R"x("id":"1","mashups":[{"artist":"A2","bpm":128.0,"energy":6,"id":"2","key":"8A",)x"
       R"x("mik_rule":true,"playlists":["21"],"reasons":["m\u00eame tonalit\u00e9 \u00b7 r\u00e8gle Mixed In Key",)x"
       R"x("tempo +0.0 %","m\u00eame univers sonore (98)"],"relation":"m\u00eame tonalit\u00e9",)x"
       R"x("score":88,"shift":0,"shifted_key":"8A","tempo_factor":1.0,"tempo_gap":0.0,)x"
       R"x("title":"T2","vocal":0.0},{"artist":"A3","bpm":129.0,"energy":7,"id":"3",)x"
       R"x("key":"9A","mik":{"confidence":0.88,"intro_energy":5.0,"peak_energy":8.0},)x"
       R"x("mik_rule":false,"playlists":["21"],"reasons":["tonalit\u00e9 voisine",)x"
       R"x("tempo -0.8 %","une voix sur un instrumental","m\u00eame univers sonore (90)",)x"
       R"x("intro de 16 mesures"],"relation":"tonalit\u00e9 voisine","score":88,"shift":0,)x"
       R"x("shifted_key":"9A","tempo_factor":1.0,"tempo_gap":-0.8,"title":"T3","vocal":0.8},)x"
       R"x({"artist":"A4","bpm":127.0,"energy":8,"id":"4","key":"Am","mik_rule":true,)x"
       R"x("playlists":[],"reasons":["m\u00eame tonalit\u00e9 \u00b7 r\u00e8gle Mixed In Key",)x"
       R"x("tempo +0.8 %","\u00e9nergies \u00e9loign\u00e9es (5 / 8)"],"relation":"m\u00eame tonalit\u00e9",)x"
       R"x("score":69,"shift":0,"shifted_key":"8A","tempo_factor":1.0,"tempo_gap":0.8,)x"
       R"x("title":"T4","vocal":null}],"pool":3,"songs":1})x"},
      {"GET", "/api/manage/mashups/3?count=1", "",
       R"x({"anchor":{"bpm":129.0,"energy":7,"key":"9A","mik":{"clipped":2,"confidence":0.88,)x"
       R"x("cues":[{"energy":6,"time":12.5}],"curve":[{"energy":5.0,"length":30,"start":0},)x"
       R"x({"energy":8.0,"length":60,"start":30}],"energy":7.0,"key":"9A","lufs":-7.2,)x"
       R"x("second_key":"10A","tempo":129.0},"vocal":0.8},"id":"3","mashups":[{"artist":"A1",)x"
       R"x("bpm":128.0,"energy":5,"id":"1","key":"8A","mik_rule":false,"playlists":["21"],)x"
       R"x("reasons":["tonalit\u00e9 voisine","tempo +0.8 %","une voix sur un instrumental",)x"
       R"x("m\u00eame univers sonore (90)","intro de 8 mesures"],"relation":"tonalit\u00e9 voisine",)x"
       R"x("score":88,"shift":0,"shifted_key":"8A","tempo_factor":1.0,"tempo_gap":0.8,)x"
       R"x("title":"T1","vocal":0.12}],"pool":3,"songs":1})x"},
      {"GET", "/api/manage/mik/3", "",
       R"x({"found":true,"id":"3","mik":{"clipped":2,"confidence":0.88,"cues":[{"energy":6,)x"
       R"x("time":12.5}],"curve":[{"energy":5.0,"length":30,"start":0},{"energy":8.0,)x"
       R"x("length":60,"start":30}],"energy":7.0,"key":"9A","lufs":-7.2,"second_key":"10A",)x"
       R"x("tempo":129.0},"songs":1})x"},
      {"POST", "/api/manage/order", R"({"ids": ["1", "3", "2", "404"], "shape": "flat"})",
       R"x({"order":["1","2","3"],"rationale":"3 morceaux, \u00e9nergie stable \u00b7 2 encha\u00eenements sur 2 en)x"
       R"x( tonalit\u00e9 compatible \u00b7 aucun saut de tempo \u00b7 1 encha\u00eenement d\u00e9j\u00e0 jou\u00e9)x"
       R"x( par toi.","steps":[{"bpm":128.0,"energy":5.0,"energy_estimated":false,)x"
       R"x("energy_known":true,"id":"1","key":"8A","position":1,"target":6.0,"vocal":0.12},)x"
       R"x({"bpm":128.0,"bpm_jump":0.0,"energy":6.0,"energy_estimated":false,"energy_known":true,)x"
       R"x("harmony":0.0,"id":"2","key":"8A","played_before":true,"position":2,"sound":0.98,)x"
       R"x("target":6.0,"vocal":null},{"bpm":129.0,"bpm_jump":0.8,"energy":7.0,"energy_estimated":false,)x"
       R"x("energy_known":true,"harmony":0.15,"id":"3","key":"9A","played_before":false,)x"
       R"x("position":3,"sound":0.969,"target":6.0,"vocal":0.8}],"summary":{"bpm_jumps":0,)x"
       R"x("count":3,"harmonic_ok":2,"harmonic_share":1.0,"played_before":1,"shape":"flat",)x"
       R"x("unknown_energy":0}})x"},
  };
  // The requests share one mounted application and none of them changes the inputs. EXPECT lets
  // the loop go on after a mismatch, and the path in the message tells which answer differs.
  for (const auto& c : cases) {
    const auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.answer + "\n") << c.path;
  }
}

}  // namespace
