/*
 * Turns a device-database stream into a tree that leads from the table directory through page
 * references, pages and row groups to typed rows. Building the root reads the header and the
 * directory; after that each step down happens when an accessor is first called, and its result is
 * cached in the node. Pages are cut from the root's stream into memory of their own, and the nodes
 * below a page share that page's stream, so code that moves it has to seek first. Positions, flags
 * and page headers are worked out by the device_db functions, whose faults leave here as the
 * runtime's error classes. Forcing a chain of pages runs in a loop that also watches for cycles.
 */
#include "tessera/vendor/rekordbox_pdb.hpp"
#include "tessera/vendor/rekordbox_pdb_rows.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "formats/rekordbox/device_db.hpp"
#include "formats/rekordbox/device_db_layout.hpp"
#include "tessera/vendor/rekordbox_pdb_walker.hpp"

namespace tessera::vendor {

namespace dd = formats::rekordbox::device_db;
namespace layout = formats::rekordbox::device_db::layout;
using walker::walked;

static_assert(base::kaitai::api_compatible(base::kaitai::API_VERSION),
              "the device-database parser needs a runtime interface of 0.11 or later");

namespace {

// Has to stay in step with PageType: resolve_page_type passes this table on, and build_row
// switches on the enum member that comes back.
constexpr std::array<base::kaitai::EnumMember, 20> kPageTypes{{
    {0, "tracks"},
    {1, "genres"},
    {2, "artists"},
    {3, "albums"},
    {4, "labels"},
    {5, "keys"},
    {6, "colors"},
    {7, "playlist_tree"},
    {8, "playlist_entries"},
    {9, "unknown_9"},
    {10, "unknown_10"},
    {11, "history_playlists"},
    {12, "history_entries"},
    {13, "artwork"},
    {14, "unknown_14"},
    {15, "unknown_15"},
    {16, "columns"},
    {17, "unknown_17"},
    {18, "unknown_18"},
    {19, "history"},
}};

// The same number means something else here than in kPageTypes: 3 is "tags" here and "albums"
// there, so is_ext has to choose the table before a type is resolved.
constexpr std::array<base::kaitai::EnumMember, 9> kPageTypesExt{{
    {0, "unknown_0"},
    {1, "unknown_1"},
    {2, "unknown_2"},
    {3, "tags"},
    {4, "tag_tracks"},
    {5, "unknown_5"},
    {6, "unknown_6"},
    {7, "unknown_7"},
    {8, "unknown_8"},
}};

// Reads fixed contents and checks them, keeping what was read in `field`.
void read_fixed(KaitaiStream& io, Bytes& field, const Bytes& expected, const char* path) {
  // The field is filled before the comparison, and the error carries the position after the bytes
  // read: 28 for the root's four gap bytes, which start at 24.
  field = io.read_bytes(static_cast<std::int64_t>(expected.size()));
  if (field != expected) {
    throw base::kaitai::ValidationNotEqualError(expected, field, io.pos(), path);
  }
}

}  // namespace

// Does not return: a fault with a class of its own throws it in the switch, and the rest reach the
// general error at the end with the reader's own message. What `first` and `second` hold depends
// on the fault, for example the byte and its position for kNotAscii.
void walker::raise(const dd::Error& e) {
  using namespace base::kaitai;
  switch (e.fault) {
    case dd::Fault::kPastEnd: throw EndOfStreamError(e.first, e.second);
    case dd::Fault::kNegativeLength: throw NegativeCountError(e.first);
    case dd::Fault::kBeforeStart: throw InvalidPositionError(e.first);
    case dd::Fault::kGap:
      // A zero `second` selects the path of the file header's gap, the one RekordboxPdb::read
      // reports itself; any other value selects a page's.
      throw ValidationNotEqualError(Bytes(layout::kGapSize, 0), Bytes(e.bytes.begin(), e.bytes.end()), e.first,
                                    e.second == 0 ? "/seq/6" : "/types/page/seq/0");
    case dd::Fault::kNotAscii:
      throw DecodingError(fmt::format("ascii: byte 0x{:02x} at {} is not ASCII", e.first, e.second));
    case dd::Fault::kOddUtf16: throw DecodingError(fmt::format("utf-16-le: odd number of bytes ({})", e.first));
    case dd::Fault::kHighSurrogate:
      throw DecodingError(fmt::format("utf-16-le: unpaired high surrogate at byte {}", e.first));
    case dd::Fault::kLowSurrogate:
      throw DecodingError(fmt::format("utf-16-le: unpaired low surrogate at byte {}", e.first));
    case dd::Fault::kLoop: throw CyclicChainError(static_cast<std::uint32_t>(e.first));
    case dd::Fault::kOther: break;
  }
  throw base::kaitai::KaitaiError(e.what());
}

CyclicChainError::CyclicChainError(std::uint32_t page_index)
    : base::kaitai::KaitaiError(
          fmt::format("page chain returns to page {}, which it already followed", page_index)) {}

RekordboxPdb::PageTypeValue RekordboxPdb::resolve_page_type(std::uint32_t value) {
  return base::kaitai::resolve_enum<PageType>(kPageTypes, value);
}

RekordboxPdb::PageTypeExtValue RekordboxPdb::resolve_page_type_ext(std::uint32_t value) {
  return base::kaitai::resolve_enum<PageTypeExt>(kPageTypesExt, value);
}

// ---- root ----

RekordboxPdb::RekordboxPdb(bool ext, KaitaiStream* io, KaitaiStruct* parent, RekordboxPdb* root)
    : KaitaiStruct(io), is_ext(ext), parent_(parent), root_(root != nullptr ? root : this) {
  // Runs after is_ext and root_ are set, because the tables built inside it consult root_->is_ext
  // to choose their type field.
  read();
}

// Defined where Table is a complete type, as deleting it through unique_ptr requires.
RekordboxPdb::~RekordboxPdb() = default;

void RekordboxPdb::read() {
  KaitaiStream& s = *io();
  unnamed0 = s.read_u4le();
  len_page = s.read_u4le();
  num_tables = s.read_u4le();
  next_unused_page = s.read_u4le();
  unnamed4 = s.read_u4le();
  sequence = s.read_u4le();
  read_fixed(s, gap, Bytes(layout::kGapSize, 0), "/seq/6");
  tables.clear();
  // The directory starts at byte 28 and an entry takes 16 bytes, so table 2 is read at byte 60.
  // The count comes from the file and nothing is reserved for it: an excessive count ends with the
  // end-of-stream error once the bytes run out.
  for (std::uint32_t i = 0; i < num_tables; ++i) {
    tables.push_back(std::make_unique<Table>(io(), this, root_));
  }
}

void RekordboxPdb::fetch_instances() {
  for (auto& table : tables) table->fetch_instances();
}

// ---- table directory ----

RekordboxPdb::Table::Table(KaitaiStream* io, RekordboxPdb* parent, RekordboxPdb* root)
    : KaitaiStruct(io), parent_(parent), root_(root) {
  read();
}

RekordboxPdb::Table::~Table() = default;

void RekordboxPdb::Table::read() {
  KaitaiStream& s = *io();
  // The two conditions exclude each other, so one number is consumed either way and the entry
  // keeps its 16 bytes.
  if (!root_->is_ext) type = resolve_page_type(s.read_u4le());
  if (root_->is_ext) type_ext = resolve_page_type_ext(s.read_u4le());
  empty_candidate = s.read_u4le();
  first_page = std::make_unique<PageRef>(io(), this, root_);
  last_page = std::make_unique<PageRef>(io(), this, root_);
}

void RekordboxPdb::Table::fetch_instances() {
  first_page->fetch_instances();
  last_page->fetch_instances();
}

// ---- page references ----

RekordboxPdb::PageRef::PageRef(KaitaiStream* io, KaitaiStruct* parent, RekordboxPdb* root)
    : KaitaiStruct(io), parent_(parent), root_(root) {
  read();
}

RekordboxPdb::PageRef::~PageRef() = default;

void RekordboxPdb::PageRef::read() { index = io()->read_u4le(); }

// Nothing is stored in the members until the page has been parsed, so a failure leaves the
// reference as it was and the next call tries again. With pages of 4096 bytes, index 3 is read
// from byte 12288.
RekordboxPdb::Page& RekordboxPdb::PageRef::body() {
  if (m_body_) return *m_body_;
  KaitaiStream& file = *root_->io();
  std::int64_t saved = file.pos();
  file.seek(static_cast<std::int64_t>(dd::page_position(root_->len_page, index)));
  // read_bytes checks that the file holds the whole page before it allocates anything.
  Bytes raw = file.read_bytes(root_->len_page);
  // The vector's buffer moves with it, so the stream may view it before the move.
  auto page_io = std::make_unique<KaitaiStream>(std::span<const std::uint8_t>(raw));
  // The page keeps a plain pointer to its stream, and the stream a view of the bytes. The members
  // are declared in the order bytes, stream, page, so destruction takes the page first and neither
  // view outlives what it looks at.
  auto page = std::make_unique<Page>(page_io.get(), this, root_);
  raw_m_body_ = std::move(raw);
  m_body_io_ = std::move(page_io);
  m_body_ = std::move(page);
  // Reached on success alone; after an exception the root's stream stays where the read left it,
  // so a later reader must seek for itself.
  file.seek(saved);
  return *m_body_;
}

void RekordboxPdb::PageRef::fetch_instances() { body().fetch_instances(); }

// ---- pages ----

RekordboxPdb::Page::Page(KaitaiStream* io, PageRef* parent, RekordboxPdb* root)
    : KaitaiStruct(io), parent_(parent), root_(root) {
  read();
}

RekordboxPdb::Page::~Page() {
  // Each page owns the next one it read: let the pages after this one go in a loop, since
  // destroying each from its predecessor's destructor would take stack frames for every
  // page of a chain as long as the file allows (100,000 pages fit in 6 MB).
  std::unique_ptr<PageRef> next = std::move(next_page);
  // In a chain A, B, C, destroying A holds B's reference, takes C's out of page B, then drops B,
  // whose own destructor finds no successor. The depth thus stays the same however long the chain
  // is. A reference whose body was never read ends the loop.
  while (next && next->m_body_) {
    std::unique_ptr<PageRef> after = std::move(next->m_body_->next_page);
    next = std::move(after);  // the page left behind owns no successor any more
  }
}

void RekordboxPdb::Page::read() {
  KaitaiStream& s = *io();
  const std::int64_t start = s.pos();
  const std::string_view image = walker::rest_of(s);
  const dd::PageHeader header = walked([&image] { return dd::read_page_header(image, dd::Form::kAsRead); });
  // Copied after read_page_header has accepted the image, which fails when the header does not
  // fit, so these bytes are known to exist.
  gap.assign(image.begin(), image.begin() + layout::kGapSize);
  page_index = header.index;
  if (!root_->is_ext) type = resolve_page_type(header.type);
  if (root_->is_ext) type_ext = resolve_page_type_ext(header.type);
  // The other fields come from the decoded header, but a PageRef reads its number from the stream,
  // which therefore has to stand on that field.
  s.seek(start + static_cast<std::int64_t>(layout::kPageNextOffset));
  next_page = std::make_unique<PageRef>(io(), this, root_);
  sequence = header.sequence;
  unnamed6.clear();
  // Splits the number into four bytes, lowest first, which is their order in the file: 0x04030201
  // gives 1, 2, 3, 4.
  for (int shift = 0; shift < 32; shift += 8) unnamed6.push_back(static_cast<std::uint8_t>(header.unknown20 >> shift));
  num_row_offsets = header.slots;
  num_rows = header.rows;
  page_flags = header.flags;
  free_size = header.free_size;
  used_size = header.used_size;
  transaction_row_count = header.transaction_count;
  transaction_row_index = header.transaction_index;
  unnamed14 = header.unknown36;
  unnamed15 = header.unknown38;
  header_end_ = start + static_cast<std::int64_t>(layout::kHeapOffset);
  s.seek(header_end_);
}

std::int64_t RekordboxPdb::Page::heap_pos() {
  // The end of the header, remembered when it was read: a lazy read that failed and left
  // the stream elsewhere cannot move where rows are looked for.
  if (!m_heap_pos_) m_heap_pos_ = header_end_;
  return *m_heap_pos_;
}

bool RekordboxPdb::Page::is_data_page() {
  // The test is on one bit, so flags of 0x24 mean a data page and 0x64 does not.
  if (!m_is_data_page_) m_is_data_page_ = (page_flags & layout::kFlagIndexBit) == 0;
  return *m_is_data_page_;
}

std::int64_t RekordboxPdb::Page::num_row_groups() {
  // No offsets give 0 groups, 16 give 1 and 17 give 2.
  if (!m_num_row_groups_) m_num_row_groups_ = dd::group_count(static_cast<std::uint32_t>(num_row_offsets));
  return *m_num_row_groups_;
}

// Callers must test for null, the answer for a page that holds no rows. The pointer stays good for
// the page's lifetime, since the cached vector is not rebuilt.
std::vector<std::unique_ptr<RekordboxPdb::RowGroup>>* RekordboxPdb::Page::row_groups() {
  if (m_row_groups_) return &*m_row_groups_;
  if (!is_data_page()) return nullptr;
  std::vector<std::unique_ptr<RowGroup>> groups;
  for (std::int64_t i = 0; i < num_row_groups(); ++i) {
    groups.push_back(std::make_unique<RowGroup>(i, io(), this, root_));
  }
  m_row_groups_ = std::move(groups);
  return &*m_row_groups_;
}

void RekordboxPdb::Page::fetch_rows() {
  // A page that is not a data page is passed over without an error, and the chain goes on from it.
  if (auto* groups = row_groups()) {
    for (auto& group : *groups) group->fetch_instances();
  }
}

void RekordboxPdb::Page::fetch_instances() {
  // The chain is followed in a loop rather than by recursion, so that a long chain cannot
  // exhaust the stack, and a chain that comes back to a page ends with an error instead
  // of running on. Each page's rows are read before its successor is, so that forcing
  // reads every row of the chain before the chain's end stops it.
  dd::Chain chain(type ? type->value() : type_ext ? type_ext->value() : 0, 0);
  // Enters the starting page too, so that a chain 5, 7, 5 is caught when it returns to 5 rather
  // than one round later.
  if (parent_ != nullptr) chain.enter(parent_->index);
  Page* page = this;
  // Left by an exception alone: from a row, from the cycle check or from a page that cannot be
  // read. Callers have to expect one even from a sound file, and the pages read so far stay
  // cached.
  for (;;) {
    page->fetch_rows();
    PageRef& next = *page->next_page;
    // The successor's number is checked before its body is asked for, so a repeated page is
    // reported without being read again.
    walked([&chain, &next] { chain.enter(next.index); return 0; });
    page = &next.body();
  }
}

// ---- row groups ----

RekordboxPdb::RowGroup::RowGroup(std::int64_t index, KaitaiStream* io, Page* parent,
                                 RekordboxPdb* root)
    : KaitaiStruct(io), group_index(index), parent_(parent), root_(root) {}

RekordboxPdb::RowGroup::~RowGroup() = default;

std::int64_t RekordboxPdb::RowGroup::base() {
  // Groups are stacked downwards from the page's end, 36 bytes each: with 4096-byte pages group 0
  // ends at 4096 and group 1 at 4060.
  if (!m_base_) m_base_ = dd::group_end(root_->len_page, group_index);
  return *m_base_;
}

std::uint16_t RekordboxPdb::RowGroup::row_present_flags() {
  if (!m_row_present_flags_) {
    m_row_present_flags_ = walked([this] { return dd::present_flags(walker::image_of(*io()), group_index); });
  }
  return *m_row_present_flags_;
}

std::uint16_t RekordboxPdb::RowGroup::transaction_row_flags() {
  if (!m_transaction_row_flags_) {
    m_transaction_row_flags_ =
        walked([this] { return dd::transaction_flags(walker::image_of(*io()), group_index); });
  }
  return *m_transaction_row_flags_;
}

std::vector<std::unique_ptr<RekordboxPdb::RowRef>>& RekordboxPdb::RowGroup::rows() {
  if (!m_rows_) {
    std::vector<std::unique_ptr<RowRef>> refs;
    // Building a RowRef reads nothing, so slots beyond the page's real count cost no error here;
    // the present flags tell which slots hold a row.
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(layout::kSlotsPerGroup); ++i) {
      refs.push_back(std::make_unique<RowRef>(i, io(), this, root_));
    }
    m_rows_ = std::move(refs);
  }
  return *m_rows_;
}

void RekordboxPdb::RowGroup::fetch_instances() {
  row_present_flags();
  for (auto& ref : rows()) ref->fetch_instances();
  transaction_row_flags();
}

// ---- row slots ----

RekordboxPdb::RowRef::RowRef(std::int64_t index, KaitaiStream* io, RowGroup* parent,
                             RekordboxPdb* root)
    : KaitaiStruct(io), row_index(index), parent_(parent), root_(root) {}

RekordboxPdb::RowRef::~RowRef() = default;

std::uint16_t RekordboxPdb::RowRef::ofs_row() {
  if (!m_ofs_row_) {
    // In a 4096-byte page, slot 2 of group 0 has its offset at 4096 - 6 - 4 = 4086; later slots
    // lie lower.
    m_ofs_row_ = walked(
        [this] { return dd::slot_offset(walker::image_of(*io()), parent_->group_index, row_index); });
  }
  return *m_ofs_row_;
}

bool RekordboxPdb::RowRef::present() {
  // Flags of 0x0005 mark slots 0 and 2 as present and the other fourteen as empty.
  if (!m_present_) m_present_ = ((parent_->row_present_flags() >> row_index) & 1) != 0;
  return *m_present_;
}

std::int64_t RekordboxPdb::RowRef::row_base() {
  // The stored offset counts from the heap, which starts after the 40-byte header, so an offset of
  // 100 puts the row at byte 140 of the page.
  if (!m_row_base_) m_row_base_ = dd::row_start(ofs_row());
  return *m_row_base_;
}

// Expects the caller to have checked that the slot is present and that `ext` matches the root; it
// tests neither. Row classes read from wherever the stream stands, hence the seek before one is
// built.
KaitaiStruct* RekordboxPdb::RowRef::build_row(bool ext) {
  KaitaiStream& s = *io();
  Page& page = *parent_->parent();
  std::int64_t saved = s.pos();
  s.seek(row_base());
  std::unique_ptr<KaitaiStruct> row;
  if (!ext) {
    // A type number without a name has no member, so the row stays null instead of raising an
    // error.
    if (auto member = page.type ? page.type->member() : std::nullopt) {
      switch (*member) {
        case PageType::albums: row = std::make_unique<AlbumRow>(&s, this, root_); break;
        case PageType::artists: row = std::make_unique<ArtistRow>(&s, this, root_); break;
        case PageType::artwork: row = std::make_unique<ArtworkRow>(&s, this, root_); break;
        case PageType::colors: row = std::make_unique<ColorRow>(&s, this, root_); break;
        case PageType::genres: row = std::make_unique<GenreRow>(&s, this, root_); break;
        case PageType::history_entries:
          row = std::make_unique<HistoryEntryRow>(&s, this, root_);
          break;
        case PageType::history_playlists:
          row = std::make_unique<HistoryPlaylistRow>(&s, this, root_);
          break;
        case PageType::keys: row = std::make_unique<KeyRow>(&s, this, root_); break;
        case PageType::labels: row = std::make_unique<LabelRow>(&s, this, root_); break;
        case PageType::playlist_entries:
          row = std::make_unique<PlaylistEntryRow>(&s, this, root_);
          break;
        case PageType::playlist_tree:
          row = std::make_unique<PlaylistTreeRow>(&s, this, root_);
          break;
        case PageType::tracks: row = std::make_unique<TrackRow>(&s, this, root_); break;
        default: break;  // the other page types have no row class
      }
    }
  } else if (auto member = page.type_ext ? page.type_ext->member() : std::nullopt) {
    switch (*member) {
      case PageTypeExt::tag_tracks: row = std::make_unique<TagTrackRow>(&s, this, root_); break;
      case PageTypeExt::tags: row = std::make_unique<TagRow>(&s, this, root_); break;
      default: break;
    }
  }
  // Skipped when a row's constructor throws; the cache is then untouched and the next call builds
  // the row afresh, seeking again.
  s.seek(saved);
  // For a type without a row class this stores null, which the accessors cannot tell from "not
  // built yet", so each call comes through here again and returns null.
  auto& cache = ext ? m_body_ext_ : m_body_;
  cache = std::move(row);
  return cache.get();
}

KaitaiStruct* RekordboxPdb::RowRef::body() {
  if (m_body_) return m_body_.get();
  // An empty slot's offset is not followed, since nothing says that it points at a row.
  if (!present() || root_->is_ext) return nullptr;
  return build_row(false);
}

KaitaiStruct* RekordboxPdb::RowRef::body_ext() {
  if (m_body_ext_) return m_body_ext_.get();
  if (!present() || !root_->is_ext) return nullptr;
  return build_row(true);
}

void RekordboxPdb::RowRef::fetch_instances() {
  // The root's is_ext makes one of the two accessors return null, so a slot forces one row at
  // most.
  if (auto* row = body()) row->fetch_instances();
  if (auto* row = body_ext()) row->fetch_instances();
  // Read for empty slots as well, so forcing a group touches its full 36 bytes: sixteen offsets of
  // two bytes and the two flag words.
  ofs_row();
}

}  // namespace tessera::vendor
