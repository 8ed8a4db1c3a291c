// The main thread's queue: calls run on the serving thread in order, the end refuses queued and
// later calls, and a call whose bound passes before it began is withdrawn and never runs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "qz/sesmond/main_queue.h"

namespace qz::sesmond {
namespace {

using namespace std::chrono_literals;
constexpr auto kLongBound = 60s;  // bounds a hang; never an expectation about speed

TEST(MainQueue, CallsRunOnTheServingThreadInOrder) {
  MainQueue queue;
  std::thread::id served;
  std::thread main([&] {
    served = std::this_thread::get_id();
    queue.run();
  });
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    auto r = queue.call(
        [&, i] {
          EXPECT_EQ(std::this_thread::get_id(), served);
          order.push_back(i);
          return LRESULT{i * 10};
        },
        kLongBound);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, i * 10);
  }
  queue.requestEnd();
  main.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(queue.endRequested());
  EXPECT_FALSE(queue.call([] { return LRESULT{1}; }, kLongBound).has_value());
}

TEST(MainQueue, EndRefusesCallsStillQueued) {
  MainQueue queue;
  std::atomic<bool> ran{false};
  // Nobody serves yet: the call waits queued until the end refuses it.
  auto pending = std::async(std::launch::async, [&] {
    return queue.call([&] { ran = true; return LRESULT{1}; }, kLongBound);
  });
  queue.requestEnd();
  queue.run();  // ends at once and refuses what is queued
  ASSERT_EQ(pending.wait_for(kLongBound), std::future_status::ready);
  EXPECT_FALSE(pending.get().has_value());
  EXPECT_FALSE(ran);
}

TEST(MainQueue, ACallNotBegunWithinItsBoundIsWithdrawn) {
  MainQueue queue;
  std::atomic<bool> ran{false};
  EXPECT_FALSE(queue.call([&] { ran = true; return LRESULT{1}; }, 0ms).has_value());
  std::thread main([&] { queue.run(); });
  EXPECT_EQ(queue.call([] { return LRESULT{7}; }, kLongBound).value_or(0), 7);
  queue.requestEnd();
  main.join();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qz::sesmond
