#pragma once
// The user interface for a machine without a display: the menu is printed,
// standard input lines stand for clicks and dialog answers.
//
// One reader thread takes every input line. A line that arrives while a
// dialog waits answers it; otherwise it is a command. After a click the
// reader waits until the click has been handled or has opened a dialog, so
// a scripted "quit" followed by "y" answers the question "quit" asks.

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local_ui/ui.hpp"
#include "common/result.hpp"

namespace tovik::local_ui {

// One item per line; submenu items two spaces further in; "-----" for a
// separator; "[x] " or "[ ] " before a check item; "  [id]" after an enabled item.
std::string format_console_menu(const Menu& menu);

// What the console's folder picker makes of a typed path: a leading "~" is
// `home`; the result is the canonical folder, or the line to show instead
// when it does not exist or is not a folder.
common::Result<std::filesystem::path, std::string> resolve_typed_folder(
    std::string_view typed, const std::optional<std::filesystem::path>& home);

// The reader starts once the loop has nothing queued (or with the first dialog) and
// stops at the end of `in`. `in` must outlive the backend unless it is
// std::cin, whose reader is left to end with the process.
std::unique_ptr<UiBackend> make_console_backend(std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace tovik::local_ui
