// rekordbox XML collections (the DJ_PLAYLISTS document rekordbox imports and exports):
// the writer turns a toolkit Library into the file, character for character in the form
// rekordbox reads (tracks with tags, beat grid and cue points, the whole playlist tree),
// and the reader turns any such file back into a Library, leniently: what cannot be read
// becomes a default or is left out, never a failure, except a file that is not XML, whose
// root is not DJ_PLAYLISTS or whose tree nests deeper than any reader follows.
// Called by the toolkit's read and write entry points (a RekordboxXml source or target,
// and the "rekordbox.xml" of a stick) through the table of formats.
// Thread-safety: no state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zadidevi/errors.hpp"
#include "zadidevi/formats.hpp"
#include "zadidevi/model.hpp"

namespace zadidevi::rekordbox::xml {

// ---------------------------------------------------------------------------------------
// The document's type codes and tables, shared by the writer and the reader.

inline constexpr int HOT_CUES = 8;  // slots 0 to 7 are written as hot cues

// POSITION_MARK Type codes.
inline constexpr int CUE = 0;
inline constexpr int FADE_IN = 1;
inline constexpr int FADE_OUT = 2;
inline constexpr int LOAD = 3;  // read, never written
inline constexpr int LOOP = 4;

// The role of a mark's Type code; CueRole::CUE for a code the table does not list.
CueRole role_of_type(std::int64_t type);
// The Type the writer gives a role: 4 loop, 1 fade-in, 2 fade-out, 0 otherwise.
int type_of_role(CueRole role);

// The Kind text of a lower-case file extension ("mp3" -> "MP3 File"), or nothing.
std::optional<std::string_view> kind_of(std::string_view extension);

// The document's fixed texts.
inline constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
inline constexpr std::string_view kRoot = "DJ_PLAYLISTS";
inline constexpr std::string_view kProductName = "rekordbox";
inline constexpr std::string_view kProductVersion = "6.8.5";
inline constexpr std::string_view kProductCompany = "AlphaTheta";

using RekordboxWriteResult = XmlWriteResult;

// A file that is not well-formed XML. The message names the file, the parser's reason
// and the byte offset.
struct XmlSyntaxError : Error {
  using Error::Error;
};

// ---------------------------------------------------------------------------------------
// Writing.

// The whole document of `library` (declaration, tree, final line feed); a cue whose
// position, or a beat-grid marker whose position or tempo, is no finite number is left
// out, and so is a loop's end that is none. Throws InvalidValue when a text of the
// library is not well-formed UTF-8.
std::string document(const Library& library, const RekordboxWriteOptions& options);

// Writes document(library, options) to `out_path`, creating missing parent folders and
// replacing any file there at once (a temporary sibling renamed over it). Returns the
// path in `files` and no warning. File-system failures reach the caller.
RekordboxWriteResult write_rekordbox_xml(const Library& library, const std::filesystem::path& out_path,
                                         const RekordboxWriteOptions& options);

// The Location URL of a stored track location: "file://localhost/C:/..." for a drive
// path ("file://localhost/C:x" for one without a separator after the colon),
// "file://server/share/..." for a network share, "file://localhost/..." for a POSIX path
// and for a relative one ("x/y" gives "file://localhost/x/y"; "" gives
// "file://localhost"); UTF-8 bytes percent-encoded except letters, digits, "_.-~" and "/"
// (and ":" in a drive path). Backslashes become "/".
std::string path_to_location(std::string_view path);

// `value` with `places` decimals (the nearest decimal, a tie to the even digit), trailing
// zeros and a trailing "." removed; "0" for what is left empty or "-0".
std::string num(double value, int places = 3);

// The four digits a year text begins with (after optional white space), else "".
std::string year(std::string_view value);

// ---------------------------------------------------------------------------------------
// Reading.

// The library of the rekordbox XML file at `path`: source "Rekordbox XML <file name>",
// one track per distinct TrackID ("rb:" + TrackID), the PLAYLISTS tree under the root
// folder, no warnings. A POSITION_MARK whose Start is no finite number gives no cue, a
// loop's End that is none a loop without an end, a TEMPO whose Inizio or Bpm is none no
// marker.
// No DTD is read and no entity but XML's own is expanded.
// Throws std::system_error when the file cannot be read, XmlSyntaxError when it is no
// XML, InvalidValue "<path> is not a Rekordbox XML file (root is <TAG>)", NestingTooDeep
// when playlist folders, or elements within a TRACK, nest more than
// base::nesting::kMaxDepth levels below the root folder or the TRACK.
Library read_rekordbox_xml(const std::filesystem::path& path);

// The reader's seam: `between_reads`, when set, runs once a large file's tracks have been
// read ahead and before the file is parsed whole, the moment another program may replace
// the file (the tests do it there). Empty in the program.
struct XmlReadSeams {
  std::function<void()> between_reads{};
};
Library read_rekordbox_xml(const std::filesystem::path& path, const XmlReadSeams& seams);

// The stored location of a Location (or a playlist key): "file://localhost" or
// "file://" removed, percent-escapes decoded as UTF-8 (invalid bytes as U+FFFD), and the
// slash before a drive letter dropped ("/C:/x" -> "C:/x").
std::string location_to_path(std::string_view location);

// The attribute value readers; none fails. Nothing or "" reads as absent.
// A decimal number (sign, fraction, exponent, inf and nan words; no hexadecimal); 0.0 else.
double read_float(std::optional<std::string_view> value);
// read_float truncated toward zero when finite and within int64; 0 otherwise.
std::int64_t read_int(std::optional<std::string_view> value);
// An ISO 8601 date of its first ten characters (YYYY-MM-DD, YYYYMMDD, YYYY-Www-D,
// YYYYWwwD, YYYY-Www, YYYYWww); nothing otherwise.
std::optional<Date> read_date(std::optional<std::string_view> value);
// Hexadecimal digits with an optional sign and "0x" prefix, blanks around; nothing when
// unreadable or beyond 32 bits.
std::optional<int> read_colour(std::optional<std::string_view> value);

}  // namespace zadidevi::rekordbox::xml
