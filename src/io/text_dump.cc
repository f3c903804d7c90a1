// The text dump of a model: a short summary for people (block count, output count and each
// block's token, head and gate-leaf counts). Nothing reads it back.
#include <cstdio>
#include <string>

#include "io/serializer.h"
#include "tarnlight/errors.h"

namespace tarnlight {

namespace {

// Writes the title, the block count and the output count, then one line per block.
void WriteSummary(const std::string& path, std::int32_t num_outputs,
                  const std::vector<AttentiveBlock>& blocks) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) throw IOError("Cannot open file: " + path);
  std::fprintf(out, "Tarnlight model dump\n");
  std::fprintf(out, "Blocks: %zu\n", blocks.size());
  std::fprintf(out, "C: %d\n", num_outputs);
  for (const AttentiveBlock& block : blocks) {
    std::fprintf(out, "Block P=%d H=%d gate_leaves=%d\n", block.num_tokens, block.num_heads,
                 block.gate_leaves);
  }
  std::fclose(out);
}

}  // namespace

void Serializer::SaveText(const Model& model, const std::string& path) {
  WriteSummary(path, model.num_outputs, model.blocks);
}

// A tier-5 model has no blocks: its summary is the title and the counts.
void Serializer::SaveText(const Tier5Model& model, const std::string& path) {
  WriteSummary(path, model.num_outputs, {});
}

}  // namespace tarnlight
