// Advertising-tag stripping: web addresses, shop and download-site names, encoder
// signatures, purchase records, counters, ratings and other programs' private data leave
// the tag block; the marks DJ software keeps in comments stay.
#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <array>
#include <optional>

#include "tessera/tags/tagfiles.hpp"
#include "tessera/tags/tagfiles_internal.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace tessera::tagfiles {

namespace {

// Fragments whose presence anywhere in a lower-cased text marks it as advertising.
constexpr std::array<std::string_view, 27> kJunkWords = {
    "http",       "www.",    ".com",      ".net",    ".org",      ".ru",     ".io",
    "download",   "ripped",  "promo",     "telegram", "t.me/",    "soundcloud", "beatport",
    "traxsource", "bandcamp", "spotify",  "itunes",  "deezer",    "zippy",   "4shared",
    "vk.com",     "dj-tools", "club music", "free music", "purchased", "exclusive"};

// ID3 frames removed whatever they hold, in the order they are recorded.
constexpr std::array<std::string_view, 25> kJunkId3Frames = {
    "WXXX", "WOAR", "WCOM", "WPUB", "WOAF", "WORS", "WOAS", "WCOP", "WPAY", "TCOP", "TENC", "TSSE", "TOWN",
    "TRSN", "TRSO", "TPRO", "USER", "OWNE", "PRIV", "GEOB", "POPM", "PCNT", "UFID", "MCDI", "USLT"};

// Vorbis comment names (and base names of MP4 items) removed outright.
constexpr std::array<std::string_view, 15> kJunkVorbisKeys = {
    "www",          "url",           "weblink",     "contact",        "license",
    "copyright",    "encoder",       "encoded_by",  "encoded-by",     "encodedby",
    "encodersettings", "purchase_date", "itunes_cddb_1", "ripping tool", "source"};

// MP4 item keys removed outright ("\xC2\xA9" is the copyright sign of the atom names).
const std::array<std::string, 15>& junk_mp4_keys() {
  static const std::array<std::string, 15> keys = {
      "purl", "cprt", "\xC2\xA9too", "\xC2\xA9" "enc", "\xC2\xA9" "cpy", "purd", "xid ", "ownr",
      "apID", "akID", "cnID", "plID", "sfID", "atID", "geID"};
  return keys;
}

// Vorbis names whose text is tested, and name prefixes removed outright.
constexpr std::array<std::string_view, 7> kTestedVorbisNames = {
    "comment", "description", "album", "organization", "publisher", "label", "lyrics"};
// Prefixes catch variants the exact list lacks, such as "encoder_options". "encoded_by" does not
// start with "encoder", so it still needs its exact entry.
constexpr std::array<std::string_view, 4> kJunkVorbisPrefixes = {"www", "url", "weblink", "encoder"};

template <class Array>
bool contains(const Array& array, std::string_view value) {
  // The comparison is exact and case-sensitive. Vorbis names must be lowered before the call,
  // while MP4 keys such as "apID" must keep their case.
  return std::find(array.begin(), array.end(), value) != array.end();
}

// The blank between values keeps the end of one from fusing with the start of the next, yet lets a
// phrase spread over two values match: "free" and "music" give "free music".
std::string join(const TagLib::StringList& values) {
  std::string out;
  for (unsigned i = 0; i < values.size(); ++i) {
    if (i > 0) out += " ";
    out += detail::utf8(values[i]);
  }
  return out;
}

// Edits the tag in memory and leaves saving to the caller. The result lists what went, in order:
// fixed frames, user texts, comments, then album and publisher.
std::vector<std::string> strip_id3(TagLib::ID3v2::Tag& tag) {
  std::vector<std::string> removed;
  for (auto id : kJunkId3Frames) {
    TagLib::ByteVector key(id.data(), static_cast<unsigned>(id.size()));
    // Skipping absent frames keeps the report to what was really there. An id is recorded once,
    // however many frames share it.
    if (tag.frameList(key).isEmpty()) continue;
    removed.emplace_back(id);
    tag.removeFrames(key);
  }
  // The list is copied because removeFrame below changes the tag's own list, which must not happen
  // while it is being walked.
  TagLib::ID3v2::FrameList user_texts = tag.frameList("TXXX");
  for (auto* frame : user_texts) {
    auto* user = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
    if (!user) continue;
    std::string description = detail::utf8(user->description());
    TagLib::StringList values = user->fieldList();
    if (!values.isEmpty()) values.erase(values.begin());  // the description heads the list
    std::string joined = join(values);
    if (detail::looks_junk(description) || detail::looks_junk(joined)) {
      // Recorded before the removal, since removeFrame with true also deletes the frame object.
      removed.push_back("TXXX:" + description);
      tag.removeFrame(frame, true);
    }
  }
  // Copied for the same reason as the user texts above.
  TagLib::ID3v2::FrameList comments = tag.frameList("COMM");
  for (auto* frame : comments) {
    auto* comment = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame);
    if (!comment) continue;
    std::string description = detail::utf8(comment->description());
    std::string joined = detail::utf8(comment->text());
    bool advertising = detail::looks_junk(joined) || detail::looks_junk(description);
    // The DJ exemption looks at the comment's text alone, so "Energy 7" stays even under a
    // description that reads as advertising.
    if (advertising && !detail::is_dj_comment(joined)) {
      // A comment without a description is reported by the first 30 characters of its text, so
      // that the entry still tells which one went.
      removed.push_back("COMM:" + (description.empty() ? base::text::first_code_points(joined, 30) : description));
      tag.removeFrame(frame, true);
    }
  }
  for (std::string_view id : {std::string_view("TALB"), std::string_view("TPUB")}) {
    TagLib::ByteVector key(id.data(), static_cast<unsigned>(id.size()));
    TagLib::ID3v2::FrameList frames = tag.frameList(key);
    if (frames.isEmpty()) continue;
    auto* text_frame = dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(frames.front());
    // The first frame's text decides for all frames with this id. A frame that TagLib holds as
    // another class gives a null cast and stays.
    if (text_frame && detail::looks_junk(join(text_frame->fieldList()))) {
      removed.emplace_back(id);
      tag.removeFrames(key);
    }
  }
  return removed;
}

// Byte strings joined with one blank, undecodable bytes dropped rather than replaced.
std::string join_dropping_invalid(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += " ";
    std::u32string cps;
    std::string_view v = values[i];
    // Decode one sequence at a time so that a real U+FFFD in the text is kept.
    std::size_t pos = 0;
    while (pos < v.size()) {
      std::size_t len = 1;
      unsigned char lead = static_cast<unsigned char>(v[pos]);
      // The lead byte gives the expected length. A stray continuation byte (0x80 to 0xBF) keeps
      // length 1, fails the validity test and is dropped.
      if (lead >= 0xF0) len = 4; else if (lead >= 0xE0) len = 3; else if (lead >= 0xC0) len = 2;
      std::string_view seq = v.substr(pos, len);
      // substr shortens the piece at the end of the text, so the size test rejects a sequence cut
      // off there.
      if (seq.size() == len && base::text::is_valid_utf8(seq)) {
        cps += base::text::to_u32(seq);
        pos += len;
      } else {
        // Only one byte is skipped, so a good character right behind a bad byte survives: "A",
        // 0xC3, "B" gives "AB".
        pos += 1;
      }
    }
    out += base::text::to_utf8(cps);
  }
  return out;
}

// Tries the item as strings, then as byte strings, then as an integer. Anything else gives an
// empty text, in which no advertising fragment can be found.
std::string mp4_text(const TagLib::MP4::Item& item) {
  TagLib::StringList texts = item.toStringList();
  if (!texts.isEmpty()) return join(texts);
  std::vector<std::string> bytes;
  for (const auto& b : item.toByteVectorList()) bytes.emplace_back(b.data(), b.size());
  if (!bytes.empty()) return join_dropping_invalid(bytes);
  if (item.isValid() && item.atomDataType() == TagLib::MP4::TypeInteger) return std::to_string(item.toInt());
  return "";
}

std::vector<std::string> strip_mp4(TagLib::MP4::File& file, TagLib::MP4::Tag& tag) {
  std::vector<std::string> removed;
  // The keys are gathered before the loop, so removing items does not disturb the walk, and the
  // report follows the order of the file.
  std::vector<TagLib::String> keys = detail::mp4_keys_in_file_order(file, tag);
  for (const auto& key : keys) {
    std::string k = detail::utf8(key);
    bool freeform = k.rfind("----", 0) == 0;
    // "----:mean:ENCODER" gives "encoder", the part after the last colon. Other keys keep their
    // case for the exact comparison.
    std::string base = freeform ? base::text::lower(k.substr(k.rfind(':') + 1)) : k;
    // Only the comment, album and lyrics items are judged by their text: a freeform item goes
    // by its name alone, so its value (a label, another program's data) is never read here.
    bool tested = k == "\xC2\xA9" "cmt" || k == "\xC2\xA9" "alb" || k == "\xC2\xA9" "lyr";
    // Only the name part of a freeform key is searched for fragments, so a mean part containing
    // ".com" does not condemn the item.
    bool junk = contains(junk_mp4_keys(), k) || contains(kJunkVorbisKeys, base) ||
                (freeform && detail::looks_junk(base));
    if (!junk && tested) {
      const std::string item_text = mp4_text(tag.item(key));
      junk = detail::looks_junk(item_text) && !detail::is_dj_comment(item_text);
    }
    if (!junk) continue;
    removed.push_back(k);
    tag.removeItem(key);
  }
  return removed;
}

std::vector<std::string> strip_vorbis(TagLib::Ogg::XiphComment& tag) {
  std::vector<std::string> removed;
  // Pairs the stored spelling, needed to look up and remove the field, with the lowered one used
  // for matching and reporting. Collecting them first allows removal inside the loop.
  std::vector<std::pair<TagLib::String, std::string>> names;
  for (const auto& [name, values] : tag.fieldListMap()) names.emplace_back(name, base::text::lower(detail::utf8(name)));
  for (const auto& [stored, name] : names) {
    std::string joined = join(tag.fieldListMap()[stored]);
    // Exact names and prefixes condemn a field whatever it holds: "url_shop" goes because it
    // starts with "url". A tested name such as "label" goes only if its text is advertising and
    // not a DJ mark.
    bool junk = contains(kJunkVorbisKeys, name) ||
                std::any_of(kJunkVorbisPrefixes.begin(), kJunkVorbisPrefixes.end(),
                            [&lowered = name](std::string_view p) { return lowered.rfind(p, 0) == 0; }) ||
                (contains(kTestedVorbisNames, name) && detail::looks_junk(joined) && !detail::is_dj_comment(joined));
    if (!junk) continue;
    removed.push_back(name);
    tag.removeFields(stored);
  }
  return removed;
}

}  // namespace

namespace detail {

// A plain substring search without word boundaries: "Shop.COM" matches ".com" and "exclusively"
// matches "exclusive". Entries of kJunkWords must be lower case, or they could not match the
// lowered text.
bool looks_junk(std::string_view text) {
  std::string lowered = base::text::lower(text);
  return std::any_of(kJunkWords.begin(), kJunkWords.end(),
                     [&](std::string_view w) { return lowered.find(w) != std::string::npos; });
}

bool is_dj_comment(std::string_view text) {
  std::string lowered = base::text::lower(text);
  if (lowered.find("energy") != std::string::npos) return true;
  // Converted to code points so that the cut to three below counts characters, not bytes. "12A -
  // 128" becomes "12a", loses its letter and passes as "12".
  std::u32string head = base::text::to_u32(base::text::strip(lowered));
  if (head.size() > 3) head.resize(3);
  while (!head.empty() && (head.back() == U'a' || head.back() == U'b')) head.pop_back();
  // Without this test a text such as "ab" would count as a DJ mark, because all_of is true for an
  // empty range.
  if (head.empty()) return false;
  // Digits of any script count, as a Unicode-aware digit test does.
  return std::all_of(head.begin(), head.end(), [](char32_t cp) { return base::text::digit_value(cp).has_value(); });
}

}  // namespace detail

std::vector<std::string> strip_junk(const fs::path& path) {
  detail::Opened opened = detail::load(path);
  // A file without a tag block is left untouched. Errors from the load above keep their own
  // message, as it lies outside the try.
  if (opened.block == detail::Block::none) return {};
  std::vector<std::string> removed;
  try {
    detail::check_savable(opened);
    // Stripping adds no tag data, hence the 0 for new bytes. The tag is edited in a freshly loaded
    // copy, not in the object opened above.
    detail::change_through_copy(path, 0, [&](detail::Opened& copy) {
      switch (copy.block) {
        case detail::Block::id3: {
          removed = strip_id3(*copy.id3());
          // The version is chosen after stripping because it depends on what is left: a 2.4 tag
          // that lost its last frame is saved as 2.3.
          copy.save(detail::id3_save_version(copy));
          break;
        }
        case detail::Block::mp4:
          removed = strip_mp4(static_cast<TagLib::MP4::File&>(*copy.file), *copy.mp4());
          copy.save();
          break;
        case detail::Block::vorbis:
        case detail::Block::none:
          removed = strip_vorbis(*copy.xiph());
          copy.save();
          break;
      }
    });
  } catch (...) {
    detail::rethrow_as_tag_error("Nettoyage impossible : ");
  }
  return removed;
}

}  // namespace tessera::tagfiles
