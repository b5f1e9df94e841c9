// Object streams of an http:// pool at sizes that cross the client's
// buffers (4 MiB pieces), with one and two connections asked for (two take
// ranged GETs of 24 MiB windows from the service); a reader that stops
// early; a service that dies mid-body; and, from a stand-in service, answers
// the real one never gives: a GET that ignores the range asked for, a wrong
// range, a body cut short.
#include "tests/integration/apps/backupd/backupd_process.h"
#include "tests/unit/host/storage/image_cases.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

using namespace corvanta;
using namespace storage_test;

namespace {

constexpr uint64_t MiB = 1 << 20;

// Byte i of every test object: not periodic at any buffer size used.
char object_byte(uint64_t i) {
  return static_cast<char>((i * 131) ^ (i >> 12) ^ (i >> 23));
}

std::vector<char> object_bytes(uint64_t n) {
  std::vector<char> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = object_byte(i);
  return v;
}

// Connections per read for the scope of one test.
class Read_Streams {
 public:
  explicit Read_Streams(const char* n) { ::setenv("CORVANTA_STORAGE_READ_STREAMS", n, 1); }
  ~Read_Streams() { ::unsetenv("CORVANTA_STORAGE_READ_STREAMS"); }
};

// Writes data as one object, in pieces of odd sizes through both write calls.
bool put_object(Client_IO_Ex& io, const std::string& path, const std::vector<char>& data) {
  if (!io.open(path, Client_IO_Base::MODE_WRITE)) return false;
  const size_t piece = MiB + 7;
  std::vector<char> buf(3 * MiB);
  bool swap = false;
  for (size_t off = 0; off < data.size(); swap = !swap) {
    if (swap) {
      size_t k = std::min(buf.size(), data.size() - off);
      std::memcpy(buf.data(), data.data() + off, k);
      if (!io.write_swap(buf, k)) return false;
      off += k;
    } else {
      size_t k = std::min(piece, data.size() - off);
      if (!io.write(data.data() + off, k)) return false;
      off += k;
    }
  }
  return io.close();
}

// Reads the open object to its end in pieces of odd sizes; -1 on failure.
int64_t read_all(Client_IO_Ex& io, std::vector<char>& out) {
  out.clear();
  std::vector<char> buf(3 * MiB + 5);
  for (;;) {
    int64_t r = io.read(buf.data(), buf.size());
    if (r < 0) return -1;
    if (r == 0) return static_cast<int64_t>(out.size());
    out.insert(out.end(), buf.data(), buf.data() + r);
  }
}

class Http_Stream_Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new Backupd_Process();
    ASSERT_TRUE(svc_->start()) << "corvanta-backupd did not start";
    pool_ = svc_->create_pool("streams", false);
    ASSERT_FALSE(pool_.url.empty());
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }

  static Backupd_Process* svc_;
  static Pool_Info pool_;
};
Backupd_Process* Http_Stream_Test::svc_ = nullptr;
Pool_Info Http_Stream_Test::pool_;

TEST_F(Http_Stream_Test, ObjectsRoundTripAcrossBuffersAndWindowsOnOneAndTwoConnections) {
  const uint64_t sizes[] = {1, 4 * MiB - 1, 4 * MiB + 1, 48 * MiB, 48 * MiB + 1, 72 * MiB + 12345};
  auto all = object_bytes(72 * MiB + 12345);
  for (const char* streams : {"1", "2"}) {
    Read_Streams rs(streams);
    for (uint64_t n : sizes) {
      SCOPED_TRACE(std::string(streams) + " connection(s), " + std::to_string(n) + " bytes");
      std::vector<char> data(all.begin(), all.begin() + static_cast<ptrdiff_t>(n));
      Client_IO_Ex io;
      ASSERT_TRUE(io.connect(pool_.url, svc_->options())) << io.error();
      ASSERT_TRUE(put_object(io, "big/obj", data)) << io.error();
      EXPECT_EQ(io.storage_size(), n);
      uint64_t stored = 0;
      ASSERT_TRUE(io.stat("big/obj", stored)) << io.error();
      EXPECT_EQ(stored, n);
      ASSERT_TRUE(io.open("big/obj", Client_IO_Base::MODE_READ)) << io.error();
      EXPECT_EQ(io.size(), n);
      std::vector<char> back;
      ASSERT_EQ(read_all(io, back), static_cast<int64_t>(n)) << io.error();
      EXPECT_TRUE(back == data);
      // The end stays the end.
      char c;
      EXPECT_EQ(io.read(&c, 1), 0);
      EXPECT_TRUE(io.close());
    }
  }
}

TEST_F(Http_Stream_Test, LargeImageRoundTripsWithRecordsStraddlingBuffers) {
  // 1 MiB records with 48-byte headers never line up with 4 MiB buffers or
  // 24 MiB windows: records straddle both all along.
  auto disk = make_disk(70 * MiB + 4096, HALF_ZERO, 5);
  std::vector<Extent> extents = {{0, 30 * MiB + 3}, {31 * MiB, 39 * MiB + 4093}};
  for (const char* streams : {"1", "2"}) {
    SCOPED_TRACE(std::string(streams) + " connection(s)");
    Read_Streams rs(streams);
    Client_IO_Ex io;
    ASSERT_TRUE(io.connect(pool_.url, svc_->options())) << io.error();
    ASSERT_TRUE(write_image(io, "img/large", disk, extents, 4096, 8 * MiB)) << io.error();
    Read_Result r = read_image(io, "img/large", disk.size(), 4 * MiB);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.pieces_ok);
    EXPECT_TRUE(r.disk == expected_disk(disk, extents));
  }
}

TEST_F(Http_Stream_Test, ReaderThatStopsEarlyLeavesTheConnectionUsable) {
  Read_Streams rs("2");
  auto data = object_bytes(100 * MiB);
  auto disk = make_disk(60 * MiB, RANDOM, 9);
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(pool_.url, svc_->options())) << io.error();
  ASSERT_TRUE(put_object(io, "early/obj", data)) << io.error();
  ASSERT_TRUE(write_image(io, "early/img", disk, {{0, disk.size()}}, 4096, 8 * MiB));

  // A plain read closed after a few MiB, then the same object read whole.
  ASSERT_TRUE(io.open("early/obj", Client_IO_Base::MODE_READ)) << io.error();
  std::vector<char> buf(5 * MiB);
  ASSERT_EQ(io.read(buf.data(), buf.size()), static_cast<int64_t>(buf.size())) << io.error();
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin()));
  EXPECT_TRUE(io.close());
  ASSERT_TRUE(io.open("early/obj", Client_IO_Base::MODE_READ)) << io.error();
  std::vector<char> back;
  ASSERT_EQ(read_all(io, back), static_cast<int64_t>(data.size())) << io.error();
  EXPECT_TRUE(back == data);

  // An image reader whose consumer stops at the first piece; then a new
  // write and a full read on the same connection.
  ASSERT_TRUE(io.open("early/img", Client_IO_Base::MODE_READ)) << io.error();
  Image_Block_Reader reader;
  int pieces = 0;
  EXPECT_FALSE(reader.read_blocks_align(
      io, [&](const char*, size_t, uint64_t) { return ++pieces < 1; }, 0));
  EXPECT_TRUE(reader.consumer_stopped());
  EXPECT_EQ(pieces, 1);
  io.abort();
  ASSERT_TRUE(write_image(io, "early/img2", disk, {{0, disk.size()}}, 4096, 8 * MiB)) << io.error();
  Read_Result r = read_image(io, "early/img2", disk.size(), 0);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.disk == disk);

  // An object left open for reading mid-way is dropped with its connection.
  {
    Client_IO_Ex other;
    ASSERT_TRUE(other.connect(pool_.url, svc_->options()));
    ASSERT_TRUE(other.open("early/obj", Client_IO_Base::MODE_READ));
    ASSERT_EQ(other.read(buf.data(), 100), 100);
  }
}

// A service of its own, killed in the middle of transfers.
TEST(Http_Stream_Service_Gone, MidBodyTheWriteFailsAndLeavesNothingTheReadFails) {
  Read_Streams rs("2");
  Backupd_Process svc;
  ASSERT_TRUE(svc.start());
  Pool_Info pool = svc.create_pool("gone", false);
  auto data = object_bytes(100 * MiB);
  {
    Client_IO_Ex io;
    ASSERT_TRUE(io.connect(pool.url, svc.options())) << io.error();
    ASSERT_TRUE(put_object(io, "keep/obj", data)) << io.error();
  }

  // A write: the service dies after 16 MiB of its body.
  Client_IO_Ex w;
  ASSERT_TRUE(w.connect(pool.url, svc.options())) << w.error();
  ASSERT_TRUE(w.open("cut/obj", Client_IO_Base::MODE_WRITE)) << w.error();
  ASSERT_TRUE(w.write(data.data(), 16 * MiB)) << w.error();
  // A reader of the stored object, a few MiB in.
  Client_IO_Ex r;
  ASSERT_TRUE(r.connect(pool.url, svc.options())) << r.error();
  ASSERT_TRUE(r.open("keep/obj", Client_IO_Base::MODE_READ)) << r.error();
  std::vector<char> buf(4 * MiB);
  ASSERT_EQ(r.read(buf.data(), buf.size()), static_cast<int64_t>(buf.size())) << r.error();

  svc.kill_service(SIGKILL);

  bool wrote = true;
  for (size_t off = 16 * MiB; wrote && off < data.size(); off += 4 * MiB)
    wrote = w.write(data.data() + off, 4 * MiB);
  if (wrote) wrote = w.close();
  EXPECT_FALSE(wrote);
  EXPECT_FALSE(w.error().empty());

  uint64_t got = buf.size();
  int64_t k;
  while ((k = r.read(buf.data(), buf.size())) > 0) got += static_cast<uint64_t>(k);
  EXPECT_EQ(k, -1) << "a read cut short must fail, not end";
  EXPECT_LT(got, data.size());
  EXPECT_FALSE(r.error().empty());

  ASSERT_TRUE(svc.start());  // on another port
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(svc.base_url + "/d2/pools/v1/" + pool.uuid, svc.options())) << io.error();
  uint64_t size = 0;
  EXPECT_FALSE(io.stat("cut/obj", size));
  struct stat st;
  EXPECT_NE(::stat((svc.pool_dir(pool.uuid) + "/cut/obj").c_str(), &st), 0);
  EXPECT_TRUE(io.stat("keep/obj", size));
  EXPECT_EQ(size, data.size());
}

// A stand-in for the service's object GETs, for ranges and for answers the
// real one never gives. Its HEAD answers say it takes ranges unless
// announce is false. One thread per connection; keep-alive.
class Odd_Service {
 public:
  enum Mode { RANGES, IGNORES_RANGES, WRONG_RANGE, CUT_SHORT };

  Odd_Service(Mode mode, uint64_t size, bool announce = true)
      : mode_(mode), size_(size), announce_(announce) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(m_);
        fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~Odd_Service() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> lock(m_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }

  std::string pool_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/d2/pools/v1/p";
  }
  int object_gets() const { return gets_; }
  int ranged_gets() const { return ranged_gets_; }
  size_t connections() {
    std::lock_guard<std::mutex> lock(m_);
    return fds_.size();
  }

 private:
  static bool send_all(int fd, const char* p, size_t n) {
    while (n) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  bool send_body(int fd, uint64_t from, uint64_t n) {
    std::vector<char> buf(64 * 1024);
    while (n) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
      for (size_t i = 0; i < k; ++i) buf[i] = object_byte(from + i);
      if (!send_all(fd, buf.data(), k)) return false;
      from += k;
      n -= k;
    }
    return true;
  }

  void serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return;
        in.append(buf, static_cast<size_t>(r));
      }
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      std::string method = head.substr(0, head.find(' '));
      bool object = head.find("/objects/") != std::string::npos;
      uint64_t from = 0, to = size_ - 1;
      bool ranged = false;
      size_t rp = head.find("\nRange: bytes=");
      if (rp != std::string::npos) {
        ranged = true;
        from = std::strtoull(head.c_str() + rp + 14, nullptr, 10);
        to = std::strtoull(head.c_str() + head.find('-', rp + 14) + 1, nullptr, 10);
      }
      std::string answer;
      if (!object) {
        std::string body = "{\"uuid\":\"p\",\"name\":\"p\",\"url\":\"" + pool_url() + "\"}";
        answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!send_all(fd, answer.data(), answer.size())) return;
        continue;
      }
      if (method == "HEAD") {
        answer = "HTTP/1.1 200 OK\r\n";
        if (announce_) answer += "Accept-Ranges: bytes\r\n";
        answer += "Content-Length: " + std::to_string(size_) + "\r\n\r\n";
        if (!send_all(fd, answer.data(), answer.size())) return;
        continue;
      }
      ++gets_;
      if (ranged) ++ranged_gets_;
      if (mode_ == IGNORES_RANGES || !ranged) {
        from = 0;
        to = size_ - 1;
        answer = "HTTP/1.1 200 OK\r\n";
      } else {
        if (mode_ == WRONG_RANGE) {
          ++from;
          ++to;
        }
        answer = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                 "-" + std::to_string(to) + "/" + std::to_string(size_) + "\r\n";
      }
      uint64_t n = to - from + 1;
      answer += "Content-Length: " + std::to_string(n) + "\r\n\r\n";
      if (!send_all(fd, answer.data(), answer.size())) return;
      if (mode_ == CUT_SHORT) {
        send_body(fd, from, n / 2);
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      if (!send_body(fd, from, n)) return;
    }
  }

  Mode mode_;
  uint64_t size_;
  bool announce_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex m_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::atomic<int> gets_{0}, ranged_gets_{0};
};

TEST(Http_Stream_Odd_Service, RangesAreUsedOnlyWhereTheServiceTakesThem) {
  Read_Streams rs("2");
  const uint64_t n = 60 * MiB + 3;  // three windows, the last one short
  struct Case {
    Odd_Service::Mode mode;
    bool announce;
    int gets, ranged_gets;
  } cases[] = {
      {Odd_Service::RANGES, true, 3, 3},
      {Odd_Service::RANGES, false, 1, 0},
      // The whole object in answer to the first range: read on that one.
      {Odd_Service::IGNORES_RANGES, true, 1, 1},
  };
  auto want = object_bytes(n);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.announce ? ", announced" : ", not announced"));
    Odd_Service svc(c.mode, n, c.announce);
    Client_IO_Ex io;
    ASSERT_TRUE(io.connect(svc.pool_url(), Client_IO_Base::Options())) << io.error();
    size_t connections = 0;
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(io.open("obj", Client_IO_Base::MODE_READ)) << io.error();
      std::vector<char> back;
      ASSERT_EQ(read_all(io, back), static_cast<int64_t>(n)) << io.error();
      EXPECT_TRUE(back == want);
      EXPECT_TRUE(io.close());
      if (round == 0) connections = svc.connections();
    }
    EXPECT_EQ(svc.connections(), connections) << "the second read makes no new connection";
    EXPECT_EQ(svc.object_gets(), 2 * c.gets);
    EXPECT_EQ(svc.ranged_gets(), 2 * c.ranged_gets);
  }
}

TEST(Http_Stream_Odd_Service, WrongRangeOrCutBodyFailsBeforeAWrongByte) {
  const uint64_t n = 60 * MiB + 3;
  struct Case {
    Odd_Service::Mode mode;
    const char* streams;
    const char* error;
  } cases[] = {
      {Odd_Service::WRONG_RANGE, "2", "range"},
      {Odd_Service::CUT_SHORT, "1", "GET obj"},
      {Odd_Service::CUT_SHORT, "2", "GET obj"},
  };
  auto want = object_bytes(n);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + ", " + c.streams + " connection(s)");
    Read_Streams rs(c.streams);
    Odd_Service svc(c.mode, n);
    Client_IO_Ex io;
    ASSERT_TRUE(io.connect(svc.pool_url(), Client_IO_Base::Options())) << io.error();
    ASSERT_TRUE(io.open("obj", Client_IO_Base::MODE_READ)) << io.error();
    std::vector<char> back;
    EXPECT_EQ(read_all(io, back), -1);
    EXPECT_NE(io.error().find(c.error), std::string::npos) << io.error();
    char more;  // and fails again, at once
    EXPECT_EQ(io.read(&more, 1), -1);
    EXPECT_NE(io.error().find(c.error), std::string::npos) << io.error();
    EXPECT_LT(back.size(), n);
    // Whatever came before the failure is the object's own bytes.
    EXPECT_TRUE(std::equal(back.begin(), back.end(), want.begin()));
    if (c.mode == Odd_Service::WRONG_RANGE) {
      EXPECT_TRUE(back.empty());
    }
  }
}

}  // namespace
