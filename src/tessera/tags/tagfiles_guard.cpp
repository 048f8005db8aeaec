// What stands between TagLib and a damaged file before and during a save: the stream that
// bounds how far a save may grow the file, and the structural checks that refuse files
// TagLib would rewrite wrongly (chunk-offset tables larger than their atom, RIFF or FORM
// sizes that do not match the file).
#include <unistd.h>

#include <taglib/mp4atom.h>
#include <taglib/mp4file.h>
#include <taglib/tfilestream.h>

#include <stdexcept>
#include <string>

#include "tessera/tags/tagfiles_internal.hpp"

namespace tessera::tagfiles::detail {

namespace {

// MP4 chunk-offset tables: a full-box header (size, type, version and flags), a 32-bit
// entry count, then the entries, 4 bytes each in "stco", 8 in "co64".
constexpr long kOffsetTableCountAt = 12;
constexpr long kOffsetTableEntriesAt = 16;
constexpr long long kStcoEntry = 4;
constexpr long long kCo64Entry = 8;

// RIFF (little-endian) and AIFF's FORM (big-endian) open with an id and the size of what
// follows the first 8 bytes; a chunk of odd size is followed by one pad byte.
constexpr unsigned kContainerHeader = 8;

}  // namespace

GuardedStream::GuardedStream(int fd, std::string name, bool read_only) : name_(std::move(name)) {
  inner_ = std::make_unique<TagLib::FileStream>(fd, read_only);
  // The stream closes the descriptor only when it could take it over.
  if (!inner_->isOpen()) ::close(fd);
}

GuardedStream::~GuardedStream() = default;

void GuardedStream::allow(long long new_length) {
  if (limit_ >= 0 && new_length > limit_)
    throw std::runtime_error("la copie temporaire grossit au-delà de la taille attendue (" +
                             std::to_string(limit_) + " octets) : enregistrement abandonné");
}

TagLib::FileName GuardedStream::name() const { return name_.c_str(); }
TagLib::ByteVector GuardedStream::readBlock(unsigned long length) { return inner_->readBlock(length); }

void GuardedStream::writeBlock(const TagLib::ByteVector& data) {
  long long end = static_cast<long long>(inner_->tell()) + data.size();
  if (end > inner_->length()) allow(end);
  inner_->writeBlock(data);
}

void GuardedStream::insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) {
  long long grown = static_cast<long long>(data.size()) - static_cast<long long>(replace);
  if (grown > 0) allow(static_cast<long long>(inner_->length()) + grown);
  inner_->insert(data, start, replace);
}

void GuardedStream::removeBlock(unsigned long start, unsigned long length) { inner_->removeBlock(start, length); }
bool GuardedStream::readOnly() const { return inner_->readOnly(); }
bool GuardedStream::isOpen() const { return inner_->isOpen(); }
void GuardedStream::seek(long offset, Position p) { inner_->seek(offset, p); }
void GuardedStream::clear() { inner_->clear(); }
long GuardedStream::tell() const { return inner_->tell(); }
long GuardedStream::length() { return inner_->length(); }

void GuardedStream::truncate(long length) {
  if (length > inner_->length()) allow(length);
  inner_->truncate(length);
}

namespace {

// TagLib rewrites every entry an offset table claims when a save moves the audio; a count
// the atom cannot hold makes it write count x entry bytes past the atom.
void check_offset_tables(TagLib::MP4::File& file) {
  TagLib::MP4::Atoms atoms(&file);
  TagLib::MP4::Atom* moov = atoms.find("moov");
  if (!moov) return;
  for (auto [type, entry] : {std::pair{"stco", kStcoEntry}, std::pair{"co64", kCo64Entry}}) {
    for (TagLib::MP4::Atom* atom : moov->findall(type, true)) {
      long long count = -1;
      if (atom->length >= kOffsetTableEntriesAt) {
        file.seek(atom->offset + kOffsetTableCountAt);
        TagLib::ByteVector bytes = file.readBlock(4);
        if (bytes.size() == 4) count = bytes.toUInt(0U, true);
      }
      if (count < 0 || kOffsetTableEntriesAt + count * entry > atom->length)
        throw std::runtime_error(std::string("table « ") + type + " » du fichier MP4 incohérente (" +
                                 std::to_string(count < 0 ? 0 : count) + " entrées annoncées dans " +
                                 std::to_string(atom->length) + " octets) : fichier endommagé");
    }
  }
}

// A cut-off download or a streamed WAV (sizes 0xFFFFFFFF) has a container size that does
// not match the file; TagLib would write its tag where most readers no longer find the audio.
void check_container_size(TagLib::File& file, bool little_endian, const char* what) {
  file.seek(0);
  TagLib::ByteVector head = file.readBlock(kContainerHeader);
  long long length = file.length();
  long long declared = -1;
  if (head.size() == kContainerHeader) declared = head.toUInt(4U, !little_endian);
  long long expected = declared + kContainerHeader;
  bool agrees = declared >= 0 && (length == expected || (declared % 2 == 1 && length == expected + 1));
  if (!agrees)
    throw std::runtime_error(std::string("taille ") + what + " (" + std::to_string(declared < 0 ? 0 : declared) +
                             " octets) en désaccord avec le fichier (" + std::to_string(length) +
                             " octets) : téléchargement incomplet ou fichier diffusé en flux");
}

}  // namespace

void check_savable(const Opened& opened) {
  switch (opened.format) {
    case Format::mp4:
      check_offset_tables(static_cast<TagLib::MP4::File&>(*opened.file));
      break;
    case Format::wav:
      check_container_size(*opened.file, true, "RIFF");
      break;
    case Format::aiff:
      check_container_size(*opened.file, false, "FORM");
      break;
    default:
      break;
  }
}

}  // namespace tessera::tagfiles::detail
