// Writing and reading the header text of model files.
#include "io/model_header.h"

#include <locale>
#include <sstream>
#include <string>

#include "tarnlight/errors.h"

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
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os << value;
  AddRaw(key, os.str());
}

std::string BoostedHeaderText(const Config& config) {
  HeaderBuilder header;
  header.AddString("objective", config.objective);
  header.AddInt("num_class", config.num_class);
  header.AddInt("tier", config.tier);
  header.AddInt("num_tokens", config.num_tokens);
  header.AddInt("num_heads", config.num_heads);
  header.AddInt("d_attn", config.d_attn);
  header.AddString("attention_mode", config.attention_mode);
  header.AddReal("eta_attn", config.eta_attn);
  header.AddReal("learning_rate", config.learning_rate);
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

int HeaderInt(const std::string& header, const std::string& key) {
  if (header.find("\"" + key + "\":") == std::string::npos) return 0;
  return std::stoi(HeaderField(header, key));
}

double HeaderReal(const std::string& header, const std::string& key) {
  if (header.find("\"" + key + "\":") == std::string::npos) return 0.0;
  return std::stod(HeaderField(header, key));
}

Config ConfigFromBoostedHeader(const std::string& header) {
  Config config;
  config.objective = HeaderString(header, "objective");
  config.num_class = HeaderInt(header, "num_class");
  config.tier = HeaderInt(header, "tier");
  config.num_tokens = HeaderInt(header, "num_tokens");
  config.num_heads = HeaderInt(header, "num_heads");
  config.d_attn = HeaderInt(header, "d_attn");
  config.attention_mode = HeaderString(header, "attention_mode");
  config.eta_attn = HeaderReal(header, "eta_attn");
  config.learning_rate = HeaderReal(header, "learning_rate");
  return config;
}

}  // namespace tarnlight
