#include "tovik/commands.hpp"

#include <algorithm>
#include <iostream>

#include "common/time.hpp"
#include "crypto/sha256.hpp"
#include "platform/host.hpp"
#include "platform/terminal.hpp"
#include "proto/json.hpp"
#include "proto/messages.hpp"
#include "proto/phrase.hpp"
#include "tovik/mailbox.hpp"
#include "tovik/target.hpp"

namespace tovik::cli {

namespace request_type = proto::request_type;

namespace {

// Drops the connection when the command ends, however it ends.
struct CloseOnExit {
  std::shared_ptr<Link> link;
  ~CloseOnExit() {
    if (link) link->close();
  }
};

void print_json(const proto::JsonValue& value) { std::cout << proto::write_json(value) << "\n" << std::flush; }

std::string lower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

asio::awaitable<Out<Connected>> connect_selected(asio::any_io_executor executor, const Invocation& inv,
                                                 const PcStore& store, Link::Sink sink = {}) {
  auto pc = store.select(inv.pc);
  if (!pc) co_return common::fail(failure(Exit::Usage, pc.error().full()));
  co_return co_await connect_to(std::move(executor), store, *pc, std::move(sink));
}

template <class T>
asio::awaitable<Out<T>> call(Link& link, std::string_view type, const proto::JsonValue& payload) {
  auto response = co_await link.request(type, payload);
  if (!response) co_return common::fail(lost(response.error()));
  co_return result_as<T>(*response);
}

std::string state_text(const proto::SessionSummary& s) {
  if (s.state == proto::SessionState::Running) return "running";
  return s.exit_status ? "exited(" + std::to_string(*s.exit_status) + ")" : "exited";
}

// A label names a session only while no other running session has it.
asio::awaitable<void> warn_shared_label(Link& link, const std::string& label, const common::Uuid& created) {
  auto sessions = co_await list_sessions(link);
  if (!sessions) co_return;
  const auto others = std::count_if(sessions->begin(), sessions->end(), [&](const auto& s) {
    return s.session_id != created && s.state == proto::SessionState::Running && s.label == label;
  });
  if (others > 0)
    std::cerr << "tovik: warning: " << others + 1 << " running sessions are labelled '" << shown(label)
              << "'; name them by id (see tovik ls)\n";
}

// Where `pair` goes and what it presents: a link, or an address and a code.
struct PairingTarget {
  std::optional<PairingLink> link;
  Endpoint endpoint;
  std::string token;
};

Out<PairingTarget> pairing_target(const Invocation& inv) {
  PairingTarget target;
  if (inv.target.starts_with("tovik:")) {
    auto parsed = parse_pairing_link(inv.target);
    if (!parsed) return common::fail(failure(Exit::Usage, parsed.error().full()));
    target.endpoint = parsed->endpoint;
    target.token = parsed->token;
    target.link = std::move(*parsed);
    return target;
  }
  auto parsed = parse_endpoint(inv.target);
  if (!parsed) return common::fail(failure(Exit::Usage, parsed.error().full()));
  target.endpoint = std::move(*parsed);
  target.token = std::string(common::trim_blanks(inv.code));
  if (target.token.size() != 8)
    return common::fail(failure(Exit::Usage, "the pairing code has 8 characters (got '" + target.token + "')"));
  return target;
}

// What pairing tells at its end; with a new key, which old device to revoke.
void report_paired(const Invocation& inv, const PcRecord& record, const Endpoint& endpoint,
                   const std::optional<PcRecord>& earlier) {
  if (inv.json) {
    print_json(proto::to_json(record));
  } else {
    std::cout << "Paired with PC '" << shown(record.name) << "' (" << endpoint.text() << ") as device "
              << record.device_id.to_string() << ".\n" << std::flush;
  }
  if (!earlier || !inv.new_key || earlier->device_id == record.device_id) return;
  const std::string old_id = earlier->device_id.to_string();
  (inv.json ? std::cerr : std::cout) << "This device now has a new key. The PC still lists the old one as device '"
                                     << shown(earlier->device_name) << "' (" << old_id
                                     << "): revoke it on the PC (its Devices menu, or revoke:" << old_id
                                     << " in its console).\n"
                                     << std::flush;
}

// The PC's answer to a pairing request, as events on the pairing connection.
asio::awaitable<Out<proto::PairApproved>> pairing_decision(Mailbox<Inbound>& inbox) {
  for (;;) {
    Inbound in = co_await inbox.pop();
    if (auto* gone = std::get_if<LinkLost>(&in)) co_return common::fail(lost(gone->error));
    auto* event = std::get_if<proto::Envelope>(&in);
    if (!event) continue;
    if (event->type == proto::event_type::kPairRejected)
      co_return common::fail(failure(Exit::Denied, "the pairing was rejected on the PC"));
    if (event->type == proto::event_type::kPairExpired)
      co_return common::fail(failure(Exit::Refused, "the pairing offer expired before it was approved"));
    if (event->type != proto::event_type::kPairApproved) continue;
    auto decoded = proto::from_json<proto::PairApproved>(event->payload);
    if (!decoded) co_return common::fail(failure(Exit::Refused, "unreadable approval: " + decoded.error().message));
    co_return std::move(*decoded);
  }
}

}  // namespace

asio::awaitable<Out<std::vector<proto::SessionSummary>>> list_sessions(Link& link) {
  auto listed =
      co_await call<proto::SessionListResult>(link, request_type::kSessionList, proto::JsonValue(Json::objectValue));
  if (!listed) co_return common::fail(std::move(listed).error());
  auto sessions = std::move(listed->sessions);
  std::sort(sessions.begin(), sessions.end(),
            [](const auto& a, const auto& b) { return a.started_at < b.started_at; });
  co_return sessions;
}

Out<proto::SessionSummary> find_session(const std::vector<proto::SessionSummary>& sessions,
                                        std::string_view reference) {
  const std::string wanted = lower(std::string(common::trim_blanks(reference)));
  if (wanted.empty()) return common::fail(failure(Exit::Usage, "no session given"));
  using Match = bool (*)(const proto::SessionSummary&, std::string_view reference, const std::string& wanted);
  struct Rule {
    Match match;
    bool running_wins;  // a label used again after its first session exited names the running one
  };
  // The most exact kind of match wins: `attach d` means the session labelled
  // "d" rather than one whose id starts with d.
  static constexpr Rule kRules[] = {
      {[](const auto& s, std::string_view, const std::string& w) { return s.session_id.to_string() == w; }, false},
      {[](const auto& s, std::string_view r, const std::string&) { return s.label && *s.label == r; }, true},
      {[](const auto& s, std::string_view, const std::string& w) { return s.session_id.to_string().starts_with(w); },
       false},
  };
  for (const Rule& rule : kRules) {
    std::vector<const proto::SessionSummary*> found;
    for (const auto& s : sessions)
      if (rule.match(s, reference, wanted)) found.push_back(&s);
    if (found.size() == 1) return *found.front();
    if (found.empty()) continue;
    const auto is_running = [](const auto* s) { return s->state == proto::SessionState::Running; };
    if (rule.running_wins && std::count_if(found.begin(), found.end(), is_running) == 1)
      return **std::find_if(found.begin(), found.end(), is_running);
    std::string detail;
    for (const auto* s : found)
      detail += (detail.empty() ? "  " : "\n  ") + s->session_id.to_string() + "  " + state_text(*s) + "  " +
                (s->label ? shown(*s->label) : "-");
    return common::fail(failure(Exit::Usage,
                                "'" + shown(reference) + "' names " + std::to_string(found.size()) +
                                    " sessions; give more of an id:",
                                detail));
  }
  return common::fail(failure(Exit::Refused, "no session matches '" + shown(reference) + "' (see tovik ls)"));
}

asio::awaitable<Out<void>> run_pair(asio::any_io_executor executor, const Invocation& inv, const PcStore& store) {
  auto where = pairing_target(inv);
  if (!where) co_return common::fail(std::move(where).error());
  const std::optional<PairingLink>& link_info = where->link;
  const Endpoint& endpoint = where->endpoint;
  const std::string& token = where->token;
  const std::string device_name = inv.device_name.value_or("tovik on " + platform::computer_name());
  // With --json the conversation goes to standard error, the result to standard output.
  std::ostream& talk = inv.json ? std::cerr : std::cout;

  // Trust on first use: the key is checked below, by the link's PC id or by the phrase.
  client::ClientOptions options;
  options.host = endpoint.host;
  options.port = endpoint.port;
  options.accept_any_key = true;
  options.connect_timeout = kConnectTimeout;
  auto spki = std::make_shared<common::Bytes>();
  options.on_peer_key = [spki](std::span<const std::uint8_t> seen) { spki->assign(seen.begin(), seen.end()); };
  Mailbox<Inbound> inbox(executor);
  auto opened = co_await Link::open(executor, std::move(options), [&inbox](Inbound in) { inbox.push(std::move(in)); });
  if (!opened)
    co_return common::fail(failure(Exit::Unreachable, "cannot reach " + endpoint.text() + ": " + opened.error().full()));
  CloseOnExit closer{*opened};
  Link& link = **opened;
  const Pin pin = crypto::sha256(*spki);
  const common::Uuid pc_id = crypto::pc_id_from_pin(pin);
  if (link_info && link_info->pc_id != pc_id)
    co_return common::fail(failure(Exit::IdentityChanged, "the PC at " + endpoint.text() +
                                                              " is not the PC of the pairing link (its key does not "
                                                              "match the link's pcid); nothing was sent"));
  auto earlier = store.find(pc_id);
  if (!earlier) co_return common::fail(failure(Exit::Usage, earlier.error().full()));
  // The same PC again: the same key, so the PC replaces its grant rather than listing this device twice.
  auto key = *earlier && !inv.new_key ? store.key(**earlier) : client::DeviceKey::generate();
  if (!key) co_return common::fail(failure(Exit::Usage, key.error().full()));

  const proto::PairRequest request{token, device_name, common::base64_encode(key->spki())};
  auto pending = co_await call<proto::PairPending>(link, proto::login_type::kPairRequest, proto::to_json(request));
  if (!pending) co_return common::fail(std::move(pending).error());
  if (link_info &&
      proto::verification_phrase(link_info->token_bytes, *spki, key->spki()) != pending->verification_phrase)
    co_return common::fail(failure(Exit::IdentityChanged,
                                   "the PC's verification phrase does not match this pairing; someone may be "
                                   "intercepting the connection. Reject the request on the PC."));
  // By code, the phrase comes from whoever answers, so it proves nothing
  // alone; the two keys do: a relay in between cannot make both match the
  // PC's screen. A link names the PC's key, checked above.
  talk << "Verification phrase: " << pending->verification_phrase << "\n"
       << "This device's key:   " << proto::key_fingerprint(key->spki()) << "\n"
       << "The PC's key:        " << proto::fingerprint_of_digest(pin) << "\n"
       << "Approve on the PC '" << shown(pending->pc_display_name) << "' only if it shows the same phrase"
       << (link_info ? "" : " and these same two keys") << ".\nWaiting for the PC's decision...\n"
       << std::flush;

  auto approved = co_await pairing_decision(inbox);
  if (!approved) co_return common::fail(std::move(approved).error());
  if (approved->pc_id != pc_id)
    co_return common::fail(failure(Exit::IdentityChanged, "the PC approved with another PC id than its key's"));

  PcRecord record;
  record.pc_id = pc_id;
  record.name = pending->pc_display_name.empty() ? endpoint.host : pending->pc_display_name;
  record.host = endpoint.host;
  record.port = endpoint.port;
  record.pin = common::hex_encode(pin);
  record.device_id = approved->enrolled_device_id;
  record.device_name = device_name;
  record.paired_at = common::now_ms();
  if (auto saved = store.save(record, *key); !saved) co_return common::fail(failure(Exit::Usage, saved.error().full()));

  // Proves the grant works before anyone relies on it.
  auto accepted = co_await authenticate(link, record.device_id, *key, pin);
  if (!accepted) co_return common::fail(std::move(accepted).error());
  report_paired(inv, record, endpoint, *earlier);
  co_return Out<void>{};
}

asio::awaitable<Out<void>> run_list(asio::any_io_executor executor, const Invocation& inv, const PcStore& store) {
  auto connected = co_await connect_selected(executor, inv, store);
  if (!connected) co_return common::fail(std::move(connected).error());
  CloseOnExit closer{connected->link};
  auto sessions = co_await list_sessions(*connected->link);
  if (!sessions) co_return common::fail(std::move(sessions).error());
  if (inv.json) {
    print_json(proto::to_json(*sessions));
    co_return Out<void>{};
  }
  if (sessions->empty()) {
    std::cout << "No sessions on PC '" << shown(connected->pc.name) << "'; start one with: tovik new\n" << std::flush;
    co_return Out<void>{};
  }
  std::vector<std::vector<std::string>> rows{{"SESSION", "STATE", "SHELL", "LABEL", "FOLDER"}};
  for (const auto& s : *sessions)
    rows.push_back({s.session_id.to_string(), state_text(s), shown(s.shell.id), s.label ? shown(*s.label) : "-",
                    shown(s.project_path) + (s.attached ? "  (attached)" : "")});
  std::cout << table(rows) << std::flush;
  co_return Out<void>{};
}

asio::awaitable<Out<void>> run_new(asio::any_io_executor executor, const Invocation& inv, const PcStore& store) {
  auto connected = co_await connect_selected(executor, inv, store);
  if (!connected) co_return common::fail(std::move(connected).error());
  CloseOnExit closer{connected->link};
  Link& link = *connected->link;

  proto::SessionCreateReq request;
  request.label = inv.label;
  if (inv.shell) {
    request.shell_id = *inv.shell;
  } else {
    auto caps =
        co_await call<proto::CapabilitiesResult>(link, request_type::kCapabilitiesGet, Json::Value(Json::objectValue));
    if (!caps) co_return common::fail(std::move(caps).error());
    const auto shell = std::find_if(caps->shells.begin(), caps->shells.end(), [](const auto& s) { return s.available; });
    if (shell == caps->shells.end()) co_return common::fail(failure(Exit::Refused, "the PC has no shell available"));
    request.shell_id = shell->id;
  }
  if (inv.path) {
    request.project_path = *inv.path;
  } else {
    auto roots =
        co_await call<proto::FoldersListResult>(link, request_type::kFoldersList, proto::to_json(proto::FoldersListReq{}));
    if (!roots) co_return common::fail(std::move(roots).error());
    if (roots->items.empty()) co_return common::fail(failure(Exit::Refused, "the PC has no approved folder"));
    request.project_path = roots->items.front().path;
  }
  const auto size = platform::terminal_size().value_or(platform::TerminalSize{24, 80});
  request.rows = size.rows;
  request.cols = size.cols;
  auto created = co_await call<proto::SessionCreateResult>(link, request_type::kSessionCreate, proto::to_json(request));
  if (!created) co_return common::fail(std::move(created).error());
  if (inv.label) co_await warn_shared_label(link, *inv.label, created->session_id);
  if (inv.json) print_json(proto::to_json(*created));
  else std::cout << created->session_id.to_string() << "\n" << std::flush;
  co_return Out<void>{};
}

asio::awaitable<Out<void>> run_end(asio::any_io_executor executor, const Invocation& inv, const PcStore& store) {
  auto connected = co_await connect_selected(executor, inv, store);
  if (!connected) co_return common::fail(std::move(connected).error());
  CloseOnExit closer{connected->link};
  Link& link = *connected->link;
  auto sessions = co_await list_sessions(link);
  if (!sessions) co_return common::fail(std::move(sessions).error());
  auto session = find_session(*sessions, inv.session);
  if (!session) co_return common::fail(std::move(session).error());
  const proto::SessionEndReq request{session->session_id, session->generation, session->session_id};
  auto ended = co_await call<proto::SessionEndResult>(link, request_type::kSessionEnd, proto::to_json(request));
  if (!ended) co_return common::fail(std::move(ended).error());
  const std::string id = session->session_id.to_string();
  const auto& status = session->exit_status;
  if (inv.json) print_json(proto::to_json(*ended));
  else if (session->state == proto::SessionState::Exited)
    std::cout << "session " << id << " had already exited" << (status ? " with status " + std::to_string(*status) : "")
              << "\n" << std::flush;
  else std::cout << "ended " << id << "\n" << std::flush;
  co_return Out<void>{};
}

asio::awaitable<Out<void>> run_folders(asio::any_io_executor executor, const Invocation& inv, const PcStore& store) {
  auto connected = co_await connect_selected(executor, inv, store);
  if (!connected) co_return common::fail(std::move(connected).error());
  CloseOnExit closer{connected->link};
  proto::FoldersListReq request{inv.folder, inv.hidden, std::nullopt};
  std::vector<proto::FolderItem> items;
  std::string parent;
  do {
    auto page =
        co_await call<proto::FoldersListResult>(*connected->link, request_type::kFoldersList, proto::to_json(request));
    if (!page) co_return common::fail(std::move(page).error());
    parent = page->parent_canonical;
    items.insert(items.end(), page->items.begin(), page->items.end());
    request.cursor = page->next_cursor;
  } while (request.cursor);
  if (inv.json) {
    proto::JsonValue out(Json::objectValue);
    out["parentCanonical"] = parent;
    out["items"] = proto::to_json(items);
    print_json(out);
    co_return Out<void>{};
  }
  if (items.empty() && !inv.folder) std::cout << "The PC has no approved folder.\n";
  else if (items.empty())
    std::cout << "No " << (inv.hidden ? "" : "visible ") << "subfolders in " << shown(parent)
              << (inv.hidden ? "" : " (hidden ones too: --hidden)") << ".\n";
  for (const auto& item : items) std::cout << shown(item.path) << (item.accessible ? "" : "  (not accessible)") << "\n";
  std::cout << std::flush;
  co_return Out<void>{};
}

asio::awaitable<Out<void>> run_mkdir(asio::any_io_executor executor, const Invocation& inv, const PcStore& store) {
  auto where = split_folder_path(*inv.folder);
  if (!where) co_return common::fail(std::move(where).error());
  auto connected = co_await connect_selected(executor, inv, store);
  if (!connected) co_return common::fail(std::move(connected).error());
  CloseOnExit closer{connected->link};
  const proto::FoldersCreateReq request{where->first, where->second};
  auto made =
      co_await call<proto::FoldersCreateResult>(*connected->link, request_type::kFoldersCreate, proto::to_json(request));
  if (!made && made.error().pc_error == proto::ErrorCode::FolderExists)
    co_return common::fail(failure(Exit::Refused, "'" + made.error().message + "' exists already"));
  if (!made) co_return common::fail(std::move(made).error());
  if (inv.json) print_json(proto::to_json(*made));
  else std::cout << shown(made->canonical_path) << (made->created ? "" : "  (already there)") << "\n" << std::flush;
  co_return Out<void>{};
}

asio::awaitable<Out<void>> run_shells(asio::any_io_executor executor, const Invocation& inv, const PcStore& store) {
  auto connected = co_await connect_selected(executor, inv, store);
  if (!connected) co_return common::fail(std::move(connected).error());
  CloseOnExit closer{connected->link};
  auto caps = co_await call<proto::CapabilitiesResult>(*connected->link, request_type::kCapabilitiesGet,
                                                      proto::JsonValue(Json::objectValue));
  if (!caps) co_return common::fail(std::move(caps).error());
  // The one `new` starts when no shell is named.
  const auto chosen = std::find_if(caps->shells.begin(), caps->shells.end(), [](const auto& s) { return s.available; });
  if (inv.json) {
    proto::JsonValue out(Json::objectValue);
    out["shells"] = proto::to_json(caps->shells);
    out["default"] = chosen == caps->shells.end() ? proto::JsonValue() : proto::JsonValue(chosen->id);
    print_json(out);
    co_return Out<void>{};
  }
  if (caps->shells.empty()) {
    std::cout << "The PC has no shell.\n" << std::flush;
    co_return Out<void>{};
  }
  std::vector<std::vector<std::string>> rows{{"SHELL", "NAME", "VERSION", "PROGRAM"}};
  for (auto it = caps->shells.begin(); it != caps->shells.end(); ++it)
    rows.push_back({shown(it->id), shown(it->name), it->version.empty() ? "-" : shown(it->version),
                    shown(it->exe_path) + (it == chosen ? "  (default)" : it->available ? "" : "  (not available)")});
  std::cout << table(rows) << std::flush;
  co_return Out<void>{};
}

std::string table(const std::vector<std::vector<std::string>>& rows) {
  const auto width = [](const std::string& cell) {  // code points, not bytes
    return static_cast<std::size_t>(std::count_if(cell.begin(), cell.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  };
  std::vector<std::size_t> widths;
  for (const auto& row : rows)
    for (std::size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1);
      widths[i] = std::max(widths[i], width(row[i]));
    }
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out += std::string(widths[i] - width(row[i]) + 2, ' ');
    }
    out += "\n";
  }
  return out;
}

Out<std::pair<std::string, std::string>> split_folder_path(std::string_view path) {
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const auto slash = text.rfind('/');
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (slash == std::string::npos || name.empty() || name == "." || name == "..")
    return common::fail(failure(Exit::Usage, "give the new folder's whole path, such as /home/me/src/new"));
  return std::pair{slash == 0 ? std::string("/") : text.substr(0, slash), name};
}

}  // namespace tovik::cli
