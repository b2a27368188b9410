// SPDX-License-Identifier: MIT
#ifndef SENSORNET_SHARD_H_
#define SENSORNET_SHARD_H_

#include <cstdint>
#include <string>
#include <string_view>

// One of N processes that share a fleet's nodes (--shard K/N of the feed and of the checker):
// the fleet's whole range and which contiguous part of it this process takes. The schedule is
// the whole fleet's, so that shards of any split stamp and check a node alike.
namespace sensornet::fleet {

struct NodeRange {
  std::uint32_t first = 1;
  std::uint32_t last = 1;
  bool operator==(const NodeRange&) const = default;
};

struct Shard {
  std::uint32_t index = 0;  // K, from 0 (as Kubernetes' JOB_COMPLETION_INDEX)
  std::uint32_t count = 1;  // N
  NodeRange fleet;          // the whole fleet's nodes (--nodes)
  bool operator==(const Shard&) const = default;
};

// Part `index` of `count` contiguous parts of `fleet`, as even as whole nodes allow: with
// n = last - first + 1 nodes, each part takes n / count nodes and the first n mod count one
// more, so part k starts at first + k * (n / count) + min(k, n mod count).
// REQUIRES: index < count <= n.
NodeRange shardRange(NodeRange fleet, std::uint32_t index, std::uint32_t count);

// The nodes `shard` takes: shardRange of its fleet.
inline NodeRange ownRange(const Shard& shard) {
  return shardRange(shard.fleet, shard.index, shard.count);
}

// "K-of-N": how client IDs, session names and result files carry the shard.
std::string shardTag(const Shard& shard);

// `path` with ".K-of-N" before the extension of its last component, or appended when that
// component has none (a leading dot does not start one): "/results/check.json" ->
// "/results/check.0-of-2.json", "out/check" -> "out/check.0-of-2".
std::string shardFileName(std::string_view path, const Shard& shard);

}  // namespace sensornet::fleet

#endif  // SENSORNET_SHARD_H_
