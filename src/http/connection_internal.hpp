// A connection of the HTTP server, for the sources of this folder only: the class whose
// members connection.cpp (its life, its read buffer's part of the budget, closing),
// connection_read.cpp (a request's header and whole body), connection_stream.cpp (a
// streamed body, as the handler pulls it) and connection_write.cpp (the answer: plain,
// a file or a stream) define, and the body type it reads into.
// Thread-safety: a SocketConnection runs on its strand, except where a member says it
// runs on a handler thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/server_internal.hpp"
#include "http/web.hpp"

namespace web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Bytes a connection's read buffer may hold: a header, a chunk line, pipelined requests.
// It starts at the free part (kFreeReadBuffer) and doubles as a header needs it, each
// size past the free part counted against the budget; a body is read through
// kBodyPieceBytes. Between requests it goes back to the free part.
inline constexpr std::size_t kReadBufferLimit = 256 * 1024;
// A handler thread waiting for a piece to leave looks this often whether the server ended.
inline constexpr auto kWritePoll = std::chrono::milliseconds(200);

using Clock = std::chrono::steady_clock;

inline std::int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }

// A malformed message, as opposed to a connection that closed or timed out.
bool malformed(const beast::error_code& ec);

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
  SocketConnection(tcp::socket socket, std::shared_ptr<Shared> shared);
  ~SocketConnection() override;
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  void start() override;
  void close_if_waiting() override;
  void close() override;
  bool evictable() const override { return reading_.load() && !evicting_; }
  std::int64_t last_progress() const override { return last_progress_.load(); }
  void evict() override { evicting_ = true; }
  void leave() override;

 private:
  const ServerLimits& limits() const { return shared_->limits; }

  // --- reading a request's header, on the connection's strand (connection_read.cpp)

  void read_header();
  // Hands the parser what the buffer holds, and reads more until the header is whole.
  void parse_header();
  void on_header(beast::error_code ec);
  // The request as the application reads it; a status when its framing is refused.
  std::optional<int> take_request();
  // A request the server itself refuses: the application's answer for the status, then
  // the connection ends.
  void refuse(int status);
  // A whole body the budget cannot hold: 503, the client to try again shortly.
  void refuse_busy();
  void dispatch();

  // --- the minimum rate of a body, on the strand (connection_read.cpp)

  Clock::time_point body_now() const { return shared_->body_clock ? shared_->body_clock() : Clock::now(); }
  void start_body_clock();
  // The time a read of the body may take: to the end of the body's whole time, and to the
  // end of the current window unless its bytes came.
  Clock::time_point read_deadline() const;
  void note_progress(std::size_t bytes);

  // --- a whole body, read before the handler runs (connection_read.cpp)

  void read_body();
  void read_body_some();
  void on_body(beast::error_code ec, std::size_t bytes);

  // --- a streamed body, read piece by piece as the handler pulls it (connection_stream.cpp)

  void stream_body();
  // On the handler thread: the next piece that holds bytes, or the end.
  std::optional<std::string> pull();
  // On the strand: reads one piece of the body into `piece_`.
  void read_piece(const std::shared_ptr<std::promise<Pulled>>& done);
  void on_piece(beast::error_code ec, std::size_t bytes, const std::shared_ptr<std::promise<Pulled>>& done);

  // --- answering (connection_write.cpp)

  // On a handler thread.
  void handle();
  bool closing(bool force_close) const { return force_close || !keep_alive_ || shared_->stopping; }
  // Plain answers are written by the I/O threads; files and streams by a handler thread.
  void deliver(Response answer, bool force_close, bool on_handler_thread = false);
  static bool bodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }
  // On a handler thread: the file, whole or the asked range.
  void send_file(const Response& answer, bool force_close);
  // On a handler thread: pieces as the handler's puller gives them, chunked for HTTP/1.1.
  void send_stream(const Response& answer, bool force_close);
  // On a handler thread: hands `bytes` to the I/O threads and waits until they left.
  bool write_and_wait(std::string bytes);
  // On a handler thread, after a file or a stream.
  void finish(bool ok, bool close_after);
  // On the strand, once an answer left: the next request, or the end.
  void next(bool close_after);

  // --- the read buffer's part of the budget, on the strand (connection.cpp)

  // Makes the read buffer `capacity` bytes (never less than what it holds), never to grow
  // past `most` by itself, the budget counting a larger one before it is made and the old
  // one given back once gone; false, nothing changed, when the budget cannot hold it.
  // `size_class`: the length of the body it reads, or its own size (see BodyBudget::take).
  bool resize_read_buffer(std::size_t capacity, std::size_t most, std::uint64_t size_class);
  // Back to the free part between requests (what it holds of the next kept).
  void shrink_read_buffer();
  void release_piece();

  // --- closing, on the strand (connection.cpp)

  void close_now();
  void linger();
  void drain();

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

}  // namespace web::detail
