// Log lines: prefixes, the threshold, and levels outside 0..3.
#include "tarnlight/log.h"

#include <gtest/gtest.h>

#include <string>

#include "tarnlight/errors.h"

namespace tarnlight {
namespace {

std::string Capture(LogLevel level, const char* text) {
  testing::internal::CaptureStderr();
  Log(level, "%s=%d", text, 5);
  return testing::internal::GetCapturedStderr();
}

TEST(LogTest, PrefixesAndThreshold) {
  const int saved = GlobalLogLevel();
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(Capture(LogLevel::DEBUG, "a"), "");
  EXPECT_EQ(Capture(LogLevel::INFO, "a"), "[TARNLIGHT INFO]  a=5\n");
  EXPECT_EQ(Capture(LogLevel::WARN, "b"), "[TARNLIGHT WARN]  b=5\n");
  EXPECT_EQ(Capture(LogLevel::FATAL, "c"), "[TARNLIGHT FATAL] c=5\n");
  EXPECT_EQ(Capture(static_cast<LogLevel>(7), "d"), "d=5\n");

  GlobalLogLevel() = 0;
  EXPECT_EQ(Capture(LogLevel::DEBUG, "e"), "[TARNLIGHT DEBUG] e=5\n");
  GlobalLogLevel() = 3;
  EXPECT_EQ(Capture(LogLevel::WARN, "f"), "");
  GlobalLogLevel() = saved;
}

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
