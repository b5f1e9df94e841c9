// Durable_File: one file written so that it appears under its name whole and
// on stable storage, or not at all.
//
// open() creates "<dir>/.part-<name>-XXXXXX" beside the target (the directory
// must exist; of a long name only the first DURABLE_PART_NAME bytes are used)
// and takes an exclusive flock on it; write() appends (and starts the disk
// on every 8 MiB gathered, so that commit finds little left to flush); commit()
// fsyncs the data, renames it onto the target (replacing an old file in one
// step) and fsyncs the directory. abandon(), the destructor, and every failed
// step remove the temporary, so the target keeps its old content (or stays
// absent). The one exception is a failed flush of the directory after the
// rename: the new content is then in place but may not survive a crash, and
// error() says so. Calls return false with error() set and never log.
//
// A file opened as streamed (a large object) takes another road to the same
// guarantees: its bytes are gathered in two buffers of the size asked for
// (STREAM_BUFFER usually; larger ones write faster and hold more memory) that
// a thread of the file's own writes with direct I/O while the next one fills,
// so the page cache is neither filled nor copied into, and the disk works
// while the bytes arrive. The tail is written at commit. A failed write of
// that thread is reported by the next write() or by commit(). Where the file
// system refuses direct I/O the thread writes through the page cache.
//
// The lock lives as long as the writer's descriptor, so a sweeper can tell a
// live writer (lock held) from one that died (the kernel released it):
// sweep_part_files. One writer per object, used from one thread at a time.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvanta {

// Prefix of the temporary name a file has while it is being written.
constexpr const char* DURABLE_PART_PREFIX = ".part-";
// Bytes of the target's name kept in its temporary's name.
constexpr size_t DURABLE_PART_NAME = 64;
// The usual size of each of a streamed file's two buffers.
constexpr size_t STREAM_BUFFER = 1 << 20;

class Durable_File {
 public:
  Durable_File();
  ~Durable_File();
  Durable_File(const Durable_File&) = delete;
  Durable_File& operator=(const Durable_File&) = delete;

  // Starts writing path; its final permissions are mode. Abandons whatever
  // was open. stream_buffer: 0 for a file written through the page cache,
  // else the buffer size of a streamed file (see above; rounded up to whole
  // pages).
  bool open(const std::string& path, unsigned mode, size_t stream_buffer = 0);
  bool write(const void* data, size_t n);
  // Appends the pieces in order (one writev a thousand pieces).
  bool write(const struct iovec* pieces, size_t count);
  // Makes the written bytes visible under the path; the file is closed after.
  bool commit();
  // Drops the temporary; the target is untouched. Safe when nothing is open.
  void abandon();

  bool is_open() const { return fd_ >= 0; }
  // Bytes accepted by write() since open.
  uint64_t size() const { return size_; }
  const std::string& temp_path() const { return temp_; }
  const std::string& error() const { return error_; }
  // errno of the last failure.
  int error_number() const { return errno_; }

 private:
  bool fail(const std::string& what);

  // Starts the disk writing what has been written since the last call, once
  // a step's worth has gathered.
  void start_writeback();

  struct Stream;  // a streamed file's buffers and writer thread

  std::string path_, temp_, error_;
  int fd_ = -1;
  int errno_ = 0;
  uint64_t size_ = 0;
  uint64_t written_back_ = 0;  // bytes whose writeback has been started
  std::unique_ptr<Stream> stream_;
};

// A whole text written through Durable_File.
bool write_file_durable(const std::string& path, std::string_view text, unsigned mode,
                        std::string* error = nullptr);

struct Sweep_Result {
  uint64_t files = 0;   // temporaries removed
  uint64_t bytes = 0;   // their size
  uint64_t live = 0;    // temporaries left because their writer holds the lock
  uint64_t failed = 0;  // temporaries that could not be removed (logged)
};

// Removes, below dir (recursively, not following links), the temporaries of
// writers that died: files named DURABLE_PART_PREFIX... whose lock is free
// and that were last modified at least older_than_seconds ago. A locked file
// is never touched. Adds to result; logs each failure.
void sweep_part_files(const std::string& dir, int64_t older_than_seconds, Sweep_Result& result);

}  // namespace corvanta
