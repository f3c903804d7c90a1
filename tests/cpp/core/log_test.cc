// Log lines: prefixes, the threshold, levels outside 0..3, and the sink that replaces standard
// error (whole lines from concurrent threads, the threshold applied before it).
#include "tarnlight/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarnlight/errors.h"

namespace tarnlight {
namespace {

// Logs through a format string so that the arguments are exercised too: "a" comes out as "a=5".
// The result is empty if the threshold drops the line or a sink takes it.
std::string Capture(LogLevel level, const char* text) {
  testing::internal::CaptureStderr();
  Log(level, "%s=%d", text, 5);
  return testing::internal::GetCapturedStderr();
}

TEST(LogTest, PrefixesAndThreshold) {
  // The level is shared by the whole process, so it is put back at the end for the tests that
  // follow.
  const int saved = GlobalLogLevel();
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(Capture(LogLevel::DEBUG, "a"), "");
  EXPECT_EQ(Capture(LogLevel::INFO, "a"), "[TARNLIGHT INFO]  a=5\n");
  EXPECT_EQ(Capture(LogLevel::WARN, "b"), "[TARNLIGHT WARN]  b=5\n");
  EXPECT_EQ(Capture(LogLevel::FATAL, "c"), "[TARNLIGHT FATAL] c=5\n");
  // A level with no name gets no prefix, but 7 still passes the threshold.
  EXPECT_EQ(Capture(static_cast<LogLevel>(7), "d"), "d=5\n");

  GlobalLogLevel() = 0;
  EXPECT_EQ(Capture(LogLevel::DEBUG, "e"), "[TARNLIGHT DEBUG] e=5\n");
  GlobalLogLevel() = 3;
  EXPECT_EQ(Capture(LogLevel::WARN, "f"), "");
  GlobalLogLevel() = saved;
}

TEST(LogTest, SinkReceivesWholeLinesInsteadOfStandardError) {
  std::mutex mutex;
  std::vector<std::pair<LogLevel, std::string>> lines;
  // The sink refers to the local mutex and vector, so it must be removed before they go out of
  // scope.
  SetLogSink([&](LogLevel level, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(level, message);
  });
  // A message longer than any fixed buffer, a DEBUG line below the threshold, and lines from
  // several threads at once.
  const std::string long_text(5000, 'x');
  EXPECT_EQ(Capture(LogLevel::WARN, long_text.c_str()), "");
  EXPECT_EQ(Capture(LogLevel::DEBUG, "hidden"), "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Log(LogLevel::INFO, "thread %d line %d", t, i);
    });
  }
  // Joining first ensures that all the threads' lines reach the sink before it is removed.
  for (auto& thread : threads) thread.join();
  SetLogSink(nullptr);
  EXPECT_EQ(Capture(LogLevel::INFO, "back"), "[TARNLIGHT INFO]  back=5\n");

  // One long line plus 4 * 50 = 200 thread lines; "hidden" and "back" must not be among them.
  ASSERT_EQ(lines.size(), 1u + 4 * 50);
  EXPECT_EQ(lines[0], std::make_pair(LogLevel::WARN, long_text + "=5"));
  // The next line number expected from each thread. Threads may interleave, but each must count
  // from 0 upwards.
  std::vector<int> next(4, 0);
  for (std::size_t k = 1; k < lines.size(); ++k) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(lines[k].second.c_str(), "thread %d line %d", &t, &i), 2);
    EXPECT_EQ(i, next[t]++) << "each thread's lines arrive whole and in order";
  }
}

// Catching by the base class shows that each error type derives from std::runtime_error and keeps
// its text.
TEST(ErrorsTest, CaughtAsRuntimeErrorWithSameMessage) {
  auto message_of = [](auto thrower) {
    try {
      thrower();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("not thrown");
  };
  EXPECT_EQ(message_of([] { throw ConfigError("c"); }), "c");
  EXPECT_EQ(message_of([] { throw DataError(std::string("d")); }), "d");
  EXPECT_EQ(message_of([] { throw TrainError("t"); }), "t");
  EXPECT_EQ(message_of([] { throw IOError("i"); }), "i");
}

}  // namespace
}  // namespace tarnlight
