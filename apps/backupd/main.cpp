// corvanta-backupd: the backup storage service and its admin commands.
//
//   corvanta-backupd [serve] --data DIR [--listen HOST:PORT] --access-key-file FILE
//                    [--port-file FILE] [--tls-cert FILE --tls-key FILE]   (HTTPS with both)
//   corvanta-backupd pool-create NAME [--direct] [--uuid UUID]
//   corvanta-backupd pool-list
//   corvanta-backupd flags UUID [FLAG ...]        set a resource's flags (none clears them)
//   corvanta-backupd resources [UUID]
//   corvanta-backupd sets [--group G] [KEY=VALUE ...]
//   corvanta-backupd alerts [--kind job|servant] [--limit N]
//   corvanta-backupd put POOL_URL PATH            store standard input as an object
//   corvanta-backupd get POOL_URL PATH            write an object to standard output
//   corvanta-backupd rm POOL_URL PATH
// Admin commands reach the service at --url (default http://127.0.0.1:7781,
// or $CORVANTA_BACKUPD) with the key of --access-key-file (or
// $CORVANTA_BACKUPD_KEY_FILE); --json prints the service's answer as JSON. An
// https service's certificate is verified against --ca-file, else the
// CORVANTA_TLS_* environment, else the system's CA store.
#include "apps/backupd/server.h"
#include "host/host_port.h"
#include "host/log.h"
#include "host/stop_signals.h"
#include "host/storage/client_io.h"
#include "host/storage/json_client.h"
#include "host/storage/websocket_options.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace js = json_spirit;
using namespace corvanta;

namespace {

const char* USAGE =
    "usage: corvanta-backupd [serve] --data DIR [--listen HOST:PORT] --access-key-file FILE "
    "[--port-file FILE]\n"
    "                        [--tls-cert FILE --tls-key FILE]\n"
    "       corvanta-backupd COMMAND [--url URL] [--access-key-file FILE] [--ca-file FILE] "
    "[--json] ARGS...\n"
    "commands: pool-create NAME [--direct] [--uuid UUID] | pool-list | flags UUID [FLAG...] |\n"
    "          resources [UUID] | sets [--group G] [KEY=VALUE...] | alerts [--kind K] [--limit N] "
    "|\n"
    "          put POOL_URL PATH | get POOL_URL PATH | rm POOL_URL PATH\n";

bool read_key_file(const std::string& path, js::Secure_String& key, std::string& error) {
  std::ifstream f(path);
  if (!f) {
    error = "cannot read access key file '" + path + "'";
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
  key = b == std::string::npos ? js::Secure_String() : js::Secure_String(text.substr(b, e - b + 1));
  explicit_bzero(&text[0], text.size());
  if (key.empty()) {
    error = "access key file '" + path + "' is empty";
    return false;
  }
  return true;
}

struct Args {
  std::vector<std::string> positional;
  std::string data, listen = "127.0.0.1:7781", key_file, port_file, url, group = "cnware", kind,
                    uuid, tls_cert, tls_key, ca_file;
  long limit = -1;
  bool json = false, direct = false;
};

bool parse_args(int argc, char** argv, int first, Args& a, std::string& error) {
  for (int i = first; i < argc; ++i) {
    std::string s = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = s + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string lim;
    if (s == "--data") {
      if (!value(a.data)) return false;
    } else if (s == "--listen") {
      if (!value(a.listen)) return false;
    } else if (s == "--access-key-file") {
      if (!value(a.key_file)) return false;
    } else if (s == "--port-file") {
      if (!value(a.port_file)) return false;
    } else if (s == "--url") {
      if (!value(a.url)) return false;
    } else if (s == "--tls-cert") {
      if (!value(a.tls_cert)) return false;
    } else if (s == "--tls-key") {
      if (!value(a.tls_key)) return false;
    } else if (s == "--ca-file") {
      if (!value(a.ca_file)) return false;
    } else if (s == "--group") {
      if (!value(a.group)) return false;
    } else if (s == "--kind") {
      if (!value(a.kind)) return false;
    } else if (s == "--uuid") {
      if (!value(a.uuid)) return false;
    } else if (s == "--limit") {
      if (!value(lim)) return false;
      a.limit = std::atol(lim.c_str());
    } else if (s == "--json") {
      a.json = true;
    } else if (s == "--direct") {
      a.direct = true;
    } else if (s == "-h" || s == "--help") {
      error = "";
      return false;
    } else if (s.size() > 2 && s.compare(0, 2, "--") == 0) {
      error = "unknown option " + s;
      return false;
    } else {
      a.positional.push_back(s);
    }
  }
  return true;
}

int serve(const Args& a) {
  backupd::Server_Config cfg;
  if (a.data.empty() || a.key_file.empty()) {
    std::fprintf(stderr, "serve needs --data and --access-key-file\n%s", USAGE);
    return 2;
  }
  cfg.data_dir = a.data;
  uint16_t port = 0;
  std::string why;
  if (!corvanta::parse_host_port(a.listen, cfg.host, port, &why, true)) {
    std::fprintf(stderr, "corvanta-backupd: --listen %s\n", why.c_str());
    return 2;
  }
  cfg.port = port;
  cfg.port_file = a.port_file;
  if (a.tls_cert.empty() != a.tls_key.empty()) {
    std::fprintf(stderr, "corvanta-backupd: --tls-cert and --tls-key go together\n");
    return 2;
  }
  cfg.tls_cert = a.tls_cert;
  cfg.tls_key = a.tls_key;
  std::string error;
  if (!read_key_file(a.key_file, cfg.access_key, error)) {
    std::fprintf(stderr, "corvanta-backupd: %s\n", error.c_str());
    return 1;
  }
  // SIGTERM and SIGINT are taken by one thread (blocked everywhere else):
  // it stops the server, and ends the process when idle keep-alive
  // connections hold it longer than a short grace period. Objects still
  // being written then are never visible; catalog commits are transactions.
  corvanta::block_stop_signals();
  backupd::Server server(cfg);
  if (!server.start(error)) {
    std::fprintf(stderr, "corvanta-backupd: %s\n", error.c_str());
    return 1;
  }
  corvanta::stop_on_signal([&server](int sig) {
    VLOG_INFO("Stopping on signal %d.\n", sig);
    server.stop();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::_Exit(0);
  }).detach();
  std::printf("listening on %s:%d\n", cfg.host.c_str(), server.port());
  std::fflush(stdout);
  return server.run() ? 0 : 1;
}

void print_rows(const js::Value& answer, const std::vector<std::string>& columns) {
  const js::Array* rows =
      answer.type() == js::obj_type ? js::object_get_array(answer.get_obj(), "rows") : nullptr;
  if (!rows || rows->empty()) {
    std::printf("(none)\n");
    return;
  }
  for (auto& r : *rows) {
    if (r.type() != js::obj_type) continue;
    std::string line;
    for (auto& c : columns) {
      auto* v = js::object_get_value(r.get_obj(), c);
      std::string text = !v ? "-" : (v->type() == js::str_type ? v->get_str() : js::write(*v));
      line += (line.empty() ? "" : "  ") + c + "=" + text;
    }
    std::printf("%s\n", line.c_str());
  }
}

int admin(const std::string& cmd, const Args& a) {
  std::string key_file = a.key_file;
  if (key_file.empty() && std::getenv("CORVANTA_BACKUPD_KEY_FILE"))
    key_file = std::getenv("CORVANTA_BACKUPD_KEY_FILE");
  if (key_file.empty()) {
    std::fprintf(stderr, "corvanta-backupd: %s needs --access-key-file\n", cmd.c_str());
    return 2;
  }
  js::Secure_String key;
  std::string error;
  if (!read_key_file(key_file, key, error)) {
    std::fprintf(stderr, "corvanta-backupd: %s\n", error.c_str());
    return 1;
  }
  const auto& p = a.positional;

  if (cmd == "put" || cmd == "get" || cmd == "rm") {
    if (p.size() != 2) {
      std::fprintf(stderr, "%s wants POOL_URL PATH\n", cmd.c_str());
      return 2;
    }
    Client_IO_Ex io;
    Client_IO_Base::Options opts;
    opts.set_access_key(key);
    opts.ca_file = a.ca_file;
    if (!io.connect(p[0], opts)) {
      std::fprintf(stderr, "corvanta-backupd: cannot connect to '%s': %s\n", p[0].c_str(),
                   io.error().c_str());
      return 1;
    }
    if (cmd == "rm") {
      if (!io.remove(p[1])) {
        std::fprintf(stderr, "corvanta-backupd: %s\n", io.error().c_str());
        return 1;
      }
      return 0;
    }
    std::vector<char> buf(1 << 20);
    if (cmd == "put") {
      if (!io.open(p[1], Client_IO_Base::MODE_WRITE)) {
        std::fprintf(stderr, "corvanta-backupd: %s\n", io.error().c_str());
        return 1;
      }
      for (;;) {
        ssize_t n = ::read(0, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          std::fprintf(stderr, "corvanta-backupd: reading standard input: %s\n",
                       std::strerror(errno));
          return 1;  // the object is abandoned, never visible
        }
        if (n == 0) break;
        if (!io.write(buf.data(), static_cast<size_t>(n))) {
          std::fprintf(stderr, "corvanta-backupd: %s\n", io.error().c_str());
          return 1;
        }
      }
      if (!io.close()) {
        std::fprintf(stderr, "corvanta-backupd: %s\n", io.error().c_str());
        return 1;
      }
      if (a.json)
        std::printf("%s\n", js::write(js::Object{{"path", js::Value(p[1])},
                                                 {"size", js::Value(io.storage_size())}})
                                .c_str());
      return 0;
    }
    if (!io.open(p[1], Client_IO_Base::MODE_READ)) {
      std::fprintf(stderr, "corvanta-backupd: %s\n", io.error().c_str());
      return 1;
    }
    for (;;) {
      int64_t n = io.read(buf.data(), buf.size());
      if (n < 0) {
        std::fprintf(stderr, "corvanta-backupd: %s\n", io.error().c_str());
        return 1;
      }
      if (n == 0) break;
      if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n))
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  Upstream_JSON_RESTful_Client client;
  std::string url = a.url.empty() ? WebSocket_Options::instance().base_url() : a.url;
  if (!client.reset_url(url)) {
    std::fprintf(stderr, "corvanta-backupd: --url: %s\n", client.error().c_str());
    return 2;
  }
  client.set_access_key(key);
  client.ca_file(a.ca_file);
  js::Value answer;
  bool ok = false;
  std::vector<std::string> columns;
  if (cmd == "pool-create") {
    if (p.size() != 1) {
      std::fprintf(stderr, "pool-create wants NAME\n");
      return 2;
    }
    js::Object body{{"name", js::Value(p[0])}, {"direct", js::Value(a.direct)}};
    if (!a.uuid.empty()) body.set("uuid", a.uuid);
    ok = client.post("/d2/pools/v1", body, &answer);
    if (ok && !a.json) answer = js::Object{{"rows", js::Array{answer}}};
    columns = {"uuid", "name", "url"};
  } else if (cmd == "pool-list") {
    ok = client.get("/d2/pools/v1", js::Object(), &answer);
    columns = {"uuid", "name", "url"};
  } else if (cmd == "flags") {
    if (p.empty()) {
      std::fprintf(stderr, "flags wants UUID [FLAG...]\n");
      return 2;
    }
    js::Array flags(p.begin() + 1, p.end());
    ok = client.put("/d2/r/v2/resources/" + p[0], js::Object{{"flags", flags}}, &answer);
    if (ok && !a.json) answer = js::Object{{"rows", js::Array{answer}}};
    columns = {"uuid", "flags"};
  } else if (cmd == "resources") {
    js::Object q;
    if (!p.empty()) q.set("uuid", p[0]);
    ok = client.get("/d2/r/v2/resources", q, &answer);
    columns = {"uuid", "flags"};
  } else if (cmd == "sets") {
    js::Object q;
    for (auto& kv : p) {
      size_t eq = kv.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "sets wants KEY=VALUE filters\n");
        return 2;
      }
      q.set(kv.substr(0, eq), kv.substr(eq + 1));
    }
    ok = client.post("/d2/catalog/v1/" + a.group + "/views/catalogs", q, &answer);
    columns = {"uuid", "type", "incarnation", "backup_start_time", "size"};
  } else if (cmd == "alerts") {
    js::Object q;
    if (!a.kind.empty()) q.set("kind", a.kind);
    if (a.limit >= 0) q.set("limit", static_cast<int64_t>(a.limit));
    ok = client.get("/d2/alerts/v1", q, &answer);
    columns = {"time", "kind", "level", "code", "params"};
  } else {
    std::fprintf(stderr, "unknown command '%s'\n%s", cmd.c_str(), USAGE);
    return 2;
  }
  if (!ok) {
    std::fprintf(stderr, "corvanta-backupd: %s\n", client.error().c_str());
    return 1;
  }
  if (a.json)
    std::printf("%s\n", js::write_formatted(answer).c_str());
  else
    print_rows(answer, columns);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = "serve";
  int first = 1;
  if (argc > 1 && argv[1][0] != '-') {
    cmd = argv[1];
    first = 2;
  }
  Args a;
  std::string error;
  if (!parse_args(argc, argv, first, a, error)) {
    if (!error.empty()) std::fprintf(stderr, "corvanta-backupd: %s\n", error.c_str());
    std::fprintf(stderr, "%s", USAGE);
    return error.empty() ? 0 : 2;
  }
  if (cmd == "serve") return serve(a);
  return admin(cmd, a);
}
