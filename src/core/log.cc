// Logging: the threshold, the line writer and the replaceable sink.
#include "tarnlight/log.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tarnlight {

namespace {

const char* Prefix(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG:
      return "[TARNLIGHT DEBUG] ";
    case LogLevel::INFO:
      return "[TARNLIGHT INFO]  ";
    case LogLevel::WARN:
      return "[TARNLIGHT WARN]  ";
    case LogLevel::FATAL:
      return "[TARNLIGHT FATAL] ";
  }
  return "";
}

// The installed sink, null for standard error. Loggers copy the pointer under the mutex and call
// the sink outside it, so a sink that blocks (on Python's interpreter lock, say) never holds up
// SetLogSink or another thread's copy.
std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const LogSink>& SinkSlot() {
  static std::shared_ptr<const LogSink> sink;
  return sink;
}

std::shared_ptr<const LogSink> CurrentSink() {
  std::lock_guard<std::mutex> lock(SinkMutex());
  return SinkSlot();
}

}  // namespace

int& GlobalLogLevel() {
  static int threshold = static_cast<int>(LogLevel::INFO);
  return threshold;
}

void SetLogSink(LogSink sink) {
  auto installed = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lock(SinkMutex());
  SinkSlot() = std::move(installed);
}

void Log(LogLevel level, const char* format, ...) {
  if (static_cast<int>(level) < GlobalLogLevel()) return;
  const std::shared_ptr<const LogSink> sink = CurrentSink();
  va_list args;
  va_start(args, format);
  if (sink) {
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string message(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(message.data(), message.size() + 1, format, args);
    va_end(args);
    (*sink)(level, message);
    return;
  }
  std::fputs(Prefix(level), stderr);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace tarnlight
