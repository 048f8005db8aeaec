// Read-only parser of the rekordbox device database of a USB stick (export.pdb, and with
// `is_ext` the extended exportExt.pdb), declared as a tree of small structure classes over
// the runtime of base/kaitai.hpp.
//
// Who calls it: the stick reader builds a RekordboxPdb over a stream on the open file,
// finds each table by the name of its page type and walks the table's chain of pages
// (PageRef::body, Page::next_page), each data page's row_groups, each group's rows and
// each present row's body.
//
// How it reads: every structure reads its sequence fields (public members below, in file
// order) when it is built; its lazy fields (member functions) are read at their own
// position on first use, with the stream's position put back after a successful read, and
// kept for later uses; a failed lazy read keeps nothing, so the next use reads again. The
// root reads only the file header and the table directory; a page is copied out of the
// file into a stream of its own when its reference's body is first asked for, and
// everything below a page reads that copy, so a read running past the page's last byte
// fails even where the file goes on. A page's header, its row groups' flags, its row
// offsets and every string take their places, bounds and values from the one reader of
// device databases (formats/rekordbox/device_db, as read), whose faults are raised as the
// runtime's errors below; so a string is read from a stream over bytes in memory (a page
// image, or a test's buffer). Row bodies read their fields from the page's stream. Numbers
// are unsigned little-endian; positions below a page count from the page's first byte. Fields that the format leaves unnamed are
// `unnamedN`, N their zero-based place among the structure's sequence fields.
//
// Ownership: a structure owns what its sequence fields and lazy caches hold; `parent()` and
// `root()` point back up the tree. The root does not own its stream: the caller keeps it
// open while lazy fields may still be read.
//
// Errors: the runtime's (base::kaitai::EndOfStreamError, NegativeCountError,
// InvalidPositionError, DecodingError, ValidationNotEqualError) reach the caller of the
// constructor or accessor unchanged; a page chain that leads back to a page already
// followed ends with CyclicChainError.
//
// Thread-safety: none of its own. Lazy reads move the position of a shared stream and fill
// caches, so one tree is used by one thread at a time; separate trees are independent.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/kaitai.hpp"

namespace tessera::vendor {

using base::kaitai::Bytes;
using base::kaitai::KaitaiStream;
using base::kaitai::KaitaiStruct;

// A forced page chain that comes back to a page it already followed.
class CyclicChainError : public base::kaitai::KaitaiError {
 public:
  explicit CyclicChainError(std::uint32_t page_index);
};

class RekordboxPdb : public KaitaiStruct {
 public:
  // Page types of export.pdb.
  enum class PageType : std::uint32_t {
    tracks = 0,
    genres = 1,
    artists = 2,
    albums = 3,
    labels = 4,
    keys = 5,
    colors = 6,
    playlist_tree = 7,
    playlist_entries = 8,
    unknown_9 = 9,
    unknown_10 = 10,
    history_playlists = 11,
    history_entries = 12,
    artwork = 13,
    unknown_14 = 14,
    unknown_15 = 15,
    columns = 16,
    unknown_17 = 17,
    unknown_18 = 18,
    history = 19,
  };
  // Page types of the extended layout (exportExt.pdb).
  enum class PageTypeExt : std::uint32_t {
    unknown_0 = 0,
    unknown_1 = 1,
    unknown_2 = 2,
    tags = 3,
    tag_tracks = 4,
    unknown_5 = 5,
    unknown_6 = 6,
    unknown_7 = 7,
    unknown_8 = 8,
  };
  // A type number as read: a member with its name, or a plain number without one.
  using PageTypeValue = base::kaitai::EnumValue<PageType>;
  using PageTypeExtValue = base::kaitai::EnumValue<PageTypeExt>;
  static PageTypeValue resolve_page_type(std::uint32_t value);
  static PageTypeExtValue resolve_page_type_ext(std::uint32_t value);

  class AlbumRow;
  class ArtistRow;
  class ArtworkRow;
  class ColorRow;
  class DeviceSqlBody;
  class DeviceSqlLongAscii;
  class DeviceSqlLongUtf16le;
  class DeviceSqlShortAscii;
  class DeviceSqlString;
  class GenreRow;
  class HistoryEntryRow;
  class HistoryPlaylistRow;
  class KeyRow;
  class LabelRow;
  class Page;
  class PageRef;
  class PlaylistEntryRow;
  class PlaylistTreeRow;
  class Row;
  class RowGroup;
  class RowRef;
  class Table;
  class TagRow;
  class TagTrackRow;
  class TrackRow;

  // Reads the file header and the whole table directory from `io` (positioned at the
  // file's first byte). `root` defaults to this structure. Throws
  // base::kaitai::ValidationNotEqualError (path "/seq/6") when bytes 24 to 27 are not zero, and
  // the end-of-stream error when the file is shorter than the directory it announces.
  RekordboxPdb(bool is_ext, KaitaiStream* io, KaitaiStruct* parent = nullptr,
               RekordboxPdb* root = nullptr);
  ~RekordboxPdb() override;
  // Forces every table of the directory in order.
  void fetch_instances() override;
  KaitaiStruct* parent() const { return parent_; }
  RekordboxPdb* root() const { return root_; }

  bool is_ext;
  std::uint32_t unnamed0 = 0;
  std::uint32_t len_page = 0;
  std::uint32_t num_tables = 0;
  std::uint32_t next_unused_page = 0;
  std::uint32_t unnamed4 = 0;
  std::uint32_t sequence = 0;
  Bytes gap;
  std::vector<std::unique_ptr<Table>> tables;

 private:
  void read();
  KaitaiStruct* parent_;
  RekordboxPdb* root_;
};

// One entry of the table directory, 16 bytes: the table's page type and its chain's
// first and last page. Exactly one of `type` (is_ext false) and `type_ext` is present.
class RekordboxPdb::Table : public KaitaiStruct {
 public:
  Table(KaitaiStream* io, RekordboxPdb* parent, RekordboxPdb* root);
  ~Table() override;
  // Forces first_page, then last_page.
  void fetch_instances() override;
  RekordboxPdb* parent() const { return parent_; }
  RekordboxPdb* root() const { return root_; }

  std::optional<PageTypeValue> type;
  std::optional<PageTypeExtValue> type_ext;
  std::uint32_t empty_candidate = 0;
  std::unique_ptr<PageRef> first_page;
  std::unique_ptr<PageRef> last_page;

 private:
  void read();
  RekordboxPdb* parent_;
  RekordboxPdb* root_;
};

// A page number, read on the root's stream (a directory entry) or a page's (next_page).
class RekordboxPdb::PageRef : public KaitaiStruct {
 public:
  PageRef(KaitaiStream* io, KaitaiStruct* parent, RekordboxPdb* root);
  ~PageRef() override;
  // Forces body; a chain leads on from page to page (see Page::fetch_instances).
  void fetch_instances() override;
  KaitaiStruct* parent() const { return parent_; }
  RekordboxPdb* root() const { return root_; }

  // The page: the root's len_page bytes at len_page x index of the root's stream, copied
  // and parsed on first use (the root's stream position is put back), then kept. Throws
  // the end-of-stream error when the file does not hold the page whole, and the page
  // header's errors (Page); a failure keeps nothing.
  Page& body();
  // The page's raw bytes once body has been read (empty before).
  const Bytes& raw_m_body() const { return raw_m_body_; }

  std::uint32_t index = 0;

 private:
  friend class Page;
  void read();
  KaitaiStruct* parent_;
  RekordboxPdb* root_;
  Bytes raw_m_body_;
  std::unique_ptr<KaitaiStream> m_body_io_;
  std::unique_ptr<Page> m_body_;
};

// One page: its 40-byte header, read when the page is built, and its row groups, stored
// backwards from the page's end, built on first use.
class RekordboxPdb::Page : public KaitaiStruct {
 public:
  // `io` is the page's own stream positioned at 0. Throws
  // base::kaitai::ValidationNotEqualError (path "/types/page/seq/0") when the first four bytes
  // are not zero, the end-of-stream error when the stream is shorter than the header.
  Page(KaitaiStream* io, PageRef* parent, RekordboxPdb* root);
  ~Page() override;
  // Reads this page's row groups, rows and their strings, then follows next_page from
  // page to page doing the same. A chain has no stop of its own: forcing ends with the
  // error of the first page that cannot be read, or with CyclicChainError when the chain
  // comes back to a page it already followed.
  void fetch_instances() override;
  PageRef* parent() const { return parent_; }
  RekordboxPdb* root() const { return root_; }

  // Where the heap begins, from which row offsets count: the end of the header (40).
  std::int64_t heap_pos();
  // True when page_flags & 0x40 is clear.
  bool is_data_page();
  // (num_row_offsets - 1) / 16 rounded towards minus infinity, plus 1: 0 for no offsets.
  std::int64_t num_row_groups();
  // The row groups with group_index 0, 1, ... on a data page; null (absent) on any other.
  std::vector<std::unique_ptr<RowGroup>>* row_groups();

  Bytes gap;
  std::uint32_t page_index = 0;
  std::optional<PageTypeValue> type;
  std::optional<PageTypeExtValue> type_ext;
  std::unique_ptr<PageRef> next_page;
  std::uint32_t sequence = 0;
  Bytes unnamed6;
  std::uint64_t num_row_offsets = 0;  // 13 bits
  std::uint64_t num_rows = 0;         // 11 bits
  std::uint8_t page_flags = 0;
  std::uint16_t free_size = 0;
  std::uint16_t used_size = 0;
  std::uint16_t transaction_row_count = 0;
  std::uint16_t transaction_row_index = 0;
  std::uint16_t unnamed14 = 0;
  std::uint16_t unnamed15 = 0;

 private:
  void read();
  void fetch_rows();
  PageRef* parent_;
  RekordboxPdb* root_;
  std::int64_t header_end_ = 0;
  std::optional<std::int64_t> m_heap_pos_;
  std::optional<bool> m_is_data_page_;
  std::optional<std::int64_t> m_num_row_groups_;
  std::optional<std::vector<std::unique_ptr<RowGroup>>> m_row_groups_;
};

// One block of up to sixteen row slots, 36 bytes ending at `base`: the slots' offsets,
// then the present flags and the transaction flags.
class RekordboxPdb::RowGroup : public KaitaiStruct {
 public:
  RowGroup(std::int64_t group_index, KaitaiStream* io, Page* parent, RekordboxPdb* root);
  ~RowGroup() override;
  // Reads the present flags, every slot (and its row) and the transaction flags.
  void fetch_instances() override;
  Page* parent() const { return parent_; }
  RekordboxPdb* root() const { return root_; }

  // The root's len_page - 36 x group_index.
  std::int64_t base();
  // The u16 at base - 4; throws base::kaitai::InvalidPositionError when that lies before the page.
  std::uint16_t row_present_flags();
  // Sixteen row slots, row_index 0 to 15, whatever num_row_offsets says.
  std::vector<std::unique_ptr<RowRef>>& rows();
  // The u16 at base - 2.
  std::uint16_t transaction_row_flags();

  std::int64_t group_index;

 private:
  Page* parent_;
  RekordboxPdb* root_;
  std::optional<std::int64_t> m_base_;
  std::optional<std::uint16_t> m_row_present_flags_;
  std::optional<std::vector<std::unique_ptr<RowRef>>> m_rows_;
  std::optional<std::uint16_t> m_transaction_row_flags_;
};

// One row slot of a group: its offset, whether it holds a row, and the typed row.
class RekordboxPdb::RowRef : public KaitaiStruct {
 public:
  RowRef(std::int64_t row_index, KaitaiStream* io, RowGroup* parent, RekordboxPdb* root);
  ~RowRef() override;
  // Forces body (and the row's fields), body_ext, then reads ofs_row.
  void fetch_instances() override;
  RowGroup* parent() const { return parent_; }
  RekordboxPdb* root() const { return root_; }

  // The row of a present slot, of the class the page's `type` calls for (TrackRow for
  // tracks, ...), built on first use at row_base; null (absent) when the slot is empty,
  // the root is extended, or the type has no row class. Throws the row's errors.
  KaitaiStruct* body();
  // The same for an extended root: TagRow on tags pages, TagTrackRow on tag_tracks pages.
  KaitaiStruct* body_ext();
  // body (or body_ext) as the row class T; null when absent or of another class.
  template <class T>
  T* body_as() {
    return dynamic_cast<T*>(root_->is_ext ? body_ext() : body());
  }
  // The row's offset from the heap, the u16 at the group's base - 6 - 2 x row_index.
  std::uint16_t ofs_row();
  // Bit row_index of the group's present flags.
  bool present();
  // The row's first byte in the page's stream: ofs_row + the page's heap_pos.
  std::int64_t row_base();

  std::int64_t row_index;

 private:
  KaitaiStruct* build_row(bool ext);
  RowGroup* parent_;
  RekordboxPdb* root_;
  std::unique_ptr<KaitaiStruct> m_body_;
  std::unique_ptr<KaitaiStruct> m_body_ext_;
  std::optional<std::uint16_t> m_ofs_row_;
  std::optional<bool> m_present_;
  std::optional<std::int64_t> m_row_base_;
};

// A stored text: a kind byte, then one of three bodies. Readers take body->text.
class RekordboxPdb::DeviceSqlString : public KaitaiStruct {
 public:
  // Reads the string at the stream's position and leaves the stream after its last byte.
  // Throws base::kaitai::NegativeCountError for a length shorter than its header, the
  // end-of-stream error for bytes past the stream's end, base::kaitai::DecodingError for bytes
  // that are not valid in the kind's encoding.
  DeviceSqlString(KaitaiStream* io, KaitaiStruct* parent, RekordboxPdb* root);
  ~DeviceSqlString() override;
  void fetch_instances() override;
  KaitaiStruct* parent() const { return parent_; }
  RekordboxPdb* root() const { return root_; }

  std::uint8_t length_and_kind = 0;
  std::unique_ptr<DeviceSqlBody> body;

 private:
  void read();
  KaitaiStruct* parent_;
  RekordboxPdb* root_;
};

// What the three string bodies share: the decoded text, as UTF-8.
class RekordboxPdb::DeviceSqlBody : public KaitaiStruct {
 public:
  DeviceSqlBody(KaitaiStream* io, DeviceSqlString* parent, RekordboxPdb* root)
      : KaitaiStruct(io), parent_(parent), root_(root) {}
  void fetch_instances() override {}
  DeviceSqlString* parent() const { return parent_; }
  RekordboxPdb* root() const { return root_; }

  std::string text;

 private:
  DeviceSqlString* parent_;
  RekordboxPdb* root_;
};

// A short ASCII body: the size (kind byte >> 1, kind byte included) is folded into the
// kind byte.
class RekordboxPdb::DeviceSqlShortAscii : public DeviceSqlBody {
 public:
  DeviceSqlShortAscii(std::uint8_t length_and_kind, KaitaiStream* io, DeviceSqlString* parent,
                      RekordboxPdb* root);
  std::int64_t length() const { return m_length_; }

  std::uint8_t length_and_kind;

 private:
  std::int64_t m_length_ = 0;
};

// A long ASCII body: u16 size of the whole string, a pad byte, the text.
class RekordboxPdb::DeviceSqlLongAscii : public DeviceSqlBody {
 public:
  DeviceSqlLongAscii(KaitaiStream* io, DeviceSqlString* parent, RekordboxPdb* root);

  std::uint16_t length = 0;
  std::uint8_t unnamed1 = 0;
};

// A long UTF-16LE body, laid out as the long ASCII one.
class RekordboxPdb::DeviceSqlLongUtf16le : public DeviceSqlBody {
 public:
  DeviceSqlLongUtf16le(KaitaiStream* io, DeviceSqlString* parent, RekordboxPdb* root);

  std::uint16_t length = 0;
  std::uint8_t unnamed1 = 0;
};

// What every row shares: built by a row slot on the page's stream standing at the row's
// first byte; rows whose strings lie at an offset find them from the slot's row_base.
class RekordboxPdb::Row : public KaitaiStruct {
 public:
  Row(KaitaiStream* io, RowRef* parent, RekordboxPdb* root)
      : KaitaiStruct(io), parent_(parent), root_(root) {}
  RowRef* parent() const { return parent_; }
  RekordboxPdb* root() const { return root_; }

 protected:
  // The string at the parent's row_base + offset, the stream put back after it.
  std::unique_ptr<DeviceSqlString> string_at(std::int64_t offset);

 private:
  RowRef* parent_;
  RekordboxPdb* root_;
};

}  // namespace tessera::vendor
