/*
 * Allocates one key record in the given partition, fills its header from the arguments and copies
 * in the data. It writes the record to the store, then frees it whatever the write returned, so
 * the caller gets only the store's status.
 */
#include "tests/support/key_store.h"

#include <cstring>

namespace wren::test {

KesuHalCryptoStatus store_key(KesuHalCryptoPartition partition, uint32_t type, uint32_t id, uint32_t flags,
                              std::span<const uint8_t> data) {
    KesuHalCryptoKey* key = kesu_hal_crypto_storage_alloc(partition);
    key->header.type = type;
    key->header.id = id;
    key->header.flags = flags;
    key->header.size = static_cast<uint16_t>(data.size());
    std::memcpy(key->data, data.data(), data.size());
    const KesuHalCryptoStatus status = kesu_hal_crypto_storage_write(key);
    kesu_hal_crypto_storage_free(key);
    return status;
}

}  // namespace wren::test
