// The companion's command line without a companion: parsing, setting
// values, the autostart entry and text made safe for a terminal.

#include <gtest/gtest.h>

#include "app/command_line.hpp"
#include "app/commands.hpp"

namespace tovik::app {
namespace {

common::Res<CommandLine> parse(std::vector<std::string_view> words) { return parse_command_line(words); }

TEST(CommandLine, CommandsTakeTheirOperands) {
  struct Case {
    std::vector<std::string_view> words;
    Verb verb;
    std::vector<std::string> operands;
    bool json;
  };
  const std::vector<Case> cases{
      {{}, Verb::Run, {}, false},
      {{"status", "--json"}, Verb::Status, {}, true},
      {{"--json", "devices"}, Verb::Devices, {}, true},
      {{"revoke", "Pixel 7"}, Verb::Revoke, {"Pixel 7"}, false},
      {{"end", "--", "-odd"}, Verb::End, {"-odd"}, false},
      {{"roots"}, Verb::Roots, {}, false},
      {{"roots", "add", "/srv/x"}, Verb::RootsAdd, {"/srv/x"}, false},
      {{"roots", "remove", "add"}, Verb::RootsRemove, {"add"}, false},
      {{"config", "show", "--json"}, Verb::ConfigShow, {}, true},
      {{"config", "set", "listen", "a,b"}, Verb::ConfigSet, {"listen", "a,b"}, false},
      {{"autostart", "off"}, Verb::Autostart, {"off"}, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.words);
    ASSERT_TRUE(parsed) << parsed.error().full();
    EXPECT_EQ(parsed->verb, c.verb);
    EXPECT_EQ(parsed->operands, c.operands);
    EXPECT_EQ(parsed->json, c.json);
  }
  EXPECT_EQ(control_request(Verb::RootsAdd), std::optional<std::string_view>("roots.add"));
  EXPECT_EQ(control_request(Verb::ConfigSet), std::nullopt);
}

TEST(CommandLine, UsageErrorsSayWhatIsWrong) {
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases{
      {{"-x"}, "unknown option '-x'"},
      {{"status", "--jsn"}, "unknown option '--jsn'"},
      {{"stat"}, "unknown command 'stat'"},
      {{"config"}, "unknown command 'config'"},
      {{"config", "get", "port"}, "unknown command 'config get'"},
      {{"end"}, "missing operand for 'end'"},
      {{"config", "set", "port"}, "missing operand for 'config set'"},
      {{"quit", "now"}, "unexpected operand 'now' for 'quit'"},
      {{"pair", "--json"}, "'pair' takes no --json"},
      {{"autostart", "yes"}, "autostart takes 'on' or 'off'"},
  };
  for (const auto& [words, message] : cases) {
    auto parsed = parse(words);
    ASSERT_FALSE(parsed) << message;
    EXPECT_EQ(parsed.error().full(), message);
  }
}

TEST(Settings, ValuesAreCheckedBeforeAnythingIsStored) {
  struct Case {
    std::string_view key, value;
    std::optional<std::string> stored;  // the description, or nothing when refused
  };
  const std::vector<Case> cases{
      {"port", "1", "port 1"},
      {"port", "65535", "port 65535"},
      {"port", "0", std::nullopt},
      {"port", "+80", std::nullopt},
      {"port", "", std::nullopt},
      {"max-sessions", "256", "max-sessions 256"},
      {"max-sessions", "257", std::nullopt},
      {"listen", "0.0.0.0", "listen 0.0.0.0"},
      {"listen", "::, pc.local.", "listen ::,pc.local."},
      {"listen", "pc-1.lan", "listen pc-1.lan"},
      {"listen", "pc-.lan", std::nullopt},
      {"listen", "a_b", std::nullopt},
      {"listen", "-", std::nullopt},
      {"listen", "host..lan", std::nullopt},
      {"listen", "a,", std::nullopt},
      {"verbose", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto change = parse_setting(c.key, c.value);
    EXPECT_EQ(static_cast<bool>(change), c.stored.has_value()) << c.key << "=" << c.value;
    if (change && c.stored) {
      EXPECT_EQ(change->description, *c.stored);
    }
  }
  store::CompanionConfig config;
  parse_setting("listen", "127.0.0.1,::1")->apply(config);
  EXPECT_EQ(config.listen_addrs, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(config.port, 47077);
}

TEST(Autostart, TheEntryQuotesThePathAsDesktopEntriesWant) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/usr/bin/tovik-companion", "Exec=/usr/bin/tovik-companion\n"},
      {"/opt/my apps/tovik", "Exec=\"/opt/my apps/tovik\"\n"},
      {"/opt/a$b\"c/t", "Exec=\"/opt/a\\\\$b\\\\\"c/t\"\n"},
      {"/opt/100%/t", "Exec=/opt/100%%/t\n"},
  };
  for (const auto& [path, exec] : cases) {
    auto entry = autostart_entry(path);
    ASSERT_TRUE(entry) << path;
    EXPECT_TRUE(entry->starts_with("[Desktop Entry]\nType=Application\n")) << *entry;
    EXPECT_NE(entry->find("\n" + exec), std::string::npos) << *entry;
  }
  EXPECT_FALSE(autostart_entry("/opt/a\nb"));
}

TEST(TerminalText, ControlCharactersNeverReachTheTerminal) {
  EXPECT_EQ(terminal_text("a\nb\n"), "a\nb\n");
  EXPECT_EQ(terminal_text("\x1b]0;x\x07 ok\r\n\xc2\x9b"), "\xEF\xBF\xBD]0;x\xEF\xBF\xBD ok\xEF\xBF\xBD\n\xEF\xBF\xBD");
  EXPECT_EQ(terminal_text("█▀▄ "), "█▀▄ ");
}

}  // namespace
}  // namespace tovik::app
