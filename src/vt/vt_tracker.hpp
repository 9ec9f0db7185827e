#pragma once
// A session's screen model: every output chunk is fed in, and a phone that
// cannot catch up by replay is sent a snapshot of the visible screen.

#include <cstdint>
#include <memory>
#include <span>

#include "proto/messages.hpp"

namespace tovik::vt {

class VtTracker {
 public:
  // A blank screen of max(rows, 2) x max(cols, 2), no scrollback.
  VtTracker(std::uint16_t rows, std::uint16_t cols);
  ~VtTracker();
  VtTracker(const VtTracker&) = delete;
  VtTracker& operator=(const VtTracker&) = delete;

  // Output as the shell wrote it; escape sequences may be split across calls.
  void feed(std::span<const std::uint8_t> bytes);
  // Both grids become max(rows, 2) x max(cols, 2).
  void resize(std::uint16_t rows, std::uint16_t cols);
  // Gives back the screen's memory: the model becomes a blank 2 x 2 screen.
  // For a session that has ended, whose screen nobody can ask for again.
  void release();
  // Writes out blank rows it reads, so calls must not overlap, this one
  // included (the session's lock serialises them).
  proto::TerminalSnapshot snapshot() const;

 private:
  struct Model;
  std::unique_ptr<Model> model_;
};

}  // namespace tovik::vt
