// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stop_token>
#include <streambuf>
#include <string>
#include <thread>

#include "src/Generation.h"
#include "src/Node.h"
#include "testing/ReportReplay.h"

namespace {

using namespace sensornet::testing;

using namespace std::chrono_literals;

// Keeps every byte, and dawdles at some flushes so that a publication lasts several generator
// periods: generations fall due while it runs.
class SlowSink : public std::streambuf {
 public:
  std::string bytes;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    bytes.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    bytes.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  int sync() override {
    if (++syncs_ % 150 == 0) std::this_thread::sleep_for(300us);
    return 0;
  }

 private:
  std::size_t syncs_ = 0;
};

// Generator and publisher at millisecond periods: every publication must be one whole generation
// of the seed, generations in non-decreasing order, the first one among the first generations.
TEST(SharingTest, EveryPublicationIsOneWholeGeneration) {
  constexpr std::uint32_t kSeed = 20261215;
  constexpr int kPublications = 300;
  Node n1;
  Node n2;
  Node n3;
  n2.subscribe(sensornet::programSubscription(n3));

  SlowSink sink;
  std::ostream out(&sink);
  std::jthread publisher([&] {
    for (int i = 0; i < kPublications; ++i) {
      n2.publish(n1.getNotification(), out);
      std::this_thread::sleep_for(1ms);
    }
  });
  // The first publication is requested before any generation exists; it must wait.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(sink.bytes.empty());
  std::jthread generator(
      [&](std::stop_token stop) { sensornet::runGenerator(n1, kSeed, 1ms, stop); });
  publisher.join();
  generator.request_stop();
  generator.join();

  std::string prefix;
  const std::vector<std::string> publications = splitPublications(sink.bytes, &prefix);
  EXPECT_EQ(prefix, "");
  ASSERT_EQ(publications.size(), static_cast<std::size_t>(kPublications));

  // The first publication waits until some generation exists. Once woken it takes the lock in
  // competition with the generator, which may win it a few more times at its 1 ms period while the
  // publisher is not scheduled: the first publication is one of the first generations, not
  // necessarily generation 0. A second of generations is far above any scheduling delay.
  constexpr std::size_t kFirstLookAhead = 1000;
  Replayer replay(kSeed);
  ASSERT_TRUE(replay.match(publications[0], kFirstLookAhead))
      << "the first publication is none of the first " << kFirstLookAhead << " generations";
  EXPECT_LT(replay.index(), kFirstLookAhead);
  std::size_t repeats = 0;
  for (std::size_t i = 1; i < publications.size(); ++i) {
    const std::size_t before = replay.index();
    ASSERT_TRUE(replay.match(publications[i], 10000))
        << "publication " << i << " is no whole generation after " << before;
    repeats += replay.index() == before ? 1 : 0;
  }
  // Both threads made progress: many generations went by, and the publications saw many of them.
  EXPECT_GT(replay.index(), static_cast<std::size_t>(kPublications) / 2);
  RecordProperty("generations", static_cast<int>(replay.index()));
  RecordProperty("repeats", static_cast<int>(repeats));
}

}  // namespace
