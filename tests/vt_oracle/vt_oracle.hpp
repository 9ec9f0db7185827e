#pragma once
// libvterm 0.1.4 behind the tracker's interface, kept as the reference for
// our own screen model. Test, fuzz and benchmark code only.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "proto/messages.hpp"

namespace tovik::vt_oracle {

class VtOracle {
 public:
  VtOracle(std::uint16_t rows, std::uint16_t cols);
  ~VtOracle();
  VtOracle(const VtOracle&) = delete;
  VtOracle& operator=(const VtOracle&) = delete;

  void feed(std::span<const std::uint8_t> bytes);
  void resize(std::uint16_t rows, std::uint16_t cols);
  proto::TerminalSnapshot snapshot() const;

 private:
  struct Model;
  std::unique_ptr<Model> model_;
};

// Whether the stream reaches a place where our model knowingly differs from
// libvterm (marked "Differs from libvterm" in src/vt/), or where
// libvterm would crash or hang: then the two cannot be compared on it.
// Character widths are compared by feeding each character to both models.
bool known_difference(std::string_view stream);

}  // namespace tovik::vt_oracle
