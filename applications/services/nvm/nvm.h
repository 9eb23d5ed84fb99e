// The NVM service: a small persistent store of numbered objects (byte
// strings and 32-bit counters under 32-bit keys) in the co-processor's
// flash, for the rest of the firmware.
//
// It wraps the object store (lib/nvm3/nvm3.h, one default instance on the
// NVM area) and serialises every store operation on one mutex, which the
// store takes through the lock hooks below. The start-up hook opens the
// store once the NWP runs (its flash is written through the NWP) and
// publishes the service as the record "nvm".
//
// Threads: any thread may call the operations (not interrupts: they take a
// mutex and wait for the flash). Each operation is atomic by itself, also
// across a power cut; a caller's read-modify-write over several is not.
// Every operation returns true exactly when the store returned success;
// failures are not logged here, callers log them in their own words.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct Nvm Nvm;

// The key space and its users.
enum : uint32_t {
    NvmKeyRangeMin = 0x0,            // the Matter configuration layer's keys (below 0x10000)
    NvmKeyRangeUser1Min = 0x10000,   // the first user range
    NvmKeyBlePairingData = 0x10001,  // the BLE bond, 116 bytes
    NvmKeyRangeUser1Max = 0x87000,
    NvmKeyRangeUser2Min = 0x88000,
    NvmKeyRangeMax = 0x1000000,
};

// Whether `key` holds an object; `length` (optional) receives its length
// (a counter's is 4). `nvm` is the record "nvm" and must be given.
bool nvm_exists(Nvm* nvm, uint32_t key, size_t* length);
// Reads the data object's first `length` bytes (all of it when it is
// shorter) into `buffer` (required).
bool nvm_read(Nvm* nvm, uint32_t key, void* buffer, size_t length);
// Reads `length` bytes from `offset` of the data object into `buffer`
// (required); false past its end.
bool nvm_read_partial(Nvm* nvm, uint32_t key, void* buffer, size_t offset, size_t length);
// Creates or replaces the object under `key` with `length` (up to 4092)
// bytes of `data` (required).
bool nvm_write(Nvm* nvm, uint32_t key, const void* data, size_t length);
// The counter under `key` into `value` (required).
bool nvm_read_counter(Nvm* nvm, uint32_t key, uint32_t* value);
bool nvm_write_counter(Nvm* nvm, uint32_t key, uint32_t value);
// Raises the counter by one (an absent one becomes 1); `new_value`
// (optional) receives the result.
bool nvm_increment_counter(Nvm* nvm, uint32_t key, uint32_t* new_value);
bool nvm_delete(Nvm* nvm, uint32_t key);
// Removes every object.
bool nvm_erase_all(Nvm* nvm);

// Start-up hook (stack 2048): waits for the record "wifi" (the NWP runs),
// opens the store (a failure stops the system), creates the record "nvm"
// and logs "Init OK". Once.
void nvm_on_system_start();
