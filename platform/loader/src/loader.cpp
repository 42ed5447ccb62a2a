// The kernel image loader (platform/loader.h): the headers and the import
// table come from the image reader the checker uses (sys/check/pe.h); this
// file checks what a mapping needs, maps, relocates and binds.
#include "platform/loader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <platform/system.h>

#include "pe.h"

namespace plat::loader {

namespace {

constexpr uint32_t kMaxImageSize = 256u << 20;

std::string Hex(uint64_t v)
{
    std::ostringstream os;
    os << "0x" << std::hex << v;
    return os.str();
}

bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A name read from the image, as a refusal shows it: bytes outside printable
// ASCII (a corrupt table may point a name anywhere) as \xNN, so the message
// stays one line.
std::string Shown(const std::string& name)
{
    std::string out;
    for (unsigned char c : name) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            static const char kDigits[] = "0123456789ABCDEF";
            out += "\\x";
            out += kDigits[c >> 4];
            out += kDigits[c & 0xF];
        }
    }
    return out;
}

uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

std::string MachineName(uint16_t machine)
{
    switch (machine) {
    case pe::kMachineI386: return Hex(machine) + " (x86)";
    case pe::kMachineAmd64: return Hex(machine) + " (amd64)";
    default: return Hex(machine);
    }
}

int Protection(uint32_t characteristics)
{
    int prot = 0;
    if (characteristics & pe::kScnRead) prot |= PROT_READ;
    if (characteristics & pe::kScnWrite) prot |= PROT_READ | PROT_WRITE;
    if (characteristics & (pe::kScnExecute | pe::kScnCode)) prot |= PROT_READ | PROT_EXEC;
    return prot;
}

// The layout rules a mapping relies on: alignments, sections inside the
// image, in order and apart, the headers before the first section.
std::string CheckLayout(const pe::Image& im)
{
    if (!PowerOfTwo(im.sectionAlignment) || !PowerOfTwo(im.fileAlignment) ||
        im.fileAlignment > im.sectionAlignment)
        return "the section alignment " + Hex(im.sectionAlignment) + " and file alignment " +
               Hex(im.fileAlignment) + " are not powers of two with the file's the smaller";
    if (im.sizeOfImage == 0 || AlignUp(im.sizeOfImage, im.sectionAlignment) > kMaxImageSize)
        return "the image size " + Hex(im.sizeOfImage) + " is not between 1 byte and 256 MiB";
    if (im.sizeOfHeaders == 0 || im.sizeOfHeaders > im.sizeOfImage)
        return "the headers' size " + Hex(im.sizeOfHeaders) + " does not fit the image";
    uint64_t next = AlignUp(im.sizeOfHeaders, im.sectionAlignment);
    for (const pe::Section& s : im.sections) {
        const uint64_t span = AlignUp(std::max(s.virtualSize, s.rawSize), im.sectionAlignment);
        if (s.virtualAddress % im.sectionAlignment != 0 || s.virtualAddress < next ||
            s.virtualAddress + span > AlignUp(im.sizeOfImage, im.sectionAlignment))
            return "section " + s.name + " at " + Hex(s.virtualAddress) + " (" + Hex(span) +
                   " bytes) is unaligned, overlaps another or lies outside the image";
        next = s.virtualAddress + span;
    }
    const pe::Section* entry = pe::SectionAt(im, im.entryPoint);
    if (!entry || !(entry->characteristics & (pe::kScnExecute | pe::kScnCode)))
        return "the entry point " + Hex(im.entryPoint) + " is not in an executable section";
    return {};
}

// Maps size bytes, writable for now: exactly at `at` when given, else at the
// preferred base when free, else anywhere (below 4 GiB for 32-bit images).
void* Map(size_t size, std::optional<uintptr_t> at, uint64_t preferred, bool low, std::string& error)
{
    const int prot = PROT_READ | PROT_WRITE;
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    auto exactly = [&](uintptr_t address) -> void* {
        void* p = mmap(reinterpret_cast<void*>(address), size, prot, flags | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        if (reinterpret_cast<uintptr_t>(p) != address) {  // a kernel without NOREPLACE took it as a hint
            munmap(p, size);
            return nullptr;
        }
        return p;
    };
    if (at) {
        void* p = exactly(*at);
        if (!p) error = "cannot map the image at " + Hex(*at) + ": " + std::strerror(errno);
        return p;
    }
    if (preferred != 0 && preferred <= UINTPTR_MAX - size)
        if (void* p = exactly(static_cast<uintptr_t>(preferred))) return p;
    int anywhere = flags;
#if defined(__x86_64__) && defined(MAP_32BIT)
    if (low) anywhere |= MAP_32BIT;
#else
    (void)low;
#endif
    void* p = mmap(nullptr, size, prot, anywhere, -1, 0);
    if (p == MAP_FAILED) {
        error = std::string("cannot map the image: ") + std::strerror(errno);
        return nullptr;
    }
    return p;
}

uint64_t DefaultBinding(const Export& e, Arch arch)
{
    if (arch == Arch::Amd64) return reinterpret_cast<uintptr_t>(e.win64);
    return reinterpret_cast<uintptr_t>(e.impl);
}

}  // namespace

LoadedImage::~LoadedImage()
{
    if (base_ != 0) munmap(reinterpret_cast<void*>(base_), mapped_);
}

const void* LoadedImage::At(uint32_t rva, size_t length) const
{
    if (rva > size_ || length > size_ - rva) return nullptr;
    return reinterpret_cast<const void*>(base_ + rva);
}

LoadResult Load(std::span<const uint8_t> bytes, Arch arch, const LoadOptions& options)
{
    LoadResult result;
    auto fail = [&](std::string message) {
        result.image.reset();
        result.error = std::move(message);
        return std::move(result);
    };

    pe::ReadResult read = pe::Read(bytes);
    if (!read.image) {
        if (read.error.rfind("truncated", 0) == 0 || read.error.rfind("the import table", 0) == 0)
            return fail(read.error);
        return fail("not a PE image: " + read.error);
    }
    const pe::Image& im = *read.image;
    const bool wide = arch == Arch::Amd64;
    const uint16_t machine = wide ? pe::kMachineAmd64 : pe::kMachineI386;
    const uint16_t magic = wide ? pe::kMagicPe32Plus : pe::kMagicPe32;
    if (im.machine != machine)
        return fail("machine " + MachineName(im.machine) + ", not " + MachineName(machine) +
                    " as asked");
    if (im.magic != magic)
        return fail(std::string("a ") + (wide ? "PE32" : "PE32+") + " optional header, not the " +
                    (wide ? "PE32+" : "PE32") + " an " + std::string(Name(arch)) + " image has");
    if (std::string error = CheckLayout(im); !error.empty()) return fail(error);

    std::string relocError;
    const std::vector<pe::Relocation> relocations = pe::ReadRelocations(bytes, im, relocError);
    if (!relocError.empty()) return fail("the base relocations are corrupt: " + relocError);
    const size_t width = wide ? 8 : 4;
    for (const pe::Relocation& r : relocations) {
        const uint8_t expected = wide ? pe::kRelDir64 : pe::kRelHighLow;
        if (r.type != expected)
            return fail("relocation type " + std::to_string(r.type) + " at " + Hex(r.rva) +
                        " is not the " + (wide ? "64" : "32") + "-bit one an " +
                        std::string(Name(arch)) + " image uses");
        if (static_cast<uint64_t>(r.rva) + width > im.sizeOfImage)
            return fail("a relocation at " + Hex(r.rva) + " lies outside the image");
    }
    const bool relocatable = !relocations.empty() && !(im.characteristics & pe::kFileRelocsStripped);

    // Every import resolved before anything is mapped.
    struct Pending {
        const pe::Import* import;
        const Export* binding;
    };
    std::vector<Pending> pending;
    for (const pe::Import& imp : im.imports) {
        if (imp.name.empty())
            return fail("imports ordinal " + std::to_string(imp.ordinal) + " from " + Shown(imp.dll) +
                        ": the platform binds imports by name only");
        const Export* e = FindExport(arch, imp.dll, imp.name);
        if (!e)
            return fail("imports " + Shown(imp.dll) + "!" + Shown(imp.name) +
                        ", which the platform does not export on " + std::string(Name(arch)));
        if (!e->impl)
            return fail("imports " + Shown(imp.dll) + "!" + Shown(imp.name) +
                        ", which is published but the platform does not implement");
        if (static_cast<uint64_t>(imp.slotRva) + width > im.sizeOfImage || imp.slotRva == 0)
            return fail("the import table is corrupt: the slot of " + Shown(imp.dll) + "!" + Shown(imp.name) +
                        " lies outside the image");
        pending.push_back({&imp, e});
    }

    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t mapped = AlignUp(AlignUp(im.sizeOfImage, im.sectionAlignment), page);
    if (!wide && options.address && *options.address > 0xFFFFFFFFull - mapped)
        return fail("an x86 image cannot be mapped above 4 GiB (" + Hex(*options.address) + ")");
    // An image without relocations goes at its base or nowhere.
    std::optional<uintptr_t> exact = options.address;
    if (!exact && !relocatable) exact = static_cast<uintptr_t>(im.imageBase);
    std::string mapError;
    void* where = Map(mapped, exact, im.imageBase, !wide, mapError);
    if (!where && !relocatable && !options.address)
        mapError = "the image has no base relocations and its base " + Hex(im.imageBase) + " is taken";
    if (!where) return fail(mapError);

    std::unique_ptr<LoadedImage> owned(new LoadedImage);
    LoadedImage& image = *owned;
    image.base_ = reinterpret_cast<uintptr_t>(where);
    image.size_ = im.sizeOfImage;
    image.mapped_ = mapped;
    image.arch_ = arch;
    image.preferredBase_ = im.imageBase;
    uint8_t* base = static_cast<uint8_t*>(where);
    if (!wide && image.base_ + mapped > 0x100000000ull)
        return fail("the host mapped the x86 image at " + Hex(image.base_) + ", above 4 GiB");
    if (!relocatable && image.base_ != im.imageBase)
        return fail("the image has no base relocations and cannot move from " + Hex(im.imageBase) +
                    " to " + Hex(image.base_));

    // Headers, then each section's file data; the rest of each section up
    // to the alignment stays zero, as the fresh mapping is.
    std::memcpy(base, bytes.data(), std::min<size_t>(im.sizeOfHeaders, bytes.size()));
    for (const pe::Section& s : im.sections) {
        const size_t length = s.virtualSize ? std::min(s.rawSize, s.virtualSize) : s.rawSize;
        if (length) std::memcpy(base + s.virtualAddress, bytes.data() + s.rawOffset, length);
    }

    const uint64_t delta = image.base_ - im.imageBase;
    for (const pe::Relocation& r : relocations) {
        uint8_t* field = base + r.rva;
        if (wide) {
            uint64_t v;
            std::memcpy(&v, field, 8);
            v += delta;
            std::memcpy(field, &v, 8);
        } else {
            uint32_t v;
            std::memcpy(&v, field, 4);
            v += static_cast<uint32_t>(delta);
            std::memcpy(field, &v, 4);
        }
    }

    for (const Pending& p : pending) {
        const uint64_t value = options.bind ? options.bind(*p.binding) : DefaultBinding(*p.binding, arch);
        const std::string which = p.import->dll + "!" + p.import->name;
        if (value == 0) return fail("no binding for " + which);
        if (!wide && value > 0xFFFFFFFFull)
            return fail("the platform's " + which + " at " + Hex(value) +
                        " is out of reach of an x86 image's 32-bit pointers");
        uint8_t* slot = base + p.import->slotRva;
        if (wide) {
            std::memcpy(slot, &value, 8);
        } else {
            const uint32_t v = static_cast<uint32_t>(value);
            std::memcpy(slot, &v, 4);
        }
        image.imports_.push_back({p.import->dll, p.import->name, p.binding,
                                  reinterpret_cast<uintptr_t>(slot), value});
    }

    // Final protections, page by page: the union of the sections on each
    // page (sections share pages when the alignment is below the page's).
    std::vector<int> pages(mapped / page, PROT_READ);
    for (const pe::Section& s : im.sections) {
        const uint64_t span = AlignUp(std::max(s.virtualSize, s.rawSize), im.sectionAlignment);
        if (span == 0) continue;
        for (uint64_t p = s.virtualAddress / page; p <= (s.virtualAddress + span - 1) / page; ++p)
            pages[p] |= Protection(s.characteristics);
        image.sections_.push_back({s.name, image.base_ + s.virtualAddress, static_cast<size_t>(span),
                                   Protection(s.characteristics)});
    }
    for (size_t first = 0; first < pages.size();) {
        size_t last = first;
        while (last + 1 < pages.size() && pages[last + 1] == pages[first]) ++last;
        if (mprotect(base + first * page, (last - first + 1) * page, pages[first]) != 0)
            return fail(std::string("cannot protect the image's pages: ") + std::strerror(errno));
        first = last + 1;
    }

    image.entry_ = image.base_ + im.entryPoint;
    result.image = std::move(owned);
    return result;
}

LoadResult LoadFile(const std::string& path, Arch arch, const LoadOptions& options)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        LoadResult r;
        r.error = "cannot read " + path;
        return r;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Load(bytes, arch, options);
}

namespace {

// The image's entry for the host-convention routine the system calls; one
// start at a time per thread.
thread_local uintptr_t t_entry = 0;

#if defined(__x86_64__)
NTSTATUS EnterImage(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    using Entry = NTSTATUS(__attribute__((ms_abi)) *)(PDRIVER_OBJECT, PUNICODE_STRING);
    return reinterpret_cast<Entry>(t_entry)(driver, registryPath);
}
#endif

}  // namespace

int32_t StartDriver(const LoadedImage& image, System& system, std::string& error)
{
#if defined(__x86_64__)
    if (image.arch() != Arch::Amd64) {
        error = "an x86 image does not run on this 64-bit host";
        return STATUS_NOT_SUPPORTED;
    }
    for (const BoundImport& imp : image.imports())
        if (imp.value != reinterpret_cast<uintptr_t>(imp.binding->win64)) {
            error = "the image's imports are not bound to the platform (" + imp.module + "!" + imp.name + ")";
            return STATUS_NOT_SUPPORTED;
        }
    if (t_entry != 0) {
        error = "another image is starting on this thread";
        return STATUS_NOT_SUPPORTED;
    }
    t_entry = image.entryPoint();
    const NTSTATUS status = system.LoadDriver(EnterImage);
    t_entry = 0;
    return status;
#else
    (void)image;
    (void)system;
    error = "images run only on an x86-64 host";
    return STATUS_NOT_SUPPORTED;
#endif
}

}  // namespace plat::loader
