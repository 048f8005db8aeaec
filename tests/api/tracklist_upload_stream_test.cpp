// The tracklist upload hands its file part to the reader as the body arrives: the streamed
// reading finds the same part as the whole-body one whatever the pieces, and passes it on
// piece by piece; the route answers an upload as before, and an oversized file is refused
// after one byte past the reader's limit without the rest of the body being waited for.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>

#include "api/catalogue_fichiers_api.hpp"
#include "http/raw_http.hpp"
#include "tessera/catalogue_fichiers/tracklist.hpp"

namespace {

namespace cf = api::catalogue_fichiers_api;
using nlohmann::json;

web::Request form(std::string body) {
  web::Request req;
  req.headers.emplace("Content-Type", "multipart/form-data; boundary=\"XyZ\"");
  req.body = std::move(body);
  return req;
}

// The same request with its body handed over in pieces of `size` bytes.
web::Request in_pieces(const web::Request& whole, std::size_t size) {
  web::Request req;
  req.headers = whole.headers;
  auto offset = std::make_shared<std::size_t>(0);
  req.body_stream = [body = whole.body, offset, size]() -> std::optional<std::string> {
    if (*offset >= body.size()) return std::nullopt;
    std::string piece = body.substr(*offset, size);
    *offset += piece.size();
    return piece;
  };
  return req;
}

TEST(StreamFilePart, FindsWhatTheWholeBodyReadingFinds) {
  const std::string part = "Content-Disposition: form-data; name=\"fichier\"; filename=\"a.csv\"\r\n\r\n";
  const std::vector<std::string> bodies{
      "--XyZ\r\n" + part + "0123456789\r\n--XyZ--\r\n",
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"autre\"\r\n\r\nx\r\n--XyZ\r\n" + part +
          "a\r\n--XyZ-not-the-end\r\n--XyZ--\r\n",
      "--XyZ\r\n" + part + "no closing delimiter",
      "--XyZ\r\nContent-Disposition: form-data; name=\"autre\"\r\n\r\nx\r\n--XyZ--\r\n",
      "--XyZ--\r\n",
      "--XyZ\r\n" + part + "\r\n--XyZ--\r\n",
      "nothing of a form",
      // Cut short just past a delimiter, or inside a part's header lines: no part, at once.
      "--XyZ",
      "--XyZ\r\nContent-Disposition: form-data; name=\"fichier\"",
  };
  for (const auto& body : bodies) {
    for (const std::size_t limit : {std::size_t{4}, std::size_t{100}}) {
      const auto expected = cf::file_part(form(body), "fichier", limit);
      for (const std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{7}, body.size()}) {
        SCOPED_TRACE(body + " / limit " + std::to_string(limit) + " / pieces of " + std::to_string(size));
        auto req = in_pieces(form(body), size);
        std::vector<std::string> names;
        std::string content;
        const auto found = cf::stream_file_part(
            req, "fichier", limit,
            {[&](std::string_view filename) { names.emplace_back(filename); },
             [&](std::string_view piece) {
               EXPECT_EQ(names.size(), 1u) << "content before the part's name";
               // The part is handed on as it comes: a piece of the body, and what a
               // delimiter cut between two pieces kept back.
               EXPECT_LE(piece.size(), size + 8);
               content += piece;
             }});
        ASSERT_EQ(found.has_value(), expected.has_value());
        if (found) {
          EXPECT_EQ(names, std::vector<std::string>{expected->filename});
          EXPECT_EQ(found->filename, expected->filename);
          EXPECT_EQ(content, expected->content);
          EXPECT_EQ(found->size, expected->size);
          EXPECT_TRUE(found->content.empty());
          EXPECT_EQ(found->offset, 0u);
        } else {
          EXPECT_TRUE(content.empty());
        }
      }
    }
  }
}

// The file name decides how the tracklist is read (.csv, .txt, .xml): it comes from the
// part's own Content-Disposition line, whatever its case, quoting and spacing, and from no
// other header line of the part.
TEST(StreamFilePart, TheFileNameIsTheDispositionLines) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"Content-Disposition: form-data; name=\"fichier\"; filename=\"a.csv\"", "a.csv"},
      {"content-DISPOSITION : form-data; NAME=\"fichier\"; FileName=\"b.txt\"", "b.txt"},
      {"Content-Disposition: form-data; name=fichier; filename=c.xml", "c.xml"},
      {"Content-Disposition: form-data;name=\"fichier\";  filename =  \"d e.csv\" ", "d e.csv"},
      {"Content-Disposition: form-data; name=\"fichier\"; filename=g.csv\t ", "g.csv"},
      {"Content-Disposition: form-data; name=\"fichier\"; filename=\"x\\\"y.csv\"", "x\"y.csv"},
      // A quoted name cut short by a last backslash keeps it, and reads nothing past it.
      {"Content-Disposition: form-data; name=\"fichier\"; filename=\"z\\", "z\\"},
      {"Content-Disposition: form-data; name=\"fichier\"", ""},
      {"Content-Type: text/csv\r\nContent-Disposition: form-data; name=\"fichier\"\r\nX-Note: a; filename=\"n.txt\"",
       ""},
      {"Content-Type: text/csv; filename=\"n.txt\"\r\nContent-Disposition: form-data; name=\"fichier\"; filename=f.csv",
       "f.csv"},
      {"Content-Disposition: form-data; name=\"fichiers\"; filename=\"a.csv\"", std::nullopt},
      {"Content-Type: text/csv; name=\"fichier\"", std::nullopt},
  };
  for (const auto& [headers, filename] : cases) {
    const std::string body = "--XyZ\r\n" + headers + "\r\n\r\nA;B\r\n--XyZ--\r\n";
    SCOPED_TRACE(body);
    const auto whole = cf::file_part(form(body), "fichier", 100);
    ASSERT_EQ(whole.has_value(), filename.has_value());
    for (const std::size_t size : {std::size_t{1}, body.size()}) {
      auto req = in_pieces(form(body), size);
      std::string content;
      const auto found = cf::stream_file_part(req, "fichier", 100,
                                              {[](std::string_view) {}, [&](std::string_view p) { content += p; }});
      ASSERT_EQ(found.has_value(), filename.has_value());
      if (!found) continue;
      EXPECT_EQ(whole->filename, *filename);
      EXPECT_EQ(found->filename, *filename);
      EXPECT_EQ(whole->content, "A;B");
      EXPECT_EQ(content, "A;B");
    }
  }
}

class UploadRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    app.mount(api::catalogue_fichiers_bp());
    server = std::make_unique<web::Server>(app);
    port = server->bind("127.0.0.1", 0);
    server->start();
  }
  void TearDown() override { server->stop(); }

  std::string head(std::size_t length) const {
    return "POST /lire HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  }

  web::Application app{"test"};
  std::unique_ptr<web::Server> server;
  int port = 0;
};

TEST_F(UploadRoute, AnUploadIsReadAsBefore) {
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"autre\"\r\n\r\nx\r\n--XyZ\r\nContent-Disposition: form-data; "
      "name=\"fichier\"; filename=\"liste.csv\"\r\nContent-Type: text/csv\r\n\r\nArtist;Title\nA;B (Dub)\n\r\n"
      "--XyZ--\r\n";
  testing_support::RawClient client(port);
  ASSERT_TRUE(client.send(head(body.size()) + body));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(json::parse(answer->body),
            json::parse(R"({"pistes": [{"artiste": "A", "titre": "B", "remix": "Dub"}], "playlists": [], "ignorees": 0})"));
}

TEST_F(UploadRoute, AnOversizedFileIsRefusedWithoutWaitingForTheRest) {
  const std::string part =
      "--XyZ\r\nContent-Disposition: form-data; name=\"fichier\"; filename=\"big.txt\"\r\n\r\n";
  testing_support::RawClient client(port);
  // The body announced is the route's largest; only the part's first MAX_OCTETS + 1 bytes are
  // sent, and a few more: a closing delimiter could begin in them, the reader must see them.
  ASSERT_TRUE(client.send(head(cf::kUploadBodyLimit) + part));
  const std::string block(1 << 20, 'a');
  std::size_t sent = 0;
  const std::size_t wanted = tessera::catalogue_fichiers::MAX_OCTETS + 1 + 64;
  while (sent < wanted) {
    const std::size_t n = std::min(block.size(), wanted - sent);
    ASSERT_TRUE(client.send(std::string_view(block).substr(0, n)));
    sent += n;
  }
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer) << "the route waited for the rest of the body";
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(json::parse(answer->body)["error"], "Le fichier dépasse 150 Mo.");
  EXPECT_TRUE(client.closed_by_server());
}

// The reader's limit at its edge: a file of exactly the limit is read; one byte more is refused
// once that byte has come, with the few after it that could still begin the closing delimiter,
// and nothing further sent: no byte past those is waited for.
TEST_F(UploadRoute, AFileOfTheLimitIsReadAndOneByteMoreIsRefusedAsSoonAsItComes) {
  const std::string part =
      "--XyZ\r\nContent-Disposition: form-data; name=\"fichier\"; filename=\"vide.txt\"\r\n\r\n";
  const std::string end = "\r\n--XyZ--\r\n";
  const std::size_t limit = tessera::catalogue_fichiers::MAX_OCTETS;
  const std::string block(1 << 20, '\n');
  const auto send_file = [&](testing_support::RawClient& client, std::size_t size) {
    for (std::size_t sent = 0; sent < size;) {
      const std::size_t n = std::min(block.size(), size - sent);
      if (!client.send(std::string_view(block).substr(0, n))) return false;
      sent += n;
    }
    return true;
  };
  {
    testing_support::RawClient client(port);
    const std::string line = "A - B\n";
    ASSERT_TRUE(client.send(head(part.size() + limit + end.size()) + part + line));
    ASSERT_TRUE(send_file(client, limit - line.size()));
    ASSERT_TRUE(client.send(end));
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(json::parse(answer->body),
              json::parse(R"({"pistes": [{"artiste": "A", "titre": "B", "remix": ""}], "playlists": [], "ignorees": 0})"));
  }
  testing_support::RawClient client(port);
  ASSERT_TRUE(client.send(head(cf::kUploadBodyLimit) + part));
  const std::size_t could_begin_the_end = end.find("--XyZ") + std::string("--XyZ").size() - 1;
  ASSERT_TRUE(send_file(client, limit + 1 + could_begin_the_end));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer) << "the route waited for a byte past the one that refuses the file";
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(json::parse(answer->body)["error"], "Le fichier dépasse 150 Mo.");
}

}  // namespace
