/*
 * Turns one audio file into a small record of checked measures, and gives a text that identifies
 * the file's state on disk. `lire` asks TagLib first and ffprobe second; both paths reduce their
 * findings to the same raw facts and tag container. `valeurs` then converts the facts, applies the
 * bounds and picks the ISRC, so both sources are judged by the same rules. A fact that cannot be
 * converted throws std::invalid_argument, which either path turns into no result.
 */
#include "tessera/mesures_mobiles/mesures.hpp"

#include <sys/stat.h>

#include <taglib/aifffile.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/ffmpeg.hpp"
#include "base/jsontext.hpp"
#include "base/regex.hpp"
#include "base/rounding.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"

namespace tessera::mesures_mobiles {
namespace {

using ordered_json = nlohmann::ordered_json;

// Two letters, three letters or digits, then seven digits, matched against the whole text:
// "FRABC2400001" splits into FR, ABC and 2400001. The static is built once, and its initialisation
// is thread-safe, which matters because workers call this concurrently.
const base::Regex& isrc_pattern() {
  static const base::Regex pattern("[A-Z]{2}[A-Z0-9]{3}[0-9]{7}");
  return pattern;
}
const base::Regex& blanks_and_hyphens() {
  static const base::Regex pattern("[\\s-]");
  return pattern;
}
// An empty suffix fails this pattern, so a file without an extension gets no format measure.
const base::Regex& format_pattern() {
  static const base::Regex pattern("[A-Z0-9]{1,12}");
  return pattern;
}

// A fact that counts as missing: absent, null, zero, an empty text or container, false.
bool falsy(const ordered_json* value) {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_boolean()) return !value->get<bool>();
  if (value->is_number_integer()) return value->get<std::int64_t>() == 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == 0;
  if (value->is_number_float()) return value->get<double>() == 0;
  if (value->is_string()) return value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return value->empty();
  return false;
}

// Returns a null pointer for an absent key, which `falsy` and the two converters accept as a
// missing fact. The pointer aims into `object`, which must outlive it.
const ordered_json* member(const ordered_json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Missing facts become 0, which the range tests in `valeurs` then refuse. Text is accepted because
// ffprobe writes many of its numbers as JSON strings, such as "245.307000".
double as_real(const ordered_json* value) {
  if (falsy(value)) return 0;
  if (value->is_boolean()) return 1;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) throw std::invalid_argument("fait non numérique");
  std::string text = base::text::strip(value->get<std::string>());
  const bool negative = !text.empty() && text.front() == '-';
  // The sign is taken off first so that signed infinities are recognised by word, and because
  // std::from_chars refuses a leading plus; a minus is put back before parsing.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.erase(0, 1);
  const std::string word = base::text::lower(text);
  if (word == "inf" || word == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (word == "nan") return std::nan("");
  if (negative) text.insert(0, 1, '-');
  double out = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed: "12.5" gives 12.5 while "12.5s" throws, as does a number too
  // large for a double.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    throw std::invalid_argument("fait non numérique");
  }
  return out;
}

constexpr std::int64_t kBig = std::numeric_limits<std::int64_t>::max();

// An integer as Python's int() makes it; a value beyond 64 bits saturates, which is out
// of every range tested here.
std::int64_t as_integer(const ordered_json* value) {
  if (falsy(value)) return 0;
  if (value->is_boolean()) return 1;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const std::uint64_t u = value->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kBig) ? kBig : static_cast<std::int64_t>(u);
  }
  if (value->is_number_float()) {
    const double x = value->get<double>();
    if (!std::isfinite(x)) throw std::invalid_argument("fait infini");
    // 9.2e18 lies just under the 64-bit limit of about 9.223e18, so the cast below never sees a
    // value it cannot represent. Within the limits the fraction is dropped: 44100.9 gives 44100.
    if (x >= 9.2e18) return kBig;
    if (x <= -9.2e18) return -kBig;
    return static_cast<std::int64_t>(std::trunc(x));
  }
  if (!value->is_string()) throw std::invalid_argument("fait non numérique");
  const std::string& text = value->get_ref<const std::string&>();
  if (const auto parsed = base::text::parse_int(text)) return *parsed;
  std::string digits = base::text::strip(text);
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.erase(0, 1);
  // Reached when `parse_int` gave nothing: a text made purely of digits is then taken as too large
  // and saturates, as with "99999999999999999999". Other texts throw.
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
    return negative ? -kBig : kBig;
  }
  throw std::invalid_argument("fait non entier");
}

void add_texts(ordered_json& tags, const std::string& key, const TagLib::StringList& values) {
  // The first push_back turns the null member into an array. With no values the loop does not run
  // and the key is never created. The argument `true` asks TagLib for UTF-8.
  for (const TagLib::String& value : values) tags[key].push_back(value.to8Bit(true));
}

void add_id3(ordered_json& tags, TagLib::ID3v2::Tag* id3) {
  if (id3 == nullptr) return;
  for (TagLib::ID3v2::Frame* frame : id3->frameList("TSRC")) {
    if (auto* text = dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(frame)) add_texts(tags, "TSRC", text->fieldList());
  }
  for (TagLib::ID3v2::Frame* frame : id3->frameList("TXXX")) {
    auto* user = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
    // TXXX frames hold free user fields told apart by their description, so those with another
    // description are passed over.
    if (user == nullptr || user->description() != "ISRC") continue;
    // The field list of a user text frame starts with its description.
    TagLib::StringList values = user->fieldList();
    if (!values.isEmpty()) values.erase(values.begin());
    add_texts(tags, "TXXX:ISRC", values);
  }
}

// The tag container of a file the reader recognised, keyed as kIsrcKeys.
ordered_json reader_tags(TagLib::FileRef& ref) {
  ordered_json tags = ordered_json::object();
  // The concrete file type decides where the ISRC is looked for. The casts are tried in turn, and
  // a null file ends with an empty container.
  TagLib::File* file = ref.file();
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
    add_id3(tags, mpeg->ID3v2Tag());
  } else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
    add_id3(tags, aiff->tag());
  } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
    add_id3(tags, wav->ID3v2Tag());
  } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
    static const char* const kFreeform = "----:com.apple.iTunes:ISRC";
    if (mp4->tag() != nullptr && mp4->tag()->contains(kFreeform)) {
      const TagLib::MP4::Item item = mp4->tag()->item(kFreeform);
      // A freeform atom holds byte strings unless it is flagged as text.
      if (!item.toByteVectorList().isEmpty()) {
        for (const TagLib::ByteVector& bytes : item.toByteVectorList()) {
          // Kept as binary instead of text, so that `isrc_fichier` can refuse non-ASCII bytes
          // before treating them as characters.
          tags[kFreeform].push_back(ordered_json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
        }
      } else {
        add_texts(tags, kFreeform, item.toStringList());
      }
    }
  } else if (auto* xiph = dynamic_cast<TagLib::Ogg::XiphComment*>(ref.tag())) {
    // This branch tests the tag, not the file class, so it serves the Ogg formats whose tag is a
    // Xiph comment.
    add_texts(tags, "ISRC", xiph->properties()["ISRC"]);
  } else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
    // The presence check comes first because `xiphComment()` may return a null pointer.
    if (flac->hasXiphComment()) add_texts(tags, "ISRC", flac->xiphComment()->properties()["ISRC"]);
  } else if (file != nullptr) {
    add_texts(tags, "ISRC", file->properties()["ISRC"]);
  }
  return tags;
}

std::optional<Mesures> from_reader(const std::filesystem::path& fichier, std::string_view suffixe) {
  try {
    TagLib::FileRef ref(fichier.c_str(), true, TagLib::AudioProperties::Average);
    // A file TagLib does not recognise, or one without audio properties, gives none here, which
    // sends `lire` on to the probe.
    if (ref.isNull() || ref.audioProperties() == nullptr) return std::nullopt;
    const TagLib::AudioProperties* stream = ref.audioProperties();
    ordered_json infos = ordered_json::object();
    infos["duration"] = static_cast<double>(stream->lengthInMilliseconds()) / 1000.0;
    // TagLib answers 0 for a fact the format does not give, which counts as missing.
    infos["sample_rate"] = stream->sampleRate();
    infos["channels"] = stream->channels();
    // TagLib gives kilobits per second while `valeurs` expects bits: 320 becomes 320000 here and
    // 320 again there.
    infos["bit_rate"] = static_cast<std::int64_t>(stream->bitrate()) * 1000;
    return valeurs(infos, reader_tags(ref), suffixe);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Runs ffprobe as a child process on the first audio stream and reshapes its JSON into the facts
// `valeurs` takes. The protocol whitelist limits ffprobe to local files and pipes, so media that
// refers to a network address is not followed there.
std::optional<Mesures> from_probe(const std::filesystem::path& fichier, std::string_view suffixe, const World& world) {
  try {
    base::subprocess::Options options;
    options.timeout = world.probe_timeout;
    const base::subprocess::Result result = base::subprocess::run(
        {world.ffprobe, "-v", "error", "-protocol_whitelist", "file,pipe", "-select_streams", "a:0", "-show_entries",
         "stream=sample_rate,channels,bit_rate:format=duration,bit_rate:format_tags=ISRC", "-of", "json", "-i",
         base::ffmpeg::input(fichier)},
        options);
    if (result.exit_status != 0) return std::nullopt;
    const ordered_json data = base::jsontext::parse<ordered_json>(result.out);
    if (!data.is_object()) return std::nullopt;
    // Stands in for missing sections, so the lookups below simply find nothing instead of needing
    // their own branches.
    const ordered_json empty = ordered_json::object();
    const ordered_json* format = member(data, "format");
    if (falsy(format)) format = &empty;
    const ordered_json* streams = member(data, "streams");
    const ordered_json* stream = &empty;
    if (!falsy(streams)) {
      if (!streams->is_array()) return std::nullopt;
      // Index 0 exists, because `falsy` has already ruled out an empty array.
      stream = &(*streams)[0];
    }
    if (!format->is_object() || !stream->is_object()) return std::nullopt;
    ordered_json infos = ordered_json::object();
    const auto copy = [&](const char* key, const ordered_json& from, const char* from_key) {
      // An absent key is left out of `infos`, where the converters later read it as 0.
      if (const ordered_json* value = member(from, from_key)) infos[key] = *value;
    };
    copy("duration", *format, "duration");
    copy("sample_rate", *stream, "sample_rate");
    copy("channels", *stream, "channels");
    // The stream's own rate is preferred; when it is missing or zero, the rate of the whole file
    // takes its place.
    if (!falsy(member(*stream, "bit_rate"))) {
      copy("bit_rate", *stream, "bit_rate");
    } else {
      copy("bit_rate", *format, "bit_rate");
    }
    const ordered_json* tags = member(*format, "tags");
    if (falsy(tags)) tags = &empty;
    if (!tags->is_object()) return std::nullopt;
    return valeurs(infos, *tags, suffixe);
  } catch (const base::subprocess::Failure&) {
    // Only the listed kinds of error mean "no measures". Other exceptions leave `lire`, and on a
    // worker thread they reach the caller through the Pool's `take`.
    return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  } catch (const std::domain_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> isrc_fichier(const ordered_json& tags) {
  if (!tags.is_object()) throw std::invalid_argument("conteneur de tags invalide");
  // A set, so the same code found under several keys counts once: "FR-ABC-24-00001" and
  // "frabc2400001" both reduce to "FRABC2400001" and give one answer.
  std::set<std::string> codes;
  for (std::string_view key : kIsrcKeys) {
    const auto found = tags.find(std::string(key));
    if (found == tags.end() || found->is_null()) continue;
    // Pointers let a single value and a list go through the same loop without copying the
    // elements.
    std::vector<const ordered_json*> elements;
    if (found->is_array()) {
      for (const ordered_json& element : *found) elements.push_back(&element);
    } else {
      elements.push_back(&*found);
    }
    for (const ordered_json* element : elements) {
      std::string text;
      if (element->is_binary()) {
        const auto& bytes = element->get_binary();
        bool ascii = true;
        for (std::uint8_t byte : bytes) ascii = ascii && byte < 0x80;
        // Drops this element alone; the others under the key are still examined.
        if (!ascii) continue;
        text.assign(bytes.begin(), bytes.end());
      } else if (element->is_string()) {
        text = element->get<std::string>();
      } else {
        // Other kinds are examined as their JSON text, which must pass the same pattern; a bare
        // number cannot, since a code starts with two letters.
        text = base::jsontext::dump(*element, base::jsontext::stored_ascii());
      }
      const std::string code = base::text::upper(blanks_and_hyphens().replace_all(text, ""));
      if (isrc_pattern().fullmatch(code)) codes.insert(code);
    }
  }
  if (codes.size() != 1) return std::nullopt;
  return *codes.begin();
}

std::optional<Mesures> valeurs(const ordered_json& infos, const ordered_json& tags, std::string_view suffixe) {
  // Both required facts are converted before either is tested, so an unconvertible sample rate
  // throws even when the duration would be refused.
  const double duration = as_real(member(infos, "duration"));
  const std::int64_t rate = as_integer(member(infos, "sample_rate"));
  if (!std::isfinite(duration)) return std::nullopt;
  // The bounds apply to the rounded value: a duration of 0.004 s becomes 0 and is refused,
  // although it was positive.
  const double hundredths = base::round_half_even(duration, 2);
  if (!(hundredths > 0 && hundredths <= kMaxDuration) || !(rate > 0 && rate <= kMaxSampleRate)) return std::nullopt;

  Mesures mesures = Mesures::object();
  mesures["duree_fichier"] = hundredths;
  mesures["frequence_hz"] = rate;
  const std::int64_t channels = as_integer(member(infos, "channels"));
  // From here on a value outside its bounds only leaves its key out; the record itself is kept.
  if (channels > 0 && channels <= kMaxChannels) mesures["canaux"] = channels;
  const std::int64_t bits = as_integer(member(infos, "bit_rate"));
  // Rounds to whole kilobits, ties going to the even number: 127999 gives 128, 320500 gives 320,
  // and 499 gives 0, which is left out.
  const std::int64_t kbit = base::round_half_even(static_cast<double>(bits) / 1000.0);
  if (kbit > 0 && kbit <= kMaxBitRateKbps) mesures["debit_kbps"] = kbit;
  if (format_pattern().fullmatch(suffixe)) mesures["format_fichier"] = std::string(suffixe);
  if (const auto code = isrc_fichier(tags)) mesures["isrc_fichier"] = *code;
  return mesures;
}

std::optional<Mesures> lire(const std::filesystem::path& fichier, const World& world) {
  // "Song.mp3" gives ".mp3" and then "MP3". A name such as ".mp3" counts as having no extension,
  // so the suffix stays empty.
  std::string suffixe = fichier.filename().extension().string();
  if (!suffixe.empty()) suffixe = base::text::upper(suffixe.substr(1));
  if (auto mesures = from_reader(fichier, suffixe)) return mesures;
  return from_probe(fichier, suffixe, world);
}

std::optional<std::string> signature(const std::filesystem::path& fichier) {
  const std::string& native = fichier.native();
  // A zero byte would end the C string early, and `stat` would examine another, shorter path.
  if (native.empty() || native.find('\0') != std::string::npos) return std::nullopt;
  struct stat status {};
  if (::stat(native.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const auto nanoseconds = [](const timespec& t) {
    // Seconds are widened to 64 bits before the multiplication: 3 s and 5 ns give 3000000005.
    return std::to_string(static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec));
  };
  // The change time reveals a rewrite even when the modification time was set back. The extension
  // is part of the text because the format measure comes from the file name. Altering this layout
  // makes the stored signatures differ, so the files would be read again.
  return std::to_string(status.st_dev) + "-" + std::to_string(status.st_ino) + "-" + std::to_string(status.st_size) +
         "-" + nanoseconds(status.st_mtim) + "-" + nanoseconds(status.st_ctim) + "-" +
         base::text::lower(fichier.filename().extension().string());
}

}  // namespace tessera::mesures_mobiles
