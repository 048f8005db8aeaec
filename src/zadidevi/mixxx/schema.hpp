// The schema of a Mixxx database that the toolkit builds from nothing: the resource
// "mixxx_schema.xml" (revisions oldest first, each with its SQL), built into the program,
// and the routine that creates a database from it. Called by the Mixxx writer.
// Thread-safety: no state; the resource is a constant text.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/sqlite.hpp"

namespace zadidevi::mixxx {

// The `settings` rows a new database gets.
inline constexpr std::string_view kSchemaVersion = "mixxx.schema.version";
inline constexpr std::string_view kSchemaLastUsedVersion = "mixxx.schema.last_used_version";
inline constexpr std::string_view kSchemaMinCompatibleVersion = "mixxx.schema.min_compatible_version";

// The text of "mixxx_schema.xml" (UTF-8).
std::string_view schema_resource();

// Creates (or opens) the database at `path`, runs the SQL of every `revision` element in
// document order, then records the last revision's `version` and `min_compatible` in
// `settings`, commits, and returns the open connection. Throws std::runtime_error for
// malformed XML or a version that is no integer, base::sql::Error for failing SQL; a
// half-built file then remains.
base::sql::Database create_database(const std::filesystem::path& path, std::string_view schema = schema_resource());

}  // namespace zadidevi::mixxx
