// SPDX-License-Identifier: MIT
#include "src/Shard.h"

#include <algorithm>

namespace sensornet::fleet {

NodeRange shardRange(NodeRange fleet, std::uint32_t index, std::uint32_t count) {
  // The range is inclusive. For example, fleet 1..10 with count 3 gives each = 3 and longer = 1,
  // so the parts are 1..4, 5..7 and 8..10.
  const std::uint32_t nodes = fleet.last - fleet.first + 1;
  const std::uint32_t each = nodes / count;
  const std::uint32_t longer = nodes % count;
  const std::uint32_t first = fleet.first + index * each + std::min(index, longer);
  return NodeRange{first, first + each + (index < longer ? 1U : 0U) - 1};
}

std::string shardTag(const Shard& shard) {
  return std::to_string(shard.index) + "-of-" + std::to_string(shard.count);
}

std::string shardFileName(std::string_view path, const Shard& shard) {
  const std::size_t slash = path.rfind('/');
  const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  // A dot at or before the start of the last component is not an extension: "dir/.hidden" becomes
  // "dir/.hidden.0-of-2", and so does a dot inside a directory name.
  const std::size_t at = dot == std::string_view::npos || dot <= base ? path.size() : dot;
  std::string out;
  out.reserve(path.size() + 24);
  out.append(path.substr(0, at)).append(".").append(shardTag(shard)).append(path.substr(at));
  return out;
}

}  // namespace sensornet::fleet
