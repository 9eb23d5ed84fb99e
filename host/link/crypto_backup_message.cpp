/*
 * Converts a CryptoBackup event to and from its fixed-size payload. The payload holds three
 * little-endian 32-bit words, cmd, address and data length, at offsets 0, 4 and 8, followed by the
 * data from offset 12 and zero padding. Both directions limit the data to kCryptoBackupDataMax
 * bytes.
 */
#include "host/link/crypto_backup_message.h"

#include <cstring>

#include "host/link/little_endian.h"

namespace wren::host {

std::optional<std::vector<uint8_t>> crypto_backup_encode(const CryptoBackupEvent& event) {
    if (event.data.size() > kCryptoBackupDataMax) {
        return std::nullopt;
    }
    // Zero-filled, so any bytes past the data are zeros.
    std::vector<uint8_t> bytes(kCryptoBackupEventSize, 0);
    put_le32(bytes, 0, event.cmd);
    put_le32(bytes, 4, event.address);
    put_le32(bytes, 8, static_cast<uint32_t>(event.data.size()));
    if (!event.data.empty()) {
        std::memcpy(bytes.data() + 12, event.data.data(), event.data.size());
    }
    return bytes;
}

std::optional<CryptoBackupEvent> crypto_backup_decode(std::span<const uint8_t> payload, std::string* error) {
    if (payload.size() != kCryptoBackupEventSize) {
        if (error != nullptr) {
            *error = "CryptoBackup event of " + std::to_string(payload.size()) + " bytes (524 expected)";
        }
        return std::nullopt;
    }
    // The length word is checked against the maximum before it is used as a copy bound, which
    // keeps 12 + size within the fixed size.
    const uint32_t size = get_le32(payload, 8);
    if (size > kCryptoBackupDataMax) {
        if (error != nullptr) {
            *error = "CryptoBackup event with " + std::to_string(size) + " data bytes (at most 512)";
        }
        return std::nullopt;
    }
    CryptoBackupEvent event;
    event.cmd = get_le32(payload, 0);
    event.address = get_le32(payload, 4);
    // Only `size` bytes are copied. The padding after them is not checked.
    event.data.assign(payload.begin() + 12, payload.begin() + 12 + size);
    return event;
}

}  // namespace wren::host
