/*
 * Keeps each volume as a file under root_/volumes/<pool id>/<name>, and its snapshots as copies
 * under root_/snapshots/<volume id>/<snapshot>. Every call opens the file anew and closes it
 * through Fd, so no descriptor outlives a call. Failures return false with err set to the step,
 * the path and the strerror text. copy_sparse copies only data extents, so holes stay holes;
 * seed_of and fill_pattern build a repeatable byte pattern from a text, and any range of it can be
 * made alone.
 */
#include "apps/cnware-sim/volume_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace cnware_sim {

namespace fs = std::filesystem;

namespace {

// Reads errno when called, so it must come straight after the failing call, before anything else
// can change errno.
std::string errtext(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Owns one descriptor and closes it on every return path; -1 from a failed open is left alone.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A file name safe to put in one directory level.
std::string safe(const std::string& s) {
  // Only '/' is replaced, so the result stays in one directory level; "", "." and ".." become "_",
  // "_." and "_..", so a name never means the directory itself or its parent.
  std::string out;
  for (char c : s) out.push_back(c == '/' ? '_' : c);
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

}  // namespace

std::string File_Volume_Store::path(const Volume_Ref& vol) const {
  return root_ + "/volumes/" + safe(vol.pool_id) + "/" + safe(vol.name);
}

std::string File_Volume_Store::snap_path(const Volume_Ref& vol, const std::string& snap) const {
  return root_ + "/snapshots/" + safe(vol.id) + "/" + safe(snap);
}

bool File_Volume_Store::create(const Volume_Ref& vol, uint64_t capacity, std::string& err) {
  std::string p = path(vol);
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  // O_EXCL makes creating an existing volume fail instead of wiping it; ftruncate then sets the
  // size without writing blocks, so a new volume is sparse.
  Fd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
  if (f.fd < 0) return err = errtext("create " + p), false;
  if (::ftruncate(f.fd, static_cast<off_t>(capacity)) != 0) {
    err = errtext("truncate " + p);
    ::unlink(p.c_str());
    return false;
  }
  return true;
}

bool File_Volume_Store::remove(const Volume_Ref& vol, std::string& err) {
  std::string p = path(vol);
  // A missing file (ENOENT) counts as removed, so a repeated remove succeeds; the volume's
  // snapshot directory goes too, and errors there are ignored.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return err = errtext("remove " + p), false;
  std::error_code ec;
  fs::remove_all(root_ + "/snapshots/" + safe(vol.id), ec);
  return true;
}

bool File_Volume_Store::exists(const Volume_Ref& vol) {
  struct stat st;
  return ::stat(path(vol).c_str(), &st) == 0;
}

// 0 on a stat failure, which looks the same as an empty volume.
uint64_t File_Volume_Store::size(const Volume_Ref& vol) {
  struct stat st;
  if (::stat(path(vol).c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

uint64_t File_Volume_Store::allocated(const Volume_Ref& vol) {
  struct stat st;
  if (::stat(path(vol).c_str(), &st) != 0) return 0;
  // st_blocks counts 512-byte units; a newly created 1 GiB volume reports size 1073741824 but
  // allocated near 0.
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

bool File_Volume_Store::read(const Volume_Ref& vol, void* buf, size_t len, uint64_t off,
                             std::string& err) {
  std::string p = path(vol);
  Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return err = errtext("open " + p), false;
  size_t done = 0;
  // pread may return fewer bytes than asked, so it loops; EINTR is retried, and 0 means the file
  // ended before len bytes.
  while (done < len) {
    ssize_t n =
        ::pread(f.fd, static_cast<char*>(buf) + done, len - done, static_cast<off_t>(off + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err = errtext("read " + p), false;
    if (n == 0) return err = "read past the end of the volume", false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool File_Volume_Store::write(const Volume_Ref& vol, const void* buf, size_t len, uint64_t off,
                              std::string& err) {
  std::string p = path(vol);
  Fd f(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
  if (f.fd < 0) return err = errtext("open " + p), false;
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return err = errtext("stat " + p), false;
  // Checking off first keeps size - off from wrapping: size 4096, off 4000, len 200 gives 200 >
  // 96, rejected. Writes never grow the volume.
  if (off > static_cast<uint64_t>(st.st_size) || len > static_cast<uint64_t>(st.st_size) - off)
    return err = "write past the end of the volume", false;
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(f.fd, static_cast<const char*>(buf) + done, len - done,
                         static_cast<off_t>(off + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return err = errtext("write " + p), false;
    done += static_cast<size_t>(n);
  }
  // The data reaches the disk before success is returned.
  if (::fdatasync(f.fd) != 0) return err = errtext("sync " + p), false;
  return true;
}

bool File_Volume_Store::copy(const Volume_Ref& src, const Volume_Ref& dst, std::string& err) {
  std::string d = path(dst);
  struct stat st;
  // Refuses an existing destination, while copy_sparse would overwrite it.
  if (::stat(d.c_str(), &st) == 0) return err = "volume file " + d + " exists", false;
  std::error_code ec;
  fs::create_directories(fs::path(d).parent_path(), ec);
  return copy_sparse(path(src), d, err);
}

bool File_Volume_Store::snapshot_create(const Volume_Ref& vol, const std::string& snap,
                                        std::string& err) {
  std::string d = snap_path(vol, snap);
  std::error_code ec;
  fs::create_directories(fs::path(d).parent_path(), ec);
  // copy_sparse truncates first, so this replaces an earlier snapshot of the same name.
  return copy_sparse(path(vol), d, err);
}

bool File_Volume_Store::snapshot_revert(const Volume_Ref& vol, const std::string& snap,
                                        std::string& err) {
  // Written in place so that a loop device over the volume keeps seeing it.
  return copy_sparse(snap_path(vol, snap), path(vol), err);
}

bool File_Volume_Store::snapshot_remove(const Volume_Ref& vol, const std::string& snap,
                                        std::string& err) {
  std::string p = snap_path(vol, snap);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return err = errtext("remove " + p), false;
  return true;
}

bool copy_sparse(const std::string& src, const std::string& dst, std::string& err) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return err = errtext("open " + src), false;
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return err = errtext("stat " + src), false;
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640));
  if (out.fd < 0) return err = errtext("open " + dst), false;
  off_t size = st.st_size;
  // Drop the old content first so that the holes of the source stay holes.
  if (::ftruncate(out.fd, 0) != 0 || ::ftruncate(out.fd, size) != 0)
    return err = errtext("truncate " + dst), false;
  std::vector<char> buf;
  off_t pos = 0;
  while (pos < size) {
    // Finds the next data at or after pos; ENXIO means only a hole remains up to the end.
    off_t data = ::lseek(in.fd, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole remains
      return err = errtext("seek " + src), false;
    }
    off_t hole = ::lseek(in.fd, data, SEEK_HOLE);
    // If the end of the extent is unknown, the rest of the file is copied.
    if (hole < 0) hole = size;
    off_t at_in = data, at_out = data;
    while (at_in < hole) {
      ssize_t n =
          ::copy_file_range(in.fd, &at_in, out.fd, &at_out, static_cast<size_t>(hole - at_in), 0);
      // copy_file_range moves at_in and at_out itself; 0 means the source ended early.
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) break;
      // Fall back to plain reads and writes (file systems without copy_file_range).
      if (buf.empty()) buf.resize(1 << 20);
      size_t want =
          static_cast<size_t>(std::min<off_t>(hole - at_in, static_cast<off_t>(buf.size())));
      ssize_t r = ::pread(in.fd, buf.data(), want, at_in);
      if (r <= 0) return err = errtext("read " + src), false;
      ssize_t w = ::pwrite(out.fd, buf.data(), static_cast<size_t>(r), at_out);
      if (w != r) return err = errtext("write " + dst), false;
      at_in += r;
      at_out += r;
    }
    pos = hole;
  }
  if (::fsync(out.fd) != 0) return err = errtext("sync " + dst), false;
  return true;
}

uint64_t seed_of(const std::string& text) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  // The same text always gives the same seed.
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

void fill_pattern(uint64_t seed, uint64_t off, unsigned char* buf, size_t len) {
  // Each aligned 8-byte word is splitmix64 of (seed, word index): any offset
  // can be produced on its own, so regions fill independently.
  for (size_t i = 0; i < len;) {
    // Example: from off 13, i 0 is byte 5 of word 1, so buf[0..2] get bytes 5 to 7 of word 1, then
    // i 3 starts word 2. The result matches bytes 13 on of a fill from offset 0.
    uint64_t word = (off + i) / 8;
    uint64_t z = seed + (word + 1) * 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    unsigned byte = static_cast<unsigned>((off + i) % 8);
    // Bytes come from the low end of z first.
    for (; byte < 8 && i < len; ++byte, ++i) buf[i] = static_cast<unsigned char>(z >> (8 * byte));
  }
}

}  // namespace cnware_sim
