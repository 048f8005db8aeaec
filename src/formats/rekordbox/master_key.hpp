// The key of rekordbox's encrypted master.db. It is a setting (the environment, then the
// .env files loaded at start), never a constant of the code: the application's reader and
// write engine and the toolkit's reader and editor all ask here, each wording its own
// refusal when it is missing.
// Thread-safety: reads the environment only; any thread once start-up has loaded it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace formats::rekordbox::rbkey {

// The setting that holds the SQLCipher passphrase of master.db.
inline constexpr std::string_view kSetting = "REKORDBOX_MASTER_DB_KEY";

// The passphrase, or nothing when the setting is unset or empty.
std::optional<std::string> master_db_key();

}  // namespace formats::rekordbox::rbkey
