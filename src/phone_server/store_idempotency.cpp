#include "phone_server/store_idempotency.hpp"

namespace tovik::phone_server {

common::Res<std::optional<std::string>> StoreIdempotency::idempotent_get(std::string_view id) {
  return store_->idempotent_get(id);
}

common::Res<void> StoreIdempotency::idempotent_put(std::string_view id, std::string_view response_text) {
  return store_->idempotent_put(id, response_text);
}

}  // namespace tovik::phone_server
