#include "tovik/pc_store.hpp"

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "platform/file_info.hpp"
#include "platform/folders.hpp"
#include "proto/json.hpp"

namespace tovik::cli {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::optional<Pin> PcRecord::pin_bytes() const {
  auto bytes = common::hex_decode(pin);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Pin out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string fingerprint(const Pin& pin) {
  return "SHA256:" + common::base64_encode(pin, common::Base64Alphabet::Standard, common::Base64Padding::Without);
}

common::Res<PcStore> PcStore::open_default() {
  auto folders = platform::user_folders();
  if (!folders) return common::fail(common::Error("cannot locate the per-user config directory (set HOME)"));
  return PcStore(folders->config / kClientFolderName);
}

fs::path PcStore::key_path(const common::Uuid& pc_id) const { return folder_ / (pc_id.to_string() + ".key"); }

common::Res<PcStore::File> PcStore::read() const {
  const auto file = folder_ / kPcsFileName;
  if (platform::file_kind(file.string()) == platform::FileKind::Missing) return File{};
  auto text = platform::read_whole_file(file.string());
  if (!text) return common::fail(std::move(text).error().context("read " + file.string()));
  auto json = proto::parse_json(*text);
  if (!json) return common::fail(common::Error(json.error()).context("read " + file.string()));
  auto decoded = proto::from_json<File>(*json);
  if (!decoded) return common::fail(common::Error(decoded.error().describe(*text)).context("read " + file.string()));
  return std::move(*decoded);
}

common::Res<void> PcStore::write(const File& file) const {
  if (auto made = platform::create_private_folders(folder_); !made)
    return common::fail(std::move(made).error().context("create " + folder_.string()));
  const std::string text = proto::write_json(proto::to_json(file)) + "\n";
  if (auto written = platform::replace_private_file(folder_ / kPcsFileName, text); !written)
    return common::fail(std::move(written).error().context("store the paired PCs"));
  return {};
}

common::Res<std::vector<PcRecord>> PcStore::load() const {
  auto file = read();
  if (!file) return common::fail(std::move(file).error());
  return std::move(file->pcs);
}

common::Res<std::optional<common::Uuid>> PcStore::default_pc() const {
  auto file = read();
  if (!file) return common::fail(std::move(file).error());
  for (const auto& pc : file->pcs)
    if (pc.pc_id == file->default_pc) return file->default_pc;
  if (file->pcs.empty()) return std::optional<common::Uuid>();
  return std::optional<common::Uuid>(file->pcs.back().pc_id);
}

common::Res<void> PcStore::save(const PcRecord& record, const client::DeviceKey& key) const {
  auto file = read();
  if (!file) return common::fail(std::move(file).error());
  if (auto made = platform::create_private_folders(folder_); !made)
    return common::fail(std::move(made).error().context("create " + folder_.string()));
  const auto der = key.pkcs8();
  const std::string key_text(der.begin(), der.end());
  if (auto written = platform::replace_private_file(key_path(record.pc_id), key_text); !written)
    return common::fail(std::move(written).error().context("store the device key"));
  std::erase_if(file->pcs, [&](const PcRecord& r) { return r.pc_id == record.pc_id; });
  file->pcs.push_back(record);
  file->default_pc = record.pc_id;
  return write(*file);
}

common::Res<void> PcStore::update(const PcRecord& record) const {
  auto file = read();
  if (!file) return common::fail(std::move(file).error());
  for (auto& pc : file->pcs)
    if (pc.pc_id == record.pc_id) pc = record;
  return write(*file);
}

common::Res<void> PcStore::set_default(const common::Uuid& pc_id) const {
  auto file = read();
  if (!file) return common::fail(std::move(file).error());
  file->default_pc = pc_id;
  return write(*file);
}

common::Res<void> PcStore::forget(const common::Uuid& pc_id) const {
  auto file = read();
  if (!file) return common::fail(std::move(file).error());
  std::erase_if(file->pcs, [&](const PcRecord& r) { return r.pc_id == pc_id; });
  if (file->default_pc == pc_id) file->default_pc.reset();
  if (auto written = write(*file); !written) return written;
  std::error_code ec;
  fs::remove(key_path(pc_id), ec);
  if (ec) return common::fail(common::Error(ec.message()).context("remove " + key_path(pc_id).string()));
  return {};
}

common::Res<std::optional<PcRecord>> PcStore::find(const common::Uuid& pc_id) const {
  auto pcs = load();
  if (!pcs) return common::fail(std::move(pcs).error());
  for (auto& pc : *pcs)
    if (pc.pc_id == pc_id) return std::optional<PcRecord>(std::move(pc));
  return std::optional<PcRecord>();
}

common::Res<client::DeviceKey> PcStore::key(const PcRecord& record) const {
  const auto file = key_path(record.pc_id);
  // Like ssh: a key others could have read may be someone else's by now.
  std::error_code ec;
  const auto perms = fs::status(file, ec).permissions();
  if (!ec && (perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
    return common::fail(common::Error(fmt::format(
        "permissions {:04o} of the device key '{}' are too open: it must be readable by you alone; run: chmod 600 '{}'",
        static_cast<unsigned>(perms) & 0777u, file.string(), file.string())));
  auto text = platform::read_whole_file(file.string());
  if (!text) return common::fail(std::move(text).error().context("read the device key " + file.string()));
  auto key = client::DeviceKey::from_pkcs8(common::as_bytes(*text));
  if (!key) return common::fail(std::move(key).error().context("read the device key " + file.string()));
  return std::move(*key);
}

common::Res<PcRecord> PcStore::select(const std::optional<std::string>& selector) const {
  auto pcs = load();
  if (!pcs) return common::fail(std::move(pcs).error());
  if (pcs->empty()) return common::fail(common::Error("not paired with any PC yet; run: tovik pair HOST CODE"));
  if (!selector) {
    auto chosen = default_pc();
    if (!chosen) return common::fail(std::move(chosen).error());
    for (auto& pc : *pcs)
      if (pc.pc_id == *chosen) return std::move(pc);
    return pcs->back();
  }
  const std::string wanted = lower(*selector);
  std::vector<const PcRecord*> found;
  for (const auto& pc : *pcs) {
    const std::string id = pc.pc_id.to_string();
    const std::string endpoint = lower(pc.host) + ":" + std::to_string(pc.port);
    if (lower(pc.name) == wanted || lower(pc.host) == wanted || endpoint == wanted ||
        (wanted.size() >= 4 && id.starts_with(wanted)))
      found.push_back(&pc);
  }
  if (found.empty()) return common::fail(common::Error("no paired PC matches '" + *selector + "'"));
  if (found.size() > 1) return common::fail(common::Error("'" + *selector + "' matches more than one paired PC; use its id"));
  return *found.front();
}

}  // namespace tovik::cli
