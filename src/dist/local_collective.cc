// LocalGroup / LocalCollective: a generation-counted meeting point under one mutex.
#include "dist/local_collective.h"

#include <chrono>
#include <string>
#include <utility>

#include "tarnlight/errors.h"

namespace tarnlight {

// Lets the threads of a group swap byte buffers in rounds: each fills its slot, the last to arrive
// publishes all slots as the result and wakes the rest. Gather and broadcast are each one such
// round, so all ranks must make the same sequence of calls.
LocalGroup::LocalGroup(int size, double timeout_seconds)
    : size_(size), timeout_seconds_(timeout_seconds), slots_(size), present_(size, false) {
  if (size < 1) throw ConfigError("a collective needs at least one rank");
}

std::vector<Bytes> LocalGroup::Exchange(int rank, Bytes bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  slots_[rank] = std::move(bytes);
  present_[rank] = true;
  const std::uint64_t generation = generation_;
  if (++arrived_ == size_) {
    // The last rank in publishes the round; the next round may refill slots_ at once.
    result_ = std::move(slots_);
    slots_.assign(size_, Bytes());
    present_.assign(size_, false);
    arrived_ = 0;
    ++generation_;
    changed_.notify_all();
    return result_;
  }
  const auto limit = std::chrono::duration<double>(timeout_seconds_);
  // Comparing with the generation saved on entry ignores spurious wakeups and still holds if
  // faster ranks have already begun refilling the next round.
  if (!changed_.wait_for(lock, limit, [&] { return generation_ != generation; })) {
    std::string missing;
    for (int r = 0; r < size_; ++r) {
      if (!present_[r]) missing += (missing.empty() ? "" : ", ") + std::to_string(r);
    }
    throw TrainError("collective: rank(s) " + missing + " did not arrive within " +
                     std::to_string(timeout_seconds_) + " s");
  }
  // Still this round's result: the next one cannot be published until this rank has handed in its
  // part for it.
  return result_;
}

std::vector<Bytes> LocalCollective::GatherToRoot(const Bytes& bytes) {
  std::vector<Bytes> all = group_->Exchange(rank_, bytes);
  if (rank_ != 0) all.clear();
  return all;
}

void LocalCollective::BroadcastFromRoot(Bytes* bytes) {
  std::vector<Bytes> all = group_->Exchange(rank_, rank_ == 0 ? *bytes : Bytes());
  if (rank_ != 0) *bytes = std::move(all[0]);
}

}  // namespace tarnlight
