// Data-parallel training between processes: each process holds a share of the training rows,
// binned with the same bin mappers (build every share with Dataset::BuildLike from one reference
// dataset), and every process ends with the same model.
#pragma once

#include <string>

#include "tarnlight/booster.h"

namespace tarnlight {

// Trains `booster` on its training dataset as rank `rank` of `size` processes that meet over
// TCP: rank 0 listens on root_host:root_port, the others connect to it. Every process calls
// this with the same parameters. Each wait on a peer (connecting, every exchange) is bounded by
// timeout_seconds. ConfigError for a configuration that cannot train data-parallel; TrainError
// naming the peer when one cannot be reached, closes its connection (its process died) or stays
// silent past the timeout, and then the booster keeps its previous model. Rank 0 may pass a
// socket already listening on root_port as listener_fd (taken over and closed by the call), so
// that the port stays its own from the moment it was chosen.
void TrainOverTcp(Booster& booster, int rank, int size, const std::string& root_host, int root_port,
                  double timeout_seconds, int listener_fd = -1);

}  // namespace tarnlight
