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

#include <algorithm>
#include <cctype>
#include <cstdint>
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

// Each row is one whole tag text handed to `looks_junk`, which answers for the text as a whole.
// The true rows mix upper and lower case (`Shop.COM`, `archive.Org`), so matching must ignore
// case. The false rows guard the edges of the fragments: an empty text is not junk, and a fragment
// counts with its dot or blank, so `ClubMusic` passes while `Club Music Pool` does not.
TEST(JunkTests, AdvertisingText) {
  struct Case {
    const char* text;
    bool junk;
  };
  // Each row holds one word of the list alone, as tags carry it.
  const Case cases[] = {
      {"https://x", true},
      {"Visit WWW.Shop.example", true},
      {"Mixed by Shop.COM", true},
      {"DJsounds.NET", true},
      {"archive.Org", true},
      {"muzon.RU", true},
      {"tracks.IO", true},
      {"DOWNLOADED from a blog", true},
      {"Ripped by someone", true},
      {"Promo2023", true},
      {"Telegram @canal", true},
      {"t.me/channel", true},
      {"via SoundCloud", true},
      {"Buy on Beatport", true},
      {"Traxsource Top 100", true},
      {"Bandcamp Friday", true},
      {"Spotify playlist", true},
      {"iTunes Plus", true},
      {"Deezer Flow", true},
      {"Zippyshare", true},
      {"4Shared mirror", true},
      {"vk.com/page", true},
      {"DJ-Tools pool", true},
      {"Club Music Pool", true},
      {"Free Music Archive", true},
      {"PURCHASED at store", true},
      {"EXCLUSIVE edit", true},
      {"Great tune", false},
      {"", false},
      {"Deep House", false},
      {"comet", false},       // "com" without its dot
      {"Radio Edit", false},  // "io" without its dot
      {"ClubMusic", false},   // the blank belongs to the word
      {"Free Mix", false},
      {"Promotion", true},    // a fragment anywhere, word boundaries or not
  };
  // The text is streamed into the failure message because the loop has no trace; without it a
  // failing row could not be told from the others.
  for (const auto& c : cases) EXPECT_EQ(tagfiles::detail::looks_junk(c.text), c.junk) << c.text;
}

// A text is a DJ mark in one of two ways: it holds "energy" in either case, at the start or
// further in, or its beginning reads as a key or number. The second way trims the outer blanks,
// keeps three characters, drops the a's and b's at their end, and asks that digits remain.
TEST(JunkTests, DjComment) {
  struct Case {
    const char* text;
    bool dj;
  };
  // Traced: `12A promo` is cut to `12A`, then to `12`, and passes; `8A promo` is cut to `8A` and a
  // blank, the blank shields the A, and it fails. `2bb` leaves `2`, while `ab` leaves nothing and
  // fails. The row with U+0663 shows that a digit outside ASCII counts, and that the cut is made
  // in characters: that digit takes two bytes in UTF-8, so a cut at three bytes would lose the A.
  const Case cases[] = {
      {"8A", true},          {"12b", true},        {"11A 128", true}, {"6", true},         {"123", true},
      {"2bb", true},         {"ENERGY level", true}, {"free music energy 7", true}, {"12A promo", true},
      {"  8A  ", true},      {"8A promo", false},  {"Key 8A", false},  {"A8", false},       {"", false},
      {"ab", false},         {"   ", false},
      // Only the first three characters are judged: a key and a tempo, not a number of bars.
      {"12 bars", false},    {"1\u0663A", true},
      // Three characters are kept, then every a and b at their end goes.
      {"1234", true},        {"12Ab", true},       {"8ba", true},     {"8Ac", false},      {"B8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tagfiles::detail::is_dj_comment(c.text), c.dj) << c.text;
}

// Shared by the stripping tests below. Its helper makes MP3 files with a chosen ID3v2 version; the
// MP4 and Vorbis tests take only the temporary folder from it and fill their tags through TagLib
// directly.
class StripJunk : public tagfiles_fixture::AudioTest<> {
 protected:
  // Builds an MP3 holding just the ID3v2 frames that `fill` adds. A `major` of 3 saves as 2.3,
  // other values as 2.4. `StripOthers` and `DoNotDuplicate` matter: without them an ID3v1 or APE
  // tag could remain or receive copies of the values, and a test would no longer know which tag
  // its result came from. `fill` must not keep the reference, since the tag dies with `f` on
  // return.
  fs::path mp3(int major, const std::function<void(TagLib::ID3v2::Tag&)>& fill) {
    fs::path file = fresh_audio(dir_.path(), "junk" + std::to_string(count_++), ".mp3");
    TagLib::MPEG::File f(file.c_str());
    fill(*f.ID3v2Tag(true));
    f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, major == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4,
           TagLib::File::DoNotDuplicate);
    return file;
  }
  // Numbers the files of one test (`junk0.mp3`, `junk1.mp3`), so two calls in the same folder do
  // not meet on one path.
  int count_ = 0;
};

// `addFrame` hands the frame over to the tag, which deletes it; the caller must neither delete it
// nor add it to a second tag. The same holds for the other helpers that add frames.
void text_frame(TagLib::ID3v2::Tag& t, const char* id, const char* value) {
  auto* f = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
  f->setText(TagLib::String(value, TagLib::String::UTF8));
  t.addFrame(f);
}
// Gives a TXXX frame. Only `value` is decoded as UTF-8; `desc` goes through TagLib's default
// conversion from `const char*`, which is Latin-1, so descriptions passed here should stay ASCII.
void user_text(TagLib::ID3v2::Tag& t, const char* desc, const char* value) {
  t.addFrame(new TagLib::ID3v2::UserTextIdentificationFrame(desc, {TagLib::String(value, TagLib::String::UTF8)}));
}
// The description counts for the expected record: a removed comment is noted as `COMM:` and its
// description, or, when `desc` is empty, as `COMM:` and the start of its text. `lang` must be a
// three-letter code, the fixed width ID3 gives it.
void comment(TagLib::ID3v2::Tag& t, const char* desc, const char* value, const char* lang = "eng") {
  auto* f = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
  f->setLanguage(lang);
  f->setDescription(TagLib::String(desc, TagLib::String::UTF8));
  f->setText(TagLib::String(value, TagLib::String::UTF8));
  t.addFrame(f);
}
// Gives a WXXX frame. The URL is the same for each call, so two frames made here differ only by
// their description.
void url_user(TagLib::ID3v2::Tag& t, const char* desc) {
  auto* f = new TagLib::ID3v2::UserUrlLinkFrame();
  f->setDescription(desc);
  f->setUrl("http://example.org");
  t.addFrame(f);
}

// Reads the ids back with TagLib itself rather than through `tagfiles`, so the check does not lean
// on the code under test. Ids come in tag order and repeat when frames do; a file with no ID3v2
// tag gives an empty list.
Texts frame_ids(const fs::path& file) {
  TagLib::MPEG::File f(file.c_str());
  Texts out;
  if (!f.hasID3v2Tag()) return out;
  for (auto* frame : f.ID3v2Tag()->frameList()) {
    TagLib::ByteVector id = frame->frameID();
    // A `ByteVector` is not a C string, so the size goes along with the pointer.
    out.emplace_back(id.data(), id.size());
  }
  return out;
}

// Each case checks two things: the record that `strip_junk` returns, order included, and the
// frames then found in the file. An outright removed frame is recorded by its bare id, while user
// texts and comments add what tells them apart from others of the same id.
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
         // Both WXXX frames go, yet the id is recorded once: the record names kinds of frame here,
         // not single frames.
         text_frame(t, "TIT2", "Song");
         url_user(t, "shop");
         url_user(t, "other");
       },
       {"WXXX"},
       {"TIT2"}},
      {"frames removed whatever they hold",
       [](auto& t) {
         // The PRIV, POPM and USLT frames are default-constructed and carry no advertising, so
         // their id alone decides. TENC is added last but expected first, because the record
         // follows the order of the removal list and not that of the tag.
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
         // A user text can go for its description or for its value: `Purchased` holds a harmless
         // `2020`, `note` holds the advertising word in its value. The one TXXX left must be
         // `EnergyLevel`, as the other two descriptions are in the record.
         user_text(t, "EnergyLevel", "6");
         user_text(t, "Purchased", "2020");
         user_text(t, "note", "PURCHASED at a shop");
       },
       {"TXXX:Purchased", "TXXX:note"},
       {"TXXX"}},
      {"comments: DJ marks stay",
       [](auto& t) {
         // A DJ mark outweighs the rest: `8A` stays under an iTunes description, and `Energy 7
         // free music` stays despite `free music`. `iTunes_Norm` goes though its text advertises
         // nothing. The last comment has no description, so the record takes the first 30
         // characters of its text, which end in the middle of "our".
         comment(t, "iTunes_CDDB", "8A");
         comment(t, "", "Energy 7 free music");
         comment(t, "iTunes_Norm", "something");
         comment(t, "", "Download this track free on our website");
       },
       {"COMM:iTunes_Norm", "COMM:Download this track free on ou"},
       {"COMM", "COMM"}},
      {"album and publisher tested without DJ exception",
       [](auto& t) {
         // Album and publisher are judged by their text, here for `promo`, and recorded by their
         // bare id with no text behind it.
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
    // The strip has to run before the frames are read back, since it changes the file in place.
    EXPECT_EQ(tagfiles::strip_junk(file), c.removed);
    EXPECT_EQ(frame_ids(file), c.frames_left);
  }
}

// The 25 frame ids removed outright, in the order they are recorded.
const Texts kJunkFrameIds = {"WXXX", "WOAR", "WCOM", "WPUB", "WOAF", "WORS", "WOAS", "WCOP", "WPAY",
                             "TCOP", "TENC", "TSSE", "TOWN", "TRSN", "TRSO", "TPRO", "USER", "OWNE",
                             "PRIV", "GEOB", "POPM", "PCNT", "UFID", "MCDI", "USLT"};

// What a tagger writes in each of those frames (ID3 2.3 bodies).
std::string junk_frame_body(const std::string& id) {
  using namespace std::string_literals;
  // WXXX must be tested before the general `W` branch: it opens with an encoding byte and a
  // description, while the other URL frames hold the bare URL. The `s` suffix is needed as well,
  // because these bodies contain zero bytes and a plain C string would end at the first one.
  if (id == "WXXX") return "\0shop\0http://shop.example"s;
  if (id[0] == 'W') return "http://www.example.org/" + id;
  if (id[0] == 'T') return "\0" + id + " text"s;
  if (id == "USER") return "\0engTerms of use"s;
  // The literal is split after `\0` on purpose: written in one piece, the digits of the date would
  // be read as part of the escape, and `\020` is a single character.
  if (id == "OWNE") return "\0EUR0.99\0" "20200101Shop"s;
  if (id == "PRIV") return "www.example.com\0\x01\x02"s;
  if (id == "GEOB") return "\0application/octet-stream\0file.bin\0Serato\0\x01\x02"s;
  // Rater, zero byte, one rating byte, then a four-byte counter, high byte first.
  if (id == "POPM") return "rater@example.org\0\xC4\0\0\0\x05"s;
  if (id == "PCNT") return "\0\0\0\x07"s;
  if (id == "UFID") return "http://musicbrainz.org\0abc-123"s;
  if (id == "MCDI") return "\x01\x02\x03\x04"s;
  return "\0engdesc\0Lyrics of the song"s;  // USLT
}

// An MP3 whose ID3 2.3 tag holds `frames` (id, body) in that order, written byte by byte so
// that every kind of frame is there, whether TagLib can make one or not.
fs::path raw_id3_mp3(const fs::path& mp3, const std::vector<std::pair<std::string, std::string>>& frames) {
  // Each frame is its four-character id, its size, two flag bytes and its body; the frames are put
  // together first because the tag header needs their total size.
  std::string body;
  for (const auto& [id, content] : frames) {
    const auto n = static_cast<std::uint32_t>(content.size());
    body += id;
    // ID3 2.3 writes frame sizes as plain big-endian 32-bit numbers: a body of 300 bytes gives 0,
    // 0, 1, 44. This differs from the tag size below, and from ID3 2.4, where frame sizes use
    // seven bits per byte too.
    for (int shift : {24, 16, 8, 0}) body += static_cast<char>((n >> shift) & 0xFF);
    body += std::string(2, '\0');
    body += content;
  }
  const auto size = static_cast<std::uint32_t>(body.size());
  // The explicit length of 6 keeps the zero bytes after the version; without it the string would
  // stop there and the size would land in the wrong place.
  std::string header("ID3\x03\x00\x00", 6);
  // The tag size is syncsafe, seven bits per byte with the top bit clear: 300 bytes give 0, 0, 2,
  // 44, since 2 * 128 + 44 = 300. It counts the frames without the ten header bytes.
  for (int shift : {21, 14, 7, 0}) header += static_cast<char>((size >> shift) & 0x7F);
  // The old content is read in full before the file is overwritten. The MP3 must come in without
  // an ID3v2 tag, otherwise its old tag would follow the new one.
  testing_support::write_file(mp3, header + body + base::fsutil::read_file(mp3));
  return mp3;
}

TEST_F(StripJunk, EveryListedFrameGoesAndIsRecordedInTheListsOrder) {
  // Written in the reverse order, a title first and last: the record follows the list.
  std::vector<std::pair<std::string, std::string>> frames = {{"TIT2", std::string("\0Song", 5)}};
  // Writing the list backwards makes tag order and list order differ, so an expected record in
  // list order cannot come about by simply walking the tag.
  for (auto it = kJunkFrameIds.rbegin(); it != kJunkFrameIds.rend(); ++it) frames.emplace_back(*it, junk_frame_body(*it));
  frames.emplace_back("TPE1", std::string("\0Artist", 7));
  fs::path file = raw_id3_mp3(fresh_audio(dir_.path(), "all", ".mp3"), frames);
  Texts written;
  for (const auto& [id, body] : frames) written.push_back(id);
  // Guards the fixture: a frame that TagLib refused to parse would be missing afterwards whether
  // or not `strip_junk` had removed it. 25 listed frames plus title and artist make 27.
  ASSERT_EQ(frame_ids(file).size(), written.size()) << "TagLib dropped a frame of the fixture";

  EXPECT_EQ(tagfiles::strip_junk(file), kJunkFrameIds);
  EXPECT_EQ(frame_ids(file), (Texts{"TIT2", "TPE1"}));
}

TEST_F(StripJunk, Id3VersionAfterStripping) {
  // Nothing to remove: saved again, 2.4 stays, 2.3 stays 2.3.
  fs::path v4 = mp3(4, [](auto& t) { text_frame(t, "TIT2", "Song"); });
  // An empty record together with an unchanged version shows that the save itself does not convert
  // the tag.
  EXPECT_EQ(tagfiles::strip_junk(v4), Texts{});
  EXPECT_EQ(id3_major(v4), 4);
  fs::path v3 = mp3(3, [](auto& t) { text_frame(t, "TIT2", "Song"); });
  EXPECT_EQ(tagfiles::strip_junk(v3), Texts{});
  EXPECT_EQ(id3_major(v3), 3);
  // Only junk in a 2.4 tag: no 2.4 tag remains, and the fields read empty.
  fs::path only_junk = mp3(4, [](auto& t) { t.addFrame(new TagLib::ID3v2::PrivateFrame()); });
  EXPECT_EQ(tagfiles::strip_junk(only_junk), Texts{"PRIV"});
  // Leaves open whether the tag is gone or replaced by one of another version; only a remaining
  // 2.4 tag is an error.
  EXPECT_NE(id3_major(only_junk), 4);
  EXPECT_EQ(tagfiles::read_fields(only_junk).at("title"), "");
}

// Fills an M4A with one item for each reason to go or stay. Standard items go by key or by text.
// Freeform items, `----:mean:name`, go by the name part alone.
TEST_F(StripJunk, Mp4Items) {
  fs::path file = fresh_audio(dir_.path(), "items", ".m4a");
  {
    TagLib::MP4::File f(file.c_str());
    auto* t = f.tag();
    t->setItem(TagLib::String("\xC2\xA9nam", TagLib::String::UTF8), TagLib::StringList("Song"));
    // The literal is split because `c` is a hexadecimal digit: in one piece, `\xA9c` would be read
    // as a single, too large escape. `alb` needs the split for the same reason, `nam` and `too` do
    // not.
    t->setItem(TagLib::String("\xC2\xA9" "cmt", TagLib::String::UTF8), TagLib::StringList("Download free"));
    // Holds `promo` but stays: its first three characters are `12A`, a key, and the DJ exception
    // covers the album item here, unlike the ID3 album frame above.
    t->setItem(TagLib::String("\xC2\xA9" "alb", TagLib::String::UTF8), TagLib::StringList("12A promo"));
    t->setItem(TagLib::String("\xC2\xA9too", TagLib::String::UTF8), TagLib::StringList("Lavf"));
    // The value would count as advertising, yet the item stays, as the values of freeform items
    // are not judged.
    t->setItem("----:com.apple.iTunes:LABEL", TagLib::StringList("Beatport Exclusive"));
    // Matches the listed name `encoder` in spite of its case and its different mean.
    t->setItem("----:org.example:Encoder", TagLib::StringList("x"));
    t->setItem("----:com.apple.iTunes:Shop", TagLib::StringList("x"));
    t->setItem("----:com.apple.iTunes:www.site", TagLib::StringList("x"));
    // The save and the end of this block must come before the strip: `f` would otherwise still
    // have the file open.
    f.save();
  }
  Texts removed = tagfiles::strip_junk(file);
  // Sorted on both sides because this test does not fix the order; the record's order has a test
  // of its own below.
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

// The Vorbis names removed outright, which MP4 freeform names are compared with too.
const Texts kJunkVorbisNames = {"www",     "url",        "weblink",         "contact",       "license",
                                "copyright", "encoder",  "encoded_by",      "encoded-by",    "encodedby",
                                "encodersettings", "purchase_date", "itunes_cddb_1", "ripping tool", "source"};

// Each name upper-cased, as taggers write them.
std::string upper(std::string name) {
  // The cast to `unsigned char` is needed because `toupper` is undefined for negative values,
  // which a signed `char` gives beyond ASCII.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

TEST_F(StripJunk, EveryListedMp4KeyAndFreeformNameGoes) {
  // MP4 keys have four characters, so the blank closing `xid ` belongs to the key and must not be
  // trimmed.
  const Texts junk_keys = {"purl", "cprt", "\xC2\xA9too", "\xC2\xA9" "enc", "\xC2\xA9" "cpy", "purd", "xid ", "ownr",
                           "apID", "akID", "cnID", "plID",  "sfID",  "atID", "geID"};
  fs::path file = fresh_audio(dir_.path(), "keys", ".m4a");
  {
    TagLib::MP4::File f(file.c_str());
    auto* t = f.tag();
    t->setItem(TagLib::String("\xC2\xA9nam", TagLib::String::UTF8), TagLib::StringList("Song"));
    for (const auto& key : junk_keys) t->setItem(TagLib::String(key, TagLib::String::UTF8), TagLib::StringList("7"));
    // Neither the mean `com.example` nor the value `x` gives a reason to remove, so it is the name
    // alone that decides, compared without regard to case.
    for (const auto& name : kJunkVorbisNames) t->setItem("----:com.example:" + upper(name), TagLib::StringList("x"));
    // Only the comment, album and lyrics items are judged by their text.
    t->setItem(TagLib::String("\xC2\xA9lyr", TagLib::String::UTF8), TagLib::StringList("Lyrics from www.site"));
    t->setItem(TagLib::String("\xC2\xA9" "alb", TagLib::String::UTF8), TagLib::StringList("Promo only"));
    t->setItem(TagLib::String("\xC2\xA9" "cmt", TagLib::String::UTF8), TagLib::StringList("8A"));
    // Holds `Beatport` but stays, since the genre item is not judged by its text.
    t->setItem(TagLib::String("\xC2\xA9" "gen", TagLib::String::UTF8), TagLib::StringList("Beatport Top 10"));
    t->setItem("----:com.example:SOURCES", TagLib::StringList("x"));  // only "source" itself is listed
    t->setItem("----:Beatport:MOOD", TagLib::StringList("x"));        // the mean is never tested
    f.save();
  }
  Texts removed = tagfiles::strip_junk(file);
  Texts expected = junk_keys;
  for (const auto& name : kJunkVorbisNames) expected.push_back("----:com.example:" + upper(name));
  expected.push_back("\xC2\xA9lyr");
  expected.push_back("\xC2\xA9" "alb");
  std::sort(removed.begin(), removed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  TagLib::MP4::File f(file.c_str());
  Texts left;
  // Reading the whole item map also catches an item that was wrongly kept or lost, which checks
  // for single keys would miss.
  for (const auto& [key, item] : f.tag()->itemMap()) left.push_back(key.to8Bit(true));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Texts{"----:Beatport:MOOD", "----:com.example:SOURCES", "\xC2\xA9" "cmt", "\xC2\xA9" "gen",
                         "\xC2\xA9nam"}));
}

TEST_F(StripJunk, Mp4ItemsRecordedInFileOrder) {
  // ffmpeg lays the items out in an order of its own, not sorted by key.
  fs::path file = dir_ / "order.m4a";
  // The tags are written by ffmpeg itself rather than by TagLib, so the item order in the file is
  // ffmpeg's. No encoder item is asked for; ffmpeg adds it on its own, and the search below counts
  // on finding it.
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
  // Pairs sort by their first member, the byte position, so the keys end up in file order. The
  // result below is compared unsorted for that reason.
  std::sort(at.begin(), at.end());
  Texts expected;
  for (const auto& [pos, key] : at) expected.push_back(key);
  EXPECT_EQ(tagfiles::strip_junk(file), expected);
  EXPECT_EQ(tagfiles::read_fields(file).at("title"), "Song");
}

// One set of fields goes through three containers that share the Vorbis comment format. Names are
// written in upper case and come back in lower case in the record.
TEST_F(StripJunk, VorbisComments) {
  for (const char* ext : {".flac", ".ogg", ".opus"}) {
    SCOPED_TRACE(ext);
    fs::path file = fresh_audio(dir_.path(), "vc", ext);
    {
      // `f` owns the file and the file owns the comment block, so `x` is valid only as long as `f`
      // lives. The base class pointer lets one `save` serve the three types.
      std::unique_ptr<TagLib::File> f;
      TagLib::Ogg::XiphComment* x = nullptr;
      if (std::string(ext) == ".flac") {
        auto* ff = new TagLib::FLAC::File(file.c_str());
        // A FLAC file may have no comment block, hence the `true` that creates one; the two Ogg
        // types supply theirs through `tag()`.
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
      // Equal to no listed name, but begins with one that works as a prefix, so it goes. `SOURCE`
      // works only as a whole name, which is why `SOURCEMEDIA` stays.
      x->addField("ENCODERSETTINGS2", "x");
      x->addField("SOURCE", "vinyl");
      x->addField("SOURCEMEDIA", "vinyl");
      x->addField("COMMENT", "Energy 8 from free music");
      x->addField("DESCRIPTION", "Download at www.site");
      // Kept as a DJ mark: its first three characters are `11A`, and the exception covers the
      // album here as it does the comment two lines above.
      x->addField("ALBUM", "11A promo");
      x->addField("LABEL", "soundcloud");
      f->save();
    }
    Texts removed = tagfiles::strip_junk(file);
    std::sort(removed.begin(), removed.end());
    // The record has been sorted, so this literal must be kept in sorted order when a name is
    // added.
    EXPECT_EQ(removed, (Texts{"description", "encoder", "encodersettings2", "label", "source"}));
    tagfiles::Fields read = tagfiles::read_fields(file);
    EXPECT_EQ(read.at("title"), "Song");
    EXPECT_EQ(read.at("comment"), "Energy 8 from free music");
    EXPECT_EQ(read.at("album"), "11A promo");
    EXPECT_EQ(read.at("label"), "");
  }
}

TEST_F(StripJunk, EveryListedVorbisNamePrefixAndTestedNameGoes) {
  fs::path file = fresh_audio(dir_.path(), "names", ".flac");
  {
    TagLib::FLAC::File f(file.c_str());
    auto* x = f.xiphComment(true);
    x->addField("TITLE", "Song");
    // The value `x` gives no reason to remove, so each of these goes by its name.
    for (const auto& name : kJunkVorbisNames) x->addField(upper(name), "x");
    // Names that only begin with a listed prefix.
    for (const char* name : {"WWWAUDIOSOURCE", "WWWWEBSITE", "URL_DISCOGS_RELEASE_SITE", "WEBLINKS", "ENCODER_OPTIONS"})
      x->addField(name, "x");
    // The names whose text is judged, each with an advertising text but one.
    x->addField("COMMENT", "Free Music Archive");
    x->addField("DESCRIPTION", "Download at our site");
    x->addField("ALBUM", "Promo only");
    x->addField("ORGANIZATION", "Shop.com");
    x->addField("PUBLISHER", "Traxsource exclusive");
    x->addField("LABEL", "Bandcamp");
    x->addField("LYRICS", "Lyrics from www.site");
    // The fields from here on must survive: a text that is not judged, whole names with a letter
    // added, and prefixes that do not stand at the start.
    x->addField("GENRE", "Beatport Top 10");         // not judged
    x->addField("SOURCEMEDIA", "vinyl");             // only "source" itself is listed
    x->addField("CONTACTS", "someone");
    x->addField("CURLEW", "x");                      // a prefix one letter in is no prefix
    x->addField("AWWWARDS", "x");
    f.save();
  }
  Texts removed = tagfiles::strip_junk(file);
  Texts expected = kJunkVorbisNames;
  for (const char* name : {"wwwaudiosource", "wwwwebsite", "url_discogs_release_site", "weblinks", "encoder_options",
                           "comment", "description", "album", "organization", "publisher", "label", "lyrics"})
    expected.emplace_back(name);
  std::sort(removed.begin(), removed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  TagLib::FLAC::File f(file.c_str());
  Texts left;
  // TagLib lists field names in upper case, so the names left are compared in that form, unlike
  // the lower-case record above.
  for (const auto& [name, values] : f.xiphComment()->fieldListMap()) left.push_back(name.to8Bit(true));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Texts{"AWWWARDS", "CONTACTS", "CURLEW", "GENRE", "SOURCEMEDIA", "TITLE"}));
}

TEST_F(StripJunk, VorbisValuesAreJudgedJoinedByOneBlank) {
  // A field of several values reads as one text: "Club" and "Music" make "club music".
  fs::path file = fresh_audio(dir_.path(), "values", ".flac");
  {
    TagLib::FLAC::File f(file.c_str());
    auto* x = f.xiphComment(true);
    x->addField("TITLE", "Song");
    x->addField("COMMENT", "Club");
    // `false` adds a second value; the default would replace `Club`, and no two values would be
    // left to join.
    x->addField("COMMENT", "Music", false);
    x->addField("ALBUM", "Deep");
    x->addField("ALBUM", "House", false);
    f.save();
  }
  EXPECT_EQ(tagfiles::strip_junk(file), Texts{"comment"});
  TagLib::FLAC::File f(file.c_str());
  // The join serves only the judgement: a field that is kept still has its separate values after
  // the save.
  EXPECT_EQ(f.xiphComment()->fieldListMap()["ALBUM"].size(), 2u);
  EXPECT_FALSE(f.xiphComment()->contains("COMMENT"));
}

// Takes the extension as its parameter, so a failure names the container.
class StripJunkUntagged : public tagfiles_fixture::AudioTest<::testing::TestWithParam<std::string>> {};

// Compares content and modification time, since a rewrite with the same bytes would leave the hash
// alone. Both must be taken before the strip.
TEST_P(StripJunkUntagged, FileWithoutTagIsNotWritten) {
  fs::path file = fresh_audio(dir_.path(), "bare", GetParam());
  auto before = fs::last_write_time(file);
  std::string sha = base::fsutil::sha256_file(file);
  EXPECT_EQ(tagfiles::strip_junk(file), Texts{});
  EXPECT_EQ(base::fsutil::sha256_file(file), sha);
  EXPECT_EQ(fs::last_write_time(file), before);
}

// Ogg Vorbis and Opus are not in the list, because their streams always carry a comment header and
// so have no untagged form. The leading dot is cut from the name, as GoogleTest allows only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Containers, StripJunkUntagged, ::testing::Values(".mp3", ".flac", ".aiff", ".wav", ".m4a"),
                         [](const auto& test_info) { return test_info.param.substr(1); });

}  // namespace
