// The spreadsheet reader: records split as their text arrives, the header naming the
// artist and title columns.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "tessera/catalogue_fichiers/tracklist_internal.hpp"

namespace tessera::catalogue_fichiers::detail {

// A state machine whose state, field index and partial field last between calls, so a piece may
// end anywhere, even between two quotes. Several states change state_ without advancing i: the
// same character is then examined again under the new state.
void Records::feed(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && !stopped_) {
    const char c = text[i];
    switch (state_) {
      case State::kRecordStart:
        index_ = 0;
        if (c == '\r' || c == '\n') {
          // No field was started, so the sink gets a record of count 0.
          end_record();
          state_ = c == '\r' ? State::kAfterCr : State::kRecordStart;
          ++i;
        } else {
          state_ = State::kFieldStart;
        }
        break;
      // Swallows the LF of a CR LF, even when it opens the next piece; another character is left
      // for kRecordStart.
      case State::kAfterCr:
        state_ = State::kRecordStart;
        if (c == '\n') ++i;
        break;
      case State::kFieldStart:
        field_.clear();
        keeping_ = sink_.keep(index_);
        if (c == '"') {
          state_ = State::kQuoted;
          ++i;
        } else {
          state_ = State::kUnquoted;
        }
        break;
      case State::kUnquoted: {
        std::size_t stop = i;
        while (stop < text.size() && text[stop] != sep_ && text[stop] != '\r' && text[stop] != '\n') ++stop;
        if (keeping_) field_.append(text.substr(i, stop - i));
        i = stop;
        // The piece ran out inside the field: it stays open and the next piece appends to it.
        if (i == text.size()) break;
        const char end = text[i++];
        end_field();
        if (end == sep_) {
          state_ = State::kFieldStart;
        } else {
          end_record();
          state_ = end == '\r' ? State::kAfterCr : State::kRecordStart;
        }
        break;
      }
      case State::kQuoted: {
        const std::size_t quote = text.find('"', i);
        const std::size_t stop = quote == std::string_view::npos ? text.size() : quote;
        if (keeping_) field_.append(text.substr(i, stop - i));
        i = stop;
        if (quote != std::string_view::npos) {
          ++i;
          state_ = State::kQuotedQuote;
        }
        break;
      }
      // A quote was just met inside a quoted field, and the next character tells what it was.
      // Another quote stands for a plain one, so "a""b" reads as a"b; anything else means the
      // quoting ended.
      case State::kQuotedQuote:
        if (c == '"') {
          if (keeping_) field_ += '"';
          state_ = State::kQuoted;
          ++i;
        } else {
          state_ = State::kUnquoted;  // the quotes closed: the field goes on unquoted
        }
        break;
    }
  }
}

void Records::finish() {
  // Nothing is pending at a record's start, so a final line end adds no record. A text ending on a
  // separator is in kFieldStart instead, and its last, empty field is still delivered.
  if (stopped_ || state_ == State::kRecordStart || state_ == State::kAfterCr) return;
  end_field();
  end_record();
}

void Records::end_field() {
  // The sink may have moved the text away, which leaves the string unspecified; the clear below
  // makes it empty for the next field.
  sink_.field(index_++, std::move(field_));
  field_.clear();
}

void Records::end_record() {
  if (!sink_.record(index_)) stopped_ = true;
}

// Runs the header through the same splitter as the data, so quoted names and column positions
// agree with the later records. The first matching column wins: "Artist,Title,Name" gives 0 and 1.
std::optional<Columns> header_columns(std::string_view header, char sep) {
  struct HeaderSink final : RecordSink {
    std::optional<std::size_t> artist, title;
    bool keep(std::size_t) override { return true; }
    void field(std::size_t index, std::string&& text) override {
      const std::string_view name = trim_view(text);
      // No header name is longer than this, even before folding shrinks it.
      if (name.size() > 64) return;
      const std::string folded = base::text::casefold(name);
      if (!artist && (folded == "artist" || folded == "artist name" || folded == "artists" || folded == "artiste" ||
                      folded == "artistes")) {
        artist = index;
      }
      if (!title && (folded == "track" || folded == "name" || folded == "track title" || folded == "nom du morceau" ||
                     folded == "titre" || folded == "title")) {
        title = index;
      }
    }
    bool record(std::size_t) override { return false; }  // the header is the first record alone
  } sink;
  Records records(sep, sink);
  records.feed(header);
  records.finish();
  if (!sink.artist || !sink.title) return std::nullopt;
  return Columns{*sink.artist, *sink.title};
}

void CsvReading::field(std::size_t index, std::string&& text) {
  if (index == columns_.artist) artist_ = std::move(text);
  if (index == columns_.title) title_ = std::move(text);
}

// The first record is the header that chose the columns, so it yields no track. With columns 0 and
// 3, needed_ is 3 and a record must have at least 4 fields; a shorter one is skipped without being
// counted as dropped.
bool CsvReading::record(std::size_t count) {
  if (!first_ && count > needed_) reader_.ajouter(artist_, title_);
  first_ = false;
  // Cleared after each record so that no value carries over to the next.
  artist_.clear();
  title_.clear();
  return true;
}

}  // namespace tessera::catalogue_fichiers::detail
