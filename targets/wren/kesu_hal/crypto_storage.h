// The key store in the NWP's flash: device keys, certificates and identity
// data as records in two fixed partitions of the NWP key area, reached
// through the NWP's common-flash commands (sl_flash.h).
//
// Partitions (offsets in the key area; erased flash reads 0xFF):
//
//   KesuHalCryptoPartitionMain  0x0000-0x3FFF  usable end 0x3FFF
//   KesuHalCryptoPartitionUser  0x4000-0x4FFF  usable end 0x4FFF
//
// A record is a 28-byte header (KesuHalCryptoKeyHeader, little-endian)
// followed by `size` data bytes; the next record starts right after it.
// The magic 0x4D49524C marks a record, 0xFFFFFFFF the end of the records.
// The CRC-32 covers header bytes 0-23 and a 996-byte data area: the data
// followed by zero bytes (only `size` bytes are stored). Records are only
// appended; a single key is never deleted, only whole partitions are
// erased (the shell's `crypto wipe`, the key backup server's wipe).
//
// A private key stored with KesuHalCryptoKeyFlagWrap rests in flash only in
// its wrapped form (crypto.h): the NWP wraps it as it is written.
//
// A damaged partition (a header whose magic is neither the record magic nor
// 0xFFFFFFFF, or whose size exceeds 996) cannot be walked past: the
// operations that reach it report Fail with "Damaged key record at 0x%08lx"
// and leave the flash alone; the records before it stay readable. Wiping
// the partition repairs it.
//
// Every operation is a sequence of NWP flash commands and blocks its thread
// until they are done; thread context, with the NWP running. The store has
// no lock of its own: writers must not run at the same time (the shell's
// command, the key backup server); readers may. Log lines use tag
// "KesuHalCryptoStorage" at error level.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
    KesuHalCryptoPartitionMain = 0,
    KesuHalCryptoPartitionUser = 1,
    KesuHalCryptoPartitionMax = 2,
} KesuHalCryptoPartition;

typedef enum : uint32_t {
    KesuHalCryptoKeyTypeAes128 = 0,
    KesuHalCryptoKeyTypeAes192 = 1,
    KesuHalCryptoKeyTypeAes256 = 2,
    KesuHalCryptoKeyTypeHmacSha1 = 3,
    KesuHalCryptoKeyTypeHmacSha256 = 4,
    KesuHalCryptoKeyTypeHmacSha384 = 5,
    KesuHalCryptoKeyTypeHmacSha512 = 6,
    KesuHalCryptoKeyTypeEcdsaPriv224 = 7,
    KesuHalCryptoKeyTypeEcdsaPriv256 = 8,
    KesuHalCryptoKeyTypeEcdsaPub224 = 9,
    KesuHalCryptoKeyTypeEcdsaPub256 = 10,
    KesuHalCryptoKeyTypeCsrDerEcdsa256 = 11,
    KesuHalCryptoKeyTypeCrtDerEcdsa256 = 12,
    KesuHalCryptoKeyTypeMatterAttestation = 13,
    KesuHalCryptoKeyTypeMatterSetup = 14,
    KesuHalCryptoKeyTypeMatterDeviceInfo = 15,
    KesuHalCryptoKeyTypeNone = 0xFFFFFFFF,
} KesuHalCryptoKeyType;

typedef enum : uint32_t {
    KesuHalCryptoKeyFlagWrap = 1,  // the data is wrapped by the NWP
    KesuHalCryptoKeyFlagNone = 0xFFFFFFFF,
} KesuHalCryptoKeyFlag;

typedef enum {
    KesuHalCryptoStatusOk = 0,
    KesuHalCryptoStatusFail = 1,
    KesuHalCryptoStatusFailWrite = 2,
    KesuHalCryptoStatusStorageFull = 3,
    KesuHalCryptoStatusDuplicate = 4,
    KesuHalCryptoStatusNotFound = 5,
    KesuHalCryptoStatusErrorCrc = 6,
} KesuHalCryptoStatus;

inline constexpr uint32_t kKesuHalCryptoKeyMagic = 0x4D49524C;  // "MIRL", bytes 4C 52 49 4D in flash
inline constexpr uint32_t kKesuHalCryptoAddressUnknown = 0xFFFFFFFF;
inline constexpr uint16_t kKesuHalCryptoKeyDataSize = 996;

typedef struct __attribute__((packed)) {
    uint32_t magic_number;  // kKesuHalCryptoKeyMagic; 0xFFFFFFFF: end of the records
    uint16_t reserved;      // 0xFFFF
    uint16_t size;          // data bytes (after wrapping, the wrapped size)
    uint32_t type;          // KesuHalCryptoKeyType
    uint32_t flags;         // KesuHalCryptoKeyFlag bits
    uint32_t id;            // chosen by the writer
    uint32_t reserved1;     // 0xFFFFFFFF
    uint32_t crc32;
} KesuHalCryptoKeyHeader;
static_assert(sizeof(KesuHalCryptoKeyHeader) == 28, "a record header is 28 bytes");

// A key in memory: its header, where it lives and its data.
typedef struct {
    KesuHalCryptoKeyHeader header;
    uint8_t partition;  // KesuHalCryptoPartition
    uint32_t address;   // the record's offset in the key area, or kKesuHalCryptoAddressUnknown
    uint16_t length;    // capacity of `data`: 996
    uint8_t data[kKesuHalCryptoKeyDataSize];
} KesuHalCryptoKey;
static_assert(sizeof(KesuHalCryptoKey) == 1036, "a key object is 1036 bytes");

// A key object for `partition` (below KesuHalCryptoPartitionMax), all zero
// except the magic, the reserved fields (all ones), the partition, an
// unknown address and the capacity. The caller sets type, id, flags, size
// and data.
KesuHalCryptoKey* kesu_hal_crypto_storage_alloc(KesuHalCryptoPartition partition);
// Clears all 1036 bytes, then frees.
void kesu_hal_crypto_storage_free(KesuHalCryptoKey* key);

// Appends the key to its partition: Duplicate when a record of the same
// type and id is stored; StorageFull when it does not fit (in the size it
// will have in flash); Fail on a flash failure or a damaged partition;
// FailWrite when the record does not read back as written. With the wrap
// flag the NWP wraps the data first and the key object then holds the
// wrapped data and size. On Ok the key's address is the record's offset.
// `size` above the capacity or a bad magic is a check failure.
KesuHalCryptoStatus kesu_hal_crypto_storage_write(KesuHalCryptoKey* key);
// Reads the first record of `type` and `id` of the key's partition into the
// key object: NotFound, ErrorCrc (the record, read anyway, fails its CRC),
// or Fail.
KesuHalCryptoStatus kesu_hal_crypto_storage_read(KesuHalCryptoKey* key, uint32_t type, uint32_t id);
// The record after the key's (the partition's first when its address is
// unknown: start with a fresh object), without a CRC check: Ok, NotFound at
// the end of the records, StorageFull at the partition's end, or Fail.
KesuHalCryptoStatus kesu_hal_crypto_storage_get_next_key(KesuHalCryptoKey* key);

// Stores the public key (type 9 or 10, the same id, the flags without the
// wrap bit) of the unwrapped P-224 or P-256 private key (type 7 or 8) that
// `key` holds; the write's status, or Fail.
KesuHalCryptoStatus kesu_hal_crypto_storage_gen_asymmetric_pub_key(KesuHalCryptoKey* key);
// Stores a certificate signing request (type 11, the same id) in DER for the
// unwrapped P-256 private key that `key` holds, with `subject_name` in
// mbedTLS's text form ("CN=...,O=...,C=..."), signed with SHA-256; the
// write's status, or Fail.
KesuHalCryptoStatus kesu_hal_crypto_storage_gen_csr_der_ecdsa256(KesuHalCryptoKey* key, const char* subject_name);
// `size` (1 to 1024) bytes from the NWP's true random generator, after its
// health test; Fail when the test fails or the generator gives nothing
// after 10 attempts.
KesuHalCryptoStatus kesu_hal_crypto_storage_gen_random_buf(uint8_t* buf, size_t size);

// The raw key area, for the backup server and the shell's command: offsets
// 0x0000-0x4FFF. Reads of up to 4096 bytes; programs of up to 4088 bytes
// (no erase: bits are only cleared); erases of whole 4 KiB sectors from
// `offset` (a multiple of 4096) over `length` (a multiple of 4096). The NWP's
// status (0: done).
uint32_t kesu_hal_crypto_storage_flash_read(uint32_t offset, uint8_t* data, size_t length);
uint32_t kesu_hal_crypto_storage_flash_program(uint32_t offset, const uint8_t* data, size_t length);
uint32_t kesu_hal_crypto_storage_flash_erase(uint32_t offset, size_t length);

// The key area's size, and one partition's first offset and usable end.
inline constexpr uint32_t kKesuHalCryptoAreaSize = 0x5000;
uint32_t kesu_hal_crypto_storage_partition_start(KesuHalCryptoPartition partition);
uint32_t kesu_hal_crypto_storage_partition_end(KesuHalCryptoPartition partition);
