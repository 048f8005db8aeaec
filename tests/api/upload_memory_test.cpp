// The tracklist upload goes to the reader as it arrives: a rekordbox collection of 48 MiB,
// uploaded through the real route, raises what the program holds at once by a small
// fraction of the file (the reading's result, the server's and the form's pieces), never
// by the file. Counts what operator new holds (allocation_count.cpp): a program of its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/catalogue_fichiers_api.hpp"
#include "http/allocation_count.hpp"
#include "http/raw_http.hpp"

namespace {

namespace allocations = testing_support::allocations;

// `tracks` tracks with beat grids, about `per_track` bytes each, and a playlist of them all.
std::string collection(std::size_t tracks, std::size_t per_track) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DJ_PLAYLISTS Version=\"1.0.0\"><COLLECTION>\n";
  for (std::size_t i = 1; i <= tracks; ++i) {
    const std::size_t start = out.size();
    out += "<TRACK TrackID=\"" + std::to_string(i) + "\" Name=\"Track " + std::to_string(i) +
           " (Extended Mix)\" Artist=\"Artist " + std::to_string(i % 97) + "\" Location=\"file://localhost/m/" +
           std::to_string(i) + ".mp3\">\n";
    for (std::size_t beat = 0; out.size() - start + 80 < per_track; ++beat) {
      out += "<TEMPO Inizio=\"" + std::to_string(beat) + ".025\" Bpm=\"124.00\" Metro=\"4/4\" Battito=\"1\"/>\n";
    }
    out += "</TRACK>\n";
  }
  out += "</COLLECTION><PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\"><NODE Type=\"1\" Name=\"All\" KeyType=\"0\">";
  for (std::size_t i = 1; i <= tracks; ++i) out += "<TRACK Key=\"" + std::to_string(i) + "\"/>";
  return out + "</NODE></NODE></PLAYLISTS></DJ_PLAYLISTS>\n";
}

TEST(UploadMemory, AnUploadRaisesWhatIsHeldByASmallFractionOfIt) {
  web::Application app("test");
  app.mount(api::catalogue_fichiers_bp());
  web::Server server(app);
  const int port = server.bind("127.0.0.1", 0);
  server.start();

  const std::size_t tracks = 3000;
  const std::string file = collection(tracks, 16 * 1024);
  const std::string form_head =
      "--XyZ\r\nContent-Disposition: form-data; name=\"fichier\"; filename=\"collection.xml\"\r\n"
      "Content-Type: text/xml\r\n\r\n";
  const std::string form_tail = "\r\n--XyZ--\r\n";
  const std::size_t length = form_head.size() + file.size() + form_tail.size();
  const std::string head = "POST /lire HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                           std::to_string(length) + "\r\n\r\n";

  testing_support::RawClient client(port, 60'000);
  const std::size_t before = allocations::live();
  allocations::reset_peak();
  ASSERT_TRUE(client.send(head + form_head));
  for (std::size_t at = 0; at < file.size(); at += 1 << 20) {
    ASSERT_TRUE(client.send(std::string_view(file).substr(at, 1 << 20)));
  }
  ASSERT_TRUE(client.send(form_tail));
  const auto answer = client.read_answer();
  const std::size_t raised = allocations::peak() - before;
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  const auto reading = nlohmann::json::parse(answer->body);
  EXPECT_EQ(reading["pistes"].size(), tracks);
  ASSERT_EQ(reading["playlists"].size(), 1u);
  EXPECT_EQ(reading["playlists"][0]["indices"].size(), tracks);
  EXPECT_GT(file.size(), std::size_t{45} << 20);
  EXPECT_LT(raised, file.size() / 8) << "the upload raised what is held by " << raised << " bytes for a file of "
                                     << file.size();
  RecordProperty("raised_bytes", std::to_string(raised));
  server.stop();
}

}  // namespace
