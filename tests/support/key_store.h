// The key store as tests fill it: one record written through the store
// (crypto_storage.h), as the shell's command or a factory would write it.
// Firmware context, with the NWP running.
#pragma once

#include <cstdint>
#include <span>

#include "targets/wren/kesu_hal/crypto_storage.h"

namespace wren::test {

// Writes a key of `type` and `id` with `flags` and `data`; the store's
// status.
KesuHalCryptoStatus store_key(KesuHalCryptoPartition partition, uint32_t type, uint32_t id, uint32_t flags,
                              std::span<const uint8_t> data);

}  // namespace wren::test
