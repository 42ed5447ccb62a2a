// The hosted side of the virtual platform: what a process on an ordinary
// operating system gives the freestanding core (memory, a registry, sinks
// for traces and verifier findings) and the per-thread state the core reads
// (current system, interrupt level, spin locks held).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <platform/system.h>

namespace plat::host {

// Pool memory from the process heap. Blocks still out when it is destroyed
// are returned to the heap.
class HeapMemory final : public MemorySource {
public:
    HeapMemory() = default;
    ~HeapMemory();
    HeapMemory(const HeapMemory&) = delete;
    HeapMemory& operator=(const HeapMemory&) = delete;

    void* Allocate(size_t bytes) override;
    void Release(void* block) override;

    size_t Outstanding() const { return m_blocks.size(); }

private:
    struct FreeDeleter {
        void operator()(void* p) const;
    };
    std::map<void*, std::unique_ptr<void, FreeDeleter>> m_blocks;
};

// The device's driver key and everything below it, in memory. Names compare
// without regard to ASCII case and keep the spelling they were created with.
// Paths are relative to the driver key, with '\' between names ("" is the
// driver key itself). A key deleted while the core holds it open stays valid
// for that holder but is gone from the tree.
class MapRegistry final : public RegistryStore {
public:
    struct Value {
        ULONG type = REG_NONE;
        std::vector<std::uint8_t> data;
        bool operator==(const Value&) const = default;
    };

    MapRegistry();
    ~MapRegistry();
    MapRegistry(const MapRegistry&) = delete;
    MapRegistry& operator=(const MapRegistry&) = delete;

    // Creates the keys on the path as needed.
    void SetValue(std::string_view keyPath, std::string_view name, ULONG type,
                  std::span<const std::uint8_t> data);
    void SetDword(std::string_view keyPath, std::string_view name, std::uint32_t value);
    void SetByte(std::string_view keyPath, std::string_view name, std::uint8_t value);
    bool DeleteValue(std::string_view keyPath, std::string_view name);
    void CreateKey(std::string_view keyPath);

    bool HasKey(std::string_view keyPath) const;
    std::optional<Value> GetValue(std::string_view keyPath, std::string_view name) const;
    // Every key below the driver key as a path, in sorted order.
    std::vector<std::string> Keys() const;
    std::vector<std::string> ValueNames(std::string_view keyPath) const;

    // When set, the driver key cannot be opened.
    void SetDriverKeyFails(bool fails) { m_driverKeyFails = fails; }
    // Handles the core holds open.
    size_t OpenKeys() const { return m_handles.size(); }

    // RegistryStore.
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
    struct Node;
    struct Handle;

    std::shared_ptr<Node> Find(std::string_view keyPath) const;
    std::shared_ptr<Node> Make(std::string_view keyPath);
    Node* NodeOf(Key key) const;
    Key Open(std::shared_ptr<Node> node);

    std::shared_ptr<Node> m_root;
    std::map<Key, std::unique_ptr<Handle>> m_handles;
    bool m_driverKeyFails = false;
};

// Trace lines as the core writes them, with an optional callback per line.
class TraceRecorder final : public TraceSink {
public:
    using Callback = std::function<void(std::string_view)>;

    void Line(const char* text, size_t length) override;

    void SetCallback(Callback callback) { m_callback = std::move(callback); }
    // false: the lines go to the callback only, and Lines() stays empty.
    void SetKeep(bool keep) { m_keep = keep; }
    const std::vector<std::string>& Lines() const { return m_lines; }
    void Clear() { m_lines.clear(); }

private:
    std::vector<std::string> m_lines;
    Callback m_callback;
    bool m_keep = true;
};

// Verifier findings as "call: message", with an optional callback per
// finding.
class VerifierRecorder final : public VerifierSink {
public:
    using Callback = std::function<void(std::string_view)>;

    void Violation(const char* call, const char* message) override;

    void SetCallback(Callback callback) { m_callback = std::move(callback); }
    const std::vector<std::string>& Violations() const { return m_violations; }
    bool Contains(std::string_view text) const;
    void Clear() { m_violations.clear(); }

private:
    std::vector<std::string> m_violations;
    Callback m_callback;
};

// What the core reads per thread, for a scheduler that runs several virtual
// processors on one host thread and switches it with them. identity 0 is
// the thread's own.
struct ThreadState {
    KIRQL irql = PASSIVE_LEVEL;
    ULONG locksHeld = 0;
    ULONG_PTR identity = 0;
};
// Installs next for the calling thread and returns what it had.
ThreadState SwapThreadState(const ThreadState& next);

// Makes a system current on the calling thread for the scope's lifetime.
class CurrentSystem {
public:
    explicit CurrentSystem(System* system) : m_previous(Current()) { SetCurrent(system); }
    explicit CurrentSystem(System& system) : CurrentSystem(&system) {}
    ~CurrentSystem() { SetCurrent(m_previous); }
    CurrentSystem(const CurrentSystem&) = delete;
    CurrentSystem& operator=(const CurrentSystem&) = delete;

private:
    System* m_previous;
};

// Runs the scope at the given interrupt level on the calling thread, as
// code called from an interrupt or a deferred call would.
class IrqlScope {
public:
    explicit IrqlScope(KIRQL irql) : m_previous(ThreadIrql()) { ThreadIrql() = irql; }
    ~IrqlScope() { ThreadIrql() = m_previous; }
    IrqlScope(const IrqlScope&) = delete;
    IrqlScope& operator=(const IrqlScope&) = delete;

private:
    KIRQL m_previous;
};

}  // namespace plat::host
