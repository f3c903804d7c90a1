// The header text of model files: a one-line JSON object without blanks, written member by
// member, and the field reader that takes values back out of it. The reader is deliberately
// simple (a value ends at the next comma or closing brace), so the writer refuses string values
// that would break it.
#pragma once

#include <cstdint>
#include <string>

#include "tarnlight/config.h"

namespace tarnlight {

// Builds {"key":value,...}: strings in double quotes, integers in decimal, reals with the
// default stream formatting (six significant digits, e.g. 0.05 or 1e-05).
class HeaderBuilder {
 public:
  // Throws IOError when the value holds a double quote, a comma or a closing brace.
  void AddString(const std::string& key, const std::string& value);
  void AddInt(const std::string& key, std::int64_t value);
  void AddReal(const std::string& key, double value);
  std::string Finish() const { return text_ + "}"; }

 private:
  void AddRaw(const std::string& key, const std::string& value);
  std::string text_;
};

// The members of a boosted model's header, taken from its configuration: the parameters with
// a header position in the parameter table, in that order.
std::string BoostedHeaderText(const Config& config);

// The text after "key": up to the next comma or closing brace (or the end); "" when absent.
std::string HeaderField(const std::string& header, const std::string& key);
// A string member: the field with its enclosing double quotes removed.
std::string HeaderString(const std::string& header, const std::string& key);
// An integer member: 0 when absent; otherwise the field converted as the parameter parser does.
// A field that is not a 32-bit integer throws IOError naming the key and the value.
int HeaderInt(const std::string& header, const std::string& key);

// A default Config with the boosted-header members taken from the header (an absent number
// gives 0, an absent string ""). Throws IOError for a number that does not convert and for a
// real that is not finite.
Config ConfigFromBoostedHeader(const std::string& header);

}  // namespace tarnlight
