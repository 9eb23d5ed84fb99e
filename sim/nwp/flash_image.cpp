#include "sim/nwp/flash_image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace wren::sim::nwp {

// Factory fills of regions other subsystems reserve (defined with them).
void fill_device_key_region(std::span<uint8_t> region, const DeviceIdentity& identity);

namespace {

uint64_t mix(uint64_t z) {
    z += 0x9E37'79B9'7F4A'7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
    return z ^ (z >> 31);
}

uint32_t crc32(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFF'FFFFu;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB8'8320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Locally administered, unicast, "WR".
void shape_identity(DeviceIdentity& identity) {
    identity.wifi_mac[0] = 0x02;
    identity.wifi_mac[1] = 0x57;
    identity.wifi_mac[2] = 0x52;
    // A static random address: the two top bits of the most significant byte.
    identity.ble_address[5] = static_cast<uint8_t>(identity.ble_address[5] | 0xC0);
}

std::span<uint8_t> region_of(std::span<uint8_t> image, const FlashRegion& region) {
    return image.subspan(region.address - kFlashBase, region.size);
}

void fill_boot_record(std::span<uint8_t> sector, const DeviceIdentity& /*identity*/) {
    std::memset(sector.data(), 0, kM4BootRecordSize);
    for (const BootRecordByte& byte : kFactoryBootRecord) {
        sector[byte.offset] = byte.value;
    }
}

void fill_identity(std::span<uint8_t> region, const DeviceIdentity& identity) {
    IdentityRecord record{};
    record.magic = kIdentityMagic;
    record.version = 1;
    record.length = sizeof record;
    std::memcpy(record.wifi_mac, identity.wifi_mac.data(), 6);
    std::memcpy(record.ble_address, identity.ble_address.data(), 6);
    std::memcpy(record.secret, identity.secret.data(), sizeof record.secret);
    record.crc32 = crc32({reinterpret_cast<const uint8_t*>(&record), offsetof(IdentityRecord, crc32)});
    std::memcpy(region.data(), &record, sizeof record);
}

// What a fresh image holds besides erased cells: one fill per region. A
// subsystem that reserves a region (flash_map.h) and wants it filled at the
// factory adds its line here.
using FactoryFill = void (*)(std::span<uint8_t> region, const DeviceIdentity& identity);
struct FactoryRegion {
    const FlashRegion* region;
    FactoryFill fill;
};
const FactoryRegion kFactoryFills[] = {
    {&kM4BootRecordArea, &fill_boot_record},
    {&kNwpIdentityRegion, &fill_identity},
    {&kNwpDeviceKeyRegion, &fill_device_key_region},
};

// The flash's place in the address space: a section of its own at the bus
// address (sim/nwp/CMakeLists.txt puts it there), holding no bytes in the
// program file. The loader reserves the range before anything else runs,
// so neither the heap nor a mapping can take it; the cells are then mapped
// over it, shared, so that forked chip processes work on the same cells.
// GCC marks a section it is given by name as holding bytes unless its
// flags are spelled out; clang takes a section for zero-filled data as such.
#if defined(__clang__)
#pragma clang section bss = ".wren_flash"
extern "C" {
[[gnu::aligned(kFlashSectorSize), gnu::used]] uint8_t wren_flash_cells[kFlashSize];
}
#pragma clang section bss = ""
#else
extern "C" {
[[gnu::section(".wren_flash,\"aw\",@nobits#"), gnu::aligned(kFlashSectorSize),
  gnu::used]] uint8_t wren_flash_cells[kFlashSize];
}
#endif

struct Mapping {
    uint8_t* cells = nullptr;
    bool file = false;
    int fd = -1;
};

Mapping& mapping() {
    static Mapping instance = [] {
        Mapping m;
        void* const base = reinterpret_cast<void*>(static_cast<uintptr_t>(kFlashBase));
        if (static_cast<void*>(wren_flash_cells) != base) {
            std::fprintf(stderr,
                         "wren-sim: the flash's section is at %p, not at 0x%08x (the program was linked without the "
                         "section's address)\n",
                         static_cast<void*>(wren_flash_cells), kFlashBase);
            std::_Exit(2);
        }
        void* at = mmap(base, kFlashSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (at != base) {
            std::fprintf(stderr, "wren-sim: cannot map the flash at 0x%08x: %s\n", kFlashBase, std::strerror(errno));
            std::_Exit(2);
        }
        m.cells = static_cast<uint8_t*>(at);
        format_factory_image({m.cells, kFlashSize}, identity_from_seed(kDefaultIdentitySeed));
        return m;
    }();
    return instance;
}

// Maps the flash before main(), so that firmware reading it in place finds
// it whoever touched it first. Linked into every program that links the
// NWP model (see sim/nwp/CMakeLists.txt).
[[maybe_unused]] const bool g_mapped_at_start = [] {
    mapping();
    return true;
}();

struct Overrides {
    std::optional<MacAddress6> wifi_mac;
    std::optional<MacAddress6> ble_address;
};
Overrides& overrides() {
    static Overrides instance;
    return instance;
}

bool write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// How long an image file held by another process is waited for.
constexpr int kLockAttempts = 100;
constexpr useconds_t kLockRetryMicros = 20'000;

// A fresh image into a new file beside `path`, then renamed over it.
bool create_image_file(const std::string& path, std::string& error) {
    const std::string temporary = path + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        error = "cannot create " + temporary + ": " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> image(kFlashSize);
    format_factory_image(image, random_identity());
    const bool ok = write_all(fd, image.data(), image.size()) && fsync(fd) == 0;
    const int saved = errno;
    close(fd);
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(ok ? errno : saved);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Referenced by the link options of sim_nwp so that this file, and with it
// the mapping above, is part of every program that links the NWP model.
extern "C" [[gnu::used]] const int wren_flash_image_anchor = 1;

DeviceIdentity identity_from_seed(uint64_t seed) {
    DeviceIdentity identity;
    uint64_t state = mix(seed);
    const auto fill = [&state](std::span<uint8_t> bytes) {
        for (uint8_t& byte : bytes) {
            state = mix(state);
            byte = static_cast<uint8_t>(state >> 24);
        }
    };
    fill(identity.wifi_mac);
    fill(identity.ble_address);
    fill(identity.secret);
    shape_identity(identity);
    return identity;
}

DeviceIdentity random_identity() {
    std::random_device source;
    DeviceIdentity identity;
    const auto fill = [&source](std::span<uint8_t> bytes) {
        for (uint8_t& byte : bytes) {
            byte = static_cast<uint8_t>(source());
        }
    };
    fill(identity.wifi_mac);
    fill(identity.ble_address);
    fill(identity.secret);
    shape_identity(identity);
    return identity;
}

void format_factory_image(std::span<uint8_t> image, const DeviceIdentity& identity) {
    std::memset(image.data(), 0xFF, image.size());
    for (const FactoryRegion& entry : kFactoryFills) {
        entry.fill(region_of(image, *entry.region), identity);
    }
}

std::optional<DeviceIdentity> read_identity(std::span<const uint8_t> image) {
    IdentityRecord record;
    std::memcpy(&record, image.data() + (kNwpIdentityRegion.address - kFlashBase), sizeof record);
    if (record.magic != kIdentityMagic || record.length != sizeof record ||
        record.crc32 != crc32({reinterpret_cast<const uint8_t*>(&record), offsetof(IdentityRecord, crc32)})) {
        return std::nullopt;
    }
    DeviceIdentity identity;
    std::memcpy(identity.wifi_mac.data(), record.wifi_mac, 6);
    std::memcpy(identity.ble_address.data(), record.ble_address, 6);
    std::memcpy(identity.secret.data(), record.secret, sizeof record.secret);
    return identity;
}

std::span<uint8_t> flash_memory() {
    return {mapping().cells, kFlashSize};
}

FlashChip& flash_chip() {
    static FlashChip chip(flash_memory(), kFlashBase);
    return chip;
}

void flash_use_memory(uint64_t identity_seed) {
    if (!mapping().file) {
        format_factory_image(flash_memory(), identity_from_seed(identity_seed));
    }
}

bool flash_use_file(const std::string& path, std::string& error, bool* created) {
    Mapping& m = mapping();
    if (m.file) {
        error = "a flash image is attached already";
        return false;
    }
    struct stat status {};
    const bool exists = stat(path.c_str(), &status) == 0;
    if (exists && !S_ISREG(status.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }
    const bool fresh = !exists || status.st_size == 0;
    if (exists && !fresh && status.st_size != static_cast<off_t>(kFlashSize)) {
        error = path + " is not a flash image of this chip (" + std::to_string(status.st_size) + " bytes, expected " +
                std::to_string(kFlashSize) + ")";
        return false;
    }
    if (fresh && !create_image_file(path, error)) {
        return false;
    }
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // One simulated chip per image: two writers would tear each other's
    // operations. The lock lives as long as the descriptor, in every process
    // of this program; a killed program releases it, though its chip
    // process may take a moment to follow it: a little patience first.
    bool locked = false;
    for (int attempt = 0; attempt < kLockAttempts && !locked; ++attempt) {
        locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!locked) {
            usleep(kLockRetryMicros);
        }
    }
    if (!locked) {
        error = path + " is in use by another process";
        close(fd);
        return false;
    }
    void* at = mmap(m.cells, kFlashSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    if (at == MAP_FAILED) {
        error = "cannot map " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    m.file = true;
    m.fd = fd;
    if (created != nullptr) {
        *created = fresh;
    }
    return true;
}

DeviceIdentity device_identity() {
    std::optional<DeviceIdentity> stored = read_identity(flash_memory());
    if (!stored) {
        static bool warned = false;
        if (!warned) {
            warned = true;
            std::fprintf(stderr,
                         "wren-sim: the flash holds no valid identity record; the NWP uses a default identity\n");
        }
        stored = identity_from_seed(kDefaultIdentitySeed);
    }
    if (overrides().wifi_mac) {
        stored->wifi_mac = *overrides().wifi_mac;
    }
    if (overrides().ble_address) {
        stored->ble_address = *overrides().ble_address;
    }
    return *stored;
}

void set_identity_override(std::optional<MacAddress6> wifi_mac, std::optional<MacAddress6> ble_address) {
    overrides().wifi_mac = wifi_mac;
    overrides().ble_address = ble_address;
}

}  // namespace wren::sim::nwp
