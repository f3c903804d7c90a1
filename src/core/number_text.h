// Numbers as error messages print them: the shortest text that reads back as the same value,
// and NaN and the infinities by name.
#pragma once

#include <string>

namespace tarnlight {

// "0.9" for 0.9f (not "0.899999976"), "-1", "1e+30", "NaN", "inf", "-inf".
std::string ShortFloatText(float value);

}  // namespace tarnlight
