// WebSocket_Options: where the backup storage service of this process is.
// Defaults: 127.0.0.1:7781 without TLS; the environment variable
// CORVANTA_BACKUPD ("host:port", or "https://host:port") overrides them at
// first use; set() replaces them. Thread-safe.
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

  // Parses "host:port", "http://host:port" or "https://host:port".
  static bool parse(const std::string& text, std::string& host, uint16_t& port, bool& ssl);

 private:
  WebSocket_Options();
  mutable std::mutex mutex_;
  std::string host_ = "127.0.0.1";
  uint16_t port_ = 7781;
  bool ssl_ = false;
};

}  // namespace corvanta
