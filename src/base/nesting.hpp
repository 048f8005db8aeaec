// How deep the system follows nesting in what it reads from outside: JSON texts, XML
// documents, the playlist trees of libraries and sticks, tagged records. A reader refuses
// (or stops at) anything deeper, so that the recursive walks over what it read (copying,
// comparing, writing, destroying a tree) stay far from the end of a thread's stack: a few
// megabytes of file nested 100,000 levels deep would otherwise end the process.
// Callers: the bounded JSON reading, the toolkit's readers, the domains' tree builders.
// Thread-safety: constants only.
#pragma once

#include <cstddef>

namespace base::nesting {

// The most levels of nesting any text, document or tree read from outside may have.
inline constexpr std::size_t kMaxDepth = 512;

}  // namespace base::nesting
