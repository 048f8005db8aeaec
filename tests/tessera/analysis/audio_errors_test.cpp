// The three ffmpeg decoders report audio they cannot use through one family of errors: a
// caller may catch all of them as base::ffmpeg::AudioError, or one decoder's as its own type,
// and the French message is the decoder's in both cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/ffmpeg.hpp"
#include "support/temp_dir.hpp"
#include "tessera/analysis/energy.hpp"
#include "tessera/analysis/energy_mik.hpp"
#include "tessera/analysis/keydetect.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

static_assert(std::is_base_of_v<base::ffmpeg::AudioError, tessera::energy::AudioError>);
static_assert(std::is_base_of_v<base::ffmpeg::AudioError, tessera::keydetect::AudioError>);
static_assert(std::is_base_of_v<base::ffmpeg::AudioError, tessera::energy_mik::AudioError>);
// Each decoder keeps its own type: a catch of one decoder's errors lets the others pass.
static_assert(!std::is_base_of_v<tessera::energy::AudioError, tessera::keydetect::AudioError>);
static_assert(!std::is_base_of_v<tessera::energy::AudioError, tessera::energy_mik::AudioError>);
static_assert(!std::is_base_of_v<tessera::keydetect::AudioError, tessera::energy_mik::AudioError>);

TEST(AudioErrors, EachDecoderWithoutFfmpegThrowsItsOwnMessageAsTheSharedBase) {
  if (fs::exists(tessera::energy_mik::FALLBACK_FFMPEG)) GTEST_SKIP() << "an ffmpeg lies at the fallback place";
  TempDir dir;
  ScopedEnv path("PATH", dir.path().c_str());
  const fs::path track = dir / "a.wav";
  struct Case {
    const char* decoder;
    std::function<void()> decode;
    std::string message;
  };
  const std::vector<Case> cases{
      {"energy", [&] { tessera::energy::decode(track); }, "ffmpeg : FileNotFoundError"},
      {"keydetect", [&] { tessera::keydetect::decode(track, 90); }, "ffmpeg : FileNotFoundError"},
      // This decoder's subprocess names the missing program in its own words.
      {"energy_mik", [&] { tessera::energy_mik::load_audio(track); }, ""},
  };
  for (const auto& c : cases) {
    try {
      c.decode();
      ADD_FAILURE() << c.decoder << " decoded without ffmpeg";
    } catch (const base::ffmpeg::AudioError& e) {
      const std::string message = e.what();
      if (c.message.empty()) {
        EXPECT_EQ(message.rfind("ffmpeg : ", 0), 0u) << c.decoder << ": " << message;
        EXPECT_GT(message.size(), std::string("ffmpeg : ").size()) << c.decoder;
      } else {
        EXPECT_EQ(message, c.message) << c.decoder;
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.decoder << " threw an error outside the audio errors: " << e.what();
    }
  }
}

}  // namespace
