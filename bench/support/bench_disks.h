// The disks of the servant benchmarks: a fixture of the simulator's default
// one plus a running machine with a local disk, one with an RBD disk (both
// of the benchmark's size, left empty by the simulator, which would not wait
// for gigabytes to fill) and a stopped machine with a small disk to restore
// into; and the filling of both disks with the same pseudo-random
// (incompressible) bytes. Header only; single-threaded.
#pragma once

#include "bench/support/servant_run.h"
#include "host/ceph/ceph_client.h"
#include "tests/integration/module/servant_backup/backup_world.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace bench_support {

constexpr const char* LOCAL_VM = "vm-bench-local";
constexpr const char* LOCAL_VOL = "vol-bench-local";
constexpr const char* LOCAL_NAME = "bench-local.raw";
constexpr const char* LOCAL_POOL = "sp-local-1";
constexpr const char* RBD_VM = "vm-bench-rbd";
constexpr const char* RBD_VOL = "vol-bench-rbd";
constexpr const char* RBD_NAME = "bench-rbd-data";
constexpr const char* TARGET_VM = "vm-bench-target";

// The default fixture plus a machine with a local disk, one with an RBD
// disk (both empty: fill_disks() fills them) and a stopped machine with a
// small disk of its own to restore into.
inline std::string make_fixture(const std::string& path, uint64_t size) {
  std::string text = test_support::read_file(sim_test::default_fixture());
  js::Value v;
  if (!js::read(text, v) || v.type() != js::obj_type) return "";
  js::Array& machines = v.get_obj()["machines"].get_array();
  auto machine = [&](const char* id, const char* host, const char* status, const char* vol,
                     const char* pool, const char* name, uint64_t disk_size) {
    js::Object disk{{"volumeId", vol},
                    {"pool", pool},
                    {"name", name},
                    {"format", "raw"},
                    {"size", js::Value(disk_size)},
                    {"dev", "vda"},
                    {"bus", "virtio"},
                    {"data", js::Array()}};
    machines.push_back(js::Object{{"id", id},
                                  {"name", std::string(id).substr(3)},
                                  {"hostId", host},
                                  {"status", status},
                                  {"osType", 1},
                                  {"cpu", js::Object{{"sockets", 1}, {"cores", 2}}},
                                  {"memory", js::Object{{"memory", 2048}}},
                                  {"disks", js::Array{js::Value(disk)}}});
  };
  machine(LOCAL_VM, "host-1", "RUNNING", LOCAL_VOL, LOCAL_POOL, LOCAL_NAME, size);
  machine(RBD_VM, "host-3", "RUNNING", RBD_VOL, "sp-ceph", RBD_NAME, size);
  machine(TARGET_VM, "host-1", "CLOSED", "vol-bench-target", LOCAL_POOL, "bench-target.raw", MiB);
  std::ofstream f(path);
  f << js::write(v);
  return f ? path : "";
}

// Fills both disks with the same random bytes in 8 MiB writes: the local
// volume file directly (then fsync), the RBD image through librbd. With used
// under 100, only that many of every hundred 8 MiB blocks get bytes; the
// others stay as they are (never written: holes reading as zeros).
inline bool fill_disks(backup_test::World& world, const std::string& local_file,
                       const std::string& image, uint64_t size, int used = 100) {
  auto filled = [used](uint64_t off) { return static_cast<int>(off / (8 * MiB) % 100) < used; };
  std::vector<char> buf(8 * MiB);
  auto refill = [&](std::mt19937_64& rng) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      uint64_t w = rng();
      std::memcpy(&buf[i], &w, 8);
    }
  };
  int fd = ::open(local_file.c_str(), O_WRONLY);
  bool ok = fd >= 0;
  std::mt19937_64 rng(7);
  for (uint64_t off = 0; ok && off < size; off += buf.size()) {
    refill(rng);
    size_t n = std::min<uint64_t>(buf.size(), size - off);
    if (filled(off))
      ok = ::pwrite(fd, buf.data(), n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    std::fprintf(stderr, "cannot fill %s: %s\n", local_file.c_str(), std::strerror(errno));
    return false;
  }
  ceph::Ceph_Client client(world.cluster->user, world.cluster->options(), true);
  ceph::Ceph_Image img;
  ok = client.connected() && client.open_image(image, img, false);
  rng.seed(7);
  for (uint64_t off = 0; ok && off < size; off += buf.size()) {
    refill(rng);
    size_t n = std::min<uint64_t>(buf.size(), size - off);
    if (filled(off)) ok = img.write(off, n, buf.data(), 64) == static_cast<ssize_t>(n);
  }
  ok = ok && img.flush() == 0;
  img.close();
  if (!ok) std::fprintf(stderr, "cannot fill %s: %s\n", image.c_str(), client.last_error().c_str());
  return ok;
}

}  // namespace bench_support
