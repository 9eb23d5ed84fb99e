// The key store's services in virtual time, as the host sees them: a
// TlsCrypto signature and certificate round trip, a whole key backup, and
// `crypto gen_csr` through the remote shell; each against its physical
// floor (the wire at 11 250 000 baud, the NWP's ECDSA time, the backup's
// 10 ms pacing). Heap figures of the firmware around them.
//
// A system measurement on the simulator, run as one GoogleTest program
// (the kernel test harness boots the image); it prints figures and checks
// nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/link/crypto_backup_message.h"
#include "host/link/tls_crypto_message.h"
#include "lib/kesu/core/memmgr.h"
#include "targets/wren/kesu_hal/crypto_storage.h"
#include "tests/applications/services/cli_intercom/remote_shell.h"
#include "tests/support/host_peer.h"
#include "tests/support/image_with_nwp.h"
#include "tests/support/kesu_test.h"
#include "tests/support/key_store.h"

namespace {

using wren::host::ChannelId;
using wren::test::now_ns;
using Bytes = std::vector<uint8_t>;

// One 1024-byte frame on the wire: 10 bits a byte at 11 250 000 baud.
constexpr double kFrameMs = 1024.0 * 10 / 11'250'000 * 1000;

double ms_since(uint64_t start) {
    return static_cast<double>(now_ns() - start) / 1e6;
}

void store(uint32_t type, uint32_t id, uint32_t flags, const Bytes& data) {
    ASSERT_EQ(wren::test::store_key(KesuHalCryptoPartitionMain, type, id, flags, data), KesuHalCryptoStatusOk);
}

class KeyStoreBench : public wren::test::KesuTest {};

TEST_F(KeyStoreBench, Figures) {
    auto outcome = run_kernel([] {
        const size_t heap_before_boot = memmgr_get_free_heap();
        wren::test::HostPeer peer;
        peer.start();
        ASSERT_TRUE(wren::test::boot_image_with_nwp());
        for (ChannelId channel : {ChannelId::TlsCrypto, ChannelId::CryptoBackup, ChannelId::Cli}) {
            peer.open_channel(channel);
            ASSERT_TRUE(peer.wait_peer_ready(channel, 3000));
        }
        wren::test::advance_ms(100);
        std::printf("heap: %zu bytes free before the image, %zu after its boot (of %zu)\n", heap_before_boot,
                    memmgr_get_free_heap(), memmgr_get_total_heap());

        // A device key stored wrapped behind a few other records, and its
        // certificate.
        for (uint32_t id = 1; id <= 4; ++id) {
            store(KesuHalCryptoKeyTypeMatterSetup, id, 0, Bytes(300, 1));
        }
        Bytes private_key(32);
        for (size_t i = 0; i < 32; ++i) {
            private_key[i] = static_cast<uint8_t>(i + 1);
        }
        store(KesuHalCryptoKeyTypeEcdsaPriv256, 0x11, KesuHalCryptoKeyFlagWrap, private_key);
        store(KesuHalCryptoKeyTypeCrtDerEcdsa256, 0x11, 0, Bytes(500, 2));

        const size_t heap_idle = memmgr_get_free_heap();
        uint64_t start = now_ns();
        peer.send(ChannelId::TlsCrypto,
                  *wren::host::tls_crypto_encode_sign(1, wren::host::TlsCryptoKeyId::Device, Bytes(130, 7)));
        ASSERT_TRUE(peer.wait_payloads(ChannelId::TlsCrypto, 1, 1000));
        const double sign_ms = ms_since(start);
        std::printf(
            "SignMessage round trip: %.2f ms; floor %.2f ms (two frames %.2f + ECDSA P-256 4.20); "
            "ratio %.2f\n",
            sign_ms, 2 * kFrameMs + 4.2, 2 * kFrameMs, sign_ms / (2 * kFrameMs + 4.2));
        start = now_ns();
        peer.send(ChannelId::TlsCrypto,
                  wren::host::tls_crypto_encode_get_certificate(2, wren::host::TlsCryptoKeyId::Device));
        ASSERT_TRUE(peer.wait_payloads(ChannelId::TlsCrypto, 2, 1000));
        const double cert_ms = ms_since(start);
        std::printf("GetCertificate round trip: %.2f ms; floor %.2f ms (two frames); ratio %.2f\n", cert_ms,
                    2 * kFrameMs, cert_ms / (2 * kFrameMs));
        std::printf("heap during the requests: at least %zu bytes free (idle %zu)\n", memmgr_get_minimum_free_heap(),
                    heap_idle);

        start = now_ns();
        peer.send(ChannelId::CryptoBackup, *wren::host::crypto_backup_encode({0, 0, {}}));
        ASSERT_TRUE(peer.wait_payloads(ChannelId::CryptoBackup, 41, 5000));
        const double backup_ms = ms_since(start);
        const double wire_ms = 42 * kFrameMs;
        std::printf(
            "backup of 20480 bytes: %.1f ms (%.1f KB/s); wire %.1f ms; the 41 pauses of 10 ms %.1f ms; "
            "ratio to wire + pauses %.2f\n",
            backup_ms, 20.480 / backup_ms * 1000, wire_ms, 410.0, backup_ms / (wire_ms + 410.0));

        cli_intercom_test::RemoteShell shell(peer);
        shell.spawn();
        ASSERT_TRUE(shell.wait_prompt(1000));
        start = now_ns();
        const std::string output = shell.run("crypto gen_csr 1 20 0 CN=bench", 5000);
        std::printf("crypto gen_csr: %.1f ms of simulated time (%s)\n", ms_since(start),
                    output.find("SUCCESS") != std::string::npos ? "ok" : "failed");
    });
    EXPECT_FINISHED(outcome);
}

}  // namespace
