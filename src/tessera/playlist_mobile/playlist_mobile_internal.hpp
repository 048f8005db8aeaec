// What the sources of playlist_mobile share: digests, the default JSON writing of
// identities and stored orders, the text form of a JSON scalar, the French texts that
// several of them raise.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessera::playlist_mobile::detail {

// 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The default JSON writing: ", " and ": ", members in their order, non-ASCII escaped.
std::string default_json(const nlohmann::ordered_json& value);

// A JSON scalar as the phone's keys are read: a text as it is, an integer in decimal, a
// float in its shortest round-trip form, true/false/null as "True", "False", "None".
std::string text_of(const nlohmann::json& value);

}  // namespace tessera::playlist_mobile::detail
