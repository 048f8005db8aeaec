// A connection of the HTTP server, over Boost.Beast and Boost.Asio, and the I/O threads
// that run every connection. A request's header is read under a size and a time limit,
// the application's hook judges it, and only then is its body read, under limits of its
// own. The handler runs on the handler pool; a plain answer goes back to the I/O threads
// to be written, a file or a stream is written piece by piece, the handler thread waiting
// for each piece to leave.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "http/server_internal.hpp"
#include "http/web.hpp"
#include "http/wire.hpp"

namespace web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bytes a connection's read buffer may hold: a header, a chunk line, pipelined requests.
// It starts at the free part (kFreeReadBuffer) and doubles as a header needs it, each
// size past the free part counted against the budget; a body is read through
// kBodyPieceBytes. Between requests it goes back to the free part.
constexpr std::size_t kReadBufferLimit = 256 * 1024;
constexpr std::size_t kFilePiece = 64 * 1024;
// Closing a socket that still holds unread bytes resets the connection, and the client
// may lose the answer it was sent: what still comes is read and dropped for a moment.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// A handler thread waiting for a piece to leave looks this often whether the server ended.
constexpr auto kWritePoll = std::chrono::milliseconds(200);

using Clock = std::chrono::steady_clock;

std::int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }

std::string text_of(beast::string_view v) { return std::string(v.data(), v.size()); }

beast::string_view trimmed(beast::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A malformed message, as opposed to a connection that closed or timed out.
bool malformed(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more;
}

// What one body took of the budget; given back once the body is gone.
struct BodyShare {
  BodyBudget* budget = nullptr;
  std::uint64_t taken = 0;
  bool refused = false;  // the budget could not hold the body's next bytes

  void give_back() {
    if (taken > 0) budget->give(taken);
    taken = 0;
  }
};

// A whole request body as text, grown as its bytes come, never past its announced length.
// Beast's string body reserves the announced length at once: thousands of local
// connections announcing large bodies and sending a byte now and then held that much
// memory each, and the allocator's locks slowed every other connection. Each buffer is
// taken from the budget before it is made, and the old one given back once its bytes moved.
struct GrowingBody {
  struct value_type {
    std::string text;
    BodyShare* share = nullptr;  // set before the body is read
  };

  static std::uint64_t size(const value_type& body) { return body.text.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) most_ = *length;
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::string& text = body_.text;
      const std::size_t extra = beast::buffer_bytes(buffers);
      if (extra > text.max_size() - text.size()) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      const std::size_t before = text.size();
      if (before + extra > text.capacity() && !grow(before + extra)) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      text.resize(before + extra);
      ec = {};
      return asio::buffer_copy(asio::buffer(text.data() + before, extra), buffers);
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    // A buffer of at least `needed` bytes (see next_capacity).
    bool grow(std::size_t needed) {
      std::string& text = body_.text;
      const auto capacity = static_cast<std::size_t>(next_capacity(needed, most_));
      BodyShare* share = body_.share;
      if (share && share->budget) {
        if (!share->budget->take(capacity, capacity)) {
          share->refused = true;
          return false;
        }
      }
      {
        // A buffer made to measure: growing in place would round the capacity up.
        std::string grown;
        grown.reserve(capacity);
        grown.append(text);
        text.swap(grown);
      }
      if (share && share->budget) {
        share->give_back();
        share->taken = capacity;
      }
      return true;
    }

    value_type& body_;
    std::uint64_t most_ = UINT64_MAX;  // the announced length
  };
};

// What a handler's pull of a streamed body gets back from the I/O threads.
struct Pulled {
  std::optional<std::string> piece;  // nothing: the body ended
  int error = 0;                     // an HTTP status: the body cannot be read on
};

class SocketConnection final : public Connection, public std::enable_shared_from_this<SocketConnection> {
 public:
  SocketConnection(tcp::socket socket, std::shared_ptr<Shared> shared)
      : shared_(std::move(shared)), stream_(std::move(socket)), buffer_(kReadBufferLimit) {
    beast::error_code ec;
    const auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_addr_ = remote.address().to_string();
    const auto local = stream_.socket().local_endpoint(ec);
    if (!ec) local_port_ = local.port();
  }

  ~SocketConnection() override {
    share_.give_back();
    if (buffer_taken_ > 0) shared_->budget.give_buffer(buffer_taken_);
    if (piece_taken_ > 0) shared_->budget.give_buffer(piece_taken_);
    // Under the lock: once the server stopped, resume_accept is gone with what it posts to.
    std::lock_guard lock(shared_->mutex);
    shared_->connections.erase(this);
    shared_->resume_locked();
  }

  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  void start() override {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      // Writes from a handler thread must never block it (see deliver).
      beast::error_code ec;
      self->stream_.socket().non_blocking(true, ec);
      self->read_header();
    });
  }

  void close_if_waiting() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->waiting_) self->close_now();
    });
  }

  void close() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

  bool evictable() const override { return reading_.load() && !evicting_; }
  std::int64_t last_progress() const override { return last_progress_.load(); }
  void evict() override { evicting_ = true; }

  void leave() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->reading_) return self->close_now();
      std::lock_guard lock(self->shared_->mutex);
      self->evicting_ = false;
      self->shared_->resume_locked();
    });
  }

 private:
  const ServerLimits& limits() const { return shared_->limits; }

  // --- reading, on the connection's strand

  void read_header() {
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

  // --- the read buffer's part of the budget, on the strand

  // Makes the read buffer `capacity` bytes (never less than what it holds), never to grow
  // past `most` by itself, the budget counting a larger one before it is made and the old
  // one given back once gone; false, nothing changed, when the budget cannot hold it.
  // `size_class`: the length of the body it reads, or its own size (see BodyBudget::take).
  bool resize_read_buffer(std::size_t capacity, std::size_t most, std::uint64_t size_class) {
    capacity = std::max(capacity, buffer_.size());
    if (capacity != buffer_.capacity()) {
      const std::uint64_t wanted = counted_read_buffer(capacity);
      const bool grows = wanted > buffer_taken_;
      if (grows && !shared_->budget.take_buffer(wanted, size_class)) return false;
      beast::flat_buffer resized(std::max(most, capacity));
      if (capacity > 0) {
        resized.reserve(capacity);
        resized.commit(asio::buffer_copy(resized.prepare(buffer_.size()), buffer_.data()));
      }
      buffer_ = std::move(resized);
      shared_->budget.give_buffer(grows ? buffer_taken_ : buffer_taken_ - wanted);
      buffer_taken_ = wanted;
    }
    buffer_.max_size(std::max(most, buffer_.capacity()));
    return true;
  }

  // Back to the free part between requests (what it holds of the next kept).
  void shrink_read_buffer() {
    if (buffer_.capacity() > kFreeReadBuffer) resize_read_buffer(kFreeReadBuffer, kReadBufferLimit, kFreeReadBuffer);
  }

  void release_piece() {
    std::vector<char>().swap(piece_);
    if (piece_taken_ > 0) shared_->budget.give_buffer(piece_taken_);
    piece_taken_ = 0;
  }

  // Hands the parser what the buffer holds, and reads more until the header is whole.
  void parse_header() {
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

  void on_header(beast::error_code ec) {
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

  // --- the minimum rate of a body, on the strand

  Clock::time_point body_now() const { return shared_->body_clock ? shared_->body_clock() : Clock::now(); }

  void start_body_clock() {
    const auto now = body_now();
    body_deadline_ = now + limits().body_timeout;
    window_start_ = now;
    window_bytes_ = 0;
  }

  // The time a read of the body may take: to the end of the body's whole time, and to the
  // end of the current window unless its bytes came.
  Clock::time_point read_deadline() const {
    if (limits().min_body_rate == 0) return body_deadline_;
    return std::min(body_deadline_, window_start_ + limits().body_rate_window);
  }

  void note_progress(std::size_t bytes) {
    if (bytes == 0) return;
    last_progress_ = now_ticks();
    window_bytes_ += bytes;
    const auto window_ms = static_cast<std::uint64_t>(limits().body_rate_window.count());
    if (window_bytes_ * 1000 >= limits().min_body_rate * window_ms) {
      window_start_ = body_now();
      window_bytes_ = 0;
    }
  }

  // --- a whole body, read before the handler runs

  void read_body() {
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

  void read_body_some() {
    reading_ = true;
    stream_.expires_at(read_deadline());
    http::async_read_some(stream_, buffer_, *body_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->on_body(ec, n);
    });
  }

  void on_body(beast::error_code ec, std::size_t bytes) {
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

  // --- a streamed body, read piece by piece as the handler pulls it

  void stream_body() {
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

  // On the handler thread: the next piece that holds bytes, or the end.
  std::optional<std::string> pull() {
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

  // On the strand: reads one piece of the body into `piece_`.
  void read_piece(const std::shared_ptr<std::promise<Pulled>>& done) {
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

  void on_piece(beast::error_code ec, std::size_t bytes, const std::shared_ptr<std::promise<Pulled>>& done) {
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

  // The request as the application reads it; a status when its framing is refused.
  std::optional<int> take_request() {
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

  // A request the server itself refuses: the application's answer for the status, then
  // the connection ends.
  void refuse(int status) {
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

  // A whole body the budget cannot hold: 503, the client to try again shortly.
  void refuse_busy() {
    head_only_ = request_.method == "HEAD";
    Response answer = shared_->app.error_answer(request_, HttpError(503, std::string(kBodyBudgetMessage)));
    answer.set_header("Retry-After", std::to_string(kBodyBudgetRetrySeconds));
    deliver(std::move(answer), /*force_close=*/true);
  }

  void dispatch() {
    stream_.expires_never();
    if (!shared_->pool.submit([self = shared_from_this()] { self->handle(); })) close_now();
  }

  // --- answering

  // On a handler thread.
  void handle() {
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

  bool closing(bool force_close) const { return force_close || !keep_alive_ || shared_->stopping; }

  // Plain answers are written by the I/O threads; files and streams by a handler thread.
  void deliver(Response answer, bool force_close, bool on_handler_thread = false) {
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

  static bool bodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

  // On a handler thread: the file, whole or the asked range.
  void send_file(const Response& answer, bool force_close) {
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

  // On a handler thread: pieces as the handler's puller gives them, chunked for HTTP/1.1.
  void send_stream(const Response& answer, bool force_close) {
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

  // On a handler thread: hands `bytes` to the I/O threads and waits until they left.
  bool write_and_wait(std::string bytes) {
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

  // On a handler thread, after a file or a stream.
  void finish(bool ok, bool close_after) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), ok, close_after] {
      if (!ok) return self->close_now();
      self->next(close_after);
    });
  }

  // On the strand, once an answer left: the next request, or the end.
  void next(bool close_after) {
    last_progress_ = now_ticks();
    piped_.reset();
    release_piece();
    stream_failed_ = false;
    if (close_after || shared_->stopping) return linger();
    shrink_read_buffer();
    read_header();
  }

  // --- closing, on the strand

  void close_now() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    linger_left_ = kLingerBytes;
    // What still comes is dropped: the read buffer goes, a small scratch reads it.
    release_piece();
    buffer_.clear();
    resize_read_buffer(0, kReadBufferLimit, 0);
    scratch_.resize(kFreeReadBuffer);
    stream_.expires_after(kLingerTime);
    reading_ = true;  // closing anyway: the first to make room
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec || n >= self->linger_left_) return self->close_now();
      self->linger_left_ -= n;
      self->drain();
    });
  }

  std::shared_ptr<Shared> shared_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<GrowingBody>> body_;
  std::optional<http::request_parser<http::buffer_body>> piped_;  // a streamed body
  std::size_t header_seen_ = 0;        // of the header being read, used by the parser
  BodyShare share_;                    // the whole body's part of the budget
  std::uint64_t buffer_taken_ = 0;     // the read buffer's part of it
  std::uint64_t piece_taken_ = 0;      // the streamed piece's
  std::vector<char> piece_;            // where a streamed body's piece is read
  // Written on the strand, read by the handler's thread.
  std::atomic<bool> stream_done_{false};
  std::atomic<bool> stream_failed_{false};
  Clock::time_point paused_at_;        // a streamed body's last piece was handed over
  Clock::time_point body_deadline_;
  Clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
  // Read by the acceptor from other threads: written on the strand (or at construction).
  // Waiting for bytes of a request, or lingering. A connection taken in waits for its first
  // request before its reading starts: it may make room from the start.
  std::atomic<bool> reading_{true};
  std::atomic<std::int64_t> last_progress_{now_ticks()};
  bool evicting_ = false;              // guarded by the shared lock
  Request request_;
  std::string remote_addr_;
  int local_port_ = 0;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_only_ = false;
  std::uint64_t body_limit_ = 0;  // of the route the request goes to
  bool waiting_ = false;  // between two requests, waiting for a header
  std::string out_;       // the bytes being written
  std::size_t linger_left_ = 0;
  std::vector<char> scratch_;  // what lingering reads, dropped
};

}  // namespace

void run_logging(const char* thread, const std::function<void()>& loop) {
  while (true) {
    try {
      loop();
      return;
    } catch (const std::exception& error) {
      base::logging::get("http")->error("Exception sur le fil {} du serveur : {}", thread, error.what());
    } catch (...) {
      base::logging::get("http")->error("Exception sur le fil {} du serveur (type inconnu)", thread);
    }
  }
}

struct IoThreads::Impl {
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();  // first made, last gone
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(*io);
  std::vector<std::thread> threads;
};

IoThreads::IoThreads() : impl_(std::make_unique<Impl>()) {}

IoThreads::~IoThreads() = default;

std::shared_ptr<Connection> IoThreads::adopt(int descriptor, int family, std::shared_ptr<Shared> shared) {
  tcp::socket socket(asio::make_strand(*impl_->io));
  beast::error_code ec;
  socket.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), descriptor, ec);
  if (ec) {
    ::close(descriptor);
    return nullptr;
  }
  socket.set_option(tcp::no_delay(true), ec);
  return std::make_shared<SocketConnection>(std::move(socket), std::move(shared));
}

void IoThreads::post(std::function<void()> work) { asio::post(*impl_->io, std::move(work)); }

void IoThreads::run(unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    // A handler that throws must not end the thread that serves every connection.
    impl_->threads.emplace_back([io = impl_->io.get()] { run_logging("d'entrée-sortie", [io] { io->run(); }); });
  }
}

void IoThreads::finish(Shared& shared) {
  // The closes run, then the threads leave once nothing is pending.
  impl_->work.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!impl_->io->stopped() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  shared.halted = true;
  impl_->io->stop();
  for (auto& t : impl_->threads) t.join();
}

void IoThreads::abandon() { (void)impl_->io.release(); }

}  // namespace web::detail
