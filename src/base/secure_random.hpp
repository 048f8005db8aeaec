// Randomness for secrets and identifiers, from the operating system's cryptographic
// source (getrandom). Thread-safety: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace base::secure_random {

// `n` random bytes. Throws std::system_error when the system source fails.
std::vector<std::uint8_t> bytes(std::size_t n);
// A random version-4 UUID as 32 lower-case hexadecimal digits without hyphens.
std::string uuid4_hex();
// `nbytes` random bytes in URL-safe base64 without "=" padding (32 bytes give 43 characters).
std::string token_urlsafe(std::size_t nbytes = 32);
// Base64 (URL-safe alphabet, no padding) of arbitrary bytes.
std::string base64_urlsafe(const std::vector<std::uint8_t>& data);

}  // namespace base::secure_random
