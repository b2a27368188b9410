// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CHECK_SEQBITS_H_
#define SENSORNET_CHECK_SEQBITS_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sensornet::check {

// One bit per seq from 0, growing as seqs come: a node's seqs received, matched or notified. It
// doubles its words when a seq lies beyond them, so a node's highest seq h costs about h / 4
// bytes at most. No lock: each node's bits are used only by the worker thread that owns the node
// (VerifierWorker, NodeReplay), and read by the thread that joined it.
class SeqBits {
 public:
  bool test(std::uint64_t seq) const {
    const std::uint64_t word = seq / 64;
    return word < words_.size() && ((words_[word] >> (seq % 64)) & 1) != 0;
  }
  // The first seq from `from` on that is not set.
  std::uint64_t nextClear(std::uint64_t from) const {
    std::uint64_t word = from / 64;
    if (word >= words_.size()) return from;
    // The bits below `from` in its word count as set.
    std::uint64_t bits = words_[word] | ((std::uint64_t{1} << (from % 64)) - 1);
    while (bits == ~std::uint64_t{0}) {
      if (++word == words_.size()) return word * 64;
      bits = words_[word];
    }
    return word * 64 + static_cast<std::uint64_t>(std::countr_one(bits));
  }
  void set(std::uint64_t seq) {
    const std::uint64_t word = seq / 64;
    if (word >= words_.size()) words_.resize(std::max<std::size_t>(word + 1, 2 * words_.size()));
    words_[word] |= std::uint64_t{1} << (seq % 64);
  }

 private:
  std::vector<std::uint64_t> words_;
};

}  // namespace sensornet::check

#endif  // SENSORNET_CHECK_SEQBITS_H_
