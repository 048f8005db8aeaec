// The online services faked on the loopback: one HTTPS server per service host (Deezer,
// iTunes, MusicBrainz, Discogs, and the web pages of Beatport and Traxsource), all with
// certificates of one test authority named by QUILLMARSH_CA_FILE; a fake yt-dlp first on
// PATH answering canned JSON by target; and the site pacers on a simulated clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_https.hpp"
#include "support/temp_dir.hpp"
#include "tessera/online/pacing.hpp"
#include "tessera/online/sim_clock.hpp"

namespace testing_support {

inline TestCertificateAuthority& test_authority() {
  static TestCertificateAuthority authority;
  return authority;
}

class OnlineTest : public ::testing::Test {
 protected:
  TempDir dir{"tessera-online-"};
  FakeHttpsServer deezer{test_authority(), "127.0.0.1"};
  FakeHttpsServer itunes{test_authority(), "127.0.0.2"};
  FakeHttpsServer musicbrainz{test_authority(), "127.0.0.3"};
  FakeHttpsServer discogs{test_authority(), "127.0.0.4"};
  FakeHttpsServer web{test_authority(), "127.0.0.5"};
  SimClock clock;
  std::vector<std::unique_ptr<ScopedEnv>> settings;

  void set(const std::string& name, const std::string& value) {
    settings.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
  }

  void SetUp() override {
    test_authority().write_pem(dir / "ca.pem");
    set("QUILLMARSH_CA_FILE", (dir / "ca.pem").string());
    set("QUILLMARSH_DEEZER_URL", deezer.base_url());
    set("QUILLMARSH_ITUNES_URL", itunes.base_url());
    set("QUILLMARSH_MUSICBRAINZ_URL", musicbrainz.base_url());
    set("QUILLMARSH_DISCOGS_URL", discogs.base_url());
    set("QUILLMARSH_BEATPORT_URL", web.base_url());
    set("QUILLMARSH_TRAXSOURCE_URL", web.base_url());
    set("QUILLMARSH_BEATPORT_SAMPLES_URL", "https://samples.example");
    set("QUILLMARSH_SOUNDCLOUD_PREFIX", "https://soundcloud.com/");
    write_file(dir / "bin" / "yt-dlp", kFakeExtractor);
    std::filesystem::permissions(dir / "bin" / "yt-dlp", std::filesystem::perms::owner_all);
    write_file(dir / "bin" / "answers.tsv", "");
    const char* path = std::getenv("PATH");
    set("PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    tessera::pacing::install_site_world(clock.world());
  }

  void TearDown() override { tessera::pacing::install_site_world(tessera::pacing::real_world()); }

  // The fake extractor answers `target` with `answer`: JSON, or "DOWNLOAD" (its download
  // error), "BROKEN" (unreadable output), "OTHER" (another failure) or "HUGE" (40 MB).
  void extractor_answer(const std::string& target, const std::string& answer) {
    const std::string file = "answer" + std::to_string(++answers_) + ".json";
    const bool special = answer == "DOWNLOAD" || answer == "BROKEN" || answer == "OTHER" || answer == "HUGE";
    if (!special) write_file(dir / "bin" / file, answer);
    std::ofstream table(dir / "bin" / "answers.tsv", std::ios::app);
    table << target << '\t' << (special ? answer : file) << '\n';
  }
  void extractor_json(const std::string& target, const nlohmann::json& answer) { extractor_answer(target, answer.dump()); }

  // One line per run of the fake extractor: its arguments joined by blanks.
  std::vector<std::string> extractor_calls() const {
    std::vector<std::string> lines;
    std::ifstream in(dir / "bin" / "calls.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  int answers_ = 0;
  // Refuses (exit 2, no "ERROR:" line) any call whose target does not follow "--".
  static constexpr const char* kFakeExtractor = R"sh(#!/bin/bash
dir="$(dirname "$0")"
printf '%s\n' "$*" >> "$dir/calls.log"
seen=0; target=""
for a in "$@"; do
  if [ "$seen" = 1 ]; then target="$a"; seen=2
  elif [ "$seen" = 2 ]; then seen=3
  elif [ "$a" = "--" ]; then seen=1; fi
done
if [ "$seen" != 2 ]; then echo "the target must follow --" >&2; exit 2; fi
file=$(awk -F'\t' -v t="$target" '$1==t {print $2; exit}' "$dir/answers.tsv")
case "$file" in
  "") echo "ERROR: [generic] Unsupported URL: $target" >&2; exit 1;;
  DOWNLOAD) echo "ERROR: [soundcloud] unable to download JSON metadata" >&2; exit 1;;
  BROKEN) echo "{not json"; exit 0;;
  OTHER) echo "Traceback: boom" >&2; exit 3;;
  HUGE) head -c 40000000 /dev/zero | tr '\0' ' '; exit 0;;
esac
cat "$dir/$file"
)sh";
};

}  // namespace testing_support
