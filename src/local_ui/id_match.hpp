#pragma once
// How the console and the command line name a device or a session: its
// whole id, a prefix of it of at least kMinIdPrefix characters that no
// other id shares, or (devices) a name no other device has.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/uuid.hpp"
#include "local_ui/menu.hpp"

namespace tovik::local_ui {

inline constexpr std::size_t kMinIdPrefix = 4;

struct Named {
  common::Uuid id;
  std::string name;  // as stored; empty when names do not count
};

struct NoMatch {
  std::string message;     // one line saying why
  bool ambiguous = false;  // several match, as opposed to none
};

// The one candidate `text` names. `what` is "device" or "session".
common::Result<common::Uuid, NoMatch> match_named(const std::vector<Named>& candidates, std::string_view text,
                                                  std::string_view what);

// A console line "revoke:<prefix>" or "end:<prefix>" completed to the id of
// the one enabled menu item it names. Nothing when the line is not of that
// form or names no item; an error line when it names several.
common::Result<std::optional<std::string>, std::string> complete_menu_id(const Menu& menu, std::string_view line);

}  // namespace tovik::local_ui
