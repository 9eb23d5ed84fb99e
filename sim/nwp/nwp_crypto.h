// The NWP's crypto engine, host side: AES, ECDSA, HMAC and SHA computed by
// the engine, key wrapping under the NWP's own device key, and the true
// random generator.
//
// The engine stands for hardware, so it computes with the host's OpenSSL
// (libcrypto); the firmware sees only the kit's calls (sl_si91x_crypto.h).
//
// Key wrapping. The NWP holds a 256-bit device key that never leaves it,
// kept in its own region of the flash image (kNwpDeviceKeyRegion) and read
// at every boot, so wrapped keys survive restarts. A factory image carries
// it; it is derived from the identity's per-device secret, so two devices
// differ, and an image without it (older, or torn by a power cut) gets the
// same key back at the next boot. A key is wrapped by encrypting it under the
// device key with AES-256 in the request's IV mode (CBC with the request's
// IV, or ECB), zero-padded to a multiple of 16 bytes: a 16-byte key wraps
// to 16 bytes, a 24- or 32-byte key to 32. A key wrapped for HMAC is first
// brought to the hash's block size as HMAC itself does (hashed when longer,
// zero-padded), so it wraps to 64 bytes (SHA-1, SHA-256) or 128 bytes
// (SHA-384, SHA-512) and gives the same MACs as the key it came from. A
// wrapped key handed back for an operation is unwrapped inside the NWP; the
// plain key is its first 16/24/32 bytes (AES), 28/32 bytes (ECDSA by the
// curve) or all of it (HMAC).
//
// The random generator collects entropy into a pool of kTrngPool bytes at
// kTrngRate bytes per microsecond; a request larger than the pool holds is
// answered TRY_AGAIN (0xB62) at once, and the firmware asks again. The
// bytes come from a deterministic sequence (the seed, then the key the
// firmware programs), so runs repeat.
//
// Durations (simulated time from the command's arrival to its answer):
//
//   SHA                      8 us + 20 ns a byte
//   AES                      10 us + 40 ns a byte
//   HMAC                     12 us + 20 ns a byte
//   wrap                     15 us + 40 ns a byte
//   unwrap of a used key     +10 us
//   ECDSA P-224 sign/verify  3.2 ms / 6.4 ms, P-256 4.2 ms / 8.4 ms
//   TRNG health test         1 ms
//   TRNG key                 20 us
//   random bytes             10 us + 125 ns a byte
//
// Simulation thread only.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/engine/engine.h"
#include "sim/nwp/nwp_crypto_protocol.h"
#include "sim/nwp/nwp_model.h"

namespace wren::sim::nwp {

inline constexpr uint64_t kDefaultNwpTrngSeed = 0x917'A7E5'EED0'0002ull;

class NwpCrypto final : public Subsystem {
public:
    static constexpr size_t kDeviceKeySize = 32;
    static constexpr size_t kTrngPool = 1024;
    static constexpr Nanos kTrngByteTime = 125;  // 8 bytes a microsecond
    static constexpr Nanos kHealthTestTime = 1 * kNanosPerMilli;

    explicit NwpCrypto(NwpModel& model);

    std::string_view name() const override {
        return "crypto";
    }
    // Loads the device key from the flash image.
    void boot(const BootRequest& configuration) override;

    // --- Test side ---------------------------------------------------------------------------
    const std::array<uint8_t, kDeviceKeySize>& device_key() const {
        return device_key_;
    }
    // The next health tests fail (true) or pass again (false).
    void fail_health_test(bool fail) {
        fail_health_test_ = fail;
    }
    // The next `count` random requests are answered TRY_AGAIN whatever the
    // pool holds.
    void answer_try_again(unsigned count) {
        forced_try_again_ = count;
    }
    uint64_t random_requests() const {
        return random_requests_;
    }
    uint64_t try_again_answers() const {
        return try_again_answers_;
    }
    // Restarts the random sequence from `seed` (wren-sim's --seed).
    void set_trng_seed(uint64_t seed);

    // Wraps `key` as the NWP does (for tests that check stored records).
    std::vector<uint8_t> wrap(std::span<const uint8_t> key, uint8_t iv_mode, std::span<const uint8_t, 16> iv,
                              bool hmac_padding = false, uint8_t hmac_hash = 0) const;

private:
    void load_device_key();
    void aes(const Command& command);
    void ecdsa(const Command& command);
    void hmac(const Command& command);
    void sha(const Command& command);
    void wrap_key(const Command& command);
    void trng_entropy(const Command& command);
    void trng_program_key(const Command& command);
    void trng_random(const Command& command);

    // The plain key of a request: itself, or unwrapped under the device key.
    bool unwrap(const KeyWrapping& wrapping, std::span<const uint8_t> key, std::vector<uint8_t>& plain) const;
    size_t pool_level() const;
    uint64_t next_random();

    NwpModel& model_;
    std::array<uint8_t, kDeviceKeySize> device_key_{};
    bool fail_health_test_ = false;
    unsigned forced_try_again_ = 0;
    uint64_t random_requests_ = 0;
    uint64_t try_again_answers_ = 0;
    // The pool: its level at `pool_time_`, filling since.
    size_t pool_at_ = 0;
    Nanos pool_time_ = 0;
    uint64_t seed_ = kDefaultNwpTrngSeed;
    uint64_t state_ = kDefaultNwpTrngSeed;
};

// The crypto engine of this process's NWP.
NwpCrypto& nwp_crypto();

// The factory content of the device key region for a device's identity.
struct DeviceIdentity;
void fill_device_key_region(std::span<uint8_t> region, const DeviceIdentity& identity);

}  // namespace wren::sim::nwp
