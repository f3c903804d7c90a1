// Logging: the threshold and the line writer.
#include "tarnlight/log.h"

#include <cstdarg>
#include <cstdio>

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

}  // namespace

int& GlobalLogLevel() {
  static int threshold = static_cast<int>(LogLevel::INFO);
  return threshold;
}

void Log(LogLevel level, const char* format, ...) {
  if (static_cast<int>(level) < GlobalLogLevel()) return;
  std::fputs(Prefix(level), stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace tarnlight
