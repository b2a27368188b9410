// SPDX-License-Identifier: MIT
#ifndef SENSORNET_TESTING_TESTENGINES_H_
#define SENSORNET_TESTING_TESTENGINES_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <stdexcept>
#include <vector>

namespace sensornet::testing {

// Hands out a fixed list of outputs; running past its end is a test failure (it throws).
class ScriptedEngine {
 public:
  using result_type = std::uint32_t;
  ScriptedEngine(std::initializer_list<std::uint32_t> outputs) : outputs_(outputs) {}
  std::uint32_t operator()() { return outputs_.at(next_++); }
  std::size_t used() const { return next_; }

 private:
  std::vector<std::uint32_t> outputs_;
  std::size_t next_ = 0;
};

// A std::mt19937 that counts the outputs taken from it.
class CountingEngine {
 public:
  using result_type = std::uint32_t;
  explicit CountingEngine(std::uint32_t seed) : engine_(seed) {}
  std::uint32_t operator()() {
    ++count_;
    return static_cast<std::uint32_t>(engine_());
  }
  std::size_t count() const { return count_; }
  const std::mt19937& engine() const { return engine_; }

 private:
  std::mt19937 engine_;
  std::size_t count_ = 0;
};

}  // namespace sensornet::testing

#endif  // SENSORNET_TESTING_TESTENGINES_H_
