#include "local_ui/ui.hpp"

#include "local_ui/prompt_router.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tovik::local_ui {

namespace asio = boost::asio;

namespace ui_text {

std::string revoke_text(std::string_view name) {
  return "Revoke access for “" + std::string(name) +
         "”?\n\nThe phone is disconnected immediately and must pair again to reconnect. Running sessions are "
         "not ended.";
}

std::string end_text(std::string_view title) {
  return "End the shell session “" + std::string(title) + "”?\n\nThe process tree is terminated.";
}

std::string pair_text(std::string_view device_name, std::string_view phrase, std::string_view device_key,
                      std::string_view pc_key) {
  std::string text = "“" + std::string(device_name) + "” wants to pair with this PC.\n\nVerification phrase:\n" +
                     std::string(phrase) + "\n\nOnly approve if the phone shows the same phrase.";
  if (!device_key.empty())
    text += "\n\nIts key:       " + std::string(device_key) + "\nThis PC's key: " + std::string(pc_key) +
            "\nWhen it paired by code, it must show these same two keys too.";
  return text;
}

std::string port_in_use_text(std::uint16_t port) {
  return "Cannot listen on port " + std::to_string(port) +
         " — it is already in use.\n\nAnother tovik-companion instance is probably already running. Check the "
         "system tray. This copy will now exit.";
}

}  // namespace ui_text

UiChoice choose_ui(std::optional<std::string_view> tovik_ui, std::optional<std::string_view> display,
                   std::optional<std::string_view> wayland_display) {
  if (tovik_ui == "console") return {UiKind::Console, "TOVIK_UI=console"};
  if (tovik_ui == "gtk") return {UiKind::Desktop, "TOVIK_UI=gtk"};
  std::string prefix;
  if (tovik_ui && !tovik_ui->empty()) prefix = "unknown TOVIK_UI value \"" + std::string(*tovik_ui) + "\", ";
  const auto set = [](std::optional<std::string_view> v) { return v && !v->empty(); };
  if (set(wayland_display)) return {UiKind::Desktop, prefix + "WAYLAND_DISPLAY set"};
  if (set(display)) return {UiKind::Desktop, prefix + "DISPLAY set"};
  return {UiKind::Console, prefix + "no display"};
}

void show_port_in_use(UiBackend& ui, std::uint16_t port) { ui.error(kAppTitle, ui_text::port_in_use_text(port)); }

namespace {

// One loop per channel rather than a select over both: neither can starve
// the other, and no received value is lost to a cancelled wait.
template <class T, class ToEvent>
asio::awaitable<void> forward(typename common::UnboundedQueue<T>::Receiver rx, EventProxy post, ToEvent to_event) {
  while (auto value = co_await rx.recv()) (void)post(to_event(std::move(*value)));
}

}  // namespace

asio::awaitable<void> forward_to_ui(common::UnboundedQueue<phone_server::PairingPrompt>::Receiver prompts,
                                    common::UnboundedQueue<phone_server::Nudge>::Receiver nudges, EventProxy post,
                                    std::shared_ptr<PromptRouter> router) {
  using namespace asio::experimental::awaitable_operators;
  EventProxy post_prompt = [post, router](UserEvent ev) {
    const auto* prompt = std::get_if<phone_server::PairingPrompt>(&ev);
    if (router && prompt && router->route(*prompt)) return true;
    return post(std::move(ev));
  };
  co_await (forward<phone_server::PairingPrompt>(std::move(prompts), post_prompt, [](phone_server::PairingPrompt p) { return UserEvent(std::move(p)); }) &&
            forward<phone_server::Nudge>(std::move(nudges), post, [](phone_server::Nudge) { return UserEvent(event::RefreshMenu{}); }));
}

}  // namespace tovik::local_ui
