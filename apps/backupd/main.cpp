// corvanta-backupd: the backup storage service and its admin commands.
//
//   corvanta-backupd [serve] --data DIR [--listen HOST:PORT] --access-key-file FILE
//                    [--port-file FILE] [--tls-cert FILE --tls-key FILE]   (HTTPS with both)
//   corvanta-backupd COMMAND [--url URL] [--access-key-file FILE] [--ca-file FILE] [--json] ARGS...
// The commands are the table in commands() below. Admin commands reach the
// service at --url (default http://127.0.0.1:7781, or $CORVANTA_BACKUPD) with
// the key of --access-key-file (or $CORVANTA_BACKUPD_KEY_FILE); --json prints
// the service's answer as JSON. An https service's certificate is verified
// against --ca-file, else the CORVANTA_TLS_* environment, else the system's CA
// store. Exit codes: 0 success, 1 failure, 2 usage.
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

#include <algorithm>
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

// Reads the whole file and trims spaces, tabs and line breaks from both ends, so a file holding
// "abc\n" yields abc. A file of only whitespace leaves b at npos and ends in the empty-key error.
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
  // The plain std::string copy is wiped once the Secure_String holds the trimmed key.
  explicit_bzero(&text[0], text.size());
  if (key.empty()) {
    error = "access key file '" + path + "' is empty";
    return false;
  }
  return true;
}

// The parsed command line shared by every command. A value of -1 in limit, older_than or keep
// means the option was not given, so the request leaves that field out.
struct Args {
  std::vector<std::string> positional;
  std::string data, listen = "127.0.0.1:7781", key_file, port_file, url, group = "cnware", kind,
                    uuid, tls_cert, tls_key, ca_file;
  long limit = -1;
  int64_t older_than = -1;
  int64_t keep[4] = {-1, -1, -1, -1};  // --keep-last, --keep-daily, --keep-weekly, --keep-monthly
  std::string pool;
  bool json = false, direct = false, dry_run = false;
};

// The order matches Args::keep and the keys array in prune(), because an option's index here picks
// the slot in both.
const char* const KEEP_OPTIONS[4] = {"--keep-last", "--keep-daily", "--keep-weekly",
                                     "--keep-monthly"};

bool parse_args(int argc, char** argv, int first, Args& a, std::string& error) {
  for (int i = first; i < argc; ++i) {
    std::string s = argv[i];
    // Consumes the next argument as the option's value, so a trailing --url with nothing after it
    // fails with "--url needs a value".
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
    } else if (s == "--older-than") {
      if (!value(lim)) return false;
      char* end = nullptr;
      errno = 0;
      long long n = std::strtoll(lim.c_str(), &end, 10);
      // Strict parse: an empty value, trailing text such as "60s", overflow reported through
      // errno, and a negative count are all refused.
      if (lim.empty() || *end || errno || n < 0) {
        error = "--older-than wants a number of seconds";
        return false;
      }
      a.older_than = n;
    } else if (std::find(std::begin(KEEP_OPTIONS), std::end(KEEP_OPTIONS), s) !=
               std::end(KEEP_OPTIONS)) {
      if (!value(lim)) return false;
      char* end = nullptr;
      errno = 0;
      long long n = std::strtoll(lim.c_str(), &end, 10);
      // The same strict parse as --older-than, and a count above 1000000 is refused too.
      if (lim.empty() || *end || errno || n < 0 || n > 1000000) {
        error = s + " wants a number of sets";
        return false;
      }
      // The pointer difference from KEEP_OPTIONS gives the slot, so --keep-weekly lands in
      // keep[2].
      a.keep[std::find(std::begin(KEEP_OPTIONS), std::end(KEEP_OPTIONS), s) - KEEP_OPTIONS] = n;
    } else if (s == "--pool") {
      if (!value(a.pool)) return false;
    } else if (s == "--dry-run") {
      a.dry_run = true;
    } else if (s == "--json") {
      a.json = true;
    } else if (s == "--direct") {
      a.direct = true;
    } else if (s == "-h" || s == "--help") {
      // An empty error together with false is the help signal: main prints the usage to stderr and
      // exits 0 instead of 2.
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

// What a command gets: the parsed arguments and, for admin commands, the key.
struct Context {
  // key stays empty for commands that are not admin, since main loads it only for those.
  const Args& args;
  js::Secure_String key;
};

using Run = int (*)(Context&);

struct Command {
  const char* name;
  const char* usage;  // the arguments after the name
  const char* help;   // what it does, when the name does not say it
  bool admin;         // needs the access key and talks to the service or a pool
  Run run;
};

// Declared ahead so usage_text can walk the table defined further down.
const std::vector<Command>& commands();

std::string usage_text() {
  std::string s =
      "usage: corvanta-backupd [serve] --data DIR [--listen HOST:PORT] --access-key-file FILE "
      "[--port-file FILE]\n"
      "                        [--tls-cert FILE --tls-key FILE]\n"
      "       corvanta-backupd COMMAND [--url URL] [--access-key-file FILE] [--ca-file FILE] "
      "[--json] ARGS...\n"
      "commands:\n";
  // serve is skipped because it is not admin; its form is in the fixed header above.
  for (auto& c : commands()) {
    if (!c.admin) continue;
    std::string line = std::string("  ") + c.name + (*c.usage ? " " : "") + c.usage;
    // Help text starts at column 44, or one space after a longer line. For example, "  flags UUID
    // [FLAG...]" is 22 characters, so it gets 22 spaces.
    if (*c.help) line += std::string(line.size() < 44 ? 44 - line.size() : 1, ' ') + c.help;
    s += line + "\n";
  }
  return s;
}

// Exit code 2 marks a usage error; failed below returns 1 for other failures.
int usage_error(const char* what) {
  std::fprintf(stderr, "corvanta-backupd: %s\n%s", what, usage_text().c_str());
  return 2;
}

int failed(const std::string& why) {
  std::fprintf(stderr, "corvanta-backupd: %s\n", why.c_str());
  return 1;
}

int serve(Context& c) {
  const Args& a = c.args;
  backupd::Server_Config cfg;
  // These are checked before the listen address is parsed, so a missing option is reported before
  // anything is opened.
  if (a.data.empty() || a.key_file.empty())
    return usage_error("serve needs --data and --access-key-file");
  cfg.data_dir = a.data;
  uint16_t port = 0;
  std::string why;
  if (!corvanta::parse_host_port(a.listen, cfg.host, port, &why, true)) {
    std::fprintf(stderr, "corvanta-backupd: --listen %s\n", why.c_str());
    return 2;
  }
  cfg.port = port;
  cfg.port_file = a.port_file;
  // TLS needs both files or neither; a single one is a usage error.
  if (a.tls_cert.empty() != a.tls_key.empty())
    return usage_error("--tls-cert and --tls-key go together");
  cfg.tls_cert = a.tls_cert;
  cfg.tls_key = a.tls_key;
  if (const char* fault = std::getenv("CORVANTA_BACKUPD_FAULT")) cfg.fault = fault;
  std::string error;
  // The key is read only after every option check has passed, and before signals are set up and
  // the server is built.
  if (!read_key_file(a.key_file, cfg.access_key, error)) return failed(error);
  // SIGTERM and SIGINT are taken by one thread (blocked everywhere else):
  // it stops the server, and ends the process when idle keep-alive
  // connections hold it longer than a short grace period. Objects still
  // being written then are never visible; catalog commits are transactions.
  corvanta::block_stop_signals();
  backupd::Server server(cfg);
  if (!server.start(error)) return failed(error);
  // The thread is detached. After stop() it waits three seconds and ends the process with
  // _Exit(0), which runs no destructors or atexit handlers.
  corvanta::stop_on_signal([&server](int sig) {
    VLOG_INFO("Stopping on signal %d.\n", sig);
    server.stop();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::_Exit(0);
  }).detach();
  // Prints server.port() rather than cfg.port, so the line shows the port the started server
  // reports. fflush makes it visible at once when stdout is a pipe.
  std::printf("listening on %s:%d\n", cfg.host.c_str(), server.port());
  std::fflush(stdout);
  // run() blocks until the server stops, and its result becomes exit code 0 or 1.
  return server.run() ? 0 : 1;
}

void print_rows(const js::Value& answer, const std::vector<std::string>& columns) {
  // Expects an object with a rows array; anything else, or an empty array, prints (none).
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
      // A missing column prints -, a string prints bare and any other value prints as JSON. For
      // example, {"uuid":"u1","size":5} with columns uuid,size prints "uuid=u1  size=5".
      std::string text = !v ? "-" : (v->type() == js::str_type ? v->get_str() : js::write(*v));
      line += (line.empty() ? "" : "  ") + c + "=" + text;
    }
    std::printf("%s\n", line.c_str());
  }
}

// ---- commands on the service's JSON API

enum Method { GET, POST, PUT };

// One request to the service; prints its answer as rows of columns (an
// answer that is a single row when single_row) or, with --json, as JSON.
// Binds client to the service of --url with the key; an exit code on failure.
int service_client(Context& c, Upstream_JSON_RESTful_Client& client) {
  // Without --url the base URL comes from WebSocket_Options. A URL the client rejects returns exit
  // code 2; 0 means the client is ready.
  if (!client.reset_url(c.args.url.empty() ? WebSocket_Options::instance().base_url()
                                           : c.args.url)) {
    std::fprintf(stderr, "corvanta-backupd: --url: %s\n", client.error().c_str());
    return 2;
  }
  client.set_access_key(c.key);
  client.ca_file(c.args.ca_file);
  return 0;
}

int ask_service(Context& c, Method method, const std::string& path, const js::Object& body,
                const std::vector<std::string>& columns, bool single_row = false) {
  Upstream_JSON_RESTful_Client client;
  if (int rc = service_client(c, client)) return rc;
  js::Value answer;
  bool ok = method == GET    ? client.get(path, body, &answer)
            : method == POST ? client.post(path, body, &answer)
                             : client.put(path, body, &answer);
  if (!ok) return failed(client.error());
  // --json prints the whole answer formatted. Otherwise single_row wraps the answer as
  // {"rows":[answer]}, so one object prints as one line.
  if (c.args.json)
    std::printf("%s\n", js::write_formatted(answer).c_str());
  else
    print_rows(single_row ? js::Value(js::Object{{"rows", js::Array{answer}}}) : answer, columns);
  return 0;
}

int pool_create(Context& c) {
  const Args& a = c.args;
  // Takes exactly one positional name. direct is always sent, and uuid only when --uuid was given.
  if (a.positional.size() != 1) return usage_error("pool-create wants NAME");
  js::Object body{{"name", js::Value(a.positional[0])}, {"direct", js::Value(a.direct)}};
  if (!a.uuid.empty()) body.set("uuid", a.uuid);
  return ask_service(c, POST, "/d2/pools/v1", body, {"uuid", "name", "url"}, true);
}

int pool_list(Context& c) {
  return ask_service(c, GET, "/d2/pools/v1", js::Object(), {"uuid", "name", "url"});
}

int flags(Context& c) {
  const auto& p = c.args.positional;
  if (p.empty()) return usage_error("flags wants UUID [FLAG...]");
  // Everything after the UUID becomes the flag list; with no flags an empty array is sent.
  js::Array flags(p.begin() + 1, p.end());
  return ask_service(c, PUT, "/d2/r/v2/resources/" + p[0], js::Object{{"flags", flags}},
                     {"uuid", "flags"}, true);
}

int resources(Context& c) {
  js::Object q;
  // Without a UUID the query is empty, so no resource is singled out.
  if (!c.args.positional.empty()) q.set("uuid", c.args.positional[0]);
  return ask_service(c, GET, "/d2/r/v2/resources", q, {"uuid", "flags"});
}

int sets(Context& c) {
  js::Object q;
  // Each argument splits at its first '=', so a=b=c filters key a by the value b=c; values are
  // sent as strings.
  for (auto& kv : c.args.positional) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) return usage_error("sets wants KEY=VALUE filters");
    q.set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return ask_service(c, POST, "/d2/catalog/v1/" + c.args.group + "/views/catalogs", q,
                     {"uuid", "type", "incarnation", "backup_start_time", "size"});
}

int alerts(Context& c) {
  js::Object q;
  if (!c.args.kind.empty()) q.set("kind", c.args.kind);
  // limit is sent only when --limit was given, since the default -1 is left out.
  if (c.args.limit >= 0) q.set("limit", static_cast<int64_t>(c.args.limit));
  return ask_service(c, GET, "/d2/alerts/v1", q, {"time", "kind", "level", "code", "params"});
}

int gc(Context& c) {
  js::Object body;
  // --older-than is sent as older_than; the optional positional ORPHAN_AGE is sent as
  // orphans_older_than.
  if (c.args.older_than >= 0) body.set("older_than", c.args.older_than);
  if (!c.args.positional.empty()) {
    const std::string& s = c.args.positional[0];
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    // Allows at most one positional, and it must be a whole non-negative number of seconds, as in
    // "gc 7200".
    if (c.args.positional.size() > 1 || s.empty() || *end || n < 0)
      return usage_error("gc wants at most ORPHAN_AGE (seconds)");
    body.set("orphans_older_than", static_cast<int64_t>(n));
  }
  return ask_service(c, POST, "/d2/gc/v1", body,
                     {"removed", "bytes", "live", "orphans", "orphan_bytes", "failed"}, true);
}

// KEY=VALUE arguments as string filters; false when one is not.
bool filters_of(const std::vector<std::string>& args, size_t first, js::Object& filter) {
  // Splits at the first '='. An argument with no '=' is refused, and so is one starting with '=',
  // which would give an empty key.
  for (size_t i = first; i < args.size(); ++i) {
    size_t eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) return false;
    filter.set(args[i].substr(0, eq), args[i].substr(eq + 1));
  }
  return true;
}

// Bytes in MiB with one decimal: admin output stays one unit for scripts' sake.
std::string size_text(uint64_t n) {
  char buf[32];
  // Divides by 1<<20 (1048576), so 1572864 bytes prints 1.5 MiB.
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (1 << 20));
  return buf;
}

// Starts a verify and follows it to its end: a progress line on a terminal,
// then the problems and a summary. 0 when every set read is clean.
int verify(Context& c) {
  js::Object body{{"group", js::Value(c.args.group)}};
  js::Array sets;
  js::Object filter;
  // Arguments holding '=' become filters and the rest become set uuids; the two may be mixed.
  for (auto& p : c.args.positional) {
    if (p.find('=') != std::string::npos) {
      if (!filters_of({p}, 0, filter)) return usage_error("verify wants SET uuids or KEY=VALUE");
    } else {
      sets.push_back(js::Value(p));
    }
  }
  // Empty sets and filter are left out, and pool is sent only with --pool, so the service sees
  // only what was given.
  if (!sets.empty()) body.set("sets", sets);
  if (!filter.empty()) body.set("filter", filter);
  if (!c.args.pool.empty()) body.set("pool", c.args.pool);
  Upstream_JSON_RESTful_Client client;
  if (int rc = service_client(c, client)) return rc;
  js::Value status;
  // The start answer must be an object; its id names the job for every later poll.
  if (!client.post("/d2/verify/v1", body, &status) || status.type() != js::obj_type)
    return failed(client.error());
  std::string id = js::object_get_str_or_throw(status.get_obj(), "id");
  // Progress is drawn only when --json is off and stderr is a terminal, so pipes and logs get no
  // carriage-return lines.
  bool terminal = !c.args.json && isatty(STDERR_FILENO);
  for (;;) {
    const js::Object& s = status.get_obj();
    std::string state;
    js::object_get(s, "state", state);
    if (terminal) {
      uint64_t done = 0, total = 0, objects = 0, objects_done = 0;
      double seconds = 0;
      js::object_get(s, "bytes_done", done);
      js::object_get(s, "bytes", total);
      js::object_get(s, "objects", objects);
      js::object_get(s, "objects_done", objects_done);
      js::object_get(s, "seconds", seconds);
      // The rate is bytes_done over seconds, so 10485760 bytes in 4 s gives 2.5 MiB/s. Before any
      // time has passed it shows -.
      std::string rate =
          seconds > 0 ? size_text(static_cast<uint64_t>(static_cast<double>(done) / seconds)) + "/s"
                      : "-";
      // \r returns to the start of the line, and the trailing spaces cover what a longer earlier
      // line left.
      std::fprintf(stderr, "\rverify %s: %s of %s, objects %llu/%llu, %s   ", id.c_str(),
                   size_text(done).c_str(), size_text(total).c_str(),
                   static_cast<unsigned long long>(objects_done),
                   static_cast<unsigned long long>(objects), rate.c_str());
    }
    // The status is drawn before the state test, so the final status gets a progress line too. Any
    // state other than running ends polling.
    if (state != "running") break;
    // Polls every half second, replacing status with the job's latest answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!client.get("/d2/verify/v1/" + id, js::Object(), &status) || status.type() != js::obj_type)
      return failed(client.error());
  }
  if (terminal) std::fprintf(stderr, "\n");
  const js::Object& s = status.get_obj();
  if (c.args.json) {
    std::printf("%s\n", js::write_formatted(status).c_str());
  } else {
    if (const js::Array* problems = js::object_get_array(s, "problems")) {
      for (auto& p : *problems) {
        if (p.type() != js::obj_type) continue;
        const js::Object& q = p.get_obj();
        uint64_t offset = 0;
        js::object_get(q, "offset", offset);
        std::string breaks;
        if (const js::Array* b = js::object_get_array(q, "breaks"))
          for (auto& u : *b) breaks += (breaks.empty() ? "" : " ") + u.get_str();
        std::printf("DAMAGED set=%s object=%s path=%s offset=%llu: %s; breaks %s\n",
                    js::object_get_str_or_throw(q, "set").c_str(),
                    js::object_get_str_or_throw(q, "object").c_str(),
                    js::object_get_str_or_throw(q, "path").c_str(),
                    static_cast<unsigned long long>(offset),
                    js::object_get_str_or_throw(q, "error").c_str(), breaks.c_str());
      }
    }
    // A missing array counts as zero sets.
    auto count = [&](const char* key) {
      const js::Array* a = js::object_get_array(s, key);
      return a ? a->size() : 0;
    };
    uint64_t done = 0;
    double seconds = 0;
    js::object_get(s, "bytes_done", done);
    js::object_get(s, "seconds", seconds);
    std::string state;
    js::object_get(s, "state", state);
    std::printf(
        "verify %s %s: %zu sets clean, %zu damaged, %s read in %.1f s (%s/s)\n", id.c_str(),
        state.c_str(), count("clean_sets"), count("damaged_sets"), size_text(done).c_str(), seconds,
        size_text(seconds > 0 ? static_cast<uint64_t>(static_cast<double>(done) / seconds) : 0)
            .c_str());
  }
  // The exit code is computed for --json too: 0 only when the final state is done and damaged_sets
  // is absent or empty.
  std::string state;
  js::object_get(s, "state", state);
  const js::Array* damaged = js::object_get_array(s, "damaged_sets");
  return state == "done" && (!damaged || damaged->empty()) ? 0 : 1;
}

// Retention over the sets that match the KEY=VALUE filters, per machine.
int prune(Context& c) {
  // dry_run is always sent; only the keep rules that were given are added.
  js::Object body{{"dry_run", js::Value(c.args.dry_run)}};
  const char* keys[4] = {"keep_last", "keep_daily", "keep_weekly", "keep_monthly"};
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    if (c.args.keep[i] < 0) continue;
    body.set(keys[i], c.args.keep[i]);
    // A rule given as 0 is sent but does not count. So --keep-daily 0 alone is a usage error,
    // while --keep-last 0 --keep-daily 7 sends both.
    any = any || c.args.keep[i] > 0;
  }
  if (!any)
    return usage_error(
        "prune wants --keep-last, --keep-daily, --keep-weekly or --keep-monthly above 0");
  js::Object filter;
  if (!filters_of(c.args.positional, 0, filter))
    return usage_error("prune wants KEY=VALUE filters");
  // The filter is always sent, and is empty when no KEY=VALUE was given.
  body.set("filter", filter);
  return ask_service(c, POST, "/d2/catalog/v1/" + c.args.group + "/prune", body,
                     {"dry_run", "kept_sets", "removed_sets", "removed_objects", "removed_bytes",
                      "orphans", "failed"},
                     true);
}

// ---- object commands: a pool's objects through the client library

// Connects to the pool of the first argument; PATH is the second.
bool connect_pool(Context& c, Client_IO_Ex& io, int& exit_code) {
  const auto& p = c.args.positional;
  // exit_code is set on every path: 0 on success, 2 for wrong arguments and 1 when the connection
  // fails.
  exit_code = 0;
  if (p.size() != 2) {
    exit_code = usage_error("put, get and rm want POOL_URL PATH");
    return false;
  }
  Client_IO_Base::Options opts;
  opts.set_access_key(c.key);
  opts.ca_file = c.args.ca_file;
  if (io.connect(p[0], opts)) return true;
  exit_code = failed("cannot connect to '" + p[0] + "': " + io.error());
  return false;
}

int put(Context& c) {
  Client_IO_Ex io;
  int rc;
  if (!connect_pool(c, io, rc)) return rc;
  const std::string& path = c.args.positional[1];
  if (!io.open(path, Client_IO_Base::MODE_WRITE)) return failed(io.error());
  // Standard input is copied in 1 MiB blocks with read(2), retrying on EINTR; a zero read is end
  // of input.
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(0, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // The object is abandoned, never visible.
    if (n < 0) return failed(std::string("reading standard input: ") + std::strerror(errno));
    if (n == 0) break;
    if (!io.write(buf.data(), static_cast<size_t>(n))) return failed(io.error());
  }
  // Only a successful close completes the object; the size printed with --json is read after it.
  if (!io.close()) return failed(io.error());
  if (c.args.json)
    std::printf("%s\n", js::write(js::Object{{"path", js::Value(path)},
                                             {"size", js::Value(io.storage_size())}})
                            .c_str());
  return 0;
}

int get(Context& c) {
  Client_IO_Ex io;
  int rc;
  if (!connect_pool(c, io, rc)) return rc;
  if (!io.open(c.args.positional[1], Client_IO_Base::MODE_READ)) return failed(io.error());
  std::vector<char> buf(1 << 20);
  for (;;) {
    int64_t n = io.read(buf.data(), buf.size());
    if (n < 0) return failed(io.error());
    if (n == 0) break;
    // A short write to stdout ends with exit code 1 and no message.
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n))
      return 1;
  }
  // The final flush decides the exit code, so a write error on buffered data still fails the
  // command.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int rm(Context& c) {
  Client_IO_Ex io;
  int rc;
  if (!connect_pool(c, io, rc)) return rc;
  return io.remove(c.args.positional[1]) ? 0 : failed(io.error());
}

const std::vector<Command>& commands() {
  // Built once on first call. Its order is the order of the usage listing, and serve is the only
  // entry that is not admin.
  static const std::vector<Command> table = {
      {"serve", "", "", false, serve},
      {"pool-create", "NAME [--direct] [--uuid UUID]", "", true, pool_create},
      {"pool-list", "", "", true, pool_list},
      {"flags", "UUID [FLAG...]", "set a resource's flags (none clears them)", true, flags},
      {"resources", "[UUID]", "", true, resources},
      {"sets", "[--group G] [KEY=VALUE...]", "", true, sets},
      {"alerts", "[--kind job|servant] [--limit N]", "", true, alerts},
      {"gc", "[--older-than SECONDS] [ORPHAN_AGE]",
       "remove what writers that died left (default 3600) and objects no set names (86400)", true,
       gc},
      {"verify", "[--group G] [--pool UUID] [SET...] [KEY=VALUE...]",
       "read and check the sets and their chains; mark what is damaged", true, verify},
      {"prune", "[--group G] --keep-last|daily|weekly|monthly N... [--dry-run] [KEY=VALUE...]",
       "remove the sets no rule keeps, per machine", true, prune},
      {"put", "POOL_URL PATH", "store standard input as an object", true, put},
      {"get", "POOL_URL PATH", "write an object to standard output", true, get},
      {"rm", "POOL_URL PATH", "", true, rm},
  };
  return table;
}

// The key of --access-key-file or $CORVANTA_BACKUPD_KEY_FILE; exit code on failure.
int load_key(const std::string& cmd, Context& c) {
  // --access-key-file wins over $CORVANTA_BACKUPD_KEY_FILE; with neither, the command fails with
  // exit code 2.
  std::string key_file = c.args.key_file;
  if (key_file.empty() && std::getenv("CORVANTA_BACKUPD_KEY_FILE"))
    key_file = std::getenv("CORVANTA_BACKUPD_KEY_FILE");
  if (key_file.empty()) return usage_error((cmd + " needs --access-key-file").c_str());
  std::string error;
  if (!read_key_file(key_file, c.key, error)) return failed(error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = "serve";
  int first = 1;
  // A first argument not starting with '-' names the command. Otherwise serve is assumed and
  // options start at argv[1], so "corvanta-backupd --data D --access-key-file K" serves.
  if (argc > 1 && argv[1][0] != '-') {
    cmd = argv[1];
    first = 2;
  }
  Args a;
  std::string error;
  if (!parse_args(argc, argv, first, a, error)) {
    // The comma operator prints the usage to stderr and returns 0 for -h or --help.
    if (error.empty()) return std::fputs(usage_text().c_str(), stderr), 0;
    return usage_error(error.c_str());
  }
  for (auto& command : commands()) {
    if (cmd != command.name) continue;
    Context c{a, js::Secure_String()};
    // Admin commands load the key before running; on failure its exit code is returned and the
    // command never runs.
    if (command.admin) {
      if (int rc = load_key(cmd, c)) return rc;
    }
    return command.run(c);
  }
  // Reached when no table entry matches, including an empty first argument, which is taken as a
  // command name.
  return usage_error(("unknown command '" + cmd + "'").c_str());
}
