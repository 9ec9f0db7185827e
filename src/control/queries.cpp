// The listings: what the tray's menu shows, as text and as JSON.
#include <algorithm>

#include "broker/broker.hpp"
#include "control/session.hpp"
#include "local_ui/menu.hpp"
#include "phone_server/peer_text.hpp"
#include "platform/host.hpp"
#include "platform/local_socket.hpp"
#include "proto/phrase.hpp"
#include "store/store.hpp"

namespace tovik::control {

namespace {

using proto::JsonValue;

std::vector<common::Uuid> connected_devices(const phone_server::Shared& shared) {
  std::vector<common::Uuid> out;
  for (const auto& [device, sender] : shared.registry.snapshot())
    if (std::find(out.begin(), out.end(), device) == out.end()) out.push_back(device);
  return out;
}

struct Listing {
  std::string text;
  JsonValue data{Json::arrayValue};
  bool ok = true;
};

Listing devices(const phone_server::Shared& shared) {
  Listing out;
  auto grants = shared.store->grants();
  if (!grants) return {"cannot read the paired devices: " + grants.error().full(), {}, false};
  const auto connected = connected_devices(shared);
  for (const auto& g : *grants) {
    const bool online = std::find(connected.begin(), connected.end(), g.device_id) != connected.end();
    const std::string status = g.status == store::kGrantActive ? "active" : "revoked";
    // Names come from phones: shown only made safe, in JSON too.
    const std::string name = phone_server::shown_name(g.name);
    out.text += g.device_id.to_string() + "  " + status + "  " + (online ? "connected" : "-") + "  " + name + "\n";
    JsonValue d(Json::objectValue);
    d["id"] = g.device_id.to_string();
    d["name"] = name;
    d["status"] = status;
    d["connected"] = online;
    d["createdAt"] = Json::Int64(g.created_at);
    out.data.append(d);
  }
  if (grants->empty()) out.text = "No paired devices\n";
  return out;
}

Listing sessions(const phone_server::Shared& shared) {
  Listing out;
  const auto list = shared.broker->list();
  for (const auto& s : list) {
    const bool running = s.state == proto::SessionState::Running;
    const std::string title = local_ui::session_title(s);
    out.text += s.session_id.to_string() + "  " + (running ? "running" : "exited") + "  " +
                common::printable(s.shell.name, 64) + "  " + title + "\n";
    JsonValue j(Json::objectValue);
    j["id"] = s.session_id.to_string();
    j["state"] = running ? "running" : "exited";
    j["shell"] = common::printable(s.shell.name, 64);
    j["title"] = title;
    j["path"] = common::printable(s.project_path, phone_server::kShownPathChars);
    j["attached"] = s.attached;
    out.data.append(j);
  }
  if (list.empty()) out.text = "No sessions\n";
  return out;
}

Listing roots(const phone_server::Shared& shared) {
  Listing out;
  auto config = shared.store->config();
  if (!config) return {"cannot read the configuration: " + config.error().full(), {}, false};
  for (const auto& root : config->approved_roots) {
    const std::string shown = common::printable(root, phone_server::kShownPathChars);
    out.text += shown + "\n";
    out.data.append(shown);
  }
  if (config->approved_roots.empty()) out.text = "(none — phones cannot browse)\n";
  return out;
}

void send_listing(Session& s, Listing listing) {
  s.send(Reply{std::string(reply_kind::kResult), listing.ok, std::move(listing.text), std::move(listing.data)});
}

std::string indented(const std::string& lines) {
  std::string out;
  std::size_t at = 0;
  while (at < lines.size()) {
    const auto end = lines.find('\n', at);
    out += "  " + lines.substr(at, end - at + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

}  // namespace

void handle_hello(Session& s, const std::string&) {
  JsonValue data(Json::objectValue);
  data["pid"] = Json::Int64(platform::current_process_id());
  data["port"] = s.context().port;
  data["version"] = std::string(phone_server::kVersion);
  s.send(Reply{std::string(reply_kind::kResult), true, "", std::move(data)});
}

void handle_status(Session& s, const std::string&) {
  const auto& shared = s.shared();
  const auto& ctx = s.context();
  auto dev = devices(shared);
  auto ses = sessions(shared);
  const std::string pc_key = proto::key_fingerprint(shared.pc_spki);
  const std::string host = platform::primary_ipv4();
  std::string addrs;
  JsonValue addr_list(Json::arrayValue);
  for (const auto& a : ctx.listen_addrs) {
    addrs += (addrs.empty() ? "" : ", ") + a;
    addr_list.append(a);
  }
  const bool paused = shared.is_paused();
  std::size_t running = 0;
  for (const auto& j : ses.data) running += j["state"].asString() == "running";
  std::size_t online = 0;
  for (const auto& j : dev.data) online += j["connected"].asBool();

  std::string text = "TOVIK Shell Companion " + std::string(phone_server::kVersion) + ", process " +
                     std::to_string(platform::current_process_id()) + "\n";
  text += "Listening on " + addrs + " port " + std::to_string(ctx.port) + "; phones pair with host " + host + ":" +
          std::to_string(ctx.port) + "\n";
  text += "PC id:  " + shared.pc_id().to_string() + "\nPC key: " + pc_key + "\n";
  text += std::string("Remote access: ") + (paused ? "paused" : "on") + "\n";
  text += "Devices: " + std::to_string(dev.data.size()) + " paired, " + std::to_string(online) + " connected\n" +
          indented(dev.text);
  text += "Sessions: " + std::to_string(running) + " running\n" + indented(ses.text);

  JsonValue data(Json::objectValue);
  data["version"] = std::string(phone_server::kVersion);
  data["pid"] = Json::Int64(platform::current_process_id());
  data["listenAddrs"] = addr_list;
  data["port"] = ctx.port;
  data["pairingHost"] = host;
  data["pcId"] = shared.pc_id().to_string();
  data["pcKey"] = pc_key;
  data["paused"] = paused;
  data["devices"] = dev.data;
  data["sessions"] = ses.data;
  s.send(Reply{std::string(reply_kind::kResult), dev.ok, std::move(text), std::move(data)});
}

void handle_devices(Session& s, const std::string&) { send_listing(s, devices(s.shared())); }
void handle_sessions(Session& s, const std::string&) { send_listing(s, sessions(s.shared())); }
void handle_roots(Session& s, const std::string&) { send_listing(s, roots(s.shared())); }

}  // namespace tovik::control
