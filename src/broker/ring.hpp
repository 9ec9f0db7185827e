#pragma once
// A session's retained output: numbered chunks, oldest first, kept for
// clients that reconnect. Numbers are consecutive and never restart; the
// first chunk of a session is 1.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "pty/output_reader.hpp"

namespace tovik::broker {

// One output chunk with its number in the session's stream.
struct NumberedChunk {
  std::uint64_t seq = 0;
  pty::Chunk bytes;
  friend bool operator==(const NumberedChunk&, const NumberedChunk&) = default;
};

class ReplayRing {
 public:
  explicit ReplayRing(std::size_t capacity) : capacity_(capacity) {}

  // Appends a chunk and returns its number.
  std::uint64_t push(pty::Chunk bytes);
  // Drops the oldest chunks while more than `capacity` bytes are held, but
  // never the newest one. True when anything was dropped.
  bool evict_to_capacity();
  // Drops the oldest chunk and returns its length; nothing when empty.
  std::optional<std::size_t> pop_oldest();
  // Empties the ring and returns the bytes it held; numbering goes on.
  std::size_t clear();

  // Copies of the chunks numbered above `seq`, in order.
  std::vector<NumberedChunk> chunks_after(std::uint64_t seq) const;
  const NumberedChunk& newest() const { return chunks_.back(); }

  std::size_t bytes() const { return bytes_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return chunks_.size(); }
  bool empty() const { return chunks_.empty(); }
  // Number the next chunk will get.
  std::uint64_t next_seq() const { return next_seq_; }
  // Number of the oldest chunk held, or next_seq() when empty.
  std::uint64_t first_seq() const { return first_seq_; }

 private:
  std::deque<NumberedChunk> chunks_;
  std::size_t bytes_ = 0;
  std::size_t capacity_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t first_seq_ = 1;
};

}  // namespace tovik::broker
