// The waker reaches the channel it is attached to and nothing else, also
// while another thread detaches it.
#include "app/term/waker.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace tallmap::term {
namespace {

size_t drain(Channel<Event>& ch) {
  size_t n = 0;
  while (auto e = ch.try_recv()) {
    EXPECT_TRUE(std::holds_alternative<WakeEvent>(*e));
    n++;
  }
  return n;
}

TEST(Waker, WakesOnlyTheAttachedChannel) {
  Channel<Event> first, second;
  Waker w;
  w.wake();  // attached to nothing: dropped
  w.attach(&first);
  w.wake();
  w.wake();
  w.attach(&second);
  w.wake();
  w.attach(nullptr);
  w.wake();
  EXPECT_EQ(drain(first), 2u);
  EXPECT_EQ(drain(second), 1u);
}

TEST(Waker, DetachingWhileAnotherThreadWakesIsSafe) {
  Waker w;
  std::atomic<bool> done{false};
  std::thread waker([&] {
    while (!done.load()) w.wake();
  });
  for (int round = 0; round < 200; ++round) {
    auto ch = std::make_unique<Channel<Event>>();
    w.attach(ch.get());
    std::this_thread::yield();
    w.attach(nullptr);
    drain(*ch);
    ch.reset();  // gone: a wake after the detach must not reach it
  }
  done = true;
  waker.join();
}

}  // namespace
}  // namespace tallmap::term
