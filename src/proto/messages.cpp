#include "proto/messages.hpp"

namespace tovik::proto {

Decoded<ResumeMode> JsonCodec<ResumeMode>::decode(const JsonValue& v) {
  if (!v.isObject()) return common::fail(detail::invalid_type(v, "an object"));
  const JsonValue* mode = find_member(v, "mode");
  if (mode == nullptr) return common::fail(detail::missing_field(v, "mode"));
  if (!mode->isString()) return common::fail(detail::invalid_type(*mode, "a string"));
  const std::string name = mode->asString();
  if (name == "replay") {
    auto r = from_json<ReplayResume>(v);
    if (!r) return common::fail(std::move(r).error());
    return ResumeMode(*r);
  }
  if (name == "snapshot") {
    auto r = from_json<SnapshotResume>(v);
    if (!r) return common::fail(std::move(r).error());
    return ResumeMode(std::move(*r));
  }
  return common::fail(detail::unknown_variant(*mode, name, {"replay", "snapshot"}));
}

JsonValue JsonCodec<ResumeMode>::encode(const ResumeMode& v) {
  return std::visit(
      [](const auto& variant) {
        JsonValue out = to_json(variant);
        using V = std::decay_t<decltype(variant)>;
        out["mode"] = std::is_same_v<V, ReplayResume> ? "replay" : "snapshot";
        return out;
      },
      v);
}

}  // namespace tovik::proto
