// The DJ-library toolkit as its callers see it: one include that brings the 29 public
// names into namespace zadidevi (the model, the source descriptors and their discovery,
// the write options and result, the entry points read, write and open, the Editor
// interface, the key notations, the MP3 decoders and the location map).
// Thread-safety: see each module.
#pragma once

#include <array>
#include <string_view>

#include "zadidevi/api.hpp"
#include "zadidevi/edit.hpp"
#include "zadidevi/keys.hpp"
#include "zadidevi/model.hpp"
#include "zadidevi/offsets.hpp"
#include "zadidevi/paths.hpp"
#include "zadidevi/sources.hpp"

namespace zadidevi {

using keys::KeyNotation;
using offsets::Mp3Decoder;

// The public names of the toolkit, in this order.
inline constexpr std::array<std::string_view, 29> kPublicNames{
    "Cue",          "CueRole",      "Editor",       "Format",          "Key",
    "KeyNotation",  "Library",      "Mixxx",        "MixxxOptions",    "Mp3Decoder",
    "PathMap",      "Playlist",     "RekordboxDb",  "RekordboxUsb",    "RekordboxUsbOptions",
    "RekordboxXml", "RekordboxXmlOptions", "Serato", "SeratoOptions",  "Source",
    "TempoMarker",  "Track",        "WriteOptions", "WriteResult",     "detect",
    "installed",    "open",         "read",         "write"};

}  // namespace zadidevi
