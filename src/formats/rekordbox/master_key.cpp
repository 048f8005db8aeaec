#include "formats/rekordbox/master_key.hpp"

#include <cstdlib>

namespace formats::rekordbox::rbkey {

std::optional<std::string> master_db_key() {
  const char* key = std::getenv(std::string(kSetting).c_str());
  // An empty passphrase would open the file as an unencrypted database: no key at all.
  if (key == nullptr || *key == '\0') return std::nullopt;
  return std::string(key);
}

}  // namespace formats::rekordbox::rbkey
