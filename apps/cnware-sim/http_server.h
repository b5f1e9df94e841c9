// The simulator's HTTP(S) server: cpp-httplib's request processing over its
// own connection loop, so that it can serve what the library alone does not.
//
// The library reads a DELETE body only when Content-Length is given; CNware
// clients send DELETE bodies chunked (a Java servlet container accepts them).
// Each connection therefore goes through a small stream that, before a
// request is handed to the library, rewrites a chunked DELETE body into a
// Content-Length one; every other byte passes through untouched. With TLS the
// connection loop terminates TLS itself (OpenSSL) with the given certificate.
// Thread-safety: as httplib::Server (one connection per worker thread).
#pragma once

#include <httplib.h>

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace cnware_sim {

class Sim_Server : public httplib::Server {
 public:
  // Plain HTTP.
  Sim_Server();
  // HTTPS with this certificate chain and key (PEM files).
  Sim_Server(const std::string& cert_file, const std::string& key_file);
  ~Sim_Server() override;
  bool is_valid() const override;

 private:
  bool process_and_close_socket(socket_t sock) override;

  SSL_CTX* ctx_ = nullptr;
  bool valid_ = true;
};

}  // namespace cnware_sim
