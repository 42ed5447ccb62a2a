// The registry of the guest: the device's driver key and its subkeys in
// fixed tables, seeded from the compiled-in settings. Keys can be created and
// deleted, values set, as on the host; value data lives on the heap. Names
// compare without regard to ASCII case. A key deleted while a handle is open
// stays valid for that handle but is gone from the tree.
#pragma once

#include <platform/system.h>

#include "settings.h"

namespace guest {

class TableRegistry final : public plat::RegistryStore {
public:
    static constexpr int kMaxKeys = 64;
    static constexpr int kMaxValues = 128;
    static constexpr int kMaxHandles = 64;
    static constexpr int kMaxName = 64;

    explicit TableRegistry(plat::MemorySource& memory);

    // Adds the settings; false when a table is full or a name too long.
    bool Load(const Setting* settings, ULONG count);

    int OpenHandles() const;

    Key DriverKey(PDEVICE_OBJECT device) override;
    Key OpenSubKey(Key parent, const WCHAR* name, USHORT nameChars, bool create,
                   bool* created) override;
    void CloseKey(Key key) override;
    bool DeleteKey(Key key) override;
    NTSTATUS QueryValue(Key key, const WCHAR* name, USHORT nameChars, ULONG* type,
                        const UCHAR** data, ULONG* length) override;
    NTSTATUS SetValue(Key key, const WCHAR* name, USHORT nameChars, ULONG type, const UCHAR* data,
                      ULONG length) override;

private:
    struct Name {
        WCHAR text[kMaxName];
        USHORT chars;
    };
    struct Node {
        bool used;
        bool deleted;
        int parent;
        int handles;
        Name name;
    };
    struct Value {
        bool used;
        int node;
        Name name;
        ULONG type;
        UCHAR* data;
        ULONG length;
    };
    struct Handle {
        bool used;
        int node;
    };

    static bool SetName(Name* out, const WCHAR* text, USHORT chars);
    static bool SameName(const Name& a, const WCHAR* text, USHORT chars);
    int Child(int node, const WCHAR* name, USHORT chars) const;
    int NewChild(int node, const WCHAR* name, USHORT chars);
    int Walk(int node, const WCHAR* path, USHORT chars, bool create, bool* created);
    int NodeOf(Key key) const;
    Key Open(int node);
    int FindValue(int node, const WCHAR* name, USHORT chars) const;
    NTSTATUS Store(int node, const WCHAR* name, USHORT chars, ULONG type, const UCHAR* data,
                   ULONG length);
    void DropValues(int node);

    plat::MemorySource& m_memory;
    Node m_nodes[kMaxKeys] = {};
    Value m_values[kMaxValues] = {};
    Handle m_handles[kMaxHandles] = {};
};

}  // namespace guest
