// Front covers: one picture replacing all others in every container, and the test that
// lets a caller skip writing an image that is already there.
#include <gtest/gtest.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>

#include <chrono>

#include "tessera/tags/tagfiles.hpp"
#include "tagfiles_fixture.hpp"

namespace tagfiles = tessera::tagfiles;
namespace fs = std::filesystem;
using tagfiles_fixture::fresh_audio;
using tagfiles_fixture::id3_major;
using tagfiles_fixture::kFormats;

namespace {

// The lengths are needed for the last part: it starts with a zero byte, and without the 4 the
// string would end there. The whole is 4 + 300 + 4 = 308 bytes.
const std::string kImage = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(300, '\x42') + std::string("\0\x01\xFF\xD9", 4);
// Plain text is enough here, because covers are stored and compared as bytes without being
// decoded.
const std::string kOther = "not a jpeg at all";

// The parameter is a file extension with its dot, so each test of this class runs once per
// container.
class Covers : public tagfiles_fixture::AudioTest<::testing::TestWithParam<std::string>> {};

TEST_P(Covers, WrittenOnceAndRecognised) {
  fs::path file = fresh_audio(dir_.path(), "cover", GetParam());
  tagfiles::write_fields(file, {});
  // With one argument has_cover asks for any picture; with two it asks for a picture with exactly
  // these bytes. Writing an empty set of fields must not satisfy either.
  EXPECT_FALSE(tagfiles::has_cover(file));
  EXPECT_FALSE(tagfiles::has_cover(file, kImage));

  tagfiles::write_cover(file, kImage);
  EXPECT_TRUE(tagfiles::has_cover(file));
  EXPECT_TRUE(tagfiles::has_cover(file, kImage));
  EXPECT_FALSE(tagfiles::has_cover(file, kOther));

  // A caller that writes only when the image is missing leaves the file alone the second time.
  // Its time put an hour back: a rewrite, however quick, would show.
  std::string sha = base::fsutil::sha256_file(file);
  const auto mtime = fs::last_write_time(file) - std::chrono::hours(1);
  fs::last_write_time(file, mtime);
  if (!tagfiles::has_cover(file, kImage)) tagfiles::write_cover(file, kImage);
  EXPECT_EQ(base::fsutil::sha256_file(file), sha);
  EXPECT_EQ(fs::last_write_time(file), mtime);

  // Another image replaces the first; the fields stay.
  tagfiles::write_tags(file, "Artist", "Title");
  tagfiles::write_cover(file, kOther);
  EXPECT_TRUE(tagfiles::has_cover(file, kOther));
  // has_cover matches any picture in the file, so a false answer here shows that the first image
  // was replaced and not merely joined by a second.
  EXPECT_FALSE(tagfiles::has_cover(file, kImage));
  EXPECT_EQ(tagfiles::read_tags(file), std::make_pair(std::string("Artist"), std::string("Title")));
}

// The generated test names drop the leading dot because gtest accepts only letters, digits and
// underscores in them.
INSTANTIATE_TEST_SUITE_P(AllContainers, Covers, ::testing::ValuesIn(kFormats),
                         [](const auto& test_info) { return test_info.param.substr(1); });

class CoverCases : public tagfiles_fixture::AudioTest<> {};

// The frame is allocated for addFrame, which takes ownership, so callers must not delete it. Its
// PNG type differs from what write_cover stores.
TagLib::ID3v2::AttachedPictureFrame* apic(TagLib::ID3v2::AttachedPictureFrame::Type type, const std::string& data) {
  auto* f = new TagLib::ID3v2::AttachedPictureFrame();
  f->setType(type);
  f->setMimeType("image/png");
  f->setPicture(TagLib::ByteVector(data.data(), static_cast<unsigned>(data.size())));
  return f;
}

TEST_F(CoverCases, Mp3WithoutTagGetsA24TagHoldingOnlyThePicture) {
  fs::path file = fresh_audio(dir_.path(), "bare", ".mp3");
  tagfiles::write_cover(file, kImage);
  // A file without a tag gets version 2.4; the next test shows that an existing 2.3 tag is not
  // upgraded.
  EXPECT_EQ(id3_major(file), 4);
  TagLib::MPEG::File f(file.c_str());
  auto frames = f.ID3v2Tag()->frameList();
  // One frame in the whole tag means that no empty artist or title frame was added along with the
  // picture.
  ASSERT_EQ(frames.size(), 1u);
  auto* p = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frames.front());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type(), TagLib::ID3v2::AttachedPictureFrame::FrontCover);
  EXPECT_EQ(p->mimeType().to8Bit(), "image/jpeg");
  EXPECT_EQ(p->description().to8Bit(), "Cover");
  EXPECT_EQ(p->textEncoding(), TagLib::String::Latin1);
  // The size is passed because the image contains zero bytes, at which a plain C string would
  // stop.
  EXPECT_EQ(std::string(p->picture().data(), p->picture().size()), kImage);
}

TEST_F(CoverCases, Id323WithTwoPicturesKeepsOneFrontCoverAndItsVersion) {
  fs::path file = fresh_audio(dir_.path(), "v3", ".mp3");
  {
    TagLib::MPEG::File f(file.c_str());
    // The argument true creates the tag if there is none; the second call gets the same tag, so
    // both frames end up together.
    f.ID3v2Tag(true)->addFrame(apic(TagLib::ID3v2::AttachedPictureFrame::FrontCover, "front"));
    f.ID3v2Tag(true)->addFrame(apic(TagLib::ID3v2::AttachedPictureFrame::BackCover, "back"));
    // The version is named because TagLib would otherwise save as 2.4, and DoNotDuplicate keeps it
    // from copying fields between ID3v1 and ID3v2.
    f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v3, TagLib::File::DoNotDuplicate);
  }
  EXPECT_TRUE(tagfiles::has_cover(file, std::string("back")));  // any picture type counts
  tagfiles::write_cover(file, kImage);
  EXPECT_EQ(id3_major(file), 3);
  TagLib::MPEG::File f(file.c_str());
  auto frames = f.ID3v2Tag()->frameList("APIC");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frames.front())->type(),
            TagLib::ID3v2::AttachedPictureFrame::FrontCover);
}

TEST_F(CoverCases, EmptyPictureIsNoCover) {
  fs::path file = fresh_audio(dir_.path(), "empty", ".mp3");
  {
    TagLib::MPEG::File f(file.c_str());
    // The frame exists but holds no bytes, so finding a picture frame is not enough for has_cover.
    f.ID3v2Tag(true)->addFrame(apic(TagLib::ID3v2::AttachedPictureFrame::FrontCover, ""));
    f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate);
  }
  EXPECT_FALSE(tagfiles::has_cover(file));
}

TEST_F(CoverCases, SeveralCoversBecomeOne) {
  fs::path m4a = fresh_audio(dir_.path(), "two", ".m4a");
  {
    TagLib::MP4::File f(m4a.c_str());
    TagLib::MP4::CoverArtList list;
    // The two covers differ in format, so the JPEG check below also shows that the PNG entry did
    // not survive.
    list.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::PNG, "one"));
    list.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::JPEG, "two"));
    f.tag()->setItem("covr", list);
    f.save();
  }
  tagfiles::write_cover(m4a, kImage);
  {
    TagLib::MP4::File f(m4a.c_str());
    auto covers = f.tag()->item("covr").toCoverArtList();
    ASSERT_EQ(covers.size(), 1u);
    EXPECT_EQ(covers.front().format(), TagLib::MP4::CoverArt::JPEG);
  }
  fs::path flac = fresh_audio(dir_.path(), "two", ".flac");
  {
    TagLib::FLAC::File f(flac.c_str());
    for (const char* data : {"one", "two", "three"}) {
      // addPicture takes ownership of the picture, so there is no delete here.
      auto* p = new TagLib::FLAC::Picture();
      p->setData(data);
      f.addPicture(p);
    }
    // Gives the file a comment block: as the next test shows, has_cover reports nothing for FLAC
    // pictures without one.
    f.xiphComment(true)->setTitle("t");
    f.save();
  }
  EXPECT_TRUE(tagfiles::has_cover(flac, std::string("three")));
  tagfiles::write_cover(flac, kImage);
  TagLib::FLAC::File f(flac.c_str());
  auto pictures = f.pictureList();
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures.front()->type(), TagLib::FLAC::Picture::FrontCover);
  EXPECT_EQ(pictures.front()->mimeType().to8Bit(), "image/jpeg");
  EXPECT_EQ(pictures.front()->description().to8Bit(), "Cover");
  // Zero stands for an unknown width: write_cover does not measure the image.
  EXPECT_EQ(pictures.front()->width(), 0);
}

TEST_F(CoverCases, FlacPicturesWithoutCommentBlockCountAsNoTag) {
  fs::path flac = fresh_audio(dir_.path(), "nocomment", ".flac");
  {
    TagLib::FLAC::File f(flac.c_str());
    auto* p = new TagLib::FLAC::Picture();
    p->setData("pic");
    f.addPicture(p);
    f.save();
  }
  // The block is removed after saving, and the file is then reopened to prove the setup: the
  // picture must still be there, or the final check would pass for the wrong reason.
  tagfiles_fixture::drop_flac_comment_block(flac);
  {
    TagLib::FLAC::File f(flac.c_str());
    ASSERT_FALSE(f.hasXiphComment());
    ASSERT_EQ(f.pictureList().size(), 1u);
  }
  EXPECT_FALSE(tagfiles::has_cover(flac));
}

TEST_F(CoverCases, OggCoverIsAPictureBlockInTheComments) {
  fs::path ogg = fresh_audio(dir_.path(), "pic", ".ogg");
  tagfiles::write_cover(ogg, kImage);
  TagLib::Ogg::Vorbis::File f(ogg.c_str());
  // The picture is read back through the Vorbis comment, the place where an Ogg file carries it.
  auto pictures = f.tag()->pictureList();
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures.front()->type(), TagLib::FLAC::Picture::FrontCover);
  EXPECT_EQ(pictures.front()->description().to8Bit(), "Cover");
  EXPECT_EQ(std::string(pictures.front()->data().data(), pictures.front()->data().size()), kImage);
}

TEST_F(CoverCases, UnreadableFilesHaveNoCover) {
  testing_support::write_file(dir_ / "text.mp3", "hello");
  testing_support::write_file(dir_ / "text.txt", "hello");
  // Covers a missing file, text under an audio extension, an unsupported extension and a
  // directory. Each must give false and not throw, so callers can ask without checking the path
  // first.
  for (const fs::path& p : {dir_ / "missing.mp3", dir_ / "text.mp3", dir_ / "text.txt", dir_.path()})
    EXPECT_FALSE(tagfiles::has_cover(p, kImage)) << p;
}

}  // namespace
