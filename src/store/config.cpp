#include "store/config.hpp"

#include <optional>
#include <type_traits>

#include "platform/folders.hpp"
#include "proto/json.hpp"
#include "store/store.hpp"

namespace tovik::store {
namespace {

// Like the record codec, except that an absent member keeps the value it has
// in `out` instead of being an error. A present null is still a wrong type.
template <class T>
proto::Decoded<T> decode_over(const proto::JsonValue& object, T out) {
  if (!object.isObject()) return common::fail(proto::detail::invalid_type(object, "an object"));
  std::optional<proto::DecodeError> failure;
  auto member = [&](const auto& f) {
    if (failure) return;
    const proto::JsonValue* value = object.find(f.key.data(), f.key.data() + f.key.size());
    if (value == nullptr) return;
    auto decoded = proto::from_json<std::decay_t<decltype(out.*(f.member))>>(*value);
    if (!decoded) failure = std::move(decoded).error();
    else out.*(f.member) = std::move(*decoded);
  };
  std::apply([&](const auto&... f) { (member(f), ...); }, T::json_fields());
  if (failure) return common::fail(std::move(*failure));
  return out;
}

}  // namespace

CompanionConfig default_config() {
  CompanionConfig config;
  if (const auto folders = platform::user_folders()) config.approved_roots.push_back(platform::path_to_utf8(folders->profile));
  return config;
}

std::string config_to_json(const CompanionConfig& config) {
  // write_json orders members by key; this document keeps its own order.
  std::string out = "{";
  auto member = [&](const auto& f) {
    if (out.size() > 1) out += ',';
    proto::append_json_string(out, f.key);
    out += ':';
    proto::append_json(out, proto::to_json(config.*(f.member)));
  };
  std::apply([&](const auto&... f) { (member(f), ...); }, CompanionConfig::json_fields());
  out += '}';
  return out;
}

common::Result<CompanionConfig, std::string> config_from_json(std::string_view text) {
  auto value = proto::parse_json(text);
  if (!value) return common::fail(std::move(value).error());
  auto config = decode_over(*value, default_config());
  if (!config) return common::fail(config.error().describe(text));
  return std::move(*config);
}

common::Res<CompanionConfig> Store::read_config(sqlite3* db) {
  auto stmt = sql::Statement::prepare(db, "SELECT json FROM config WHERE k = 1");
  if (!stmt) return common::fail(std::move(stmt).error().context("failed to read config"));
  auto row = stmt->step();
  if (!row) return common::fail(std::move(row).error().context("failed to read config"));
  // The defaults are not written back: they follow the home folder until something is saved.
  if (!*row) return default_config();
  auto config = config_from_json(stmt->column_text(0));
  if (!config) return common::fail(common::Error(std::move(config).error()).context("failed to parse stored config"));
  return std::move(*config);
}

common::Res<void> Store::write_config(sqlite3* db, const CompanionConfig& config) {
  const std::string text = config_to_json(config);
  auto saved = sql::execute(db, "INSERT OR REPLACE INTO config (k, json) VALUES (1, ?1)", text);
  if (!saved) return common::fail(std::move(saved).error().context("failed to save config"));
  return {};
}

common::Res<CompanionConfig> Store::config() {
  auto c = conn();
  return read_config(c.db);
}

common::Res<void> Store::save_config(const CompanionConfig& config) {
  auto c = conn();
  return write_config(c.db, config);
}

common::Res<CompanionConfig> Store::update_config(const std::function<void(CompanionConfig&)>& change) {
  auto c = conn();
  // IMMEDIATE takes the write lock before the read, so no other writer slips in between.
  auto transaction = sql::Transaction::begin_immediate(c.db);
  if (!transaction) return common::fail(std::move(transaction).error().context("failed to save config"));
  auto config = read_config(c.db);
  if (!config) return config;
  change(*config);
  if (auto saved = write_config(c.db, *config); !saved) return common::fail(std::move(saved).error());
  if (auto committed = transaction->commit(); !committed)
    return common::fail(std::move(committed).error().context("failed to save config"));
  return config;
}

}  // namespace tovik::store
