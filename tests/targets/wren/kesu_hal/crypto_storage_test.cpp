// The key store on the NWP model's flash: the record format as it lands in
// flash, the store's answers, wrapped keys, and the generators checked
// against OpenSSL.
#include "targets/wren/kesu_hal/crypto_storage.h"

#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <vector>

#include "lib/toolbox_wren/crc32.h"
#include "sim/nwp/flash_image.h"
#include "sim/nwp/flash_map.h"
#include "sim/nwp/nwp_crypto.h"
#include "targets/wren/kesu_hal/crypto.h"
#include "tests/support/byte_pattern.h"
#include "tests/support/key_store.h"
#include "tests/support/nwp_boot.h"
#include "tests/support/openssl_check.h"
#include "tests/targets/wren/kesu_hal/hal_test.h"

namespace {

namespace ossl = wren::test::ossl;
using wren::sim::nwp::flash_chip;
using wren::sim::nwp::FlashChip;
using wren::sim::nwp::kNwpKeyArea;
using wren::test::KesuTest;
using wren::test::hal::tagged;
using Bytes = std::vector<uint8_t>;
using wren::test::pattern;

// The tag the store writes on its log lines, matched through `tagged`.
constexpr const char* kTag = "KesuHalCryptoStorage";

bool log_has(const std::string& text) {
    // Searches the whole log captured so far, so a line written by an earlier step in the test
    // also matches.
    return wren::test::captured_log().find(text) != std::string::npos;
}

// The key area as the flash holds it.
Bytes key_area(uint32_t offset = 0, size_t size = 0x5000) {
    // Offsets are counted from the start of the key area. The default 0x5000 bytes covers
    // main-partition records from 0 and user-partition records from 0x4000.
    const auto view = flash_chip().view(kNwpKeyArea.address + offset, size);
    return {view.begin(), view.end()};
}

// Programs bytes into the key area behind the store's back (bits only clear).
void program_flash(uint32_t offset, const Bytes& bytes) {
    // Flash programming can only clear bits, so this can damage a stored record but cannot erase
    // one. A failed `ASSERT` here returns only from this helper.
    for (const auto& operation : FlashChip::program_operations(kNwpKeyArea.address + offset, bytes)) {
        ASSERT_TRUE(flash_chip().apply(operation));
    }
}

KesuHalCryptoStatus store(KesuHalCryptoPartition partition, uint32_t type, uint32_t id, uint32_t flags,
                          const Bytes& data) {
    return wren::test::store_key(partition, type, id, flags, data);
}

// A copy of what one read returned, taken before the key is freed; `address` is the record's
// offset in the key area.
struct Read {
    KesuHalCryptoStatus status;
    KesuHalCryptoKeyHeader header;
    Bytes data;
    uint32_t address;
};

Read fetch(KesuHalCryptoPartition partition, uint32_t type, uint32_t id) {
    KesuHalCryptoKey* key = kesu_hal_crypto_storage_alloc(partition);
    Read read{kesu_hal_crypto_storage_read(key, type, id), key->header, {}, key->address};
    // Data is copied only when the header claims at most 996 bytes, the largest record payload;
    // any larger size from a damaged header gives empty data.
    read.data.assign(key->data, key->data + (key->header.size <= 996 ? key->header.size : 0));
    kesu_hal_crypto_storage_free(key);
    return read;
}

class CryptoStorageTest : public KesuTest {
protected:
    // Boots the NWP model before each body. If the boot fails, the `ASSERT` stops the lambda
    // before `body` runs.
    wren::test::SimOutcome run(std::function<void()> body) {
        return run_kernel([body] {
            ASSERT_EQ(wren::test::boot_nwp(), SL_STATUS_OK);
            body();
        });
    }
};

TEST_F(CryptoStorageTest, ARecordLandsInFlashAsHeaderThenDataWithItsCrcAndReadsBack) {
    auto outcome = run([] {
        const Bytes data = pattern(16, 0x20);
        ASSERT_EQ(store(KesuHalCryptoPartitionUser, KesuHalCryptoKeyTypeAes128, 0x1234, 0, data),
                  KesuHalCryptoStatusOk);
        // 28 header bytes, 16 data bytes, and the 4 bytes that follow the record.
        const Bytes flash = key_area(0x4000, 28 + 16 + 4);
        // Magic "MIRL" as 4C 52 49 4D, reserved FFFF, size 16, type 0, flags
        // 0, id, reserved1 all ones, then the CRC.
        EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 24),
                  (Bytes{0x4C, 0x52, 0x49, 0x4D, 0xFF, 0xFF, 0x10, 0x00, 0,    0,    0,    0,
                         0,    0,    0,    0,    0x34, 0x12, 0,    0,    0xFF, 0xFF, 0xFF, 0xFF}));
        // The CRC covers the 24 header bytes and the data padded with zeros
        // to 996 bytes.
        Bytes covered(flash.begin(), flash.begin() + 24);
        covered.insert(covered.end(), data.begin(), data.end());
        covered.resize(24 + 996, 0);
        // A CRC-32 with seed 0 over 24 + 996 = 1020 bytes, so a short key still covers the full
        // padded payload.
        const uint32_t crc = crc32_calc_buffer(0, covered.data(), covered.size());
        // The CRC is stored little-endian in header bytes 24 to 27.
        EXPECT_EQ(Bytes(flash.begin() + 24, flash.begin() + 28),
                  (Bytes{static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
                         static_cast<uint8_t>(crc >> 24)}));
        EXPECT_EQ(Bytes(flash.begin() + 28, flash.begin() + 44), data);
        // Erased flash (0xFF) right after the last record marks the end of the records.
        EXPECT_EQ(Bytes(flash.begin() + 44, flash.end()), Bytes(4, 0xFF)) << "the end of the records";

        const Read read = fetch(KesuHalCryptoPartitionUser, KesuHalCryptoKeyTypeAes128, 0x1234);
        EXPECT_EQ(read.status, KesuHalCryptoStatusOk);
        EXPECT_EQ(read.data, data);
        EXPECT_EQ(read.header.crc32, crc);
        // The user partition starts at offset 0x4000 of the key area, and this is its first
        // record.
        EXPECT_EQ(read.address, 0x4000u);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(CryptoStorageTest, ADuplicateTypeAndIdIsRefusedAndLeavesTheFlashUnchanged) {
    auto outcome = run([] {
        ASSERT_EQ(store(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeEcdsaPub256, 0x11, 0, pattern(65, 1)),
                  KesuHalCryptoStatusOk);
        const Bytes before = key_area();
        EXPECT_EQ(store(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeEcdsaPub256, 0x11, 0, pattern(65, 9)),
                  KesuHalCryptoStatusDuplicate);
        // The refused store writes nothing; even the area after the end marker is byte-for-byte
        // the same.
        EXPECT_EQ(key_area(), before);
        // The log prints this key type as 10 and the id as eight hex digits.
        EXPECT_TRUE(log_has(tagged("E", kTag, "Key with type 10 and id 0x00000011 already exists")));
        // Another id, or the other partition, is another key.
        EXPECT_EQ(store(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeEcdsaPub256, 0x12, 0, pattern(65, 9)),
                  KesuHalCryptoStatusOk);
        // Duplicates are looked for only within one partition.
        EXPECT_EQ(store(KesuHalCryptoPartitionUser, KesuHalCryptoKeyTypeEcdsaPub256, 0x11, 0, pattern(65, 9)),
                  KesuHalCryptoStatusOk);
    });
    EXPECT_FINISHED(outcome);
}

// A wrapped key rests in flash in the NWP's wrapped form only: a 24-byte
// AES key as 32 bytes, which encrypt as the plain key does.
TEST_F(CryptoStorageTest, AWrapped24ByteKeyIsStoredAs32BytesThatTheNwpUnwraps) {
    auto outcome = run([] {
        const Bytes plain = pattern(24, 0x44);
        ASSERT_EQ(store(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeAes192, 7, KesuHalCryptoKeyFlagWrap, plain),
                  KesuHalCryptoStatusOk);
        const Read read = fetch(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeAes192, 7);
        ASSERT_EQ(read.status, KesuHalCryptoStatusOk);
        // The 24-byte key is stored as 32 bytes, and flags 1 is the wrap flag.
        EXPECT_EQ(read.header.size, 32);
        EXPECT_EQ(read.header.flags, 1u);
        // The wrapped data starts at offset 28, after the header of the main partition's first
        // record. The first 8 plain bytes must not appear in it.
        const Bytes flash = key_area(28, 32);
        EXPECT_EQ(std::search(flash.begin(), flash.end(), plain.begin(), plain.begin() + 8), flash.end())
            << "no trace of the plain key in flash";

        const Bytes iv = pattern(16, 3);
        const Bytes message = pattern(32, 5);
        KesuHalCryptoAes* aes =
            kesu_hal_crypto_aes_init(KesuHalCryptoAesModeCBC, read.data.data(), 24, KesuHalCryptoWrappingModeOn);
        Bytes output(32);
        ASSERT_TRUE(kesu_hal_crypto_aes_encrypt(aes, iv.data(), message.data(), 32, output.data()));
        kesu_hal_crypto_aes_deinit(aes);
        EXPECT_EQ(output, ossl::cipher("AES-192-CBC", true, plain, iv, message));

        // An HMAC key wraps to one block of its hash and MACs as the plain key.
        const Bytes hmac_key = pattern(32, 0x70);
        ASSERT_EQ(
            store(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeHmacSha256, 8, KesuHalCryptoKeyFlagWrap, hmac_key),
            KesuHalCryptoStatusOk);
        const Read hmac_read = fetch(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeHmacSha256, 8);
        // A 32-byte HMAC key wraps to 64 bytes, one SHA-256 block.
        EXPECT_EQ(hmac_read.header.size, 64);
        KesuHalCryptoHmac* hmac = kesu_hal_crypto_hmac_init(KesuHalCryptoHmacShaModeSha256, hmac_read.data.data(), 64,
                                                            KesuHalCryptoWrappingModeOn);
        Bytes mac(32);
        ASSERT_TRUE(kesu_hal_crypto_hmac_digest(hmac, message.data(), message.size(), mac.data(), 32));
        kesu_hal_crypto_hmac_deinit(hmac);
        EXPECT_EQ(mac, ossl::hmac("SHA256", hmac_key, message));
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(CryptoStorageTest, AnAlteredDataByteReadsAsACrcError) {
    auto outcome = run([] {
        ASSERT_EQ(store(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeAes256, 3, 0, Bytes(32, 0xF7)),
                  KesuHalCryptoStatusOk);
        // 0xF7 becomes 0x77 by clearing bit 7 of data byte 5 (header 28 + 5), which leaves the
        // header and its stored CRC as they were.
        program_flash(28 + 5, {0x77});  // one bit of one data byte cleared
        const Read read = fetch(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeAes256, 3);
        EXPECT_EQ(read.status, KesuHalCryptoStatusErrorCrc);
        EXPECT_TRUE(log_has(tagged("E", kTag, "Error: Key CRC32 mismatch for read key\r\n")));
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(CryptoStorageTest, EnumerationFindsNothingInAnEmptyPartitionThenEachRecordInOrder) {
    auto outcome = run([] {
        KesuHalCryptoKey* key = kesu_hal_crypto_storage_alloc(KesuHalCryptoPartitionMain);
        // With no records in the partition, the first step of the walk finds nothing.
        EXPECT_EQ(kesu_hal_crypto_storage_get_next_key(key), KesuHalCryptoStatusNotFound);
        kesu_hal_crypto_storage_free(key);

        ASSERT_EQ(store(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeAes128, 1, 0, pattern(16, 1)),
                  KesuHalCryptoStatusOk);
        ASSERT_EQ(store(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeHmacSha1, 2, 0, pattern(20, 2)),
                  KesuHalCryptoStatusOk);
        key = kesu_hal_crypto_storage_alloc(KesuHalCryptoPartitionMain);
        ASSERT_EQ(kesu_hal_crypto_storage_get_next_key(key), KesuHalCryptoStatusOk);
        EXPECT_EQ(key->header.id, 1u);
        // Offsets follow the record sizes: the first record is at 0, and the second at 28 + 16 =
        // 44.
        EXPECT_EQ(key->address, 0u);
        ASSERT_EQ(kesu_hal_crypto_storage_get_next_key(key), KesuHalCryptoStatusOk);
        EXPECT_EQ(key->header.id, 2u);
        EXPECT_EQ(key->address, 44u);
        EXPECT_EQ(Bytes(key->data, key->data + 20), pattern(20, 2));
        // After the last record, the walk reports NotFound again.
        EXPECT_EQ(kesu_hal_crypto_storage_get_next_key(key), KesuHalCryptoStatusNotFound);
        kesu_hal_crypto_storage_free(key);
    });
    EXPECT_FINISHED(outcome);
}

// The user partition holds three records of 996 bytes (1024 with their
// headers); a fourth would cross its end.
TEST_F(CryptoStorageTest, ARecordThatWouldCrossThePartitionsEndIsRefused) {
    auto outcome = run([] {
        for (uint32_t id = 1; id <= 3; ++id) {
            // 996 data bytes + 28 header bytes = 1024 per record, so three records take 3072
            // bytes.
            ASSERT_EQ(store(KesuHalCryptoPartitionUser, KesuHalCryptoKeyTypeMatterSetup, id, 0, pattern(996, 1)),
                      KesuHalCryptoStatusOk);
        }
        const Bytes before = key_area();
        EXPECT_EQ(store(KesuHalCryptoPartitionUser, KesuHalCryptoKeyTypeMatterSetup, 4, 0, pattern(996, 1)),
                  KesuHalCryptoStatusStorageFull);
        EXPECT_TRUE(log_has(tagged("E", kTag, "Key exceeds storage limits")));
        // A small one still fits.
        EXPECT_EQ(store(KesuHalCryptoPartitionUser, KesuHalCryptoKeyTypeAes128, 5, 0, pattern(16, 1)),
                  KesuHalCryptoStatusOk);
        // The small key was written, so the earlier refusal left the partition usable.
        EXPECT_NE(key_area(), before);
    });
    EXPECT_FINISHED(outcome);
}

// The size checked is the size the record will have: a key that fits
// plain but not wrapped must not spill into the next partition.
TEST_F(CryptoStorageTest, AKeyThatFitsOnlyUnwrappedIsRefusedBeforeAnythingIsWritten) {
    auto outcome = run([] {
        // Main's usable end is 0x3FFF: fill it up to 0x3FFF - 28 - 20.
        uint32_t id = 1;
        size_t offset = 0;
        // Leaves exactly 48 bytes free: a 28-byte header plus 20 data bytes.
        const size_t target = 0x3FFF - 28 - 20;
        while (offset < target) {
            // Full records come first, then one record sized to reach the target. 15 records of
            // 1024 bring the offset to 15360; the 16th gets 16335 − 15360 − 28 = 947 bytes and
            // lands exactly on 16335.
            const size_t size = std::min<size_t>(996, target - offset - 28);
            ASSERT_EQ(store(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeMatterDeviceInfo, id++, 0, Bytes(size, 1)),
                      KesuHalCryptoStatusOk);
            offset += 28 + size;
        }
        const Bytes before = key_area();
        // 20 plain bytes fit; wrapped they are 32.
        EXPECT_EQ(
            store(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeAes192, 0x99, KesuHalCryptoKeyFlagWrap, Bytes(20, 2)),
            KesuHalCryptoStatusStorageFull);
        EXPECT_EQ(key_area(), before);
        // The same key stored plain needs exactly the 48 bytes that are left.
        EXPECT_EQ(store(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeAes192, 0x99, 0, Bytes(20, 2)),
                  KesuHalCryptoStatusOk);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(CryptoStorageTest, ADamagedHeaderStopsTheWalkWithFailAndKeepsTheRecordsBeforeIt) {
    auto outcome = run([] {
        ASSERT_EQ(store(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeAes128, 1, 0, pattern(16, 1)),
                  KesuHalCryptoStatusOk);
        // Overwrites the erased end marker just after the first record (28 + 16) with bytes that
        // are neither a record's magic nor erased flash.
        program_flash(44, {0x12, 0x34, 0x56, 0x78});  // neither a record nor the end
        const Bytes before = key_area();
        // Key 1 is found before the walk reaches the damage; looking for key 2 has to walk into it
        // and fails.
        EXPECT_EQ(fetch(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeAes128, 1).status, KesuHalCryptoStatusOk);
        EXPECT_EQ(fetch(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeAes128, 2).status, KesuHalCryptoStatusFail);
        // A store must walk to the end of the records before it can append, so it meets the same
        // damage and writes nothing.
        EXPECT_EQ(store(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeAes128, 2, 0, pattern(16, 1)),
                  KesuHalCryptoStatusFail);
        EXPECT_EQ(key_area(), before);
        // 0x2c is offset 44, where the damaged bytes were programmed.
        EXPECT_TRUE(log_has(tagged("E", kTag, "Damaged key record at 0x0000002c")));
        KesuHalCryptoKey* key = kesu_hal_crypto_storage_alloc(KesuHalCryptoPartitionMain);
        EXPECT_EQ(kesu_hal_crypto_storage_get_next_key(key), KesuHalCryptoStatusOk);
        // Enumeration returns the intact record, then Fail instead of NotFound.
        EXPECT_EQ(kesu_hal_crypto_storage_get_next_key(key), KesuHalCryptoStatusFail);
        kesu_hal_crypto_storage_free(key);
        // The other partition is not concerned.
        EXPECT_EQ(store(KesuHalCryptoPartitionUser, KesuHalCryptoKeyTypeAes128, 2, 0, pattern(16, 1)),
                  KesuHalCryptoStatusOk);
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(CryptoStorageTest, PublicKeyOfAStoredP256PrivateKeyIsStoredWithItsId) {
    auto outcome = run([] {
        const Bytes private_key = pattern(32, 0x31);
        ASSERT_EQ(store(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeEcdsaPriv256, 0x10, 0, private_key),
                  KesuHalCryptoStatusOk);
        KesuHalCryptoKey* key = kesu_hal_crypto_storage_alloc(KesuHalCryptoPartitionMain);
        ASSERT_EQ(kesu_hal_crypto_storage_read(key, KesuHalCryptoKeyTypeEcdsaPriv256, 0x10), KesuHalCryptoStatusOk);
        // The public key is derived from the private key just read and stored under the public
        // type with the same id 0x10.
        EXPECT_EQ(kesu_hal_crypto_storage_gen_asymmetric_pub_key(key), KesuHalCryptoStatusOk);
        kesu_hal_crypto_storage_free(key);
        const Read pub = fetch(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeEcdsaPub256, 0x10);
        ASSERT_EQ(pub.status, KesuHalCryptoStatusOk);
        // 65 bytes is the length of an uncompressed P-256 point: 1 + 32 + 32.
        EXPECT_EQ(pub.header.size, 65);
        EXPECT_EQ(pub.data, ossl::public_point("P-256", private_key));
        EXPECT_TRUE(log_has(tagged("D", kTag, "Export Public Key from Private Key Success")));
        EXPECT_TRUE(log_has(tagged("D", kTag, "Destroy Key Success")));

        // A key to be stored wrapped: its public key carries its flags but
        // the wrap bit.
        key = kesu_hal_crypto_storage_alloc(KesuHalCryptoPartitionMain);
        key->header.type = KesuHalCryptoKeyTypeEcdsaPriv256;
        key->header.id = 0x11;
        key->header.flags = KesuHalCryptoKeyFlagWrap | 0x80;
        key->header.size = 32;
        memcpy(key->data, private_key.data(), 32);
        EXPECT_EQ(kesu_hal_crypto_storage_gen_asymmetric_pub_key(key), KesuHalCryptoStatusOk);
        kesu_hal_crypto_storage_free(key);
        // 0x80 remains and the wrap bit is gone.
        EXPECT_EQ(fetch(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeEcdsaPub256, 0x11).header.flags, 0x80u);

        // P-224: 57 bytes, type 9.
        const Bytes p224 = pattern(28, 0x52);
        key = kesu_hal_crypto_storage_alloc(KesuHalCryptoPartitionUser);
        key->header.type = KesuHalCryptoKeyTypeEcdsaPriv224;
        key->header.id = 0x20;
        key->header.size = 28;
        memcpy(key->data, p224.data(), 28);
        EXPECT_EQ(kesu_hal_crypto_storage_gen_asymmetric_pub_key(key), KesuHalCryptoStatusOk);
        kesu_hal_crypto_storage_free(key);
        EXPECT_EQ(fetch(KesuHalCryptoPartitionUser, KesuHalCryptoKeyTypeEcdsaPub224, 0x20).data,
                  ossl::public_point("P-224", p224));
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(CryptoStorageTest, CertificateRequestVerifiesWithOpenSslAndCarriesTheSubject) {
    auto outcome = run([] {
        const Bytes private_key = pattern(32, 0x61);
        KesuHalCryptoKey* key = kesu_hal_crypto_storage_alloc(KesuHalCryptoPartitionMain);
        key->header.type = KesuHalCryptoKeyTypeEcdsaPriv256;
        key->header.id = 0x11;
        key->header.size = 32;
        memcpy(key->data, private_key.data(), 32);
        // The request is built from a key held only in memory and stored as a CSR record with the
        // key's id 0x11.
        EXPECT_EQ(kesu_hal_crypto_storage_gen_csr_der_ecdsa256(key, "CN=wren-device,O=Wren Test,C=DE"),
                  KesuHalCryptoStatusOk);
        kesu_hal_crypto_storage_free(key);
        const Read csr = fetch(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeCsrDerEcdsa256, 0x11);
        ASSERT_EQ(csr.status, KesuHalCryptoStatusOk);
        const unsigned char* p = csr.data.data();
        // `d2i_X509_REQ` parses the DER bytes and moves `p` past them; a null result means the
        // data is not a valid request.
        X509_REQ* request = d2i_X509_REQ(nullptr, &p, static_cast<long>(csr.data.size()));
        ASSERT_NE(request, nullptr);
        EVP_PKEY* public_key = X509_REQ_get0_pubkey(request);
        // Checks the signature against the public key inside the request; 1 means it verifies.
        EXPECT_EQ(X509_REQ_verify(request, public_key), 1);
        char subject[256] = {};
        X509_NAME_oneline(X509_REQ_get_subject_name(request), subject, sizeof subject);
        // `X509_NAME_oneline` writes the subject with slashes in its own order, so this checks
        // both the parts and their order.
        EXPECT_STREQ(subject, "/CN=wren-device/O=Wren Test/C=DE");
        X509_REQ_free(request);
        EXPECT_TRUE(log_has(tagged("D", kTag, "CSR DER generated successfully")));

        key = kesu_hal_crypto_storage_alloc(KesuHalCryptoPartitionMain);
        key->header.type = KesuHalCryptoKeyTypeEcdsaPriv256;
        key->header.id = 0x12;
        key->header.size = 32;
        memcpy(key->data, private_key.data(), 32);
        // The subject uses an unknown attribute, so generation fails and the log reports why.
        EXPECT_EQ(kesu_hal_crypto_storage_gen_csr_der_ecdsa256(key, "XX=nothing"), KesuHalCryptoStatusFail);
        kesu_hal_crypto_storage_free(key);
        EXPECT_TRUE(log_has(tagged("E", kTag, "Failed to set subject name for CSR: -")));
    });
    EXPECT_FINISHED(outcome);
}

TEST_F(CryptoStorageTest, RandomBytesAskAgainWhileTheGeneratorSaysSoUpToTenTimes) {
    auto outcome = run([] {
        auto& engine = wren::sim::nwp::nwp_crypto();
        std::array<uint8_t, 64> bytes{};
        // Nine try-again answers are followed by one real answer, so the tenth request succeeds.
        engine.answer_try_again(9);
        EXPECT_EQ(kesu_hal_crypto_storage_gen_random_buf(bytes.data(), bytes.size()), KesuHalCryptoStatusOk);
        EXPECT_EQ(engine.random_requests(), 10u);
        EXPECT_NE(bytes, (std::array<uint8_t, 64>{}));

        // Ten try-again answers use up all ten attempts. The request count is cumulative: 10 + 10
        // = 20.
        engine.answer_try_again(10);
        EXPECT_EQ(kesu_hal_crypto_storage_gen_random_buf(bytes.data(), bytes.size()), KesuHalCryptoStatusFail);
        EXPECT_EQ(engine.random_requests(), 20u);
        EXPECT_TRUE(log_has(tagged("E", kTag, "Failed to get random numbers: 0x00000b62\r\n")));

        engine.fail_health_test(true);
        // A failed health test ends the call before any random request is sent, so the count stays
        // at 20.
        EXPECT_EQ(kesu_hal_crypto_storage_gen_random_buf(bytes.data(), bytes.size()), KesuHalCryptoStatusFail);
        EXPECT_EQ(engine.random_requests(), 20u) << "no request after a failed health test";
        EXPECT_TRUE(log_has(tagged("E", kTag, "Failed to check TRNG entropy: 0x00000b61\r\n")));
    });
    EXPECT_FINISHED(outcome);
}

}  // namespace
