// The parameter table built from TARNLIGHT_CONFIG_PARAMETERS, the value conversions and the
// range rules. The table checks itself when it is first built: a range text it cannot parse, a
// key used twice or a header position out of sequence throws std::logic_error, so a bad row
// fails every test that parses a parameter.
#include "tarnlight/parameters.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <stdexcept>
#include <type_traits>

#include "tarnlight/errors.h"

namespace tarnlight {

namespace {

// The tag is read off the declared type of the Config field, through FieldType in MakeSpec, so it
// follows a change of the field's type without further edits. The type column of the table macro
// never reaches MakeSpec.
template <typename T>
constexpr ParamType TypeOf() {
  if constexpr (std::is_same_v<T, int>) return ParamType::kInt;
  if constexpr (std::is_same_v<T, std::uint64_t>) return ParamType::kUInt64;
  if constexpr (std::is_same_v<T, double>) return ParamType::kDouble;
  if constexpr (std::is_same_v<T, std::string>) return ParamType::kString;
  if constexpr (std::is_same_v<T, bool>) return ParamType::kBool;
}

// The type of the field a member pointer names.
template <typename Member>
using FieldType = std::remove_reference_t<decltype(std::declval<Config&>().*Member{})>;

// A faulty row is a mistake in the program, hence std::logic_error; a faulty value from the user
// goes through BadValue and throws ConfigError instead.
[[noreturn]] void BadRow(const std::string& name, const std::string& problem) {
  throw std::logic_error("parameter table row " + name + ": " + problem);
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal and an
// empty one is harmless. ParseRange relies on this to test what remains without checking its size
// first.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Reads a number at the front of `text` and drops it; the row is bad when there is none.
double TakeNumber(std::string_view& text, const std::string& name) {
  // strtod needs a terminating null, which a string_view doesn't promise, so it runs on a copy.
  // The number of characters it consumed is then valid for the view as well.
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str()) BadRow(name, "no number in range '" + copy + "'");
  text.remove_prefix(static_cast<std::size_t>(end - copy.c_str()));
  return value;
}

// Parses "[tier N: ]rule[ note]" (see config.h).
ParamRange ParseRange(const std::string& name, ParamType type, std::string_view text) {
  // The text is consumed from the front, each step testing the prefix it is about to drop. For a
  // double, "tier 2: (0, 1]" sets tier 2, leaves "(0, 1]", and gives an open lower bound of 0, a
  // closed upper bound of 1 and the message text "in (0, 1]".
  ParamRange range;
  if (StartsWith(text, "tier ")) {
    text.remove_prefix(5);
    range.tier = static_cast<int>(TakeNumber(text, name));
    if (!StartsWith(text, ": ")) BadRow(name, "expected ': ' after the tier");
    text.remove_prefix(2);
  }
  // Saved after the tier is dropped but before the rule is consumed, so the message quotes the
  // whole rule with its note.
  range.text = std::string(text);
  if (type == ParamType::kString) {
    // 'a' or 'b' or ...
    while (true) {
      if (!StartsWith(text, "'")) BadRow(name, "string choices must be quoted");
      const std::size_t close = text.find('\'', 1);
      if (close == std::string_view::npos) BadRow(name, "unclosed quote");
      range.choices.emplace_back(text.substr(1, close - 1));
      text.remove_prefix(close + 1);
      // The one successful way out of the loop: the text must end right after a closing quote, so
      // string choices can't carry a note, and at least one choice has been stored.
      if (text.empty()) return range;
      if (!StartsWith(text, " or ")) BadRow(name, "choices must be separated by ' or '");
      text.remove_prefix(4);
    }
  }
  if (type == ParamType::kBool) BadRow(name, "booleans take no range");
  using Bound = ParamRange::Bound;
  if (StartsWith(text, "[") || StartsWith(text, "(")) {
    range.lower = text[0] == '[' ? Bound::kClosed : Bound::kOpen;
    text.remove_prefix(1);
    range.lower_value = TakeNumber(text, name);
    if (!StartsWith(text, ", ")) BadRow(name, "expected ', ' in the interval");
    text.remove_prefix(2);
    range.upper_value = TakeNumber(text, name);
    if (!StartsWith(text, "]") && !StartsWith(text, ")")) BadRow(name, "unclosed interval");
    range.upper = text[0] == ']' ? Bound::kClosed : Bound::kOpen;
    text.remove_prefix(1);
    // CheckRange puts this text after "must be ", so an interval needs the word "in", while ">= 0"
    // already reads correctly.
    range.text = "in " + range.text;
  } else if (StartsWith(text, ">= ") || StartsWith(text, "> ")) {
    // The second character tells ">= " from "> ", and so also decides whether three or two
    // characters are dropped. The upper bound keeps its initial state in this branch.
    range.lower = text[1] == '=' ? Bound::kClosed : Bound::kOpen;
    text.remove_prefix(range.lower == Bound::kClosed ? 3 : 2);
    range.lower_value = TakeNumber(text, name);
  } else {
    BadRow(name, "range must start with '[', '(', '>= ' or '> '");
  }
  if (!text.empty()) {
    if (!StartsWith(text, " ")) BadRow(name, "a note must follow the rule after a blank");
    // Only a note that is exactly "(finite)" affects checking, as in "> 0 (finite)"; other wording
    // appears in the message and nothing more.
    range.finite = text.substr(1) == "(finite)";
  }
  return range;
}

// The terminating null is treated as one more separator, so the last word is stored before
// returning. Repeated blanks produce no empty alias, and "" gives an empty list.
std::vector<std::string> SplitAliases(const char* aliases) {
  std::vector<std::string> out;
  std::string word;
  for (const char* p = aliases;; ++p) {
    if (*p == ' ' || *p == '\0') {
      if (!word.empty()) out.push_back(word);
      word.clear();
      if (*p == '\0') return out;
    } else {
      word += *p;
    }
  }
}

ParamSpec MakeSpec(const char* name, ParamField field, const char* aliases, const char* range,
                   int header, const char* description) {
  ParamSpec spec;
  spec.name = name;
  spec.aliases = SplitAliases(aliases);
  spec.field = field;
  // The variant holds a member pointer; visiting it recovers the field's C++ type. This must come
  // before ParseRange, which chooses its grammar by spec.type.
  spec.type = std::visit([](auto member) { return TypeOf<FieldType<decltype(member)>>(); }, field);
  spec.range_text = range;
  spec.has_range = !spec.range_text.empty();
  if (spec.has_range) spec.range = ParseRange(spec.name, spec.type, spec.range_text);
  spec.header_position = header;
  // Position 0 means the parameter is not stored in the model header, so the type restriction
  // applies to the other positions alone.
  if (header != 0 && spec.type != ParamType::kInt && spec.type != ParamType::kDouble &&
      spec.type != ParamType::kString) {
    BadRow(spec.name, "the model header stores only int, double and string fields");
  }
  spec.description = description;
  return spec;
}

std::vector<ParamSpec> BuildTable() {
// Each table row expands to one MakeSpec call followed by a comma, which makes the whole table an
// initializer list. The row's type and default value are dropped here.
#define TARNLIGHT_PARAM_SPEC(type, name, default_value, aliases, range, header, description) \
  MakeSpec(#name, &Config::name, aliases, range, header, description),
  std::vector<ParamSpec> table = {TARNLIGHT_CONFIG_PARAMETERS(TARNLIGHT_PARAM_SPEC)};
#undef TARNLIGHT_PARAM_SPEC
  return table;
}

// Names and aliases share one key space, so an alias that equals another parameter's name is
// rejected too. The stored pointers stay valid because the table is a static vector that is never
// changed after it is built. std::less<> lets FindParameter search with a string_view without
// making a string.
const std::map<std::string, const ParamSpec*, std::less<>>& KeyIndex() {
  static const std::map<std::string, const ParamSpec*, std::less<>> index = [] {
    std::map<std::string, const ParamSpec*, std::less<>> keys;
    for (const ParamSpec& spec : ParameterTable()) {
      if (!keys.emplace(spec.name, &spec).second) BadRow(spec.name, "key used twice");
      for (const std::string& alias : spec.aliases) {
        if (!keys.emplace(alias, &spec).second) BadRow(spec.name, "alias " + alias + " used twice");
      }
    }
    return keys;
  }();
  return index;
}

std::string Trimmed(const std::string& text) {
  // isspace is undefined for negative arguments other than EOF, so a plain char must pass through
  // unsigned char first.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::size_t begin = 0, end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

[[noreturn]] void BadValue(const std::string& key, const std::string& text, const char* problem) {
  throw ConfigError(key + ": '" + text + "' " + problem);
}

// An optional sign followed by one or more decimal digits, nothing else.
bool IsDecimalInteger(const std::string& text) {
  // Index of the first expected digit: 1 after a sign, otherwise 0. The size test below then
  // refuses both an empty text and a lone sign.
  const std::size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  return text.size() > digits &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::uint64_t ParseUInt64(const std::string& key, const std::string& text) {
  const std::string t = Trimmed(text);
  if (!IsDecimalInteger(t)) BadValue(key, text, "is not an integer");
  // strtoull accepts a minus sign and wraps the result, turning "-1" into 18446744073709551615.
  // The sign is therefore skipped and a nonzero negative refused, while "-0" gives 0.
  const bool negative = t[0] == '-';
  // strtoull sets errno on overflow but doesn't clear it on success, so an older ERANGE would
  // otherwise be mistaken for a failure of this call.
  errno = 0;
  const unsigned long long value = std::strtoull(t.c_str() + (negative ? 1 : 0), nullptr, 10);
  if (errno == ERANGE || (negative && value != 0)) {
    BadValue(key, text, "is out of range for an unsigned 64-bit integer");
  }
  return value;
}

char LowerChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool ParseBool(const std::string& key, const std::string& text) {
  std::string t = Trimmed(text);
  std::transform(t.begin(), t.end(), t.begin(), LowerChar);
  if (t == "true" || t == "1") return true;
  if (t == "false" || t == "0") return false;
  BadValue(key, text, "is not a boolean (use true/false or 1/0)");
}

// CheckRange sees only the stored value, not which key set it, so its message lists the name and
// all aliases, joined by slashes.
std::string MessageName(const ParamSpec& spec) {
  std::string name = spec.name;
  for (const std::string& alias : spec.aliases) name += "/" + alias;
  return name;
}

bool InRange(double value, const ParamRange& range) {
  using Bound = ParamRange::Bound;
  if (range.lower == Bound::kClosed && value < range.lower_value) return false;
  if (range.lower == Bound::kOpen && value <= range.lower_value) return false;
  if (range.upper == Bound::kClosed && value > range.upper_value) return false;
  if (range.upper == Bound::kOpen && value >= range.upper_value) return false;
  return !range.finite || std::isfinite(value);
}

// Levenshtein distance kept in a single row. Before pass i, row[j] is the distance from the first
// i - 1 characters of a to the first j of b; the pass overwrites it from left to right. For "ab"
// and "b" the row goes from 0, 1 to 1, 1 and then 2, 1, so the distance is 1.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the diagonal neighbour of the next column, so it must be saved before
      // being overwritten.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

const char* ParamTypeName(ParamType type) {
  switch (type) {
    case ParamType::kInt:
      return "int";
    case ParamType::kUInt64:
      return "uint64";
    case ParamType::kDouble:
      return "double";
    case ParamType::kString:
      return "string";
    case ParamType::kBool:
      return "bool";
  }
  return "";
}

// Built on the first call and kept for the life of the program, so pointers to its rows can be
// handed out. If building throws, the static stays uninitialized and the next call tries again.
const std::vector<ParamSpec>& ParameterTable() {
  static const std::vector<ParamSpec> table = BuildTable();
  return table;
}

// Accepts a name or an alias, matched exactly: case counts and blanks are not trimmed. An unknown
// key gives null.
const ParamSpec* FindParameter(std::string_view key) {
  const auto& index = KeyIndex();
  const auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

const std::vector<const ParamSpec*>& HeaderParameters() {
  static const std::vector<const ParamSpec*> header = [] {
    std::vector<const ParamSpec*> specs;
    for (const ParamSpec& spec : ParameterTable()) {
      if (spec.header_position != 0) specs.push_back(&spec);
    }
    std::sort(specs.begin(), specs.end(), [](const ParamSpec* a, const ParamSpec* b) {
      return a->header_position < b->header_position;
    });
    // After sorting, entry i must hold position i + 1, which catches duplicates as well as gaps:
    // positions 1, 2, 2 fail at the third entry, where 3 is expected.
    for (std::size_t i = 0; i < specs.size(); ++i) {
      if (specs[i]->header_position != static_cast<int>(i + 1)) {
        BadRow(specs[i]->name, "header positions must run 1, 2, ... without gaps");
      }
    }
    return specs;
  }();
  return header;
}

int ParseIntParameter(const std::string& key, const std::string& text) {
  const std::string t = Trimmed(text);
  if (!IsDecimalInteger(t)) BadValue(key, text, "is not an integer");
  errno = 0;
  const long long value = std::strtoll(t.c_str(), nullptr, 10);
  // Two limits are checked: ERANGE covers texts too large for long long, and the comparisons cover
  // those that fit there but not in an int, such as "2147483648".
  if (errno == ERANGE || value < std::numeric_limits<int>::min() ||
      value > std::numeric_limits<int>::max()) {
    BadValue(key, text, "is out of range for a 32-bit integer");
  }
  return static_cast<int>(value);
}

double ParseDoubleParameter(const std::string& key, const std::string& text) {
  const std::string t = Trimmed(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(t.c_str(), &end);
  // For an empty text strtod stops at the start, which is also the end, so the emptiness test is
  // needed separately. A trailing remainder, as in "1.5x", is refused.
  if (t.empty() || end != t.c_str() + t.size()) BadValue(key, text, "is not a number");
  // Overflow is an error; underflow keeps the nearest representable value (0 or subnormal).
  if (errno == ERANGE && std::isinf(value)) BadValue(key, text, "is out of range for a double");
  return value;
}

// Converts and stores only; the range is left to CheckRange. A failed conversion throws before the
// assignment, so the field keeps its old value.
void SetParameter(Config& config, const ParamSpec& spec, const std::string& key,
                  const std::string& text) {
  std::visit(
      [&](auto member) {
        using T = FieldType<decltype(member)>;
        if constexpr (std::is_same_v<T, int>) {
          config.*member = ParseIntParameter(key, text);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          config.*member = ParseUInt64(key, text);
        } else if constexpr (std::is_same_v<T, double>) {
          config.*member = ParseDoubleParameter(key, text);
        } else if constexpr (std::is_same_v<T, bool>) {
          config.*member = ParseBool(key, text);
        } else {
          // Strings are stored as given, blanks included, unlike the other types, whose parsers
          // trim first.
          config.*member = text;
        }
      },
      spec.field);
}

// Tests the value now in the config, however it got there, and passes parameters without a range.
// Strings must equal one of the choices exactly; numbers are compared as doubles.
void CheckRange(const Config& config, const ParamSpec& spec) {
  if (!spec.has_range) return;
  const ParamRange& range = spec.range;
  const bool ok = std::visit(
      [&](auto member) {
        using T = FieldType<decltype(member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return std::find(range.choices.begin(), range.choices.end(), config.*member) !=
                 range.choices.end();
        } else {
          return InRange(static_cast<double>(config.*member), range);
        }
      },
      spec.field);
  if (!ok) throw ConfigError(MessageName(spec) + " must be " + range.text);
}

std::string ClosestParameterName(std::string_view key) {
  // Keys are lower case, so case differences count as no edit.
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(), LowerChar);
  std::string best;
  // One more than the largest distance accepted, because the comparison below is strict: a key of
  // 4 characters allows 2 edits, one of 12 allows 4. If nothing is that close, the result is
  // empty.
  std::size_t best_distance = std::max<std::size_t>(2, key.size() / 3) + 1;
  for (const ParamSpec& spec : ParameterTable()) {
    const auto consider = [&](const std::string& candidate) {
      const std::size_t distance = EditDistance(lower, candidate);
      // Being strict, this keeps the first candidate on a tie, so earlier table rows win, and a
      // name wins over its own aliases.
      if (distance < best_distance) {
        best_distance = distance;
        best = candidate;
      }
    };
    consider(spec.name);
    for (const std::string& alias : spec.aliases) consider(alias);
  }
  return best;
}

}  // namespace tarnlight
