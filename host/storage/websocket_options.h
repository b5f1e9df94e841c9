// WebSocket_Options: where the backup storage service of this process is, and
// whether it speaks TLS (the storage clients then use https and verify the
// service's certificate). Defaults: 127.0.0.1:7781 without TLS; the
// environment variable CORVANTA_BACKUPD ("HOST:PORT", "http://HOST:PORT" or
// "https://HOST:PORT") overrides them at first use; set() replaces them.
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace corvanta {

class WebSocket_Options {
 public:
  static WebSocket_Options& instance();

  std::string host() const;
  uint16_t port() const;
  bool ssl() const;
  void set(const std::string& host, uint16_t port, bool ssl);
  // "http://host:port" or "https://host:port".
  std::string base_url() const;

  // Parses "HOST:PORT", "http://HOST:PORT" or "https://HOST:PORT" (an IPv6
  // address in brackets; trailing slashes ignored). On failure, error says
  // why and the outputs are left as they were.
  static bool parse(const std::string& text, std::string& host, uint16_t& port, bool& ssl,
                    std::string* error = nullptr);

 private:
  WebSocket_Options();
  mutable std::mutex mutex_;
  std::string host_ = "127.0.0.1";
  uint16_t port_ = 7781;
  bool ssl_ = false;
};

}  // namespace corvanta
