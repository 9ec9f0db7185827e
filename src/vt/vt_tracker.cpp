// The byte loop: the parser's output handed to the terminal; VtTracker's members.
#include "vt/vt_tracker.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "vt/controls.hpp"
#include "vt/dispatch.hpp"
#include "vt/parser.hpp"
#include "vt/print.hpp"
#include "vt/snapshot.hpp"
#include "vt/terminal.hpp"

// Our own screen model. It follows the behaviour of libvterm 0.1.4 (which the
// tests use as an oracle) cell for cell; each deliberate difference is noted
// next to its code by a comment that starts "Differs from libvterm".
namespace tovik::vt {

struct VtTracker::Model {
  Terminal term;
  Parser parser;

  Model(int r, int c) : term(r, c) {}

  // The parser's sink. Text and controls inline into Parser::feed; finished
  // sequences go through the tables in csi.cpp and escape.cpp.
  std::size_t text(const std::uint8_t* p, std::size_t n) { return print_text(term, p, n); }
  void end_text() { term.in_run = false; }
  void control(std::uint8_t c) { execute_control(term, c); }
  void escape(char intermediate, char final_byte) { dispatch_escape(term, intermediate, final_byte); }
  void csi(const Sequence& s) { dispatch_csi(term, s); }
};

VtTracker::VtTracker(std::uint16_t rows, std::uint16_t cols)
    : model_(std::make_unique<Model>(std::max<int>(rows, 2), std::max<int>(cols, 2))) {}

VtTracker::~VtTracker() = default;

void VtTracker::feed(std::span<const std::uint8_t> bytes) { model_->parser.feed(bytes.data(), bytes.size(), *model_); }

void VtTracker::release() { model_ = std::make_unique<Model>(2, 2); }

void VtTracker::resize(std::uint16_t rows, std::uint16_t cols) {
  model_->term.resize(std::max<int>(rows, 2), std::max<int>(cols, 2));
}

proto::TerminalSnapshot VtTracker::snapshot() const { return write_snapshot(model_->term); }

}  // namespace tovik::vt
