// Http_Server on Boost.Asio and Boost.Beast. Beast parses request heads;
// bodies (with their chunked framing) are read straight into the buffers that
// go to the handlers, and answers are written from the handler's text, file
// (sendfile) or source. Every socket operation runs on the connection's strand
// on an I/O thread; everything that may block (handlers, file reads) runs on
// a worker pool.
#include "host/http/http_server.h"

#include "host/http/http_message.h"
#include "host/http/tls_stream.h"
#include "host/log.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <poll.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <fcntl.h>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <unordered_map>

namespace corvanta {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// A body buffer starts at 64 KiB. For a streamed body it doubles up to 4 MiB each time a buffer is
// handed over full; non-streamed bodies keep the minimum.
constexpr size_t BODY_BUFFER_MIN = 64 * 1024;
constexpr size_t BODY_BUFFER_MAX = 4 << 20;
// Each of the two buffers used to produce a source answer, or a file answer over TLS.
constexpr size_t SOURCE_BUFFER = 1 << 20;
// The unit of page-cache prefetch for sendfile; read_ahead stays at most two windows ahead of the
// send position.
constexpr uint64_t FILE_WINDOW = 8 << 20;
// The most bytes asked of one sendfile call, so one call does not run for very long.
constexpr size_t SENDFILE_MAX = 8 << 20;
// A lingering connection is closed after this many discarded bytes or this much time, whichever
// comes first.
constexpr size_t LINGER_BYTES = 4 << 20;
constexpr std::chrono::seconds LINGER_TIME{2};
// The longest chunk extension accepted, and the most trailer bytes accepted over a whole trailer
// section.
constexpr size_t CHUNK_LINE_MAX = 4096;
constexpr size_t TRAILER_MAX = 16 * 1024;

// Compares sizes first, so strncasecmp never reads past either view.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Reads [from, from + n) of a file into the page cache and waits for it, on a
// worker, so that sendfile on the I/O thread finds the pages there. The
// bytes go to /dev/null by sendfile: that takes the kernel's usual
// read-ahead (large folios), where readahead(2) fills the cache one 4 KiB
// page at a time at several times the CPU. readahead(2) stays the fallback.
void prefetch(int fd, uint64_t from, uint64_t n) {
  // Opened once per process on the first call, using a thread-safe static initialisation. If the
  // open fails, null_fd is negative, the loop is skipped and readahead does all the work.
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  off_t off = static_cast<off_t>(from);
  const uint64_t end = from + n;
  while (null_fd >= 0 && static_cast<uint64_t>(off) < end) {
    // sendfile advances off by itself, so a partial transfer just loops and continues from where
    // it stopped.
    ssize_t k =
        ::sendfile(null_fd, fd, &off, static_cast<size_t>(end - static_cast<uint64_t>(off)));
    if (k > 0) continue;
    if (k < 0 && errno == EINTR) continue;
    // Returns without the readahead fallback, since the file has no bytes past this point.
    if (k == 0) return;  // past the file's end
    // Any other error leaves the remaining range to readahead below.
    break;
  }
  if (static_cast<uint64_t>(off) < end)
    ::readahead(fd, static_cast<off64_t>(off),
                static_cast<size_t>(end - static_cast<uint64_t>(off)));
}

// ---- worker pools

// Threads that run jobs from a queue. New requests are refused past the
// queue's capacity; the later steps of a request under way never are.
class Worker_Pool {
 public:
  // A thread count of 0 is raised to one thread.
  Worker_Pool(std::string name, size_t threads, size_t capacity)
      : name_(std::move(name)), size_(threads ? threads : 1), capacity_(capacity) {}
  ~Worker_Pool() { stop(); }

  void start() {
    for (size_t i = 0; i < size_; ++i) threads_.emplace_back([this] { run(); });
  }
  // With new_request false, the queue capacity is ignored, so the later steps of an accepted
  // request always get queued. After stop(), every submit returns false and the job never runs.
  bool submit(std::function<void()> job, bool new_request) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || (new_request && queue_.size() >= capacity_)) return false;
    queue_.push_back(std::move(job));
    cond_.notify_one();
    return true;
  }
  // Drops the jobs not started and joins the threads.
  void stop() {
    // The queued jobs are swapped out under the lock and destroyed when stop() returns, so objects
    // they captured are released without holding mutex_.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      dropped.swap(queue_);
    }
    cond_.notify_all();
    // join waits for jobs already running to return.
    for (auto& t : threads_) t.join();
    // Cleared so a second stop(), such as from the destructor, has no threads to join.
    threads_.clear();
  }
  const std::string& name() const { return name_; }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
        // Once stopped, a thread returns even if jobs are left; stop() has already swapped those
        // out of the queue.
        if (stopped_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // The job runs outside the lock, so other threads can submit and take jobs meanwhile.
      job();
    }
  }

  std::string name_;
  size_t size_, capacity_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// ---- request bodies

// Decodes a body declared by Content-Length or sent chunked, piece by piece
// as it arrives: the body's bytes are ranges of the input (no copy).
class Body_Decoder {
 public:
  enum State { MORE, DONE, BAD, TOO_LARGE };
  using Span = std::pair<size_t, size_t>;  // offset, length

  // Assigning a fresh decoder resets every counter. A zero length finishes at once, with no bytes
  // to feed.
  void length(uint64_t n) {
    *this = Body_Decoder();
    chunked_ = false;
    left_ = n;
    phase_ = n ? DATA : FINISHED;
  }
  // limit caps the sum of all chunk sizes, not the size of one chunk.
  void chunked(uint64_t limit) {
    *this = Body_Decoder();
    chunked_ = true;
    limit_ = limit;
    phase_ = SIZE;
  }
  bool finished() const { return phase_ == FINISHED; }
  bool by_length() const { return !chunked_; }
  uint64_t left() const { return left_; }  // declared bytes still to come

  // Decodes data[0, n) (at offset base of its buffer), adding the body's
  // ranges to spans; used gets the bytes that belong to the body (fewer
  // than n only once DONE: the rest is the next request's).
  State feed(const char* data, size_t n, size_t base, std::vector<Span>& spans, size_t& used) {
    size_t i = 0;
    State st = MORE;
    while (i < n && st == MORE) {
      char c = data[i];
      switch (phase_) {
        case DATA: {
          // Takes as many bytes as both the chunk and the input allow, as one span. The continue
          // skips the ++i below, since i has already advanced.
          size_t take = static_cast<size_t>(std::min<uint64_t>(left_, n - i));
          spans.emplace_back(base + i, take);
          i += take;
          left_ -= take;
          if (left_ == 0) phase_ = chunked_ ? DATA_CR : FINISHED;
          continue;
        }
        case SIZE: {
          int d = hex_digit(c);
          if (d >= 0) {
            // Refuses a value whose top four bits are set, so left_ * 16 + d always fits 64 bits.
            // Sixteen F digits are accepted; a seventeenth significant digit is BAD. Leading zeros
            // keep left_ at 0 and are not limited.
            if (left_ >> 60) return BAD;
            left_ = left_ * 16 + static_cast<unsigned>(d);
            ++digits_;
          } else if (digits_ && (c == ';' || c == ' ' || c == '\t')) {
            phase_ = EXT;
          } else if (digits_ && c == '\r') {
            phase_ = SIZE_LF;
          } else {
            st = BAD;
          }
          break;
        }
        case EXT:
          if (c == '\r')
            phase_ = SIZE_LF;
          else if (c == '\n' || ++line_ > CHUNK_LINE_MAX)
            st = BAD;
          break;
        case SIZE_LF:
          if (c != '\n') {
            st = BAD;
          } else if (left_ == 0) {
            phase_ = TRAILER;
            line_ = 0;
          } else if (left_ > limit_ - total_) {
            st = TOO_LARGE;
          } else {
            total_ += left_;
            phase_ = DATA;
          }
          break;
        case DATA_CR:
          phase_ = DATA_LF;
          if (c != '\r') st = BAD;
          break;
        case DATA_LF:
          phase_ = SIZE;
          digits_ = 0;
          line_ = 0;
          if (c != '\n') st = BAD;
          break;
        // A byte other than CR starts a trailer line. The continue skips the ++i, so TRAILER_LINE
        // examines the same byte.
        case TRAILER:  // at the start of a trailer line
          if (c == '\r') {
            phase_ = END_LF;
          } else {
            phase_ = TRAILER_LINE;
            continue;
          }
          break;
        case TRAILER_LINE:
          // trailer_ is reset only when a new body starts, so TRAILER_MAX caps the whole trailer
          // section, not each line. Trailer bytes never become spans.
          if (++trailer_ > TRAILER_MAX || c == '\n') st = BAD;
          if (c == '\r') phase_ = TRAILER_LF;
          break;
        case TRAILER_LF:
          phase_ = TRAILER;
          if (c != '\n') st = BAD;
          break;
        case END_LF:
          if (c != '\n') st = BAD;
          phase_ = FINISHED;
          break;
        case FINISHED:
          break;
      }
      ++i;
      // Stops right at the body's end, so any bytes after it, such as the next request, are left
      // out of used.
      if (phase_ == FINISHED) break;
    }
    used = i;
    if (st != MORE) return st;
    return phase_ == FINISHED ? DONE : MORE;
  }

 private:
  enum Phase {
    DATA,
    SIZE,
    EXT,
    SIZE_LF,
    DATA_CR,
    DATA_LF,
    TRAILER,
    TRAILER_LINE,
    TRAILER_LF,
    END_LF,
    FINISHED
  };
  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool chunked_ = false;
  Phase phase_ = FINISHED;
  uint64_t left_ = 0, total_ = 0, limit_ = UINT64_MAX;
  size_t digits_ = 0, line_ = 0, trailer_ = 0;
};

// data is reused between bodies; fill counts the received bytes, chunk framing included; spans are
// the body's ranges inside data.
struct Body_Buffer {
  std::vector<char> data;
  size_t fill = 0;
  std::vector<Body_Decoder::Span> spans;
  void clear() {
    fill = 0;
    spans.clear();
  }
};

// The pattern is compiled once, in add_route.
struct Compiled_Route {
  Http_Route route;
  std::regex re;
};

// One request under way: shared by the connection's strand and the worker
// that runs its handler (never both at once).
struct Exchange {
  Http_Request req;
  Http_Response res;
  // Points into Impl::routes.
  const Compiled_Route* route = nullptr;
  size_t pool = 0;
  std::unique_ptr<Http_Body_Sink> sink;
  // Set for HEAD, which is routed as GET; the answer's body is then not written.
  bool head_only = false;
  bool has_body = false;
};

// The socket of a connection, made from an accepted one.
template <class Stream>
struct Stream_Holder;
// A plain connection ignores the TLS context; the TLS form dereferences it, so it needs the
// context that bind() creates when a certificate or key is given.
template <>
struct Stream_Holder<tcp::socket> {
  Stream_Holder(tcp::socket s, asio::ssl::context*) : stream(std::move(s)) {}
  tcp::socket stream;
};
template <>
struct Stream_Holder<Tls_Stream> {
  Stream_Holder(tcp::socket s, asio::ssl::context* tls) : stream(std::move(s), *tls) {}
  Tls_Stream stream;
};

// Lets Impl keep plain and TLS connections in one map and abort them without knowing the stream
// type.
class Connection_Base {
 public:
  virtual ~Connection_Base() = default;
  // Closes the connection on its strand (from any thread).
  virtual void abort() = 0;
  // Written on the connection's strand and read by the accept handler under Impl::mutex, hence
  // atomic; an idle connection may be closed to make room for a new one.
  std::atomic<bool> idle{false};  // waiting for a request, nothing of it read
};

}  // namespace

// ---- the server

struct Http_Server::Impl {
  explicit Impl(Http_Server_Options o) : opt(std::move(o)) {
    // Pool 0 is made first, so the fallback in Connection::pool() always finds a pool.
    pools.push_back(std::make_unique<Worker_Pool>("requests", opt.threads, opt.queue));
  }
  ~Impl() { stop(); }

  void accept();
  template <class Stream>
  void start_connection(tcp::socket socket, const std::string& remote);
  void closed(Connection_Base* c);
  void stop();
  const Compiled_Route* find_route(const std::string& method, const std::string& path,
                                   std::vector<std::string>& matches) const;

  Http_Server_Options opt;
  std::vector<Compiled_Route> routes;
  std::mutex mutex;  // guards conns, accept_waiting, stopped
  // Weak references, so the map keeps no connection alive. Each Connection erases itself through
  // closed() in its destructor.
  std::unordered_map<Connection_Base*, std::weak_ptr<Connection_Base>> conns;
  // Set when accepting has paused at max_connections with no idle connection to close; closed()
  // starts accepting again.
  bool accept_waiting = false;
  bool stopped = false;
  // Without start(), stop() only marks the server stopped.
  bool started = false;
  std::unique_ptr<asio::ssl::context> tls;
  std::vector<std::unique_ptr<Worker_Pool>> pools;
  asio::io_context ioc;
  // The acceptor's operations and its retry timers run here, one at a time.
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  // Keeps the I/O threads' run() from returning while there is no work; stop() resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  // The port actually bound, so it is useful when the options ask for port 0.
  int port = 0;
};

namespace {

template <class Stream>
class Connection final : public Connection_Base,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  static constexpr bool TLS = !std::is_same<Stream, tcp::socket>::value;

  // The flat_buffer's size limit is the header limit plus 16 KiB, so bytes read with the head fit.
  // A head beyond that fails with buffer_overflow, which on_head answers with 431. fd_ is copied
  // now, so peer_gone() never reads the socket object from another thread.
  Connection(Http_Server::Impl& srv, tcp::socket socket, std::string remote)
      : srv_(srv),
        holder_(std::move(socket), srv.tls.get()),
        stream_(holder_.stream),
        timer_(stream_.get_executor()),
        head_buf_(srv.opt.header_limit + 16 * 1024),
        remote_(std::move(remote)),
        fd_(beast::get_lowest_layer(stream_).native_handle()) {}
  // Runs when the last shared_ptr goes, that is, after every pending completion and worker job
  // that captured it has run.
  ~Connection() override { srv_.closed(this); }

  // Whether the peer has gone: the socket was closed here, or the peer
  // closed (or shut down the sending side of) its end. From any thread.
  bool peer_gone() {
    std::lock_guard<std::mutex> lock(fd_mutex_);
    // Checked under the lock, so a descriptor number that close_now() has released, and that may
    // name another file, is never polled.
    if (fd_closed_) return true;
    // A timeout of 0 makes poll report at once and never block the worker.
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
  }

  // Runs on the connection's strand from here on.
  void start() {
    // Posted, so begin() and everything after it run on this connection's strand, not on the
    // accept strand.
    post([self = me()] { self->begin(); });
  }

  void abort() override {
    // me() keeps the connection alive until the posted close runs on its strand.
    post([self = me()] { self->close_now(); });
  }

 private:
  void begin() {
    if constexpr (TLS) {
      // The handshake shares the head timeout, so a client that connects and stays silent is
      // closed.
      phase_ = HANDSHAKE;
      arm(srv_.opt.head_timeout);
      stream_.async_handshake([self = me()](const error_code& ec) {
        // Every completion checks closed_ first, because close_now() may have run meanwhile from a
        // deadline or abort().
        if (self->closed_) return;
        if (ec) {
          VLOG_DEBUG("TLS handshake with %s failed: %s\n", self->remote_.c_str(),
                     ec.message().c_str());
          return self->close_now();
        }
        self->wait_request();
      });
    } else {
      wait_request();
    }
  }

  enum Phase { HANDSHAKE, IDLE, HEAD, BODY, HANDLER, WRITE, LINGER, CLOSED };

  std::shared_ptr<Connection> me() { return this->shared_from_this(); }
  tcp::socket& socket() { return beast::get_lowest_layer(stream_); }
  // An out-of-range pool index falls back to pool 0.
  Worker_Pool& pool(size_t i) { return *srv_.pools[i < srv_.pools.size() ? i : 0]; }
  template <class F>
  void post(F&& f) {
    asio::post(stream_.get_executor(), std::forward<F>(f));
  }

  // ---- time limits: one timer, either a deadline (handshake, idle, head,
  // linger) or a tick each second that checks the rate of a body or answer.

  void arm(std::chrono::steady_clock::duration d) {
    // Each arm bumps the generation. A wait whose completion was already queued when the timer was
    // re-armed can still arrive without an error, and the generation check makes it return.
    ++timer_gen_;
    timer_.expires_after(d);
    timer_.async_wait([self = me(), gen = timer_gen_](const error_code& ec) {
      if (ec || gen != self->timer_gen_ || self->closed_) return;
      self->on_deadline();
    });
  }

  void on_deadline() {
    // In BODY, HANDLER and WRITE the timer is the one-second rate tick; in every other phase it is
    // a deadline that closes the connection.
    if (phase_ == BODY || phase_ == HANDLER || phase_ == WRITE) return on_tick();
    if (phase_ == HEAD || phase_ == HANDSHAKE)
      VLOG_DEBUG("Closed the connection of %s: its request head did not arrive in time.\n",
                 remote_.c_str());
    close_now();
  }

  void start_ticks() {
    window_.clear();
    net_bytes_ = tick_bytes_ = 0;
    arm(std::chrono::seconds(1));
  }

  void on_tick() {
    // Only seconds spent waiting on the network are sampled; time in a handler, on a worker, or
    // with both body buffers full is not counted.
    if (waiting_net_) {
      window_.push_back(net_bytes_ - tick_bytes_);
      size_t w = static_cast<size_t>(srv_.opt.rate_window.count());
      if (window_.size() > w) window_.pop_front();
      uint64_t sum = 0;
      for (uint64_t b : window_) sum += b;
      // A new transfer gets rate_window seconds of grace before the first check. For example, with
      // a 10-second window and min_rate 1000, ten sampled seconds totalling under 10000 bytes
      // close the connection. A window of 0, or a min_rate of 0, never closes it.
      if (window_.size() >= w && sum < srv_.opt.min_rate * w) {
        VLOG_DEBUG("Closed the connection of %s: %s slower than %Q bytes/s.\n", remote_.c_str(),
                   phase_ == WRITE ? "it reads the answer" : "its request body arrives",
                   static_cast<uint64_t>(srv_.opt.min_rate));
        return close_now();
      }
    }
    // Updated on every tick, so bytes moved during a second that was not sampled are never counted
    // later.
    tick_bytes_ = net_bytes_;
    arm(std::chrono::seconds(1));
  }

  // ---- the request head

  void wait_request() {
    phase_ = IDLE;
    ex_.reset();
    keep_alive_ = true;
    body_done_ = abandoned_ = false;
    // Bytes already buffered (pipelined, or left over after a chunked body) mean a head has
    // started, so the idle wait is skipped.
    if (head_buf_.size() > 0) {
      arm(srv_.opt.head_timeout);
      return read_head();
    }
    // From here until the head's first bytes arrive, the accept handler may close this connection
    // to make room.
    idle = true;
    if constexpr (TLS) {
      // Bytes may wait inside the TLS layer: read the head at once, with
      // the idle time added to its deadline.
      arm(srv_.opt.idle_timeout + srv_.opt.head_timeout);
      read_head();
    } else {
      arm(srv_.opt.idle_timeout);
      // Waiting for readability first means no parser is made until a byte arrives. A close of the
      // socket completes the wait with an error, which closes the connection.
      socket().async_wait(tcp::socket::wait_read, [self = me()](const error_code& ec) {
        self->idle = false;
        if (self->closed_) return;
        if (ec) return self->close_now();
        self->arm(self->srv_.opt.head_timeout);
        self->read_head();
      });
    }
  }

  void read_head() {
    phase_ = HEAD;
    // A new parser is made for each request, since a Beast parser handles one message.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opt.header_limit));
    // Bodies are the routes' to limit (beast 1.74 takes no "none" here).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // The read may take bytes past the head into head_buf_; they stay there for the body or the
    // next request.
    bhttp::async_read_header(stream_, head_buf_, *parser_,
                             [self = me()](const error_code& ec, size_t) {
                               self->idle = false;
                               if (self->closed_) return;
                               self->on_head(ec);
                             });
  }

  void on_head(const error_code& ec) {
    if (ec) {
      // A head beyond either the parser's limit or the buffer's limit gets 431.
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
        return refuse(431, "the request head is too large");
      // The peer left or the read was cancelled, so no answer is written.
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
          ec == bhttp::error::partial_message || ec == asio::error::connection_reset ||
          ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated)
        return close_now();
      VLOG_DEBUG("Bad request head from %s: %s\n", remote_.c_str(), ec.message().c_str());
      return refuse(400, "bad request: " + ec.message());
    }
    auto& r = parser_->get();
    ex_ = std::make_shared<Exchange>();
    Http_Request& req = ex_->req;
    // Holds a weak reference, so a handler keeping the request does not keep the connection alive;
    // once the connection is gone, the request reports the client gone.
    req.client_gone = [weak = std::weak_ptr<Connection>(me())] {
      auto c = weak.lock();
      return !c || c->peer_gone();
    };
    req.method = std::string(r.method_string());
    req.target = std::string(r.target());
    size_t q = req.target.find('?');
    // Only the path is percent-decoded, with "+" kept as written; the query stays encoded. For
    // example, "/a%20b?x=1" gives path "/a b" and query "x=1".
    req.path = HTTP_String::decode(std::string_view(req.target).substr(0, q));
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.remote = remote_;
    for (auto& f : r)
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // Chunked framing takes precedence over a Content-Length.
    if (parser_->chunked())
      req.chunked = true;
    else if (auto n = parser_->content_length())
      req.content_length = static_cast<int64_t>(*n);
    ex_->has_body = req.chunked || req.content_length > 0;
    keep_alive_ = parser_->keep_alive();
    bool http11 = r.version() >= 11;
    // Everything needed has been copied out of the parser, so it is dropped until the next head.
    parser_.reset();

    // The authorize callback may fill the response; its refusal always closes the connection.
    if (srv_.opt.authorize && !srv_.opt.authorize(req, ex_->res)) return refuse_with_response();
    ex_->head_only = req.method == "HEAD";
    ex_->route = srv_.find_route(ex_->head_only ? "GET" : req.method, req.path, req.matches);
    if (!ex_->route) {
      ex_->res.status = 404;
      // The body is never read, and its unread bytes would be taken as the next request, so the
      // connection closes after the 404.
      if (ex_->has_body) ex_->res.close = true;
      return send_response();
    }
    const Http_Route& route = ex_->route->route;
    ex_->pool = route.pool;
    // A declared length is checked before any body byte is read. A chunked body is checked by the
    // decoder as it arrives, and a streaming route sets its own limits.
    if (!route.stream && req.content_length > 0 &&
        static_cast<uint64_t>(req.content_length) > route.body_limit)
      return refuse(
          413, "the request body is larger than " + std::to_string(route.body_limit) + " bytes");
    if (!ex_->has_body && !route.stream) return run_handler();
    if (route.stream) return open_stream(http11);
    // A non-streamed body is collected in memory, then handed to run_handler.
    continue_then(http11, [this] { start_body(); });
  }

  // Answers "100 Continue" when the client waits for it, then goes on.
  template <class F>
  void continue_then(bool http11, F next) {
    const std::string* expect = ex_->req.header("Expect");
    // Only an HTTP/1.1 client that sent "Expect: 100-continue" and has a body waits for this line;
    // every other request goes straight on.
    if (!ex_->has_body || !http11 || !expect || !same_text(*expect, "100-continue")) return next();
    // sizeof - 1 leaves out the terminating NUL.
    static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(CONTINUE, sizeof CONTINUE - 1),
                      [self = me(), next](const error_code& ec, size_t) {
                        if (self->closed_) return;
                        if (ec) return self->close_now();
                        next();
                      });
  }

  // ---- handlers on the worker pools

  void run_handler() {
    phase_ = HANDLER;
    // Ticks run, but waiting_net_ is false while the handler works, so its time is never counted
    // against the rate.
    start_ticks();
    submit_request(ex_->pool, [self = me(), ex = ex_] { self->handle_on_worker(ex); });
  }

  void submit_request(size_t p, std::function<void()> job) {
    // Submitted as a new request, so a full queue answers 503 and closes the connection.
    if (!pool(p).submit(std::move(job), true)) {
      VLOG_WARNING("Refused a request of %s: every worker of the pool '%s' is busy.\n",
                   remote_.c_str(), pool(p).name().c_str());
      refuse(503, "the server is busy");
    }
  }

  // On a worker: the route's pool chooser, then the handler.
  void handle_on_worker(const std::shared_ptr<Exchange>& ex) {
    const Http_Route& route = ex->route->route;
    // If pool_for names another valid pool, the request is resubmitted there, through the strand
    // because submit_request may call refuse(). With route pool 0 and pool_for returning 2,
    // ex->pool becomes 2, and the second run sees 2 == ex->pool and calls the handler. An
    // out-of-range index is ignored.
    if (route.pool_for) {
      size_t p = route.pool_for(ex->req);
      if (p != ex->pool && p < srv_.pools.size()) {
        ex->pool = p;
        auto self = me();
        return post([self, ex, p] {
          if (self->closed_) return;
          self->submit_request(p, [self, ex] { self->handle_on_worker(ex); });
        });
      }
    }
    try {
      route.handler(ex->req, ex->res);
    } catch (const std::exception& e) {
      VLOG_ERROR("HTTP %s %s failed: %s\n", ex->req.method.c_str(), ex->req.path.c_str(), e.what());
      // The partial answer is dropped; the move assignment also closes any file the handler had
      // set.
      ex->res = Http_Response();
      ex->res.status = 500;
    }
    // Done on the worker, so any disk read for a file answer never runs on an I/O thread.
    prepare_answer(*ex);
    post([self = me()] {
      if (!self->closed_) self->send_response();
    });
  }

  // On a worker: the first window of a file answer is read before it is sent.
  void prepare_answer(Exchange& ex) {
    int fd = ex.res.file_fd();
    if (fd < 0 || ex.head_only) return;
    uint64_t from = ex.res.file_offset();
    // Only the first window is read now; send_file asks for later windows through read_ahead.
    uint64_t n = std::min<uint64_t>(ex.res.length(), FILE_WINDOW);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Only plain TCP uses sendfile and so needs the pages cached; over TLS, start_source reads the
    // file with pread. ready_upto_ marks the end of what send_file may send without waiting.
    if (!TLS && n) prefetch(fd, from, n);
    ready_upto_ = from + n;
  }

  // ---- request bodies

  void open_stream(bool http11) {
    // The sink is made on a worker before any body byte is read, so a route can answer at once by
    // returning no sink.
    phase_ = HANDLER;
    start_ticks();
    submit_request(ex_->pool, [self = me(), ex = ex_, http11] {
      try {
        ex->sink = ex->route->route.stream(ex->req, ex->res);
      } catch (const std::exception& e) {
        VLOG_ERROR("HTTP %s %s failed: %s\n", ex->req.method.c_str(), ex->req.path.c_str(),
                   e.what());
        ex->sink.reset();
        ex->res = Http_Response();
        ex->res.status = 500;
      }
      self->post([self, http11] {
        // If the connection closed meanwhile, the new sink is released on a worker.
        if (self->closed_) return self->release_sink();
        if (!self->ex_->sink) {
          // No sink means the body stays unread, so the connection closes after the answer.
          if (self->ex_->has_body) self->ex_->res.close = true;
          return self->send_response();
        }
        self->continue_then(http11, [self] { self->start_body(); });
      });
    });
  }

  void start_body() {
    phase_ = BODY;
    streamed_ = static_cast<bool>(ex_->route->route.stream);
    const Http_Request& req = ex_->req;
    if (req.chunked)
      decoder_.chunked(streamed_ ? UINT64_MAX : ex_->route->route.body_limit);
    else
      decoder_.length(req.content_length > 0 ? static_cast<uint64_t>(req.content_length) : 0);
    capacity_ = BODY_BUFFER_MIN;
    filling_ = 0;
    for (auto& b : bufs_) b.clear();
    start_ticks();
    // For example, a streaming route with no body finishes here; pump() then hands the sink an
    // empty, final buffer.
    if (decoder_.finished()) {
      body_done_ = true;
      return streamed_ ? pump() : run_handler();
    }
    read_body();
  }

  void read_body() {
    Body_Buffer& b = bufs_[filling_];
    // The buffer is resized only when empty, so received bytes are kept; a new capacity takes
    // effect on the next empty buffer.
    if (b.fill == 0 && b.data.size() != capacity_) b.data.resize(capacity_);
    size_t room = b.data.size() - b.fill;
    // With a declared length, no read goes past the body's end, so the next request's bytes stay
    // in the socket. Chunked reads can go past it; on_body_bytes handles those bytes.
    if (decoder_.by_length()) room = static_cast<size_t>(std::min<uint64_t>(room, decoder_.left()));
    if (head_buf_.size() > 0) {
      // Bytes read together with the head come first.
      size_t n = asio::buffer_copy(asio::buffer(b.data.data() + b.fill, room), head_buf_.data());
      return on_body_bytes(n, true);
    }
    // The rate check counts this read.
    waiting_net_ = true;
    stream_.async_read_some(asio::buffer(b.data.data() + b.fill, room),
                            [self = me()](const error_code& ec, size_t n) {
                              self->waiting_net_ = false;
                              if (self->closed_) return;
                              if (ec) {
                                VLOG_DEBUG("The request body from %s stopped: %s\n",
                                           self->remote_.c_str(), ec.message().c_str());
                                return self->close_now();
                              }
                              self->net_bytes_ += n;
                              self->on_body_bytes(n, false);
                            });
  }

  void on_body_bytes(size_t n, bool from_head_buffer) {
    Body_Buffer& b = bufs_[filling_];
    size_t used = 0;
    // Decoding starts at fill, and the spans are offsets into data.
    auto st = decoder_.feed(b.data.data() + b.fill, n, b.fill, b.spans, used);
    if (from_head_buffer) {
      // Only what the body used is consumed; the rest stays buffered for the next request's head.
      head_buf_.consume(used);
    } else if (used < n && st == Body_Decoder::DONE) {
      // The next request's first bytes.
      size_t rest = n - used;
      auto mb = head_buf_.prepare(rest);
      asio::buffer_copy(mb, asio::buffer(b.data.data() + b.fill + used, rest));
      head_buf_.commit(rest);
    }
    // fill grows only by the body's bytes; anything past it has already been copied out.
    b.fill += used;
    if (st == Body_Decoder::BAD) return refuse(400, "the chunked request body is malformed");
    if (st == Body_Decoder::TOO_LARGE)
      return refuse(413, "the request body is larger than " +
                             std::to_string(ex_->route->route.body_limit) + " bytes");
    if (st == Body_Decoder::DONE) body_done_ = true;
    // A collected body is appended to req.body and its buffer emptied, so one buffer of the
    // minimum size serves the whole body.
    if (!streamed_) {
      for (auto& s : b.spans) ex_->req.body.append(b.data.data() + s.first, s.second);
      b.clear();
      if (body_done_) return run_handler();
      return read_body();
    }
    pump();
  }

  // Streamed bodies: one buffer with the sink on a worker, the other
  // filling; a full buffer waits (no read, no rate count) for the worker.
  void pump() {
    if (waiting_net_) return;  // a read into the filling buffer is under way: it pumps
    // A buffer that holds only framing has nothing for the sink, so its space is reused.
    if (bufs_[filling_].spans.empty()) bufs_[filling_].fill = 0;  // framing only: decoded
    if (!worker_busy_) {
      Body_Buffer& b = bufs_[filling_];
      if (!b.spans.empty() || body_done_) {
        // A buffer handed over full shows data arriving faster than one buffer holds, so the next
        // capacity doubles: 64 KiB, then 128 KiB, and so on up to 4 MiB.
        if (b.fill == b.data.size()) capacity_ = std::min(capacity_ * 2, BODY_BUFFER_MAX);
        hand_over(b, body_done_);
        filling_ ^= 1;
      }
    }
    // Nothing more is read; the answer starts from on_worker_done once the final buffer is
    // written.
    if (body_done_) {
      phase_ = HANDLER;
      return;
    }
    Body_Buffer& b = bufs_[filling_];
    // Both buffers are busy, so no read is started; on_worker_done pumps again.
    if (b.fill > 0 && b.fill == b.data.size()) return;  // until the worker is done
    read_body();
  }

  void hand_over(Body_Buffer& b, bool last) {
    worker_busy_ = true;
    auto self = me();
    auto ex = ex_;
    // Points into bufs_, a fixed array of this connection, which self keeps alive until the job is
    // done.
    Body_Buffer* buf = &b;
    pool(ex->pool).submit(
        [self, ex, buf, last] {
          std::vector<iovec> pieces;
          pieces.reserve(buf->spans.size());
          // One iovec per span, so chunk framing is skipped without copying.
          for (auto& s : buf->spans) pieces.push_back(iovec{buf->data.data() + s.first, s.second});
          bool ok = ex->sink->write(pieces.data(), pieces.size(), ex->res);
          // finish runs only after the final write succeeded.
          if (ok && last) ex->sink->finish(ex->res);
          if (!ok || last) ex->sink.reset();  // a sink that did not finish drops its work here
          // A file answer set by the sink gets its first window read here, on the worker.
          if (last) self->prepare_answer(*ex);
          self->post([self, buf, ok, last] { self->on_worker_done(*buf, ok, last); });
        },
        false);
  }

  void on_worker_done(Body_Buffer& b, bool ok, bool last) {
    worker_busy_ = false;
    b.clear();
    // A close that happened while the worker held the sink left the sink to be released here.
    if (closed_) return release_sink();
    // refuse() has already sent its own answer and replaced ex_.
    if (abandoned_) return;  // refused meanwhile
    if (!ok) {
      // The sink refused part of the body; if the rest is still unread, the connection closes
      // after the answer.
      if (!body_done_) ex_->res.close = true;
      return send_response();
    }
    if (last) return send_response();
    pump();
  }

  // Drops a sink that will see no more of its body, on a worker.
  void release_sink() {
    // While a worker holds the sink, that worker's job owns it; the sink is released on a worker,
    // so its destructor does not run on the I/O thread.
    if (!ex_ || !ex_->sink || worker_busy_) return;
    auto sink = std::shared_ptr<Http_Body_Sink>(std::move(ex_->sink));
    // If the pool refuses the job, for example after stop(), the sink is destroyed here.
    if (!pool(ex_->pool).submit([sink]() mutable { sink.reset(); }, false)) sink.reset();
  }

  // ---- answers

  // An answer of the server's own, and the connection closes after it.
  void refuse(int status, const std::string& text) {
    // A sink still busy with a piece is dropped by its worker's exchange
    // when the piece is done; an idle one is dropped now.
    if (worker_busy_)
      abandoned_ = true;
    else
      release_sink();
    // A fresh exchange drops whatever the route had put into its response.
    ex_ = std::make_shared<Exchange>();
    ex_->res.status = status;
    ex_->res.set_content(text + "\n", "text/plain");
    refuse_with_response();
  }

  void refuse_with_response() {
    ex_->res.close = true;
    // The refusal's text is written even when the request was HEAD.
    ex_->head_only = false;
    send_response();
  }

  void send_response() {
    phase_ = WRITE;
    Http_Response& res = ex_->res;
    // An unread request body would be taken as the next request, so such a connection closes after
    // the answer.
    closing_ = res.close || !keep_alive_ || (!body_done_ && ex_->has_body);
    {
      std::lock_guard<std::mutex> lock(srv_.mutex);
      if (srv_.stopped) closing_ = true;
    }
    // These statuses get neither a Content-Length nor a body.
    bool no_body = res.status < 200 || res.status == 204 || res.status == 304;
    uint64_t length = res.file_fd() >= 0 || res.source() ? res.length() : res.body.size();
    std::string& h = head_text_;
    h = "HTTP/1.1 " + std::to_string(res.status) + " ";
    // obsolete_reason gives the standard reason phrase for a known status code.
    h += std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(res.status)));
    h += "\r\n";
    for (auto& kv : res.headers) {
      // The server writes its own framing headers, so a handler's copies of these are left out.
      if (same_text(kv.first, "Content-Length") || same_text(kv.first, "Connection") ||
          same_text(kv.first, "Transfer-Encoding"))
        continue;
      h += kv.first + ": " + kv.second + "\r\n";
    }
    // For HEAD, Content-Length still gives the length the body would have.
    if (!no_body) h += "Content-Length: " + std::to_string(length) + "\r\n";
    h += closing_ ? "Connection: close\r\n\r\n" : "\r\n";
    start_ticks();
    if (ex_->head_only || no_body || length == 0)
      return write({asio::buffer(head_text_)}, [this] { finish_answer(); });
    if (res.file_fd() < 0 && !res.source())
      return write({asio::buffer(head_text_), asio::buffer(res.body)}, [this] { finish_answer(); });
    file_off_ = res.file_offset();
    answer_end_ = file_off_ + length;
    write({asio::buffer(head_text_)}, [this] {
      // A file over plain TCP is sent by sendfile; a source, or a file over TLS, goes through the
      // two produced buffers.
      if (!TLS && ex_->res.file_fd() >= 0) return send_file();
      start_source();
    });
  }

  // Writes all of buffers, counting bytes for the rate check as they go.
  template <class F>
  void write(std::vector<asio::const_buffer> buffers, F then) {
    waiting_net_ = true;
    // The completion condition runs after each partial write with the total so far, so net_bytes_
    // grows during a long write and the rate tick sees progress. Returning 0 stops on error;
    // otherwise up to 1 MiB goes per step.
    uint64_t base = net_bytes_;
    out_ = std::move(buffers);
    asio::async_write(
        stream_, out_,
        [this, base](const error_code& ec, size_t done) -> size_t {
          net_bytes_ = base + done;
          return ec ? 0 : 1 << 20;
        },
        [self = me(), then](const error_code& ec, size_t) {
          self->waiting_net_ = false;
          if (self->closed_) return;
          if (ec) return self->close_now();
          then();
        });
  }

  // A file over plain TCP: sendfile from the page cache, windows of it read
  // ahead on a worker so the I/O thread never waits for the disk.
  void send_file() {
    int fd = ex_->res.file_fd();
    error_code ec;
    // Non-blocking mode makes sendfile return EAGAIN instead of stalling the I/O thread.
    socket().native_non_blocking(true, ec);
    while (file_off_ < answer_end_) {
      // Only pages prefetched by a worker are sent, so sendfile on the I/O thread does not wait
      // for the disk.
      uint64_t limit = std::min(answer_end_, ready_upto_);
      read_ahead();
      if (file_off_ >= limit) {
        // read_ahead's completion calls send_file again when the needed window is cached.
        waiting_disk_ = true;
        return;
      }
      off_t off = static_cast<off_t>(file_off_);
      size_t want = static_cast<size_t>(std::min<uint64_t>(limit - file_off_, SENDFILE_MAX));
      ssize_t n = ::sendfile(socket().native_handle(), fd, &off, want);
      if (n > 0) {
        file_off_ += static_cast<uint64_t>(n);
        net_bytes_ += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The socket buffer is full; the wait for writability counts toward the rate, so a client
      // that reads too slowly is closed.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        waiting_net_ = true;
        socket().async_wait(tcp::socket::wait_write, [self = me()](const error_code& e) {
          self->waiting_net_ = false;
          if (self->closed_) return;
          if (e) return self->close_now();
          self->send_file();
        });
        return;
      }
      // A return of 0 means the file ended before the declared length.
      VLOG_WARNING("Sending a file to %s stopped at byte %Q of %Q: %s\n", remote_.c_str(),
                   file_off_, answer_end_, n == 0 ? "the file is shorter" : std::strerror(errno));
      return close_now();
    }
    finish_answer();
  }

  void read_ahead() {
    // One prefetch at a time, never past the answer, and at most two windows ahead. For example,
    // with file_off_ at 0 and ready_upto_ at 8 MiB, [8, 16) MiB is read next; then 16 - 0 >= 16
    // MiB stops further reads until sending moves on.
    if (reading_ahead_ || ready_upto_ >= answer_end_ || ready_upto_ - file_off_ >= 2 * FILE_WINDOW)
      return;
    reading_ahead_ = true;
    uint64_t from = ready_upto_, n = std::min(FILE_WINDOW, answer_end_ - from);
    int fd = ex_->res.file_fd();
    pool(ex_->pool).submit(
        [self = me(), ex = ex_, fd, from, n] {
          prefetch(fd, from, n);
          self->post([self, from, n] {
            self->reading_ahead_ = false;
            self->ready_upto_ = from + n;
            // Only a send_file that stopped for lack of cached pages is restarted here; otherwise
            // the running loop picks up the new limit.
            if (self->closed_ || !self->waiting_disk_) return;
            self->waiting_disk_ = false;
            self->send_file();
          });
        },
        false);
  }

  // A source (or a file over TLS): filled on a worker into one buffer while
  // the other is written.
  void start_source() {
    // A file's part is read from its offset; a source counts from 0.
    source_base_ = ex_->res.file_fd() >= 0 ? ex_->res.file_offset() : 0;
    produced_ = 0;
    // From here on, answer_end_ counts produced bytes, starting from 0.
    answer_end_ = ex_->res.length();
    producing_ = writing_ = false;
    ready_.clear();
    for (auto& b : bufs_) {
      b.clear();
      // The request-body buffers are reused, each grown to at least 1 MiB.
      if (b.data.size() < SOURCE_BUFFER) b.data.resize(SOURCE_BUFFER);
    }
    free_ = {0, 1};
    produce();
  }

  void produce() {
    // One fill at a time, and only into a free buffer, so at most one buffer is filled while the
    // other is written.
    if (producing_ || free_.empty() || produced_ >= answer_end_) return;
    producing_ = true;
    int k = free_.front();
    free_.pop_front();
    Body_Buffer* b = &bufs_[k];
    uint64_t from = produced_;
    size_t want = static_cast<size_t>(std::min<uint64_t>(b->data.size(), answer_end_ - from));
    pool(ex_->pool).submit(
        [self = me(), ex = ex_, b, from, want, k, base = source_base_] {
          size_t n = 0;
          bool ok = true;
          int fd = ex->res.file_fd();
          if (fd >= 0) {
            // The loop reads until exactly want bytes arrive; a file that ends early gives ok ==
            // false.
            while (n < want) {
              ssize_t r =
                  ::pread(fd, b->data.data() + n, want - n, static_cast<off_t>(base + from + n));
              if (r < 0 && errno == EINTR) continue;
              if (r <= 0) break;
              n += static_cast<size_t>(r);
            }
            ok = n == want;
          } else {
            // A source must report success with 1 to want bytes; zero bytes or more than want
            // fails the answer.
            ok = ex->res.source()(b->data.data(), want, n) && n > 0 && n <= want;
          }
          self->post([self, k, n, ok] { self->on_produced(k, n, ok); });
        },
        false);
  }

  void on_produced(int k, size_t n, bool ok) {
    producing_ = false;
    if (closed_) return;
    if (!ok) {
      VLOG_WARNING("The answer to %s was cut after %Q of %Q bytes: its source failed.\n",
                   remote_.c_str(), produced_, answer_end_);
      return close_now();
    }
    bufs_[k].fill = n;
    produced_ += n;
    // Buffers are written in the order they were produced, through the ready_ queue.
    ready_.push_back(k);
    produce();
    write_ready();
  }

  void write_ready() {
    if (writing_) return;
    if (ready_.empty()) {
      // The answer is finished only when every byte is produced, no fill is under way and no
      // buffer waits to be written.
      if (produced_ >= answer_end_ && !producing_) finish_answer();
      return;
    }
    writing_ = true;
    int k = ready_.front();
    write({asio::buffer(bufs_[k].data.data(), bufs_[k].fill)}, [this, k] {
      writing_ = false;
      ready_.pop_front();
      bufs_[k].clear();
      // A written buffer goes back to free_, which lets the next fill start.
      free_.push_back(k);
      produce();
      write_ready();
    });
  }

  void finish_answer() {
    // Releasing the exchange releases the response, closing any file it held.
    ex_.reset();
    if (closing_) return linger();
    wait_request();
  }

  // After a last answer: no more writes, and what the client still sends
  // is read and dropped for a moment, so the answer is not lost to a reset.
  void linger() {
    phase_ = LINGER;
    error_code ec;
    // Shutting down the sending side marks the end of the answer for the client, while its
    // remaining input can still be read.
    socket().shutdown(tcp::socket::shutdown_send, ec);
    arm(LINGER_TIME);
    lingered_ = 0;
    discard();
  }

  void discard() {
    socket().async_read_some(asio::buffer(discard_), [self = me()](const error_code& ec, size_t n) {
      if (self->closed_) return;
      self->lingered_ += n;
      // The error case includes the client's end of stream.
      if (ec || self->lingered_ > LINGER_BYTES) return self->close_now();
      self->discard();
    });
  }

  void close_now() {
    // Repeated calls do nothing, so every path may call close_now().
    if (closed_) return;
    closed_ = true;
    phase_ = CLOSED;
    idle = false;
    // Bumping the generation makes a timer completion that is already queued return without
    // acting.
    ++timer_gen_;
    timer_.cancel();
    {
      // peer_gone() polls the descriptor: never once it may be reused.
      std::lock_guard<std::mutex> lock(fd_mutex_);
      fd_closed_ = true;
    }
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    // Pending operations then complete with an error and see closed_.
    socket().close(ec);
    release_sink();
  }

  Http_Server::Impl& srv_;
  Stream_Holder<Stream> holder_;
  Stream& stream_;
  asio::steady_timer timer_;
  // Matched against each timer completion; see arm().
  uint64_t timer_gen_ = 0;
  // Holds bytes read past a head or a chunked body, for the next request.
  beast::flat_buffer head_buf_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> parser_;
  std::string remote_;
  const int fd_;
  std::mutex fd_mutex_;
  bool fd_closed_ = false;  // under fd_mutex_
  Phase phase_ = IDLE;
  bool closed_ = false;
  bool keep_alive_ = true;
  bool closing_ = false;
  std::shared_ptr<Exchange> ex_;

  // rate of a body or an answer
  bool waiting_net_ = false;
  // net_bytes_ counts body or answer bytes moved; tick_bytes_ is its value at the last tick.
  uint64_t net_bytes_ = 0, tick_bytes_ = 0;
  // One sample per counted second, at most rate_window of them.
  std::deque<uint64_t> window_;

  // request body
  Body_Decoder decoder_;
  // Used for request bodies, then for produced answers.
  Body_Buffer bufs_[2];
  int filling_ = 0;
  size_t capacity_ = BODY_BUFFER_MIN;
  bool streamed_ = false, worker_busy_ = false, body_done_ = false, abandoned_ = false;

  // answer
  std::string head_text_;
  std::vector<asio::const_buffer> out_;
  // file_off_ is the next file byte to send, answer_end_ the end of the answer, and ready_upto_
  // the end of the cached pages.
  uint64_t file_off_ = 0, answer_end_ = 0, ready_upto_ = 0;
  bool reading_ahead_ = false, waiting_disk_ = false;
  uint64_t produced_ = 0, source_base_ = 0;
  bool producing_ = false, writing_ = false;
  // ready_ holds filled buffers waiting to be written, in order; free_ holds buffers waiting to be
  // filled.
  std::deque<int> ready_, free_;

  std::array<char, 16 * 1024> discard_;
  size_t lingered_ = 0;
};

}  // namespace

template <class Stream>
void Http_Server::Impl::start_connection(tcp::socket socket, const std::string& remote) {
  auto c = std::make_shared<Connection<Stream>>(*this, std::move(socket), remote);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Registered before start(), so stop() can find and abort it; the map holds only a weak
    // reference.
    conns[c.get()] = c;
  }
  c->start();
}

void Http_Server::Impl::accept() {
  // Each connection gets its own strand.
  acceptor->async_accept(asio::make_strand(ioc), [this](const error_code& ec, tcp::socket s) {
    // The acceptor was closed by stop().
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: try again in a moment.
      VLOG_WARNING("Cannot accept a connection: %s\n", ec.message().c_str());
      // The timer owns itself through the shared_ptr captured in its handler.
      auto t = std::make_shared<asio::steady_timer>(accept_strand, std::chrono::milliseconds(100));
      t->async_wait([this, t](const error_code& e) {
        if (!e) accept();
      });
      return;
    }
    error_code e2;
    s.set_option(tcp::no_delay(true), e2);
    auto ep = s.remote_endpoint(e2);
    // "?" stands for a peer whose address could no longer be read.
    std::string remote = e2 ? "?" : ep.address().to_string();
    if (tls)
      start_connection<Tls_Stream>(std::move(s), remote);
    else
      start_connection<tcp::socket>(std::move(s), remote);
    // The connection evicted below is released only after the lock: its
    // last reference may go here, and its destructor takes the lock.
    std::shared_ptr<Connection_Base> evicted;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopped) return;
      // The new connection is already counted. With a maximum of 4, the fourth accepted connection
      // triggers the search for an idle one to close.
      if (conns.size() >= opt.max_connections) {
        // Room is made by closing a connection that waits for nothing but
        // its next request; with none, accepting waits for one to close.
        for (auto& kv : conns) {
          if (!kv.first->idle) continue;
          // lock() fails for a connection already being destroyed; the search then goes on.
          if ((evicted = kv.second.lock())) break;
        }
        if (!evicted) {
          accept_waiting = true;
          return;
        }
      }
    }
    // abort() is called outside the lock; it only posts a close to that connection's strand.
    if (evicted) evicted->abort();
    evicted.reset();
    accept();
  });
}

// Called from a connection's destructor, on whichever thread releases it last.
void Http_Server::Impl::closed(Connection_Base* c) {
  std::lock_guard<std::mutex> lock(mutex);
  conns.erase(c);
  if (accept_waiting && !stopped && conns.size() < opt.max_connections) {
    accept_waiting = false;
    // Posted, because accept() must run on the acceptor's strand and this may be any thread.
    asio::post(accept_strand, [this] { accept(); });
  }
}

const Compiled_Route* Http_Server::Impl::find_route(const std::string& method,
                                                    const std::string& path,
                                                    std::vector<std::string>& matches) const {
  std::smatch m;
  for (auto& r : routes) {
    // The first route in registration order whose method matches and whose pattern matches the
    // whole path wins. matches[0] is the whole path, followed by the groups.
    if (r.route.method != method || !std::regex_match(path, m, r.re)) continue;
    matches.clear();
    for (auto& g : m) matches.push_back(g.str());
    return &r;
  }
  return nullptr;
}

void Http_Server::Impl::stop() {
  std::vector<std::shared_ptr<Connection_Base>> open;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A second call, or a call before start(), only marks the server stopped.
    if (stopped || !started) {
      stopped = true;
      return;
    }
    stopped = true;
    for (auto& kv : conns)
      if (auto c = kv.second.lock()) open.push_back(std::move(c));
  }
  // The acceptor is closed on its own strand; its pending accept then completes with
  // operation_aborted.
  asio::post(accept_strand, [this] {
    error_code ec;
    acceptor->close(ec);
  });
  for (auto& c : open) c->abort();
  open.clear();
  // Without the guard, the I/O threads return once their queued work is done.
  work.reset();
  // Every connection closes at once; what is left after a moment (a
  // handler's answer on its way) is cut.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (conns.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Whatever is still pending is cut here.
  ioc.stop();
  for (auto& t : threads) t.join();
  threads.clear();
  // The pools stop after the I/O threads are joined; queued jobs are dropped.
  for (auto& p : pools) p->stop();
}

// ---- Http_Server

Http_Server::Http_Server(Http_Server_Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

Http_Server::~Http_Server() {
  stop();
}

size_t Http_Server::add_pool(const std::string& name, size_t threads) {
  // Returns the index that Http_Route::pool uses. start() starts only the pools that exist then,
  // so pools must be added before start().
  impl_->pools.push_back(std::make_unique<Worker_Pool>(name, threads, impl_->opt.queue));
  return impl_->pools.size() - 1;
}

void Http_Server::add_route(Http_Route route) {
  // An invalid pattern throws std::regex_error; find_route requires the pattern to match the whole
  // path.
  std::regex re(route.pattern, std::regex::ECMAScript);
  impl_->routes.push_back(Compiled_Route{std::move(route), std::move(re)});
}

bool Http_Server::bind(std::string& error) {
  Impl& s = *impl_;
  // TLS is used when either a certificate or a key is named.
  if (!s.opt.tls_cert.empty() || !s.opt.tls_key.empty()) {
    s.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    error_code ec;
    s.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1,
                       ec);
    if (!ec) s.tls->use_certificate_chain_file(s.opt.tls_cert, ec);
    if (!ec) s.tls->use_private_key_file(s.opt.tls_key, asio::ssl::context::pem, ec);
    // The key must match the certificate's public key.
    if (ec || SSL_CTX_check_private_key(s.tls->native_handle()) != 1) {
      error = "cannot use the TLS certificate '" + s.opt.tls_cert + "' with the key '" +
              s.opt.tls_key + "'";
      return false;
    }
  }
  error_code ec;
  // Only "localhost" is translated; any other name must be a literal address.
  auto address = asio::ip::make_address(s.opt.host == "localhost" ? "127.0.0.1" : s.opt.host, ec);
  if (ec) {
    error = "'" + s.opt.host + "' is not an address of this machine";
    return false;
  }
  tcp::endpoint ep(address, static_cast<unsigned short>(s.opt.port));
  s.acceptor = std::make_unique<tcp::acceptor>(s.accept_strand);
  s.acceptor->open(ep.protocol(), ec);
  // SO_REUSEADDR only: a second server must not share the port.
  if (!ec) s.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor->bind(ep, ec);
  if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error =
        "cannot listen on " + s.opt.host + ":" + std::to_string(s.opt.port) + ": " + ec.message();
    // Without an acceptor, start() does nothing.
    s.acceptor.reset();
    return false;
  }
  // Read back from the socket, so port 0 reports the port the system chose.
  s.port = s.acceptor->local_endpoint().port();
  return true;
}

void Http_Server::start() {
  Impl& s = *impl_;
  // Requires a successful bind(); a second call does nothing, because work is already set.
  if (!s.acceptor || s.work) return;
  s.work.emplace(s.ioc.get_executor());
  for (auto& p : s.pools) p->start();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.started = true;
  }
  // The first accept is queued before the I/O threads run.
  s.accept();
  for (size_t i = 0; i < std::max<size_t>(1, s.opt.io_threads); ++i)
    s.threads.emplace_back([&s] { s.ioc.run(); });
}

int Http_Server::port() const {
  return impl_->port;
}

void Http_Server::stop() {
  impl_->stop();
}

// ---- requests and responses

const std::string* Http_Request_Head::header(std::string_view name) const {
  // Returns the first header whose name matches, ignoring case.
  for (auto& kv : headers)
    if (same_text(kv.first, name)) return &kv.second;
  return nullptr;
}

std::string Http_Request_Head::header_value(std::string_view name) const {
  const std::string* v = header(name);
  return v ? *v : std::string();
}

namespace {

bool find_param(const std::string& query, std::string_view name, std::string* value) {
  size_t pos = 0;
  // The "<=" also examines the empty item after a trailing "&", and that of an empty query.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string_view item(query.data() + pos, amp - pos);
    size_t eq = item.find('=');
    // Keys and values are decoded with "+" as a space, so "a+b=1" matches the name "a b", and in
    // "x=1&y=a%20b" param("y") is "a b". An item without "=" has an empty value.
    std::string key = HTTP_String::decode(item.substr(0, eq), HTTP_String::SPACE_AS_PLUS);
    if (key == name) {
      if (value)
        *value = eq == std::string_view::npos
                     ? std::string()
                     : HTTP_String::decode(item.substr(eq + 1), HTTP_String::SPACE_AS_PLUS);
      return true;
    }
    pos = amp + 1;
  }
  return false;
}

}  // namespace

bool Http_Request_Head::has_param(std::string_view name) const {
  return find_param(query, name, nullptr);
}

// An absent parameter and an empty one both give ""; has_param tells them apart.
std::string Http_Request_Head::param(std::string_view name) const {
  std::string v;
  find_param(query, name, &v);
  return v;
}

Http_Response::~Http_Response() {
  // Closes the file descriptor the response owns.
  reset_body();
}

Http_Response::Http_Response(Http_Response&& o) noexcept {
  *this = std::move(o);
}

Http_Response& Http_Response::operator=(Http_Response&& o) noexcept {
  if (this == &o) return *this;
  // The response's own file is closed before it takes the other's.
  reset_body();
  status = o.status;
  headers = std::move(o.headers);
  body = std::move(o.body);
  close = o.close;
  fd_ = o.fd_;
  // The moved-from response no longer closes the descriptor it handed over.
  o.fd_ = -1;
  length_ = o.length_;
  offset_ = o.offset_;
  source_ = std::move(o.source_);
  return *this;
}

void Http_Response::reset_body() {
  // A descriptor given to set_file belongs to the response and is closed here.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  source_ = nullptr;
  length_ = offset_ = 0;
  body.clear();
}

// Only one range is understood; anything else gives WHOLE. With size 1000: "bytes=0-499" gives
// 0..499; "bytes=-200" gives 800..999; "bytes=900-" gives 900..999; "bytes=500-2000" gives
// 500..999; "bytes=1000-" is UNSATISFIABLE; "bytes=5-3" and "bytes=0-1,5-6" give WHOLE.
Byte_Range parse_byte_range(std::string_view header, uint64_t size, uint64_t& first,
                            uint64_t& last) {
  std::string_view h = http_trim(header);
  // The unit is compared with its case, so "Bytes=" gives WHOLE.
  if (h.substr(0, 6) != "bytes=") return Byte_Range::WHOLE;
  h = http_trim(h.substr(6));
  size_t dash = h.find('-');
  if (dash == std::string_view::npos || h.find(',') != std::string_view::npos)
    return Byte_Range::WHOLE;
  std::string_view a = http_trim(h.substr(0, dash)), b = http_trim(h.substr(dash + 1));
  uint64_t x = 0, y = 0;
  if (a.empty()) {
    if (!parse_http_number(b, y)) return Byte_Range::WHOLE;
    // A suffix of 0, or an empty file, cannot be served.
    if (y == 0 || size == 0) return Byte_Range::UNSATISFIABLE;
    // A suffix longer than the file covers all of it, so "-5000" on 1000 bytes gives 0..999.
    first = size - std::min(y, size);
    last = size - 1;
    return Byte_Range::PART;
  }
  if (!parse_http_number(a, x)) return Byte_Range::WHOLE;
  if (b.empty()) {
    y = UINT64_MAX;
  } else if (!parse_http_number(b, y) || y < x) {
    return Byte_Range::WHOLE;
  }
  if (x >= size) return Byte_Range::UNSATISFIABLE;
  first = x;
  last = std::min(y, size - 1);
  return Byte_Range::PART;
}

void Http_Response::set_content(std::string text, const std::string& content_type) {
  // Any earlier file or source is dropped, closing its descriptor.
  reset_body();
  body = std::move(text);
  set_header("Content-Type", content_type);
}

void Http_Response::set_file(int fd, uint64_t size, const std::string& content_type,
                             uint64_t offset) {
  reset_body();
  // The response now owns fd; size bytes are sent from offset.
  fd_ = fd;
  length_ = size;
  offset_ = offset;
  set_header("Content-Type", content_type);
}

void Http_Response::set_source(Source source, uint64_t length, const std::string& content_type) {
  reset_body();
  source_ = std::move(source);
  length_ = length;
  set_header("Content-Type", content_type);
}

void Http_Response::set_header(const std::string& name, const std::string& value) {
  // Replaces an existing header of the same name, ignoring case, in place; otherwise appends.
  for (auto& kv : headers)
    if (same_text(kv.first, name)) {
      kv.second = value;
      return;
    }
  headers.emplace_back(name, value);
}

uint64_t Http_Response::length() const {
  return fd_ >= 0 || source_ ? length_ : body.size();
}

}  // namespace corvanta
