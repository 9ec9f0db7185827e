#pragma once
// The paired PCs as this computer remembers them: listing, forgetting, a
// new address, the default. Local only; nothing is sent to a PC.

#include "tovik/args.hpp"
#include "tovik/connect.hpp"

namespace tovik::cli {

// `tovik pcs`, `tovik pcs set-address PC HOST[:PORT]`, `tovik pcs default PC`.
Out<void> run_pcs(const Invocation& inv, const PcStore& store);
// `tovik forget PC`.
Out<void> run_forget(const Invocation& inv, const PcStore& store);

}  // namespace tovik::cli
