#pragma once

// The minimal VARIANT the host library passes parameters in.

#include <cstdint>
#include <string>

#include "quorapi/export.h"

enum VARENUM : std::uint16_t {
    VT_EMPTY = 0,
    VT_I4 = 3,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_BOOL = 11,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
};

using VARIANT_BOOL = std::int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// One value of the type named by vt. Only the member of that type is
// meaningful; text (VT_BSTR) is UTF-16 as on the host.
struct QUORAPI_EXPORT VARIANT {
    VARENUM vt = VT_EMPTY;
    union {
        std::uint8_t bVal;
        std::uint16_t uiVal;
        std::uint32_t ulVal;
        std::int32_t lVal;
        VARIANT_BOOL boolVal;
        double dblVal;
    };
    std::u16string bstrVal;

    VARIANT() : dblVal(0.0) {}
    explicit VARIANT(VARENUM type) : vt(type), dblVal(0.0) {}
};
