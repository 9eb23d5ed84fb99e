// Small vocabulary of the Matter core: byte spans, identifiers, the
// platform-supplied heap and the log.
//
// Memory: the core never touches a C library heap. Every allocation goes
// through chip::Platform::MemoryAlloc/MemoryFree, which the platform defines
// (the firmware over its own heap, the Linux node over the C library's), so
// the same core builds for the chip and for Linux.
//
// Log: ChipLogError/Progress/Detail format into the platform's sink
// chip::Logging::Platform::LogV (the firmware sends it to the system log).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "lib/matter_core/chip_error.h"

namespace chip {

using NodeId = uint64_t;
using FabricId = uint64_t;
using FabricIndex = uint8_t;
using EndpointId = uint16_t;
using ClusterId = uint32_t;
using AttributeId = uint32_t;
using CommandId = uint32_t;
using EventId = uint32_t;
using DataVersion = uint32_t;
using VendorId = uint16_t;

inline constexpr NodeId kUndefinedNodeId = 0;
inline constexpr FabricIndex kUndefinedFabricIndex = 0;
inline constexpr EndpointId kInvalidEndpointId = 0xFFFF;

// A view of bytes that it does not own.
class ByteSpan {
public:
    constexpr ByteSpan() = default;
    constexpr ByteSpan(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    template <size_t N>
    constexpr ByteSpan(const uint8_t (&data)[N]) : mData(data), mSize(N) {}

    constexpr const uint8_t* data() const {
        return mData;
    }
    constexpr size_t size() const {
        return mSize;
    }
    constexpr bool empty() const {
        return mSize == 0;
    }
    ByteSpan SubSpan(size_t offset, size_t length) const {
        return ByteSpan(mData + offset, length);
    }
    bool data_equal(const ByteSpan& other) const {
        return mSize == other.mSize && (mSize == 0 || std::memcmp(mData, other.mData, mSize) == 0);
    }

private:
    const uint8_t* mData = nullptr;
    size_t mSize = 0;
};

// A writable byte buffer whose size is cut to what a producer wrote.
class MutableByteSpan {
public:
    constexpr MutableByteSpan() = default;
    constexpr MutableByteSpan(uint8_t* data, size_t size) : mData(data), mSize(size) {}
    template <size_t N>
    constexpr MutableByteSpan(uint8_t (&data)[N]) : mData(data), mSize(N) {}

    constexpr uint8_t* data() const {
        return mData;
    }
    constexpr size_t size() const {
        return mSize;
    }
    constexpr bool empty() const {
        return mSize == 0;
    }
    void reduce_size(size_t size) {
        mSize = size < mSize ? size : mSize;
    }
    operator ByteSpan() const {
        return ByteSpan(mData, mSize);
    }
    CHIP_ERROR CopyFrom(ByteSpan source) {
        if (source.size() > mSize) {
            return CHIP_ERROR_BUFFER_TOO_SMALL;
        }
        if (!source.empty()) {
            std::memmove(mData, source.data(), source.size());
        }
        mSize = source.size();
        return CHIP_NO_ERROR;
    }

private:
    uint8_t* mData = nullptr;
    size_t mSize = 0;
};

// A view of characters (not terminated).
class CharSpan {
public:
    constexpr CharSpan() = default;
    constexpr CharSpan(const char* data, size_t size) : mData(data), mSize(size) {}
    static CharSpan FromCString(const char* s) {
        return CharSpan(s, s ? std::strlen(s) : 0);
    }

    constexpr const char* data() const {
        return mData;
    }
    constexpr size_t size() const {
        return mSize;
    }
    constexpr bool empty() const {
        return mSize == 0;
    }

private:
    const char* mData = nullptr;
    size_t mSize = 0;
};

namespace Encoding {
inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}
inline void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}
inline uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t* p) {
    return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32);
}
inline void PutBE64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) {
        p[i] = uint8_t(v >> (56 - 8 * i));
    }
}
}  // namespace Encoding

namespace Platform {

// Defined by the platform. MemoryInit prepares the heap (the arguments are
// the platform's: an optional region); the others behave like their C
// library namesakes: MemoryAlloc returns null when the heap is exhausted,
// MemoryCalloc zero-fills, MemoryFree accepts null.
CHIP_ERROR MemoryInit(void* buf = nullptr, size_t bufSize = 0);
void* MemoryAlloc(size_t size);
void* MemoryCalloc(size_t count, size_t size);
void MemoryFree(void* ptr);

// Construct / destroy one object on the platform heap (null when exhausted).
template <typename T, typename... Args>
T* New(Args&&... args) {
    void* p = MemoryAlloc(sizeof(T));
    return p ? new (p) T(std::forward<Args>(args)...) : nullptr;
}
template <typename T>
void Delete(T* p) {
    if (p != nullptr) {
        p->~T();
        MemoryFree(p);
    }
}

}  // namespace Platform

namespace Logging {

enum LogCategory : uint8_t { kLogCategory_Error = 1, kLogCategory_Progress = 2, kLogCategory_Detail = 3 };

// Formats one log line for `module` and hands it to the platform's sink.
[[gnu::format(printf, 3, 4)]] void Log(const char* module, uint8_t category, const char* format, ...);

namespace Platform {
// Defined by the platform: emit one formatted line.
void LogV(const char* module, uint8_t category, const char* format, va_list args);
}  // namespace Platform

}  // namespace Logging

// Constant-time comparison and zeroisation of secrets (crypto.cpp).
namespace Crypto {
bool IsBufferContentEqualConstantTime(const void* a, const void* b, size_t n);
void ClearSecretData(void* buf, size_t length);
}  // namespace Crypto

}  // namespace chip

#define ChipLogError(module, ...) ::chip::Logging::Log(#module, ::chip::Logging::kLogCategory_Error, __VA_ARGS__)
#define ChipLogProgress(module, ...) ::chip::Logging::Log(#module, ::chip::Logging::kLogCategory_Progress, __VA_ARGS__)
#define ChipLogDetail(module, ...) ::chip::Logging::Log(#module, ::chip::Logging::kLogCategory_Detail, __VA_ARGS__)
