// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_ALLOCATIONCOUNTER_H_
#define SENSORNET_TESTING_ALLOCATIONCOUNTER_H_

#include <cstddef>

namespace sensornet::testing {

// The number of allocations made through the global operator new so far. AllocationCounter.cpp
// replaces that operator, so it belongs in a test program of its own: the replacement covers
// everything linked with it.
std::size_t allocationCount();

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_ALLOCATIONCOUNTER_H_
