// The shortest round-tripping text of a float, for messages that quote a user's value.
#include "core/number_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarnlight {

std::string ShortFloatText(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[32];
  // Nine significant digits always read back exactly; fewer usually do.
  for (int digits = 1; digits <= 9; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) break;
  }
  return text;
}

}  // namespace tarnlight
