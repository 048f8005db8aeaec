// An answer that depends on one collection snapshot alone, kept with the snapshot it was
// made from: it answers while the collection read is that snapshot, and while a changed
// collection is read again and its answer made aside (one rebuild at a time), the answer of
// the snapshot before is given; after a write of the application itself, the next request
// waits for the answer of the collection it left instead (see KeptAnswer). What the answer
// holds is the caller's.
// Callers: the route groups "duplicates" (through DuplicateListing) and "events" (its
// summary and each proposal kept).
// Thread-safety: `get` may be called from any thread (see KeptAnswer); a rebuild aside
// holds the reads and the maker it needs, so it may outlive the object that started it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "services/kept_answer.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace services {

// How the collection is reached; none of them may be empty but `written`.
struct SnapshotReads {
  // The collection as it is now, read when it changed; throws what the reading throws.
  std::function<std::shared_ptr<const tessera::rekordbox::Library>()> library;
  // The collection when it is read and current, else nothing, never waiting for a reading.
  std::function<std::shared_ptr<const tessera::rekordbox::Library>()> latest;
  // Runs `work` on a thread of its own and returns at once.
  std::function<void(std::function<void()> work)> aside;
  // How many writes the application made itself to the collection so far
  // (LibraryCache::own_writes); empty: none ever.
  std::function<std::uint64_t()> written{};
};

// A value made from one snapshot, held with it: comparing the snapshot's pointer is only
// sound while it lives, since a freed one's address can return.
template <class Value>
struct OfSnapshot {
  std::shared_ptr<const tessera::rekordbox::Library> library;
  Value value;
};

template <class Value>
class SnapshotAnswer {
 public:
  using Made = OfSnapshot<Value>;
  using Pointer = std::shared_ptr<const Made>;
  // Makes the value of a snapshot; its failure is the request's for the first answer, and
  // is handed to `failed` for a rebuild aside (the kept answer then stays).
  using Make = std::function<Value(const std::shared_ptr<const tessera::rekordbox::Library>& library)>;

  // The kept answer while `latest` is its snapshot or a rebuild runs; else the kept one,
  // after starting one rebuild aside, which reads the collection and keeps the kept answer
  // when it finds its snapshot again; with none kept, the one that the running build gives
  // or the one made here; after a write that `written` counts and the kept answer was made
  // before, the one made after it. Throws what `latest` throws, and, for the first answer
  // and the one a request waits for, what the reading and `make` throw.
  Pointer get(const std::shared_ptr<const SnapshotReads>& reads, Make make,
              const typename KeptAnswer<Made>::Failed& failed) const {
    const SnapshotReads& now = *reads;
    return kept_.get([&now](const Made& kept) { return now.latest() == kept.library; },
                     [reads, make = std::move(make)](const Pointer& kept) -> Pointer {
                       auto library = reads->library();
                       if (kept && kept->library == library) return kept;
                       Value value = make(library);
                       return std::make_shared<const Made>(Made{std::move(library), std::move(value)});
                     },
                     now.aside, failed, {}, now.written);
  }

 private:
  KeptAnswer<Made> kept_;
};

}  // namespace services
