// Types shared by every part of the kernel layer.
#pragma once

#include <cstddef>
#include <cstdint>

// Results of kernel-layer operations.
typedef int32_t KesuStatus;
enum : int32_t {
    KesuStatusOk = 0,
    KesuStatusError = -1,
    KesuStatusErrorTimeout = -2,   // a non-zero time-out expired
    KesuStatusErrorResource = -3,  // a zero time-out found nothing
    KesuStatusErrorParameter = -4,
    KesuStatusErrorNoMemory = -5,
    KesuStatusErrorISR = -6,  // not allowed in an interrupt
};

// Time-outs and delays are in scheduler ticks (1 ms).
typedef uint32_t KesuWait;
#define KesuWaitForever 0xFFFFFFFFu

// Wait options and error results of thread flags and event flags.
typedef enum : uint32_t {
    KesuFlagWaitAny = 0x00000000u,
    KesuFlagWaitAll = 0x00000001u,
    KesuFlagNoClear = 0x00000002u,

    KesuFlagError = 0x80000000u,
    KesuFlagErrorUnknown = 0xFFFFFFFFu,    // -1
    KesuFlagErrorTimeout = 0xFFFFFFFEu,    // -2
    KesuFlagErrorResource = 0xFFFFFFFDu,   // -3
    KesuFlagErrorParameter = 0xFFFFFFFCu,  // -4
    KesuFlagErrorISR = 0xFFFFFFFAu,        // -6
} KesuFlag;

// A scheduler task handle (the address of its control block; for a
// KesuThread, the thread itself).
typedef void* KesuThreadId;
