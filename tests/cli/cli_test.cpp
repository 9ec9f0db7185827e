// The parts of the desktop client that need no PC: the command line, PC
// addresses and pairing links, the paired-PC store, session names,
// listings, the detach keys and drawing a snapshot.

#include <gtest/gtest.h>

#include "vt/vt_tracker.hpp"
#include "support/temp_folder.hpp"
#include "tovik/args.hpp"
#include "tovik/attach.hpp"
#include "tovik/commands.hpp"
#include "tovik/notices.hpp"
#include "tovik/pc_store.hpp"
#include "tovik/screen.hpp"
#include "tovik/target.hpp"

namespace tovik::cli {
namespace {

using test_support::TempFolder;

common::Res<Invocation> parse(std::vector<std::string_view> args) { return parse_args(args); }

TEST(Args, CommandsOperandsAndOptions) {
  auto pair = parse({"pair", "pc.lan:5000", "AB12CD34", "--name=Laptop", "--json"});
  ASSERT_TRUE(pair) << pair.error().full();
  EXPECT_EQ(pair->command, CommandKind::Pair);
  EXPECT_EQ(pair->target, "pc.lan:5000");
  EXPECT_EQ(pair->code, "AB12CD34");
  EXPECT_EQ(pair->device_name, "Laptop");
  EXPECT_TRUE(pair->json);

  auto link = parse({"pair", "tovik://pair?host=a&port=1&token=t&pcid=p"});
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->code.empty());

  // Options before the command, values in the next word, "--" before an operand that looks like one.
  auto attach = parse({"--pc", "desk", "attach", "--takeover", "--", "-odd-label"});
  ASSERT_TRUE(attach) << attach.error().full();
  EXPECT_EQ(attach->pc, "desk");
  EXPECT_EQ(attach->session, "-odd-label");
  EXPECT_TRUE(attach->takeover);
  EXPECT_EQ(attach->idle, std::chrono::milliseconds(2000));
  auto idle = parse({"attach", "build", "--idle=0.25"});
  ASSERT_TRUE(idle) << idle.error().full();
  EXPECT_EQ(idle->idle, std::chrono::milliseconds(250));

  auto ls = parse({"list", "desk"});
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->command, CommandKind::List);
  EXPECT_EQ(ls->pc, "desk");

  auto create = parse({"new", "--shell", "bash", "--path", "/w", "--label", "a b"});
  ASSERT_TRUE(create);
  EXPECT_EQ(create->shell, "bash");
  EXPECT_EQ(create->path, "/w");
  EXPECT_EQ(create->label, "a b");

  // Help and version win over anything else, on every command.
  for (std::vector<std::string_view> words : {std::vector<std::string_view>{"--help"}, {"attach", "-h"},
                                              {"end", "--help", "x", "y", "z"}, {"folders", "--version"}}) {
    auto asked = parse(words);
    ASSERT_TRUE(asked) << words[0];
    EXPECT_TRUE(asked->help || asked->version);
  }
}

TEST(Args, UsageErrorsNameTheFault) {
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases{
      {{}, "no command given (see tovik --help)"},
      {{"launch"}, "unknown command 'launch' (see tovik --help)"},
      {{"pair", "host"}, "missing pairing code for 'tovik pair HOST[:PORT] CODE'"},
      {{"pair", "tovik://pair?x", "CODE"}, "a pairing link needs no code"},
      {{"attach"}, "missing operand for 'tovik attach' (see tovik attach --help)"},
      {{"end", "a", "b"}, "unexpected operand 'b' for 'tovik end'"},
      {{"ls", "--takeover"}, "unknown option '--takeover' for 'tovik ls'"},
      {{"new", "--label"}, "option '--label' needs a value"},
      {{"attach", "s", "--takeover=yes"}, "option '--takeover' takes no value"},
      {{"ls", "a", "--pc", "b"}, "two different PCs given"},
      {{"pcs", "rename", "a"}, "unknown 'tovik pcs' action 'rename' (see tovik pcs --help)"},
      {{"pcs", "set-address", "a"}, "'tovik pcs set-address' takes PC HOST[:PORT] (see tovik pcs --help)"},
      {{"pcs", "default"}, "'tovik pcs default' takes PC (see tovik pcs --help)"},
      {{"forget"}, "missing operand for 'tovik forget' (see tovik forget --help)"},
      {{"attach", "s", "--idle", "0"}, "option '--idle' takes seconds, more than 0 and at most 86400"},
      {{"attach", "s", "--idle=2s"}, "option '--idle' takes seconds, more than 0 and at most 86400"},
      {{"attach", "s", "--idle", "-1"}, "option '--idle' takes seconds, more than 0 and at most 86400"},
  };
  for (const auto& [words, message] : cases) {
    auto parsed = parse(words);
    ASSERT_FALSE(parsed) << message;
    EXPECT_EQ(parsed.error().full(), message);
  }
}

TEST(Target, Endpoints) {
  const std::vector<std::tuple<std::string, std::string, int>> good{
      {"pc.lan", "pc.lan", 47077},     {"10.0.0.2:5000", "10.0.0.2", 5000}, {"[fe80::1]:7", "fe80::1", 7},
      {"[::1]", "::1", 47077},         {"::1", "::1", 47077},
  };
  for (const auto& [text, host, port] : good) {
    auto parsed = parse_endpoint(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->host, host);
    EXPECT_EQ(parsed->port, port) << text;
  }
  EXPECT_EQ(parse_endpoint("[::1]:9")->text(), "[::1]:9");
  for (const char* bad : {"pc:0", "pc:65536", "pc:", ":80", "pc:12x", "[::1", "[::1]x", ""})
    EXPECT_FALSE(parse_endpoint(bad)) << bad;
}

TEST(Target, PairingLinks) {
  const std::string token = "AAECAwQFBgcICQoLDA0ODw";  // bytes 0..15
  auto link = parse_pairing_link(" tovik://pair?host=192.168.1.5&port=47077&token=" + token +
                                 "&pcid=00112233-4455-6677-8899-aabbccddeeff&name=B%C3%BCro%20PC\n");
  ASSERT_TRUE(link) << link.error().full();
  EXPECT_EQ(link->endpoint.host, "192.168.1.5");
  EXPECT_EQ(link->endpoint.port, 47077);
  ASSERT_EQ(link->token_bytes.size(), 16u);
  EXPECT_EQ(link->token_bytes[15], 15);
  EXPECT_EQ(link->pc_id.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(link->name, "B\xC3\xBCro PC");

  const std::string base = "tovik://pair?host=h&port=1&token=" + token + "&pcid=00112233-4455-6677-8899-aabbccddeeff";
  const std::vector<std::pair<std::string, std::string>> bad{
      {"https://pair?host=h", "it does not start with tovik://pair?"},
      {"tovik://pair?port=1&token=" + token + "&pcid=00112233-4455-6677-8899-aabbccddeeff", "no host"},
      {base + "&host=x", "'host' given twice"},
      {"tovik://pair?host=h&port=1&token=AAEC&pcid=00112233-4455-6677-8899-aabbccddeeff",
       "the token is not 16 bytes of URL-safe base64"},
      {"tovik://pair?host=h&port=1&token=" + token + "&pcid=nope", "pcid is not a UUID"},
      {base + "&name=%G1", "malformed %-escape"},
      {base + "&flag", "'flag' has no value"},
  };
  for (const auto& [text, why] : bad) {
    auto parsed = parse_pairing_link(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().full(), "invalid pairing link: " + why);
  }
}

PcRecord record(std::string name, std::string host, std::uint16_t port, std::uint8_t id_byte) {
  PcRecord r;
  common::Uuid::Bytes bytes{};
  bytes.fill(id_byte);
  r.pc_id = common::Uuid(bytes);
  r.name = std::move(name);
  r.host = std::move(host);
  r.port = port;
  r.pin = std::string(64, 'a');
  r.device_id = common::Uuid::new_v4();
  return r;
}

TEST(PcStore, KeepsPairingsOwnerOnlyAndPicksOne) {
  TempFolder tmp;
  test_support::ScopedUmask open_umask(0);
  PcStore store(tmp / "config" / "tovik-client");
  EXPECT_EQ(store.select(std::nullopt).error().full(), "not paired with any PC yet; run: tovik pair HOST CODE");

  auto key = client::DeviceKey::generate();
  ASSERT_TRUE(key);
  ASSERT_TRUE(store.save(record("Desk", "10.0.0.2", 47077, 0x11), *key));
  ASSERT_TRUE(store.save(record("Desk", "10.0.0.3", 47077, 0x22), *key));
  ASSERT_TRUE(store.save(record("Laptop", "10.0.0.4", 47078, 0x33), *key));
  EXPECT_EQ(test_support::mode_of(store.folder()), 0700u);
  EXPECT_EQ(test_support::mode_of(store.folder() / "pcs.json"), 0600u);
  EXPECT_EQ(test_support::mode_of(store.key_path(record("", "", 0, 0x33).pc_id)), 0600u);

  // Pairing the same PC again replaces it and makes it the most recent.
  auto renamed = record("Desk", "10.0.0.9", 47077, 0x11);
  ASSERT_TRUE(store.save(renamed, *key));
  auto all = store.load();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->back().host, "10.0.0.9");
  EXPECT_EQ(store.select(std::nullopt)->host, "10.0.0.9");

  EXPECT_EQ(store.select("laptop")->host, "10.0.0.4");
  EXPECT_EQ(store.select("10.0.0.4:47078")->name, "Laptop");
  EXPECT_EQ(store.select("22222222")->host, "10.0.0.3");
  EXPECT_EQ(store.select("desk").error().full(), "'desk' matches more than one paired PC; use its id");
  EXPECT_EQ(store.select("22").error().full(), "no paired PC matches '22'");  // too short for an id prefix

  auto loaded = store.key(*store.select("laptop"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->spki(), key->spki());

  // A key file others may read is refused, with the fix.
  const auto key_file = store.key_path(store.select("laptop")->pc_id);
  for (const auto mode : {std::filesystem::perms(0640), std::filesystem::perms(0604), std::filesystem::perms(0700)}) {
    std::filesystem::permissions(key_file, mode);
    auto refused = store.key(*store.select("laptop"));
    const bool open = (mode & std::filesystem::perms(077)) != std::filesystem::perms::none;
    ASSERT_EQ(!refused, open) << static_cast<unsigned>(mode);
    if (open) {
      EXPECT_NE(refused.error().full().find("are too open"), std::string::npos);
      EXPECT_TRUE(refused.error().full().ends_with("run: chmod 600 '" + key_file.string() + "'"));
    }
  }

  // The default is the PC paired or chosen last; forgetting it falls back to the newest pairing.
  const auto laptop = store.select("laptop")->pc_id;
  ASSERT_TRUE(store.set_default(laptop));
  EXPECT_EQ(store.select(std::nullopt)->name, "Laptop");
  auto moved = *store.select("laptop");
  moved.host = "10.0.0.5";
  ASSERT_TRUE(store.update(moved));
  EXPECT_EQ(store.select(std::nullopt)->host, "10.0.0.5");
  EXPECT_EQ(store.load()->size(), 3u);
  ASSERT_TRUE(store.forget(laptop));
  EXPECT_FALSE(std::filesystem::exists(store.key_path(laptop)));
  EXPECT_EQ(store.load()->size(), 2u);
  EXPECT_EQ(store.select(std::nullopt)->host, "10.0.0.9");
  EXPECT_EQ(store.select("laptop").error().full(), "no paired PC matches 'laptop'");

  test_support::write_file(store.folder() / "pcs.json", "{\"pcs\":[{\"pcId\":1}]}");
  EXPECT_FALSE(store.load());
}

TEST(Sessions, NamesResolveMostExactFirst) {
  const auto session = [](const char* id, std::optional<std::string> label, bool running = true) {
    proto::SessionSummary s;
    s.session_id = *common::Uuid::parse(id);
    s.label = std::move(label);
    s.state = running ? proto::SessionState::Running : proto::SessionState::Exited;
    return s;
  };
  const std::vector<proto::SessionSummary> sessions{
      session("d7aa1111-0000-4000-8000-000000000000", "build"),
      session("aaaa2222-0000-4000-8000-000000000000", "d"),           // a label that prefixes another id
      session("bbbb0000-0000-4000-8000-000000000000", "build"),       // a label used twice
      session("cccc0000-0000-4000-8000-000000000000", "old", false),  // reused after it exited
      session("cccc1111-0000-4000-8000-000000000000", "old"),
      session("eeee0000-0000-4000-8000-000000000000", "gone", false),
      session("eeee1111-0000-4000-8000-000000000000", "gone", false),
  };
  struct Case {
    const char* name;
    int found;  // index in `sessions`, or -1
    Exit code = Exit::Ok;
    std::string message = {};
  };
  const std::vector<Case> cases{
      {"d", 1},                                       // the label wins over the prefix of d7aa...
      {"d7", 0},                                      // a unique prefix
      {"AAAA2", 1},                                   // ids ignore case
      {" bbbb0000-0000-4000-8000-000000000000 ", 2},  // the whole id, blanks around it
      {"old", 4},                                     // of two, the running one
      {"cccc0", 3},                                   // a prefix still reaches the exited one
      {"build", -1, Exit::Usage, "'build' names 2 sessions; give more of an id:"},
      {"gone", -1, Exit::Usage, "'gone' names 2 sessions; give more of an id:"},
      {"cccc", -1, Exit::Usage, "'cccc' names 2 sessions; give more of an id:"},
      {"zz", -1, Exit::Refused, "no session matches 'zz' (see tovik ls)"},
      {"Build", -1, Exit::Refused, "no session matches 'Build' (see tovik ls)"},  // labels keep their case
      {" ", -1, Exit::Usage, "no session given"},
  };
  for (const auto& c : cases) {
    auto found = find_session(sessions, c.name);
    if (c.found >= 0) {
      ASSERT_TRUE(found) << c.name << ": " << found.error().message;
      EXPECT_EQ(found->session_id, sessions[static_cast<std::size_t>(c.found)].session_id) << c.name;
      continue;
    }
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error().code, c.code) << c.name;
    EXPECT_EQ(found.error().message, c.message) << c.name;
  }
  // An ambiguous name lists its candidates.
  EXPECT_EQ(find_session(sessions, "build").error().detail,
            "  d7aa1111-0000-4000-8000-000000000000  running  build\n"
            "  bbbb0000-0000-4000-8000-000000000000  running  build");
}

TEST(Listings, ColumnsAsWideAsTheirWidestCell) {
  // Widths count characters, not bytes; the last column is not padded.
  EXPECT_EQ(table({{"ID", "STATE", "LABEL"}, {"a", "running", "b\xC3\xBCro"}, {"abcd", "-", "x"}}),
            "ID    STATE    LABEL\n"
            "a     running  b\xC3\xBCro\n"
            "abcd  -        x\n");
}

TEST(Listings, FolderPathsSplitIntoParentAndName) {
  const std::vector<std::tuple<std::string, std::string, std::string>> good{
      {"/home/me/new", "/home/me", "new"}, {"/home/me/new//", "/home/me", "new"}, {"/top", "/", "top"}};
  for (const auto& [path, parent, name] : good) {
    auto split = split_folder_path(path);
    ASSERT_TRUE(split) << path;
    EXPECT_EQ(split->first, parent) << path;
    EXPECT_EQ(split->second, name) << path;
  }
  for (const char* bad : {"new", "/", "", "/home/..", "/home/."}) {
    auto split = split_folder_path(bad);
    ASSERT_FALSE(split) << bad;
    EXPECT_EQ(split.error().code, Exit::Usage) << bad;
  }
}

TEST(DetachKeys, TildeAtTheStartOfALine) {
  struct Case {
    std::vector<std::string> chunks;
    std::string forwarded;
    bool detach;
  };
  const std::vector<Case> cases{
      {{"~."}, "", true},                         // the very first keys
      {{"ls\r~.rest"}, "ls\r", true},            // keys after ~. are dropped
      {{"ls\r~", "."}, "ls\r", true},            // split across reads
      {{"a~."}, "a~.", false},                    // not at a line start
      {{"\r~~."}, "\r~.", false},                 // ~~ sends one ~, then . is ordinary
      {{"\r~x"}, "\r~x", false},                  // an unknown escape sends both
      {{"\n~\r~."}, "\n~\r", true},               // ~ then Enter: both sent, a new line starts
      {{"~?", "~."}, "", true},                   // help keeps the line start
  };
  for (const auto& c : cases) {
    DetachKeys keys;
    std::string forwarded;
    bool detached = false;
    for (const auto& chunk : c.chunks) {
      auto out = keys.feed(common::as_bytes(chunk));
      forwarded += out.forward;
      detached = detached || out.detach;
    }
    EXPECT_EQ(forwarded, c.forwarded) << c.chunks[0];
    EXPECT_EQ(detached, c.detach) << c.chunks[0];
  }
  DetachKeys help;
  EXPECT_TRUE(help.feed(common::as_bytes("~?")).help);
}

TEST(Snapshot, DrawingItOnATerminalGivesTheSameScreen) {
  // A screen with colours, attributes, a full last column and the cursor
  // somewhere in the middle, as the PC's model records it.
  vt::VtTracker remote(6, 20);
  const std::string shell_output =
      "plain line\r\n\x1b[1;31mbold red\x1b[0m then \x1b[4;44munder blue\x1b[0m\r\n"
      "\x1b[7minverse\x1b[0m \x1b[3mitalic\x1b[0m \x1b[38;5;200mpal\x1b[0m\r\n"
      "01234567890123456789\r\n\x1b[?2004h\x1b[?1hprompt$ \x1b[6;4H";
  remote.feed(common::as_bytes(shell_output));
  const auto snapshot = remote.snapshot();

  vt::VtTracker local(6, 20);
  local.feed(common::as_bytes("stale text everywhere\r\nmore stale\x1b[?25l"));
  local.feed(common::as_bytes(draw_snapshot(snapshot)));
  EXPECT_EQ(local.snapshot(), snapshot);

  // The alternate screen is drawn on the alternate screen.
  remote.feed(common::as_bytes("\x1b[?1049h\x1b[Hfull screen app\x1b[?25l"));
  const auto alt = remote.snapshot();
  ASSERT_TRUE(alt.modes.alt_screen);
  vt::VtTracker local_alt(6, 20);
  local_alt.feed(common::as_bytes(draw_snapshot(alt)));
  EXPECT_EQ(local_alt.snapshot(), alt);
}

// On a terminal a notice never reaches the picture: the title shows the
// state of the moment over the session's own title, and the notices follow
// on standard error once the terminal is restored.
TEST(Notices, TitleWhileAttachedLinesAfterwards) {
  Notices on_terminal(true, true);
  std::string terminal;
  const auto take = [&](const Notices::Writes& writes) {
    EXPECT_EQ(writes.error, "");
    terminal += writes.terminal;
  };
  take(on_terminal.open());
  take(on_terminal.note("connection lost (reset\x1b]2;owned\x07); reconnecting"));
  take(on_terminal.status("connection lost (reset\x1b]2;owned\x07); reconnecting"));
  take(on_terminal.status("connection lost (reset\x1b]2;owned\x07); reconnecting"));  // unchanged: nothing
  take(on_terminal.note("reconnected"));
  take(on_terminal.status(std::nullopt));
  take(on_terminal.status("watching only"));
  take(on_terminal.status("watching only", true));  // the session may have retitled the window
  take(on_terminal.close());
  const std::string lost = "\x1b]2;tovik: connection lost (reset\xEF\xBF\xBD]2;owned\xEF\xBF\xBD); reconnecting\x1b\\";
  EXPECT_EQ(terminal, "\x1b[22;0t\x1b[22;0t" + lost + "\x1b[23;0t\x1b[22;0t\x1b]2;tovik: watching only\x1b\\"
                      "\x1b]2;tovik: watching only\x1b\\\x1b[23;0t\x1b[23;0t");
  EXPECT_EQ(on_terminal.after_restore(),
            "\r\n[tovik: connection lost (reset\xEF\xBF\xBD]2;owned\xEF\xBF\xBD); reconnecting]\n[tovik: reconnected]\n");

  // Not on a terminal: a line at once, and no title.
  Notices piped(false, false);
  EXPECT_EQ(piped.open().terminal, "");
  const auto said = piped.note("reconnected");
  EXPECT_EQ(said.terminal, "");
  EXPECT_EQ(said.error, "[tovik: reconnected]\n");
  EXPECT_EQ(piped.status("watching only").terminal, "");
  EXPECT_EQ(piped.after_restore(), "");
  EXPECT_EQ(Notices(false, true).note("reconnected").error, "[tovik: reconnected]\r\n");

  // A long attachment keeps the latest notices.
  Notices flaky(true, true);
  for (int i = 0; i < 40; ++i) flaky.note("n" + std::to_string(i));
  const auto lines = flaky.after_restore();
  EXPECT_TRUE(lines.starts_with("\r\n[tovik: 24 earlier notices left out]\n[tovik: n24]\n")) << lines;
  EXPECT_TRUE(lines.ends_with("[tovik: n39]\n")) << lines;
}

TEST(ModeWatch, SwitchesOffWhatTheSessionLeftOn) {
  ModeWatch modes;
  EXPECT_EQ(modes.reset(), "\x1b[0m");
  modes.feed("\x1b[?1049h\x1b[?2004h\x1b[?25l vim draws");
  EXPECT_EQ(modes.reset(), "\x1b[0m\x1b[?1049l\x1b[?2004l\x1b[?25h");
  modes.feed("\x1b[?2004l\x1b[?2004h\x1b[?2004l\x1b[?1049l\x1b[?25h");
  EXPECT_EQ(modes.reset(), "\x1b[0m");
  modes.set(false, false, true, true);
  EXPECT_EQ(modes.reset(), "\x1b[0m\x1b[?1l");
}

}  // namespace
}  // namespace tovik::cli
