// Block: one disk extent in bytes; Blocks: extents in disk order.
#pragma once

#include <cstdint>
#include <vector>

namespace velo {

struct Block {
  uint64_t offset = 0;
  uint64_t length = 0;

  Block() = default;
  Block(uint64_t off, uint64_t len) : offset(off), length(len) {}
  uint64_t end() const { return offset + length; }
  bool operator==(const Block& o) const { return offset == o.offset && length == o.length; }
  bool operator!=(const Block& o) const { return !(*this == o); }
};

using Blocks = std::vector<Block>;

}  // namespace velo

namespace cnware {
using velo::Block;
using velo::Blocks;
}  // namespace cnware
