// The kernel image as the platform's loader sees it: a small reader of PE
// images (PE32 and PE32+), the image checksum, and the rules a driver image
// must keep to be loadable as rilvex.sys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pe {

constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMagicPe32 = 0x010B;
constexpr uint16_t kMagicPe32Plus = 0x020B;
constexpr uint16_t kSubsystemNative = 1;

constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr uint16_t kDllDynamicBase = 0x0040;

constexpr uint32_t kScnCode = 0x00000020;
constexpr uint32_t kScnDiscardable = 0x02000000;
constexpr uint32_t kScnNotPaged = 0x08000000;
constexpr uint32_t kScnExecute = 0x20000000;
constexpr uint32_t kScnRead = 0x40000000;
constexpr uint32_t kScnWrite = 0x80000000;

constexpr int kDirImport = 1;
constexpr int kDirBaseReloc = 5;

struct Section {
    std::string name;
    uint32_t virtualAddress = 0;
    uint32_t virtualSize = 0;
    uint32_t rawOffset = 0;
    uint32_t rawSize = 0;
    uint32_t characteristics = 0;
    size_t headerOffset = 0;  // file offset of this section's header
};

struct Import {
    std::string dll;
    std::string name;  // empty for an import by ordinal
    uint32_t ordinal = 0;
    size_t lookupOffset = 0;  // file offset of its import lookup table entry
    uint32_t slotRva = 0;     // its import address table slot, which the loader fills
};

struct DataDirectory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

// What the headers and the import table say, with the file offsets of the
// fields a loader or a tool changes.
struct Image {
    uint16_t machine = 0;
    uint16_t characteristics = 0;
    uint16_t magic = 0;
    uint32_t entryPoint = 0;
    uint64_t imageBase = 0;
    uint16_t subsystem = 0;
    uint16_t dllCharacteristics = 0;
    uint32_t checksum = 0;
    size_t checksumOffset = 0;
    size_t entryPointOffset = 0;
    uint32_t sectionAlignment = 0;
    uint32_t fileAlignment = 0;
    uint32_t sizeOfImage = 0;
    uint32_t sizeOfHeaders = 0;
    std::vector<DataDirectory> directories;
    std::vector<Section> sections;
    std::vector<Import> imports;
};

// A reading of the bytes, or why they are not a PE image.
struct ReadResult {
    std::optional<Image> image;
    std::string error;
};
ReadResult Read(std::span<const uint8_t> bytes);

// The section whose memory holds an RVA, or null.
const Section* SectionAt(const Image& image, uint32_t rva);

// One base relocation: the RVA of the field and its type (kRelHighLow adds
// the load delta to 32 bits, kRelDir64 to 64; kRelAbsolute pads a block).
constexpr uint8_t kRelAbsolute = 0;
constexpr uint8_t kRelHighLow = 3;
constexpr uint8_t kRelDir64 = 10;
struct Relocation {
    uint32_t rva = 0;
    uint8_t type = 0;
};
// The image's base relocations without the padding entries; error set (and
// nothing returned) when the relocation directory is malformed.
std::vector<Relocation> ReadRelocations(std::span<const uint8_t> bytes, const Image& image,
                                        std::string& error);

// The image checksum as the platform's loader computes it: the 16-bit
// one's-complement sum of the file's words with the checksum field left
// out, plus the file's length.
uint32_t ComputeChecksum(std::span<const uint8_t> bytes, size_t checksumOffset);

// Writes the computed checksum into the headers; false when the bytes are not
// a PE image.
bool StampChecksum(std::vector<uint8_t>& bytes);

// The published exports the image may import from, by module. A list file
// has one name a line, optionally followed by the architectures it exists on
// ("KfAcquireSpinLock x86"); '#' starts a comment.
struct ExportList {
    // module name in lower case -> names, for one architecture
    std::map<std::string, std::set<std::string>> modules;
    bool Has(std::string_view dll, std::string_view name) const;
    bool HasModule(std::string_view dll) const;
};
// Adds the names of one list file's text for the module and architecture.
void AddExports(ExportList& list, std::string_view module, std::string_view arch,
                std::string_view text);

// What the linker's map file tells: the address of the entry symbol and the
// static-constructor input sections that went into the image.
struct MapFacts {
    std::optional<uint64_t> entryAddress;
    std::vector<std::string> constructorSections;  // "file.o(.ctors) 8 bytes"
};
MapFacts ReadMap(std::string_view mapText, std::string_view entrySymbol);

struct Expectations {
    std::string arch;  // "amd64" or "x86"
    ExportList exports;
    std::optional<MapFacts> map;  // the link's map, when it is known
};

// One broken rule: its name ("machine", "subsystem", "entry", "relocations",
// "sections", "init", "page", "checksum", "imports", "constructors") and what
// is wrong.
struct Finding {
    std::string rule;
    std::string message;
};

// Every rule the image breaks; empty when the loader would take it.
std::vector<Finding> Check(std::span<const uint8_t> bytes, const Expectations& expect);

// The header-agreement table (sys/agree/facts.cpp) read out of the image the
// published headers built: one line a fact, in the form the program built
// against our headers prints ("size UNICODE_STRING 16"); empty with error
// set when the image holds no readable table.
std::vector<std::string> ReadFacts(std::span<const uint8_t> bytes, std::string& error);

}  // namespace pe
