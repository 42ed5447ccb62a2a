/*
 * Keeps a small registry tree in fixed arrays, where keys refer to their parent, and values and
 * handles to their key, by array index. Callers start with DriverKey, reach subkeys through
 * OpenSubKey, and give each key back with CloseKey. Because indexes are the only links, a key's
 * slot may be reused only when no value, live child or open handle refers to it, and deletion and
 * closing share that duty. Value data is copied to the heap and owned by the table.
 */
#include "registry.h"

namespace guest {

namespace {

constexpr int kRoot = 0;

inline WCHAR Fold(WCHAR c)
{
    return c >= u'A' && c <= u'Z' ? (WCHAR)(c - u'A' + u'a') : c;
}

USHORT Length(const WCHAR* text)
{
    USHORT n = 0;
    while (text && text[n]) ++n;
    return n;
}

}  // namespace

TableRegistry::TableRegistry(plat::MemorySource& memory) : m_memory(memory)
{
    // The root takes slot 0 for good: NewChild skips it as used and DeleteKey refuses it.
    m_nodes[kRoot].used = true;
    m_nodes[kRoot].parent = -1;
}

bool TableRegistry::SetName(Name* out, const WCHAR* text, USHORT chars)
{
    if (chars > kMaxName)
        return false;
    for (USHORT i = 0; i < chars; ++i) out->text[i] = text[i];
    out->chars = chars;
    return true;
}

// Lengths are compared first because stored names have no terminator.
bool TableRegistry::SameName(const Name& a, const WCHAR* text, USHORT chars)
{
    if (a.chars != chars)
        return false;
    for (USHORT i = 0; i < chars; ++i)
        if (Fold(a.text[i]) != Fold(text[i]))
            return false;
    return true;
}

int TableRegistry::Child(int node, const WCHAR* name, USHORT chars) const
{
    for (int i = 0; i < kMaxKeys; ++i) {
        const Node& n = m_nodes[i];
        // Deleted keys are passed over, so a name can be created anew while an old handle still
        // holds the deleted key.
        if (n.used && !n.deleted && n.parent == node && SameName(n.name, name, chars))
            return i;
    }
    return -1;
}

// Does not look for a duplicate name; Walk calls Child first. A deleted key still counts as used
// here until its last handle closes.
int TableRegistry::NewChild(int node, const WCHAR* name, USHORT chars)
{
    for (int i = 0; i < kMaxKeys; ++i) {
        Node& n = m_nodes[i];
        if (n.used)
            continue;
        // The name is set before the slot is claimed, so one that is too long leaves the slot
        // free.
        if (!SetName(&n.name, name, chars))
            return -1;
        n.used = true;
        n.deleted = false;
        n.parent = node;
        n.handles = 0;
        return i;
    }
    return -1;
}

// Follows a '\'-separated path from node, creating what is missing when
// create is set. -1 when a key is missing (nothing is created then) or a
// table is full.
int TableRegistry::Walk(int node, const WCHAR* path, USHORT chars, bool create, bool* created)
{
    USHORT start = 0;
    bool any = false;
    while (start < chars) {
        USHORT end = start;
        while (end < chars && path[end] != u'\\') ++end;
        // Empty parts from leading, doubled or trailing separators are skipped. A path made only
        // of them yields -1, not the starting node.
        if (end > start) {
            int child = Child(node, path + start, (USHORT)(end - start));
            if (child < 0) {
                if (!create)
                    return -1;
                child = NewChild(node, path + start, (USHORT)(end - start));
                if (child < 0)
                    return -1;
                if (created)
                    *created = true;
            }
            node = child;
            any = true;
        }
        start = (USHORT)(end + 1);
    }
    return any ? node : -1;
}

// The key handed out is the address of the handle's slot, and the node counts it. Every successful
// call needs a CloseKey, or one of the 64 slots stays taken.
plat::RegistryStore::Key TableRegistry::Open(int node)
{
    for (Handle& h : m_handles) {
        if (h.used)
            continue;
        h = {true, node};
        ++m_nodes[node].handles;
        return &h;
    }
    return nullptr;
}

// Only compares addresses and never reads through key, so null or a closed key gives -1. A closed
// key becomes valid again once its slot is reused.
int TableRegistry::NodeOf(Key key) const
{
    for (const Handle& h : m_handles)
        if (h.used && &h == key)
            return h.node;
    return -1;
}

int TableRegistry::OpenHandles() const
{
    int n = 0;
    for (const Handle& h : m_handles) n += h.used;
    return n;
}

int TableRegistry::FindValue(int node, const WCHAR* name, USHORT chars) const
{
    for (int i = 0; i < kMaxValues; ++i) {
        const Value& v = m_values[i];
        if (v.used && v.node == node && SameName(v.name, name, chars))
            return i;
    }
    return -1;
}

NTSTATUS TableRegistry::Store(int node, const WCHAR* name, USHORT chars, ULONG type,
                              const UCHAR* data, ULONG length)
{
    UCHAR* copy = nullptr;
    if (length) {
        // The copy is made before the old data is released. A failed allocation thus leaves the
        // old value intact, and data may point into the value being replaced.
        copy = static_cast<UCHAR*>(m_memory.Allocate(length));
        if (!copy)
            return STATUS_INSUFFICIENT_RESOURCES;
        for (ULONG i = 0; i < length; ++i) copy[i] = data[i];
    }
    int index = FindValue(node, name, chars);
    if (index < 0) {
        for (int i = 0; i < kMaxValues && index < 0; ++i)
            if (!m_values[i].used)
                index = i;
        if (index < 0 || !SetName(&m_values[index].name, name, chars)) {
            if (copy)
                m_memory.Release(copy);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    } else if (m_values[index].data) {
        m_memory.Release(m_values[index].data);
    }
    Value& v = m_values[index];
    v.used = true;
    v.node = node;
    v.type = type;
    v.data = copy;
    v.length = length;
    return STATUS_SUCCESS;
}

// Must run before a node's slot can be reused, or the next key in that slot would inherit these
// values.
void TableRegistry::DropValues(int node)
{
    for (Value& v : m_values) {
        if (!v.used || v.node != node)
            continue;
        if (v.data)
            m_memory.Release(v.data);
        v = {};
    }
}

bool TableRegistry::Load(const Setting* settings, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        const Setting& s = settings[i];
        USHORT keyChars = Length(s.key);
        // An entry without a key path puts its value on the root, which Walk cannot return for an
        // empty path. Entries added before a failure stay.
        int node = keyChars ? Walk(kRoot, s.key, keyChars, true, nullptr) : kRoot;
        if (node < 0)
            return false;
        if (s.name && !NT_SUCCESS(Store(node, s.name, Length(s.name), s.type, s.data, s.length)))
            return false;
    }
    return true;
}

plat::RegistryStore::Key TableRegistry::DriverKey(PDEVICE_OBJECT device)
{
    return device ? Open(kRoot) : nullptr;
}

plat::RegistryStore::Key TableRegistry::OpenSubKey(Key parent, const WCHAR* name, USHORT nameChars,
                                                   bool create, bool* created)
{
    // Cleared ahead of the checks, so the caller can read it after a failure too.
    if (created)
        *created = false;
    int node = NodeOf(parent);
    if (node < 0 || !name || m_nodes[node].deleted)
        return nullptr;
    int child = Walk(node, name, nameChars, create, created);
    return child < 0 ? nullptr : Open(child);
}

void TableRegistry::CloseKey(Key key)
{
    int node = NodeOf(key);
    if (node < 0)
        return;
    static_cast<Handle*>(key)->used = false;
    Node& n = m_nodes[node];
    // The last handle of a deleted key frees its slot; a live key stays with no handles open.
    if (--n.handles == 0 && n.deleted)
        n = {};
}

bool TableRegistry::DeleteKey(Key key)
{
    int node = NodeOf(key);
    // One comparison refuses both an invalid key, -1, and the root, 0.
    if (node <= kRoot || m_nodes[node].deleted)
        return false;
    // A key with live subkeys is refused, since they would be left pointing at a slot that may be
    // reused.
    for (const Node& n : m_nodes)
        if (n.used && !n.deleted && n.parent == node)
            return false;
    DropValues(node);
    m_nodes[node].deleted = true;
    return true;
}

// data receives a pointer to the table's own copy, valid until the value is set again or the key
// deleted. The outputs are optional and untouched on failure.
NTSTATUS TableRegistry::QueryValue(Key key, const WCHAR* name, USHORT nameChars, ULONG* type,
                                   const UCHAR** data, ULONG* length)
{
    int node = NodeOf(key);
    if (node < 0 || m_nodes[node].deleted)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    int index = FindValue(node, name, nameChars);
    if (index < 0)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    const Value& v = m_values[index];
    if (type)
        *type = v.type;
    if (data)
        *data = v.data;
    if (length)
        *length = v.length;
    return STATUS_SUCCESS;
}

NTSTATUS TableRegistry::SetValue(Key key, const WCHAR* name, USHORT nameChars, ULONG type,
                                 const UCHAR* data, ULONG length)
{
    int node = NodeOf(key);
    if (node < 0)
        return STATUS_INVALID_PARAMETER;
    if (m_nodes[node].deleted)
        return STATUS_KEY_DELETED;
    return Store(node, name, nameChars, type, data, length);
}

}  // namespace guest
