// The file parts of a multipart/form-data body: found in a body read whole, or read from a
// body as it arrives (Request::read_body) and handed on piece by piece, never held whole.
// Callers: the route groups that take uploaded files (the tracklist reader among them).
// Thread-safety: pure functions over the request they are given.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/web.hpp"

namespace web::multipart {

// The uploaded file part `name` of a multipart/form-data body: its file name (empty when
// none) and at most `limit` bytes of its content. None when the body has no such part.
struct FilePart {
  std::string filename;
  std::size_t offset = 0;  // of the content in the body
  std::size_t size = 0;    // bytes taken, at most the limit
  std::string content;
};
// Where the part lies; `content` stays empty.
std::optional<FilePart> locate(const Request& request, std::string_view name, std::size_t limit);
// The part with a copy of its content.
std::optional<FilePart> file_part(const Request& request, std::string_view name, std::size_t limit);
// The part with its content taken from the request's body, which is left empty.
std::optional<FilePart> take_file_part(Request& request, std::string_view name, std::size_t limit);
// Where stream_file_part hands the part: its file name once its header lines are read,
// then its content piece by piece.
struct PartSink {
  std::function<void(std::string_view filename)> start;
  std::function<void(std::string_view piece)> content;
};
// The part as locate() finds it, read from the body as it arrives (Request::read_body) and
// handed to `sink` as it comes, never held whole: reading stops once `limit` bytes of its
// content went to the sink. `content` and `offset` of the answer stay empty. Throws what
// read_body throws, and what the sink throws.
std::optional<FilePart> stream_file_part(Request& request, std::string_view name, std::size_t limit,
                                         const PartSink& sink);

// In a streamed body, a part's header lines longer than this are no part's.
inline constexpr std::size_t kMaxPartHeaderBytes = 64 * 1024;

}  // namespace web::multipart
