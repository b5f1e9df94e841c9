#include "module/servant/client_io_writer.h"

#include "host/framework/text_format.h"
#include "host/log.h"
#include "module/velo/check.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace cnware {

namespace {

constexpr uint32_t SECTOR_SIZE = 512;
constexpr uint32_t IMAGE_VERSION = 1;

}  // namespace

Client_IO_Writer::Client_IO_Writer(corvanta::Client_IO_Ex& io, size_t buffer_size)
    : buffer_(buffer_size), io_(io), writer_(io) {
  if (!buffer_.buff()) {
    int err = buffer_size ? errno : EINVAL;
    errno = err;
    VLOG_ERROR("Failed to map a read buffer of %QB(%s) for the image writer, errno=%d, %m\n",
               static_cast<uint64_t>(buffer_size),
               corvanta::Pretty_Formatter::format_size(buffer_size).c_str(), err);
  }
}

bool Client_IO_Writer::init_image(const uint8_t set_uuid[16], uint64_t data_block_size) {
  if (!VELO_CHECK_NOTNULL(set_uuid)) return false;
  // A block size beyond 32 bits must not wrap into a valid one.
  if (data_block_size > UINT32_MAX ||
      !writer_.init(SECTOR_SIZE, static_cast<uint32_t>(data_block_size), IMAGE_VERSION, 0)) {
    VLOG_ERROR("Failed to init image writer.\n");
    return false;
  }
  if (!writer_.write_superblock(set_uuid, set_uuid, 0, nullptr, 0)) {
    // The format layer's reason when it refused, else the connection's.
    const std::string& error = writer_.error().empty() ? io_.error() : writer_.error();
    VLOG_ERROR("Failed to write image super block, error: %s\n", error.c_str());
    return false;
  }
  return true;
}

namespace {

// Reads the extents ahead on a thread of its own while the image writer
// compresses and stores what was read before: the buffer is split in two
// halves, one filled while the other is written. Pieces never cross a half
// and are handed out in disk order; a piece stays valid until the next one
// is asked for.
class Read_Ahead {
 public:
  Read_Ahead(char* buf, size_t capacity, const Blocks& blocks,
             const Client_IO_Writer::Reader& reader, const Client_IO_Writer::Batch_Reader& batch)
      : buf_(buf), half_(capacity / 2), blocks_(blocks), reader_(reader), batch_(batch) {}
  ~Read_Ahead() { stop(); }

  bool start() {
    try {
      thread_ = std::thread([this] { run(); });
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cond_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The piece at offset: its data and length, -1 when reading failed.
  int64_t next(const char** data, size_t n, uint64_t offset, std::string& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_ >= 0) {
      --pending_[held_];
      held_ = -1;
      cond_.notify_all();
    }
    cond_.wait(lock, [&] { return !ready_.empty() || failed_ || stopping_; });
    if (ready_.empty()) {
      error = failed_ ? error_ : "stopped";
      return -1;
    }
    Piece p = ready_.front();
    if (p.offset != offset || p.length > n) {
      error = "read ahead out of step at disk offset " + std::to_string(offset);
      return -1;
    }
    ready_.pop_front();
    held_ = p.half;
    *data = p.data;
    return static_cast<int64_t>(p.length);
  }

 private:
  struct Piece {
    uint64_t offset;
    size_t length;
    char* data;
    int half;
  };

  // Most reads of one batch.
  static constexpr size_t MAX_BATCH = 256;

  void run() {
    // The pieces in disk order: extents cut at half the buffer.
    std::vector<Client_IO_Writer::Read_Piece> pieces;
    for (const Block& b : blocks_)
      for (uint64_t pos = b.offset, end = b.end(); pos < end;) {
        size_t len = static_cast<size_t>(std::min<uint64_t>(end - pos, half_));
        pieces.push_back({nullptr, len, pos});
        pos += len;
      }
    int half = 0;
    size_t used = 0;
    for (size_t i = 0; i < pieces.size();) {
      if (used + pieces[i].len > half_) {
        half = 1 - half;
        used = 0;
      }
      if (used == 0) {
        // The half is filled again only once every piece of it was used.
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return pending_[half] == 0 || stopping_; });
        if (stopping_) return;
      }
      // The pieces that fit the rest of this half, read as one batch when
      // the caller can (several small extents), else one by one.
      size_t j = i;
      size_t room = used;
      while (j < pieces.size() && j - i < MAX_BATCH && room + pieces[j].len <= half_) {
        pieces[j].buf = buf_ + half * half_ + room;
        room += pieces[j].len;
        ++j;
        if (!batch_) break;
      }
      std::vector<Client_IO_Writer::Read_Piece> group(pieces.begin() + i, pieces.begin() + j);
      std::string error;
      if (group.size() > 1) {
        if (!batch_(group))
          error = "reading " + std::to_string(group.size()) + " extents from disk offset " +
                  std::to_string(group.front().offset) + " failed";
      } else {
        const auto& p = group.front();
        int64_t got = reader_(p.buf, p.len, p.offset);
        if (got < 0)
          error = "reading " + std::to_string(p.len) + " bytes at disk offset " +
                  std::to_string(p.offset) + " failed";
        else if (static_cast<uint64_t>(got) != p.len)
          error = "read " + std::to_string(got) + " of " + std::to_string(p.len) +
                  " bytes at disk offset " + std::to_string(p.offset);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      if (!error.empty()) {
        failed_ = true;
        error_ = error;
        cond_.notify_all();
        return;
      }
      for (const auto& p : group) {
        ready_.push_back({p.offset, p.len, p.buf, half});
        ++pending_[half];
      }
      cond_.notify_all();
      used = room;
      i = j;
    }
  }

  char* buf_;
  size_t half_;
  const Blocks& blocks_;
  const Client_IO_Writer::Reader& reader_;
  const Client_IO_Writer::Batch_Reader& batch_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<Piece> ready_;
  int pending_[2] = {0, 0};
  int held_ = -1;
  bool failed_ = false;
  bool stopping_ = false;
  std::string error_;
};

}  // namespace

bool Client_IO_Writer::write(const Blocks& blocks, const Progress& progress, const Reader& reader,
                             const Batch_Reader& batch) {
  if (!VELO_CHECK_MSG(reader, "reader is NULL")) return false;
  char* buf = buffer_.buff();
  size_t capacity = buffer_.size();
  if (!buf || capacity == 0) {
    VLOG_ERROR("Failed to write image '%s': no read buffer.\n", io_.path().c_str());
    return false;
  }
  writer_.add_blocks(blocks);
  // Reads overlap with compressing and storing when the buffer splits into
  // halves of whole pages; otherwise they take turns.
  if (capacity >= 2 * 4096) {
    Read_Ahead ahead(buf, capacity, blocks, reader, batch);
    if (ahead.start()) {
      std::string error;
      bool ok = writer_.write_blocks(progress,
                                     [&](const char** data, size_t n, uint64_t offset) -> int64_t {
                                       int64_t got = ahead.next(data, n, offset, error);
                                       if (got < 0)
                                         VLOG_ERROR("Failed to read the disk for image '%s': %s\n",
                                                    io_.path().c_str(), error.c_str());
                                       return got;
                                     });
      ahead.stop();
      return ok;
    }
  }
  return writer_.write_blocks(
      progress, [&](const char** data, size_t n, uint64_t offset) -> int64_t {
        size_t m = std::min(n, capacity);
        int64_t got = reader(buf, m, offset);
        if (got < 0) return -1;
        if (static_cast<uint64_t>(got) != m) {
          VLOG_ERROR("Read %Q of %Q bytes at disk offset %Q for image '%s'.\n",
                     static_cast<uint64_t>(got), static_cast<uint64_t>(m), offset,
                     io_.path().c_str());
          return -1;
        }
        *data = buf;
        return static_cast<int64_t>(m);
      });
}

}  // namespace cnware
