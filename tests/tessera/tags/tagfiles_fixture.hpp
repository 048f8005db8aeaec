// Audio files for the tag tests: one short tone per container, made once per process with
// ffmpeg and stripped of every tag, then copied fresh for each test.
#pragma once

#include <taglib/flacfile.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <utility>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "base/fsutil.hpp"
#include "tessera/tags/tagfiles.hpp"

namespace tagfiles_fixture {

namespace fs = std::filesystem;

// A test on audio files: skipped where ffmpeg is missing, with a fresh folder of its own.
template <class Base = ::testing::Test>
class AudioTest : public Base {
 protected:
  void SetUp() override {
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg absent";
  }
  testing_support::TempDir dir_;
};

// Tag fields in the order given.
inline tessera::tagfiles::Fields fields(std::initializer_list<std::pair<std::string, std::string>> entries) {
  tessera::tagfiles::Fields out;
  for (const auto& [k, v] : entries) out.insert_or_assign(k, v);
  return out;
}

// Every container the tag module writes, by the extension a test file gets.
inline const std::vector<std::string> kFormats = {".mp3", ".m4a", ".aiff", ".wav", ".flac", ".ogg", ".opus"};

inline testing_support::AudioFormat format_for(const std::string& ext) {
  testing_support::AudioFormat format;
  format.rate = 44100;
  format.channels = 1;
  format.codec_args = {"-map_metadata", "-1", "-fflags", "+bitexact", "-flags:a", "+bitexact"};
  if (ext == ".ogg") format.codec_args.insert(format.codec_args.end(), {"-c:a", "libvorbis"});
  if (ext == ".opus") {
    format.rate = 48000;
    format.codec_args.insert(format.codec_args.end(), {"-c:a", "libopus"});
  }
  if (ext == ".m4a") format.codec_args.insert(format.codec_args.end(), {"-c:a", "aac", "-b:a", "64k"});
  if (ext == ".mp3") format.codec_args.insert(format.codec_args.end(), {"-c:a", "libmp3lame", "-b:a", "64k"});
  return format;
}

// Drops the Vorbis comment block of a FLAC file (TagLib always writes one), leaving a FLAC
// file without tag block.
inline void drop_flac_comment_block(const fs::path& path) {
  std::string bytes = base::fsutil::read_file(path);
  if (bytes.compare(0, 4, "fLaC") != 0) throw std::runtime_error("not FLAC");
  std::vector<std::string> blocks;
  std::size_t pos = 4;
  bool last = false;
  while (!last && pos + 4 <= bytes.size()) {
    unsigned char head = static_cast<unsigned char>(bytes[pos]);
    last = (head & 0x80) != 0;
    std::size_t length = std::size_t{static_cast<unsigned char>(bytes[pos + 1])} << 16 |
                         std::size_t{static_cast<unsigned char>(bytes[pos + 2])} << 8 |
                         std::size_t{static_cast<unsigned char>(bytes[pos + 3])};
    if ((head & 0x7f) != 4) blocks.push_back(bytes.substr(pos, 4 + length));
    pos += 4 + length;
  }
  std::string out = "fLaC";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::string b = blocks[i];
    b[0] = static_cast<char>((static_cast<unsigned char>(b[0]) & 0x7f) | (i + 1 == blocks.size() ? 0x80 : 0));
    out += b;
  }
  out += bytes.substr(pos);
  testing_support::write_file(path, out);
}

// Removes whatever tag ffmpeg left, so each test starts from a file without tag block.
inline void strip_all(const fs::path& path, const std::string& ext) {
  if (ext == ".mp3") {
    TagLib::MPEG::File f(path.c_str());
    f.strip(TagLib::MPEG::File::AllTags);
  } else if (ext == ".m4a") {
    TagLib::MP4::File f(path.c_str());
    if (f.hasMP4Tag()) f.strip();
  } else if (ext == ".flac") {
    {
      TagLib::FLAC::File f(path.c_str());
      f.strip(TagLib::FLAC::File::AllTags);
      f.save();
    }
    drop_flac_comment_block(path);
  } else if (ext == ".ogg") {
    TagLib::Ogg::Vorbis::File f(path.c_str());
    f.tag()->removeAllFields();
    f.save();
  } else if (ext == ".opus") {
    TagLib::Ogg::Opus::File f(path.c_str());
    f.tag()->removeAllFields();
    f.save();
  }
}

// A fresh copy of the untagged tone of `ext` at dir/stem+ext.
inline fs::path fresh_audio(const fs::path& dir, const std::string& stem, const std::string& ext) {
  static std::unique_ptr<testing_support::TempDir> cache;
  static std::map<std::string, fs::path> made;
  if (!cache) cache = std::make_unique<testing_support::TempDir>("tagfiles-cache-");
  auto it = made.find(ext);
  if (it == made.end()) {
    fs::path original = cache->path() / ("tone" + ext);
    testing_support::make_tone(original, 440.0, 0.25, 0.5, format_for(ext));
    strip_all(original, ext);
    it = made.emplace(ext, original).first;
  }
  fs::path out = dir / (stem + ext);
  fs::create_directories(out.parent_path());
  fs::copy_file(it->second, out, fs::copy_options::overwrite_existing);
  return out;
}

// The major version of the first ID3 version 2 tag found in the file's bytes (0: none).
inline int id3_major(const fs::path& path) {
  std::string bytes = base::fsutil::read_file(path);
  for (std::size_t pos = bytes.find("ID3"); pos != std::string::npos; pos = bytes.find("ID3", pos + 1)) {
    if (pos + 5 > bytes.size()) break;
    int major = static_cast<unsigned char>(bytes[pos + 3]);
    if ((major == 2 || major == 3 || major == 4) && bytes[pos + 4] == 0) return major;
  }
  return 0;
}

}  // namespace tagfiles_fixture
