// A connection's reading of a request: its header under a size and a time limit, judged
// by the application's hook, then its whole body under limits of its own, at a minimum
// rate (see connection_internal.hpp).
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "http/connection_internal.hpp"
#include "http/server_internal.hpp"
#include "http/web.hpp"
#include "http/wire.hpp"

namespace web::detail {

namespace {

std::string text_of(beast::string_view v) { return std::string(v.data(), v.size()); }

beast::string_view trimmed(beast::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool malformed(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more;
}

void SocketConnection::read_header() {
  if (shared_->stopping) return close_now();
  request_ = Request();
  head_.emplace();
  // The parser bounds only the bytes it has not used yet, so a header sent in pieces
  // passed its bound or not as its fields fell: the bytes are counted here instead.
  head_->header_limit(UINT32_MAX);
  header_seen_ = 0;
  // The route, and so its limit, is known only once the header is read: the header
  // passes under the largest limit and on_header holds the route to its own.
  head_->body_limit(std::max(limits().body_bytes, shared_->app.largest_body_limit().value_or(0)));
  waiting_ = true;
  reading_ = true;
  stream_.expires_after(limits().header_timeout);
  parse_header();
}

void SocketConnection::parse_header() {
  if (buffer_.size() > 0) {
    beast::error_code ec;
    std::size_t used = 0;
    try {
      used = head_->put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      // A header that came whole past its bound is parsed at once, and a field longer
      // than the parser's own bound throws instead of failing: it is past ours too.
      return on_header(http::error::header_limit);
    }
    buffer_.consume(used);
    header_seen_ += used;
    if (ec && ec != http::error::need_more) return on_header(ec);
    if (head_->is_header_done()) {
      return on_header(header_seen_ > limits().header_bytes ? beast::error_code(http::error::header_limit)
                                                            : beast::error_code());
    }
    // The header has not ended in what came: every byte held is the header's.
    if (header_seen_ + buffer_.size() >= limits().header_bytes) return on_header(http::error::header_limit);
  }
  if (buffer_.capacity() == buffer_.size()) {
    // The header goes on past the buffer: it doubles from the free part, counted past it.
    const std::size_t grown = buffer_.capacity() == 0 ? kFreeReadBuffer : 2 * buffer_.capacity();
    if (grown > kReadBufferLimit) return on_header(http::error::buffer_overflow);
    if (!resize_read_buffer(grown, kReadBufferLimit, grown)) {
      waiting_ = false;
      reading_ = false;
      return refuse_busy();
    }
  }
  stream_.async_read_some(buffer_.prepare(buffer_.capacity() - buffer_.size()),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->buffer_.commit(n);
                            if (ec) return self->on_header(ec);
                            self->parse_header();
                          });
}

void SocketConnection::on_header(beast::error_code ec) {
  waiting_ = false;
  reading_ = false;
  if (ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return refuse(431);
    if (ec == http::error::body_limit) return refuse(413);
    if (malformed(ec)) return refuse(400);
    return close_now();  // closed by the client, reset, timed out, or the server stops
  }
  if (const auto problem = take_request()) return refuse(*problem);
  const auto& header = head_->get();
  keep_alive_ = header.keep_alive();
  version_ = header.version();
  head_only_ = request_.method == "HEAD";
  if (auto answer = shared_->app.screen(request_)) {
    // A refused request's body is never read: the connection cannot go on after it.
    return deliver(std::move(*answer), /*force_close=*/!head_->is_done());
  }
  body_limit_ = shared_->app.body_limit(request_).value_or(limits().body_bytes);
  const auto length = head_->content_length();
  if (length && *length > body_limit_) return refuse(413);
  if (head_->is_done()) return dispatch();
  const bool streamed = shared_->app.body_mode(request_) == BodyMode::kStream;
  // A body that cannot be held now, with the buffer it is read through, is not read: its
  // client learns it at once.
  const std::uint64_t buffer_needed = buffer_.capacity() >= kBodyPieceBytes ? 0 : kBodyPieceBytes;
  if (!streamed && length && !shared_->budget.fits(*length, buffer_needed)) return refuse_busy();
  if (version_ >= 11 && beast::iequals(header[http::field::expect], "100-continue")) {
    out_ = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(limits().write_timeout);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this(), streamed](beast::error_code wec, std::size_t) {
                        if (wec) return self->close_now();
                        streamed ? self->stream_body() : self->read_body();
                      });
    return;
  }
  streamed ? stream_body() : read_body();
}

std::optional<int> SocketConnection::take_request() {
  const auto& header = head_->get();
  request_ = Request();
  request_.method = text_of(header.method_string());
  request_.remote_addr = remote_addr_;
  request_.local_port = local_port_;
  const auto target = wire::parse_target(text_of(header.target()));
  if (target) {
    request_.path = target->path;
    request_.args = target->args;
  }
  int lengths = 0;
  int hosts = 0;
  std::optional<int> problem;
  for (const auto& field : header) {
    std::string name = text_of(field.name_string());
    std::string value = text_of(field.value());
    // One length, written once: two could be read differently by a proxy in front.
    if (beast::iequals(name, "Content-Length") && (++lengths > 1 || value.find(',') != std::string::npos))
      problem = 400;
    if (beast::iequals(name, "Host") && ++hosts > 1) problem = 400;
    // Only chunked is understood; with any other coding the body's end is unknown.
    if (beast::iequals(name, "Transfer-Encoding") && !beast::iequals(trimmed(field.value()), "chunked") && !problem)
      problem = 501;
    request_.headers.emplace(std::move(name), std::move(value));
  }
  if (problem) return problem;
  if (!target) return 400;
  if (header.version() >= 11 && hosts == 0) return 400;
  if (target->authority) {
    // An absolute target names the host the request is for.
    request_.headers.erase("Host");
    request_.headers.emplace("Host", *target->authority);
  }
  return std::nullopt;
}

void SocketConnection::refuse(int status) {
  if (head_) {
    const auto& header = head_->get();
    if (request_.method.empty()) request_.method = text_of(header.method_string());
    if (request_.path.empty()) {
      if (const auto target = wire::parse_target(text_of(header.target()))) request_.path = target->path;
    }
  }
  head_only_ = request_.method == "HEAD";
  deliver(shared_->app.error_answer(request_, HttpError(status)), /*force_close=*/true);
}

void SocketConnection::refuse_busy() {
  head_only_ = request_.method == "HEAD";
  Response answer = shared_->app.error_answer(request_, HttpError(503, std::string(kBodyBudgetMessage)));
  answer.set_header("Retry-After", std::to_string(kBodyBudgetRetrySeconds));
  deliver(std::move(answer), /*force_close=*/true);
}

void SocketConnection::dispatch() {
  stream_.expires_never();
  if (!shared_->pool.submit([self = shared_from_this()] { self->handle(); })) close_now();
}

void SocketConnection::start_body_clock() {
  const auto now = body_now();
  body_deadline_ = now + limits().body_timeout;
  window_start_ = now;
  window_bytes_ = 0;
}

Clock::time_point SocketConnection::read_deadline() const {
  if (limits().min_body_rate == 0) return body_deadline_;
  return std::min(body_deadline_, window_start_ + limits().body_rate_window);
}

void SocketConnection::note_progress(std::size_t bytes) {
  if (bytes == 0) return;
  last_progress_ = now_ticks();
  window_bytes_ += bytes;
  const auto window_ms = static_cast<std::uint64_t>(limits().body_rate_window.count());
  if (window_bytes_ * 1000 >= limits().min_body_rate * window_ms) {
    window_start_ = body_now();
    window_bytes_ = 0;
  }
}

void SocketConnection::read_body() {
  // Room for a whole piece at each read, rather than what the header left, and never more.
  const auto length = head_->content_length();
  if (!resize_read_buffer(kBodyPieceBytes, kBodyPieceBytes, length.value_or(kBodyPieceBytes))) return refuse_busy();
  body_.emplace(std::move(*head_));
  head_.reset();
  body_->body_limit(body_limit_);
  share_ = BodyShare{&shared_->budget, 0, false};
  body_->get().body().share = &share_;
  start_body_clock();
  read_body_some();
}

void SocketConnection::read_body_some() {
  reading_ = true;
  stream_.expires_at(read_deadline());
  http::async_read_some(stream_, buffer_, *body_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->on_body(ec, n);
  });
}

void SocketConnection::on_body(beast::error_code ec, std::size_t bytes) {
  reading_ = false;
  if (ec) {
    const bool refused = share_.refused;
    // What came of the body goes now, and so does its share of the budget.
    body_.reset();
    share_.give_back();
    if (refused) return refuse_busy();
    if (ec == http::error::body_limit) return refuse(413);
    if (malformed(ec) || ec == http::error::buffer_overflow) return refuse(400);
    return close_now();  // closed, reset, too slow, or the server stops
  }
  note_progress(bytes);
  if (!body_->is_done()) return read_body_some();
  request_.body = std::move(body_->get().body().text);
  body_.reset();
  shrink_read_buffer();
  dispatch();
}

}  // namespace web::detail
