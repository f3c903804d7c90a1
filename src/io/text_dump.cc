// The text dump of a model: a short summary for people (block count, output count and each
// block's token, head and gate-leaf counts). Nothing reads it back.
#include <cstdio>
#include <string>

#include "io/serializer.h"
#include "tarnlight/errors.h"

namespace tarnlight {

void Serializer::SaveText(const Model& model, const std::string& path) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) throw IOError("Cannot open file: " + path);
  std::fprintf(out, "Tarnlight model dump\n");
  std::fprintf(out, "Blocks: %zu\n", model.blocks.size());
  std::fprintf(out, "C: %d\n", model.num_outputs);
  for (const AttentiveBlock& block : model.blocks) {
    std::fprintf(out, "Block P=%d H=%d gate_leaves=%d\n", block.num_tokens, block.num_heads,
                 block.gate_leaves);
  }
  std::fclose(out);
}

}  // namespace tarnlight
