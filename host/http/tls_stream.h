// Tls_Stream: the server side of TLS over a TCP socket, for Http_Server.
//
// OpenSSL talks to a BIO pair of BIO_SIZE bytes a side, and the socket moves
// whole stretches of it: a write encrypts up to WRITE_CHUNK bytes of
// plaintext (a dozen records) and sends them with one or two send calls,
// straight from the pair's buffer; a read receives up to what the pair takes
// in one call and decrypts as many records as the caller's buffer holds.
// (asio's ssl::stream moves one record of 16 KiB per system call, through
// two more copies.)
//
// One handshake or read and one write may be under way at once. Every
// operation must be started from the socket's executor (a strand), and its
// handler runs there, never inside the call that started it. A peer that
// closes without a TLS close gives asio::ssl::error::stream_truncated; a
// TLS close gives asio::error::eof. Not thread-safe otherwise.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvanta {

class Tls_Stream {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  using executor_type = tcp::socket::executor_type;

  // Each side of the BIO pair; what one read may take from the socket.
  static constexpr size_t BIO_SIZE = 256 * 1024;
  // Plaintext per write: its records and their overhead fit the pair.
  static constexpr size_t WRITE_CHUNK = 192 * 1024;

  // The SSL object is made from context; it fails only without memory, and
  // then every operation fails.
  Tls_Stream(tcp::socket socket, boost::asio::ssl::context& context);
  ~Tls_Stream();
  Tls_Stream(const Tls_Stream&) = delete;
  Tls_Stream& operator=(const Tls_Stream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  SSL* native_handle() { return ssl_; }

  // handler(error_code): the server's side of the handshake.
  template <class Handler>
  void async_handshake(Handler&& handler) {
    auto h = share(std::forward<Handler>(handler));
    handshake([h](const error_code& ec) { (*h)(ec); });
  }

  // handler(error_code, size_t): decrypted bytes into the first non-empty
  // buffer.
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    auto h = share(std::forward<Handler>(handler));
    boost::asio::mutable_buffer b;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (boost::asio::mutable_buffer(*it).size() > 0) {
        b = *it;
        break;
      }
    read(static_cast<char*>(b.data()), b.size(),
         [h](const error_code& ec, size_t n) { (*h)(ec, n); });
  }

  // handler(error_code, size_t): up to WRITE_CHUNK bytes of the buffers,
  // encrypted and sent before the handler runs.
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    auto h = share(std::forward<Handler>(handler));
    std::vector<boost::asio::const_buffer> list;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it)
      list.emplace_back(*it);
    write(std::move(list), [h](const error_code& ec, size_t n) { (*h)(ec, n); });
  }

 private:
  using Done = std::function<void(const error_code&)>;
  using Done_N = std::function<void(const error_code&, size_t)>;

  // Handlers may be move-only; the type-erased steps below copy this.
  template <class Handler>
  static std::shared_ptr<std::decay_t<Handler>> share(Handler&& h) {
    return std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(h));
  }

  void handshake(Done done);
  void read(char* data, size_t size, Done_N done);
  void write(std::vector<boost::asio::const_buffer> buffers, Done_N done);
  // Sends everything OpenSSL has written, then runs then (on failure with
  // the error). Sends in flight are shared: then runs once the pair is empty.
  void flush(Done then);
  void send_pending();
  // The pair is sent (or sending failed with ec): runs every waiting flush.
  void end_flush(const error_code& ec);
  // Receives what the socket has into the pair, then runs then.
  void receive(Done then);
  // Runs done later on the executor.
  void post(Done_N done, const error_code& ec, size_t n);
  // The error of a failed SSL call that returned r.
  error_code ssl_error(int r);

  tcp::socket socket_;
  SSL* ssl_ = nullptr;
  BIO* net_ = nullptr;  // the pair's network side
  bool sending_ = false;
  std::vector<Done> flushed_;  // waiting for the pair to be sent
};

}  // namespace corvanta
