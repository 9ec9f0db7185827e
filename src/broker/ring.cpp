#include "broker/ring.hpp"

namespace tovik::broker {

std::uint64_t ReplayRing::push(pty::Chunk bytes) {
  const std::uint64_t seq = next_seq_++;
  bytes_ += bytes.size();
  if (chunks_.empty()) first_seq_ = seq;
  chunks_.push_back(NumberedChunk{seq, std::move(bytes)});
  return seq;
}

bool ReplayRing::evict_to_capacity() {
  bool evicted = false;
  while (chunks_.size() >= 2 && bytes_ > capacity_) {
    pop_oldest();
    evicted = true;
  }
  return evicted;
}

std::optional<std::size_t> ReplayRing::pop_oldest() {
  if (chunks_.empty()) return std::nullopt;
  const std::size_t length = chunks_.front().bytes.size();
  const std::uint64_t seq = chunks_.front().seq;
  chunks_.pop_front();
  bytes_ -= length;
  first_seq_ = chunks_.empty() ? seq + 1 : chunks_.front().seq;
  return length;
}

std::size_t ReplayRing::clear() {
  const std::size_t held = bytes_;
  chunks_.clear();
  chunks_.shrink_to_fit();
  bytes_ = 0;
  first_seq_ = next_seq_;
  return held;
}

std::vector<NumberedChunk> ReplayRing::chunks_after(std::uint64_t seq) const {
  std::vector<NumberedChunk> out;
  if (chunks_.empty() || seq >= next_seq_ - 1) return out;
  const std::size_t skip = seq < first_seq_ ? 0 : static_cast<std::size_t>(seq - first_seq_ + 1);
  out.reserve(chunks_.size() - skip);
  for (auto it = chunks_.begin() + static_cast<std::ptrdiff_t>(skip); it != chunks_.end(); ++it) out.push_back(*it);
  return out;
}

}  // namespace tovik::broker
