// Backup storage throughput: block images written and read back through
// Client_IO_Ex + Image_Block_Writer/Reader on a file:// pool and on http://
// and https:// pools of real corvanta-backupd services, next to dd bs=8M
// copying the same bytes on the same file system (the disk's own limit).
//
//   storage_bench [--work DIR] [--gib N] [--reps N] [--cases LIST] [--pools LIST]
//
// --cases: comma-separated of random, half-zero, lz4, zstd, verify (default
// all; verify: the service's verify of a set whose one piece is an image of
// the whole size, next to dd reading that object);
// --pools: comma-separated of file, http, https (default all three; https
// runs a second service, with a certificate of a private CA made for the
// run). dd runs in every round of the uncompressed cases, so its figure is
// always measured under the same load.
//
// Beside the http:// read, the bare TCP loopback between two processes
// (sendfile in one, recv in the other: the most any protocol over TCP gets
// here), and beside the https:// read a bare TLS stream between two
// processes; the benchmark runs itself with --send-file for the sender.
// Then the ciphers alone (TLS in memory, no socket), and the ceiling that
// they and the http:// read's CPU set for any https:// read on this
// machine's cores.
//
// Every write ends durable (fsync) in both tools; before every read the
// file's cached pages are dropped (posix_fadvise DONTNEED) for both tools,
// after one untimed read (see drop_cache).
// Next to the wall-clock figures, the CPU seconds per GiB of each transfer
// (user + system): of this process for the pools (the client and its
// transfer threads), of the service for http(s)://, of dd for dd. They hold
// when other load on the machine makes the wall clock drift.
// All temporary files live under --work (default "storage-bench-work" in the
// current directory, on the file system measured), which is emptied first and
// removed at the end; a non-empty directory the bench did not make is
// refused.
#include "host/durable_file.h"
#include "host/storage/catalog.h"
#include "host/storage/client_io.h"
#include "host/storage/image.h"
#include "host/storage/json_client.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include "tests/support/process.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_pki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace corvanta;
namespace js = json_spirit;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t MiB = 1 << 20;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// CPU seconds (user + system) so far of this process, of its reaped
// children, and of the service of pid service_pid (from /proc; 0 when
// unknown or none).
struct Cpu {
  double self = 0, children = 0, service = 0;
  static Cpu now(pid_t service_pid) {
    Cpu c;
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    c.self = seconds(u.ru_utime) + seconds(u.ru_stime);
    ::getrusage(RUSAGE_CHILDREN, &u);
    c.children = seconds(u.ru_utime) + seconds(u.ru_stime);
    if (service_pid > 0) {
      std::ifstream f("/proc/" + std::to_string(service_pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      // Fields after the command's closing parenthesis: state is field 3,
      // utime and stime are fields 14 and 15.
      size_t p = text.rfind(')');
      if (p != std::string::npos) {
        std::vector<std::string> fields;
        size_t i = p + 2;
        while (i < text.size() && fields.size() < 13) {
          size_t j = text.find(' ', i);
          if (j == std::string::npos) j = text.size();
          fields.push_back(text.substr(i, j - i));
          i = j + 1;
        }
        if (fields.size() == 13)
          c.service = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) /
                      static_cast<double>(::sysconf(_SC_CLK_TCK));
      }
    }
    return c;
  }
};

// One timed transfer: wall-clock seconds, and the CPU seconds of the one
// doing it (this process or dd) and of the service; wall < 0 on failure.
struct Timing {
  double wall = -1, cpu = 0, service = 0;
};

struct Stopwatch {
  explicit Stopwatch(pid_t service_pid = -1) : service(service_pid) {}
  pid_t service;
  Clock::time_point t = Clock::now();
  Cpu c = Cpu::now(service);
  // child: the work was done by a child process (dd), not this one.
  Timing stop(bool child = false) const {
    Cpu e = Cpu::now(service);
    return {seconds_since(t), child ? e.children - c.children : e.self - c.self,
            e.service - c.service};
  }
};

enum Pattern { RANDOM, HALF_ZERO, HALF_COMPRESSIBLE };

// Fast deterministic bytes: xorshift64*.
void fill(std::vector<char>& buf, Pattern p) {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  };
  for (size_t off = 0; off < buf.size(); off += 8) {
    uint64_t v = next();
    bool zero = false;
    if (p == HALF_ZERO) zero = (off / (64 * 1024)) % 2 == 1;  // every other 64 KiB is zero
    if (p == HALF_COMPRESSIBLE) zero = (off / 8) % 2 == 1;    // every other 8 bytes is zero
    if (zero) v = 0;
    std::memcpy(buf.data() + off, &v, std::min<size_t>(8, buf.size() - off));
  }
}

bool write_file(const std::string& path, const std::vector<char>& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  for (size_t off = 0; off < data.size();) {
    ssize_t w = ::write(fd, data.data() + off, std::min<size_t>(64 * MiB, data.size() - off));
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Drops the file's pages from this machine's cache. The virtual disk under
// it has a cache of its own that makes the first read after a write much
// slower than the next ones, by chance; an untimed read first puts every
// file in the same state, so dd and the image reader meet the same disk.
void drop_cache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::vector<char> buf(8 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

uint64_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Runs a command to its end, its output discarded; its exit code.
int run(const std::vector<std::string>& args) {
  test_support::Process_Options o;
  o.args = args;
  o.out = o.err = test_support::Output::DISCARD;
  return test_support::run_command(o).exit_code;
}

Timing dd_write(const std::string& src, const std::string& dst) {
  ::sync();
  Stopwatch t;
  if (run({"dd", "if=" + src, "of=" + dst, "bs=8M", "conv=fsync"}) != 0) return Timing();
  return t.stop(true);
}

Timing dd_read(const std::string& path) {
  drop_cache(path);
  Stopwatch t;
  if (run({"dd", "if=" + path, "of=/dev/null", "bs=8M"}) != 0) return Timing();
  return t.stop(true);
}

// A pool under test: its url and the file its object "bench.img" lands in,
// and the service behind it (none for file://).
struct Bench_Pool {
  std::string kind;  // "file://", "http://" or "https://"
  std::string url;
  std::string uuid;
  std::string object;
  pid_t service = -1;
  bool enabled = false;
};

// Writes data as one block image; the reader hands out pieces of read_buffer
// bytes straight from memory, as the backup's buffer would.
Timing image_write(const Bench_Pool& pool, const Client_IO_Base::Options& opts,
                   const std::string& path, const std::vector<char>& data, uint64_t* stored) {
  ::sync();
  Stopwatch t(pool.service);
  Client_IO_Ex io;
  if (!io.connect(pool.url, opts) || !io.open(path, Client_IO_Base::MODE_WRITE)) {
    std::fprintf(stderr, "write: %s\n", io.error().c_str());
    return Timing();
  }
  Image_Block_Writer w(io);
  uint8_t uuid[16] = {1};
  if (!w.init(512, 4096, 1, 0) || !w.write_superblock(uuid, uuid, 0, nullptr, 0)) return Timing();
  w.add_block(0, data.size());
  const size_t piece = 8 * MiB;
  bool ok = w.write_blocks([](uint64_t) { return true; },
                           [&](const char** p, size_t n, uint64_t off) -> int64_t {
                             *p = data.data() + off;
                             return static_cast<int64_t>(std::min(n, piece));
                           });
  if (!ok || !io.close()) {
    std::fprintf(stderr, "write: %s\n", io.error().c_str());
    return Timing();
  }
  *stored = io.storage_size();
  return t.stop();
}

Timing image_read(const Bench_Pool& pool, const Client_IO_Base::Options& opts,
                  const std::string& path, const std::vector<char>& data) {
  drop_cache(pool.object);
  Stopwatch t(pool.service);
  Client_IO_Ex io;
  if (!io.connect(pool.url, opts) || !io.open(path, Client_IO_Base::MODE_READ)) {
    std::fprintf(stderr, "read: %s\n", io.error().c_str());
    return Timing();
  }
  Image_Block_Reader r;
  uint64_t bytes = 0;
  bool same = true;
  bool ok = r.read_blocks_align(
      io,
      [&](const char* p, size_t n, uint64_t off) {
        // Spot check of every piece (a full compare would measure memcmp).
        size_t k = std::min<size_t>(n, 512);
        same = same && off + n <= data.size() && std::memcmp(p, data.data() + off, k) == 0;
        bytes += n;
        return true;
      },
      8 * MiB);
  Timing s = t.stop();
  if (!ok || !same || bytes != data.size()) {
    std::fprintf(stderr, "read: %s\n", ok ? "wrong data" : io.error().c_str());
    return Timing();
  }
  return s;
}

// Certificate, key and CA of the https service and of the TLS loopback;
// empty for plain TCP.
struct Tls_Files {
  std::string cert, key, ca;
  bool on() const { return !cert.empty(); }
};

// The sender of loopback_read(), in a process of its own as the service is:
// `storage_bench --send-file PATH --port-file F [--tls CERT KEY]` listens on
// 127.0.0.1, writes its port to F, sends the file to the first connection
// and exits: by sendfile over plain TCP, or over TLS (TLS 1.2 or later,
// OpenSSL's default suites, as the service) read in 1 MiB pieces and
// written with SSL_write.
int send_file_once(const std::string& path, const std::string& port_file, const Tls_Files& tls) {
  int lsock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (lsock < 0 || ::bind(lsock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(lsock, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(lsock, 1) != 0)
    return 1;
  if (!write_file_durable(port_file, std::to_string(ntohs(a.sin_port)) + "\n", 0644)) return 1;
  int c = ::accept(lsock, nullptr, nullptr);
  int fd = ::open(path.c_str(), O_RDONLY);
  if (c < 0 || fd < 0) return 1;
  const uint64_t size = size_of(path);
  off_t off = 0;
  if (!tls.on()) {
    while (static_cast<uint64_t>(off) < size)
      if (::sendfile(c, fd, &off, static_cast<size_t>(size - static_cast<uint64_t>(off))) <= 0)
        return 1;
    return 0;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, tls.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, tls.key.c_str(), SSL_FILETYPE_PEM) != 1)
    return 1;
  SSL* ssl = SSL_new(ctx);
  if (!ssl || SSL_set_fd(ssl, c) != 1 || SSL_accept(ssl) != 1) return 1;
  std::vector<char> buf(MiB);
  while (static_cast<uint64_t>(off) < size) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n <= 0) return 1;
    for (ssize_t done = 0; done < n;) {
      int w = SSL_write(ssl, buf.data() + done, static_cast<int>(n - done));
      if (w <= 0) return 1;
      done += w;
    }
    off += n;
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return 0;
}

// A bare stream between two processes: the file sent from one process over
// a loopback connection and received by this one into an 8 MiB buffer (no
// protocol above TCP or TLS, no checksum, nothing done with the bytes), the
// file's pages dropped first as for the other reads. Over plain TCP it is
// the most any protocol moves on this machine; over TLS (the receiver
// reading ahead into a 1 MiB buffer of OpenSSL's) it gives the scale of the
// encryption's cost. The CPU figure holds both processes.
Timing loopback_read(const std::string& self, const std::string& path, const std::string& work,
                     const Tls_Files& tls) {
  drop_cache(path);
  const std::string port_file = work + "/loopback-port";
  ::unlink(port_file.c_str());
  test_support::Process_Options o;
  o.args = {self, "--send-file", path, "--port-file", port_file};
  if (tls.on()) o.args.insert(o.args.end(), {"--tls", tls.cert, tls.key});
  test_support::Process sender;
  std::string port;
  if (!sender.start(o) || !sender.wait_for_file(port_file, std::chrono::seconds(10), &port))
    return Timing();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
  Stopwatch t;
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int low = 256 << 10;
  uint64_t got = 0;
  std::vector<char> buf(8 * MiB);
  // The low-water mark is set once the handshake is done: a blocking
  // receive waits for it, and the handshake's messages are small.
  auto set_low_water = [&] {
    return ::setsockopt(s, SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low) == 0;
  };
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    if (!tls.on()) {
      if (set_low_water())
        for (ssize_t n; (n = ::recv(s, buf.data(), buf.size(), 0)) > 0;)
          got += static_cast<uint64_t>(n);
    } else if (SSL_CTX* ctx = SSL_CTX_new(TLS_client_method())) {
      SSL_CTX_set_read_ahead(ctx, 1);
      SSL_CTX_set_default_read_buffer_len(ctx, MiB);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      SSL* ssl =
          SSL_CTX_load_verify_locations(ctx, tls.ca.c_str(), nullptr) == 1 ? SSL_new(ctx) : nullptr;
      if (ssl && SSL_set_fd(ssl, s) == 1 && SSL_connect(ssl) == 1 && set_low_water())
        for (int n; (n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0;)
          got += static_cast<uint64_t>(n);
      SSL_free(ssl);
      SSL_CTX_free(ctx);
    }
  }
  if (s >= 0) ::close(s);
  const bool sent = sender.wait() == 0;
  Timing r = t.stop();
  // This process received, the reaped sender sent.
  Timing both = t.stop(true);
  r.cpu += both.cpu;
  return sent && got == size_of(path) ? r : Timing();
}

// Moves what one side of two BIO pairs wrote to the other side.
void carry(BIO* from, BIO* to) {
  char* p = nullptr;
  for (int n; (n = BIO_nread0(from, &p)) > 0;) {
    int w = BIO_write(to, p, n);
    if (w <= 0) break;
    BIO_nread(from, &p, w);
  }
}

// The ciphers alone: data bytes of data encrypted by a TLS server and
// decrypted by a TLS client in this process, the two joined by BIO pairs
// (no socket, no file), with the suite that the https:// service gets. What
// it costs (CPU seconds, both ends) is the least that TLS adds to any
// transfer (its MB/s is one core's).
Timing tls_in_memory(const std::vector<char>& data, const Tls_Files& tls) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL* server = nullptr;
  SSL* client = nullptr;
  BIO *s_in = nullptr, *s_net = nullptr, *c_in = nullptr, *c_net = nullptr;
  Timing r;
  bool ok = sctx && cctx && SSL_CTX_set_min_proto_version(sctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate_chain_file(sctx, tls.cert.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(sctx, tls.key.c_str(), SSL_FILETYPE_PEM) == 1 &&
            (server = SSL_new(sctx)) && (client = SSL_new(cctx)) &&
            BIO_new_bio_pair(&s_in, 1 << 20, &s_net, 1 << 20) == 1 &&
            BIO_new_bio_pair(&c_in, 1 << 20, &c_net, 1 << 20) == 1;
  if (ok) {
    SSL_set_bio(server, s_in, s_in);
    SSL_set_bio(client, c_in, c_in);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    SSL_set_mode(server, SSL_MODE_ENABLE_PARTIAL_WRITE);
    for (int i = 0; i < 20 && !(SSL_is_init_finished(server) && SSL_is_init_finished(client));
         ++i) {
      SSL_do_handshake(client);
      carry(c_net, s_net);
      SSL_do_handshake(server);
      carry(s_net, c_net);
    }
    ok = SSL_is_init_finished(server) && SSL_is_init_finished(client);
  }
  if (ok) {
    std::vector<char> out(MiB);
    uint64_t sent = 0, got = 0;
    Stopwatch t;
    while (ok && got < data.size()) {
      size_t want = std::min<size_t>(192 << 10, data.size() - sent);
      int w = want ? SSL_write(server, data.data() + sent, static_cast<int>(want)) : 0;
      if (w > 0) sent += static_cast<uint64_t>(w);
      carry(s_net, c_net);
      for (int n; (n = SSL_read(client, out.data(), static_cast<int>(out.size()))) > 0;)
        got += static_cast<uint64_t>(n);
      ok = w > 0 || want == 0;
    }
    r = t.stop();
    if (!ok) r = Timing();
  }
  SSL_free(server);
  SSL_free(client);
  BIO_free(s_net);
  BIO_free(c_net);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
  return r;
}

// A set of one piece (path in the pool of pool_uuid) as the images of
// image_write() name it.
const char VERIFY_SET[] = "01000000-0000-0000-0000-000000000000";
bool commit_verify_set(const std::string& base_url, const std::string& pool_uuid,
                       const std::string& path, uint64_t disk_bytes) {
  Backup_Set set("cnware");
  set.uuid = set.incarnation = VERIFY_SET;
  set.type = "full";
  set.start_time = 1;
  Backup_Piece piece;
  piece.path = path;
  piece.size = disk_bytes;
  piece.object = "vol-1";
  set.pieces.push_back(piece);
  set.add_storage(pool_uuid, 0, js::Object());
  RESTful_Catalog_Operator catalog(base_url, js::Secure_String("bench-key"), 5);
  if (catalog.commit(set, true)) return true;
  std::fprintf(stderr, "verify: %s\n", catalog.error().c_str());
  return false;
}

// The service's verify of that set, its object's cached pages dropped
// first. The wall clock is the service's own figure (from taking the
// request to marking the set), so the polling (every 50 ms) adds nothing to
// it; the CPU figures hold the polling's small share.
Timing verify_run(Upstream_JSON_RESTful_Client& c, const std::string& object_file, pid_t service) {
  drop_cache(object_file);
  Stopwatch t(service);
  js::Value status;
  if (!c.post("/d2/verify/v1", js::Object{{"sets", js::Array{js::Value(VERIFY_SET)}}}, &status) ||
      status.type() != js::obj_type) {
    std::fprintf(stderr, "verify: %s\n", c.error().c_str());
    return Timing();
  }
  std::string id = js::object_get_str_or_throw(status.get_obj(), "id");
  for (;;) {
    const std::string* state = js::object_get_str(status.get_obj(), "state");
    if (!state || *state != "running") break;
    ::usleep(50000);
    if (!c.get("/d2/verify/v1/" + id, js::Object(), &status) || status.type() != js::obj_type)
      return Timing();
  }
  Timing r = t.stop();
  js::object_get(status.get_obj(), "seconds", r.wall);
  const js::Array* damaged = js::object_get_array(status.get_obj(), "damaged_sets");
  const std::string* state = js::object_get_str(status.get_obj(), "state");
  if (!state || *state != "done" || !damaged || !damaged->empty()) {
    std::fprintf(stderr, "verify: %s\n", js::write(status).c_str());
    return Timing();
  }
  return r;
}

// Medians of each figure of a series of runs (a failed run counts as -1).
Timing median(const std::vector<Timing>& runs) {
  auto mid = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[v.size() / 2];
  };
  std::vector<double> wall, cpu, service;
  for (const Timing& t : runs) {
    wall.push_back(t.wall);
    cpu.push_back(t.cpu);
    service.push_back(t.service);
  }
  return {mid(wall), mid(cpu), mid(service)};
}

// base: dd's wall-clock seconds for the same bytes, 0 = none; service:
// whether the service's CPU counts (http(s)://).
void report(const std::string& what, const Timing& t, uint64_t bytes, uint64_t stored, double base,
            bool service = false) {
  const double gib = static_cast<double>(bytes) / (1u << 30);
  double mbs = t.wall > 0 ? static_cast<double>(bytes) / t.wall / 1e6 : 0;
  std::printf("%-44s %7.2f s %8.1f MB/s  stored %5.1f%%  cpu %5.2f s/GiB", what.c_str(), t.wall,
              mbs, 100.0 * static_cast<double>(stored) / static_cast<double>(bytes), t.cpu / gib);
  if (service) std::printf(" + service %4.2f", t.service / gib);
  if (base > 0 && t.wall > 0) std::printf("  %.2f x dd", base / t.wall);
  std::printf("\n");
  std::fflush(stdout);
}

// Makes the work directory. It is emptied first, so a directory that holds
// anything but an earlier run's files is refused.
const char WORK_MARK[] = ".storage-bench-work";
bool prepare_work(const std::string& work) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(work, ec) && !fs::is_empty(work, ec) &&
      !fs::exists(fs::path(work) / WORK_MARK, ec)) {
    std::fprintf(stderr,
                 "storage_bench: %s holds files this benchmark did not make; it empties its work "
                 "directory, so name a new or empty one with --work DIR (on the file system to "
                 "measure)\n",
                 work.c_str());
    return false;
  }
  return true;
}

// Makes a pool of the service c talks to, whose data directory is
// data_dir (direct: a file:// pool).
bool make_pool(Upstream_JSON_RESTful_Client& c, const std::string& data_dir, bool direct,
               pid_t service, Bench_Pool& pool) {
  js::Value answer;
  Pool_Info info;
  js::Object request{{"name", js::Value("bench-" + pool.kind.substr(0, pool.kind.find(':')))}};
  if (direct) request["direct"] = js::Value(true);
  if (!c.post("/d2/pools/v1", request, &answer) || !info.load(answer)) {
    std::fprintf(stderr, "storage_bench: no %s pool: %s\n", pool.kind.c_str(), c.error().c_str());
    return false;
  }
  pool.url = info.url;
  pool.uuid = info.uuid;
  pool.object = data_dir + "/pools/" + info.uuid + "/bench.img";
  pool.service = direct ? -1 : service;
  return true;
}

// Starts a corvanta-backupd on work/data-NAME (https when tls is on) and
// points c at it; false when it would not start.
bool start_service(test_support::Process& svc, const std::string& work, const std::string& name,
                   const Tls_Files& tls, Upstream_JSON_RESTful_Client& c) {
  const std::string port_file = work + "/port-" + name;
  test_support::Process_Options so;
  so.args = {BACKUPD_BIN,
             "serve",
             "--data",
             work + "/data-" + name,
             "--listen",
             "127.0.0.1:0",
             "--access-key-file",
             work + "/key",
             "--port-file",
             port_file};
  if (tls.on()) so.args.insert(so.args.end(), {"--tls-cert", tls.cert, "--tls-key", tls.key});
  std::string port;
  if (!svc.start(so) || !svc.wait_for_file(port_file, std::chrono::seconds(30), &port) ||
      std::atoi(port.c_str()) <= 0) {
    std::fprintf(stderr, "storage_bench: the %s service did not start\n", name.c_str());
    return false;
  }
  c.reset_url((tls.on() ? "https://127.0.0.1:" : "http://127.0.0.1:") +
              std::to_string(std::atoi(port.c_str())));
  c.set_access_key(js::Secure_String("bench-key"));
  if (tls.on()) c.ca_file(tls.ca);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 5 || (argc == 8 && !std::strcmp(argv[5], "--tls"))) &&
      !std::strcmp(argv[1], "--send-file") && !std::strcmp(argv[3], "--port-file"))
    return send_file_once(argv[2], argv[4],
                          argc == 8 ? Tls_Files{argv[6], argv[7], ""} : Tls_Files());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string work = "storage-bench-work";
  double gib = 2;
  int reps = 3;
  std::string cases = "random,half-zero,lz4,zstd,verify", pools = "file,http,https";
  for (int i = 1; i < argc; i += 2) {
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!value) {
      std::fprintf(stderr, "storage_bench: %s needs a value\n", argv[i]);
      return 2;
    }
    if (!std::strcmp(argv[i], "--work")) {
      work = value;
    } else if (!std::strcmp(argv[i], "--gib")) {
      gib = std::atof(value);
    } else if (!std::strcmp(argv[i], "--reps")) {
      reps = std::max(1, std::atoi(value));
    } else if (!std::strcmp(argv[i], "--cases")) {
      cases = value;
    } else if (!std::strcmp(argv[i], "--pools")) {
      pools = value;
    } else {
      std::fprintf(stderr,
                   "storage_bench: unknown option %s\nusage: storage_bench [--work DIR] [--gib N] "
                   "[--reps N] [--cases LIST] [--pools LIST]\n",
                   argv[i]);
      return 2;
    }
  }
  auto listed = [](const std::string& list, const std::string& name) {
    return ("," + list + ",").find("," + name + ",") != std::string::npos;
  };
  const size_t size = static_cast<size_t>(gib * 1024) * MiB;
  work = std::filesystem::absolute(work).lexically_normal().string();
  if (!work.empty() && work.back() == '/') work.pop_back();
  if (!prepare_work(work)) return 2;
  test_support::Temp_Root root = test_support::Temp_Root::at(work);
  root.write(WORK_MARK, "");
  root.write("key", "bench-key\n");

  // The services, on the same file system.
  setenv("CORVANTA_LOG_LEVEL", "warning", 1);
  Bench_Pool file, http, https;
  file.kind = "file://";
  http.kind = "http://";
  https.kind = "https://";
  file.enabled = listed(pools, "file");
  http.enabled = listed(pools, "http");
  https.enabled = listed(pools, "https");
  Client_IO_Base::Options opts;
  opts.set_access_key(js::Secure_String("bench-key"));
  test_support::Process svc, tls_svc;
  Upstream_JSON_RESTful_Client c, tls_c;
  // The file:// pool lives in the http service's data directory too.
  if (!start_service(svc, work, "http", Tls_Files(), c) ||
      !make_pool(c, work + "/data-http", false, svc.pid(), http) ||
      !make_pool(c, work + "/data-http", true, svc.pid(), file))
    return 1;
  test_support::Test_PKI pki;
  Tls_Files tls_files;
  if (https.enabled) {
    if (!pki.ok() || !pki.issue("backupd", "IP:127.0.0.1")) {
      std::fprintf(stderr, "storage_bench: could not make the https service's certificate\n");
      return 1;
    }
    opts.ca_file = pki.ca();
    tls_files = {pki.cert("backupd"), pki.key("backupd"), pki.ca()};
    if (!start_service(tls_svc, work, "https", tls_files, tls_c) ||
        !make_pool(tls_c, work + "/data-https", false, tls_svc.pid(), https))
      return 1;
  }
  const std::vector<Bench_Pool*> all = {&file, &http, &https};

  std::printf("storage bench: %.1f GiB per run, %d rounds, work dir %s\n", gib, reps, work.c_str());
  std::vector<char> data(size);
  uint64_t stored = 0;
  // Each comparison runs `reps` rounds of dd and each pool in turn (the
  // disk's speed drifts with other load); medians are reported.
  for (Pattern p : {RANDOM, HALF_ZERO}) {
    const char* name = p == RANDOM ? "random" : "half-zero";
    if (!listed(cases, name)) continue;
    fill(data, p);
    std::string src = work + "/src.bin", dst = work + "/dd.bin";
    write_file(src, data);
    std::vector<Timing> ddw, ddr, tcp, tls, writes[3], reads[3];
    uint64_t pool_stored[3] = {0, 0, 0};
    for (int rep = 0; rep < reps; ++rep) {
      ddw.push_back(dd_write(src, dst));
      ddr.push_back(dd_read(dst));
      ::unlink(dst.c_str());
      for (size_t k = 0; k < all.size(); ++k) {
        const Bench_Pool& pool = *all[k];
        if (!pool.enabled) continue;
        writes[k].push_back(image_write(pool, opts, "bench.img", data, &pool_stored[k]));
        reads[k].push_back(image_read(pool, opts, "bench.img", data));
        if (&pool == &http) tcp.push_back(loopback_read(self, pool.object, work, Tls_Files()));
        if (&pool == &https) tls.push_back(loopback_read(self, pool.object, work, tls_files));
        ::unlink(pool.object.c_str());
      }
    }
    ::unlink(src.c_str());
    const double ddw_s = median(ddw).wall, ddr_s = median(ddr).wall;
    report(std::string("dd bs=8M write, ") + name, median(ddw), size, size, 0);
    for (size_t k = 0; k < all.size(); ++k)
      if (all[k]->enabled)
        report("image write " + all[k]->kind + ", " + name, median(writes[k]), size, pool_stored[k],
               ddw_s, all[k]->service > 0);
    report(std::string("dd bs=8M read, ") + name, median(ddr), size, size, 0);
    for (size_t k = 0; k < all.size(); ++k)
      if (all[k]->enabled)
        report("image read " + all[k]->kind + ", " + name, median(reads[k]), size, pool_stored[k],
               ddr_s, all[k]->service > 0);
    if (http.enabled) {
      report(std::string("TCP loopback, two processes, ") + name, median(tcp), size, pool_stored[1],
             ddr_s);
      std::printf("%-44s %7.2f x TCP loopback\n", "  image read http:// against the loopback",
                  median(tcp).wall / median(reads[1]).wall);
    }
    if (https.enabled) {
      report(std::string("TLS loopback, two processes, ") + name, median(tls), size, pool_stored[2],
             ddr_s);
      std::printf("%-44s %7.2f x TLS loopback\n", "  image read https:// against the loopback",
                  median(tls).wall / median(reads[2]).wall);
      Timing ciphers = tls_in_memory(data, tls_files);
      report(std::string("TLS in memory, both ends, ") + name, ciphers, size, size, 0);
      if (http.enabled && ciphers.wall > 0) {
        // No https:// read can beat every core busy with the http:// read's
        // work plus the ciphers alone.
        const Timing& plain = median(reads[1]);
        double cpu_per_byte = (plain.cpu + plain.service + ciphers.cpu) / static_cast<double>(size);
        long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
        double ceiling = static_cast<double>(cores) / cpu_per_byte;  // bytes/s
        std::printf("%-44s %7.2f x dd (%ld cores)\n", "  https:// read ceiling: http:// + ciphers",
                    ceiling * ddr_s / static_cast<double>(size), cores);
      }
    }
  }
  if (listed(cases, "lz4") || listed(cases, "zstd")) fill(data, HALF_COMPRESSIBLE);
  for (int method : {COMPR_LZ4, COMPR_ZSTD}) {
    if (!listed(cases, compression_value_to_name(method))) continue;
    Client_IO_Base::Options o = opts;
    o.compression_method = method;
    o.compression_level = method == COMPR_ZSTD ? 1 : 0;
    for (const Bench_Pool* pool : all) {
      if (!pool->enabled) continue;
      std::string name = std::string(compression_value_to_name(method)) + ", half-compressible";
      Timing w = image_write(*pool, o, "bench.img", data, &stored);
      report("image write " + pool->kind + ", " + name, w, size, stored, 0, pool->service > 0);
      Timing r = image_read(*pool, o, "bench.img", data);
      report("image read " + pool->kind + ", " + name, r, size, stored, 0, pool->service > 0);
      ::unlink(pool->object.c_str());
    }
  }
  if (listed(cases, "verify")) {
    // dd and verify read the same object in turns; the service's CPU counts
    // for verify (it does the reading).
    fill(data, RANDOM);
    Bench_Pool verify_pool = http;
    verify_pool.object = work + "/data-http/pools/" + http.uuid + "/verify.img";
    const std::string& obj = verify_pool.object;
    if (image_write(verify_pool, opts, "verify.img", data, &stored).wall < 0 ||
        !commit_verify_set(c.base_url(), http.uuid, "verify.img", size))
      return 1;
    std::vector<Timing> ddr, vr;
    for (int rep = 0; rep < reps; ++rep) {
      ddr.push_back(dd_read(obj));
      vr.push_back(verify_run(c, obj, http.service));
    }
    report("dd bs=8M read, the verified object", median(ddr), stored, stored, 0);
    report("verify (service), random", median(vr), stored, stored, median(ddr).wall, true);
  }
  return 0;
}
