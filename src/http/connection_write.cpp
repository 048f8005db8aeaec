// A connection's answer: a plain one written by the I/O threads (or at once from the
// handler's thread when the socket takes it), a file or a stream written piece by piece by
// a handler thread that waits for each piece to leave; then the next request, or the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/connection_internal.hpp"
#include "http/server_internal.hpp"
#include "http/web.hpp"
#include "http/wire.hpp"

namespace web::detail {

namespace {

constexpr std::size_t kFilePiece = 64 * 1024;

}  // namespace

void SocketConnection::handle() {
  Response answer = shared_->app.respond(request_);
  // The body is done with: its buffer goes, and its share of the budget.
  std::string().swap(request_.body);
  share_.give_back();
  // A streamed body the handler left unread (or that broke) cannot be skipped to reach
  // the next request: the connection ends after the answer.
  const bool body_left = request_.body_stream && (!stream_done_ || stream_failed_);
  request_.body_stream = nullptr;
  deliver(std::move(answer), body_left, /*on_handler_thread=*/true);
}

void SocketConnection::deliver(Response answer, bool force_close, bool on_handler_thread) {
  if (answer.stream || !answer.file.empty()) {
    auto self = shared_from_this();
    auto shared_answer = std::make_shared<Response>(std::move(answer));
    if (!shared_->pool.submit([self, shared_answer, force_close] {
          if (shared_answer->stream) {
            self->send_stream(*shared_answer, force_close);
          } else {
            self->send_file(*shared_answer, force_close);
          }
        }))
      close();
    return;
  }
  const bool close_after = closing(force_close);
  wire::Framing framing;
  framing.content_length = answer.body.size();
  framing.close = close_after;
  framing.keep_alive_1_0 = version_ < 11 && !close_after;
  std::string bytes = wire::head(answer.status, answer.headers, answer.content_type, framing);
  if (!head_only_ && !bodiless(answer.status)) bytes += answer.body;
  if (on_handler_thread) {
    // Nothing else uses the socket while the handler runs, and most answers fit its
    // buffer at once: sent from here, they leave without waiting for an I/O thread.
    beast::error_code ec;
    const std::size_t sent = stream_.socket().write_some(asio::buffer(bytes), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return close();
    bytes.erase(0, ec ? 0 : sent);
    if (bytes.empty()) {
      asio::post(stream_.get_executor(), [self = shared_from_this(), close_after] { self->next(close_after); });
      return;
    }
  }
  asio::dispatch(stream_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes), close_after]() mutable {
    self->out_ = std::move(bytes);
    self->stream_.expires_after(self->limits().write_timeout);
    asio::async_write(self->stream_, asio::buffer(self->out_), [self, close_after](beast::error_code ec, std::size_t) {
      if (ec) return self->close_now();
      self->next(close_after);
    });
  });
}

void SocketConnection::send_file(const Response& answer, bool force_close) {
  const int fd = ::open(answer.file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    Response missing = Response::text("", "text/plain", 404);
    return deliver(std::move(missing), force_close);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  int status = answer.status;
  Headers headers = answer.headers;
  std::uint64_t first = 0;
  std::uint64_t length = size;
  const std::string range = request_.header("Range");
  if (status == 200 && !range.empty()) {
    const auto asked = wire::byte_range(range, size);
    if (asked.kind == wire::Range::Kind::kPart) {
      status = 206;
      first = asked.first;
      length = asked.last - asked.first + 1;
      headers.emplace("Content-Range", "bytes " + std::to_string(asked.first) + "-" + std::to_string(asked.last) +
                                           "/" + std::to_string(size));
    } else if (asked.kind == wire::Range::Kind::kUnsatisfiable) {
      status = 416;
      length = 0;
      headers.emplace("Content-Range", "bytes */" + std::to_string(size));
    }
  }
  const bool close_after = closing(force_close);
  wire::Framing framing;
  framing.content_length = length;
  framing.close = close_after;
  framing.keep_alive_1_0 = version_ < 11 && !close_after;
  bool ok = write_and_wait(wire::head(status, headers, answer.content_type, framing));
  if (!head_only_) {
    std::vector<char> piece(kFilePiece);
    std::uint64_t offset = first;
    std::uint64_t left = length;
    while (ok && left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      const ssize_t got = ::pread(fd, piece.data(), want, static_cast<off_t>(offset));
      if (got <= 0) {
        ok = false;  // the file shrank: the answer cannot be completed
        break;
      }
      const auto n = static_cast<std::size_t>(got);
      ok = write_and_wait(std::string(piece.data(), n));
      offset += n;
      left -= n;
    }
  }
  ::close(fd);
  finish(ok, close_after);
}

void SocketConnection::send_stream(const Response& answer, bool force_close) {
  const bool chunked = version_ >= 11;
  const bool close_after = closing(force_close) || !chunked;
  wire::Framing framing;
  framing.chunked = chunked;
  framing.close = close_after;
  bool ok = write_and_wait(wire::head(answer.status, answer.headers, answer.content_type, framing));
  while (ok && !head_only_) {
    if (shared_->stopping) break;  // the stream ends at its next piece
    std::optional<std::string> piece;
    try {
      piece = answer.stream();
    } catch (...) {
      ok = false;  // a cut stream must not look complete
      break;
    }
    if (!piece) break;
    if (piece->empty()) continue;
    ok = write_and_wait(chunked ? wire::chunk(*piece) : std::move(*piece));
  }
  if (ok && chunked && !head_only_) ok = write_and_wait(std::string(wire::kLastChunk));
  finish(ok, close_after);
}

bool SocketConnection::write_and_wait(std::string bytes) {
  auto done = std::make_shared<std::promise<bool>>();
  auto future = done->get_future();
  asio::post(stream_.get_executor(), [self = shared_from_this(), done, bytes = std::move(bytes)]() mutable {
    self->out_ = std::move(bytes);
    self->stream_.expires_after(self->limits().write_timeout);
    asio::async_write(self->stream_, asio::buffer(self->out_),
                      [done](beast::error_code ec, std::size_t) { done->set_value(!ec); });
  });
  while (future.wait_for(kWritePoll) != std::future_status::ready) {
    if (shared_->halted) return false;
  }
  return future.get();
}

void SocketConnection::finish(bool ok, bool close_after) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), ok, close_after] {
    if (!ok) return self->close_now();
    self->next(close_after);
  });
}

void SocketConnection::next(bool close_after) {
  last_progress_ = now_ticks();
  piped_.reset();
  release_piece();
  stream_failed_ = false;
  if (close_after || shared_->stopping) return linger();
  shrink_read_buffer();
  read_header();
}

}  // namespace web::detail
