// CRC-32 as IEEE 802.3 defines it (reflected, polynomial 0xEDB88320).
#pragma once

#include <cstddef>
#include <cstdint>

// CRC of `size` bytes continuing from `crc` (0 to start). Chaining calls over
// consecutive pieces gives the CRC of the whole. A nibble-wide table keeps
// the code and its table small (64 bytes) at two table steps per byte.
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);
