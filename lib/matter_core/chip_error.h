// The error type of the Matter core: a 32-bit code, 0 = success.
//
// Codes keep the numbering that Matter platform layers exchange (the core
// range below 0x100, device-layer codes at 0x200 and up, operating-system
// statuses at 0x01000000 | status), so a platform port and the core agree on
// every value without a translation table.
#pragma once

#include <cstdint>

namespace chip {

class ChipError {
public:
    constexpr ChipError() = default;
    constexpr explicit ChipError(uint32_t code) : mCode(code) {}

    constexpr uint32_t AsInteger() const {
        return mCode;
    }
    constexpr bool IsSuccess() const {
        return mCode == 0;
    }
    constexpr bool operator==(const ChipError& other) const {
        return mCode == other.mCode;
    }
    constexpr bool operator!=(const ChipError& other) const {
        return mCode != other.mCode;
    }

    // An operating-system status (for example a kernel-layer status) carried
    // as a Matter error.
    static constexpr ChipError FromOs(int32_t status) {
        return ChipError((static_cast<uint32_t>(status) & 0x00FFFFFFu) | 0x01000000u);
    }

private:
    uint32_t mCode = 0;
};

// Short human-readable name of a code ("TIMEOUT", ...), or "ERROR" when the
// code has none. Never null.
const char* ErrorStr(ChipError error);

}  // namespace chip

using CHIP_ERROR = chip::ChipError;

#define CHIP_NO_ERROR ::chip::ChipError(0)
#define CHIP_ERROR_INCORRECT_STATE ::chip::ChipError(0x03)
#define CHIP_ERROR_NO_MEMORY ::chip::ChipError(0x0B)
#define CHIP_ERROR_INVALID_MESSAGE_LENGTH ::chip::ChipError(0x0D)
#define CHIP_ERROR_INVALID_MESSAGE_TYPE ::chip::ChipError(0x0F)
#define CHIP_ERROR_UNEXPECTED_EVENT ::chip::ChipError(0x10)
#define CHIP_ERROR_CRC_MISMATCH ::chip::ChipError(0x13)
#define CHIP_ERROR_INVALID_SIGNATURE ::chip::ChipError(0x14)
#define CHIP_ERROR_BUFFER_TOO_SMALL ::chip::ChipError(0x19)
#define CHIP_ERROR_DUPLICATE_KEY_ID ::chip::ChipError(0x1A)
#define CHIP_ERROR_WELL_UNINITIALIZED ::chip::ChipError(0x1C)
#define CHIP_ERROR_INVALID_STRING_LENGTH ::chip::ChipError(0x1E)
#define CHIP_ERROR_INVALID_ARGUMENT ::chip::ChipError(0x2F)
#define CHIP_ERROR_NOT_IMPLEMENTED ::chip::ChipError(0x2D)
#define CHIP_ERROR_TIMEOUT ::chip::ChipError(0x32)
#define CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED ::chip::ChipError(0x3A)
#define CHIP_ERROR_INVALID_FABRIC_INDEX ::chip::ChipError(0x3E)
#define CHIP_ERROR_KEY_NOT_FOUND ::chip::ChipError(0x46)
#define CHIP_ERROR_CERT_NOT_FOUND ::chip::ChipError(0x53)
#define CHIP_ERROR_CERT_PATH_TOO_LONG ::chip::ChipError(0x56)
#define CHIP_ERROR_CERT_USAGE_NOT_ALLOWED ::chip::ChipError(0x57)
#define CHIP_ERROR_CERT_NOT_TRUSTED ::chip::ChipError(0x5B)
#define CHIP_ERROR_WRONG_CERT_DN ::chip::ChipError(0x5D)
#define CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE ::chip::ChipError(0x6C)
#define CHIP_ERROR_TLV_TAG_NOT_FOUND ::chip::ChipError(0x76)
#define CHIP_ERROR_INVALID_TLV_ELEMENT ::chip::ChipError(0x25)
#define CHIP_ERROR_INVALID_TLV_TAG ::chip::ChipError(0x26)
#define CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG ::chip::ChipError(0x27)
#define CHIP_ERROR_WRONG_TLV_TYPE ::chip::ChipError(0x24)
#define CHIP_ERROR_TLV_UNDERRUN ::chip::ChipError(0x23)
#define CHIP_ERROR_END_OF_TLV ::chip::ChipError(0x21)
#define CHIP_ERROR_INVALID_PASE_PARAMETER ::chip::ChipError(0x60)
#define CHIP_ERROR_INVALID_CASE_PARAMETER ::chip::ChipError(0x68)
#define CHIP_ERROR_INVALID_INTEGER_VALUE ::chip::ChipError(0x71)
#define CHIP_ERROR_UNSOLICITED_MSG_NO_ORIGINATOR ::chip::ChipError(0x84)
#define CHIP_ERROR_UNSUPPORTED_CERT_FORMAT ::chip::ChipError(0x3F)
#define CHIP_ERROR_INVALID_ADDRESS ::chip::ChipError(0x8F)
#define CHIP_ERROR_NOT_FOUND ::chip::ChipError(0x92)
#define CHIP_ERROR_INVALID_UNSIGNED_VALUE ::chip::ChipError(0x8F)
#define CHIP_ERROR_UNKNOWN_TIME ::chip::ChipError(0x86)
#define CHIP_ERROR_NO_SHARED_TRUSTED_ROOT ::chip::ChipError(0x4A)
#define CHIP_ERROR_PERSISTED_STORAGE_FAILED ::chip::ChipError(0x9F)
#define CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND ::chip::ChipError(0xA0)
#define CHIP_ERROR_INTERNAL ::chip::ChipError(0xAC)
#define CHIP_ERROR_WRITE_FAILED ::chip::ChipError(0xAF)
#define CHIP_ERROR_REAL_TIME_NOT_SYNCED ::chip::ChipError(0xBF)
#define CHIP_ERROR_FABRIC_EXISTS ::chip::ChipError(0xCB)
#define CHIP_ERROR_INVALID_CERT_FORMAT ::chip::ChipError(0x3F)
#define CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND ::chip::ChipError(0x201)

// Return the error of an expression that fails.
#define ReturnErrorOnFailure(expr)        \
    do {                                  \
        ::chip::ChipError __err = (expr); \
        if (!__err.IsSuccess()) {         \
            return __err;                 \
        }                                 \
    } while (false)

#define VerifyOrReturnError(cond, err) \
    do {                               \
        if (!(cond)) {                 \
            return (err);              \
        }                              \
    } while (false)
