#pragma once
// Where the notices of an attachment go ("connection lost", "watching
// only", ...). The session's picture is never written over: while its
// output is on a terminal, the notice of the moment is the window title and
// every notice becomes a line on standard error once the terminal is
// restored; otherwise each is a line on standard error at once.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::cli {

class Notices {
 public:
  // What to write now: to standard output (the terminal) and to standard error.
  struct Writes {
    std::string terminal;
    std::string error;
  };

  // `title`: standard output is a terminal that shows the session. `raw`:
  // that terminal, or the one on standard error, does no output processing
  // while attached, so lines written at once need a carriage return.
  Notices(bool title, bool raw);

  // Saves the window title, to be restored by close().
  Writes open();
  // A notice: kept for later on a terminal, a line at once otherwise.
  Writes note(std::string_view text);
  // The state the title shows; nothing gives the title back to the session.
  // `again` writes it even when unchanged, as the session may have retitled
  // the window since.
  Writes status(std::optional<std::string_view> text, bool again = false);
  // Gives the title back as it was before open().
  Writes close();
  // What standard error gets once the terminal is restored: a line break
  // off the session's last line, then the notices kept, one per line.
  std::string after_restore() const;

 private:
  bool title_;
  bool raw_;
  bool opened_ = false;
  std::optional<std::string> shown_;
  std::vector<std::string> kept_;
  std::size_t left_out_ = 0;
};

}  // namespace tovik::cli
