// Plugs the toolkit's Mixxx library into its table of formats (formats.hpp): the reader,
// the writer and the in-place editor. The other entries of the table are kept as they are.
// Called once at start-up, before anything reads or writes a library, and by tests.
// Thread-safety: changes the shared table under its lock; call before other threads use it.
#pragma once

namespace zadidevi {

void register_mixxx_formats();

}  // namespace zadidevi
