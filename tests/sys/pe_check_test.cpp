// The image checker's rules, each broken once on purpose in a copy of the
// real image (or of its link map), for both architectures: the checker must
// name exactly the broken rule. The built images themselves are checked by
// the sys_image_* tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "pe.h"

namespace {

// Reads the file byte for byte. One that cannot be opened gives an empty string and no error,
// which is why Load tests for the image before it reads it.
std::string Slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a case starts from. The test changes copies of the image and the map, and the expectations
// stay those of the unbroken build apart from the map facts, which it reads again.
struct Built {
    std::vector<uint8_t> image;
    std::string map;
    pe::Expectations expect;
};

// The image of one architecture as the build left it, or a skip reason.
bool Load(const std::string& arch, Built& built, std::string& why)
{
    const std::filesystem::path dir = std::filesystem::path(RILVEX_SYS_DIR) / arch;
    if (!std::filesystem::exists(dir / "rilvex.sys")) {
        // A reason set by the build is preferred to the plain message that the image is missing.
        why = std::string(RILVEX_SYS_SKIP).empty() ? "no image at " + (dir / "rilvex.sys").string()
                                                   : std::string(RILVEX_SYS_SKIP);
        return false;
    }
    std::string image = Slurp(dir / "rilvex.sys");
    built.image.assign(image.begin(), image.end());
    built.map = Slurp(dir / "rilvex.map");
    built.expect.arch = arch;
    // Each list is named after its module: stem() drops only the last extension, so HAL.dll.txt
    // would give the module HAL.dll.
    for (const auto& entry : std::filesystem::directory_iterator(RILVEX_SYS_EXPORTS))
        if (entry.path().extension() == ".txt")
            pe::AddExports(built.expect.exports, entry.path().stem().string(), arch,
                           Slurp(entry.path()));
    // On x86 the entry is a stdcall function, whose symbol carries the size of its arguments: two
    // pointers, 8 bytes. The amd64 symbol has no such suffix.
    built.expect.map = pe::ReadMap(built.map, arch == "amd64" ? "DriverEntry" : "DriverEntry@8");
    return true;
}

// Little-endian, as the PE format stores its fields. The caller keeps at + 1 inside the vector.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Low byte first: 0x80000005 is written as 05 00 00 80.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The file offsets of the header fields the cases change.
struct Layout {
    size_t coff = 0;      // file header
    size_t optional = 0;  // optional header
    size_t directories = 0;
};

Layout Locate(const std::vector<uint8_t>& b)
{
    Layout l;
    // The 32-bit field at 0x3C of the DOS header holds the file offset of the PE signature. The
    // signature takes 4 bytes and the file header after it 20.
    const size_t pe = b[0x3C] | (b[0x3D] << 8) | (b[0x3E] << 16) | (b[0x3F] << 24);
    l.coff = pe + 4;
    l.optional = l.coff + 20;
    const bool wide = (b[l.optional] | (b[l.optional + 1] << 8)) == pe::kMagicPe32Plus;
    // PE32+ widens the image base and the four stack and heap sizes by 4 bytes each and drops the
    // 4-byte BaseOfData: 96 + 20 - 4 = 112.
    l.directories = l.optional + (wide ? 112 : 96);
    return l;
}

// The offset of the first match, or npos. The text may hold NUL bytes, which lets a caller match a
// name together with its terminator.
size_t Find(const std::vector<uint8_t>& b, std::string_view text)
{
    auto it = std::search(b.begin(), b.end(), text.begin(), text.end());
    return it == b.end() ? std::string::npos : static_cast<size_t>(it - b.begin());
}

// The reference points into im, which must outlive it. A missing name fails the test but still
// returns the first section, so the caller has something valid to refer to; im must have at least
// one section.
const pe::Section& SectionNamed(const pe::Image& im, std::string_view name)
{
    for (const pe::Section& s : im.sections)
        if (s.name == name) return s;
    ADD_FAILURE() << "no section " << name;
    return im.sections.front();
}

// The header's name field is 8 bytes, padded with zeros. A name of exactly 8, such as PAGEDATA,
// fills it without a terminator; a longer one would run into the next field.
void Rename(std::vector<uint8_t>& b, const pe::Section& s, std::string_view name)
{
    std::memset(&b[s.headerOffset], 0, 8);
    std::memcpy(&b[s.headerOffset], name.data(), name.size());
}

struct Case {
    const char* name;
    const char* rule;  // the one rule the change breaks
    // Stamping afterwards keeps a changed image from breaking the checksum rule as well. The two
    // checksum cases leave it out, because the stale sum is what they test.
    bool restamp;      // the change is made before the checksum is stamped
    std::function<void(std::vector<uint8_t>&, std::string& map, const pe::Image&)> change;
};

const Case kCases[] = {
    {"other_machine", "machine", true,
     [](auto& b, auto&, const pe::Image& im) {
         Put16(b, Locate(b).coff, im.machine == pe::kMachineAmd64 ? pe::kMachineI386 : pe::kMachineAmd64);
     }},
    {"windows_subsystem", "subsystem", true,
     [](auto& b, auto&, const pe::Image&) { Put16(b, Locate(b).optional + 68, 2); }},
    {"entry_beside_driver_entry", "entry", true,
     [](auto& b, auto&, const pe::Image& im) { Put32(b, im.entryPointOffset, im.entryPoint + 4); }},
    {"entry_in_data", "entry", true,
     [](auto& b, auto&, const pe::Image& im) {
         Put32(b, im.entryPointOffset, SectionNamed(im, ".rdata").virtualAddress);
     }},
    {"no_base_relocations", "relocations", true,
     [](auto& b, auto&, const pe::Image&) {
         // A directory entry is 8 bytes, the address and then the size; both are cleared so that
         // the table counts as absent.
         const size_t at = Locate(b).directories + 8 * pe::kDirBaseReloc;
         Put32(b, at, 0);
         Put32(b, at + 4, 0);
     }},
    {"not_dynamic_base", "relocations", true,
     [](auto& b, auto&, const pe::Image& im) {
         // Offset 70 holds in PE32 and PE32+ alike, as the fields that shift the directories come
         // after it or cancel out. Only the one flag is cleared.
         Put16(b, Locate(b).optional + 70, im.dllCharacteristics & ~pe::kDllDynamicBase);
     }},
    {"writable_code", "sections", true,
     [](auto& b, auto&, const pe::Image& im) {
         const pe::Section& s = SectionNamed(im, ".text");
         // The characteristics are the last 4 bytes of the 40-byte section header.
         Put32(b, s.headerOffset + 36, s.characteristics | pe::kScnWrite);
     }},
    {"init_kept", "init", true,
     [](auto& b, auto&, const pe::Image& im) { Rename(b, SectionNamed(im, ".rdata"), "INIT"); }},
    {"page_locked", "page", true,
     [](auto& b, auto&, const pe::Image& im) {
         const pe::Section& s = SectionNamed(im, ".rdata");
         Rename(b, s, "PAGEDATA");
         // s was read before the renaming and still holds the old flags, to which the one bit is
         // added.
         Put32(b, s.headerOffset + 36, s.characteristics | pe::kScnNotPaged);
     }},
    {"checksum_stale", "checksum", false,
     [](auto& b, auto&, const pe::Image& im) {
         const pe::Section& s = SectionNamed(im, ".rdata");
         // XOR with a nonzero value changes the byte whatever it was, so the stored sum cannot
         // still match.
         b[s.rawOffset + 16] ^= 0x5A;
     }},
    {"checksum_unset", "checksum", false,
     [](auto& b, auto&, const pe::Image& im) { Put32(b, im.checksumOffset, 0); }},
    {"unlisted_import", "imports", true,
     [](auto& b, auto&, const pe::Image&) {
         // The explicit length keeps the NUL in the search text, so a longer name that merely
         // begins with memset does not match.
         const size_t at = Find(b, std::string_view("memset\0", 7));
         ASSERT_NE(at, std::string::npos);
         // Both names have 6 letters, so the terminator stays and nothing in the image moves.
         std::memcpy(&b[at], "memchr", 6);
     }},
    {"import_by_ordinal", "imports", true,
     [](auto& b, auto&, const pe::Image& im) {
         // The first import becomes ordinal 5 of its module.
         const size_t at = im.imports.front().lookupOffset;
         // The top bit of a lookup entry marks an import by ordinal. Entries are 8 bytes in PE32+,
         // so the bit lies in the upper half, and 4 bytes in PE32.
         if (im.magic == pe::kMagicPe32Plus) {
             Put32(b, at, 5);
             Put32(b, at + 4, 0x80000000u);
         } else {
             Put32(b, at, 0x80000005u);
         }
     }},
    {"c_runtime_module", "imports", true,
     [](auto& b, auto&, const pe::Image&) {
         const size_t at = Find(b, std::string_view("HAL.dll\0", 8));
         ASSERT_NE(at, std::string::npos);
         // The new name and its NUL take 7 of the 8 bytes matched, so it fits in place.
         std::memcpy(&b[at], "msvcrt\0", 7);
     }},
    {"static_constructor", "constructors", true,
     [](auto&, std::string& map, const pe::Image&) {
         // Only the map changes, not the image. The size must not be zero: an empty constructor
         // section is no finding, as the LinkMap test shows.
         map += " .ctors         0x0000000000020000        0x8 obj/driver_mixer_topology_cpp.o\n";
     }},
};

class CheckerRule : public testing::TestWithParam<std::tuple<std::string, Case>> {};

TEST_P(CheckerRule, FailsWhenBrokenOnPurpose)
{
    const auto& [arch, c] = GetParam();
    Built built;
    std::string why;
    if (!Load(arch, built, why)) {
        std::printf("SKIP: %s\n", why.c_str());
        GTEST_SKIP() << why;
    }
    // Without a baseline free of findings, one below could come from the build and not from the
    // change.
    ASSERT_TRUE(pe::Check(built.image, built.expect).empty()) << "the built image is not clean";

    // Read from the unchanged image, so a case can take offsets and old values from im while it
    // writes to the copy.
    const pe::Image im = *pe::Read(built.image).image;
    std::vector<uint8_t> bytes = built.image;
    std::string map = built.map;
    c.change(bytes, map, im);
    if (c.restamp) {
        ASSERT_TRUE(pe::StampChecksum(bytes));
    }
    pe::Expectations expect = built.expect;
    // Read again because a case may have edited the map text.
    expect.map = pe::ReadMap(map, arch == "amd64" ? "DriverEntry" : "DriverEntry@8");

    const std::vector<pe::Finding> findings = pe::Check(bytes, expect);
    ASSERT_FALSE(findings.empty()) << c.name << " went unnoticed";
    // One change may give several findings, but all must carry the case's rule.
    for (const pe::Finding& f : findings)
        EXPECT_EQ(f.rule, c.rule) << c.name << ": " << f.message;
}

INSTANTIATE_TEST_SUITE_P(Images, CheckerRule,
                         testing::Combine(testing::Values("amd64", "x86"), testing::ValuesIn(kCases)),
                         [](const auto& info) {
                             // Gives names such as amd64_entry_in_data. gtest takes only letters,
                             // digits and underscores here, so a case's name must keep to them.
                             return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
                         });

// The checksum is the published one: the sum of a known file by hand.
TEST(Checksum, SumsWordsWithoutTheFieldAndAddsTheLength)
{
    // Words 0x0201, [checksum field skipped], 0x0605 and the odd last byte 0x07.
    const std::vector<uint8_t> bytes = {1, 2, 0xAA, 0xBB, 0xCC, 0xDD, 5, 6, 7};
    // The 4 bytes at offset 2 are left out of the sum but count in the length of 9: 0x0201 +
    // 0x0605 + 0x07 + 9 = 0x0816.
    EXPECT_EQ(pe::ComputeChecksum(bytes, 2), 0x0201u + 0x0605u + 0x07u + 9u);
    // Carries fold back into the low 16 bits.
    const std::vector<uint8_t> carry = {0xFF, 0xFF, 0x02, 0x00, 0, 0, 0, 0};
    // 0xFFFF + 0x0002 = 0x10001, which folds to 0x0002. The length is added after the folding,
    // giving 0x000A.
    EXPECT_EQ(pe::ComputeChecksum(carry, 4), 0x0002u + 8u);
}

TEST(ExportList, NamesOfOneArchitectureOnly)
{
    pe::ExportList list;
    pe::AddExports(list, "HAL.dll", "amd64",
                   "# comment\nKeStallExecutionProcessor\nKfAcquireSpinLock x86\n\nBoth x86 amd64\n");
    // A name without an architecture counts for all of them, and the module name matches in any
    // case.
    EXPECT_TRUE(list.Has("hal.DLL", "KeStallExecutionProcessor"));
    EXPECT_FALSE(list.Has("HAL.dll", "KfAcquireSpinLock"));
    EXPECT_TRUE(list.Has("HAL.dll", "Both"));
    EXPECT_FALSE(list.Has("ntoskrnl.exe", "KeStallExecutionProcessor"));
}

TEST(LinkMap, EntryAndConstructorSections)
{
    // The linker moves the address and size to the next line when a section name is too long for
    // its column, as with .init_array.00100, so the reader must join the two lines. The empty
    // .ctors must not be reported.
    const std::string map =
        " .text          0x0000000140001000     0x1234 obj/a.o\n"
        "                0x0000000140001110                DriverEntry\n"
        " .ctors         0x0000000140010000        0x0 obj/b.o\n"
        " .init_array.00100\n"
        "                0x0000000140010000        0x8 obj/c.o\n";
    const pe::MapFacts facts = pe::ReadMap(map, "DriverEntry");
    ASSERT_TRUE(facts.entryAddress.has_value());
    EXPECT_EQ(*facts.entryAddress, 0x140001110u);
    ASSERT_EQ(facts.constructorSections.size(), 1u);
    EXPECT_EQ(facts.constructorSections[0], "obj/c.o(.init_array.00100) 8 bytes");
}

}  // namespace
