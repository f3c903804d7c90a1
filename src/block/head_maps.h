// Head maps of token self-attention: the mean attention map of every head over all rows (a
// 64-chunk reduction, so it is identical for any thread count) and the gradient of the
// head-diversity penalty with respect to those maps.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnlight {

// head_map[h][q][k] = mean over the n rows of self_attn[i][h][q][k] (layout [i][h][q][k]).
// Runs on one thread when n * H * T * T <= 65535.
void CollectHeadMaps(const std::vector<float>& self_attn, std::int32_t n, int num_heads,
                     int num_tokens, std::vector<double>& head_map);

// Fills grad (H * T * T doubles, [h][q][k]) with the gradient of the diversity penalty
// lambda_div * sum over head pairs i < j of cos(A_i, A_j)^2: for every ordered pair (i, j),
// grad_i += 2 lambda_div cos_ij * d cos_ij / d A_i. Heads whose map norm is below 1e-12 neither
// receive nor contribute any gradient.
void DiversityGradient(const std::vector<double>& head_map, int num_heads, int num_tokens,
                       double lambda_div, std::vector<double>& grad);

// Looks for two heads whose mean maps, centred on the uniform map 1/T, point the same way:
// for pairs i < j in order, both centred maps with squared norm above 1e-4 and cosine above
// 0.99. Returns true and the first such pair in *first, *second.
bool FindNearIdenticalHeads(const std::vector<double>& head_map, int num_heads, int num_tokens,
                            int* first, int* second);

}  // namespace tarnlight
