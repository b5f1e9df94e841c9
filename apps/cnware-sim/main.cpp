// cnware-sim: a CNware management node for tests and the demo.
//
//   cnware-sim --fixture FILE --state DIR --listen 127.0.0.1:PORT [--tls]
//              [--task-delay-ms N] [--session-lifetime SECONDS]
//              [--extra-machines N] [--threads N] [--ceph-conf FILE]
//
// Prints "cnware-sim listening on http(s)://HOST:PORT" when ready; stops
// cleanly on SIGTERM or SIGINT.
#include "apps/cnware-sim/attach.h"
#include "apps/cnware-sim/http_server.h"
#include "apps/cnware-sim/simulator.h"
#include "host/host_port.h"
#include "host/stop_signals.h"

#include <httplib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: cnware-sim --fixture FILE --state DIR --listen HOST:PORT [--tls]\n"
               "                  [--task-delay-ms N] [--session-lifetime SECONDS]\n"
               "                  [--extra-machines N] [--threads N] [--ceph-conf FILE]\n"
               "The fixture is read only when DIR holds no state yet; PORT 0 picks a free port.\n"
               "--ceph-conf names a client.json ({\"mon_host\", \"user\", \"key\", \"pool\"}, as\n"
               "scripts/ceph writes it): volumes of DISTRIBUTE pools then are RBD images.\n");
}

// Accepts only a whole non-negative decimal number: "12" passes, while "12x", "-1" and
// out-of-range values fail.
bool number(const char* text, long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(text, &end, 10);
  return errno == 0 && end && *end == '\0' && out >= 0;
}

// A self-signed certificate for 127.0.0.1, made once in the state directory.
bool ensure_certificate(const std::string& dir, std::string& cert, std::string& key) {
  cert = dir + "/tls-cert.pem";
  key = dir + "/tls-key.pem";
  struct stat st;
  // Both files are kept in the state directory, so later runs reuse them; a new pair is made only
  // when either file is missing.
  if (::stat(cert.c_str(), &st) == 0 && ::stat(key.c_str(), &st) == 0) return true;
  std::string out;
  int rc =
      cnware_sim::run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                               "-keyout", key, "-out", cert, "-days", "3650", "-subj",
                               "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-batch"},
                              out);
  if (rc != 0) std::fprintf(stderr, "cnware-sim: openssl req failed (exit %d)\n", rc);
  ::chmod(key.c_str(), 0600);
  return rc == 0;
}

}  // namespace

int main(int argc, char** argv) {
  cnware_sim::Options opts;
  std::string listen = "127.0.0.1:0";
  bool tls = false;
  long long threads = 16;
  // Options are read in order, and a value option consumes the next argument. An option whose
  // number fails its check falls through to the bad-argument branch and exits with 2.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Exits with 2 when an option needing a value is the last argument.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "cnware-sim: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    long long n = 0;
    if (a == "--fixture") {
      opts.fixture = value("--fixture");
    } else if (a == "--state") {
      opts.state_dir = value("--state");
    } else if (a == "--listen") {
      listen = value("--listen");
    } else if (a == "--ceph-conf") {
      opts.ceph_conf = value("--ceph-conf");
    } else if (a == "--tls") {
      tls = true;
    } else if (a == "--task-delay-ms" && number(value("--task-delay-ms"), n)) {
      opts.task_delay_ms = n;
    } else if (a == "--session-lifetime" && number(value("--session-lifetime"), n) && n > 0) {
      opts.session_lifetime_s = n;
    } else if (a == "--extra-machines" && number(value("--extra-machines"), n) && n <= 1000000) {
      opts.extra_machines = static_cast<unsigned>(n);
    } else if (a == "--threads" && number(value("--threads"), n) && n > 0 && n <= 1024) {
      threads = n;
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "cnware-sim: bad argument '%s'\n", a.c_str());
      usage();
      return 2;
    }
  }
  std::string host, why;
  uint16_t port = 0;
  if (opts.state_dir.empty()) {
    usage();
    return 2;
  }
  if (!corvanta::parse_host_port(listen, host, port, &why, true)) {
    std::fprintf(stderr, "cnware-sim: --listen %s\n", why.c_str());
    return 2;
  }

  // Called before any thread starts, since a new thread inherits the signal mask of the thread
  // that creates it.
  corvanta::block_stop_signals();

  cnware_sim::Simulator sim;
  std::string err;
  if (!sim.init(opts, err)) {
    std::fprintf(stderr, "cnware-sim: %s\n", err.c_str());
    return 1;
  }
  std::unique_ptr<httplib::Server> svr;
  if (tls) {
    std::string cert, key;
    if (!ensure_certificate(opts.state_dir, cert, key)) return 1;
    svr.reset(new cnware_sim::Sim_Server(cert, key));
    if (!svr->is_valid()) {
      std::fprintf(stderr, "cnware-sim: cannot load the TLS certificate\n");
      return 1;
    }
  } else {
    svr.reset(new cnware_sim::Sim_Server());
  }
  svr->set_tcp_nodelay(true);
  // A high request count and a 30 s idle time let a client reuse one connection for many requests.
  svr->set_keep_alive_max_count(1000000);
  svr->set_keep_alive_timeout(30);
  svr->set_payload_max_length(512ull << 20);
  size_t pool = static_cast<size_t>(threads);
  // Each worker serves one connection at a time, so --threads bounds the number of connections
  // served at once.
  svr->new_task_queue = [pool] { return new httplib::ThreadPool(pool); };
  auto handler = [&sim](const httplib::Request& req, httplib::Response& res) {
    sim.handle(req, res);
  };
  // A request without Content-Length and without chunked encoding has an
  // empty body (RFC 9112 6.3); the HTTP library would refuse it with 400, so
  // such requests are served before it tries to read a body.
  svr->set_pre_routing_handler([&sim](const httplib::Request& req, httplib::Response& res) {
    // GET requests, and requests that give a length or chunked encoding, go on to the normal
    // routes below.
    if (req.method == "GET" || req.has_header("Content-Length") ||
        req.has_header("Transfer-Encoding"))
      return httplib::Server::HandlerResponse::Unhandled;
    sim.handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Every path of every method reaches the same handler.
  svr->Get(".*", handler);
  svr->Post(".*", handler);
  svr->Put(".*", handler);
  svr->Patch(".*", handler);
  svr->Delete(".*", handler);

  // Port 0 lets the library pick a free port and return it; otherwise the given port is returned
  // on success. The result is the port printed below, and 0 or -1 means failure.
  int bound = port == 0
                  ? svr->bind_to_any_port(host)
                  : (svr->bind_to_port(host, static_cast<int>(port)) ? static_cast<int>(port) : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "cnware-sim: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  std::thread stopper = corvanta::stop_on_signal([&](int) { svr->stop(); });
  // Flushed so the ready line reaches a pipe at once instead of waiting in the stdio buffer.
  std::printf("cnware-sim listening on %s://%s:%d\n", tls ? "https" : "http", host.c_str(), bound);
  std::fflush(stdout);
  bool ok = svr->listen_after_bind();
  // listen_after_bind also returns when the socket fails; wake the waiter then.
  corvanta::wake_stop_waiter(stopper);
  // join comes after the wake, so it does not block when the server returned without a signal.
  stopper.join();
  // The simulator shuts down only after the server loop has returned.
  sim.shutdown();
  std::fprintf(stderr, "cnware-sim: stopped\n");
  return ok ? 0 : 1;
}
