#pragma once
// What this computer remembers about the PCs it paired with, under
// <config folder>/tovik-client: pcs.json (the PCs, owner-only) and one
// device key per PC, <pc id>.key (PKCS#8 DER, owner-only).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/device_key.hpp"
#include "common/error.hpp"
#include "common/uuid.hpp"
#include "proto/codec.hpp"

namespace tovik::cli {

inline constexpr std::string_view kClientFolderName = "tovik-client";
inline constexpr std::string_view kPcsFileName = "pcs.json";

using Pin = std::array<std::uint8_t, 32>;

struct PcRecord {
  common::Uuid pc_id;
  std::string name;  // the PC's display name
  std::string host;
  std::uint16_t port = 0;
  std::string pin;   // SHA-256 of the PC's SubjectPublicKeyInfo, lower-case hex
  common::Uuid device_id;
  std::string device_name;
  std::int64_t paired_at = 0;
  static constexpr auto json_fields() {
    using R = PcRecord;
    return std::tuple{proto::field("pcId", &R::pc_id),         proto::field("name", &R::name),
                      proto::field("host", &R::host),          proto::field("port", &R::port),
                      proto::field("pin", &R::pin),            proto::field("deviceId", &R::device_id),
                      proto::field("deviceName", &R::device_name), proto::field("pairedAt", &R::paired_at)};
  }

  // The pin as bytes; nothing when the stored text is not 32 bytes of hex.
  std::optional<Pin> pin_bytes() const;
};

// "SHA256:" and the unpadded base64 of a pin, as ssh shows key fingerprints.
std::string fingerprint(const Pin& pin);

class PcStore {
 public:
  explicit PcStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // <config folder>/tovik-client of the calling user.
  static common::Res<PcStore> open_default();

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path key_path(const common::Uuid& pc_id) const;

  // Oldest pairing first; empty when nothing was paired yet.
  common::Res<std::vector<PcRecord>> load() const;
  // The PC commands use without --pc: the one chosen last by pairing or set_default.
  common::Res<std::optional<common::Uuid>> default_pc() const;
  // Stores the key, then the record, replacing an earlier pairing with the
  // same PC; the PC becomes the default.
  common::Res<void> save(const PcRecord& record, const client::DeviceKey& key) const;
  // Replaces the stored record of the same PC (a new address), keeping the default.
  common::Res<void> update(const PcRecord& record) const;
  common::Res<void> set_default(const common::Uuid& pc_id) const;
  // Drops the record and its key file.
  common::Res<void> forget(const common::Uuid& pc_id) const;
  // The pairing with `pc_id`, if any.
  common::Res<std::optional<PcRecord>> find(const common::Uuid& pc_id) const;
  // Refused when group or others may read the key file.
  common::Res<client::DeviceKey> key(const PcRecord& record) const;

  // The PC named by `selector` (name, host, host:port, or a prefix of its
  // id), else the most recently paired one.
  common::Res<PcRecord> select(const std::optional<std::string>& selector) const;

 private:
  struct File {
    std::vector<PcRecord> pcs;
    std::optional<common::Uuid> default_pc;
    static constexpr auto json_fields() {
      return std::tuple{proto::field("pcs", &File::pcs), proto::field("default", &File::default_pc)};
    }
  };
  common::Res<File> read() const;
  common::Res<void> write(const File& file) const;

  std::filesystem::path folder_;
};

}  // namespace tovik::cli
