// Plugs the toolkit's rekordbox formats into its table of formats (formats.hpp): the
// master.db reader and in-place editor, the rekordbox XML reader and writer, and the USB
// stick reader, writer and copy routine. The other entries of the table are kept as they are.
// Called once at start-up, before anything reads or writes a library, and by tests.
// Thread-safety: changes the shared table under its lock; call before other threads use it.
#pragma once

namespace zadidevi {

void register_rekordbox_formats();

}  // namespace zadidevi
