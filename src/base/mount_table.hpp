// The system's table of mounted file systems (/proc/self/mounts, /etc/mtab): how its
// fields are written. Shared by the toolkit's drive list and the stick export's volume
// checks, so that both read a mount point with the same bytes.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace base::mount_table {

// `field` with the kernel's escapes decoded: a backslash followed by three octal digits
// (at most 377) stands for the one byte of that value ("\040" a space, "\303\251" the two
// bytes of "é" in UTF-8). Anything else, a short or out-of-range escape included, is
// copied unchanged.
std::string unescape(std::string_view field);

}  // namespace base::mount_table
