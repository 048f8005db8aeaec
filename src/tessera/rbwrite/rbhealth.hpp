// The health check of a whole database file, spread over several connections: SQLite's
// `PRAGMA quick_check` for the page accounting and the shape of every b-tree, and
// `PRAGMA integrity_check(<table>)` for each table with its indexes (index contents,
// uniqueness, constraints). Together they check what one `PRAGMA integrity_check` checks,
// and give "ok" exactly when it does.
// Callers: the batch engine's verification (module rbbatch), on a private clone.
// Thread-safety: runs its own worker threads, each with its own connection, all joined
// before it returns; keeps no state.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tessera::rbhealth {

// The faults of the database file `db` (opened read-write without creating it, with the
// key of the rekordbox layer), one line per fault as SQLite words them, each line once;
// empty when every check answers "ok". `workers` connections (at least one) share the
// checks. Throws sql::Error when the file cannot be opened or a check fails to run (the
// first such error of a worker), and rekordbox::RekordboxUnavailable without a key.
std::vector<std::string> faults(const std::filesystem::path& db, int workers);

}  // namespace tessera::rbhealth
