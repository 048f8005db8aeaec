#include "http/multipart.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace web::multipart {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

using Parameters = std::map<std::string, std::string>;

// The parameters of a header value such as `form-data; name="fichier"; filename="a.csv"`.
Parameters header_parameters(std::string_view value) {
  Parameters out;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    const auto eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    const std::string key = lower_ascii(trim_ascii(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < value.size() && value[j] == ' ') ++j;
    std::string parameter;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        parameter.push_back(value[j++]);
      }
      i = value.find(';', j);
    } else {
      const auto end = value.find(';', j);
      parameter = std::string(trim_ascii(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    out.emplace(key, std::move(parameter));
  }
  return out;
}

// A parameter's value; empty when absent.
std::string parameter_of(const Parameters& parameters, const std::string& key) {
  const auto found = parameters.find(key);
  return found == parameters.end() ? std::string() : found->second;
}

// The Content-Disposition parameters among a part's header lines; none without that header.
std::optional<Parameters> disposition_of(std::string_view headers) {
  std::optional<Parameters> disposition;
  std::size_t line_start = 0;
  while (line_start <= headers.size()) {
    const auto line_end = std::min(headers.find("\r\n", line_start), headers.size());
    const std::string_view line = headers.substr(line_start, line_end - line_start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && lower_ascii(trim_ascii(line.substr(0, colon))) == "content-disposition") {
      disposition = header_parameters(line.substr(colon + 1));
    }
    line_start = line_end + 2;
  }
  return disposition;
}

bool is_named(const std::optional<Parameters>& disposition, std::string_view name) {
  return disposition && parameter_of(*disposition, "name") == name;
}

// The delimiter of a multipart/form-data body ("--" and its boundary); none for another type.
std::optional<std::string> multipart_delimiter(const Request& request) {
  const std::string content_type = request.header("Content-Type");
  if (!lower_ascii(content_type).starts_with("multipart/form-data")) return std::nullopt;
  const auto parameters = header_parameters(content_type);
  const auto boundary = parameters.find("boundary");
  if (boundary == parameters.end() || boundary->second.empty()) return std::nullopt;
  return "--" + boundary->second;
}

// A body read as it arrives. What came and is not judged yet stays pending: a marker may
// be cut between two pieces, so the last bytes that could begin one are kept until the
// next piece.
class StreamedBody {
 public:
  explicit StreamedBody(Request& request) : request_(request) {}

  // Reads past the next `marker`; false when the body ends first.
  bool skip_past(std::string_view marker) {
    while (true) {
      const auto at = pending_.find(marker);
      if (at != std::string::npos) {
        pending_.erase(0, at + marker.size());
        return true;
      }
      keep_tail(marker.size());
      if (!more()) return false;
    }
  }

  // Just past a delimiter: the Content-Disposition of the part that follows (none when the
  // part has no such header), its header lines read. Nothing at the closing delimiter, at
  // the end of the body or for header lines past kMaxPartHeaderBytes.
  std::optional<std::optional<Parameters>> next_part() {
    while (pending_.size() < 2 && more()) {
    }
    if (pending_.starts_with("--")) return std::nullopt;  // the closing delimiter
    const auto line_end = wait_for("\r\n", kMaxPartHeaderBytes);
    if (!line_end) return std::nullopt;
    pending_.erase(0, *line_end + 2);
    const auto headers_end = wait_for("\r\n\r\n", kMaxPartHeaderBytes);
    if (!headers_end) return std::nullopt;
    auto disposition = disposition_of(std::string_view(pending_).substr(0, *headers_end));
    pending_.erase(0, *headers_end + 4);
    return disposition;
  }

  // Hands the part's content, up to `end_marker`, to `sink`, at most `limit` bytes in all;
  // reading stops there. A part without its closing delimiter runs to the end of the body.
  void stream_content(FilePart& part, std::string_view end_marker, std::size_t limit, const PartSink& sink) {
    const auto take = [&](std::size_t count) {
      const std::size_t n = std::min(count, limit - part.size);
      if (n > 0) sink.content(std::string_view(pending_).substr(0, n));
      part.size += n;
      pending_.erase(0, count);
    };
    while (true) {
      const auto at = pending_.find(end_marker);
      if (at != std::string::npos) {
        take(at);
        return;
      }
      take(pending_.size() >= end_marker.size() ? pending_.size() - (end_marker.size() - 1) : 0);
      // Enough read: the rest of the body is never waited for.
      if (part.size >= limit) return;
      if (!more()) {
        take(pending_.size());
        return;
      }
    }
  }

 private:
  bool more() {
    if (ended_) return false;
    auto piece = request_.read_body();
    if (!piece) {
      ended_ = true;
      return false;
    }
    if (pending_.empty()) {
      pending_ = std::move(*piece);
    } else {
      pending_ += *piece;
    }
    return true;
  }

  void keep_tail(std::size_t marker_size) {
    if (pending_.size() >= marker_size) pending_.erase(0, pending_.size() - (marker_size - 1));
  }

  // Waits until `text` is pending; nothing at the end of the body or past `bound` bytes.
  std::optional<std::size_t> wait_for(std::string_view text, std::size_t bound) {
    while (true) {
      const auto at = pending_.find(text);
      if (at != std::string::npos) return at;
      if (pending_.size() > bound || !more()) return std::nullopt;
    }
  }

  Request& request_;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace

std::optional<FilePart> stream_file_part(Request& request, std::string_view name, std::size_t limit,
                                         const PartSink& sink) {
  const auto delimiter = multipart_delimiter(request);
  if (!delimiter) return std::nullopt;
  const std::string end_marker = "\r\n" + *delimiter;
  StreamedBody body(request);
  // The first delimiter, whatever comes before it.
  if (!body.skip_past(*delimiter)) return std::nullopt;
  while (true) {
    const auto disposition = body.next_part();
    if (!disposition) return std::nullopt;
    if (is_named(*disposition, name)) {
      FilePart part{parameter_of(**disposition, "filename"), 0, 0, {}};
      sink.start(part.filename);
      body.stream_content(part, end_marker, limit, sink);
      return part;
    }
    // Another part: skipped up to its end, which is the next delimiter.
    if (!body.skip_past(end_marker)) return std::nullopt;
  }
}

std::optional<FilePart> file_part(const Request& request, std::string_view name, std::size_t limit) {
  auto part = locate(request, name, limit);
  if (part) part->content = request.body.substr(part->offset, part->size);
  return part;
}

std::optional<FilePart> take_file_part(Request& request, std::string_view name, std::size_t limit) {
  auto part = locate(request, name, limit);
  if (!part) return part;
  // The body's own buffer becomes the part's: an upload of 150 MiB is never copied.
  part->content = std::move(request.body);
  part->content.erase(0, part->offset);
  part->content.resize(part->size);
  return part;
}

std::optional<FilePart> locate(const Request& request, std::string_view name, std::size_t limit) {
  const auto found_delimiter = multipart_delimiter(request);
  if (!found_delimiter) return std::nullopt;
  const std::string& delimiter = *found_delimiter;
  const std::string_view body = request.body;
  std::size_t at = body.find(delimiter);
  while (at != std::string_view::npos) {
    std::size_t start = at + delimiter.size();
    if (body.substr(start, 2) == "--") return std::nullopt;  // the closing delimiter
    start = body.find("\r\n", start);
    if (start == std::string_view::npos) return std::nullopt;
    start += 2;
    const auto headers_end = body.find("\r\n\r\n", start);
    if (headers_end == std::string_view::npos) return std::nullopt;
    const std::string end_marker = "\r\n" + delimiter;
    const auto content_end = body.find(end_marker, headers_end + 4);
    const auto disposition = disposition_of(body.substr(start, headers_end - start));
    if (is_named(disposition, name)) {
      const std::size_t content_start = headers_end + 4;
      // A part without its closing delimiter runs to the end of what was received.
      const std::size_t size = (content_end == std::string_view::npos ? body.size() : content_end) - content_start;
      return FilePart{parameter_of(*disposition, "filename"), content_start, std::min(size, limit), {}};
    }
    if (content_end == std::string_view::npos) return std::nullopt;
    at = content_end + 2;
  }
  return std::nullopt;
}

}  // namespace web::multipart
