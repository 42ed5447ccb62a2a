// Defines, once for the image, every GUID that the published headers and the
// driver's own headers only declare: the published practice of one
// translation unit that includes initguid.h before the headers. The kernel
// streaming GUIDs (DEFINE_GUIDSTRUCT) are defined by mingw-w64's ksguid
// library instead.
#include <initguid.h>

#include <portcls.h>

#include "common/interfaces.h"
#include "mixer/topology.h"

// The published IID_IUnknown, which the fix-up header declares in place of
// the kit's misdefined one.
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// The driver passes GUID_NULL as "no miniport class"; kernel-mode code has no
// library that defines it.
DEFINE_GUID(GUID_NULL, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
