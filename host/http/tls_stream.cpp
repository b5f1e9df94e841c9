/*
 * Runs OpenSSL's server side over a BIO pair and moves the pair's network side through the asio
 * socket by hand. handshake(), read() and write() drive SSL calls until OpenSSL needs I/O. They
 * then use flush() to send what it wrote into the pair and receive() to fill the pair from the
 * socket, and call themselves again. flush() shares one send loop among all waiters through
 * sending_ and flushed_.
 */
#include "host/http/tls_stream.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>

#include <algorithm>
#include <climits>

namespace corvanta {

namespace asio = boost::asio;

Tls_Stream::Tls_Stream(tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)) {
  ssl_ = SSL_new(context.native_handle());
  BIO* inner = nullptr;
  // The inner side goes to the SSL object; net_ stays here for the socket.
  if (ssl_ && BIO_new_bio_pair(&inner, BIO_SIZE, &net_, BIO_SIZE) == 1) {
    SSL_set_bio(ssl_, inner, inner);
    SSL_set_accept_state(ssl_);
    // A write may stop where the pair is full and go on from another address.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  } else {
    // ssl_ stays null after this, so each operation reports no_memory.
    SSL_free(ssl_);
    ssl_ = nullptr;
    net_ = nullptr;
  }
}

Tls_Stream::~Tls_Stream() {
  // SSL_set_bio gave the inner side to the SSL object, so only net_ is freed here.
  SSL_free(ssl_);  // frees the inner side
  BIO_free(net_);
}

void Tls_Stream::post(Done_N done, const error_code& ec, size_t n) {
  asio::post(socket_.get_executor(), [done = std::move(done), ec, n] { done(ec, n); });
}

Tls_Stream::error_code Tls_Stream::ssl_error(int r) {
  int e = SSL_get_error(ssl_, r);
  // The queue is cleared so a stale entry is not blamed on a later call.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (e == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  // A syscall error with an empty queue means TCP ended without a TLS close.
  if (e == SSL_ERROR_SYSCALL && code == 0) return asio::ssl::error::stream_truncated;
  if (code == 0) return asio::error::fault;
  return error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

void Tls_Stream::flush(Done then) {
  flushed_.push_back(std::move(then));
  // A send loop already running reaches end_flush and releases this waiter too.
  if (!sending_) send_pending();
}

void Tls_Stream::send_pending() {
  char* data = nullptr;
  // BIO_nread0 shows pending bytes in place without consuming them; BIO_nread consumes only what
  // the socket sent, so a partial send leaves the rest for the next round.
  int n = BIO_nread0(net_, &data);
  if (n <= 0) return end_flush(error_code());
  sending_ = true;
  socket_.async_write_some(asio::buffer(data, static_cast<size_t>(n)),
                           [this](const error_code& ec, size_t sent) {
                             if (ec) return end_flush(ec);
                             char* p = nullptr;
                             BIO_nread(net_, &p, static_cast<int>(sent));
                             send_pending();
                           });
}

void Tls_Stream::end_flush(const error_code& ec) {
  sending_ = false;
  std::vector<Done> waiting;
  // Swapping first lets a waiter start a new flush without this loop running it.
  waiting.swap(flushed_);
  for (auto& w : waiting) w(ec);
}

void Tls_Stream::receive(Done then) {
  char* room = nullptr;
  // The socket reads straight into the pair's free room.
  int n = BIO_nwrite0(net_, &room);
  if (n <= 0) {
    // OpenSSL asks for more while a full pair waits unread: cannot happen
    // with records smaller than the pair.
    return then(asio::error::no_buffer_space);
  }
  socket_.async_read_some(
      asio::buffer(room, static_cast<size_t>(n)),
      [this, then = std::move(then)](const error_code& ec, size_t got) {
        if (ec)
          return then(ec == asio::error::eof ? error_code(asio::ssl::error::stream_truncated) : ec);
        char* p = nullptr;
        BIO_nwrite(net_, &p, static_cast<int>(got));
        then(error_code());
      });
}

void Tls_Stream::handshake(Done done) {
  if (!ssl_) {
    post([done](const error_code& ec, size_t) { done(ec); }, asio::error::no_memory, 0);
    return;
  }
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_NONE) {
    // The last flight (and any session tickets) go out before the handler.
    flush([this, done](const error_code& ec) {
      post([done](const error_code& ec2, size_t) { done(ec2); }, ec, 0);
    });
    return;
  }
  // WANT_WRITE with an empty pair would loop without progress, so it falls to the error path.
  if (e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_WANT_WRITE && BIO_ctrl_pending(net_) > 0)) {
    flush([this, done, e](const error_code& ec) {
      if (ec) return done(ec);
      if (e == SSL_ERROR_WANT_WRITE) return handshake(done);
      receive([this, done](const error_code& ec2) {
        if (ec2) return done(ec2);
        handshake(done);
      });
    });
    return;
  }
  error_code ec = ssl_error(r);
  post([done](const error_code& ec2, size_t) { done(ec2); }, ec, 0);
}

void Tls_Stream::read(char* data, size_t size, Done_N done) {
  if (!ssl_) return post(std::move(done), asio::error::no_memory, 0);
  if (size == 0) return post(std::move(done), error_code(), 0);
  size_t got = 0;
  error_code failure;
  bool want_read = false;
  // Decrypts records already in the pair until the buffer is full or OpenSSL needs input; e.g. 40
  // KiB decrypted into a 64 KiB buffer, then WANT_READ, completes with 40 KiB.
  while (got < size) {
    ERR_clear_error();
    int r = SSL_read(ssl_, data + got, static_cast<int>(std::min<size_t>(size - got, INT_MAX)));
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ)
      want_read = true;
    else if (e != SSL_ERROR_WANT_WRITE || BIO_ctrl_pending(net_) == 0)
      failure = ssl_error(r);  // (wanting to write with nothing to send would spin)
    break;
  }
  // What the read made OpenSSL write (a key update's answer) goes out first.
  bool output = BIO_ctrl_pending(net_) > 0;
  if (got > 0 || failure) {
    if (!output) return post(std::move(done), got > 0 ? error_code() : failure, got);
    flush([this, done, got, failure](const error_code& ec) {
      // With got > 0 the handler sees success even if the send failed.
      post(done, got > 0 ? error_code() : failure ? failure : ec, got);
    });
    return;
  }
  // Nothing read and no failure: send pending output, then retry, first receiving from the socket
  // when OpenSSL wants to read.
  auto more = [this, data, size, done, want_read](const error_code& ec) {
    if (ec) return done(ec, 0);
    if (!want_read) return read(data, size, done);
    receive([this, data, size, done](const error_code& ec2) {
      if (ec2) return done(ec2, 0);
      read(data, size, done);
    });
  };
  if (output)
    flush(more);
  else
    more(error_code());
}

void Tls_Stream::write(std::vector<asio::const_buffer> buffers, Done_N done) {
  if (!ssl_) return post(std::move(done), asio::error::no_memory, 0);
  size_t taken = 0;
  error_code failure;
  bool full = false;
  for (auto& b : buffers) {
    const char* p = static_cast<const char*>(b.data());
    size_t left = b.size();
    // The WRITE_CHUNK limit spans all buffers; e.g. 150 KiB and 100 KiB buffers take the first
    // whole and 42 KiB of the second.
    while (left > 0 && taken < WRITE_CHUNK) {
      ERR_clear_error();
      int want = static_cast<int>(std::min(left, WRITE_CHUNK - taken));
      int r = SSL_write(ssl_, p, want);
      if (r > 0) {
        p += r;
        left -= static_cast<size_t>(r);
        taken += static_cast<size_t>(r);
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if ((e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) && BIO_ctrl_pending(net_) > 0)
        full = true;  // the pair is full: send, then go on
      else
        failure = ssl_error(r);
      break;
    }
    if (failure || full || taken >= WRITE_CHUNK) break;
  }
  // An error after some bytes were taken is dropped; those bytes are sent and counted.
  if (failure && taken == 0) return post(std::move(done), failure, 0);
  if (taken == 0 && !full) return post(std::move(done), error_code(), 0);  // nothing to write
  // The records go out before the handler: the caller may reuse its buffer
  // and expects its bytes on their way.
  flush([this, buffers = std::move(buffers), done, taken](const error_code& ec) mutable {
    if (ec) return done(ec, 0);
    // Nothing fit before the pair filled, so after sending, the whole write starts again.
    if (taken == 0) return write(std::move(buffers), std::move(done));  // the pair was full
    post(std::move(done), error_code(), taken);
  });
}

}  // namespace corvanta
