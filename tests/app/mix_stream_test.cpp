// The SoundCloud stream route with the real download behind it and a stand-in yt-dlp on
// PATH: a playable format into the address key's own cache folder, once, served with
// ranges; the extractor's error as a 502.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "support/audio.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the stream route with its real download, which finds a shell script named yt-dlp first on
// PATH. The script logs each run and its arguments, then writes ten digits as the audio or fails
// when the address contains "private". SetUp must install it and set the environment before any
// request; the tests then compare the HTTP answers with the logs. TearDown stops the server before
// it restores PATH.
class MixStream : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bin = root / "bin";
    fs::create_directories(bin);
    // The last argument is taken as the address and the one after -o as the output path, of which
    // only the folder is used. A .part file is left beside the finished one, so serving the wrong
    // file would show as "x". Runs are appended, while arguments are overwritten by each run.
    std::ofstream(bin / "yt-dlp") << R"(#!/bin/sh
echo run >> "$FAKE_YTDLP_RUNS"
printf '%s\n' "$@" > "$FAKE_YTDLP_ARGS"
out=""; prev=""; url=""
for a in "$@"; do if [ "$prev" = "-o" ]; then out="$a"; fi; prev="$a"; url="$a"; done
dir=$(dirname "$out")
case "$url" in
  *private*) echo "ERROR: [soundcloud] private: This track is private" >&2; exit 1;;
esac
printf 'x' > "$dir/mix.mp3.part"
printf '0123456789' > "$dir/mix.mp3"
echo "$dir/mix.mp3"
)";
    fs::permissions(bin / "yt-dlp", fs::perms::owner_all);
    old_path = getenv("PATH") ? getenv("PATH") : "";
    // The script's folder goes in front to win over an installed yt-dlp; the rest of PATH stays
    // because the script calls dirname.
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    setenv("FAKE_YTDLP_ARGS", (root / "args.txt").c_str(), 1);
    setenv("FAKE_YTDLP_RUNS", (root / "runs.txt").c_str(), 1);

    testing_support::write_file(root / "static/index.html", "<body></body>");
    app::Options options;
    options.edition = "perso";
    options.root = root.path();
    options.mix.library_root = root / "memoire";
    // Only the analysis is replaced; the download is left unset so that the application uses its
    // own.
    options.mix.analyse = [](const app::AnalysisRequest&, const std::function<void(nlohmann::ordered_json)>&) {
      throw std::runtime_error("hors ligne");
    };
    web = app::build_app(std::move(options));
    token = web->activer_garde();
    server = std::make_unique<web::Server>(web->application());
    port = server->bind("127.0.0.1", 0);
    server->start();
  }
  void TearDown() override {
    if (server) server->stop();
    setenv("PATH", old_path.c_str(), 1);
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    c.set_default_headers({{"Cookie", "mb_jeton=" + token}});
    return c;
  }

  testing_support::TempDir root;
  std::string old_path;
  std::unique_ptr<app::WebApp> web;
  std::unique_ptr<web::Server> server;
  std::string token;
  int port = 0;
};

TEST_F(MixStream, DownloadsAPlayableFormatOnceIntoTheKeysFolder) {
  auto c = client();
  const std::string url = "https://soundcloud.com/dj/set";
  const std::string path = "/stream/soundcloud?url=https%3A%2F%2Fsoundcloud.com%2Fdj%2Fset";
  auto first = c.Get(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "0123456789");
  auto part = c.Get(path, httplib::Headers{{"Range", "bytes=2-4"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "234");
  // Two requests were served, yet the script logged a single run: the range came from the cached
  // file.
  EXPECT_EQ(base::text::splitlines(base::fsutil::read_file(root / "runs.txt")).size(), 1u);

  const auto args = base::text::splitlines(base::fsutil::read_file(root / "args.txt"));
  const auto folder = web->mix().STREAM_CACHE / app::stream_key(url);
  EXPECT_EQ(args.back(), url);
  // After "--" nothing is read as an option, so the address can only be taken as an address.
  EXPECT_EQ(args[args.size() - 2], "--");
  EXPECT_EQ(*(std::find(args.begin(), args.end(), "-f") + 1),
            "bestaudio[acodec=mp3]/bestaudio[acodec^=mp4a]/bestaudio/best");
  EXPECT_EQ(*(std::find(args.begin(), args.end(), "-o") + 1), (folder / "mix.%(ext)s").string());
}

TEST_F(MixStream, TheExtractorsErrorIsA502) {
  auto c = client();
  auto r = c.Get("/stream/soundcloud?url=https%3A%2F%2Fsoundcloud.com%2Fdj%2Fprivate");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  // The script's "ERROR: " prefix is dropped and the rest of its line follows the two French
  // prefixes.
  EXPECT_EQ(nlohmann::json::parse(r->body)["error"],
            "Lecture SoundCloud impossible : Téléchargement impossible : [soundcloud] private: This track is private");
}

}  // namespace
