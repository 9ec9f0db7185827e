#include "tovik/pcs.hpp"

#include <ctime>
#include <iostream>

#include <fmt/chrono.h>

#include "proto/json.hpp"
#include "tovik/commands.hpp"
#include "tovik/target.hpp"

namespace tovik::cli {

namespace {

std::string when(std::int64_t ms) {
  return fmt::format("{:%Y-%m-%d %H:%M}", fmt::localtime(static_cast<std::time_t>(ms / 1000)));
}

std::string address(const PcRecord& pc) { return Endpoint{pc.host, pc.port}.text(); }

Out<void> list(const Invocation& inv, const PcStore& store) {
  auto pcs = store.load();
  auto chosen = store.default_pc();
  if (!pcs || !chosen) return common::fail(failure(Exit::Usage, (!pcs ? pcs.error() : chosen.error()).full()));
  if (inv.json) {
    proto::JsonValue out(Json::objectValue);
    out["pcs"] = proto::to_json(*pcs);
    out["default"] = *chosen ? proto::JsonValue((*chosen)->to_string()) : proto::JsonValue();
    std::cout << proto::write_json(out) << "\n" << std::flush;
    return {};
  }
  if (pcs->empty()) {
    std::cout << "No paired PC; pair one with: tovik pair HOST CODE\n" << std::flush;
    return {};
  }
  std::vector<std::vector<std::string>> rows{{"PC", "ADDRESS", "ID", "KEY", "PAIRED"}};
  for (const auto& pc : *pcs) {
    const auto pin = pc.pin_bytes();
    rows.push_back({shown(pc.name), address(pc), pc.pc_id.to_string(), pin ? fingerprint(*pin) : "(damaged)",
                    when(pc.paired_at) + (pc.pc_id == *chosen ? "  (default)" : "")});
  }
  std::cout << table(rows) << std::flush;
  return {};
}

Out<PcRecord> chosen_pc(const Invocation& inv, const PcStore& store) {
  auto pc = store.select(inv.pc);
  if (!pc) return common::fail(failure(Exit::Usage, pc.error().full()));
  return std::move(*pc);
}

Out<void> set_address(const Invocation& inv, const PcStore& store) {
  auto pc = chosen_pc(inv, store);
  if (!pc) return common::fail(std::move(pc).error());
  auto endpoint = parse_endpoint(inv.address);
  if (!endpoint) return common::fail(failure(Exit::Usage, endpoint.error().full()));
  pc->host = endpoint->host;
  pc->port = endpoint->port;
  if (auto saved = store.update(*pc); !saved) return common::fail(failure(Exit::Usage, saved.error().full()));
  std::cout << "PC '" << shown(pc->name) << "' is now at " << endpoint->text() << "; its key is still checked.\n"
            << std::flush;
  return {};
}

Out<void> make_default(const Invocation& inv, const PcStore& store) {
  auto pc = chosen_pc(inv, store);
  if (!pc) return common::fail(std::move(pc).error());
  if (auto saved = store.set_default(pc->pc_id); !saved)
    return common::fail(failure(Exit::Usage, saved.error().full()));
  std::cout << "Commands now use PC '" << shown(pc->name) << "' without --pc.\n" << std::flush;
  return {};
}

}  // namespace

Out<void> run_pcs(const Invocation& inv, const PcStore& store) {
  if (inv.pcs_action == "set-address") return set_address(inv, store);
  if (inv.pcs_action == "default") return make_default(inv, store);
  return list(inv, store);
}

Out<void> run_forget(const Invocation& inv, const PcStore& store) {
  auto pc = chosen_pc(inv, store);
  if (!pc) return common::fail(std::move(pc).error());
  if (auto gone = store.forget(pc->pc_id); !gone) return common::fail(failure(Exit::Usage, gone.error().full()));
  std::cout << "Forgot PC '" << shown(pc->name) << "' and this device's key for it. The PC still lists this device as '"
            << shown(pc->device_name) << "' (" << pc->device_id.to_string() << "); revoke it there.\n"
            << std::flush;
  return {};
}

}  // namespace tovik::cli
