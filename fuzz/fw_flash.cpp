// The flash as the firmware finds it at boot: the NVM store's area and the
// key store's area of the key area, altered by the input, then the image
// booted on it. The store opens (or stops the system, as it must when it
// cannot), then every object and key record is read back as the services
// read them, and one more object is written, so that a damaged store is
// also walked, repacked and written over.
//
// The base the input alters is a device that has lived: the snapshot's
// flash is a factory-fresh image that one earlier boot (in a process of
// its own, before the snapshot) filled with NVM objects and key records.
// The input is a list of patches over it:
//
//   region (a byte: bit 0 picks the NVM area or the key area)
//   offset (u16, modulo the region's size)
//   length (a byte), then that many bytes
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "applications/services/nvm/nvm.h"
#include "fuzz/support/firmware_target.h"
#include "fuzz/support/fuzz_input.h"
#include "lib/kesu/core/record.h"
#include "sim/nwp/flash_image.h"
#include "sim/nwp/flash_map.h"
#include "targets/wren/kesu_hal/crypto_storage.h"
#include "tests/support/host_peer.h"
#include "tests/support/image_with_nwp.h"
#include "tests/support/key_store.h"
#include "tests/support/sim_test.h"

namespace {

using wren::fuzz::FuzzInput;
using wren::sim::nwp::FlashRegion;

// The objects the earlier boot stored, and one the input's boot writes.
constexpr uint32_t kObjects[] = {0x1, 0x2, 0x42, NvmKeyBlePairingData, 0x88001};
constexpr uint32_t kCounter = 0x10;
constexpr uint32_t kFreshObject = 0x43;

std::span<uint8_t> region_cells(const FlashRegion& region) {
    return wren::sim::nwp::flash_memory().subspan(region.address - wren::sim::nwp::kFlashBase, region.size);
}

// Waits until the store is open (the record comes once it is).
Nvm* nvm() {
    return static_cast<Nvm*>(kesu_record_open("nvm"));
}

// The image with a host on its link (the NWP starts once the link is up).
bool boot_with_host() {
    static std::optional<wren::test::HostPeer> peer;
    peer.emplace();
    peer->start();
    return wren::test::boot_image_with_nwp() && peer->wait_handshake(3000);
}

// In a process of its own: boots, fills both stores, and leaves their
// areas in `out` (the NVM area, then the key area).
[[noreturn]] void live_once(uint8_t* out) {
    bool ok = boot_with_host();
    if (ok) {
        uint8_t data[300];
        for (size_t i = 0; i < sizeof(data); ++i) {
            data[i] = static_cast<uint8_t>(i * 7);
        }
        size_t length = 4;
        for (const uint32_t key : kObjects) {
            ok = ok && nvm_write(nvm(), key, data, length);
            length = length * 3 + 1;
        }
        // An object replaced leaves its old copy behind.
        ok = ok && nvm_write(nvm(), kObjects[0], data + 1, 8) && nvm_write_counter(nvm(), kCounter, 5) &&
             nvm_increment_counter(nvm(), kCounter, nullptr);
        const uint8_t certificate[] = {0x30, 0x82, 0x01, 0x0A, 0x02, 0x01, 0x01};
        ok = ok &&
             wren::test::store_key(KesuHalCryptoPartitionMain, KesuHalCryptoKeyTypeCrtDerEcdsa256, 0x11, 0,
                                   certificate) == KesuHalCryptoStatusOk &&
             wren::test::store_key(KesuHalCryptoPartitionUser, KesuHalCryptoKeyTypeAes128, 1, 0, std::span(data, 16)) ==
                 KesuHalCryptoStatusOk;
    }
    if (ok) {
        const auto nvm_cells = region_cells(wren::sim::nwp::kNvmArea);
        const auto key_cells = region_cells(wren::sim::nwp::kNwpKeyArea);
        std::memcpy(out, nvm_cells.data(), nvm_cells.size());
        std::memcpy(out + nvm_cells.size(), key_cells.data(), key_cells.size());
    }
    if (!ok) {
        std::fprintf(stderr, "fw_flash: the earlier life failed; its log:\n%s\n", wren::test::captured_log().c_str());
    }
    std::fflush(nullptr);
    _exit(ok ? 0 : 1);
}

bool boot() {
    const size_t size = wren::sim::nwp::kNvmArea.size + wren::sim::nwp::kNwpKeyArea.size;
    void* shared = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        return false;
    }
    auto* areas = static_cast<uint8_t*>(shared);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        live_once(areas);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "fw_flash: the device's earlier life failed\n");
        return false;
    }
    const auto nvm_cells = region_cells(wren::sim::nwp::kNvmArea);
    const auto key_cells = region_cells(wren::sim::nwp::kNwpKeyArea);
    std::memcpy(nvm_cells.data(), areas, nvm_cells.size());
    std::memcpy(key_cells.data(), areas + nvm_cells.size(), key_cells.size());
    munmap(shared, size);
    return true;
}

void read_keys(KesuHalCryptoPartition partition) {
    KesuHalCryptoKey* key = kesu_hal_crypto_storage_alloc(partition);
    // A partition of 20 KiB holds at most 20 KiB / 28 records.
    for (int i = 0; i < 800 && kesu_hal_crypto_storage_get_next_key(key) == KesuHalCryptoStatusOk; ++i) {
        KesuHalCryptoKey* copy = kesu_hal_crypto_storage_alloc(partition);
        (void)kesu_hal_crypto_storage_read(copy, key->header.type, key->header.id);
        kesu_hal_crypto_storage_free(copy);
    }
    kesu_hal_crypto_storage_free(key);
}

void run(std::span<const uint8_t> bytes) {
    FuzzInput in(bytes);
    while (!in.empty()) {
        const FlashRegion& region = (in.u8() & 1) == 0 ? wren::sim::nwp::kNvmArea : wren::sim::nwp::kNwpKeyArea;
        const auto cells = region_cells(region);
        const size_t offset = in.u16() % cells.size();
        const auto patch = in.bytes(std::min<size_t>(in.u8(), cells.size() - offset));
        std::copy(patch.begin(), patch.end(), cells.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    if (!boot_with_host()) {
        wren::fuzz::target_failure("the image did not come up");
        return;
    }
    uint8_t buffer[4096];
    for (const uint32_t key : kObjects) {
        size_t length = 0;
        if (nvm_exists(nvm(), key, &length)) {
            (void)nvm_read(nvm(), key, buffer, std::min(length, sizeof(buffer)));
            (void)nvm_read_partial(nvm(), key, buffer, length / 2, length - length / 2);
        }
    }
    uint32_t counter = 0;
    (void)nvm_read_counter(nvm(), kCounter, &counter);
    std::memset(buffer, 0x5A, sizeof(buffer));
    (void)nvm_write(nvm(), kFreshObject, buffer, 1000);
    (void)nvm_increment_counter(nvm(), kCounter, nullptr);
    read_keys(KesuHalCryptoPartitionMain);
    read_keys(KesuHalCryptoPartitionUser);
}

}  // namespace

int main(int argc, char** argv) {
    // A store that cannot be opened stops the system at start-up.
    return wren::fuzz::firmware_fuzz_main(argc, argv, &boot, &run,
                                          {{"kesu_check failed", {"nvm_on_system_start"}, ""}});
}
