#include <fcntl.h>
#include <pugixml.hpp>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/fsutil.hpp"
#include "base/nesting.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"
#include "zadidevi/keys.hpp"
#include "zadidevi/rekordbox/xml.hpp"
#include "zadidevi/rekordbox/xml_read_internal.hpp"

namespace zadidevi::rekordbox::xml {

namespace fs = std::filesystem;

namespace {

using detail::attr;
using detail::text_or_empty;
using detail::track_of;
using detail::TrackScratch;

// Track ids by stored location (a view of the library's track, which never moves), the
// ids those of the library's tracks.
using LocationLookup = std::unordered_map<std::string_view, const std::string*>;

// The two lookups of playlist entries. By TrackID text: a track's id is "rb:" and the first
// TrackID of its element (the stored track of a taken id has that same id), so the ids
// follow from the TrackID texts alone, known before any track is read. By stored location:
// filled from the tracks in document order as each track was stored (a later track of the
// same location wins), only when a playlist asks for it.
class EntryLookups {
 public:
  // Takes the TrackID text of each collection element.
  void index(std::span<const pugi::xml_node> elements) {
    by_id_.reserve(by_id_.size() + elements.size());
    for (const pugi::xml_node& elem : elements) by_id_.insert(std::string_view(elem.attribute("TrackID").value()));
  }
  // From now on a TrackID text is looked up among the tracks of `library`, which holds a
  // track for every element of the collection: their ids are "rb:" and the first TrackID
  // text of an element, so these are the same texts.
  void use_library(const Library& library) { library_ = &library; }
  void add(const Track& stored) { read_.push_back(&stored); }
  // Forgets the tracks added, whose library is given up.
  void forget_tracks() {
    read_.clear();
    by_location_.clear();
  }
  // True when a track has the TrackID `key`; its id is then "rb:" and the key.
  bool by_id(std::string_view key) const {
    if (!library_) return by_id_.contains(key);
    std::string id;
    id.reserve(3 + key.size());
    id.append("rb:").append(key);
    return library_->tracks.contains(id);
  }
  const LocationLookup& by_location() {
    if (by_location_.empty() && !read_.empty()) {
      by_location_.reserve(read_.size());
      for (const Track* track : read_) by_location_.insert_or_assign(std::string_view(track->location), &track->id);
    }
    return by_location_;
  }

 private:
  const Library* library_ = nullptr;
  std::unordered_set<std::string_view> by_id_;  // views of the document
  std::vector<const Track*> read_;
  LocationLookup by_location_;
};

// True when some playlist of the NODE tree below `elem` names its entries by location:
// those need the tracks read first. Folders are not told apart from playlists here: the
// answer only chooses when the tree is read, never what it reads as.
bool has_location_keys(const pugi::xml_node& elem) {
  std::vector<pugi::xml_node> todo{elem};
  while (!todo.empty()) {
    const pugi::xml_node node = todo.back();
    todo.pop_back();
    for (pugi::xml_node child = node.child("NODE"); child; child = child.next_sibling("NODE")) {
      if (std::string_view(child.attribute("KeyType").value()) == "1") return true;
      todo.push_back(child);
    }
  }
  return false;
}

// A playlist of the tree whose entries are still to be read from its element.
struct PendingEntries {
  pugi::xml_node node;
  Playlist* playlist;  // in the tree, which no longer grows when entries are read
  bool by_path;        // its entries are named by location
};

// The playlists and folders of the NODE elements of `elem`, a folder `depth` levels below
// the root folder, each playlist with an empty track list that `pending` tells how to fill.
void nodes(const pugi::xml_node& elem, std::size_t depth, const fs::path& path, Playlist& target,
           std::vector<PendingEntries>& pending) {
  if (depth >= base::nesting::kMaxDepth && elem.child("NODE")) throw_too_deep(path.string(), "playlist folders");
  // Room for every child at once: the pending playlists' places do not move.
  std::size_t count = 0;
  for (pugi::xml_node node = elem.child("NODE"); node; node = node.next_sibling("NODE")) ++count;
  target.children.reserve(target.children.size() + count);
  for (pugi::xml_node node = elem.child("NODE"); node; node = node.next_sibling("NODE")) {
    const std::string name = text_or_empty(attr(node, "Name"));
    const auto type = attr(node, "Type");
    if (type && *type == "0") {
      Playlist folder = Playlist::folder(name);
      nodes(node, depth + 1, path, folder, pending);
      target.children.push_back(std::move(folder));  // its children's places go with it
      continue;
    }
    const auto key_type = attr(node, "KeyType");
    Playlist& playlist = target.children.emplace_back();
    playlist.name = name;
    playlist.track_ids.emplace();
    pending.push_back({node, &playlist, key_type && *key_type == "1"});
  }
}

// Fills a pending playlist's track list from its TRACK entries, those that name a track.
void read_entries(const PendingEntries& pending, EntryLookups& lookups) {
  std::vector<std::string>& ids = *pending.playlist->track_ids;
  for (pugi::xml_node entry = pending.node.child("TRACK"); entry; entry = entry.next_sibling("TRACK")) {
    const std::string_view key = attr(entry, "Key").value_or(std::string_view());
    if (pending.by_path) {
      const LocationLookup& table = lookups.by_location();
      if (const auto it = table.find(location_to_path(key)); it != table.end()) ids.push_back(*it->second);
    } else if (lookups.by_id(key)) {
      std::string& id = ids.emplace_back();
      id.reserve(3 + key.size());
      id.append("rb:").append(key);
    }
  }
}

// The entries of the tree's playlists, read by the threads that ask, each taking the next
// playlist, once the thread that read the tree's structure has handed them over.
class EntryReading {
 public:
  void hand_over(std::vector<PendingEntries> pending) {
    pending_ = std::move(pending);
    handed_.store(true, std::memory_order_release);
    handed_.notify_all();
  }
  // Says that the lookup by TrackID holds every track's: the entries can be read.
  void open() {
    open_.store(true, std::memory_order_release);
    open_.notify_all();
  }
  // Reads playlists no thread has taken, once they are handed over and the lookup is
  // open. The entries named by TrackID only: the lookup by location is made on first use.
  void read(EntryLookups& lookups) {
    handed_.wait(false, std::memory_order_acquire);
    open_.wait(false, std::memory_order_acquire);
    for (std::size_t i = next_.fetch_add(1); i < pending_.size(); i = next_.fetch_add(1))
      read_entries(pending_[i], lookups);
  }

 private:
  std::vector<PendingEntries> pending_;
  std::atomic<bool> handed_{false};
  std::atomic<bool> open_{false};
  std::atomic<std::size_t> next_{0};
};

// Threads that stop taking work and are joined when this goes, whichever way the reading ends.
class Helpers {
 public:
  explicit Helpers(std::atomic<bool>& stop) : stop_(stop) {}
  ~Helpers() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;
  // Starts `work` on a thread of its own; false when no thread is to be had.
  template <class Work>
  bool start(Work work) {
    try {
      threads_.emplace_back(std::move(work));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

 private:
  std::atomic<bool>& stop_;
  std::vector<std::thread> threads_;
};

constexpr std::size_t kMaxThreads = 4;
constexpr std::size_t kChunkTracks = 256;
constexpr std::size_t kSideBySide = 2000;  // fewer tracks than this are read on one thread

// Stores the tracks of the collection's TRACK elements in `library` in document order. Many
// tracks are read in chunks by a few threads side by side while this thread stores each
// chunk in turn as it is ready (and reads chunks itself while it waits): the document is
// only read, each thread has its own scratch. A failure is raised as the first one in
// document order, as a reading from start to end raises it.
void store_tracks(std::span<const pugi::xml_node> elements, const fs::path& path, Library& library,
                  EntryLookups& lookups) {
  struct Chunk {
    std::vector<Track> tracks;
    std::exception_ptr failure;
    std::atomic<bool> ready{false};
  };
  const std::size_t count = elements.size();
  const std::size_t chunks = (count + kChunkTracks - 1) / kChunkTracks;
  std::vector<Chunk> parts(chunks);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  const auto read_chunk = [&](std::size_t c, TrackScratch& scratch) {
    Chunk& part = parts[c];
    try {
      const std::size_t begin = c * kChunkTracks, end = std::min(count, begin + kChunkTracks);
      part.tracks.reserve(end - begin);
      for (std::size_t i = begin; i < end; ++i) part.tracks.push_back(track_of(elements[i], path, scratch));
    } catch (...) {
      part.failure = std::current_exception();
    }
    part.ready.store(true, std::memory_order_release);
    part.ready.notify_one();
  };
  Helpers helpers(stop);
  const std::size_t threads =
      count < kSideBySide ? 1
                          : std::min(kMaxThreads, static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency())));
  for (std::size_t t = 1; t < threads; ++t) {
    const bool started = helpers.start([&] {
      TrackScratch scratch;
      while (!stop.load()) {
        const std::size_t c = next.fetch_add(1);
        if (c >= chunks) return;
        read_chunk(c, scratch);
      }
    });
    if (!started) break;
  }
  TrackScratch scratch;
  for (std::size_t c = 0; c < chunks; ++c) {
    Chunk& part = parts[c];
    while (!part.ready.load(std::memory_order_acquire)) {
      // Chunk c is being read elsewhere: read one not yet taken, or wait when none is left.
      if (const std::size_t mine = next.fetch_add(1); mine < chunks) {
        read_chunk(mine, scratch);
      } else {
        part.ready.wait(false, std::memory_order_acquire);
      }
    }
    if (part.failure) std::rethrow_exception(part.failure);
    for (Track& track : part.tracks) lookups.add(library.add_track(std::move(track)));
    std::vector<Track>().swap(part.tracks);
  }
}

// ---------------------------------------------------------------------------------------
// Reading the collection ahead of the tree.

constexpr std::uintmax_t kAheadFileBytes = std::uintmax_t{1} << 20;  // smaller files are read from the tree alone
constexpr std::size_t kPartBytes = std::size_t{256} << 10;
constexpr std::size_t kHeadBytes = std::size_t{1} << 20;  // where the collection's first track is looked for
constexpr std::size_t kStepBytes = std::size_t{64} << 10;  // read at a time when looking for a tag
constexpr std::size_t kAheadThreads = 4;  // reading parts while the file is parsed

// A file read at given places by several threads at once.
class FileAt {
 public:
  explicit FileAt(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileAt() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileAt(const FileAt&) = delete;
  FileAt& operator=(const FileAt&) = delete;
  // Reads `size` bytes at `offset` into `into`; false when they cannot all be read.
  bool read(char* into, std::size_t size, std::uintmax_t offset) const {
    while (size > 0) {
      const ssize_t got = ::pread(fd_, into, size, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      const auto n = static_cast<std::size_t>(got);
      into += n;
      size -= n;
      offset += n;
    }
    return true;
  }

 private:
  int fd_;
};

// The place of the first TRACK tag after the first COLLECTION tag in the file's first bytes.
std::optional<std::size_t> first_track_tag(const FileAt& file, std::uintmax_t size) {
  std::string head(static_cast<std::size_t>(std::min<std::uintmax_t>(size, kHeadBytes)), '\0');
  if (!file.read(head.data(), head.size(), 0)) return std::nullopt;
  const std::size_t open = head.find("<COLLECTION");
  if (open == std::string::npos) return std::nullopt;
  const std::size_t first = head.find("<TRACK", open);
  if (first == std::string::npos) return std::nullopt;
  return first;
}

// The place of the file's last COLLECTION end tag, looked for from the end (past the
// playlists, which follow the collection), a '<' at a time.
std::optional<std::uintmax_t> last_collection_end(const FileAt& file, std::uintmax_t size) {
  static constexpr std::string_view kTag = "</COLLECTION>";
  std::string window;
  std::uintmax_t end = size;  // of the bytes not yet looked at
  while (end > 0) {
    // The window reaches a tag's length past `end`, for a tag that straddles two windows.
    const std::uintmax_t begin = end > kStepBytes ? end - kStepBytes : 0;
    const std::uintmax_t stop = std::min<std::uintmax_t>(size, end + kTag.size() - 1);
    window.resize(static_cast<std::size_t>(stop - begin));
    if (!file.read(window.data(), window.size(), begin)) return std::nullopt;
    std::size_t before = static_cast<std::size_t>(end - begin);
    while (before > 0) {
      const void* found = memrchr(window.data(), '<', before);
      if (!found) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - window.data());
      if (std::string_view(window).substr(at, kTag.size()) == kTag) return begin + at;
      before = at;
    }
    end = begin;
  }
  return std::nullopt;
}

// The tracks of a large file, read while the caller parses the whole file into its tree. A
// thread of its own finds where the collection's first TRACK tag and its end tag lie and
// cuts what lies between into parts of about kPartBytes, each from a TRACK tag to the next
// part's; a few threads each read a part's bytes, parse them alone and read their tracks,
// and the lead stores the tracks of each part in turn while the parts parse as whole
// elements and read without failure. Once the tree is there, the caller takes the stored
// tracks only when their elements begin exactly where the collection's first TRACK elements
// begin in the tree: the same bytes parsed from the same element start give the same
// element, so the tracks are those the tree gives, in the same order. A tag found in the
// wrong place (in a comment, in another element), another encoding or a file changed
// meanwhile leave the tracks to the tree.
class ReadAhead {
 public:
  ReadAhead(const fs::path& path, std::uintmax_t size, Library& library, EntryLookups& lookups)
      : path_(path), size_(size), library_(library), lookups_(lookups), stamp_(stamp_of(path)), file_(path),
        lead_(stop_) {
    if (!lead_.start([this] { lead(); })) state_.store(kDone);
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Reads parts that no thread has taken, then waits until the parts are stored.
  void read_all() {
    state_.wait(kFinding, std::memory_order_acquire);
    if (state_.load(std::memory_order_acquire) == kCut) {
      PartScratch scratch;
      for (std::size_t c = next_.fetch_add(1); c < parts_.size(); c = next_.fetch_add(1)) read_part(c, scratch);
    }
    for (int state = state_.load(std::memory_order_acquire); state != kDone; state = state_.load(std::memory_order_acquire))
      state_.wait(state, std::memory_order_acquire);
  }

  // read_all(), then the check that the tree's read was of the same file.
  void finish() {
    read_all();
    // The file read twice is the same file when it has kept its size and time.
    if (!stamp_ || stamp_of(path_) != stamp_) broken_ = true;
  }

  // After finish(): the number of the collection's first tracks stored in the library, when
  // `tree` (the collection's TRACK elements) begins with the stored tracks' elements; else
  // nothing, and the library holds tracks that are not the file's.
  std::optional<std::size_t> taken(std::span<const pugi::xml_node> tree) const {
    if (broken_ || !matches(tree, 0, stored_)) return std::nullopt;
    return stored_.size();
  }
  // After taken(): the failure of the part after the stored tracks, when the tree holds that
  // part's tracks (the failure is then the first of the collection's), or null.
  std::exception_ptr failure(std::span<const pugi::xml_node> tree) const {
    if (failed_ == kNone) return nullptr;
    const Part& part = parts_[failed_];
    return matches(tree, stored_.size(), part.offsets) ? part.failure : nullptr;
  }

 private:
  struct Part {
    std::vector<Track> tracks;
    std::vector<std::ptrdiff_t> offsets;  // of the TRACK elements' names in the file
    std::exception_ptr failure;
    bool whole = false;  // read and parsed as a run of whole elements
    std::atomic<bool> ready{false};
  };
  // What a thread reading parts uses again for the next.
  struct PartScratch {
    TrackScratch tracks;
    std::vector<char> bytes;
    std::vector<pugi::xml_node> elements;
  };
  static constexpr int kFinding = 0, kCut = 1, kDone = 2;  // state_
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  using Stamp = std::optional<std::pair<std::uintmax_t, fs::file_time_type>>;
  static Stamp stamp_of(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return std::nullopt;
    const fs::file_time_type time = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    return std::pair(size, time);
  }

  // True when the tree's elements from `from` on begin where `offsets` say.
  static bool matches(std::span<const pugi::xml_node> tree, std::size_t from, const std::vector<std::ptrdiff_t>& offsets) {
    if (tree.size() < from || tree.size() - from < offsets.size()) return false;
    for (std::size_t i = 0; i < offsets.size(); ++i)
      if (tree[from + i].offset_debug() != offsets[i]) return false;
    return true;
  }

  // The place of the first TRACK tag at or after `from`, or the collection's end tag when
  // none comes before it. `scratch.bytes` holds the bytes from `base` on that were read so
  // far, and takes more when the tag lies further.
  std::optional<std::uintmax_t> tag_from(std::uintmax_t from, std::uintmax_t base, std::vector<char>& bytes) const {
    static constexpr std::string_view kTag = "<TRACK";
    std::size_t look = static_cast<std::size_t>(from - base);
    for (;;) {
      const std::string_view text(bytes.data(), bytes.size());
      if (const std::size_t at = text.find(kTag, look); at != std::string_view::npos) return base + at;
      const std::uintmax_t have = base + bytes.size();
      if (have >= close_) return close_;
      // Read on; a tag cut at the end of the bytes is looked for again whole.
      if (bytes.size() >= kTag.size()) look = std::max(look, bytes.size() - kTag.size() + 1);
      const std::size_t more = static_cast<std::size_t>(std::min<std::uintmax_t>(kStepBytes, close_ - have));
      bytes.resize(bytes.size() + more);
      if (!file_.read(bytes.data() + bytes.size() - more, more, have)) return std::nullopt;
    }
  }

  // Reads part `c`: from the first TRACK tag at or after its nominal start (the collection's
  // first for part 0) to the first at or after the next part's, or to the collection's end
  // tag; parses those bytes alone, where they lie, and reads their tracks.
  void read_part(std::size_t c, PartScratch& scratch) {
    Part& part = parts_[c];
    try {
      const std::uintmax_t nominal = first_ + c * kPartBytes;
      const std::uintmax_t next = std::min<std::uintmax_t>(close_, nominal + kPartBytes);
      std::vector<char>& bytes = scratch.bytes;
      bytes.resize(static_cast<std::size_t>(next - nominal));
      if (!file_.read(bytes.data(), bytes.size(), nominal)) throw std::system_error(errno, std::generic_category());
      const auto begin = tag_from(nominal, nominal, bytes);
      const auto end = begin && *begin < close_ ? tag_from(std::max(*begin, next), nominal, bytes) : begin;
      if (!begin || !end) throw std::system_error(errno, std::generic_category());
      pugi::xml_document doc;
      const std::size_t at = static_cast<std::size_t>(*begin - nominal);
      if (*end == *begin ||
          doc.load_buffer_inplace(bytes.data() + at, static_cast<std::size_t>(*end - *begin),
                                  pugi::parse_default | pugi::parse_fragment, pugi::encoding_utf8)) {
        std::vector<pugi::xml_node>& elements = scratch.elements;
        elements.clear();
        for (pugi::xml_node elem = doc.child("TRACK"); elem; elem = elem.next_sibling("TRACK")) {
          elements.push_back(elem);
          part.offsets.push_back(static_cast<std::ptrdiff_t>(*begin) + elem.offset_debug());
        }
        part.whole = true;
        part.tracks.reserve(elements.size());
        for (const pugi::xml_node& elem : elements) part.tracks.push_back(track_of(elem, path_, scratch.tracks));
      }
    } catch (...) {
      part.failure = std::current_exception();
    }
    part.ready.store(true, std::memory_order_release);
    part.ready.notify_all();
  }

  void lead() {
    try {
      cut_and_store();
    } catch (...) {
      broken_ = true;
    }
    state_.store(kDone, std::memory_order_release);
    state_.notify_all();
  }

  void cut_and_store() {
    const auto first = first_track_tag(file_, size_);
    const auto close = first ? last_collection_end(file_, size_) : std::nullopt;
    if (!close || *close <= *first) return;
    first_ = *first;
    close_ = *close;
    parts_ = std::vector<Part>(static_cast<std::size_t>((close_ - first_ + kPartBytes - 1) / kPartBytes));
    const std::size_t count = parts_.size();
    state_.store(kCut, std::memory_order_release);
    state_.notify_all();
    Helpers readers(stop_);
    for (std::size_t t = 1; t < kAheadThreads; ++t) {
      const bool started = readers.start([this, count] {
        PartScratch scratch;
        while (!stop_.load()) {
          const std::size_t c = next_.fetch_add(1);
          if (c >= count) return;
          read_part(c, scratch);
        }
      });
      if (!started) break;
    }
    PartScratch scratch;
    for (std::size_t c = 0; c < count; ++c) {
      Part& part = parts_[c];
      while (!part.ready.load(std::memory_order_acquire)) {
        if (stop_.load()) return;
        if (const std::size_t mine = next_.fetch_add(1); mine < count) {
          read_part(mine, scratch);
        } else {
          part.ready.wait(false, std::memory_order_acquire);
        }
      }
      if (!part.whole || part.failure) {
        if (part.whole) failed_ = c;
        next_.store(count);  // no part after this one is stored
        return;
      }
      for (Track& track : part.tracks) lookups_.add(library_.add_track(std::move(track)));
      stored_.insert(stored_.end(), part.offsets.begin(), part.offsets.end());
      std::vector<Track>().swap(part.tracks);
    }
  }

  const fs::path& path_;
  const std::uintmax_t size_;
  Library& library_;
  EntryLookups& lookups_;
  const Stamp stamp_;  // the file's size and time before it is read
  FileAt file_;
  std::uintmax_t first_ = 0, close_ = 0;  // the collection's first TRACK tag and its end tag
  std::vector<Part> parts_;
  std::atomic<std::size_t> next_{0};
  std::atomic<int> state_{kFinding};
  std::vector<std::ptrdiff_t> stored_;  // offsets of the stored tracks' elements, in order
  std::size_t failed_ = kNone;
  bool broken_ = false;  // storing failed midway, or the file changed
  std::atomic<bool> stop_{false};
  Helpers lead_;  // last: its thread is joined before the rest goes
};

}  // namespace

namespace {

// Parses the file into `doc` and returns the parse's result; `data` holds the file's bytes
// when the parser could not read the file itself. Throws XmlSyntaxError when the file is
// not well-formed.
pugi::xml_parse_result load_document(const fs::path& path, pugi::xml_document& doc, std::string& data) {
  // No doctype handling: a DTD is skipped unread and no entity of its own is expanded. The
  // parser reads the file whole into a buffer of its size and parses it where it lies; a
  // file it cannot read is read again by read_file, which says why it cannot.
  pugi::xml_parse_result parsed = doc.load_file(path.c_str(), pugi::parse_default, pugi::encoding_auto);
  if (parsed.status == pugi::status_file_not_found || parsed.status == pugi::status_io_error) {
    data = base::fsutil::read_file(path);
    parsed = doc.load_buffer_inplace(data.data(), data.size(), pugi::parse_default, pugi::encoding_auto);
  }
  if (!parsed) {
    throw XmlSyntaxError(path.string() + " is not well-formed XML: " + parsed.description() + " at offset " +
                         std::to_string(parsed.offset));
  }
  return parsed;
}

// How many of the collection's first tracks (`elements`) the read-ahead stored in
// `library`, 0 when it read none or when they are not the tree's; ends the read-ahead.
// Rethrows a failure of the tracks it stored.
std::size_t take_read_ahead(std::optional<ReadAhead>& ahead, const pugi::xml_parse_result& parsed,
                            const std::vector<pugi::xml_node>& elements, Library& library, EntryLookups& lookups) {
  if (!ahead) return 0;
  std::size_t stored = 0;
  ahead->finish();
  std::optional<std::size_t> taken;
  if (parsed.encoding == pugi::encoding_utf8) taken = ahead->taken(elements);
  if (taken) {
    stored = *taken;
    if (const std::exception_ptr failure = ahead->failure(elements)) std::rethrow_exception(failure);
  } else {
    lookups.forget_tracks();
    library = Library(library.source);
  }
  ahead.reset();
  return stored;
}

}  // namespace

Library read_rekordbox_xml(const fs::path& path) { return read_rekordbox_xml(path, XmlReadSeams{}); }

Library read_rekordbox_xml(const fs::path& path, const XmlReadSeams& seams) {
  Library library("Rekordbox XML " + path.filename().string());
  EntryLookups lookups;
  // A large file's tracks are read ahead while the file is parsed whole; a file whose size
  // cannot be known is read from its tree alone.
  std::optional<ReadAhead> ahead;
  std::error_code size_error;
  if (const std::uintmax_t size = fs::file_size(path, size_error); !size_error && size >= kAheadFileBytes)
    ahead.emplace(path, size, library, lookups);
  if (ahead && seams.between_reads) {
    ahead->read_all();
    seams.between_reads();
  }
  std::string data;
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = load_document(path, doc, data);
  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != kRoot) {
    throw InvalidValue(path.string() + " is not a Rekordbox XML file (root is <" + root.name() + ">)");
  }
  const pugi::xml_node playlists = root.child("PLAYLISTS");
  const pugi::xml_node top = playlists ? playlists.child("NODE") : pugi::xml_node();
  std::vector<pugi::xml_node> elements;
  if (const pugi::xml_node collection = root.child("COLLECTION")) {
    for (pugi::xml_node elem = collection.child("TRACK"); elem; elem = elem.next_sibling("TRACK"))
      elements.push_back(elem);
  }
  // Playlists that name their entries by TrackID are read beside the tracks: their ids do
  // not wait for the tracks, only for the lookup by TrackID, which follows from the TrackID
  // texts alone. Their failure comes after any failure of the tracks.
  Playlist tree = Playlist::folder("ROOT");
  std::vector<PendingEntries> pending;
  EntryReading beside_entries;
  std::exception_ptr tree_failure;
  bool early = false;
  {
    std::atomic<bool> stop{false};
    Helpers beside(stop);
    // However this block ends, the entries' readers are let through before they are joined.
    const struct Opener {
      EntryReading& entries;
      ~Opener() { entries.open(); }
    } opener{beside_entries};
    if (top && elements.size() >= kSideBySide && !has_location_keys(top)) {
      early = beside.start([&] {
        std::vector<PendingEntries> mine;
        try {
          nodes(top, 0, path, tree, mine);
        } catch (...) {
          tree_failure = std::current_exception();
          mine.clear();
        }
        beside_entries.hand_over(std::move(mine));
        beside_entries.read(lookups);
      });
    }
    // The tracks read ahead are taken when the tree says they are the collection's first
    // ones; the offsets they are checked by are those of the file's own bytes, which only a
    // UTF-8 file parses in.
    const std::size_t stored = take_read_ahead(ahead, parsed, elements, library, lookups);
    library.tracks.reserve(elements.size());
    // The lookup by TrackID, only when playlists may ask it: the library itself once it
    // holds every track.
    if (top && stored > 0 && stored == elements.size()) {
      lookups.use_library(library);
    } else if (top) {
      lookups.index(elements);
    }
    beside_entries.open();
    if (early) beside.start([&] { beside_entries.read(lookups); });
    store_tracks(std::span<const pugi::xml_node>(elements).subspan(stored), path, library, lookups);
    if (early) beside_entries.read(lookups);
  }
  if (tree_failure) std::rethrow_exception(tree_failure);
  if (top && !early) {
    nodes(top, 0, path, tree, pending);
    for (const PendingEntries& entries : pending) read_entries(entries, lookups);
  }
  library.playlists.children = std::move(tree.children);
  return library;
}

}  // namespace zadidevi::rekordbox::xml
