// Attention kernels of the in-context network, one head at a time. A group is a set of rows
// whose first `num_context` rows are context: a context row attends to the context rows, a
// later row to the context rows followed by itself. Feature, sample and row attention are all
// groups that differ only in where their vectors sit.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnlight {
namespace icl {

// One group and one head. q, k and v point at row 0's first column of the head; row i's
// vector starts `stride` floats after row i - 1's.
struct AttentionGroup {
  const float* q = nullptr;
  const float* k = nullptr;
  const float* v = nullptr;
  std::int64_t stride = 0;
  std::int32_t num_rows = 0;
  std::int32_t num_context = 0;
  std::int32_t head_dim = 0;
  float scale = 1.0f;
};

// Leading dimension of a transposed block of n keys ([head width][pitch]): n rounded up to 16
// floats, plus 16, so that successive rows of the block never sit a multiple of 4 KiB apart
// (which would map them all to one set of the L1 cache).
inline std::int64_t KeyPitch(std::int64_t n) { return (n + 15) / 16 * 16 + 16; }

// Per-thread buffers of the group kernels; they grow to the largest group seen and stay.
struct AttentionScratch {
  std::vector<float> keys_t;       // [head_dim][KeyPitch(num_context)]: keys, transposed
  std::vector<float> values_t;     // [head_dim][KeyPitch(num_context)]: values, transposed
  std::vector<float> keys_rows;    // [num_context][head_dim]: the head's keys, contiguous
  std::vector<float> values_rows;  // [num_context][head_dim]: the head's values, contiguous
  std::vector<float> dkeys_rows;    // [num_context][head_dim]: key gradients
  std::vector<float> dvalues_rows;  // [num_context][head_dim]: value gradients
  std::vector<float> scores;
  std::vector<float> probs;
  std::vector<float> dprobs;
  std::vector<float> query_block;  // scaled queries and output gradients of a query block
};

// The calling thread's scratch.
AttentionScratch& ThreadAttentionScratch();

// Writes every row's attention output (head_dim floats at out + i * stride).
void AttendGroup(const AttentionGroup& g, float* out, AttentionScratch* scratch);

// Recomputes the probabilities from q and k and writes the gradients of every row's query, key
// and value (all at the group's stride) given the output gradient dout. Each key's gradient is
// accumulated over the querying rows in row order.
void AttendGroupBackward(const AttentionGroup& g, const float* dout, float* dq, float* dk,
                         float* dv, AttentionScratch* scratch);

// One query against `num_keys` keys and values at k + j * stride, then optionally its own key
// and value (own_k non-null) as the last entry. Writes the scores, the probabilities
// (num_keys, plus one for the own key) and the head_dim outputs. Bit-identical to the group
// kernel's arithmetic for the same query.
void AttendOne(const float* q, const float* k, const float* v, std::int64_t stride,
               std::int32_t num_keys, const float* own_k, const float* own_v, std::int32_t head_dim,
               float scale, float* scores, float* probs, float* out);

}  // namespace icl
}  // namespace tarnlight
