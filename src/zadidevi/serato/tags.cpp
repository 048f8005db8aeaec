/*
 * Reads and writes Serato's cue, loop and beat-grid payloads in the tags of audio files through
 * TagLib. The file suffix picks a container, and key_of turns container and payload kind into a
 * field name; stored and set_stored use that name on an ID3, Xiph or MP4 tag, so the rest handles
 * plain byte strings. read_tags decodes those strings into one record, letting the older cue table
 * override Markers2 in ID3 files. write_tags reads the existing tags, encodes all payloads, then
 * edits a copy of the file and compares what a second opening yields.
 */
#include "zadidevi/serato/tags.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include <taglib/aifffile.h>
#include <taglib/flacfile.h>
#include <taglib/generalencapsulatedobjectframe.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include "base/copy_save.hpp"
#include "zadidevi/audiofile.hpp"
#include "zadidevi/offsets.hpp"

namespace fs = std::filesystem;

namespace zadidevi::serato {

namespace {

constexpr std::string_view kGeobMime = "application/octet-stream";

enum class Container { mpeg, aiff, wav, flac, mp4, ogg };
// The payload kinds a file can hold. Markers2 and Markers_ overlap in their cues and loops, which
// is why merge_v1 has to reconcile them.
enum class Carrier { markers2, markers1, beatgrid };

// Compares exactly, so the suffix must be lower case and include its dot, as serato_suffix returns
// it. For an unknown suffix read_tags returns an empty record, while write_tags throws.
std::optional<Container> container_of(std::string_view suffix) {
  if (suffix == ".mp3") return Container::mpeg;
  if (suffix == ".aif" || suffix == ".aiff") return Container::aiff;
  if (suffix == ".wav") return Container::wav;
  if (suffix == ".flac") return Container::flac;
  if (suffix == ".m4a" || suffix == ".mp4") return Container::mp4;
  if (suffix == ".ogg") return Container::ogg;
  return std::nullopt;
}

const char* kind_name(Container c) {
  switch (c) {
    case Container::mpeg:
      return "MPEG audio";
    case Container::aiff:
      return "AIFF";
    case Container::wav:
      return "WAV";
    case Container::flac:
      return "FLAC";
    case Container::mp4:
      return "MP4";
    case Container::ogg:
      return "Ogg Vorbis";
  }
  return "audio";
}

TagLib::String utf8_string(std::string_view s) { return TagLib::String(std::string(s), TagLib::String::UTF8); }
// The size is passed explicitly because binary payloads contain zero bytes, at which a plain C
// string would end.
std::string bytes_of(const TagLib::ByteVector& v) { return std::string(v.data(), v.size()); }

// One audio file opened as the container of its suffix.
struct Opened {
  // The accessors below cast `file` to the class that `container` names without a runtime check,
  // so the two must stay in step; the constructor sets both from the same value.
  Container container;
  std::unique_ptr<TagLib::File> file;

  // The suffix alone decides the TagLib class; the content is not probed. The `false` skips
  // reading audio properties such as length and bitrate, which nothing here uses.
  Opened(const fs::path& path, Container kind) : container(kind) {
    const char* name = path.c_str();
    switch (kind) {
      case Container::mpeg:
        file = std::make_unique<TagLib::MPEG::File>(name, false);
        break;
      case Container::aiff:
        file = std::make_unique<TagLib::RIFF::AIFF::File>(name, false);
        break;
      case Container::wav:
        file = std::make_unique<TagLib::RIFF::WAV::File>(name, false);
        break;
      case Container::flac:
        file = std::make_unique<TagLib::FLAC::File>(name, false);
        break;
      case Container::mp4:
        file = std::make_unique<TagLib::MP4::File>(name, false);
        break;
      case Container::ogg:
        file = std::make_unique<TagLib::Ogg::Vorbis::File>(name, false);
        break;
    }
    if (!file->isOpen() || !file->isValid())
      throw AudioFileError("cannot read " + path.string() + " as " + kind_name(kind) + " audio");
  }

  // read_tags asks this first, so a file without a tag is left early, before id3() or xiph() can
  // make an empty one in memory.
  bool has_tag() const {
    switch (container) {
      case Container::mpeg:
        return static_cast<TagLib::MPEG::File&>(*file).hasID3v2Tag();
      case Container::aiff:
        return static_cast<TagLib::RIFF::AIFF::File&>(*file).hasID3v2Tag();
      case Container::wav:
        return static_cast<TagLib::RIFF::WAV::File&>(*file).hasID3v2Tag();
      case Container::flac:
        return static_cast<TagLib::FLAC::File&>(*file).hasXiphComment();
      case Container::mp4:
        return static_cast<TagLib::MP4::File&>(*file).hasMP4Tag();
      case Container::ogg:
        return static_cast<TagLib::Ogg::Vorbis::File&>(*file).tag() != nullptr;
    }
    return false;
  }

  // The ID3 tag (made when missing), for the ID3 containers.
  TagLib::ID3v2::Tag* id3() const {
    switch (container) {
      case Container::mpeg:
        return static_cast<TagLib::MPEG::File&>(*file).ID3v2Tag(true);
      case Container::aiff:
        return static_cast<TagLib::RIFF::AIFF::File&>(*file).tag();
      case Container::wav:
        return static_cast<TagLib::RIFF::WAV::File&>(*file).ID3v2Tag();
      // Null means "not an ID3 container". stored, set_stored and read_tags rely on that to choose
      // their branch, as they do with xiph() and mp4().
      default:
        return nullptr;
    }
  }
  TagLib::Ogg::XiphComment* xiph() const {
    // `true` makes the comment block when a FLAC file has none, so set_stored has a place to write
    // its fields.
    if (container == Container::flac) return static_cast<TagLib::FLAC::File&>(*file).xiphComment(true);
    if (container == Container::ogg) return static_cast<TagLib::Ogg::Vorbis::File&>(*file).tag();
    return nullptr;
  }
  TagLib::MP4::Tag* mp4() const {
    return container == Container::mp4 ? static_cast<TagLib::MP4::File&>(*file).tag() : nullptr;
  }
};

// Returns the first GEOB frame whose description matches exactly, case included, or null. The
// frame still belongs to the tag, so the pointer is dead once the frame is removed.
TagLib::ID3v2::GeneralEncapsulatedObjectFrame* find_geob(TagLib::ID3v2::Tag& tag, std::string_view description) {
  const TagLib::String wanted = utf8_string(description);
  for (TagLib::ID3v2::Frame* frame : tag.frameList("GEOB")) {
    auto* geob = dynamic_cast<TagLib::ID3v2::GeneralEncapsulatedObjectFrame*>(frame);
    if (geob && geob->description() == wanted) return geob;
  }
  return nullptr;
}

// Searches from the start after each removal, because removing a frame changes the list being
// walked. The `true` also deletes the frame object. Duplicates of the description all go.
void remove_geobs(TagLib::ID3v2::Tag& tag, std::string_view description) {
  while (auto* geob = find_geob(tag, description)) tag.removeFrame(geob, true);
}

// Every GEOB frame of that description replaced by one frame holding `data`.
void geob(TagLib::ID3v2::Tag& tag, std::string_view description, const std::string& data) {
  remove_geobs(tag, description);
  auto* frame = new TagLib::ID3v2::GeneralEncapsulatedObjectFrame();
  frame->setTextEncoding(TagLib::String::Latin1);
  frame->setMimeType(TagLib::String(std::string(kGeobMime)));
  frame->setFileName(TagLib::String());
  frame->setDescription(utf8_string(description));
  frame->setObject(TagLib::ByteVector(data.data(), static_cast<unsigned int>(data.size())));
  // The tag takes ownership of the frame here, so it must not be deleted by hand.
  tag.addFrame(frame);
}

std::optional<std::string> first_vorbis(const TagLib::Ogg::XiphComment& xiph, std::string_view field) {
  // Field names are matched without regard to case: TagLib keeps them upper-cased.
  const auto& map = xiph.fieldListMap();
  // A field may have several values; the first is used, as UTF-8.
  auto it = map.find(utf8_string(field).upper());
  if (it == map.end() || it->second.isEmpty()) return std::nullopt;
  return it->second.front().to8Bit(true);
}

std::optional<std::string> first_freeform(const TagLib::MP4::Tag& tag, std::string_view key) {
  const TagLib::String k = utf8_string(key);
  if (!tag.contains(k)) return std::nullopt;
  const TagLib::MP4::Item item = tag.item(k);
  // Text values are tried first; an atom whose data yields no text list falls back to its first
  // raw byte value.
  const TagLib::StringList texts = item.toStringList();
  if (!texts.isEmpty()) return texts.front().to8Bit(true);
  const TagLib::ByteVectorList raw = item.toByteVectorList();
  if (!raw.isEmpty()) return bytes_of(raw.front());
  return std::nullopt;
}

std::string_view id3_name(Carrier carrier) {
  switch (carrier) {
    case Carrier::markers2:
      return kMarkers2Name;
    case Carrier::markers1:
      return kMarkers1Name;
    case Carrier::beatgrid:
      return kBeatGridName;
  }
  return {};
}

// Where a payload lives in a container; nothing for a container that does not carry it.
std::optional<std::string_view> key_of(Container c, Carrier carrier) {
  switch (c) {
    case Container::mpeg:
    case Container::aiff:
    case Container::wav:
      return id3_name(carrier);
    case Container::flac:
      // FLAC has a name for Markers2 and BeatGrid but none for Markers_, so stored reports that
      // payload as absent without looking into the tag.
      if (carrier == Carrier::markers2) return FLAC_MARKERS2;
      if (carrier == Carrier::beatgrid) return FLAC_BEATGRID;
      return std::nullopt;
    case Container::mp4:
      if (carrier == Carrier::markers2) return MP4_MARKERS2;
      if (carrier == Carrier::markers1) return MP4_MARKERS1;
      return MP4_BEATGRID;
    case Container::ogg:
      if (carrier == Carrier::markers2) return OGG_MARKERS2;
      if (carrier == Carrier::markers1) return OGG_MARKERS1;
      return std::nullopt;
  }
  return std::nullopt;
}

// The stored bytes of one payload, or nothing when the file holds none.
std::optional<std::string> stored(const Opened& opened, Carrier carrier) {
  auto key = key_of(opened.container, carrier);
  if (!key) return std::nullopt;
  if (TagLib::ID3v2::Tag* tag = opened.id3()) {
    auto* frame = find_geob(*tag, *key);
    if (!frame) return std::nullopt;
    return bytes_of(frame->object());
  }
  if (TagLib::Ogg::XiphComment* xiph = opened.xiph()) return first_vorbis(*xiph, *key);
  if (TagLib::MP4::Tag* mp4 = opened.mp4()) return first_freeform(*mp4, *key);
  return std::nullopt;
}

// Replaces the payload when `value` is set and removes it when it is nullopt. The change stays in
// memory until save runs.
void set_stored(Opened& opened, Carrier carrier, const std::optional<std::string>& value) {
  // Dereferenced without a test: the pair must be one for which key_of has a name. The lists built
  // in write_tags keep to this; FLAC gets no Markers_ entry and Ogg no BeatGrid entry.
  const std::string_view key = *key_of(opened.container, carrier);
  if (TagLib::ID3v2::Tag* tag = opened.id3()) {
    if (value)
      geob(*tag, key, *value);
    else
      remove_geobs(*tag, key);
  } else if (TagLib::Ogg::XiphComment* xiph = opened.xiph()) {
    // The `true` passed to addField replaces earlier values of the field instead of adding
    // another. Latin1 is enough because the values for these containers are base64 text.
    const TagLib::String name = utf8_string(key);
    if (value)
      xiph->addField(name, TagLib::String(*value, TagLib::String::Latin1), true);
    else if (xiph->contains(name))
      xiph->removeFields(name);
  } else if (TagLib::MP4::Tag* mp4 = opened.mp4()) {
    const TagLib::String name = utf8_string(key);
    if (value)
      mp4->setItem(name, TagLib::MP4::Item(TagLib::StringList(TagLib::String(*value, TagLib::String::Latin1))));
    else if (mp4->contains(name))
      mp4->removeItem(name);
  }
}

// For MPEG files only, as the cast requires. write_tags calls it before any frame is set, so the
// answer describes the tag as found in the file.
int id3_major(const Opened& opened) {
  auto& mpeg = static_cast<TagLib::MPEG::File&>(*opened.file);
  if (!mpeg.hasID3v2Tag()) return 4;  // a new tag counts as 2.4
  return static_cast<int>(mpeg.ID3v2Tag()->header()->majorVersion());
}

// `major` matters for MPEG alone: 4 saves as ID3v2.4, and a lower number such as 3 saves as
// ID3v2.3, so a 2.3 tag is not upgraded. StripNone leaves other tag types in place, and
// DoNotDuplicate stops TagLib from copying values between ID3v1 and ID3v2.
void save(Opened& opened, int major) {
  bool ok = false;
  switch (opened.container) {
    case Container::mpeg:
      ok = static_cast<TagLib::MPEG::File&>(*opened.file)
               .save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone,
                     major >= 4 ? TagLib::ID3v2::v4 : TagLib::ID3v2::v3, TagLib::File::DoNotDuplicate);
      break;
    default:
      ok = opened.file->save();
      break;
  }
  if (!ok) throw AudioFileError("the tag library could not save the file");
}

std::string text_of_hash_frame(TagLib::ID3v2::Tag& tag) {
  for (TagLib::ID3v2::Frame* frame : tag.frameList("TXXX")) {
    auto* txxx = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
    if (txxx && txxx->description() == utf8_string(audiofile::AUDIO_HASH)) {
      // TagLib puts the description of a TXXX frame at index 0 of the list and the value at index
      // 1. A frame without a value gives an empty string, as does a tag without the frame.
      TagLib::StringList fields = txxx->fieldList();
      return fields.size() > 1 ? fields[1].to8Bit(true) : "";
    }
  }
  return "";
}

}  // namespace

// Gives the last extension in lower case with its dot: "Track.MP3" becomes ".mp3". A name without
// a dot, with its last dot at the start (".mp3") or at the end ("song.") gives an empty string.
// Only ASCII letters are folded, independent of the locale.
std::string serato_suffix(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  std::string suffix = name.substr(dot);
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return suffix;
}

// Lays the older table over the Markers2 record. For cues the table decides slots 0 to 4
// completely. With Markers2 cues 0 "Intro", 1 and 6, and a table holding just cue 0, the result is
// cue 0 at the table's position, still named "Intro", and cue 6; cue 1 is gone.
void merge_v1(Markers2& markers, std::pair<std::vector<SeratoCue>, std::vector<SeratoLoop>> v1) {
  auto& [v1_cues, v1_loops] = v1;
  std::map<std::int64_t, SeratoCue> cues;
  // Keying by index sorts the result and leaves one cue per slot; of several with the same index
  // the last stays.
  for (const SeratoCue& cue : markers.cues) cues[cue.index] = cue;
  for (std::int64_t slot = 0; slot < V1_CUES; ++slot) cues.erase(slot);
  for (SeratoCue& cue : v1_cues) {
    // Looks in markers.cues and not in the map, whose first slots were just erased. The vector may
    // therefore be cleared only after this loop.
    auto named = std::find_if(markers.cues.begin(), markers.cues.end(),
                              [&](const SeratoCue& c) { return c.index == cue.index; });
    cue.name = named == markers.cues.end() ? "" : named->name;
    cues[cue.index] = cue;
  }
  markers.cues.clear();
  for (auto& [index, cue] : cues) markers.cues.push_back(std::move(cue));

  // Loops follow a softer rule than cues: no slot is erased first, so a Markers2 loop missing from
  // the table survives. Where both hold a slot, positions and lock come from the table, name and
  // colour from Markers2.
  std::map<std::int64_t, SeratoLoop> loops;
  for (const SeratoLoop& loop : markers.loops) loops[loop.index] = loop;
  for (SeratoLoop& loop : v1_loops) {
    auto it = loops.find(loop.index);
    if (it != loops.end()) {
      loop.name = it->second.name;
      loop.colour = it->second.colour;
    } else {
      loop.name.clear();
    }
    loops[loop.index] = loop;
  }
  markers.loops.clear();
  for (auto& [index, loop] : loops) markers.loops.push_back(std::move(loop));
}

// Returns a default record for an unsupported suffix or a file without a tag. A file that cannot
// be opened throws AudioFileError from the Opened constructor, outside the try block below.
SeratoTrackTags read_tags(const fs::path& path) {
  SeratoTrackTags tags;
  const std::string suffix = serato_suffix(path);
  auto container = container_of(suffix);
  if (!container) return tags;
  const Opened opened(path, *container);
  if (!opened.has_tag()) return tags;
  try {
    if (auto m2 = stored(opened, Carrier::markers2)) {
      // The Ogg field is base64 of the bare payload, without the prefix and name that the FLAC and
      // MP4 text carries, so it is parsed directly.
      if (*container == Container::ogg) {
        tags.markers = parse_markers2_payload(b64decode_lenient(*m2));
        drop_empty_slots(tags.markers);
      } else if (opened.id3()) {
        tags.markers = decode_markers2_id3(*m2);
      } else {
        tags.markers = decode_markers2_b64(*m2);
      }
      tags.found = true;
    }
    // Markers_ is read from ID3 tags only; the MP4 atom is written, never read.
    if (opened.id3()) {
      if (auto m1 = stored(opened, Carrier::markers1)) {
        merge_v1(tags.markers, decode_markers1_id3(*m1));
        tags.found = true;
      }
    }
    if (*container != Container::ogg) {
      if (auto grid = stored(opened, Carrier::beatgrid)) {
        // ID3 frames hold the grid as raw bytes, while FLAC and MP4 hold the wrapped text form.
        tags.grid = opened.id3() ? decode_beatgrid(*grid) : decode_beatgrid_b64(*grid);
        tags.found = true;
      }
    }
  } catch (const InvalidValue& e) {
    // Turns faults such as undecodable base64 into SeratoFormatError, the type write_tags catches
    // when it looks for entries to carry over.
    throw SeratoFormatError(std::string("unreadable Serato tags: ") + e.what());
  }
  return tags;
}

// `markers` is changed for the caller too: when its `other` list is empty, it receives the entries
// found in the file.
void write_tags(const fs::path& path, Markers2& markers, const std::vector<GridMarker>& grid) {
  const std::string suffix = serato_suffix(path);
  auto container = container_of(suffix);
  if (!container) throw InvalidValue("Serato tags are not supported for " + suffix + " files");

  if (*container == Container::mpeg) {
    // TagLib takes any bytes for MPEG audio; a file without a frame gets no tag from us.
    try {
      // Called for its exception alone; the result is dropped.
      offsets::first_frame(path);
    } catch (const offsets::HeaderNotFound& e) {
      throw AudioFileError("cannot read " + path.string() + " as MPEG audio: " + e.what());
    }
  }
  try {
    SeratoTrackTags existing = read_tags(path);
    // Entries of other names would be lost when Markers2 is replaced, so they are taken from the
    // file. A list the caller supplies wins as a whole; the two are not mixed.
    if (markers.other.empty()) markers.other = std::move(existing.markers.other);
  } catch (const SeratoFormatError&) {
    // Undecodable Serato data is replaced below; there is nothing to carry over from it.
  }

  // Every payload is encoded before the file is copied, so an encoder's refusal touches nothing.
  std::vector<std::pair<Carrier, std::optional<std::string>>> writes;
  // Each pair names a payload and its new bytes, with nullopt meaning removal. An empty grid thus
  // deletes a stored BeatGrid instead of leaving one that no longer matches.
  switch (*container) {
    case Container::mpeg:
    case Container::aiff:
    case Container::wav:
      writes.emplace_back(Carrier::markers2, encode_markers2_id3(markers));
      writes.emplace_back(Carrier::markers1, encode_markers1_id3(markers));
      writes.emplace_back(Carrier::beatgrid,
                          grid.empty() ? std::nullopt : std::optional<std::string>(encode_beatgrid(grid)));
      break;
    case Container::flac:
      writes.emplace_back(Carrier::markers2, encode_markers2_b64(markers));
      writes.emplace_back(Carrier::beatgrid,
                          grid.empty() ? std::nullopt : std::optional<std::string>(encode_beatgrid_b64(grid)));
      break;
    case Container::mp4:
      writes.emplace_back(Carrier::markers2, encode_markers2_b64(markers));
      writes.emplace_back(Carrier::markers1, encode_markers1_mp4(markers));
      writes.emplace_back(Carrier::beatgrid,
                          grid.empty() ? std::nullopt : std::optional<std::string>(encode_beatgrid_b64(grid)));
      break;
    case Container::ogg:
      writes.emplace_back(Carrier::markers2, b64encode_serato(dump_markers2_payload(markers), true));
      // Left in place, Serato's older field would hold the cues of before beside the new
      // ones; its form is not rewritten here, and Serato makes it again from Markers2.
      writes.emplace_back(Carrier::markers1, std::nullopt);
      break;
  }

  // The first callback edits the copy and the second checks it; both report failure by throwing.
  base::fsutil::save_through_copy(
      path,
      [&](const fs::path& copy) {
        // Local to this callback, so the file is closed before the check opens it again and
        // compares what is on disk, not what is in memory.
        Opened opened(copy, *container);
        const int major = *container == Container::mpeg ? id3_major(opened) : 4;
        for (const auto& [carrier, value] : writes) set_stored(opened, carrier, value);
        // Added before save so that the hash frame is written along with the payloads in a single
        // pass.
        if (*container == Container::mpeg) audiofile::add_audio_hash(*opened.id3(), copy);
        save(opened, major);
      },
      [&](const fs::path& copy) {
        // The copy replaces the user's file only when it reads back as written.
        const Opened reread(copy, *container);
        // Comparing optionals covers removals as well: for a nullopt entry, stored must find
        // nothing.
        for (const auto& [carrier, value] : writes)
          if (stored(reread, carrier) != value)
            throw AudioFileError("the Serato tags did not read back as written in " + path.filename().string());
        // The hash frame was taken from the copy before its save: the audio must be the same after.
        if (*container == Container::mpeg && text_of_hash_frame(*reread.id3()) != audiofile::audio_sha256(copy))
          throw AudioFileError("the audio of " + path.filename().string() + " changed while its tags were written");
      });
}

}  // namespace zadidevi::serato
