// The in-memory registry. Nodes are shared between the tree and the handles
// the core holds, so deleting a key never leaves a handle dangling.
#include <algorithm>

#include <platform/host.h>

namespace plat::host {

namespace {

// Lowers only ASCII A to Z, without consulting a locale, so bytes of 0x80 and above in UTF-8 names
// pass through unchanged. The result is a lookup key; the original spelling is stored beside it.
std::string Folded(std::string_view name)
{
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// UTF-16 names from the core, as UTF-8.
std::string Narrow(const WCHAR* name, USHORT chars)
{
    // Each 16-bit unit is encoded by itself into one, two or three bytes: 0x41 stays 41, while
    // 0xE9 becomes C3 A9. A null name is fine as long as chars is 0, and gives the empty string.
    std::string out;
    out.reserve(chars);
    for (USHORT i = 0; i < chars; ++i) {
        char32_t c = name[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Empty parts are dropped, so leading, doubled and trailing backslashes don't matter: "\A\\B\"
// gives A and B, and "" gives no parts. The views point into path, whose characters must outlive
// the result.
std::vector<std::string_view> Split(std::string_view path)
{
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        size_t cut = path.find('\\');
        std::string_view part = path.substr(0, cut);
        if (!part.empty())
            parts.push_back(part);
        if (cut == std::string_view::npos)
            break;
        path.remove_prefix(cut + 1);
    }
    return parts;
}

}  // namespace

// Both maps are keyed by folded name, while the name fields keep the spelling to report back. A
// node in the tree is owned by its parent's children map, and by handles while they are open.
struct MapRegistry::Node {
    struct NamedValue {
        std::string name;
        Value value;
    };
    std::string name;
    // Weak, because the parent already owns this node; a strong pointer back would form a cycle
    // and neither would be freed.
    std::weak_ptr<Node> parent;
    std::map<std::string, std::shared_ptr<Node>> children;  // by folded name
    std::map<std::string, NamedValue> values;               // by folded name
    // Set once the node is unlinked from the tree. The flag sits in the node rather than the
    // handle, so every handle open on the key sees the deletion.
    bool deleted = false;
};

struct MapRegistry::Handle {
    std::shared_ptr<Node> node;
};

MapRegistry::MapRegistry() : m_root(std::make_shared<Node>()) {}
// Keys may nest deeply, so the tree is taken apart from the top with a list
// of its own instead of by each key destroying its subkeys in turn.
MapRegistry::~MapRegistry()
{
    // Handles go first, so that they no longer keep nodes alive and the loop below can free each
    // one as it is reached.
    m_handles.clear();
    std::vector<std::shared_ptr<Node>> pending{std::move(m_root)};
    while (!pending.empty()) {
        std::shared_ptr<Node> node = std::move(pending.back());
        pending.pop_back();
        // The children move to the list before their parent is released, so each node dies with an
        // empty map and the stack depth doesn't grow with the depth of the tree.
        for (auto& [folded, child] : node->children) pending.push_back(std::move(child));
        node->children.clear();
    }
}

// Walks from the root, one folded part at a time, and returns null at the first missing part. An
// empty path finds the root itself.
std::shared_ptr<MapRegistry::Node> MapRegistry::Find(std::string_view keyPath) const
{
    std::shared_ptr<Node> node = m_root;
    for (std::string_view part : Split(keyPath)) {
        auto it = node->children.find(Folded(part));
        if (it == node->children.end())
            return nullptr;
        node = it->second;
    }
    return node;
}

std::shared_ptr<MapRegistry::Node> MapRegistry::Make(std::string_view keyPath)
{
    std::shared_ptr<Node> node = m_root;
    for (std::string_view part : Split(keyPath)) {
        // The subscript inserts an empty pointer when the part is missing, which is filled in at
        // once. An existing key keeps the spelling it was first created with.
        auto& child = node->children[Folded(part)];
        if (!child) {
            child = std::make_shared<Node>();
            child->name = std::string(part);
            child->parent = node;
        }
        node = child;
    }
    return node;
}

void MapRegistry::SetValue(std::string_view keyPath, std::string_view name, ULONG type,
                           std::span<const std::uint8_t> data)
{
    // Creates missing keys on the way. An existing value that differs only in case is replaced
    // whole, including its stored spelling, type and data.
    Make(keyPath)->values[Folded(name)] = {std::string(name),
                                           Value{type, {data.begin(), data.end()}}};
}

void MapRegistry::SetDword(std::string_view keyPath, std::string_view name, std::uint32_t value)
{
    std::uint8_t bytes[4];
    // Writes the lowest byte first whatever the host's byte order: 0x12345678 is stored as 78 56
    // 34 12.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    SetValue(keyPath, name, REG_DWORD, bytes);
}

void MapRegistry::SetByte(std::string_view keyPath, std::string_view name, std::uint8_t value)
{
    SetValue(keyPath, name, REG_BINARY, std::span<const std::uint8_t>(&value, 1));
}

bool MapRegistry::DeleteValue(std::string_view keyPath, std::string_view name)
{
    auto node = Find(keyPath);
    return node && node->values.erase(Folded(name)) > 0;
}

void MapRegistry::CreateKey(std::string_view keyPath)
{
    Make(keyPath);
}

bool MapRegistry::HasKey(std::string_view keyPath) const
{
    return Find(keyPath) != nullptr;
}

// Returns a copy, which later changes to the registry don't affect, unlike the pointer QueryValue
// gives out.
std::optional<MapRegistry::Value> MapRegistry::GetValue(std::string_view keyPath,
                                                        std::string_view name) const
{
    auto node = Find(keyPath);
    if (!node)
        return std::nullopt;
    auto it = node->values.find(Folded(name));
    if (it == node->values.end())
        return std::nullopt;
    return it->second.value;
}

std::vector<std::string> MapRegistry::Keys() const
{
    std::vector<std::string> out;
    std::vector<std::pair<const Node*, std::string>> pending{{m_root.get(), ""}};
    while (!pending.empty()) {
        // The entry is moved out before the pop because the loop below appends to the same vector,
        // which may reallocate it. The root has an empty prefix and isn't listed itself.
        auto [node, prefix] = std::move(pending.back());
        pending.pop_back();
        for (const auto& [folded, child] : node->children) {
            std::string path = prefix.empty() ? child->name : prefix + "\\" + child->name;
            out.push_back(path);
            pending.emplace_back(child.get(), std::move(path));
        }
    }
    // The walk visits keys in stack order, so sorting makes the result repeatable. It compares the
    // stored spellings, which puts "B" before "a".
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> MapRegistry::ValueNames(std::string_view keyPath) const
{
    std::vector<std::string> out;
    if (auto node = Find(keyPath))
        for (const auto& [folded, value] : node->values) out.push_back(value.name);
    return out;
}

// The key is the address of a new Handle owned by m_handles, so opening the same node twice gives
// two keys that are closed separately. It stays valid until CloseKey or the registry's
// destruction.
RegistryStore::Key MapRegistry::Open(std::shared_ptr<Node> node)
{
    auto handle = std::make_unique<Handle>(Handle{std::move(node)});
    Key key = handle.get();
    m_handles.emplace(key, std::move(handle));
    return key;
}

// Looks the key up instead of dereferencing it, so an unknown or closed one gives null. The node
// may be marked deleted; callers check that themselves.
MapRegistry::Node* MapRegistry::NodeOf(Key key) const
{
    auto it = m_handles.find(key);
    return it == m_handles.end() ? nullptr : it->second->node.get();
}

RegistryStore::Key MapRegistry::DriverKey(PDEVICE_OBJECT device)
{
    if (m_driverKeyFails || !device)
        return nullptr;
    // Every device gets the root, so a subkey path opened from this key names the same node as
    // that path does in Find and Make.
    return Open(m_root);
}

RegistryStore::Key MapRegistry::OpenSubKey(Key parent, const WCHAR* name, USHORT nameChars,
                                           bool create, bool* created)
{
    // Cleared before any early return, so a failed open reports false.
    if (created)
        *created = false;
    auto it = m_handles.find(parent);
    if (it == m_handles.end() || !name)
        return nullptr;
    std::shared_ptr<Node> node = it->second->node;
    // A key is deleted only when it has no subkeys, and this check stops new ones from being
    // added, so a deleted node stays childless.
    if (node->deleted)
        return nullptr;
    std::string path = Narrow(name, nameChars);
    auto parts = Split(path);
    if (parts.empty())
        return nullptr;
    for (std::string_view part : parts) {
        auto& child = node->children[Folded(part)];
        if (!child) {
            if (!create) {
                // The subscript above has already inserted an empty pointer. Left in place, it
                // would make later walks such as Keys dereference null.
                node->children.erase(Folded(part));
                return nullptr;
            }
            child = std::make_shared<Node>();
            child->name = std::string(part);
            child->parent = node;
            // True if any part of the path was new, not just the last one: opening A\B where only
            // A exists reports true.
            if (created)
                *created = true;
        }
        node = child;
    }
    return Open(std::move(node));
}

void MapRegistry::CloseKey(Key key)
{
    m_handles.erase(key);
}

bool MapRegistry::DeleteKey(Key key)
{
    auto it = m_handles.find(key);
    if (it == m_handles.end())
        return false;
    std::shared_ptr<Node> node = it->second->node;
    // The root can't be deleted, nor can a key with subkeys, so a whole branch has to be removed
    // from the leaves up.
    if (node == m_root || node->deleted || !node->children.empty())
        return false;
    // Unlinking drops the tree's reference; the handles and the local pointer still keep the node
    // alive. The same name can then be created again as a new, separate node.
    if (auto parent = node->parent.lock())
        parent->children.erase(Folded(node->name));
    node->deleted = true;
    return true;
}

// Unknown keys, deleted keys and missing values all give the same status. On failure the outputs
// are left untouched, and a caller may pass null for those it doesn't need.
NTSTATUS MapRegistry::QueryValue(Key key, const WCHAR* name, USHORT nameChars, ULONG* type,
                                 const UCHAR** data, ULONG* length)
{
    Node* node = NodeOf(key);
    if (!node || node->deleted)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    auto it = node->values.find(Folded(Narrow(name, nameChars)));
    if (it == node->values.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    const Value& value = it->second.value;
    if (type)
        *type = value.type;
    // Points into the stored vector, not at a copy, so setting or deleting the value ends its
    // validity.
    if (data)
        *data = value.data.data();
    if (length)
        *length = static_cast<ULONG>(value.data.size());
    return STATUS_SUCCESS;
}

NTSTATUS MapRegistry::SetValue(Key key, const WCHAR* name, USHORT nameChars, ULONG type,
                               const UCHAR* data, ULONG length)
{
    Node* node = NodeOf(key);
    // Unlike QueryValue, this tells an unknown key from a deleted one.
    if (!node)
        return STATUS_INVALID_PARAMETER;
    if (node->deleted)
        return STATUS_KEY_DELETED;
    std::string narrow = Narrow(name, nameChars);
    node->values[Folded(narrow)] = {narrow, Value{type, {data, data + length}}};
    return STATUS_SUCCESS;
}

}  // namespace plat::host
