// Advertising-tag stripping: which frames, items and comments go, which DJ marks stay, what
// is recorded, and which ID3 version the file keeps.
#include <gtest/gtest.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/popularimeterframe.h>
#include <taglib/privateframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/urllinkframe.h>

#include <functional>

#include "tessera/tags/tagfiles.hpp"
#include "tessera/tags/tagfiles_internal.hpp"
#include "tagfiles_fixture.hpp"

namespace tagfiles = tessera::tagfiles;
namespace fs = std::filesystem;
using tagfiles_fixture::fresh_audio;
using tagfiles_fixture::id3_major;
using Texts = std::vector<std::string>;

namespace {

TEST(JunkTests, AdvertisingText) {
  struct Case {
    const char* text;
    bool junk;
  };
  const Case cases[] = {
      {"Visit WWW.Shop.example", true}, {"Free Music Archive", true}, {"ripped by someone", true},
      {"https://x", true},              {"Buy on Beatport", true},    {"t.me/channel", true},
      {"vk.com/page", true},            {"PURCHASED at store", true}, {"Great tune", false},
      {"", false},                      {"Deep House", false},        {"comet", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tagfiles::detail::looks_junk(c.text), c.junk) << c.text;
}

TEST(JunkTests, DjComment) {
  struct Case {
    const char* text;
    bool dj;
  };
  const Case cases[] = {
      {"8A", true},          {"12b", true},        {"11A 128", true}, {"6", true},         {"123", true},
      {"2bb", true},         {"ENERGY level", true}, {"free music energy 7", true}, {"12A promo", true},
      {"  8A  ", true},      {"8A promo", false},  {"Key 8A", false},  {"A8", false},       {"", false},
      {"ab", false},         {"   ", false},
      // Only the first three characters are judged: a key and a tempo, not a number of bars.
      {"12 bars", false},    {"1\u0663A", true},
  };
  for (const auto& c : cases) EXPECT_EQ(tagfiles::detail::is_dj_comment(c.text), c.dj) << c.text;
}

class StripJunk : public tagfiles_fixture::AudioTest<> {
 protected:
  fs::path mp3(int major, const std::function<void(TagLib::ID3v2::Tag&)>& fill) {
    fs::path file = fresh_audio(dir_.path(), "junk" + std::to_string(count_++), ".mp3");
    TagLib::MPEG::File f(file.c_str());
    fill(*f.ID3v2Tag(true));
    f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, major == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4,
           TagLib::File::DoNotDuplicate);
    return file;
  }
  int count_ = 0;
};

void text_frame(TagLib::ID3v2::Tag& t, const char* id, const char* value) {
  auto* f = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
  f->setText(TagLib::String(value, TagLib::String::UTF8));
  t.addFrame(f);
}
void user_text(TagLib::ID3v2::Tag& t, const char* desc, const char* value) {
  t.addFrame(new TagLib::ID3v2::UserTextIdentificationFrame(desc, {TagLib::String(value, TagLib::String::UTF8)}));
}
void comment(TagLib::ID3v2::Tag& t, const char* desc, const char* value, const char* lang = "eng") {
  auto* f = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
  f->setLanguage(lang);
  f->setDescription(TagLib::String(desc, TagLib::String::UTF8));
  f->setText(TagLib::String(value, TagLib::String::UTF8));
  t.addFrame(f);
}
void url_user(TagLib::ID3v2::Tag& t, const char* desc) {
  auto* f = new TagLib::ID3v2::UserUrlLinkFrame();
  f->setDescription(desc);
  f->setUrl("http://example.org");
  t.addFrame(f);
}

Texts frame_ids(const fs::path& file) {
  TagLib::MPEG::File f(file.c_str());
  Texts out;
  if (!f.hasID3v2Tag()) return out;
  for (auto* frame : f.ID3v2Tag()->frameList()) {
    TagLib::ByteVector id = frame->frameID();
    out.emplace_back(id.data(), id.size());
  }
  return out;
}

TEST_F(StripJunk, Id3FramesRemovedAndRecorded) {
  struct Case {
    const char* name;
    std::function<void(TagLib::ID3v2::Tag&)> fill;
    Texts removed;
    Texts frames_left;
  };
  const Case cases[] = {
      {"two WXXX recorded once",
       [](auto& t) {
         text_frame(t, "TIT2", "Song");
         url_user(t, "shop");
         url_user(t, "other");
       },
       {"WXXX"},
       {"TIT2"}},
      {"frames removed whatever they hold",
       [](auto& t) {
         text_frame(t, "TIT2", "Song");
         t.addFrame(new TagLib::ID3v2::PrivateFrame());
         t.addFrame(new TagLib::ID3v2::PopularimeterFrame());
         t.addFrame(new TagLib::ID3v2::UnsynchronizedLyricsFrame());
         text_frame(t, "TENC", "LAME");
       },
       {"TENC", "PRIV", "POPM", "USLT"},
       {"TIT2"}},
      {"user texts: energy stays, purchased goes",
       [](auto& t) {
         user_text(t, "EnergyLevel", "6");
         user_text(t, "Purchased", "2020");
         user_text(t, "note", "PURCHASED at a shop");
       },
       {"TXXX:Purchased", "TXXX:note"},
       {"TXXX"}},
      {"comments: DJ marks stay",
       [](auto& t) {
         comment(t, "iTunes_CDDB", "8A");
         comment(t, "", "Energy 7 free music");
         comment(t, "iTunes_Norm", "something");
         comment(t, "", "Download this track free on our website");
       },
       {"COMM:iTunes_Norm", "COMM:Download this track free on ou"},
       {"COMM", "COMM"}},
      {"album and publisher tested without DJ exception",
       [](auto& t) {
         text_frame(t, "TALB", "8A promo");
         text_frame(t, "TPUB", "Label promo");
         text_frame(t, "TIT2", "Song");
       },
       {"TALB", "TPUB"},
       {"TIT2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = mp3(4, c.fill);
    EXPECT_EQ(tagfiles::strip_junk(file), c.removed);
    EXPECT_EQ(frame_ids(file), c.frames_left);
  }
}

TEST_F(StripJunk, Id3VersionAfterStripping) {
  // Nothing to remove: saved again, 2.4 stays, 2.3 stays 2.3.
  fs::path v4 = mp3(4, [](auto& t) { text_frame(t, "TIT2", "Song"); });
  EXPECT_EQ(tagfiles::strip_junk(v4), Texts{});
  EXPECT_EQ(id3_major(v4), 4);
  fs::path v3 = mp3(3, [](auto& t) { text_frame(t, "TIT2", "Song"); });
  EXPECT_EQ(tagfiles::strip_junk(v3), Texts{});
  EXPECT_EQ(id3_major(v3), 3);
  // Only junk in a 2.4 tag: no 2.4 tag remains, and the fields read empty.
  fs::path only_junk = mp3(4, [](auto& t) { t.addFrame(new TagLib::ID3v2::PrivateFrame()); });
  EXPECT_EQ(tagfiles::strip_junk(only_junk), Texts{"PRIV"});
  EXPECT_NE(id3_major(only_junk), 4);
  EXPECT_EQ(tagfiles::read_fields(only_junk).at("title"), "");
}

TEST_F(StripJunk, Mp4Items) {
  fs::path file = fresh_audio(dir_.path(), "items", ".m4a");
  {
    TagLib::MP4::File f(file.c_str());
    auto* t = f.tag();
    t->setItem(TagLib::String("\xC2\xA9nam", TagLib::String::UTF8), TagLib::StringList("Song"));
    t->setItem(TagLib::String("\xC2\xA9" "cmt", TagLib::String::UTF8), TagLib::StringList("Download free"));
    t->setItem(TagLib::String("\xC2\xA9" "alb", TagLib::String::UTF8), TagLib::StringList("12A promo"));
    t->setItem(TagLib::String("\xC2\xA9too", TagLib::String::UTF8), TagLib::StringList("Lavf"));
    t->setItem("----:com.apple.iTunes:LABEL", TagLib::StringList("Beatport Exclusive"));
    t->setItem("----:org.example:Encoder", TagLib::StringList("x"));
    t->setItem("----:com.apple.iTunes:Shop", TagLib::StringList("x"));
    t->setItem("----:com.apple.iTunes:www.site", TagLib::StringList("x"));
    f.save();
  }
  Texts removed = tagfiles::strip_junk(file);
  std::sort(removed.begin(), removed.end());
  Texts expected = {"----:com.apple.iTunes:www.site", "----:org.example:Encoder", "\xC2\xA9" "cmt", "\xC2\xA9too"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  TagLib::MP4::File f(file.c_str());
  EXPECT_TRUE(f.tag()->contains("----:com.apple.iTunes:LABEL"));
  EXPECT_TRUE(f.tag()->contains("----:com.apple.iTunes:Shop"));
  EXPECT_TRUE(f.tag()->contains(TagLib::String("\xC2\xA9" "alb", TagLib::String::UTF8)));
  EXPECT_TRUE(f.tag()->contains(TagLib::String("\xC2\xA9nam", TagLib::String::UTF8)));
}

TEST_F(StripJunk, Mp4ItemsRecordedInFileOrder) {
  // ffmpeg lays the items out in an order of its own, not sorted by key.
  fs::path file = dir_ / "order.m4a";
  testing_support::AudioFormat format = tagfiles_fixture::format_for(".m4a");
  format.codec_args = {"-c:a", "aac", "-metadata", "copyright=Someone", "-metadata", "comment=www.example.com",
                       "-metadata", "title=Song"};
  testing_support::make_tone(file, 440, 0.2, 0.5, format);
  std::string bytes = base::fsutil::read_file(file);
  std::vector<std::pair<std::size_t, std::string>> at;
  for (const std::string& key : {std::string("\xA9too"), std::string("\xA9" "cmt"), std::string("cprt")}) {
    std::size_t pos = bytes.find(key);
    ASSERT_NE(pos, std::string::npos) << key;
    at.emplace_back(pos, key == "cprt" ? key : "\xC2" + key);
  }
  std::sort(at.begin(), at.end());
  Texts expected;
  for (const auto& [pos, key] : at) expected.push_back(key);
  EXPECT_EQ(tagfiles::strip_junk(file), expected);
  EXPECT_EQ(tagfiles::read_fields(file).at("title"), "Song");
}

TEST_F(StripJunk, VorbisComments) {
  for (const char* ext : {".flac", ".ogg", ".opus"}) {
    SCOPED_TRACE(ext);
    fs::path file = fresh_audio(dir_.path(), "vc", ext);
    {
      std::unique_ptr<TagLib::File> f;
      TagLib::Ogg::XiphComment* x = nullptr;
      if (std::string(ext) == ".flac") {
        auto* ff = new TagLib::FLAC::File(file.c_str());
        x = ff->xiphComment(true);
        f.reset(ff);
      } else if (std::string(ext) == ".ogg") {
        auto* ff = new TagLib::Ogg::Vorbis::File(file.c_str());
        x = ff->tag();
        f.reset(ff);
      } else {
        auto* ff = new TagLib::Ogg::Opus::File(file.c_str());
        x = ff->tag();
        f.reset(ff);
      }
      x->addField("TITLE", "Song");
      x->addField("ENCODER", "Lavf");
      x->addField("ENCODERSETTINGS2", "x");
      x->addField("SOURCE", "vinyl");
      x->addField("SOURCEMEDIA", "vinyl");
      x->addField("COMMENT", "Energy 8 from free music");
      x->addField("DESCRIPTION", "Download at www.site");
      x->addField("ALBUM", "11A promo");
      x->addField("LABEL", "soundcloud");
      f->save();
    }
    Texts removed = tagfiles::strip_junk(file);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (Texts{"description", "encoder", "encodersettings2", "label", "source"}));
    tagfiles::Fields read = tagfiles::read_fields(file);
    EXPECT_EQ(read.at("title"), "Song");
    EXPECT_EQ(read.at("comment"), "Energy 8 from free music");
    EXPECT_EQ(read.at("album"), "11A promo");
    EXPECT_EQ(read.at("label"), "");
  }
}

TEST_F(StripJunk, VorbisValuesAreJudgedJoinedByOneBlank) {
  // A field of several values reads as one text: "Club" and "Music" make "club music".
  fs::path file = fresh_audio(dir_.path(), "values", ".flac");
  {
    TagLib::FLAC::File f(file.c_str());
    auto* x = f.xiphComment(true);
    x->addField("TITLE", "Song");
    x->addField("COMMENT", "Club");
    x->addField("COMMENT", "Music", false);
    x->addField("ALBUM", "Deep");
    x->addField("ALBUM", "House", false);
    f.save();
  }
  EXPECT_EQ(tagfiles::strip_junk(file), Texts{"comment"});
  TagLib::FLAC::File f(file.c_str());
  EXPECT_EQ(f.xiphComment()->fieldListMap()["ALBUM"].size(), 2u);
  EXPECT_FALSE(f.xiphComment()->contains("COMMENT"));
}

class StripJunkUntagged : public tagfiles_fixture::AudioTest<::testing::TestWithParam<std::string>> {};

TEST_P(StripJunkUntagged, FileWithoutTagIsNotWritten) {
  fs::path file = fresh_audio(dir_.path(), "bare", GetParam());
  auto before = fs::last_write_time(file);
  std::string sha = base::fsutil::sha256_file(file);
  EXPECT_EQ(tagfiles::strip_junk(file), Texts{});
  EXPECT_EQ(base::fsutil::sha256_file(file), sha);
  EXPECT_EQ(fs::last_write_time(file), before);
}

INSTANTIATE_TEST_SUITE_P(Containers, StripJunkUntagged, ::testing::Values(".mp3", ".flac", ".aiff", ".wav", ".m4a"),
                         [](const auto& test_info) { return test_info.param.substr(1); });

}  // namespace
