// Local_Server: an httplib server on a port of 127.0.0.1, serving on its
// own thread from construction to destruction; setup adds the handlers.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <memory>
#include <thread>

class Local_Server {
 public:
  // port 0: one chosen by the system.
  template <typename Setup>
  explicit Local_Server(Setup setup, httplib::Server* server = nullptr, int port = 0)
      : own_(server ? nullptr : new httplib::Server), svr_(server ? *server : *own_) {
    svr_.set_tcp_nodelay(true);
    svr_.set_keep_alive_max_count(1000);
    setup(svr_);
    port_ = port == 0 ? svr_.bind_to_any_port("127.0.0.1")
                      : (svr_.bind_to_port("127.0.0.1", port) ? port : -1);
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~Local_Server() {
    svr_.stop();
    thread_.join();
  }
  uint16_t port() const { return static_cast<uint16_t>(port_); }

 private:
  std::unique_ptr<httplib::Server> own_;
  httplib::Server& svr_;
  int port_ = 0;
  std::thread thread_;
};
