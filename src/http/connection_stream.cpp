// A connection's streamed body: read piece by piece on the strand as the handler, on its
// own thread, pulls it; the time the handler spends on a piece is not the client's.
#include <boost/asio/post.hpp>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "http/connection_internal.hpp"
#include "http/server_internal.hpp"
#include "http/web.hpp"

namespace web::detail {

void SocketConnection::stream_body() {
  // A piece at a time: the read buffer and the piece handed over, both counted.
  if (!resize_read_buffer(kBodyPieceBytes, kBodyPieceBytes, kBodyPieceBytes)) return refuse_busy();
  if (piece_taken_ == 0) {
    if (!shared_->budget.take_buffer(kBodyPieceBytes, kBodyPieceBytes)) return refuse_busy();
    piece_taken_ = kBodyPieceBytes;
  }
  piped_.emplace(std::move(*head_));
  head_.reset();
  piped_->body_limit(body_limit_);
  stream_done_ = false;
  start_body_clock();
  paused_at_ = body_now();
  // The handler holds only a weak reference: the request it belongs to is the connection's.
  request_.body_stream = [weak = weak_from_this()]() -> std::optional<std::string> {
    auto self = weak.lock();
    if (!self) throw HttpError(408);
    return self->pull();
  };
  dispatch();
}

std::optional<std::string> SocketConnection::pull() {
  while (true) {
    if (stream_done_) return std::nullopt;
    auto done = std::make_shared<std::promise<Pulled>>();
    auto future = done->get_future();
    asio::post(stream_.get_executor(), [self = shared_from_this(), done] { self->read_piece(done); });
    while (future.wait_for(kWritePoll) != std::future_status::ready) {
      if (shared_->halted) throw HttpError(408);
    }
    Pulled pulled = future.get();
    if (pulled.error != 0) throw HttpError(pulled.error);
    if (!pulled.piece) return std::nullopt;
    if (!pulled.piece->empty()) return pulled.piece;
  }
}

void SocketConnection::read_piece(const std::shared_ptr<std::promise<Pulled>>& done) {
  // The time the handler spent on the last piece is not the client's.
  const auto paused = body_now() - paused_at_;
  window_start_ += paused;
  body_deadline_ += paused;
  piece_.resize(kBodyPieceBytes);
  auto& body = piped_->get().body();
  body.data = piece_.data();
  body.size = piece_.size();
  body.more = true;
  reading_ = true;
  stream_.expires_at(read_deadline());
  http::async_read_some(stream_, buffer_, *piped_,
                        [self = shared_from_this(), done](beast::error_code ec, std::size_t n) {
                          self->on_piece(ec, n, done);
                        });
}

void SocketConnection::on_piece(beast::error_code ec, std::size_t bytes,
                                const std::shared_ptr<std::promise<Pulled>>& done) {
  reading_ = false;
  paused_at_ = body_now();
  if (ec == http::error::need_buffer) ec = {};
  Pulled pulled;
  if (ec) {
    stream_done_ = true;
    stream_failed_ = true;
    if (ec == http::error::body_limit) {
      pulled.error = 413;
    } else if (malformed(ec) || ec == http::error::buffer_overflow) {
      pulled.error = 400;
    } else {
      pulled.error = 408;  // closed, reset, too slow, or the server stops
    }
    done->set_value(std::move(pulled));
    return;
  }
  note_progress(bytes);
  const std::size_t got = piece_.size() - piped_->get().body().size;
  if (piped_->is_done()) stream_done_ = true;
  if (got > 0 || !stream_done_) pulled.piece = std::string(piece_.data(), got);
  done->set_value(std::move(pulled));
}

}  // namespace web::detail
