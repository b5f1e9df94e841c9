#include "module/servant/client_io_writer.h"

#include "host/framework/text_format.h"
#include "host/log.h"
#include "module/velo/check.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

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

bool Client_IO_Writer::write(const Blocks& blocks, const Progress& progress, const Reader& reader) {
  if (!VELO_CHECK_MSG(reader, "reader is NULL")) return false;
  char* buf = buffer_.buff();
  size_t capacity = buffer_.size();
  if (!buf || capacity == 0) {
    VLOG_ERROR("Failed to write image '%s': no read buffer.\n", io_.path().c_str());
    return false;
  }
  writer_.add_blocks(blocks);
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
