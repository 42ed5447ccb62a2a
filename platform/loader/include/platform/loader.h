// The kernel image loader: reads a driver image (PE32 for x86, PE32+ for
// x64), maps its sections into memory it owns, applies the base relocations
// for the address it got and binds every import, by module and name, to the
// platform's published export of that name. Every refusal is one line of
// text; nothing in a malformed image makes the loader read or write outside
// the file or the mapping.
//
// The rest of the platform does not know about the loader: it is a separate
// host library (rilvex_loader) over the platform and the image reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat {
class System;
}

namespace plat::loader {

enum class Arch : uint8_t { X86 = 1, Amd64 = 2 };

// How an export is called at the image's boundary. On x64 every export uses
// the Microsoft x64 convention; on x86 it is cdecl, stdcall or fastcall.
enum class Convention : uint8_t { Cdecl, Stdcall, Fastcall, Win64 };

std::string_view Name(Arch arch);              // "x86", "amd64"
std::string_view Name(Convention convention);  // "cdecl", "stdcall", "fastcall", "win64"

// One published export the image may import. `impl` is the platform's
// function with the published meaning, or null where the platform publishes
// the name but does not implement it (an import of it is a load error);
// `win64` is the same function callable in the Microsoft x64 convention
// (on an x86-64 host; null elsewhere).
struct Export {
    const char* module;   // "ntoskrnl.exe", "HAL.dll", "portcls.sys", "ks.sys"
    const char* name;
    uint8_t arches;       // bits of Arch: where the module exports the name
    Convention x86;       // the convention on x86 (x64 is always Win64)
    uint8_t x86ArgBytes;  // bytes of arguments a stdcall/fastcall callee pops on x86
    void (*impl)();
    void (*win64)();

    bool On(Arch arch) const { return (arches & static_cast<uint8_t>(arch)) != 0; }
    Convention ConventionOn(Arch arch) const { return arch == Arch::Amd64 ? Convention::Win64 : x86; }
};

// The one table of what the platform provides to an image, for every
// architecture.
std::span<const Export> PublishedExports();
// The export of that name for the architecture (the module compared without
// case), or null.
const Export* FindExport(Arch arch, std::string_view module, std::string_view name);

struct LoadedSection {
    std::string name;
    uintptr_t address = 0;
    size_t size = 0;  // mapped, rounded up to the section alignment
    int protection = 0;  // PROT_* the section's pages got
};

struct BoundImport {
    std::string module;
    std::string name;
    const Export* binding = nullptr;
    uintptr_t slot = 0;   // the import address table slot in the mapping
    uint64_t value = 0;   // what the loader wrote there
};

struct LoadOptions;
struct LoadResult;

// A mapped image. It owns the mapping and unmaps it when destroyed.
class LoadedImage {
public:
    LoadedImage(const LoadedImage&) = delete;
    LoadedImage& operator=(const LoadedImage&) = delete;
    ~LoadedImage();

    Arch arch() const { return arch_; }
    uintptr_t base() const { return base_; }
    size_t size() const { return size_; }
    uint64_t preferredBase() const { return preferredBase_; }
    // The PE entry point, which is DriverEntry in a driver image.
    uintptr_t entryPoint() const { return entry_; }
    const std::vector<LoadedSection>& sections() const { return sections_; }
    const std::vector<BoundImport>& imports() const { return imports_; }
    // The mapped address of an RVA, or null outside the image.
    const void* At(uint32_t rva, size_t length = 1) const;

private:
    friend LoadResult Load(std::span<const uint8_t> bytes, Arch arch, const LoadOptions& options);
    LoadedImage() = default;
    Arch arch_ = Arch::Amd64;
    uintptr_t base_ = 0;
    size_t size_ = 0;
    size_t mapped_ = 0;
    uint64_t preferredBase_ = 0;
    uintptr_t entry_ = 0;
    std::vector<LoadedSection> sections_;
    std::vector<BoundImport> imports_;
};

struct LoadOptions {
    // Exactly where to map the image; by default at its preferred base when
    // that is free, else wherever the host puts it (below 4 GiB for x86).
    std::optional<uintptr_t> address;
    // What each import slot receives for its export (one the platform
    // implements); by default, for an x64 image, the export's `win64`
    // wrapper, and for an x86 image the platform's function itself, which
    // must fit the image's 32-bit pointers.
    std::function<uint64_t(const Export&)> bind;
};

struct LoadResult {
    std::unique_ptr<LoadedImage> image;
    std::string error;  // one line when image is null
};

LoadResult Load(std::span<const uint8_t> bytes, Arch arch, const LoadOptions& options = {});
LoadResult LoadFile(const std::string& path, Arch arch, const LoadOptions& options = {});

// Starts the image as the platform starts a driver: the system calls its
// entry (DriverEntry) with its DRIVER_OBJECT and registry path, in the
// image's convention, and returns what the driver returned. Only an x64
// image loaded with the default binding runs, and only on an x86-64 host;
// anything else is STATUS_NOT_SUPPORTED with `error` saying why. Not yet:
// the platform's later calls into the driver (AddDevice, the miniports'
// methods) are made in the host's convention, so the system must not be
// asked to add the device of a started image.
int32_t StartDriver(const LoadedImage& image, System& system, std::string& error);  // an NTSTATUS

}  // namespace plat::loader
