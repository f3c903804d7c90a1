// The parameter table at run time, public so that C++ callers and the bindings can list and set
// parameters by name: one ParamSpec per row of TARNLIGHT_CONFIG_PARAMETERS
// (config.h), with the range text parsed into a rule, and the operations every front shares:
// strict conversion of a value string with messages that name the key and the value, the
// range check behind Validate's simple rules, and the closest-key suggestion for unknown keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnlight/config.h"

namespace tarnlight {

enum class ParamType { kInt, kUInt64, kDouble, kString, kBool };

// "int", "uint64", "double", "string" or "bool".
const char* ParamTypeName(ParamType type);

// A range rule parsed from the table's range text (the grammar is in config.h).
struct ParamRange {
  enum class Bound { kNone, kClosed, kOpen };
  int tier = -1;  // the rule is checked only at this tier; -1: at every tier
  Bound lower = Bound::kNone;
  Bound upper = Bound::kNone;
  double lower_value = 0.0;
  double upper_value = 0.0;
  bool finite = false;               // infinities and NaN fail too
  std::vector<std::string> choices;  // the allowed values of a string field
  std::string text;                  // what follows "<key> must be ": "in [1, 16]", "> 0", ...
};

using ParamField = std::variant<int Config::*, std::uint64_t Config::*, double Config::*,
                                std::string Config::*, bool Config::*>;

struct ParamSpec {
  std::string name;
  std::vector<std::string> aliases;
  ParamType type;
  ParamField field;
  std::string range_text;  // as written in the table, with its tier prefix
  bool has_range = false;
  ParamRange range;
  int header_position = 0;  // 1-based position in the boosted model header; 0: not stored
  std::string description;
};

// Every parameter in table order.
const std::vector<ParamSpec>& ParameterTable();

// The parameter with this name or alias; nullptr when there is none.
const ParamSpec* FindParameter(std::string_view key);

// The parameters a boosted model header stores, in header order.
const std::vector<const ParamSpec*>& HeaderParameters();

// Converts `text` to the field's type and stores it. Numbers and booleans may carry blanks
// around them but nothing else; strings are stored verbatim. Throws ConfigError naming `key`
// and the value: "num_iterations: 'abc' is not an integer", "learning_rate: '1e999' is out of
// range for a double", "prev_score_token: 'yes' is not a boolean (use true/false or 1/0)".
void SetParameter(Config& config, const ParamSpec& spec, const std::string& key,
                  const std::string& text);

// The 32-bit integer in `text`, converted as SetParameter converts int fields.
int ParseIntParameter(const std::string& key, const std::string& text);
// The double in `text`, converted as SetParameter converts double fields.
double ParseDoubleParameter(const std::string& key, const std::string& text);

// Throws ConfigError "<key>[/<alias>...] must be <rule>" when the field breaks its range rule.
// Comparisons are plain floating-point ones, so NaN passes every rule that is not "(finite)".
// Does not look at the rule's tier; the caller decides when the rule applies.
void CheckRange(const Config& config, const ParamSpec& spec);

// The parameter name or alias nearest to `key` in edit distance, ignoring case (the first in
// table order on a tie), when within max(2, length of key / 3) edits; otherwise "".
std::string ClosestParameterName(std::string_view key);

}  // namespace tarnlight
