// Writing and reading the header text of model files. Which configuration keys a boosted
// model's header holds, and in which order, is the parameter table's header column.
#include "io/model_header.h"

#include <charconv>
#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include "tarnlight/errors.h"
#include "tarnlight/parameters.h"

namespace tarnlight {

void HeaderBuilder::AddRaw(const std::string& key, const std::string& value) {
  text_ += text_.empty() ? "{" : ",";
  text_ += "\"" + key + "\":" + value;
}

void HeaderBuilder::AddString(const std::string& key, const std::string& value) {
  // The reader ends a value at the first comma or closing brace and cannot tell an embedded
  // double quote from the closing one, so such values would come back altered.
  if (value.find_first_of("\",}") != std::string::npos) {
    throw IOError("Cannot save model: the " + key + " value '" + value +
                  "' contains a double quote, a comma or a closing brace");
  }
  AddRaw(key, "\"" + value + "\"");
}

void HeaderBuilder::AddInt(const std::string& key, std::int64_t value) {
  AddRaw(key, std::to_string(value));
}

void HeaderBuilder::AddReal(const std::string& key, double value) {
  // The shortest text that reads back as the same double: prediction scales every block by the
  // header's learning rate and attention step, so a rounded value would change the loaded
  // model's scores. Values with six or fewer significant digits print as they always have.
  char text[32];
  const std::to_chars_result end = std::to_chars(text, text + sizeof(text), value);
  AddRaw(key, std::string(text, end.ptr));
}

std::string BoostedHeaderText(const Config& config) {
  HeaderBuilder header;
  for (const ParamSpec* spec : HeaderParameters()) {
    std::visit(
        [&](auto member) {
          const auto& value = config.*member;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            header.AddString(spec->name, value);
          } else if constexpr (std::is_same_v<T, double>) {
            header.AddReal(spec->name, value);
          } else {
            header.AddInt(spec->name, static_cast<std::int64_t>(value));
          }
        },
        spec->field);
  }
  return header.Finish();
}

std::string HeaderField(const std::string& header, const std::string& key) {
  const std::string needle = "\"" + key + "\":";
  const std::size_t at = header.find(needle);
  if (at == std::string::npos) return "";
  const std::size_t begin = at + needle.size();
  const std::size_t end = header.find_first_of(",}", begin);
  return header.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string HeaderString(const std::string& header, const std::string& key) {
  const std::string value = HeaderField(header, key);
  if (value.empty() || value[0] != '"') return value;
  return value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
}

namespace {

bool HasField(const std::string& header, const std::string& key) {
  return header.find("\"" + key + "\":") != std::string::npos;
}

// Runs a parameter conversion on a header value; its error becomes a model file error.
template <typename Convert>
auto ConvertHeaderValue(Convert convert) {
  try {
    return convert();
  } catch (const ConfigError& e) {
    throw IOError(std::string("Model header: ") + e.what());
  }
}

}  // namespace

int HeaderInt(const std::string& header, const std::string& key) {
  if (!HasField(header, key)) return 0;
  return ConvertHeaderValue([&] { return ParseIntParameter(key, HeaderField(header, key)); });
}

Config ConfigFromBoostedHeader(const std::string& header) {
  Config config;
  for (const ParamSpec* spec : HeaderParameters()) {
    if (spec->type == ParamType::kString) {
      SetParameter(config, *spec, spec->name, HeaderString(header, spec->name));
    } else {
      // An absent number reads as 0, not as the parameter's default.
      const std::string text = HasField(header, spec->name) ? HeaderField(header, spec->name) : "0";
      ConvertHeaderValue([&] { SetParameter(config, *spec, spec->name, text); });
      // Prediction scales every block by the header's reals (learning_rate, eta_attn), so a
      // non-finite one would turn every prediction into NaN or infinity.
      const auto* real = std::get_if<double Config::*>(&spec->field);
      if (real != nullptr && !std::isfinite(config.**real)) {
        throw IOError("Model header: " + spec->name + " is not finite ('" + text + "')");
      }
    }
  }
  return config;
}

}  // namespace tarnlight
