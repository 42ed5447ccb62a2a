// The device's settings, compiled into the image from a .reg file by the
// build (tools/regtable.cpp).
#pragma once

#include <wdm.h>

namespace guest {

struct Setting {
    const WCHAR* key;   // below the driver key, '\' between names; u"" is the driver key
    const WCHAR* name;  // null for a key that has no values
    ULONG type;
    const UCHAR* data;
    ULONG length;
};

extern const Setting kSettings[];
extern const ULONG kSettingCount;

}  // namespace guest
