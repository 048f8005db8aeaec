// The system's reason for a failure, written after a French message shown to the user:
// "La sauvegarde de la base n'a pas pu être faite (No space left on device) : ...". The
// C++ class of a failure never reaches the user, nor a system text on its own.
// Callers: the batch engine, backups and restores, and the routes that report failures.
// Thread-safety: pure functions.
#pragma once

#include <exception>
#include <string>

namespace base::failure {

// The reason of `error`, looked through to its innermost nested cause
// (std::throw_with_nested): the text of the error code for system and file-system errors
// (without the operation and the paths they also name), SQLite's description of the code
// for database errors (without the statement), "mémoire insuffisante" for a failed
// allocation, "erreur interne" for faults of the program (std::logic_error and its kin,
// whose text may name an index or a path) and the library's errors that only name their
// class, the
// message of any other error, "erreur inconnue" when that is empty or the error is not a
// std::exception. One line.
std::string reason(const std::exception& error);
std::string reason(const std::exception_ptr& error);

// True when `error`, or a failure nested in it at any depth, is the system's "no space
// left on device" (ENOSPC) or "disk quota exceeded" (EDQUOT), as a system or file-system
// error, or SQLite's "database or disk is full": a write that did not fit.
bool out_of_space(const std::exception& error);

}  // namespace base::failure
