#include "module/servant/disk_restore.h"

#include "host/framework/text_format.h"
#include "host/log.h"
#include "host/storage/image.h"
#include "module/servant/general_disk_restore.h"
#include "module/servant/rbd_disk_restore.h"
#include "module/servant/vm_restore.h"
#include "module/velo/check.h"
#include "module/velo/stopwatch.h"

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace cnware {

namespace {

// Device writes go out in buffers aligned for direct I/O.
constexpr size_t BUFFER_ALIGN = 4096;

struct Free_Deleter {
  void operator()(char* p) const { free(p); }
};
using Aligned_Buffer = std::unique_ptr<char, Free_Deleter>;

Aligned_Buffer aligned_buffer(size_t size) {
  void* p = nullptr;
  if (posix_memalign(&p, BUFFER_ALIGN, size) != 0) return Aligned_Buffer();
  return Aligned_Buffer(static_cast<char*>(p));
}

// Writes whole buffers to a sink on threads of its own while the piece's
// thread fills the next one: the sink's writers() threads each write one
// buffer at a time and one more buffer is being filled, so reading and
// verifying the stored image overlaps writing the volume and the volume
// always has writes to work on.
// The buffers of one piece hold disjoint parts of the disk, so their writes
// need no order. One per piece, used by the piece's thread.
class Write_Behind {
 public:
  Write_Behind(Disk_Restore::Sink& sink, size_t size)
      : sink_(sink),
        size_(size),
        buffers_(static_cast<size_t>(std::max(1, sink.writers())) + 1),
        jobs_(buffers_.size()),
        threads_(buffers_.size() - 1) {}
  ~Write_Behind() { stop(); }
  Write_Behind(const Write_Behind&) = delete;
  Write_Behind& operator=(const Write_Behind&) = delete;

  // Allocates the buffers and starts the threads; false when either fails.
  bool start() {
    for (Aligned_Buffer& b : buffers_)
      if (!(b = aligned_buffer(size_))) return false;
    try {
      for (std::thread& t : threads_) t = std::thread([this] { run(); });
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // The buffer to fill.
  char* buffer() { return buffers_[fill_].get(); }

  // Queues the first n bytes of the buffer for offset and waits until
  // another buffer is free to be filled; false once a write failed.
  bool submit(size_t n, uint64_t offset) {
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_[fill_] = Job{n, offset, true};
    queue_.push_back(fill_);
    cond_.notify_all();
    cond_.wait(lock, [&] { return free_buffer() >= 0 || failed_; });
    if (failed_) return false;
    fill_ = free_buffer();
    return true;
  }

  // Waits until every queued write is done; false when one failed.
  bool drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return busy_buffers() == 0 || failed_; });
    return !failed_;
  }

  // Bytes written since the last call.
  uint64_t take_written() {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t n = written_;
    written_ = 0;
    return n;
  }

  // Ends the threads after the writes they are doing; queued writes are
  // dropped.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cond_.notify_all();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  struct Job {
    size_t n = 0;
    uint64_t offset = 0;
    bool busy = false;  // queued or being written
  };

  // Under mutex_: a buffer neither filled nor busy, or -1.
  int free_buffer() const {
    for (int i = 0; i < static_cast<int>(jobs_.size()); ++i)
      if (i != fill_ && !jobs_[i].busy) return i;
    return -1;
  }
  int busy_buffers() const {
    int n = 0;
    for (const Job& j : jobs_) n += j.busy;
    return n;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cond_.wait(lock, [&] { return !queue_.empty() || stopping_ || failed_; });
      if (stopping_ || failed_) return;
      int i = queue_.front();
      queue_.pop_front();
      Job job = jobs_[i];
      lock.unlock();
      bool ok = sink_.write(buffers_[i].get(), job.n, job.offset);
      lock.lock();
      jobs_[i].busy = false;
      if (ok)
        written_ += job.n;
      else
        failed_ = true;
      cond_.notify_all();
    }
  }

  Disk_Restore::Sink& sink_;
  const size_t size_;
  std::vector<Aligned_Buffer> buffers_;
  std::vector<Job> jobs_;
  int fill_ = 0;
  std::deque<int> queue_;  // buffers queued for writing, oldest first
  std::mutex mutex_;
  std::condition_variable cond_;
  uint64_t written_ = 0;
  bool failed_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Adds [offset, offset + length) to extents kept in disk order, merging
// neighbours.
void add_extent(Blocks& blocks, uint64_t offset, uint64_t length) {
  if (!blocks.empty() && blocks.back().end() == offset) {
    blocks.back().length += length;
    return;
  }
  blocks.emplace_back(offset, length);
}

}  // namespace

std::unique_ptr<Disk_Restore> Disk_Restore::make(VM_Restore& vm_restore,
                                                 const Storage_Volume& volume) {
  auto pool = vm_restore.pool_cache().find(volume.storage_pool_id);
  if (pool == vm_restore.pool_cache().end()) return nullptr;
  if (pool->second.type == Storage_Pool::Type::DISTRIBUTE)
    return std::make_unique<RBD_Disk_Restore>(vm_restore, volume);
  return std::make_unique<General_Disk_Restore>(vm_restore, volume);
}

Disk_Restore::Disk_Restore(VM_Restore& vm_restore, const Storage_Volume& volume)
    : vm_restore_(vm_restore), target_vol_(volume) {}

Disk_Restore::~Disk_Restore() = default;

void Disk_Restore::set_source_disk(const CNware_Backup_Set::Disk& disk) {
  src_disk_ = disk;
  overwrite_ = src_disk_.vol_id == target_vol_.id;
}

bool Disk_Restore::collect_pieces(const std::vector<CNware_Backup_Set>& sets, Pieces& pieces,
                                  bool last_set_only) {
  Pieces found;
  auto collect = [&](const CNware_Backup_Set& set, unsigned order, bool skip_empty) {
    std::string pool = vm_restore_.get_pool_uuid(set.storages);
    for (const corvanta::Backup_Piece& p : set.pieces) {
      if (p.object != src_disk_.vol_id || (skip_empty && p.size == 0)) continue;
      found.push_back(std::make_shared<Piece>(*this, pool, set.uri + "/" + p.path, p.size, order));
    }
  };
  if (last_set_only) {
    if (!VELO_CHECK_MSG(!sets.empty(), "sets is empty")) return false;
    collect(sets.back(), 0, false);
  } else {
    for (size_t i = 0; i < sets.size(); ++i) collect(sets[i], static_cast<unsigned>(i), true);
  }
  for (size_t i = 0; i < found.size(); ++i) {
    found[i]->index = static_cast<unsigned>(i);
    set_disk_size_ += found[i]->src_size;
  }
  pending_piece_count_ = static_cast<unsigned>(found.size());
  pieces.insert(pieces.end(), found.begin(), found.end());
  return true;
}

bool Disk_Restore::restore_piece(const Piece& piece) {
  if (!VELO_CHECK_MSG(&piece.disk_restore == this,
                      velo::check_compare_text("&piece.disk_restore",
                                               static_cast<const void*>(&piece.disk_restore),
                                               "!=", "this", static_cast<const void*>(this))))
    return false;
  if (!VELO_CHECK_GE(pending_piece_count_.load(), 1u)) return false;
  VLOG_INFO(
      "Restoring piece %u in backup set %u of disk %s(%d) to disk %s(%d), size = %QB, storage "
      "path: '%s'\n",
      piece.index, piece.bset_order, src_disk_.vol_id.c_str(),
      static_cast<int>(src_disk_.driver_type), target_vol_.id.c_str(),
      static_cast<int>(target_vol_.type), piece.src_size, piece.remote_path.c_str());
  bool ok = false;
  auto watch = velo::make_stopwatch([&](time_t seconds) {
    --pending_piece_count_;
    VLOG_INFO(
        "Piece %u in backup set %u of disk %s(%d) to disk %s(%d) restoration %s, cost %: "
        "second(s).\n",
        piece.index, piece.bset_order, src_disk_.vol_id.c_str(),
        static_cast<int>(src_disk_.driver_type), target_vol_.id.c_str(),
        static_cast<int>(target_vol_.type), ok ? "succeeded" : "failed", seconds);
  });
  corvanta::Client_IO_Ex io;
  if (!vm_restore_.open_client_io(io, piece)) return ok = false;
  return ok = restore_piece_i(io, piece);
}

bool Disk_Restore::restore_piece_i(corvanta::Client_IO_Ex& io, const Piece& piece) {
  std::unique_ptr<Sink> sink = open_sink(piece.bset_order);
  if (!sink) {
    vm_restore_.note_error("volume " + target_vol_.id + " of disk " + src_disk_.vol_id +
                           " could not be opened for writing");
    return false;
  }
  size_t size = sink->buffer_size(static_cast<size_t>(vm_restore_.params().write_buffer_size));
  size = std::max<size_t>(size, BUFFER_ALIGN) / BUFFER_ALIGN * BUFFER_ALIGN;
  Write_Behind writer(*sink, size);
  if (!writer.start()) {
    VLOG_ERROR("Failed to start writing piece '%s': no memory or thread for its buffers.\n",
               piece.remote_path.c_str());
    vm_restore_.note_error("piece " + piece.remote_path + " could not be started: out of memory");
    sink->finish();
    return false;
  }

  // Extents of one image come in disk order, each piece inside one aligned
  // window of the buffer's size: they are gathered until the window is
  // full or the next one does not follow, then written at once.
  const uint64_t limit = target_vol_.capacity ? target_vol_.capacity : src_disk_.size;
  Blocks written;
  uint64_t at = 0;
  size_t held = 0;
  bool sink_failed = false;
  auto flush = [&]() {
    if (held == 0) return true;
    if (!writer.submit(held, at)) {
      sink_failed = true;
      return false;
    }
    add_extent(written, at, held);
    held = 0;
    return vm_restore_.notify_progress(writer.take_written());
  };
  auto inside = [&](uint64_t offset, uint64_t n) {
    if (offset + n <= limit && offset + n >= offset) return true;
    VLOG_ERROR("Piece '%s' holds data at offset %Q beyond the end of volume %s (%Q bytes).\n",
               piece.remote_path.c_str(), offset, target_vol_.id.c_str(), limit);
    vm_restore_.note_error("piece " + piece.remote_path + " holds data beyond the end of volume " +
                           target_vol_.id);
    sink_failed = true;
    return false;
  };
  // Holes are zeroed by the volume where it can do that by itself (none of
  // the zeros is moved: a mostly empty disk restores at the speed of its
  // data); elsewhere their zero bytes are written like data.
  bool sink_zeroes = true;
  auto hole = [&](uint64_t length, uint64_t offset) {
    if (!sink_zeroes) return 0;
    if (!inside(offset, length) || !flush()) return -1;
    int r = sink->zero(offset, length);
    if (r == 0) sink_zeroes = false;
    if (r < 0) sink_failed = true;
    if (r <= 0) return r;
    add_extent(written, offset, length);
    return vm_restore_.notify_progress(length) ? 1 : -1;
  };
  corvanta::Image_Block_Reader reader;
  bool read = reader.read_blocks_align(
      io,
      [&](const char* data, size_t n, uint64_t offset) {
        if (!inside(offset, n)) return false;
        if (held && offset != at + held && !flush()) return false;
        if (held == 0) at = offset;
        std::memcpy(writer.buffer() + held, data, n);
        held += n;
        if ((at + held) % size == 0) return flush();
        return true;
      },
      size, hole);
  bool ok = read && flush();
  if (ok && !writer.drain()) {
    sink_failed = true;
    ok = false;
  }
  writer.stop();
  if (ok) vm_restore_.notify_progress(writer.take_written());
  if (!sink->finish()) {
    sink_failed = true;
    ok = false;
  }
  if (!read && !reader.consumer_stopped()) {
    if (!vm_restore_.is_canceled()) {
      VLOG_ERROR("Failed to read data from storage pool, last error: '%s'\n", io.error().c_str());
      vm_restore_.note_error("stored piece " + piece.remote_path + " of disk " + src_disk_.vol_id +
                             " cannot be restored: " + io.error());
    }
  } else if (!ok && sink_failed) {
    vm_restore_.note_error("volume " + target_vol_.id + " of disk " + src_disk_.vol_id +
                           " could not be written");
  }
  if (ok && piece.bset_order == 0) {
    std::lock_guard<std::mutex> lock(covered_lock_);
    covered_.insert(covered_.end(), written.begin(), written.end());
  }
  return ok;
}

bool Disk_Restore::zero_uncovered() {
  Blocks covered;
  {
    std::lock_guard<std::mutex> lock(covered_lock_);
    covered = covered_;
  }
  std::sort(covered.begin(), covered.end(),
            [](const Block& a, const Block& b) { return a.offset < b.offset; });
  Blocks gaps;
  uint64_t next = 0;
  for (const Block& b : covered) {
    if (b.offset > next) gaps.emplace_back(next, b.offset - next);
    next = std::max(next, b.end());
  }
  if (src_disk_.size > next) gaps.emplace_back(next, src_disk_.size - next);
  if (gaps.empty()) return true;
  uint64_t total = 0;
  for (const Block& g : gaps) total += g.length;
  std::unique_ptr<Sink> sink = open_sink(0);
  if (!sink) return false;
  VLOG_INFO("Zeroing %QB(%s) of disk %s that its full backup set holds no data for.\n", total,
            corvanta::Pretty_Formatter::format_size(total).c_str(), target_vol_.id.c_str());
  size_t size = std::max<size_t>(vm_restore_.params().write_buffer_size, BUFFER_ALIGN) /
                BUFFER_ALIGN * BUFFER_ALIGN;
  Aligned_Buffer zeros;
  bool ok = true;
  for (auto g = gaps.begin(); ok && g != gaps.end(); ++g) {
    // The volume zeroes the gap by itself where it can; else zeros are written.
    int zeroed = sink->zero(g->offset, g->length);
    if (zeroed != 0) {
      ok = zeroed > 0;
      continue;
    }
    if (!zeros) {
      zeros = aligned_buffer(size);
      if (!VELO_CHECK_MSG(zeros, "zeros is NULL")) {
        ok = false;
        break;
      }
      std::memset(zeros.get(), 0, size);
    }
    for (uint64_t off = g->offset; ok && off < g->end();) {
      // Whole aligned windows, as the pieces write them.
      uint64_t n = std::min<uint64_t>(g->end() - off, size - off % size);
      ok = sink->write(zeros.get(), static_cast<size_t>(n), off);
      off += n;
    }
  }
  if (!sink->finish()) ok = false;
  if (!ok)
    vm_restore_.note_error("volume " + target_vol_.id + " of disk " + src_disk_.vol_id +
                           " could not be zeroed");
  return ok;
}

}  // namespace cnware
