// The exact bytes of the intake's answers, on small fixtures the tests make: a scan's
// record once done (every kind of row: described, estimated, blended with the cloud
// service, refused by it, known, unreadable, failed) and while it runs and is cancelled,
// the state, and what stamping and filing answer and write. The page reads these bytes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>

#include "api/intake_routes.hpp"
#include "base/regex.hpp"
#include "tessera/filing/rangement_classement.hpp"
#include "tessera/intake/import_xml.hpp"

namespace {

using namespace intake_routes;

// The answer's body with what changes from run to run written as placeholders: the
// temporary folder as {tmp}, the job id as {id}, the start time as 0, minutes as {when},
// and the bit rates TagLib works out from the encoder's stream as {kbps}.
std::string steady(std::string body, const fs::path& tmp) {
  // The patterns are static, so they are compiled once, at the first call. This one wants exactly
  // twelve lowercase hex digits in quotes, so a playlist's "id":"11" and the cloud record's
  // "id":55 keep their values and are still compared.
  static const base::Regex id(R"("id":"[0-9a-f]{12}")");
  // It matches only the compact form with no space after the colon. The ledger's "bitrate": 128
  // and the XML's BitRate="128" come from the request, not from the encoder, and stay to be
  // checked.
  static const base::Regex kbps(R"("bitrate":[0-9]+,)");
  // The class takes in a decimal point and an exponent, so a start time printed like 1.5e+09 is
  // replaced whole.
  static const base::Regex started(R"("started":[0-9.e+]+)");
  static const base::Regex when(R"(\d{4}-\d\d-\d\d \d\d:\d\d)");
  // The date is matched only inside its attribute. It has no time after it, so the pattern for
  // minutes cannot take it first.
  static const base::Regex day(R"(DateAdded="\d{4}-\d\d-\d\d")");
  for (const std::string& form : {tmp.string(), tessera::intake::location_of(tmp.string()).substr(16)}) {
    // The search resumes where the placeholder was put. As "{tmp}" does not hold the folder's
    // path, the next find moves on to a later place. The form must not be empty: an empty string
    // is found at every position and the loop would not end.
    for (std::size_t at = body.find(form); at != std::string::npos; at = body.find(form, at))
      body.replace(at, form.size(), "{tmp}");
  }
  body = id.replace_all(body, R"("id":"{id}")");
  body = started.replace_all(body, R"("started":0)");
  body = kbps.replace_all(body, R"("bitrate":{kbps},)");
  body = when.replace_all(body, "{when}");
  return day.replace_all(body, R"(DateAdded="{day}")");
}

// Adds to the route fixture a view of the answers as text. Comparing strings and not parsed JSON
// makes the order of members, the way numbers are written (122.0, not 122), the escapes and the
// final newline part of what is tested.
class IntakeAnswers : public IntakeRoutes {
 protected:
  // A null request, the default, is sent as an empty body and not as the text "null". Only the
  // body comes back, already steadied, so expected strings must be written with the placeholders.
  std::string body(const std::string& method, const std::string& path, const Json& request = nullptr) {
    const auto answer = call(method, path, request.is_null() ? "" : request.dump());
    return steady(answer.body, tmp_.path());
  }
  // Each call asks the route again, so two calls on the same job can show two stages of it.
  std::string job_body(const std::string& id) { return body("GET", "/api/intake/jobs/" + id); }
};

// A record of the cloud service as quillmarsh::nouveau makes it.
Json recognised(double bpm, const std::string& key, int energy, const std::string& style, Json playlists) {
  // The id, link and djs count are the same for each track; the tests vary the rest. The row's
  // "qm" member repeats this record without its playlists, which show up instead as qm_morceaux,
  // qm_sets and qm_exemple on the matching suggestion.
  return Json{{"reconnu", true}, {"id", 55},      {"lien", "https://quillmarsh.test/morceaux/55"},
              {"style", style},  {"djs", 4},      {"bpm", bpm},
              {"cle", key},      {"energie", energy}, {"cover", ""},
              {"playlists", std::move(playlists)}};
}

// Eight files go through one scan, each taking another path through the description. The seams are
// replaced by functions that choose their answer by title or file name, so no network or audio
// analysis decides a value in the expected text, apart from the masked ones.
TEST_F(IntakeAnswers, FinishedScanRecordKeepsItsBytes) {
  publique_ = true;
  auto w = world();
  w.workers = 1;  // rows in file order
  // Only Alpha and Beta are found online. The other rows therefore have no online_source,
  // online_url or year_confidence member at all, rather than empty ones.
  w.describe.lookup = [](const std::string& artist, const std::string& title) {
    std::optional<tessera::lookup::TrackInfo> info;
    if (artist == "Nina" && title == "Alpha")
      info = tessera::lookup::TrackInfo{"", "2019", "Hospital", "Deep House", "Beatport", "https://example.test/alpha",
                                        "", "sûre", {{"2019", "Beatport"}, {"2020", "Discogs"}}, "probable"};
    // Beta's year is only an estimate: the row keeps "year":0 and gives 2018 apart, as
    // year_online. Alpha's year is sure and goes straight into "year", with its two dated sources
    // joined in year_detail.
    if (artist == "Nina" && title == "Beta")
      info = tessera::lookup::TrackInfo{"", "2018", "", "", "Deezer", "https://example.test/beta", "", "estimation",
                                        {}, ""};
    return info;
  };
  // The throw for bad.mp3 must cost that row only: it becomes "runtime_error : boom" and the scan
  // still ends with progress 8 of 8. A 0 means no estimate, and gives a row with energy 0 and an
  // empty energy_source.
  w.describe.estimate = [](const fs::path& path, double) {
    if (path.filename() == "bad.mp3") throw std::runtime_error("boom");
    return path.filename() == "alpha.mp3" ? 7 : 0;
  };
  // The tempo found here gives way to the cloud service's: Alpha's row shows 122.0, not 124.4. The
  // confidence is still reported, rounded to two decimals, so 0.876 becomes 0.88.
  w.describe.estimate_bpm = [](const fs::path& path) {
    std::optional<std::pair<double, double>> found;
    if (path.filename() == "alpha.mp3") found = std::make_pair(124.4, 0.876);
    return found;
  };
  // As with the tempo, the service's 9A replaces 8A while the local confidence stays. 0.5049 is
  // rounded to 0.5, which shows that no trailing zero is written.
  w.describe.estimate_key = [](const fs::path& path) {
    std::optional<std::pair<std::string, double>> found;
    if (path.filename() == "alpha.mp3") found = std::make_pair(std::string("8A"), 0.5049);
    return found;
  };
  w.energy_range = [](std::string_view path) {
    std::optional<std::pair<int, int>> range;
    if (path.ends_with("alpha.mp3")) range = std::make_pair(6, 8);
    return range;
  };
  // Stands in for the cloud service. It answers by title in five ways: a full record, a partial
  // one, a refusal, a breakdown and an unknown track. None of them may stop the scan or take the
  // suggestions away from the row.
  w.nouveau = [](const std::string&, const std::string& title, const tessera::playlists::MembershipMap&,
                 const std::set<std::string>&, const std::map<std::string, std::string>&) -> Json {
    // The playlist named here changes the proposal. By share alone House leads with 0.556 against
    // 0.444, but the service's hint gives Techno a score of 0.694 and leaves House 0.306, so "12"
    // is proposed.
    if (title == "Alpha")
      return recognised(122.0, "9A", 8, "Deep House",
                        Json::array({Json{{"playlist_id", "12"}, {"name", "Techno"}, {"morceaux", 2}, {"sets", 5},
                                          {"exemple", "A4 \u2013 T4"}}}));
    // Empty parts of a record fill nothing: key stays "" and energy 0, with no source named.
    // Beta's file is made with an empty genre, so the service's style becomes the genre, whereas
    // Alpha keeps its House against Deep House.
    if (title == "Beta") return recognised(126.0, "", 0, "Minimal", Json::array());
    // A CompteErreur carries a message meant for the user, and the row repeats it word for word in
    // qm_erreur.
    if (title == "Gamma") throw tessera::compte::CompteErreur(std::string(tessera::compte::kSignInMessage));
    // For other exceptions the row names the type, runtime_error, and leaves out the text "down".
    if (title == "Delta") throw std::runtime_error("down");
    // An unrecognised track is not an error: the row has a "qm" member holding just reconnu false,
    // and no qm_erreur.
    return Json{{"reconnu", false}};
  };
  // A new application takes the place of the fixture's so that the routes are built from the
  // changed world. The seams must all be set before intaking(w) is called with it.
  app_ = std::make_unique<web::Application>("test");
  app_->mount(intake_api::intaking(w));
  // A past correction of a track like Alpha: proposed House, filed into Techno.
  tessera::rangement::noter(tessera::playlists::Track{"old", "Alpha", "Nina", "House", 124.0, 7, 2019, "8A"}, "11",
                            "12");
  // The place in this list is the row's "order" in the record. The entry for broken.mp3 is only a
  // path at this point, while the others are files already written; known_ is the fixture's track
  // that is already in the collection.
  const std::vector<fs::path> files = {
      audio(tmp_ / "in" / "alpha.mp3", "Nina", "Alpha"),   audio(tmp_ / "in" / "beta.mp3", "Nina", "Beta", ""),
      audio(tmp_ / "in" / "gamma.mp3", "Nina", "Gamma"),   audio(tmp_ / "in" / "delta.mp3", "Nina", "Delta"),
      audio(tmp_ / "in" / "epsilon.mp3", "Nina", "Epsilon"), known_,
      tmp_ / "in" / "broken.mp3",                          audio(tmp_ / "in" / "bad.mp3", "Nina", "Bad")};
  // Index 6 is broken.mp3, so this write must follow any change of order in the list above. The
  // text has no audio in it, which makes reading its tags fail before there is an artist or title
  // to show.
  testing_support::write_file(files[6], "not audio at all");
  Json paths = Json::array();
  for (const auto& f : files) paths.push_back(f.string());
  const std::string id = call_json("POST", "/api/intake/scan", Json{{"paths", paths}}, 200)["job"];
  // Rows are added while the job runs, so the record can be compared whole only once the job is
  // done.
  wait_job(id);
  const std::string record = job_body(id);
  EXPECT_EQ(record,
            R"({"cancel":false,"done":true,"error":"","files":[{"name":"alpha.mp3","order":0,)"
            R"("path":"{tmp}/in/alpha.mp3"},{"name":"beta.mp3","order":1,"path":"{tmp}/in/beta.mp3"},)"
            R"({"name":"gamma.mp3","order":2,"path":"{tmp}/in/gamma.mp3"},{"name":"delta.mp3","order":3,)"
            R"("path":"{tmp}/in/delta.mp3"},{"name":"epsilon.mp3","order":4,"path":"{tmp}/in/epsilon.mp3"},)"
            R"({"name":"known.mp3","order":5,"path":"{tmp}/Downloads/known.mp3"},{"name":"broken.mp3","order":6,)"
            R"("path":"{tmp}/in/broken.mp3"},{"name":"bad.mp3","order":7,"path":"{tmp}/in/bad.mp3"}],"id":"{id}",)"
            R"("progress":8,"results":[{"artist":"Nina","bitrate":{kbps},"bpm":122.0,"bpm_confidence":0.88,)"
            R"("bpm_source":"Quillmarsh","comment":"","doubtful":false,"energy":8,"energy_label":"calcul Mira Bel",)"
            R"("energy_range":"6\u20138","energy_source":"Quillmarsh","genre":"House","key":"9A","key_confidence":0.5,)"
            R"("key_source":"Quillmarsh","known":false,"label":"Hospital","name":"alpha.mp3",)"
            R"("new_name":"Nina - Alpha.mp3","notes":[],"online_source":"Beatport",)"
            R"("online_url":"https://example.test/alpha","order":0,"path":"{tmp}/in/alpha.mp3","playlist_id":"12",)"
            R"("proposee":"12","qm":{"bpm":122.0,"cle":"9A","cover":"","djs":4,"energie":8,"id":55,)"
            R"("lien":"https://quillmarsh.test/morceaux/55","reconnu":true,"style":"Deep House"},"sample_rate":44100,)"
            R"("seconds":1,"suggestions":[{"appris":1,"cles_connues":0,"cles_proches":null,"examples":["T5","T4"],)"
            R"("folder":"Genres","name":"Techno","playlist_id":"12","qm_exemple":"A4 \u2013 T4","qm_morceaux":2,)"
            R"("qm_sets":5,"score":0.694,"share":0.444,"tempo_ecart":13.0,"voisins":2},{"appris":1,"cles_connues":0,)"
            R"("cles_proches":null,"examples":["T3","T2"],"folder":"Genres","name":"House","playlist_id":"11",)"
            R"("qm_exemple":"","qm_morceaux":0,"qm_sets":0,"score":0.306,"share":0.556,"tempo_ecart":2.0,"voisins":4}],)"
            R"("tag_artist":"Nina","tag_title":"Alpha","title":"Alpha","verdict":"s\u00fbr","year":2019,)"
            R"("year_confidence":"s\u00fbre","year_detail":"Beatport 2019 \u00b7 Discogs 2020"},{"artist":"Nina",)"
            R"("bitrate":{kbps},"bpm":126.0,"bpm_source":"Quillmarsh","comment":"","doubtful":false,"energy":0,)"
            R"("energy_source":"","genre":"Minimal","genre_confidence":"s\u00fbre","genre_source":"Quillmarsh",)"
            R"("key":"","known":false,"label":"","name":"beta.mp3","new_name":"Nina - Beta.mp3","notes":[],)"
            R"("online_source":"Deezer","online_url":"https://example.test/beta","order":1,"path":"{tmp}/in/beta.mp3",)"
            R"("playlist_id":"11","proposee":"11","qm":{"bpm":126.0,"cle":"","cover":"","djs":4,"energie":0,"id":55,)"
            R"("lien":"https://quillmarsh.test/morceaux/55","reconnu":true,"style":"Minimal"},"sample_rate":44100,)"
            R"("seconds":1,"suggestions":[{"cles_connues":0,"cles_proches":null,"examples":["T3","T2"],)"
            R"("folder":"Genres","name":"House","playlist_id":"11","qm_exemple":"","qm_morceaux":0,"qm_sets":0,)"
            R"("score":1.0,"share":1.0,"tempo_ecart":2.0,"voisins":4},{"cles_connues":0,"cles_proches":null,)"
            R"("examples":["T5","T4"],"folder":"Genres","name":"Techno","playlist_id":"12","qm_exemple":"",)"
            R"("qm_morceaux":0,"qm_sets":0,"score":0.0,"share":0.0,"tempo_ecart":9.0,"voisins":2}],"tag_artist":"Nina",)"
            R"("tag_title":"Beta","title":"Beta","verdict":"s\u00fbr","year":0,"year_confidence":"estimation",)"
            R"("year_online":2018},{"artist":"Nina","bitrate":{kbps},"bpm":0.0,"comment":"","doubtful":false,)"
            R"("energy":0,"energy_source":"","genre":"House","key":"","known":false,"label":"","name":"gamma.mp3",)"
            R"("new_name":"Nina - Gamma.mp3","notes":[],"order":2,"path":"{tmp}/in/gamma.mp3","playlist_id":"11",)"
            R"("proposee":"11","qm_erreur":"Connecte-toi \u00e0 ton compte Quillmarsh.","sample_rate":44100,)"
            R"("seconds":1,"suggestions":[{"appris":1,"cles_connues":0,"cles_proches":null,"examples":["T3","T2"],)"
            R"("folder":"Genres","name":"House","playlist_id":"11","qm_exemple":"","qm_morceaux":0,"qm_sets":0,)"
            R"("score":0.828,"share":0.828,"tempo_ecart":null,"voisins":4},{"appris":1,"examples":[],"folder":"Genres",)"
            R"("name":"Techno","playlist_id":"12","qm_exemple":"","qm_morceaux":0,"qm_sets":0,"score":0.172,)"
            R"("share":0.172}],"tag_artist":"Nina","tag_title":"Gamma","title":"Gamma","verdict":"s\u00fbr","year":0},)"
            R"({"artist":"Nina","bitrate":{kbps},"bpm":0.0,"comment":"","doubtful":false,"energy":0,"energy_source":"",)"
            R"("genre":"House","key":"","known":false,"label":"","name":"delta.mp3","new_name":"Nina - Delta.mp3",)"
            R"("notes":[],"order":3,"path":"{tmp}/in/delta.mp3","playlist_id":"11","proposee":"11",)"
            R"("qm_erreur":"Quillmarsh n'a pas r\u00e9pondu (runtime_error).","sample_rate":44100,"seconds":1,)"
            R"("suggestions":[{"appris":1,"cles_connues":0,"cles_proches":null,"examples":["T3","T2"],)"
            R"("folder":"Genres","name":"House","playlist_id":"11","qm_exemple":"","qm_morceaux":0,"qm_sets":0,)"
            R"("score":0.828,"share":0.828,"tempo_ecart":null,"voisins":4},{"appris":1,"examples":[],"folder":"Genres",)"
            R"("name":"Techno","playlist_id":"12","qm_exemple":"","qm_morceaux":0,"qm_sets":0,"score":0.172,)"
            R"("share":0.172}],"tag_artist":"Nina","tag_title":"Delta","title":"Delta","verdict":"s\u00fbr","year":0},)"
            R"({"artist":"Nina","bitrate":{kbps},"bpm":0.0,"comment":"","doubtful":false,"energy":0,"energy_source":"",)"
            R"("genre":"House","key":"","known":false,"label":"","name":"epsilon.mp3","new_name":"Nina - Epsilon.mp3",)"
            R"("notes":[],"order":4,"path":"{tmp}/in/epsilon.mp3","playlist_id":"11","proposee":"11",)"
            R"("qm":{"reconnu":false},"sample_rate":44100,"seconds":1,"suggestions":[{"appris":1,"cles_connues":0,)"
            R"("cles_proches":null,"examples":["T3","T2"],"folder":"Genres","name":"House","playlist_id":"11",)"
            R"("qm_exemple":"","qm_morceaux":0,"qm_sets":0,"score":0.828,"share":0.828,"tempo_ecart":null,"voisins":4},)"
            R"({"appris":1,"examples":[],"folder":"Genres","name":"Techno","playlist_id":"12","qm_exemple":"",)"
            R"("qm_morceaux":0,"qm_sets":0,"score":0.172,"share":0.172}],"tag_artist":"Nina","tag_title":"Epsilon",)"
            R"("title":"Epsilon","verdict":"s\u00fbr","year":0},{"artist":"Kay","bitrate":{kbps},"bpm":0.0,)"
            R"("comment":"","doubtful":false,"energy":0,"energy_source":"","genre":"House","key":"","known":true,)"
            R"("label":"","name":"known.mp3","new_name":"Kay - Known.mp3","notes":[],"order":5,)"
            R"("path":"{tmp}/Downloads/known.mp3","sample_rate":44100,"seconds":1,"tag_artist":"Kay",)"
            R"("tag_title":"Known","title":"Known",)"
            R"("why":"d\u00e9j\u00e0 dans Rekordbox : \u00e0 ranger depuis \u00ab Ma collection \u00bb","year":0},)"
            R"({"error":"\u00e9tiquettes illisibles : Fichier illisible : contenu MP3 endommag\u00e9 ou tronqu\u00e9",)"
            R"("known":false,"name":"broken.mp3","order":6,"path":"{tmp}/in/broken.mp3"},)"
            R"({"error":"runtime_error : boom","name":"bad.mp3","order":7,"path":"{tmp}/in/bad.mp3"}],"started":0,)"
            R"("total":8})" "\n")
      << record;
}

// The record while the scan runs, then cancelled with a file under way: that file's row
// never shows, the total falls to what was done.
TEST_F(IntakeAnswers, RunningAndCancelledScanRecordsKeepTheirBytes) {
  // Two gates, one for each file, let the test hold the scan at a chosen point. A shared_future
  // can be copied into the seam's lambda, which a plain future cannot.
  std::promise<void> first_go, second_go;
  std::shared_future<void> first = first_go.get_future().share(), second = second_go.get_future().share();
  // Atomic because the worker's thread adds to it while the test's thread reads it.
  std::atomic<int> entered{0};
  auto w = world();
  // With a single worker two.mp3 cannot start before one.mp3 is finished. The steps below rest on
  // that: with two workers the count could reach 2 while no row was done.
  w.workers = 1;
  // The count goes up before the wait, so it tells how many files have been entered, not how many
  // are finished. It is captured by reference and must outlive its last use; the test waits for
  // both increments before going on.
  w.describe.estimate = [first, second, &entered](const fs::path& path, double) {
    ++entered;
    (path.filename() == "one.mp3" ? first : second).wait();
    return 0;
  };
  app_ = std::make_unique<web::Application>("test");
  app_->mount(intake_api::intaking(w));
  const fs::path one = audio(tmp_ / "run" / "one.mp3", "Nina", "One");
  const fs::path two = audio(tmp_ / "run" / "two.mp3", "Nina", "Two");
  const std::string id =
      call_json("POST", "/api/intake/scan", Json{{"paths", {one.string(), two.string()}}}, 200)["job"];
  // The full list of files is in the record from the start, before any row exists, and is the same
  // at each stage.
  const std::string files =
      R"("files":[{"name":"one.mp3","order":0,"path":"{tmp}/run/one.mp3"},)"
      R"({"name":"two.mp3","order":1,"path":"{tmp}/run/two.mp3"}])";
  // No wait is needed here. Whether or not the worker has reached one.mp3 yet, it cannot get past
  // the closed gate, so progress is 0 and results is empty either way.
  EXPECT_EQ(job_body(id), R"({"cancel":false,"done":false,"error":"",)" + files +
                              R"(,"id":"{id}","progress":0,"results":[],"started":0,"total":2})" "\n");
  // Opens the gate for one.mp3 only. Once the count reaches 2 the worker has left that file and is
  // held inside two.mp3, so the record stands still at one row and progress 1 while it is read.
  first_go.set_value();
  while (entered < 2) std::this_thread::yield();
  const std::string running = job_body(id);
  EXPECT_EQ(running,
            R"({"cancel":false,"done":false,"error":"","files":[{"name":"one.mp3","order":0,)"
            R"("path":"{tmp}/run/one.mp3"},{"name":"two.mp3","order":1,"path":"{tmp}/run/two.mp3"}],"id":"{id}",)"
            R"("progress":1,"results":[{"artist":"Nina","bitrate":{kbps},"bpm":0.0,"comment":"","doubtful":false,)"
            R"("energy":0,"energy_source":"","genre":"House","key":"","known":false,"label":"","name":"one.mp3",)"
            R"("new_name":"Nina - One.mp3","notes":[],"order":0,"path":"{tmp}/run/one.mp3","playlist_id":"11",)"
            R"("proposee":"11","sample_rate":44100,"seconds":1,"suggestions":[{"cles_connues":0,"cles_proches":null,)"
            R"("examples":["T3","T2"],"folder":"Genres","name":"House","playlist_id":"11","qm_exemple":"",)"
            R"("qm_morceaux":0,"qm_sets":0,"score":1.0,"share":1.0,"tempo_ecart":null,"voisins":4}],)"
            R"("tag_artist":"Nina","tag_title":"One","title":"One","verdict":"s\u00fbr","year":0}],"started":0,)"
            R"("total":2})" "\n")
      << running;
  // The worker is still held in two.mp3 at this moment, so the answer has to come back without
  // waiting for it. A cancel that joined the worker would hang the test here.
  EXPECT_EQ(body("DELETE", "/api/intake/jobs/" + id), "{\"cancelled\":true}\n");
  const std::string cancelled = job_body(id);
  // The job already counts as done although a file is still under way. Only total drops, from 2 to
  // 1; "files" goes on listing both.
  EXPECT_EQ(cancelled,
            R"({"cancel":true,"done":true,"error":"","files":[{"name":"one.mp3","order":0,"path":"{tmp}/run/one.mp3"},)"
            R"({"name":"two.mp3","order":1,"path":"{tmp}/run/two.mp3"}],"id":"{id}","progress":1,)"
            R"("results":[{"artist":"Nina","bitrate":{kbps},"bpm":0.0,"comment":"","doubtful":false,"energy":0,)"
            R"("energy_source":"","genre":"House","key":"","known":false,"label":"","name":"one.mp3",)"
            R"("new_name":"Nina - One.mp3","notes":[],"order":0,"path":"{tmp}/run/one.mp3","playlist_id":"11",)"
            R"("proposee":"11","sample_rate":44100,"seconds":1,"suggestions":[{"cles_connues":0,"cles_proches":null,)"
            R"("examples":["T3","T2"],"folder":"Genres","name":"House","playlist_id":"11","qm_exemple":"",)"
            R"("qm_morceaux":0,"qm_sets":0,"score":1.0,"share":1.0,"tempo_ecart":null,"voisins":4}],)"
            R"("tag_artist":"Nina","tag_title":"One","title":"One","verdict":"s\u00fbr","year":0}],"started":0,)"
            R"("total":1})" "\n")
      << cancelled;
  // Lets the worker finish two.mp3 after the cancel, the moment at which a late row could slip
  // into the record.
  second_go.set_value();
  // Nothing signals that a row was dropped, so there is no event to wait for; a fixed pause gives
  // the worker time to come to its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Compared with the earlier answer itself, so a late row, a changed progress or a changed total
  // would show.
  EXPECT_EQ(job_body(id), cancelled);
}

// The downloads folder holds three files here, but only fresh.mp3 is listed as a download: the
// other two are in the ledger and appear under "pending" instead.
TEST_F(IntakeAnswers, StateKeepsItsBytes) {
  start();
  audio(downloads_ / "fresh.mp3", "Bo", "New");
  const fs::path pending = audio(downloads_ / "pending.mp3", "Ann", "Pending");
  // Written after start(), so the state has to pick the ledger up when asked. The entries carry
  // few members on purpose: the answer keeps those given and adds already_filed, file_exists,
  // in_rekordbox and track_id.
  tessera::intake::write_ledger(tmp_ / "data" / "Tessera" / "nouveaux-morceaux.json",
                                {Json{{"path", pending.string()}, {"playlist_id", "11"}, {"bpm", 124.0}},
                                 Json{{"path", known_.string()}, {"playlist_id", "12"}, {"title", "Known"}}});
  const std::string state = body("GET", "/api/intake");
  // pending.mp3 is not in the collection and gets an empty track_id; known.mp3 is found there as
  // "7". Being in the collection does not by itself make it already_filed for playlist 12. The
  // path of the import file is given even while xml_exists is false.
  EXPECT_EQ(state,
            R"({"downloads":{"files":["{tmp}/Downloads/fresh.mp3"],"folder":"{tmp}/Downloads"},)"
            R"("pending":[{"already_filed":false,"bpm":124.0,"file_exists":true,"in_rekordbox":false,)"
            R"("path":"{tmp}/Downloads/pending.mp3","playlist_id":"11","track_id":""},{"already_filed":false,)"
            R"("file_exists":true,"in_rekordbox":true,"path":"{tmp}/Downloads/known.mp3","playlist_id":"12",)"
            R"("title":"Known","track_id":"7"}],"playlists":[{"folder":"Genres","id":"11","name":"House"},)"
            R"({"folder":"Genres","id":"12","name":"Techno"}],"root":"{tmp}/Music/Playlists",)"
            R"("xml":"{tmp}/Music/Playlists/Mira Bel - a importer.xml","xml_exists":false})" "\n")
      << state;
}

// Stamping then filing two scanned files: the answers, the ledger and the import file.
TEST_F(IntakeAnswers, StampAndPrepareAnswersAndFilesKeepTheirBytes) {
  start();
  const fs::path a = audio(tmp_ / "s" / "raw a.mp3", "nina", "alpha");
  const fs::path b = audio(tmp_ / "s" / "raw b.mp3", "nina", "beta");
  // The scan has to come first: stamping takes only files that went through one, as the third item
  // below shows.
  scan({a, b});
  // One item to accept and two to refuse. The second has an empty title. The third was not
  // scanned, and that is the reason given, although no such file was made either. The year is sent
  // as a string here and as a number when filing.
  const Json stamp_request = {
      {"items",
       {Json{{"path", a.string()}, {"artist", "Nina"}, {"title", "Alpha"}, {"genre", "House"}, {"year", "2021"},
             {"energy", 7}, {"energy_source", "estimée"}, {"comment", "old"}},
        Json{{"path", b.string()}, {"artist", "Nina"}, {"title", ""}},
        Json{{"path", (tmp_ / "s" / "outside.mp3").string()}, {"artist", "N"}, {"title", "O"}}}},
      {"cover", false}};
  // Each item gets its own result, in the order of the request, and "ok" counts the successes. A
  // refused item does not hold back the others.
  const std::string stamped_body = body("POST", "/api/intake/stamp", stamp_request);
  EXPECT_EQ(stamped_body,
            R"({"cover":false,"ok":1,"results":[{"done":["\u00e9tiquettes","1 champ parasite retir\u00e9",)"
            R"("renomm\u00e9"],"name":"Nina - Alpha.mp3","ok":true,"path":"{tmp}/s/raw a.mp3",)"
            R"("target":"{tmp}/s/Nina - Alpha.mp3"},{"ok":false,"path":"{tmp}/s/raw b.mp3","why":"titre vide"},)"
            R"({"ok":false,"path":"{tmp}/s/outside.mp3","why":"fichier hors du passage"}]})" "\n")
      << stamped_body;
  // Stamping renamed raw a.mp3, so filing must use the new name. raw b.mp3 was refused and still
  // has its old one.
  const fs::path stamped = tmp_ / "s" / "Nina - Alpha.mp3";
  // The values are typed loosely to pin how they are converted: playlist 11 becomes "11", seconds
  // "1.9" is cut to 1, sample rate 44100.0 becomes 44100 and bpm 124 becomes 124.0. The second
  // item names a playlist that is not on offer, the third a file that does not exist.
  const Json prepare_request = {
      {"items",
       {Json{{"path", stamped.string()}, {"artist", "Nina"}, {"title", "Alpha"}, {"genre", "House"}, {"year", 2021},
             {"label", "Hospital"}, {"comment", "Energy 7 est. old"}, {"energy", 7}, {"energy_source", "estimée"},
             {"key", "8A"}, {"key_source", "fichier"}, {"bpm", 124}, {"seconds", "1.9"}, {"bitrate", 128},
             {"sample_rate", 44100.0}, {"playlist_id", 11}, {"proposee", "12"}},
        Json{{"path", b.string()}, {"artist", "Nina"}, {"title", "Beta"}, {"playlist_id", "21"}},
        Json{{"path", (tmp_ / "s" / "gone.mp3").string()}, {"artist", "Nina"}, {"title", "Gone"},
             {"playlist_id", "12"}}}}};
  const std::string prepared_body = body("POST", "/api/intake/prepare", prepare_request);
  EXPECT_EQ(prepared_body,
            R"({"pending":1,"prepared":1,"results":[{"ok":true,"path":"{tmp}/s/Nina - Alpha.mp3","playlist":"House",)"
            R"("target":"{tmp}/Music/Playlists/Genres/House/Nina - Alpha.mp3"},{"ok":false,"path":"{tmp}/s/raw b.mp3",)"
            R"("why":"playlist de destination manquante ou non autoris\u00e9e"},{"ok":false,"path":"{tmp}/s/gone.mp3",)"
            R"("why":"fichier introuvable"}],"xml":"{tmp}/Music/Playlists/Mira Bel - a importer.xml"})" "\n")
      << prepared_body;
  // Read from the disk and not through a route, since the layout of the file is itself under test:
  // one space of indent for each level, members in a fixed order that is not alphabetical, and no
  // newline at the end.
  const std::string ledger_bytes =
      steady(testing_support::read_file(tmp_ / "data" / "Tessera" / "nouveaux-morceaux.json"), tmp_.path());
  EXPECT_EQ(ledger_bytes,
            R"([)" "\n"
            R"( {)" "\n"
            R"(  "path": "{tmp}/Music/Playlists/Genres/House/Nina - Alpha.mp3",)" "\n"
            R"(  "from": "{tmp}/s/Nina - Alpha.mp3",)" "\n"
            R"(  "playlist_id": "11",)" "\n"
            R"(  "playlist": "House",)" "\n"
            R"(  "folder": "Genres",)" "\n"
            R"(  "artist": "Nina",)" "\n"
            R"(  "title": "Alpha",)" "\n"
            R"(  "genre": "House",)" "\n"
            R"(  "year": 2021,)" "\n"
            R"(  "label": "Hospital",)" "\n"
            R"(  "comment": "Energy 7 est. old",)" "\n"
            R"(  "key": "8A",)" "\n"
            R"(  "bpm": 124.0,)" "\n"
            R"(  "seconds": 1,)" "\n"
            R"(  "bitrate": 128,)" "\n"
            R"(  "sample_rate": 44100,)" "\n"
            R"(  "when": "{when}")" "\n"
            R"( })" "\n"
            R"(])")
      << ledger_bytes;
  // The size is the filed file's, whatever the encoder made of the tone.
  const fs::path filed = tmp_ / "Music" / "Playlists" / "Genres" / "House" / "Nina - Alpha.mp3";
  // Not const, because the file size is still to be masked below.
  std::string xml_bytes = steady(testing_support::read_file(xml()), tmp_.path());
  // The text is built from the real size of the filed file, so the placeholder is put in only if
  // the XML gives that very number. A wrong size stays as it is and fails the comparison.
  const std::string size = "Size=\"" + std::to_string(fs::file_size(filed)) + "\"";
  if (const auto at = xml_bytes.find(size); at != std::string::npos) xml_bytes.replace(at, size.size(), "Size=\"{size}\"");
  EXPECT_EQ(xml_bytes,
            R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n"
            R"(<DJ_PLAYLISTS Version="1.0.0">)" "\n"
            R"(  <PRODUCT Name="Mira Bel" Version="1.0" Company="Tindercastle"/>)" "\n"
            R"(  <COLLECTION Entries="1">)" "\n"
            R"(    <TRACK TrackID="1" Name="Alpha" Artist="Nina" Album="" Genre="House" Kind="MP3 File" Size="{size}" TotalTime="1" Year="2021" AverageBpm="124.00" DateAdded="{day}" BitRate="128" SampleRate="44100" Comments="Energy 7 est. old" PlayCount="0" Rating="0" Location="file://localhost{tmp}/Music/Playlists/Genres/House/Nina%20-%20Alpha.mp3" Tonality="8A" Label="Hospital"/>)" "\n"
            R"(  </COLLECTION>)" "\n"
            R"(  <PLAYLISTS>)" "\n"
            R"(    <NODE Type="0" Name="ROOT" Count="1">)" "\n"
            "      <NODE Name=\"Mira Bel \u2013 \u00e0 importer\" Type=\"0\" Count=\"1\">\n"
            R"(        <NODE Name="Genres / House" Type="1" KeyType="0" Entries="1">)" "\n"
            R"(          <TRACK Key="1"/>)" "\n"
            R"(        </NODE>)" "\n"
            R"(      </NODE>)" "\n"
            R"(    </NODE>)" "\n"
            R"(  </PLAYLISTS>)" "\n"
            R"(</DJ_PLAYLISTS>)" "\n")
      << xml_bytes;
}

}  // namespace
