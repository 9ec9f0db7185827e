#pragma once
#include <memory>

#include "phone_server/router.hpp"
#include "store/store.hpp"

namespace tovik::phone_server {

// The router's idempotency records, kept in the store.
class StoreIdempotency : public IdempotencyRecords {
 public:
  explicit StoreIdempotency(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  common::Res<std::optional<std::string>> idempotent_get(std::string_view id) override;
  common::Res<void> idempotent_put(std::string_view id, std::string_view response_text) override;

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace tovik::phone_server
