// The kernel image loader on the images the build makes, for both
// architectures: every import bound to the export table, the relocations
// applied for the address the image got (two addresses compared against the
// link map), sections mapped with zero tails, and each refusal a one-line
// error. The export table itself is compared with the checker's lists.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <portcls.h>

#include "harness.h"
#include "pe.h"
#include "platform/loader.h"

namespace {

using plat::loader::Arch;
using plat::loader::Export;
using plat::loader::LoadOptions;
using plat::loader::LoadResult;

// Read in binary so image bytes arrive unchanged. A path that cannot be opened gives an empty
// string rather than an error, so a missing link map shows up later as symbols that are not found.
std::string Slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ArchName(Arch arch) { return std::string(plat::loader::Name(arch)); }

// One built image with the link map's symbols (address -> name).
struct Built {
    std::vector<uint8_t> bytes;
    // Keyed by link-time address, which assumes the preferred base; tests subtract preferredBase()
    // and add base() to get where a symbol lies now. When two map lines give the same address, the
    // later name replaces the earlier.
    std::map<uint64_t, std::string> symbols;
    // A linear search by exact name, decoration included. It returns 0 when the name is absent,
    // which is why callers assert a nonzero result before they calculate with it.
    uint64_t Symbol(const std::string& name) const
    {
        for (const auto& [address, n] : symbols)
            if (n == name) return address;
        return 0;
    }
};

// Returns false with the reason in why when there is no image, and the tests turn that into a
// skip. The reason is the build's configured skip text if it has one, otherwise the path that was
// looked for.
bool LoadBuilt(Arch arch, Built& built, std::string& why)
{
    const std::filesystem::path dir = std::filesystem::path(RILVEX_SYS_DIR) / ArchName(arch);
    if (!std::filesystem::exists(dir / "rilvex.sys")) {
        why = std::string(RILVEX_SYS_SKIP).empty() ? "no image at " + (dir / "rilvex.sys").string()
                                                   : std::string(RILVEX_SYS_SKIP);
        return false;
    }
    const std::string image = Slurp(dir / "rilvex.sys");
    built.bytes.assign(image.begin(), image.end());
    std::istringstream map(Slurp(dir / "rilvex.map"));
    // "                0x0000000140001110                DriverEntry"
    for (std::string line; std::getline(map, line);) {
        // For the sample line above, at is 16, the 18-character address ends at 34 and the name
        // starts at 50, a gap of 16, so the line is kept. The name runs to the end of the line,
        // which keeps the spaces in names such as "vtable for CAc97Mixer".
        const size_t at = line.find_first_not_of(' ');
        if (at == std::string::npos || line.compare(at, 2, "0x") != 0) continue;
        const size_t end = line.find(' ', at);
        if (end == std::string::npos) continue;
        const size_t name = line.find_first_not_of(' ', end);
        if (name == std::string::npos || name - end < 8) continue;  // "addr size file" lines
        built.symbols[std::stoull(line.substr(at, end - at), nullptr, 16)] = line.substr(name);
    }
    return true;
}

// An address where nothing is mapped now, below 4 GiB when asked.
uintptr_t FreeAddress(size_t size, bool low)
{
    // The kernel picks a range 1 MiB larger than needed, which is then released. Rounding up to 64
    // KiB moves the start by at most 0xFFFF bytes, so size bytes from the result still lie within
    // that range: 0x7f1234561000 becomes 0x7f1234570000. Nothing holds the range afterwards, so
    // the load has to follow directly.
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (low) flags |= MAP_32BIT;
    void* p = mmap(nullptr, size + 0x100000, PROT_NONE, flags, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    munmap(p, size + 0x100000);
    return (reinterpret_cast<uintptr_t>(p) + 0xFFFF) & ~uintptr_t{0xFFFF};
}

// A distinct value per export: its place in the table, as an address an x86
// image's pointers can hold (the host's functions lie above 4 GiB).
uint64_t FakeAddress(const Export& e)
{
    // The index comes from pointer subtraction, so e must be an element of the published table
    // itself and not a copy. The entry at index 3 gets 0x70000030. Distinct values make a slot
    // bound to the wrong export visible.
    return 0x7000'0000u + 0x10u * static_cast<uint64_t>(&e - plat::loader::PublishedExports().data());
}

LoadOptions FakeBinding()
{
    // These values are numbers to compare, not functions, so an image loaded this way can be
    // inspected but its imports must not be called.
    LoadOptions o;
    o.bind = FakeAddress;
    return o;
}

// The binding the image would get on this host: the platform's functions
// where the image's pointers reach them.
LoadOptions HostBinding(Arch arch) { return arch == Arch::Amd64 ? LoadOptions{} : FakeBinding(); }

uint64_t Word(const plat::loader::LoadedImage& image, uint64_t address)
{
    // The image is mapped into this process, so its addresses can be read directly. For x86 four
    // bytes are copied into a zeroed 64-bit value, which leaves the upper half zero on this
    // little-endian host.
    uint64_t v = 0;
    std::memcpy(&v, reinterpret_cast<const void*>(address), image.arch() == Arch::Amd64 ? 8 : 4);
    return v;
}

// The permissions the host gave the page at an address ("r-xp").
std::string PagePermissions(uintptr_t address)
{
    // Asks the kernel rather than the loader, so a protection that was recorded but not applied is
    // noticed. The end of a range is exclusive, and perms has room for the four letters and the
    // terminator.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        uintptr_t from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) == 3 && address >= from &&
            address < to)
            return perms;
    }
    return "unmapped";
}

// Runs its tests once per architecture with a freshly read image. A skip in SetUp keeps the test
// body from running, so the bodies can rely on built_ being filled.
class Loader : public ::testing::TestWithParam<Arch> {
protected:
    void SetUp() override
    {
        std::string why;
        if (!LoadBuilt(GetParam(), built_, why)) GTEST_SKIP() << why;
        amd64_ = GetParam() == Arch::Amd64;
    }
    Built built_;
    bool amd64_ = false;
};

// Compares the loader's import list with what the separate reader pe::Read finds in the same
// bytes, then checks for each import both the value the loader reports and the word stored in the
// mapped slot.
TEST_P(Loader, BindsEveryImportToItsExport)
{
    LoadResult r = plat::loader::Load(built_.bytes, GetParam(), HostBinding(GetParam()));
    ASSERT_TRUE(r.image) << r.error;
    const pe::ReadResult read = pe::Read(built_.bytes);
    ASSERT_TRUE(read.image);
    ASSERT_EQ(r.image->imports().size(), read.image->imports.size());
    // A floor on the count, so that the loop below cannot pass by having next to nothing to check.
    ASSERT_GE(r.image->imports().size(), 20u);
    for (const auto& imp : r.image->imports()) {
        SCOPED_TRACE(imp.module + "!" + imp.name);
        ASSERT_NE(imp.binding, nullptr);
        EXPECT_EQ(imp.binding->name, imp.name);
        EXPECT_TRUE(imp.binding->On(GetParam()));
        EXPECT_NE(imp.binding->impl, nullptr) << "the built image imports what the platform lacks";
        // On x64 the slot must hold the export's entry for the Microsoft convention. An x86 slot
        // is four bytes wide and cannot hold a host function's address, so it is checked against
        // the made-up one.
        const uint64_t expected = amd64_ ? reinterpret_cast<uintptr_t>(imp.binding->win64)
                                         : FakeAddress(*imp.binding);
        EXPECT_EQ(imp.value, expected);
        EXPECT_EQ(Word(*r.image, imp.slot), expected);
    }
    // The slot the link map names for one import is the one bound.
    const uint64_t preferred = r.image->preferredBase();
    // The x86 name carries the stdcall decoration: "@4" is the size in bytes of the function's one
    // 32-bit argument.
    const uint64_t slot = built_.Symbol(amd64_ ? "__imp_KeStallExecutionProcessor"
                                               : "_imp__KeStallExecutionProcessor@4");
    ASSERT_NE(slot, 0u);
    auto stall = std::find_if(r.image->imports().begin(), r.image->imports().end(),
                              [](const auto& i) { return i.name == "KeStallExecutionProcessor"; });
    ASSERT_NE(stall, r.image->imports().end());
    // The map gives the slot for the preferred base, so its offset from that base is added to the
    // actual one. This ties the loader's slot to the linker's record, independently of the import
    // table walk above.
    EXPECT_EQ(stall->slot, r.image->base() + (slot - preferred));
    EXPECT_EQ(std::string(stall->binding->module), "HAL.dll");
    EXPECT_EQ(stall->binding->ConventionOn(GetParam()),
              amd64_ ? plat::loader::Convention::Win64 : plat::loader::Convention::Stdcall);
}

// Finds the entry point through the link map, then checks the section protections twice: as the
// loader records them and as the host's page tables show them.
TEST_P(Loader, EntryIsDriverEntry)
{
    LoadResult r = plat::loader::Load(built_.bytes, GetParam(), HostBinding(GetParam()));
    ASSERT_TRUE(r.image) << r.error;
    const uint64_t entry = built_.Symbol(amd64_ ? "DriverEntry" : "DriverEntry@8");
    ASSERT_NE(entry, 0u);
    // With a preferred base of 0x140000000 and DriverEntry linked at 0x140001110, the entry must
    // be base() + 0x1110.
    EXPECT_EQ(r.image->entryPoint(), r.image->base() + (entry - r.image->preferredBase()));
    // Code is executable and not writable, data writable and not executable.
    bool sawText = false;
    for (const auto& s : r.image->sections()) {
        if (s.name == ".text") {
            sawText = true;
            EXPECT_EQ(s.protection, PROT_READ | PROT_EXEC);
            EXPECT_EQ(PagePermissions(s.address), "r-xp");
            // Together with the next check this puts the entry inside .text, whose end is
            // exclusive.
            EXPECT_LE(s.address, r.image->entryPoint());
            EXPECT_GT(s.address + s.size, r.image->entryPoint());
        }
        if (s.name == ".data") {
            EXPECT_EQ(s.protection, PROT_READ | PROT_WRITE);
            EXPECT_EQ(PagePermissions(s.address), "rw-p");
        }
    }
    // Without this an image with no section named .text would pass with its code protection never
    // looked at.
    EXPECT_TRUE(sawText);
}

TEST_P(Loader, SectionsAreMappedWithZeroTails)
{
    LoadResult r = plat::loader::Load(built_.bytes, GetParam(), HostBinding(GetParam()));
    ASSERT_TRUE(r.image) << r.error;
    const pe::ReadResult read = pe::Read(built_.bytes);
    ASSERT_TRUE(read.image);
    for (const pe::Section& s : read.image->sections) {
        SCOPED_TRACE(s.name);
        // The raw size is padded to the file alignment and may exceed the virtual size, while
        // zero-initialised data makes the virtual size the larger; the smaller of the two is what
        // the file really supplies. With a virtual size of 0x1234, a raw size of 0x1400 and an
        // alignment of 0x1000, inFile is 0x1234 and mapped 0x2000, so bytes 0x1234 to 0x1FFF must
        // be zero.
        const uint32_t inFile = std::min(s.rawSize, s.virtualSize);
        const uint32_t mapped = (std::max(s.virtualSize, s.rawSize) + read.image->sectionAlignment - 1) /
                                read.image->sectionAlignment * read.image->sectionAlignment;
        const auto* at = static_cast<const uint8_t*>(r.image->At(s.virtualAddress, mapped));
        ASSERT_NE(at, nullptr);
        // Sections that hold no relocated or bound field (the unwind data
        // holds RVAs only) read as in the file.
        if (s.name == ".pdata" || s.name == ".xdata" || s.name == ".eh_fram") {
            // Other sections may differ from the file because the loader writes relocations and
            // import addresses into them. A section name in the header holds eight characters,
            // hence ".eh_fram".
            EXPECT_EQ(std::memcmp(at, built_.bytes.data() + s.rawOffset, inFile), 0) << "changed";
        }
        EXPECT_TRUE(std::all_of(at + inFile, at + mapped, [](uint8_t b) { return b == 0; }))
            << "the tail after the file's " << inFile << " bytes is not zero";
    }
}

// A vtable is a table of absolute pointers: each must point at the method
// the link map has at that place, wherever the image was put.
TEST_P(Loader, RelocatesForTheAddressItGot)
{
    const uint64_t vtable = built_.Symbol("vtable for CAc97Mixer");
    ASSERT_NE(vtable, 0u);
    const size_t width = amd64_ ? 8 : 4;
    std::vector<uintptr_t> bases;
    std::vector<uint64_t> firstMethods;
    // The first pass lets the loader choose the address and the second asks for a particular one.
    // Each image lives for one pass, so its base and method pointer are kept as plain numbers for
    // the comparison at the end.
    for (int i = 0; i < 2; ++i) {
        LoadOptions options = HostBinding(GetParam());
        // Twice the file size leaves room for sections that take more space in memory than in the
        // file. The x86 image needs a low address because its relocated pointers are 32 bits wide.
        if (i == 1) options.address = FreeAddress(built_.bytes.size() * 2, !amd64_);
        LoadResult r = plat::loader::Load(built_.bytes, GetParam(), options);
        ASSERT_TRUE(r.image) << r.error;
        if (i == 1) {
            EXPECT_EQ(r.image->base(), *options.address);
        }
        const uint64_t preferred = r.image->preferredBase();
        // Skips two pointer-sized entries, 16 bytes on x64 and 8 on x86, to reach the first
        // method.
        const uint64_t slot = r.image->base() + (vtable - preferred) + 2 * width;  // after top and type
        const uint64_t method = Word(*r.image, slot);
        // Checked first because the subtraction below is unsigned and would wrap for a pointer
        // below the image.
        ASSERT_GE(method, r.image->base());
        // Converts the pointer back to its link-time address. The lookup is exact, so a pointer
        // that is off by even one byte finds no symbol.
        auto sym = built_.symbols.find(method - r.image->base() + preferred);
        ASSERT_NE(sym, built_.symbols.end()) << "the slot points at no symbol";
        EXPECT_NE(sym->second.find("CAc97Mixer::"), std::string::npos) << sym->second;
        bases.push_back(r.image->base());
        firstMethods.push_back(method);
    }
    // Needed for the next check to mean something: with equal bases both differences would be 0
    // even if no relocation had been applied.
    EXPECT_NE(bases[0], bases[1]);
    EXPECT_EQ(firstMethods[1] - firstMethods[0], bases[1] - bases[0]);
}

// The file offset of an RVA, for the cases that break a copy.
size_t FileOffset(const pe::Image& im, uint32_t rva)
{
    // Bounded by the raw size, so the result points at bytes the file holds. With a section at RVA
    // 0x5000 and file offset 0x3E00, RVA 0x5010 gives 0x3E10.
    for (const pe::Section& s : im.sections)
        if (rva >= s.virtualAddress && rva < s.virtualAddress + s.rawSize)
            return s.rawOffset + (rva - s.virtualAddress);
    // ADD_FAILURE is used because an ASSERT cannot return from a function with a result. The test
    // is marked failed, but the caller goes on with offset 0.
    ADD_FAILURE() << "rva outside the sections";
    return 0;
}

// Renames an import in place (the new name no longer than the old).
void Rename(std::vector<uint8_t>& b, const std::string& from, const std::string& to)
{
    const pe::ReadResult read = pe::Read(b);
    ASSERT_TRUE(read.image);
    for (const pe::Import& imp : read.image->imports) {
        if (imp.name != from) continue;
        uint32_t hint = 0;
        // The low four bytes of a lookup entry hold the RVA of the hint and name on both
        // architectures, so one read serves both. The two bytes added below step over the 16-bit
        // hint that precedes the name.
        std::memcpy(&hint, &b[imp.lookupOffset], 4);
        const size_t at = FileOffset(*read.image, hint & 0x7FFFFFFF) + 2;
        ASSERT_LE(to.size(), from.size());
        // Clearing the whole old name keeps a shorter one terminated: "IoFreeMdl" has 9 characters
        // and goes over the 10 of "ExFreePool", whose last letter would otherwise remain.
        std::memset(&b[at], 0, from.size());
        std::memcpy(&b[at], to.data(), to.size());
        return;
    }
    FAIL() << from << " is not imported";
}

// One way to spoil a load. breakIt changes the bytes, or the architecture asked for, and is a
// plain function pointer, so the table's lambdas cannot capture anything.
struct Refusal {
    const char* name;
    void (*breakIt)(std::vector<uint8_t>&, Arch& arch);
    // Compared as the beginning of the error, so an entry may stop before a part that varies, such
    // as a section name, an ordinal or an address.
    const char* amd64;  // the expected message, per architecture
    const char* x86;
};

const Refusal kRefusals[] = {
    {"NotAPeFile",
     [](std::vector<uint8_t>& b, Arch&) { b.assign({'h', 'e', 'l', 'l', 'o', '\n'}); },
     "not a PE image: no MZ header", "not a PE image: no MZ header"},
    {"Truncated", [](std::vector<uint8_t>& b, Arch&) { b.resize(b.size() / 2); },
     "truncated: the data of section", "truncated: the data of section"},
    {"OtherMachine",
     [](std::vector<uint8_t>&, Arch& arch) { arch = arch == Arch::Amd64 ? Arch::X86 : Arch::Amd64; },
     "machine 0x8664 (amd64), not 0x14c (x86) as asked",
     "machine 0x14c (x86), not 0x8664 (amd64) as asked"},
    {"ImportTableByteFlipped",
     [](std::vector<uint8_t>& b, Arch&) {
         // The module name RVA takes bytes 12 to 15 of the descriptor, lowest byte first. Flipping
         // 0x40 in byte 15 moves it by 0x40000000, so 0x5123 becomes 0x40005123, far outside the
         // image.
         const pe::ReadResult read = pe::Read(b);
         ASSERT_TRUE(read.image);
         // The top byte of the first descriptor's module name RVA.
         b[FileOffset(*read.image, read.image->directories[pe::kDirImport].rva) + 15] ^= 0x40;
     },
     "the import table is corrupt: an import descriptor's module name is unreadable",
     "the import table is corrupt: an import descriptor's module name is unreadable"},
    {"ImportNotInTheTable",
     [](std::vector<uint8_t>& b, Arch&) { Rename(b, "KeStallExecutionProcessor", "KeStallExecutionProcessos"); },
     "imports HAL.dll!KeStallExecutionProcessos, which the platform does not export on amd64",
     "imports HAL.dll!KeStallExecutionProcessos, which the platform does not export on x86"},
    {"ImportPublishedButNotImplemented",
     [](std::vector<uint8_t>& b, Arch&) { Rename(b, "ExFreePool", "IoFreeMdl"); },
     "imports ntoskrnl.exe!IoFreeMdl, which is published but the platform does not implement",
     "imports ntoskrnl.exe!IoFreeMdl, which is published but the platform does not implement"},
    {"ImportOfAnotherArchitecture",
     [](std::vector<uint8_t>& b, Arch& arch) {
         // Each replacement is a name published for the other architecture, so a lookup that
         // ignored the architecture would find it and the load would not be refused for this
         // reason.
         Rename(b, "ExAllocatePoolWithTag", arch == Arch::Amd64 ? "InterlockedIncrement" : "KeReleaseSpinLock");
     },
     "imports ntoskrnl.exe!InterlockedIncrement, which the platform does not export on amd64",
     "imports ntoskrnl.exe!KeReleaseSpinLock, which the platform does not export on x86"},
    {"ImportByOrdinal",
     [](std::vector<uint8_t>& b, Arch& arch) {
         // Lookup entries are little-endian, 8 bytes wide on x64 and 4 on x86, so the top bit is
         // in byte 7 or byte 3.
         const pe::ReadResult read = pe::Read(b);
         ASSERT_TRUE(read.image);
         // The ordinal flag is the top bit of the first lookup entry.
         b[read.image->imports[0].lookupOffset + (arch == Arch::Amd64 ? 7 : 3)] |= 0x80;
     },
     "imports ordinal ", "imports ordinal "},
    {"RelocationOfAnotherType",
     [](std::vector<uint8_t>& b, Arch&) {
         const pe::ReadResult read = pe::Read(b);
         ASSERT_TRUE(read.image);
         // A relocation block starts with an 8-byte header, followed by 16-bit entries with the
         // type in the top four bits. Byte 9 is therefore the high byte of the first entry: 0xA1
         // becomes 0x11, which changes the type and keeps the offset bits.
         const size_t at = FileOffset(*read.image, read.image->directories[pe::kDirBaseReloc].rva);
         b[at + 9] = static_cast<uint8_t>((b[at + 9] & 0x0F) | 0x10);  // the first entry: "high" (1)
     },
     "relocation type 1 at ", "relocation type 1 at "},
    {"RelocationBlockSizeBroken",
     [](std::vector<uint8_t>& b, Arch&) {
         const pe::ReadResult read = pe::Read(b);
         ASSERT_TRUE(read.image);
         const size_t at = FileOffset(*read.image, read.image->directories[pe::kDirBaseReloc].rva);
         // The size field is bytes 4 to 7 of the block and counts the 8-byte header too, so 3 is
         // smaller than any block can be. A loader that stepped by it would lose its place among
         // the blocks.
         b[at + 4] = 3;  // the first block's size
         b[at + 5] = b[at + 6] = b[at + 7] = 0;
     },
     "the base relocations are corrupt: a base relocation block has the size 0x3",
     "the base relocations are corrupt: a base relocation block has the size 0x3"},
};

class LoaderRefusal : public ::testing::TestWithParam<std::tuple<Arch, Refusal>> {};

// Spoils a private copy of the image and expects no image back, with an error of one line that
// starts as the case says.
TEST_P(LoaderRefusal, IsOneLineNamingTheFault)
{
    const auto& [arch0, refusal] = GetParam();
    Built built;
    std::string why;
    if (!LoadBuilt(arch0, built, why)) GTEST_SKIP() << why;
    // arch0 stays the architecture the image was built for and selects the binding and the
    // expected message. arch is what the loader is asked for, and the OtherMachine case changes
    // it.
    Arch arch = arch0;
    refusal.breakIt(built.bytes, arch);
    // A failed ASSERT inside breakIt or Rename leaves just that function, so the test has to stop
    // here itself; otherwise it would judge an image that was not broken as intended.
    if (HasFatalFailure()) return;
    LoadResult r = plat::loader::Load(built.bytes, arch, HostBinding(arch0));
    ASSERT_FALSE(r.image);
    const std::string expected = arch0 == Arch::Amd64 ? refusal.amd64 : refusal.x86;
    EXPECT_EQ(r.error.substr(0, expected.size()), expected) << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Images, LoaderRefusal, ::testing::Combine(::testing::Values(Arch::Amd64, Arch::X86), ::testing::ValuesIn(kRefusals)),
    [](const auto& info) {
        // Test names must be unique and may hold only letters, digits and underscores, so the
        // architecture and the case are joined with an underscore.
        return ArchName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// Every byte of the headers and of the import table flipped in turn, and the
// file cut at every file-alignment boundary: a refusal or an image, never a
// crash or a read outside the copy (the sanitizer build watches).
TEST_P(Loader, SurvivesEveryFlippedHeaderOrImportByteAndEveryCut)
{
    const pe::ReadResult read = pe::Read(built_.bytes);
    ASSERT_TRUE(read.image);
    // Half-open ranges of file offsets: the headers first, then the import directory.
    std::vector<std::pair<size_t, size_t>> ranges = {{0, read.image->sizeOfHeaders}};
    const auto& imports = read.image->directories[pe::kDirImport];
    const size_t importAt = FileOffset(*read.image, imports.rva);
    ranges.push_back({importAt, importAt + imports.size});
    size_t refused = 0;
    for (const auto& [from, to] : ranges) {
        for (size_t at = from; at < to; ++at) {
            // A fresh copy for each flip, so exactly one byte differs from the built image and
            // failures do not build on each other.
            std::vector<uint8_t> copy = built_.bytes;
            copy[at] ^= 0xFF;
            LoadResult r = plat::loader::Load(copy, GetParam(), FakeBinding());
            if (!r.image) {
                ++refused;
                EXPECT_FALSE(r.error.empty());
                EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
            }
        }
    }
    // Some flipped bytes do not matter to the loader and still give an image, so single results
    // are not judged, but a loader that accepted nearly everything would fail here.
    EXPECT_GT(refused, 50u);
    for (size_t length = 0; length < built_.bytes.size(); length += 0x200) {
        // The shortened bytes get an allocation of their own, so a read past the cut leaves the
        // block and the sanitizer can see it. Lengths start at 0, the empty file, and stay below
        // the full size, so no cut is the whole image.
        std::vector<uint8_t> cut(built_.bytes.begin(), built_.bytes.begin() + static_cast<long>(length));
        LoadResult r = plat::loader::Load(cut, GetParam(), FakeBinding());
        EXPECT_FALSE(r.image) << "cut at " << length;
    }
}

INSTANTIATE_TEST_SUITE_P(Images, Loader, ::testing::Values(Arch::Amd64, Arch::X86),
                         [](const auto& info) { return ArchName(info.param); });

// The export table and the checker's lists of published exports name the
// same functions of the same modules on each architecture.
TEST(ExportTable, AgreesWithThePublishedExportLists)
{
    for (Arch arch : {Arch::X86, Arch::Amd64}) {
        SCOPED_TRACE(ArchName(arch));
        pe::ExportList lists;
        // The file's stem serves as the module name, and the architecture is passed on to choose
        // the names that apply to it.
        for (const auto& entry : std::filesystem::directory_iterator(RILVEX_SYS_EXPORTS))
            if (entry.path().extension() == ".txt")
                pe::AddExports(lists, entry.path().stem().string(), ArchName(arch), Slurp(entry.path()));
        std::set<std::string> fromLists, fromTable;
        for (const auto& [module, names] : lists.modules)
            for (const std::string& name : names) fromLists.insert(module + "!" + name);
        for (const Export& e : plat::loader::PublishedExports()) {
            if (!e.On(arch)) continue;
            std::string module = e.module;
            // The table spells modules as in "HAL.dll", so they are lowered before being compared.
            // The cast matters because tolower is undefined for negative char values.
            for (char& c : module) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_TRUE(fromTable.insert(module + "!" + e.name).second) << "twice: " << e.name;
            // Compares addresses, not contents: the lookup must return the table's own element,
            // which FakeAddress also depends on for its index.
            EXPECT_EQ(plat::loader::FindExport(arch, e.module, e.name), &e);
        }
        // Equality of the sets catches both a listed export the table lacks and a table entry no
        // list has.
        EXPECT_EQ(fromTable, fromLists);
    }
}

// The x86 conventions and argument sizes are the ones the published import
// libraries decorate the names with: "_Name@N" for stdcall, "@Name@N" for
// fastcall, "_Name" for cdecl (the framework's from sys/portcls.def, which
// is stdcall throughout).
TEST(ExportTable, X86ConventionsMatchTheKitsImportLibraries)
{
    if (!std::string(RILVEX_KIT_SKIP).empty()) GTEST_SKIP() << RILVEX_KIT_SKIP;
    std::set<std::string> decorated;
    for (const char* lib : {"libntoskrnl.a", "libhal.a", "libks.a"}) {
        // nm's own error output is dropped. A library or tool that cannot be used then contributes
        // no names, and the floor on the collected names below is there to notice that.
        const std::string command = std::string(RILVEX_X86_NM) + " " + RILVEX_X86_KIT_LIB + "/" + lib + " 2>/dev/null";
        FILE* nm = popen(command.c_str(), "r");
        ASSERT_NE(nm, nullptr);
        char line[512];
        while (std::fgets(line, sizeof line, nm)) {
            std::istringstream words(line);
            std::string w, last;
            while (words >> w) last = w;
            // The symbol is the last word of an nm line. "__imp__KeStallExecutionProcessor@4"
            // loses its first six characters and is stored as "_KeStallExecutionProcessor@4".
            if (last.rfind("__imp_", 0) == 0) decorated.insert(last.substr(6));
        }
        pclose(nm);
    }
    std::istringstream def(Slurp(RILVEX_PORTCLS_DEF));
    // Takes the lines of the .def file that start with "Pc", cuts them at the first space or
    // carriage return, and adds the underscore that the library names already have.
    for (std::string line; std::getline(def, line);)
        if (line.rfind("Pc", 0) == 0) decorated.insert("_" + line.substr(0, line.find_first_of(" \r")));
    ASSERT_GT(decorated.size(), 100u);
    size_t compared = 0;
    for (const Export& e : plat::loader::PublishedExports()) {
        if (!e.On(Arch::X86)) continue;
        const std::string n = e.name;
        const std::string bytes = "@" + std::to_string(e.x86ArgBytes);
        const bool cdecl = decorated.contains("_" + n);
        const bool stdcall = decorated.contains("_" + n + bytes);
        const bool fastcall = decorated.contains("@" + n + bytes);
        // Also true when the name is there with another argument size. If the table says 4 bytes
        // and the library has "_Name@8", the entry is still compared and fails, instead of being
        // passed over as unknown.
        const bool anyForm = cdecl || stdcall || fastcall ||
                             std::any_of(decorated.begin(), decorated.end(), [&](const std::string& d) {
                                 return d.rfind("_" + n + "@", 0) == 0 || d.rfind("@" + n + "@", 0) == 0;
                             });
        if (!anyForm) continue;  // not in the kit's libraries (the framework's unused exports)
        ++compared;
        switch (e.x86) {
        case plat::loader::Convention::Cdecl: EXPECT_TRUE(cdecl) << n << " is not cdecl"; break;
        case plat::loader::Convention::Stdcall: EXPECT_TRUE(stdcall) << n << " is not stdcall" << bytes; break;
        case plat::loader::Convention::Fastcall: EXPECT_TRUE(fastcall) << n << " is not fastcall" << bytes; break;
        case plat::loader::Convention::Win64: ADD_FAILURE() << n << ": Win64 is x64's"; break;
        }
    }
    // Entries without a counterpart are skipped, so this makes sure that enough of them were
    // really compared.
    EXPECT_GT(compared, 80u);
}

#if defined(__x86_64__)
// The x64 image's import slots are called as the image calls them, in the
// Microsoft x64 convention, and reach the platform: a debug print with its
// variable arguments, pool allocated and freed, a counted string, memset.
TEST(LoadedImageImports, AreCallableInTheMicrosoftConvention)
{
    Built built;
    std::string why;
    if (!LoadBuilt(Arch::Amd64, built, why)) GTEST_SKIP() << why;
    platform_test::Harness h;
    // Default options bind the imports to the platform's real functions, which the calls below
    // need.
    LoadResult r = plat::loader::Load(built.bytes, Arch::Amd64);
    ASSERT_TRUE(r.image) << r.error;
    // Reads the address from the slot in the mapped image, as the image's own code would, rather
    // than taking the value the loader reports.
    auto slot = [&](const char* name) -> uint64_t {
        for (const auto& imp : r.image->imports())
            if (imp.name == name) return Word(*r.image, imp.slot);
        ADD_FAILURE() << name << " is not imported";
        return 0;
    };
// Makes the compiler pass arguments in the Microsoft registers. Without it the calls would follow
// this host's own convention and the functions would pick up the wrong arguments.
#define MS_ABI __attribute__((ms_abi))
    using Print = ULONG(MS_ABI*)(PCSTR, ...);
    using Allocate = PVOID(MS_ABI*)(POOL_TYPE, SIZE_T, ULONG);
    using Free = VOID(MS_ABI*)(PVOID);
    using InitString = VOID(MS_ABI*)(PUNICODE_STRING, PCWSTR);
    using Set = void*(MS_ABI*)(void*, int, size_t);
#undef MS_ABI
    // Length is in bytes: 12 bytes are six characters, so the print must stop at "Counte" although
    // the text goes on. That shows %wZ follows the count and not the terminator.
    const UNICODE_STRING counted{6 * 2, 8 * 2, const_cast<PWSTR>(u"Counted")};
    // In "%5.1s" the precision cuts "xy" to "x" and the width pads it to five characters; "%*d"
    // takes its width 3 from the arguments and prints 4 as "  4".
    reinterpret_cast<Print>(slot("DbgPrint"))("%s=%d|%I64x|%wZ|%5.1s|%%|%*d\n", "abc", -7,
                                              0x123456789ULL, &counted, "xy", 3, 4);
    ASSERT_EQ(h.trace.Lines().size(), 1u);
    EXPECT_EQ(h.trace.Lines()[0], "abc=-7|123456789|Counte|    x|%|  4");

    void* p = reinterpret_cast<Allocate>(slot("ExAllocatePoolWithTag"))(NonPagedPool, 40, PoolTag("LdTs"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<Set>(slot("memset"))(p, 0x5A, 40), p);
    // Offset 39 is the last of the 40 bytes, so the length reached memset intact.
    EXPECT_EQ(static_cast<uint8_t*>(p)[39], 0x5A);
    reinterpret_cast<Free>(slot("ExFreePool"))(p);

    UNICODE_STRING s{};
    reinterpret_cast<InitString>(slot("RtlInitUnicodeString"))(&s, u"rilvex");
    // Six UTF-16 characters make 12 bytes, and the maximum length adds 2 for the terminator.
    EXPECT_EQ(s.Length, 12);
    EXPECT_EQ(s.MaximumLength, 14);
    EXPECT_TRUE(h.Violations().empty());
}
#endif

// The variable of the driver linked into this test program. The loaded image has a separate one of
// the same name, found through its link map.
extern "C" ULONG ulDebugOut;

#if defined(__x86_64__)
// DriverEntry of the x64 image, called by the system as it calls a driver's,
// registers the driver and prints what the linked-in driver prints.
TEST(LoadedImageStart, DriverEntryDoesWhatTheLinkedInDriversDoes)
{
    Built built;
    std::string why;
    if (!LoadBuilt(Arch::Amd64, built, why)) GTEST_SKIP() << why;
    constexpr ULONG kStartupAndInfo = 0x20 | 0x01;

    // The linked-in driver runs first, in a harness of its own that is gone before the image
    // starts, and its trace lines become the expected output.
    std::vector<std::string> linkedIn;
    {
        platform_test::Harness h;
        const ULONG saved = ulDebugOut;
        ulDebugOut = kStartupAndInfo;
        EXPECT_EQ(h.system->LoadDriver(DriverEntry), STATUS_SUCCESS);
        // Put back because the variable is global to the test program and later tests would
        // otherwise print more.
        ulDebugOut = saved;
        linkedIn = h.trace.Lines();
    }
    // Ensures there is output to compare; two silent drivers would also match.
    ASSERT_GE(linkedIn.size(), 3u);

    platform_test::Harness h;
    LoadResult r = plat::loader::Load(built.bytes, Arch::Amd64);
    ASSERT_TRUE(r.image) << r.error;
    const uint64_t debugOut = built.Symbol("ulDebugOut");
    ASSERT_NE(debugOut, 0u);
    // Sets the image's own copy, at its link-time offset from the actual base. This must happen
    // before the start, since DriverEntry's prints depend on it.
    auto* imageDebugOut = reinterpret_cast<ULONG*>(r.image->base() + (debugOut - r.image->preferredBase()));
    *imageDebugOut = kStartupAndInfo;
    std::string error;
    EXPECT_EQ(plat::loader::StartDriver(*r.image, *h.system, error), STATUS_SUCCESS) << error;
    EXPECT_EQ(h.trace.Lines(), linkedIn);
    EXPECT_TRUE(h.Violations().empty());
    // A second start is the system's refusal, not the image's.
    EXPECT_EQ(plat::loader::StartDriver(*r.image, *h.system, error), STATUS_INVALID_DEVICE_REQUEST);
}

// Both images load, because loading with made-up addresses runs none of their code. StartDriver
// has to refuse them, one for its architecture and the other for its binding.
TEST(LoadedImageStart, RefusesWhatCannotRunHere)
{
    Built built;
    std::string why;
    if (!LoadBuilt(Arch::X86, built, why)) GTEST_SKIP() << why;
    platform_test::Harness h;
    LoadResult x86 = plat::loader::Load(built.bytes, Arch::X86, FakeBinding());
    ASSERT_TRUE(x86.image) << x86.error;
    std::string error;
    EXPECT_EQ(plat::loader::StartDriver(*x86.image, *h.system, error), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(error, "an x86 image does not run on this 64-bit host");

    // Reuses built: the bytes are replaced, but the x64 symbols are added to those of x86, so
    // symbols should not be looked up from here on.
    ASSERT_TRUE(LoadBuilt(Arch::Amd64, built, why));
    // The architecture fits the host this time, but the import slots hold made-up addresses, and
    // code that called through them would jump to nowhere.
    LoadResult x64 = plat::loader::Load(built.bytes, Arch::Amd64, FakeBinding());
    ASSERT_TRUE(x64.image) << x64.error;
    EXPECT_EQ(plat::loader::StartDriver(*x64.image, *h.system, error), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(error.rfind("the image's imports are not bound to the platform", 0), 0u) << error;
}
#endif

}  // namespace
