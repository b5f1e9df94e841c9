// Key order of object members, shared by Object and the parser (internal to
// json/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace json_spirit::detail {

// The positions of keys[0..n) in key order, keeping of equal keys only the
// last position. Key sequences seen lately are remembered (per thread):
// objects of one kind repeat their keys in the same order, so their order is
// worked out once. The result stays valid until the next call on this thread.
const std::vector<uint32_t>& key_order(const std::string_view* keys, size_t n);

}  // namespace json_spirit::detail
