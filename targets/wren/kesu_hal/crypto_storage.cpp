/*
 * Keeps key records in the NWP's common flash, in two partitions, and derives public keys,
 * certificate requests and random bytes for them. Each partition holds records packed one after
 * another from its start: a header, then `size` data bytes, ended by an erased header whose magic
 * reads 0xFFFFFFFF. A write appends at that end after checking for a duplicate type and id, free
 * room and erased flash; it wraps the data when the Wrap flag is set, seals the record with a CRC
 * and reads it back to compare. Reads walk the same chain to a type and id and check the CRC;
 * get_next_key steps through it from the address and size a key object last held. Key objects come
 * from alloc and go back through free, which zeroes them.
 */
#include "targets/wren/kesu_hal/crypto_storage.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/log.h"
#include "lib/toolbox_wren/crc32.h"
#include "mbedtls/ecp.h"
#include "mbedtls/pk.h"
#include "mbedtls/x509_csr.h"
#include "psa/crypto.h"
#include "sim/nwp/sl_flash.h"
#include "sim/nwp/sl_si91x_crypto.h"
#include "targets/wren/kesu_hal/crypto.h"
#include "targets/wren/kesu_hal/crypto_config.h"

namespace {

constexpr const char* kTag = "KesuHalCryptoStorage";
constexpr size_t kHeaderSize = sizeof(KesuHalCryptoKeyHeader);
constexpr size_t kCrcHeaderBytes = 24;
// Erased flash reads 0xFF, so a header slot that was never programmed has this magic and marks the
// end of a partition's records.
constexpr uint32_t kEndMagic = 0xFFFFFFFF;
// The NWP erases in 4096-byte sectors; flash_erase takes only whole, aligned sectors.
constexpr uint32_t kSectorSize = 4096;
constexpr size_t kCsrBufferSize = 2048;
// How many times gen_random_buf asks again while the TRNG answers TRY_AGAIN.
constexpr int kRandomAttempts = 10;
// Programmed into the TRNG before every request in gen_random_buf.
constexpr uint32_t kTrngKey[4] = {WREN_TRNG_KEY_WORDS};

struct PartitionBounds {
    uint32_t start;
    uint32_t end;  // the usable end used in every check
};
// Indexed by KesuHalCryptoPartition. `end` is exclusive in every check, so a record's last byte is
// at most 0x3FFE in the first partition and 0x4FFE in the second; the two partitions never share a
// byte.
constexpr PartitionBounds kPartitions[KesuHalCryptoPartitionMax] = {
    {0x0000, 0x3FFF},
    {0x4000, 0x4FFF},
};

// Zeroes through a volatile pointer, so the stores that clear key material just before a free or a
// return cannot be dropped by the compiler.
void wipe(void* data, size_t size) {
    volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
}

// The partition stored in a key object must be a valid index; anything else is a check failure
// rather than an out-of-range table read.
const PartitionBounds& bounds_of(const KesuHalCryptoKey* key) {
    kesu_check(key->partition < KesuHalCryptoPartitionMax);
    return kPartitions[key->partition];
}

// The kit's non-zero status is logged and folded into false, so callers report it as
// KesuHalCryptoStatusFail.
bool read_flash(uint32_t offset, void* data, size_t length) {
    const uint32_t status = kesu_hal_crypto_storage_flash_read(offset, static_cast<uint8_t*>(data), length);
    if (status != 0) {
        KESU_LOG_E(kTag, "Failed to read from NWP flash: 0x%08lx\r\n", static_cast<unsigned long>(status));
        return false;
    }
    return true;
}

// The CRC of a record: header bytes 0-23, then the data and zeros up to 996
// bytes (whatever the object holds beyond `size`).
uint32_t record_crc(const KesuHalCryptoKeyHeader& header, const uint8_t* data) {
    uint32_t crc = crc32_calc_buffer(0, &header, kCrcHeaderBytes);
    // Clamped so that an out-of-range size can neither read past the data area nor underflow the
    // zero-fill count below.
    const size_t size = header.size <= kKesuHalCryptoKeyDataSize ? header.size : kKesuHalCryptoKeyDataSize;
    crc = crc32_calc_buffer(crc, data, size);
    static const uint8_t kZeros[64] = {};
    // Each call continues from the previous CRC. For size 32 the data adds 32 bytes and the fill
    // adds 964 zeros, as fifteen 64-byte chunks and one of 4, so the CRC never depends on what the
    // object holds after the data.
    for (size_t left = kKesuHalCryptoKeyDataSize - size; left > 0;) {
        const size_t chunk = left < sizeof kZeros ? left : sizeof kZeros;
        crc = crc32_calc_buffer(crc, kZeros, chunk);
        left -= chunk;
    }
    return crc;
}

// A header that is neither the end marker nor a valid record: wrong magic, or a size the data area
// cannot hold. Callers test for the end marker first.
bool damaged(const KesuHalCryptoKeyHeader& header) {
    return header.magic_number != kKesuHalCryptoKeyMagic || header.size > kKesuHalCryptoKeyDataSize;
}

void log_damaged(uint32_t offset) {
    KESU_LOG_E(kTag, "Damaged key record at 0x%08lx", static_cast<unsigned long>(offset));
}

// Where a walk of a partition stopped.
struct Walk {
    KesuHalCryptoStatus status;  // Ok: `offset` is a match or the end of the records
    // Where the walk stopped: at the match, the end marker, the failing header, or the first
    // position past the usable end.
    uint32_t offset;
    bool found;  // a record of the type and id asked for is at `offset`
};

// Walks the partition record by record, looking for `type` and `id` (when
// `match` is set). Ends at the first match, at the end of the records, at
// the partition's end (`found` false, offset + 28 at or past the end),
// at a damaged header or at a read failure (Fail).
Walk walk(const PartitionBounds& bounds, bool match, uint32_t type, uint32_t id) {
    uint32_t offset = bounds.start;
    // The whole header must fit before `end`. Each step skips a header plus `size` data bytes, so
    // records must be packed with no gap between them.
    while (offset + kHeaderSize <= bounds.end) {
        KesuHalCryptoKeyHeader header;
        if (!read_flash(offset, &header, sizeof header)) {
            return {KesuHalCryptoStatusFail, offset, false};
        }
        if (header.magic_number == kEndMagic) {
            return {KesuHalCryptoStatusOk, offset, false};
        }
        if (damaged(header)) {
            log_damaged(offset);
            return {KesuHalCryptoStatusFail, offset, false};
        }
        if (match && header.type == type && header.id == id) {
            return {KesuHalCryptoStatusOk, offset, true};
        }
        offset += static_cast<uint32_t>(kHeaderSize + header.size);
    }
    // No end marker before the partition's end: Ok with found false, and the offset it returns
    // leaves writers no room.
    return {KesuHalCryptoStatusOk, offset, false};
}

// Reads the record at `offset` (header and data) into the key object; the
// data area beyond `size` is cleared, so the object's CRC is the record's.
KesuHalCryptoStatus read_record(KesuHalCryptoKey* key, uint32_t offset) {
    // walk has already read this header; reading it again lets read_record stand alone for
    // get_next_key, which reaches records without a walk.
    KesuHalCryptoKeyHeader header;
    if (!read_flash(offset, &header, sizeof header)) {
        return KesuHalCryptoStatusFail;
    }
    if (damaged(header)) {
        log_damaged(offset);
        return KesuHalCryptoStatusFail;
    }
    key->header = header;
    // Skipped for size 0, since flash_read treats a zero length as a check failure.
    if (header.size > 0 && !read_flash(offset + kHeaderSize, key->data, header.size)) {
        return KesuHalCryptoStatusFail;
    }
    // damaged() has bounded header.size to the data area, so the wipe length cannot underflow.
    wipe(key->data + header.size, kKesuHalCryptoKeyDataSize - header.size);
    key->address = offset;
    return KesuHalCryptoStatusOk;
}

// Relies on the HMAC key types being consecutive from HmacSha1 to HmacSha512, in the same order as
// KesuHalCryptoHmacShaMode; wrap_data derives the mode by subtraction.
bool is_hmac(uint32_t type) {
    return type >= KesuHalCryptoKeyTypeHmacSha1 && type <= KesuHalCryptoKeyTypeHmacSha512;
}

// The size a key's data will have in flash: wrapped keys grow to a multiple
// of 16 bytes, or to one block of their HMAC hash.
size_t stored_size(const KesuHalCryptoKey* key) {
    if ((key->header.flags & KesuHalCryptoKeyFlagWrap) == 0) {
        return key->header.size;
    }
    if (is_hmac(key->header.type)) {
        // Within the HMAC range, only SHA-384 and SHA-512 sit at or above HmacSha384. They wrap to
        // a 128-byte block and SHA-1 and SHA-256 to 64, whatever the key's own size.
        return key->header.type >= KesuHalCryptoKeyTypeHmacSha384 ? 128 : 64;
    }
    // For example, a 20-byte, 28-byte or 32-byte key all take 32 bytes.
    return (key->header.size + 15u) / 16u * 16u;
}

// Replaces the key's data with its wrapped form (flash holds only that).
KesuHalCryptoStatus wrap_data(KesuHalCryptoKey* key) {
    const size_t padded = (key->header.size + 15u) / 16u * 16u;
    // `padded` is what the plain wrap fills and stored_size is what flash will take; both must fit
    // the object's data area. The wrap calls take at least 1 byte, so an empty key is refused.
    if (padded > key->length || stored_size(key) > key->length || key->header.size == 0) {
        KESU_LOG_E(kTag, "Key exceeds storage limits");
        return KesuHalCryptoStatusStorageFull;
    }
    // A separate buffer, so the plain key stays readable while the NWP writes the wrapped form.
    auto* wrapped = static_cast<uint8_t*>(malloc(key->length));
    // Only the HMAC wrap reports its size; the plain wrap fills exactly the key's size rounded up
    // to 16.
    size_t wrapped_size = padded;
    if (is_hmac(key->header.type)) {
        const auto mode = static_cast<KesuHalCryptoHmacShaMode>(key->header.type - KesuHalCryptoKeyTypeHmacSha1);
        kesu_hal_crypto_hmac_wrap_key(key->header.size, key->data, mode, wrapped, &wrapped_size);
    } else {
        // Neither wrap returns a status: per crypto.h an NWP failure logs and stops the system, so
        // this function fails only on size.
        kesu_hal_crypto_wrap_key(key->header.size, key->data, wrapped);
    }
    kesu_check(wrapped_size <= key->length);
    // The whole area is cleared first. An HMAC key longer than one hash block wraps into fewer
    // bytes than it had (100 bytes under SHA-256 become 64), and no plain byte may stay past the
    // wrapped ones.
    wipe(key->data, key->length);
    memcpy(key->data, wrapped, wrapped_size);
    // From here the object holds the wrapped key and its plain form is gone from it, even if the
    // write fails later.
    key->header.size = static_cast<uint16_t>(wrapped_size);
    wipe(wrapped, key->length);
    free(wrapped);
    return KesuHalCryptoStatusOk;
}

// Whether `length` bytes at `offset` are all erased.
KesuHalCryptoStatus check_clean(uint32_t offset, size_t length) {
    uint8_t chunk[64];
    // Reads in 64-byte chunks: a 100-byte record is checked as 64 bytes, then 36. A read failure
    // and any byte other than 0xFF both give Fail.
    for (size_t done = 0; done < length;) {
        const size_t n = length - done < sizeof chunk ? length - done : sizeof chunk;
        if (!read_flash(static_cast<uint32_t>(offset + done), chunk, n)) {
            return KesuHalCryptoStatusFail;
        }
        for (size_t i = 0; i < n; ++i) {
            if (chunk[i] != 0xFF) {
                return KesuHalCryptoStatusFail;
            }
        }
        done += n;
    }
    return KesuHalCryptoStatusOk;
}

// Programs without erasing (see flash_program), so the target bytes must already read 0xFF; write
// checks this with check_clean first.
bool program(uint32_t offset, const void* data, size_t length) {
    const uint32_t status = kesu_hal_crypto_storage_flash_program(offset, static_cast<const uint8_t*>(data), length);
    if (status != 0) {
        KESU_LOG_E(kTag, "Failed to write to NWP flash: 0x%08lx\r\n", static_cast<unsigned long>(status));
        return false;
    }
    return true;
}

// PSA for one key operation: initialised (idempotent), the key imported;
// the key is destroyed when the object goes.
class PsaKey {
public:
    // On any failure id_ stays 0 and ok() is false, so callers must test ok() before using the
    // key. The key is imported as a SECP R1 pair of `bits` bits (224 or 256 here) for ECDSA with
    // SHA-256.
    PsaKey(const uint8_t* key, size_t size, size_t bits, psa_key_usage_t usage) {
        const psa_status_t init = psa_crypto_init();
        if (init != PSA_SUCCESS) {
            KESU_LOG_E(kTag, "PSA crypto library initialization failed with error: %ld", static_cast<long>(init));
            return;
        }
        KESU_LOG_D(kTag, "PSA crypto library initialization Success");
        psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
        psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
        psa_set_key_bits(&attributes, bits);
        psa_set_key_usage_flags(&attributes, usage);
        psa_set_key_algorithm(&attributes, PSA_ALG_ECDSA(PSA_ALG_SHA_256));
        const psa_status_t imported = psa_import_key(&attributes, key, size, &id_);
        psa_reset_key_attributes(&attributes);
        if (imported != PSA_SUCCESS) {
            KESU_LOG_E(kTag, "Import Key failed with error: status %ld", static_cast<long>(imported));
            // Reset so that the destructor does not try to destroy a key that was never imported.
            id_ = 0;
            return;
        }
        KESU_LOG_D(kTag, "Import Key success");
    }
    // Destroys only a key this object imported; copying is deleted so that one id is never
    // destroyed twice.
    ~PsaKey() {
        if (id_ == 0) {
            return;
        }
        const psa_status_t destroyed = psa_destroy_key(id_);
        if (destroyed != PSA_SUCCESS) {
            KESU_LOG_E(kTag, "Destroy Key failed with error : %ld", static_cast<long>(destroyed));
        } else {
            KESU_LOG_D(kTag, "Destroy Key Success");
        }
    }
    PsaKey(const PsaKey&) = delete;
    PsaKey& operator=(const PsaKey&) = delete;

    bool ok() const {
        return id_ != 0;
    }
    // The uncompressed public point; false after the error line.
    bool export_public(uint8_t* out, size_t size, size_t* length) const {
        // `out` gets 0x04 followed by X and Y: 57 bytes for P-224 and 65 for P-256. PSA refuses a
        // smaller `size`.
        const psa_status_t status = psa_export_public_key(id_, out, size, length);
        if (status != PSA_SUCCESS) {
            KESU_LOG_E(kTag, "Exporting a Public Key from Private key Failed with error: %ld",
                       static_cast<long>(status));
            return false;
        }
        KESU_LOG_D(kTag, "Export Public Key from Private Key Success");
        return true;
    }

private:
    // 0 is PSA's null key id and means that no key is held.
    psa_key_id_t id_ = 0;
};

}  // namespace

uint32_t kesu_hal_crypto_storage_partition_start(KesuHalCryptoPartition partition) {
    kesu_check(partition < KesuHalCryptoPartitionMax);
    return kPartitions[partition].start;
}

uint32_t kesu_hal_crypto_storage_partition_end(KesuHalCryptoPartition partition) {
    kesu_check(partition < KesuHalCryptoPartitionMax);
    return kPartitions[partition].end;
}

uint32_t kesu_hal_crypto_storage_flash_read(uint32_t offset, uint8_t* data, size_t length) {
    kesu_check(data != nullptr && length > 0 && length <= SL_SI91X_COMMON_FLASH_READ_MAX);
    // Written as `length <= size - offset` after `offset < size`, so that offset plus length can
    // never overflow.
    kesu_check(offset < kKesuHalCryptoAreaSize && length <= kKesuHalCryptoAreaSize - offset);
    // Returns the kit's status unchanged, 0 on success.
    return sl_si91x_command_to_read_common_flash(offset, length, data);
}

uint32_t kesu_hal_crypto_storage_flash_program(uint32_t offset, const uint8_t* data, size_t length) {
    kesu_check(data != nullptr && length > 0 && length <= SL_SI91X_COMMON_FLASH_WRITE_MAX);
    kesu_check(offset < kKesuHalCryptoAreaSize && length <= kKesuHalCryptoAreaSize - offset);
    // Erase flag 0: bytes are programmed over what is already there, so the range must be erased.
    // The 16-bit length cast comes after the WRITE_MAX check.
    return sl_si91x_command_to_write_common_flash(offset, data, static_cast<uint16_t>(length),
                                                  /*flash_sector_erase_enable=*/0);
}

uint32_t kesu_hal_crypto_storage_flash_erase(uint32_t offset, size_t length) {
    // Only whole aligned sectors: offset 0 with length 8192 sends two commands, for 0x0000 and
    // 0x1000. Length 0 sends none and returns 0.
    kesu_check(offset % kSectorSize == 0 && length % kSectorSize == 0);
    kesu_check(offset < kKesuHalCryptoAreaSize && length <= kKesuHalCryptoAreaSize - offset);
    // The NWP erases one sector per command.
    for (uint32_t sector = offset; sector < offset + length; sector += kSectorSize) {
        const uint32_t status =
            sl_si91x_command_to_write_common_flash(sector, nullptr, 0, /*flash_sector_erase_enable=*/1);
        if (status != 0) {
            // Stops at the first failure; the sectors before it stay erased.
            return status;
        }
    }
    return 0;
}

KesuHalCryptoKey* kesu_hal_crypto_storage_alloc(KesuHalCryptoPartition partition) {
    kesu_check(partition < KesuHalCryptoPartitionMax);
    // Type, id, flags, size, crc32 and data are left as malloc gives them. The caller sets type,
    // id, flags, size and data before a write, and the write computes crc32.
    auto* key = static_cast<KesuHalCryptoKey*>(malloc(sizeof(KesuHalCryptoKey)));
    key->header.magic_number = kKesuHalCryptoKeyMagic;
    // The reserved fields take the erased-flash value, matching the header a record's read-back is
    // compared against.
    key->header.reserved = 0xFFFF;
    key->header.reserved1 = 0xFFFFFFFF;
    key->partition = partition;
    // An unknown address makes get_next_key start from the partition's first record.
    key->address = kKesuHalCryptoAddressUnknown;
    // The object's capacity; neither write nor wrap_data lets `size` exceed it.
    key->length = kKesuHalCryptoKeyDataSize;
    return key;
}

void kesu_hal_crypto_storage_free(KesuHalCryptoKey* key) {
    kesu_check(key != nullptr);
    // Zeroes the whole object, header and data, so no key bytes outlive it in freed memory.
    wipe(key, sizeof *key);
    free(key);
}

KesuHalCryptoStatus kesu_hal_crypto_storage_write(KesuHalCryptoKey* key) {
    kesu_check(key != nullptr);
    // Bounds the bytes that record_crc and program read from the object.
    kesu_check(key->header.size <= key->length && key->length <= kKesuHalCryptoKeyDataSize);
    kesu_check(key->header.magic_number == kKesuHalCryptoKeyMagic);
    const PartitionBounds& bounds = bounds_of(key);

    // Walking to the end doubles as the duplicate test: a record with the same type and id
    // anywhere in the partition refuses the write.
    const Walk found = walk(bounds, /*match=*/true, key->header.type, key->header.id);
    if (found.status != KesuHalCryptoStatusOk) {
        return found.status;
    }
    if (found.found) {
        KESU_LOG_E(kTag, "Key with type %d and id 0x%08lx already exists", static_cast<int>(key->header.type),
                   static_cast<unsigned long>(key->header.id));
        return KesuHalCryptoStatusDuplicate;
    }
    const uint32_t offset = found.offset;
    // Catches a walk that ran past the usable end with no end marker. `>=` also refuses a header
    // that would end exactly at `end`.
    if (offset + kHeaderSize >= bounds.end) {
        KESU_LOG_E(kTag, "No free space for key storage");
        return KesuHalCryptoStatusStorageFull;
    }
    // The record's size in flash, wrapping included: a wrapped key must not
    // spill past the partition's end into the next one.
    const size_t record = kHeaderSize + stored_size(key);
    if (offset + record > bounds.end) {
        KESU_LOG_E(kTag, "Key exceeds storage limits");
        return KesuHalCryptoStatusStorageFull;
    }
    // Appending needs erased flash, since program does not erase; a stale byte in the range gives
    // Fail here instead of a corrupt record.
    if (const KesuHalCryptoStatus clean = check_clean(offset, record); clean != KesuHalCryptoStatusOk) {
        KESU_LOG_E(kTag, "Failed to find a clean place for key storage: %d", static_cast<int>(clean));
        return clean;
    }
    // Wrapping comes only after every space check, because it replaces the object's data for good;
    // stored_size has already counted the wrapped size.
    if ((key->header.flags & KesuHalCryptoKeyFlagWrap) != 0) {
        if (const KesuHalCryptoStatus wrapped = wrap_data(key); wrapped != KesuHalCryptoStatusOk) {
            return wrapped;
        }
    }
    // Computed over the final header and data, wrapped data included, so read's CRC check matches
    // what flash holds.
    key->header.crc32 = record_crc(key->header, key->data);
    // Header first, then data. A zero-size record has no data to program, and flash_program treats
    // length 0 as a check failure.
    if (!program(offset, &key->header, kHeaderSize) ||
        (key->header.size > 0 && !program(offset + kHeaderSize, key->data, key->header.size))) {
        return KesuHalCryptoStatusFail;
    }

    // Reading back into a fresh object and comparing reports a silent programming fault as
    // FailWrite, and `address` is set only for a record that compared equal.
    KesuHalCryptoKey* back = kesu_hal_crypto_storage_alloc(static_cast<KesuHalCryptoPartition>(key->partition));
    KesuHalCryptoStatus status = read_record(back, offset);
    if (status == KesuHalCryptoStatusOk) {
        // The data area beyond `size` counts as zeros, as in the CRC.
        const bool same = memcmp(&back->header, &key->header, kHeaderSize) == 0 &&
                          memcmp(back->data, key->data, key->header.size) == 0;
        if (!same) {
            KESU_LOG_E(kTag, "Failed to write key\r\n");
            status = KesuHalCryptoStatusFailWrite;
        } else {
            key->address = offset;
        }
    }
    kesu_hal_crypto_storage_free(back);
    return status;
}

KesuHalCryptoStatus kesu_hal_crypto_storage_read(KesuHalCryptoKey* key, uint32_t type, uint32_t id) {
    kesu_check(key != nullptr);
    // Walk failures and NotFound come back as they are; the object is untouched unless a match is
    // found.
    const Walk found = walk(bounds_of(key), /*match=*/true, type, id);
    if (found.status != KesuHalCryptoStatusOk) {
        return found.status;
    }
    if (!found.found) {
        return KesuHalCryptoStatusNotFound;
    }
    const KesuHalCryptoStatus status = read_record(key, found.offset);
    if (status != KesuHalCryptoStatusOk) {
        return status;
    }
    // A mismatch is reported, but the object still holds the record as it was read.
    if (record_crc(key->header, key->data) != key->header.crc32) {
        KESU_LOG_E(kTag, "Error: Key CRC32 mismatch for read key\r\n");
        return KesuHalCryptoStatusErrorCrc;
    }
    return KesuHalCryptoStatusOk;
}

KesuHalCryptoStatus kesu_hal_crypto_storage_get_next_key(KesuHalCryptoKey* key) {
    kesu_check(key != nullptr);
    const PartitionBounds& bounds = bounds_of(key);
    uint32_t position = bounds.start;
    // A known address means the object holds the record read last. The next record starts right
    // after its header and data, so header.size must still be the size read from flash.
    if (key->address != kKesuHalCryptoAddressUnknown) {
        kesu_check(key->header.size <= kKesuHalCryptoKeyDataSize);
        position = static_cast<uint32_t>(key->address + kHeaderSize + key->header.size);
    }
    // StorageFull here only means the partition's end was reached. To iterate, alloc an object and
    // call this until the status is not Ok.
    if (position + kHeaderSize > bounds.end) {
        return KesuHalCryptoStatusStorageFull;
    }
    KesuHalCryptoKeyHeader header;
    if (!read_flash(position, &header, sizeof header)) {
        return KesuHalCryptoStatusFail;
    }
    // The end marker: there are no more records. Unlike read, no CRC is checked on this path.
    if (header.magic_number == kEndMagic) {
        return KesuHalCryptoStatusNotFound;
    }
    // read_record sets `address`, so the next call continues after this record.
    return read_record(key, position);
}

KesuHalCryptoStatus kesu_hal_crypto_storage_gen_asymmetric_pub_key(KesuHalCryptoKey* key) {
    kesu_check(key != nullptr);
    const bool p224 = key->header.type == KesuHalCryptoKeyTypeEcdsaPriv224;
    const size_t key_size = p224 ? 28 : 32;
    // PSA imports key->data as the private scalar, so it must hold the plain 28-byte or 32-byte
    // key.
    kesu_check((p224 || key->header.type == KesuHalCryptoKeyTypeEcdsaPriv256) && key->header.size == key_size);

    KesuHalCryptoKey* pub = kesu_hal_crypto_storage_alloc(static_cast<KesuHalCryptoPartition>(key->partition));
    KesuHalCryptoStatus status = KesuHalCryptoStatusFail;
    {
        // Scoped so that the PSA key is destroyed before the write.
        PsaKey imported(key->data, key_size, key_size * 8, PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE);
        size_t length = 0;
        if (imported.ok() && imported.export_public(pub->data, pub->length, &length)) {
            pub->header.type = p224 ? KesuHalCryptoKeyTypeEcdsaPub224 : KesuHalCryptoKeyTypeEcdsaPub256;
            pub->header.id = key->header.id;
            // The public key is stored in the clear whatever the private key's flags say: the Wrap
            // bit is dropped and the other flags are kept.
            pub->header.flags = key->header.flags & ~static_cast<uint32_t>(KesuHalCryptoKeyFlagWrap);
            pub->header.size = static_cast<uint16_t>(length);
            status = KesuHalCryptoStatusOk;
        }
    }
    if (status == KesuHalCryptoStatusOk) {
        // The public key shares the private key's id, so a second call finds it and returns
        // Duplicate.
        status = kesu_hal_crypto_storage_write(pub);
    }
    kesu_hal_crypto_storage_free(pub);
    return status;
}

KesuHalCryptoStatus kesu_hal_crypto_storage_gen_csr_der_ecdsa256(KesuHalCryptoKey* key, const char* subject_name) {
    kesu_check(key != nullptr && subject_name != nullptr);
    // Only a 32-byte P-256 private key. Its data must be the plain scalar, since both PSA and
    // mbedTLS read it.
    kesu_check(key->header.type == KesuHalCryptoKeyTypeEcdsaPriv256 && key->header.size == 32);

    KesuHalCryptoKey* csr = kesu_hal_crypto_storage_alloc(static_cast<KesuHalCryptoPartition>(key->partition));
    auto* buffer = static_cast<uint8_t*>(malloc(kCsrBufferSize));
    KesuHalCryptoStatus status = KesuHalCryptoStatusFail;
    size_t der_length = 0;
    {
        // PSA serves only to derive the public point; mbedTLS signs the request below.
        PsaKey imported(key->data, 32, 256,
                        PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE | PSA_KEY_USAGE_SIGN_HASH |
                            PSA_KEY_USAGE_VERIFY_HASH);
        mbedtls_x509write_csr request;
        mbedtls_x509write_csr_init(&request);
        mbedtls_pk_context pk;
        mbedtls_pk_init(&pk);
        // Room for an uncompressed P-256 point.
        uint8_t point[65];
        size_t point_length = 0;
        int result = 0;
        if (imported.ok()) {
            result = mbedtls_x509write_csr_set_subject_name(&request, subject_name);
            if (result != 0) {
                KESU_LOG_E(kTag, "Failed to set subject name for CSR: %d", result);
            } else {
                KESU_LOG_D(kTag, "Subject name set for CSR: %s", subject_name);
                mbedtls_x509write_csr_set_md_alg(&request, MBEDTLS_MD_SHA256);
                // The request is signed through a key context of the imported
                // key's private scalar and the public point PSA derived.
                result = imported.export_public(point, sizeof point, &point_length) ? 0 : -1;
                if (result == 0) {
                    result = mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
                }
                if (result == 0) {
                    mbedtls_ecp_keypair* ec = mbedtls_pk_ec(pk);
                    // The context takes the curve, then the scalar d from key->data, then the
                    // point Q. A failure at any step leaves result non-zero and skips the rest.
                    result = mbedtls_ecp_group_load(&ec->grp, MBEDTLS_ECP_DP_SECP256R1);
                    if (result == 0) {
                        result = mbedtls_mpi_read_binary(&ec->d, key->data, 32);
                    }
                    if (result == 0) {
                        result = mbedtls_ecp_point_read_binary(&ec->grp, &ec->Q, point, point_length);
                    }
                }
                if (result != 0) {
                    KESU_LOG_E(kTag, "Failed to setup key context for CSR: %d", result);
                } else {
                    KESU_LOG_D(kTag, "Key context setup for CSR");
                    mbedtls_x509write_csr_set_key(&request, &pk);
                    // Deterministic ECDSA: no random source is needed.
                    const int written = mbedtls_x509write_csr_der(&request, buffer, kCsrBufferSize, nullptr, nullptr);
                    if (written < 0) {
                        KESU_LOG_E(kTag, "Failed to generate CSR DER: %d", written);
                    } else {
                        KESU_LOG_D(kTag, "CSR DER generated successfully");
                        der_length = static_cast<size_t>(written);
                        status = KesuHalCryptoStatusOk;
                    }
                }
            }
        }
        // Freed on every path, whether or not setup succeeded, as both were initialised above.
        mbedtls_x509write_csr_free(&request);
        mbedtls_pk_free(&pk);
    }
    if (status == KesuHalCryptoStatusOk) {
        // The DER must fit the object's data area, or the write would overrun it.
        if (der_length > csr->length) {
            KESU_LOG_E(kTag, "Key exceeds storage limits");
            status = KesuHalCryptoStatusStorageFull;
        } else {
            // mbedTLS writes the request at the end of the buffer.
            csr->header.type = KesuHalCryptoKeyTypeCsrDerEcdsa256;
            csr->header.id = key->header.id;
            // Flags 0: a request is always stored unwrapped.
            csr->header.flags = 0;
            csr->header.size = static_cast<uint16_t>(der_length);
            // A 400-byte request, for example, starts at buffer offset 1648.
            memcpy(csr->data, buffer + kCsrBufferSize - der_length, der_length);
            status = kesu_hal_crypto_storage_write(csr);
        }
    }
    // Wiped on every path before the free.
    wipe(buffer, kCsrBufferSize);
    free(buffer);
    kesu_hal_crypto_storage_free(csr);
    return status;
}

KesuHalCryptoStatus kesu_hal_crypto_storage_gen_random_buf(uint8_t* buf, size_t size) {
    // The 16-bit size cast below comes after this bound on the kit's per-request maximum.
    kesu_check(buf != nullptr && size >= 1 && size <= SL_SI91X_TRNG_MAX_REQUEST);
    // The entropy check and the key programming come before every request.
    sl_status_t status = sl_si91x_trng_entropy();
    if (status != SL_STATUS_OK) {
        KESU_LOG_E(kTag, "Failed to check TRNG entropy: 0x%08lx\r\n", static_cast<unsigned long>(status));
        return KesuHalCryptoStatusFail;
    }
    status = sl_si91x_trng_program_key(kTrngKey, SL_SI91X_TRNG_KEY_SIZE);
    if (status != SL_STATUS_OK) {
        KESU_LOG_E(kTag, "Failed to program TRNG key: 0x%08lx\r\n", static_cast<unsigned long>(status));
        return KesuHalCryptoStatusFail;
    }
    // Up to ten requests while the TRNG answers TRY_AGAIN; any other status ends the loop. After
    // ten TRY_AGAIN answers, that status is the failure logged.
    for (int attempt = 0; attempt < kRandomAttempts; ++attempt) {
        status = sl_si91x_trng_get_random_num(buf, static_cast<uint16_t>(size));
        if (status != SL_STATUS_TRNG_TRY_AGAIN) {
            break;
        }
    }
    if (status != SL_STATUS_OK) {
        KESU_LOG_E(kTag, "Failed to get random numbers: 0x%08lx\r\n", static_cast<unsigned long>(status));
        return KesuHalCryptoStatusFail;
    }
    return KesuHalCryptoStatusOk;
}
