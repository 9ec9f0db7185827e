#include "local_ui/ui.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tovik::local_ui {
namespace {

namespace asio = boost::asio;

TEST(ForwardToUi, EveryNudgeAndPromptBecomesAnEventEvenWhenTheLoopIsGone) {
  for (const bool loop_alive : {true, false}) {
    SCOPED_TRACE(loop_alive);
    asio::io_context io;
    auto [prompt_tx, prompt_rx] = common::UnboundedQueue<phone_server::PairingPrompt>::create(io.get_executor());
    auto [nudge_tx, nudge_rx] = common::UnboundedQueue<phone_server::Nudge>::create(io.get_executor());
    const phone_server::PairingPrompt prompt{common::Uuid::new_v4(), "Pixel 8", "3F2A-09C1-77DE-B005"};
    std::vector<UserEvent> posted;
    bool finished = false;
    asio::co_spawn(io, forward_to_ui(std::move(prompt_rx), std::move(nudge_rx), [&](UserEvent ev) {
                     posted.push_back(std::move(ev));
                     return loop_alive;
                   }),
                   [&](std::exception_ptr) { finished = true; });
    ASSERT_TRUE(nudge_tx.send(phone_server::Nudge{}));
    ASSERT_TRUE(prompt_tx.send(prompt));
    ASSERT_TRUE(nudge_tx.send(phone_server::Nudge{}));
    {
      // Closing both channels ends the task; run() then returns.
      auto drop_prompts = std::move(prompt_tx);
      auto drop_nudges = std::move(nudge_tx);
    }
    io.run();
    EXPECT_TRUE(finished);
    ASSERT_EQ(posted.size(), 3u);
    std::size_t refreshes = 0;
    for (const auto& ev : posted) {
      if (std::holds_alternative<event::RefreshMenu>(ev)) ++refreshes;
      else if (auto* p = std::get_if<phone_server::PairingPrompt>(&ev)) {
        EXPECT_EQ(p->pending_id, prompt.pending_id);
        EXPECT_EQ(p->device_name, "Pixel 8");
        EXPECT_EQ(p->phrase, "3F2A-09C1-77DE-B005");
      } else ADD_FAILURE() << "unexpected event " << ev.index();
    }
    EXPECT_EQ(refreshes, 2u);
  }
}

TEST(ChooseUi, TovikUiDecidesElseAReachableDisplay) {
  using V = std::optional<std::string_view>;
  struct Case {
    V tovik_ui, display, wayland;
    UiKind kind;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"console", ":0", "wayland-0", UiKind::Console, "TOVIK_UI=console"},
      {"gtk", {}, {}, UiKind::Desktop, "TOVIK_UI=gtk"},
      {{}, ":0", {}, UiKind::Desktop, "DISPLAY set"},
      {{}, {}, "wayland-0", UiKind::Desktop, "WAYLAND_DISPLAY set"},
      {{}, {}, {}, UiKind::Console, "no display"},
      // Set but empty is no display, and no choice.
      {"", "", "", UiKind::Console, "no display"},
      {"Console", {}, {}, UiKind::Console, "unknown TOVIK_UI value \"Console\", no display"},
      {"qt", ":1", {}, UiKind::Desktop, "unknown TOVIK_UI value \"qt\", DISPLAY set"},
  };
  for (const auto& c : cases) {
    const auto choice = choose_ui(c.tovik_ui, c.display, c.wayland);
    EXPECT_EQ(choice.kind, c.kind) << c.reason;
    EXPECT_EQ(choice.reason, c.reason);
  }
}

}  // namespace
}  // namespace tovik::local_ui
