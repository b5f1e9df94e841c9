#include "module/velo/partition_blocks.h"

#include "host/log.h"

namespace velo {

boost::optional<std::vector<Blocks>> partition_blocks(const Blocks& blocks, uint64_t block_size,
                                                      unsigned parallelism) {
  if (block_size == 0 || parallelism == 0) {
    VLOG_ERROR("Cannot partition extents with block size %Q and parallelism %u.\n", block_size,
               parallelism);
    return boost::none;
  }
  uint64_t total = 0, prev_end = 0;
  bool first = true;
  for (const Block& b : blocks) {
    if (b.length == 0) continue;
    if (b.end() < b.offset || (!first && b.offset < prev_end)) {
      VLOG_ERROR(
          "Cannot partition extents: extent at %Q (length %Q) overlaps or precedes the one "
          "before.\n",
          b.offset, b.length);
      return boost::none;
    }
    first = false;
    prev_end = b.end();
    total += b.length;
  }
  std::vector<Blocks> groups;
  if (total == 0) return groups;

  uint64_t n = parallelism;
  uint64_t nblocks = (total + block_size - 1) / block_size;
  if (n > nblocks) n = nblocks;
  groups.resize(static_cast<size_t>(n));

  // Group k ends where the running byte count reaches total*(k+1)/n, moved
  // down to a block boundary of the disk (or up when that would be empty).
  size_t k = 0;
  uint64_t done = 0;
  auto target = [&](size_t g) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(total) * (g + 1)) / n);
  };
  for (const Block& b : blocks) {
    if (b.length == 0) continue;
    uint64_t off = b.offset, end = b.end();
    while (off < end) {
      if (k + 1 == n) {
        groups[k].emplace_back(off, end - off);
        done += end - off;
        off = end;
        break;
      }
      uint64_t want = target(k) - done;  // bytes still due to group k
      if (want >= end - off) {
        groups[k].emplace_back(off, end - off);
        done += end - off;
        off = end;
        if (done >= target(k)) ++k;
        break;
      }
      uint64_t cut = (off + want) / block_size * block_size;
      if (cut <= off) cut = (off / block_size + 1) * block_size;
      if (cut >= end) {
        groups[k].emplace_back(off, end - off);
        done += end - off;
        off = end;
        ++k;
        break;
      }
      groups[k].emplace_back(off, cut - off);
      done += cut - off;
      off = cut;
      ++k;
    }
  }
  // A short tail can leave the last groups empty; drop them so every group
  // carries data.
  while (!groups.empty() && groups.back().empty()) groups.pop_back();
  return groups;
}

}  // namespace velo
