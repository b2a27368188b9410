// SPDX-License-Identifier: MIT
#ifndef SENSORNET_MT19937_H_
#define SENSORNET_MT19937_H_

#include <cstdint>
#include <random>

namespace sensornet {

// The engine every data set is drawn from: MT19937 with the parameters of std::mt19937, so the
// same outputs for the same seed, but with its 624 words held as std::uint32_t. std::mt19937 holds
// them as std::uint_fast32_t, 8 bytes on x86-64, 5,000 bytes an engine; these are 4, 2,504 bytes
// with the index. A fleet keeps one engine a node (and the checker a few checkpoints of it), so
// at 1,000,000 nodes that is 2.5 GB instead of 5.
using Mt19937 =
    std::mersenne_twister_engine<std::uint32_t, 32, 624, 397, 31, 0x9908b0df, 11, 0xffffffff, 7,
                                 0x9d2c5680, 15, 0xefc60000, 18, 1812433253>;

}  // namespace sensornet

#endif  // SENSORNET_MT19937_H_
