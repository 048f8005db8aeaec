// Cover embedding: one front cover replacing every picture of a file, and the test of
// whether a file carries a cover or one exact image.
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4tag.h>
#include <taglib/xiphcomment.h>

#include <algorithm>

#include "tessera/tags/tagfiles.hpp"
#include "tessera/tags/tagfiles_internal.hpp"

namespace fs = std::filesystem;

namespace tessera::tagfiles {

namespace {

constexpr std::string_view kMime = "image/jpeg";
constexpr std::string_view kDescription = "Cover";
const TagLib::String kCoverItem("covr");

TagLib::ByteVector bytes_of(std::string_view s) {
  return TagLib::ByteVector(s.data(), static_cast<unsigned>(s.size()));
}

// Returns a raw pointer that the caller must hand to addPicture, which takes ownership. The JPEG
// is not decoded here, so width, height, depth and colour count stay at zero whatever the image
// is.
TagLib::FLAC::Picture* flac_picture(std::string_view jpeg) {
  auto* picture = new TagLib::FLAC::Picture();
  picture->setType(TagLib::FLAC::Picture::FrontCover);
  picture->setMimeType(TagLib::String(std::string(kMime)));
  picture->setDescription(TagLib::String(std::string(kDescription)));
  picture->setWidth(0);
  picture->setHeight(0);
  picture->setColorDepth(0);
  picture->setNumColors(0);
  picture->setData(bytes_of(jpeg));
  return picture;
}

// Existing picture frames of every type go first, since addFrame adds beside them and the check
// after the save accepts exactly one picture. The tag owns the new frame once it is added.
void cover_id3(TagLib::ID3v2::Tag& tag, std::string_view jpeg) {
  tag.removeFrames("APIC");
  auto* frame = new TagLib::ID3v2::AttachedPictureFrame();
  frame->setTextEncoding(TagLib::String::Latin1);
  frame->setMimeType(TagLib::String(std::string(kMime)));
  frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
  frame->setDescription(TagLib::String(std::string(kDescription)));
  frame->setPicture(bytes_of(jpeg));
  tag.addFrame(frame);
}

// Setting the item replaces the whole cover list, so earlier covers need no separate removal.
void cover_mp4(TagLib::MP4::Tag& tag, std::string_view jpeg) {
  TagLib::MP4::CoverArtList covers;
  covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::JPEG, bytes_of(jpeg)));
  tag.setItem(kCoverItem, TagLib::MP4::Item(covers));
}

// The picture data a file carries, by kind of tag block.
std::vector<std::string> pictures(const detail::Opened& opened) {
  std::vector<std::string> out;
  // Copied with an explicit length, because image data contains zero bytes that would end a plain
  // C string.
  auto add = [&](const TagLib::ByteVector& data) { out.emplace_back(data.data(), data.size()); };
  if (auto* id3 = opened.id3()) {
    for (auto* frame : id3->frameList("APIC"))
      if (auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame)) add(picture->picture());
  } else if (auto* mp4 = opened.mp4()) {
    if (mp4->contains(kCoverItem))
      for (const auto& cover : mp4->item(kCoverItem).toCoverArtList()) add(cover.data());
  } else if (auto* flac = opened.flac()) {
    for (auto* picture : flac->pictureList()) add(picture->data());
  } else if (auto* xiph = opened.xiph()) {
    // Decoded from the comment's picture blocks, so an exact image can be recognised.
    for (auto* picture : xiph->pictureList()) add(picture->data());
  }
  return out;
}

}  // namespace

// Works in two stages: the original is opened read-only and tested for whether it can be saved,
// then the cover is written to a copy and read back. Failures of the test, the save or the
// read-back come out as a TagError starting "Pochette impossible".
void write_cover(const fs::path& path, std::string_view jpeg) {
  {
    // The inner scope closes this handle before the copy is made, so the original is not held open
    // during the save.
    detail::Opened original = detail::load(path);  // its TagError passes through unchanged
    try {
      detail::check_savable(original);
    } catch (...) {
      detail::rethrow_as_tag_error("Pochette impossible : ");
    }
  }
  try {
    // The image size is the expected growth: with the 16 MiB margin, a 5 MiB file given a 1 MiB
    // cover may reach 22 MiB before the save is abandoned.
    detail::change_through_copy(
        path, jpeg.size(),
        [&](detail::Opened& copy) {
          // Gives an untagged file the block its format uses; the last branch relies on this, as
          // it uses the Xiph comment without a null test.
          copy.ensure_block();
          if (auto* id3 = copy.id3()) {
            cover_id3(*id3, jpeg);
            copy.save(detail::id3_save_version(copy));
          } else if (auto* mp4 = copy.mp4()) {
            cover_mp4(*mp4, jpeg);
            copy.save();
          } else if (auto* flac = copy.flac()) {
            flac->removePictures();
            flac->addPicture(flac_picture(jpeg));
            copy.save();
          } else {
            TagLib::Ogg::XiphComment* xiph = copy.xiph();
            xiph->removeAllPictures();
            // The field is cleared by name as well, so no stored picture entry stays beside the
            // new one.
            xiph->removeFields("METADATA_BLOCK_PICTURE");
            xiph->addPicture(flac_picture(jpeg));
            copy.save();
          }
        },
        [&](detail::Opened& reread) {
          // Exactly one picture with the same bytes must come back; a second one or a single
          // changed byte makes the save fail.
          std::vector<std::string> now = pictures(reread);
          if (now.size() != 1 || now.front() != jpeg)
            throw std::runtime_error("la pochette ne se relit pas telle qu'écrite");
        });
  } catch (...) {
    detail::rethrow_as_tag_error("Pochette impossible : ");
  }
}

// Without an image, any non-empty picture counts. With one, a picture must match it byte for byte,
// so the same artwork encoded again does not. A file that cannot be opened gives false, just like
// a file without a cover.
bool has_cover(const fs::path& path, std::optional<std::string_view> jpeg) {
  std::optional<detail::Opened> opened;
  try {
    opened.emplace(detail::load(path));
  } catch (const TagError&) {
    return false;
  }
  if (opened->block == detail::Block::none) return false;
  std::vector<std::string> found = pictures(*opened);
  if (!jpeg) return std::any_of(found.begin(), found.end(), [](const std::string& p) { return !p.empty(); });
  return std::any_of(found.begin(), found.end(), [&](const std::string& p) { return p == *jpeg; });
}

}  // namespace tessera::tagfiles
