#include "local_ui/id_match.hpp"

#include "common/encoding.hpp"

namespace tovik::local_ui {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void collect_ids(const Menu& menu, std::string_view prefix, std::vector<Named>& out) {
  for (const auto& item : menu) {
    if (item.kind == MenuItem::Kind::Submenu) collect_ids(item.items, prefix, out);
    else if (item.id && item.id->starts_with(prefix))
      if (auto id = common::Uuid::parse(std::string_view(*item.id).substr(prefix.size()))) out.push_back({*id, {}});
  }
}

}  // namespace

common::Result<common::Uuid, NoMatch> match_named(const std::vector<Named>& candidates, std::string_view text,
                                                      std::string_view what) {
  const std::string shown = common::printable(text, 64);
  const std::string key = lower(text);
  std::vector<common::Uuid> by_id;
  for (const auto& c : candidates)
    if (key.size() >= kMinIdPrefix && c.id.to_string().starts_with(key)) by_id.push_back(c.id);
  if (by_id.size() == 1) return by_id.front();
  if (by_id.size() > 1)
    return common::fail(NoMatch{"'" + shown + "' matches " + std::to_string(by_id.size()) + " " +
                                    std::string(what) + "s; give more of the id",
                                true});
  std::vector<common::Uuid> by_name;
  for (const auto& c : candidates)
    if (!c.name.empty() && c.name == text) by_name.push_back(c.id);
  if (by_name.size() == 1) return by_name.front();
  if (by_name.size() > 1)
    return common::fail(NoMatch{
        std::to_string(by_name.size()) + " " + std::string(what) + "s are named '" + shown + "'; give the id", true});
  if (key.size() < kMinIdPrefix)
    return common::fail(NoMatch{"no " + std::string(what) + " '" + shown + "' (an id prefix needs at least " +
                                std::to_string(kMinIdPrefix) + " characters)"});
  return common::fail(NoMatch{"no " + std::string(what) + " '" + shown + "'"});
}

common::Result<std::optional<std::string>, std::string> complete_menu_id(const Menu& menu, std::string_view line) {
  for (std::string_view prefix : {menu_id::kRevokePrefix, menu_id::kEndPrefix}) {
    if (!line.starts_with(prefix)) continue;
    std::vector<Named> ids;
    collect_ids(menu, prefix, ids);
    auto id = match_named(ids, line.substr(prefix.size()), prefix == menu_id::kEndPrefix ? "session" : "device");
    if (id) return std::optional<std::string>(std::string(prefix) + id->to_string());
    if (id.error().ambiguous) return common::fail(std::move(id).error().message);
  }
  return std::optional<std::string>();
}

}  // namespace tovik::local_ui
