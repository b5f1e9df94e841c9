// partition_blocks: cuts a disk's extents into groups of about equal bytes,
// one group per chunk of a backup.
//
// Input: extents in disk order, not overlapping (zero-length ones are
// ignored); block_size > 0; parallelism > 0. Output: min(parallelism,
// number of data blocks) groups, contiguous in disk order; every byte of
// the input is in exactly one group; an extent is split only at disk
// offsets that are multiples of block_size, so each group differs from the
// even share by at most about one block (plus any unaligned extent head or
// tail). No extents give no groups. Nothing (an empty optional) for bad
// input: unsorted or overlapping extents, block_size or parallelism of 0.
#pragma once

#include "module/velo/block.h"

#include <boost/optional.hpp>

#include <cstdint>
#include <vector>

namespace velo {

boost::optional<std::vector<Blocks>> partition_blocks(const Blocks& blocks, uint64_t block_size,
                                                      unsigned parallelism);

}  // namespace velo
