// The failures of the DJ-library toolkit, one type per kind of failure its callers tell
// apart. Messages are English, as everywhere in the toolkit. File-system failures are not
// wrapped: std::filesystem::filesystem_error reaches the caller unchanged.
// Thread-safety: plain exception types.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/nesting.hpp"

namespace zadidevi {

// Base of every failure the toolkit raises itself.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value an operation refuses (an unknown format, a refused target, an empty playlist
// path, a file already in the library, a second library on a drive).
struct InvalidValue : Error {
  using Error::Error;
};

// A file whose tree (playlist folders, elements within elements) nests deeper than
// base::nesting::kMaxDepth levels: refused whole, as no reader follows such a tree. The
// message names the file.
struct NestingTooDeep : InvalidValue {
  using InvalidValue::InvalidValue;
};

// Throws NestingTooDeep "<file> nests <what> deeper than 512 levels".
[[noreturn]] inline void throw_too_deep(const std::string& file, std::string_view what) {
  throw NestingTooDeep(file + " nests " + std::string(what) + " deeper than " +
                       std::to_string(base::nesting::kMaxDepth) + " levels");
}

// An argument of the wrong kind (an options record for another kind of target).
struct TypeError : Error {
  using Error::Error;
};

// A library that is not where it is looked for.
struct NotFound : Error {
  using Error::Error;
};

// A text that the encoding of the field it is written into cannot hold (an entry name outside
// ASCII, a text with no UTF-16 form).
struct EncodingError : Error {
  using Error::Error;
};

// A map lacking a key the operation needs.
struct MissingKey : Error {
  using Error::Error;
};

// No reader, writer or editor of a format is available in this build; the message names
// the format ("no reader for serato libraries is available").
struct FormatUnavailable : Error {
  using Error::Error;
};

// A DJ program runs while its library would be saved (the editors' refusals).
struct ProgramRunning : Error {
  using Error::Error;
};

// Serato DJ runs while its library would be written or saved.
struct SeratoRunning : ProgramRunning {
  using ProgramRunning::ProgramRunning;
};

// Mixxx runs while its library would be saved or replaced: the Mixxx editor's save and the
// write entry point refuse with "close Mixxx before saving changes to its library".
struct MixxxRunning : ProgramRunning {
  using ProgramRunning::ProgramRunning;
};

}  // namespace zadidevi
