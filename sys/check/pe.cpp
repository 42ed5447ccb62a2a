/*
 * Parses PE images from raw bytes and judges whether they fit as kernel drivers. Read comes first:
 * it checks that each header fits in the bytes before decoding it, and yields either a filled
 * Image or an error text. Check, StampChecksum and ReadFacts start from Read, while
 * ReadRelocations takes an Image together with the bytes it was read from. Addresses inside an
 * image are RVAs, so Offset maps them to file positions through the section table, which has to be
 * filled before the import walk. ReadMap and AddExports turn text into the link-map facts and
 * export lists that Check holds an image against.
 */
#include "pe.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace pe {

namespace {

// The Get functions read little-endian values and do no bounds check, so the caller must first
// prove that the bytes from `at` on exist. The bytes 64 86 give 0x8664.
uint16_t Get16(std::span<const uint8_t> b, size_t at)
{
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t Get32(std::span<const uint8_t> b, size_t at)
{
    // Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

uint64_t Get64(std::span<const uint8_t> b, size_t at)
{
    // The low half comes first in the file. The high half needs the 64-bit cast because shifting a
    // 32-bit value by 32 is undefined.
    return Get32(b, at) | (static_cast<uint64_t>(Get32(b, at + 4)) << 32);
}

std::string Lower(std::string_view s)
{
    std::string out(s);
    // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
    // can hold.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string Hex(uint64_t v)
{
    std::ostringstream os;
    os << "0x" << std::hex << v;
    return os.str();
}

// The file offset of an RVA, through the section that holds it.
std::optional<size_t> Offset(const Image& image, uint32_t rva, size_t fileSize)
{
    for (const Section& s : image.sections) {
        // Either size can be the larger one: the raw size is padded to the file alignment, the
        // virtual size may include a zero-filled tail the file does not store.
        const uint32_t span = std::max(s.virtualSize, s.rawSize);
        if (rva >= s.virtualAddress && rva < s.virtualAddress + span) {
            const uint64_t off = static_cast<uint64_t>(s.rawOffset) + (rva - s.virtualAddress);
            // An address in the zero-filled tail has no byte in the file. With a section at RVA
            // 0x3000, raw size 0x200 and raw offset 0x1200, RVA 0x3010 gives 0x1210, but 0x3300
            // gives nothing even when the virtual size covers it.
            if (rva - s.virtualAddress >= s.rawSize || off >= fileSize) return std::nullopt;
            return static_cast<size_t>(off);
        }
    }
    // An RVA outside the sections, such as one within the headers, also ends here.
    return std::nullopt;
}

// Reads up to the terminating zero and fails if the file ends first. Names of up to 512 characters
// are accepted; the limit keeps a wrong offset from collecting a long run of unrelated bytes.
std::optional<std::string> CString(std::span<const uint8_t> b, size_t at)
{
    std::string out;
    while (at < b.size()) {
        if (b[at] == 0) return out;
        out.push_back(static_cast<char>(b[at++]));
        if (out.size() > 512) return std::nullopt;
    }
    return std::nullopt;
}

// Appends to image.imports and returns an empty string on success, otherwise the reason. An absent
// or empty import directory is a success with no imports. On failure the imports found so far stay
// in the image, which Read then does not hand out.
std::string ReadImports(std::span<const uint8_t> b, Image& image)
{
    if (image.directories.size() <= kDirImport || image.directories[kDirImport].size == 0) return {};
    const bool wide = image.magic == kMagicPe32Plus;
    auto desc = Offset(image, image.directories[kDirImport].rva, b.size());
    if (!desc) return "the import directory lies outside the sections";
    const size_t slot = wide ? 8 : 4;
    // Descriptors are 20 bytes each and the list has no count: it ends at a null descriptor, so
    // each step checks the file's end before reading.
    for (size_t at = *desc;; at += 20) {
        if (at + 20 > b.size()) return "the import directory runs past the end of the file";
        const uint32_t lookup = Get32(b, at);
        const uint32_t nameRva = Get32(b, at + 12);
        const uint32_t first = Get32(b, at + 16);
        if (lookup == 0 && nameRva == 0 && first == 0) break;
        auto nameAt = Offset(image, nameRva, b.size());
        std::optional<std::string> dll = nameAt ? CString(b, *nameAt) : std::nullopt;
        if (!dll) return "an import descriptor's module name is unreadable";
        // A descriptor without a lookup table falls back to its address table, which holds the
        // same entries in the file until a loader overwrites them.
        auto thunk = Offset(image, lookup ? lookup : first, b.size());
        if (!thunk) return "the import lookup table of " + *dll + " is unreadable";
        for (size_t t = *thunk;; t += slot) {
            if (t + slot > b.size()) return "the import lookup table runs past the end";
            const uint64_t entry = wide ? Get64(b, t) : Get32(b, t);
            if (entry == 0) break;
            // The top bit of an entry, 63 or 31 by format, marks an import by number, whose
            // ordinal is in the low 16 bits. Otherwise the entry is the RVA of a name.
            const uint64_t ordinalFlag = wide ? (1ull << 63) : (1ull << 31);
            Import imp;
            imp.dll = *dll;
            imp.lookupOffset = t;
            // The lookup and address tables run in parallel, so the distance walked in one locates
            // the slot in the other: the third entry of a 64-bit image lies 16 bytes in, at first
            // + 0x10.
            imp.slotRva = first + static_cast<uint32_t>(t - *thunk);
            if (entry & ordinalFlag) {
                imp.ordinal = static_cast<uint32_t>(entry & 0xFFFF);
            } else {
                auto hint = Offset(image, static_cast<uint32_t>(entry & 0x7FFFFFFF), b.size());
                // A two-byte hint precedes the name and is skipped.
                std::optional<std::string> name = hint ? CString(b, *hint + 2) : std::nullopt;
                if (!name) return "an imported name of " + *dll + " is unreadable";
                imp.name = *name;
            }
            image.imports.push_back(std::move(imp));
        }
    }
    return {};
}

}  // namespace

// Works through the file in layout order, since each header gives the place or size of the next:
// MZ header, PE signature, COFF header, optional header, data directories, section table. The
// result's image is set only at the very end, so a caller can test it alone to know whether
// everything was read.
ReadResult Read(std::span<const uint8_t> b)
{
    ReadResult r;
    if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') {
        r.error = "no MZ header";
        return r;
    }
    const size_t peAt = Get32(b, 0x3C);
    // The 24 bytes are the 4-byte signature and the 20-byte COFF header read below.
    if (peAt + 24 > b.size() || Get32(b, peAt) != 0x00004550) {
        r.error = "no PE signature";
        return r;
    }
    Image image;
    const size_t coff = peAt + 4;
    image.machine = Get16(b, coff);
    const uint16_t sectionCount = Get16(b, coff + 2);
    const uint16_t optionalSize = Get16(b, coff + 16);
    image.characteristics = Get16(b, coff + 18);
    const size_t opt = coff + 20;
    // 96 bytes reach past every fixed field read below, the last of which ends at offset 72, so
    // those reads need no further checks.
    if (opt + optionalSize > b.size() || optionalSize < 96) {
        r.error = "the optional header is truncated";
        return r;
    }
    image.magic = Get16(b, opt);
    if (image.magic != kMagicPe32 && image.magic != kMagicPe32Plus) {
        r.error = "unknown optional header magic " + Hex(image.magic);
        return r;
    }
    const bool wide = image.magic == kMagicPe32Plus;
    image.entryPointOffset = opt + 16;
    image.entryPoint = Get32(b, opt + 16);
    // PE32 has a 4-byte BaseOfData field at offset 24, so its 32-bit base comes at 28; PE32+ drops
    // that field and starts a 64-bit base at 24.
    image.imageBase = wide ? Get64(b, opt + 24) : Get32(b, opt + 28);
    image.checksumOffset = opt + 64;
    image.checksum = Get32(b, opt + 64);
    image.sectionAlignment = Get32(b, opt + 32);
    image.fileAlignment = Get32(b, opt + 36);
    image.sizeOfImage = Get32(b, opt + 56);
    image.sizeOfHeaders = Get32(b, opt + 60);
    image.subsystem = Get16(b, opt + 68);
    image.dllCharacteristics = Get16(b, opt + 70);
    const size_t countAt = opt + (wide ? 108 : 92);
    const size_t dirs = countAt + 4;
    // This is not covered by the 96-byte minimum: in PE32+ the count sits at offset 108.
    if (countAt + 4 > opt + optionalSize) {
        r.error = "the optional header has no data directories";
        return r;
    }
    const uint32_t dirCount = std::min<uint32_t>(Get32(b, countAt), 16);
    // The declared count is limited twice, to 16 and to what the optional header's size holds, so
    // users of a directory must compare its index with directories.size() first.
    for (uint32_t i = 0; i < dirCount && dirs + 8 * i + 8 <= opt + optionalSize; ++i)
        image.directories.push_back({Get32(b, dirs + 8 * i), Get32(b, dirs + 8 * i + 4)});
    // The section table starts after the declared optional header size, not after the last
    // directory read.
    const size_t sections = opt + optionalSize;
    if (sections + 40ull * sectionCount > b.size()) {
        r.error = "the section table is truncated";
        return r;
    }
    for (uint16_t i = 0; i < sectionCount; ++i) {
        const size_t at = sections + 40ull * i;
        Section s;
        // A name fills up to 8 bytes and has no terminating zero when it uses all of them.
        for (size_t k = 0; k < 8 && b[at + k]; ++k) s.name.push_back(static_cast<char>(b[at + k]));
        s.virtualSize = Get32(b, at + 8);
        s.virtualAddress = Get32(b, at + 12);
        s.rawSize = Get32(b, at + 16);
        s.rawOffset = Get32(b, at + 20);
        s.characteristics = Get32(b, at + 36);
        s.headerOffset = at;
        // A section without raw data is exempt, since its offset then refers to nothing. For the
        // others this check lets ReadFacts walk a section's raw data without testing the file's
        // size again.
        if (s.rawSize != 0 && static_cast<uint64_t>(s.rawOffset) + s.rawSize > b.size()) {
            r.error = "truncated: the data of section " + s.name + " ends at " +
                      Hex(static_cast<uint64_t>(s.rawOffset) + s.rawSize) +
                      ", past the end of the file at " + Hex(b.size());
            return r;
        }
        image.sections.push_back(std::move(s));
    }
    // Runs after the section loop because Offset needs the complete table.
    if (std::string error = ReadImports(b, image); !error.empty()) {
        r.error = "the import table is corrupt: " + error;
        return r;
    }
    r.image = std::move(image);
    return r;
}

// Flattens the relocation blocks into a list of RVA and type. An image without relocations gives
// an empty list and leaves `error` untouched, so the caller tells the two cases apart by `error`,
// not by the list.
std::vector<Relocation> ReadRelocations(std::span<const uint8_t> b, const Image& image,
                                        std::string& error)
{
    std::vector<Relocation> out;
    if (image.directories.size() <= kDirBaseReloc || image.directories[kDirBaseReloc].size == 0)
        return out;
    const DataDirectory dir = image.directories[kDirBaseReloc];
    auto start = Offset(image, dir.rva, b.size());
    if (!start || *start + dir.size > b.size()) {
        error = "the base relocations lie outside the file's sections";
        return {};
    }
    for (size_t at = *start; at < *start + dir.size;) {
        if (at + 8 > *start + dir.size) {
            error = "a base relocation block's header runs past the directory";
            return {};
        }
        const uint32_t page = Get32(b, at);
        const uint32_t blockSize = Get32(b, at + 4);
        // A size below 8 could not hold the block's own header, and a size of zero would keep the
        // loop at the same place forever.
        if (blockSize < 8 || blockSize % 2 != 0 || at + blockSize > *start + dir.size) {
            error = "a base relocation block has the size " + Hex(blockSize);
            return {};
        }
        for (size_t e = at + 8; e + 2 <= at + blockSize; e += 2) {
            const uint16_t entry = Get16(b, e);
            // The top 4 bits are the type and the low 12 the offset in the page: entry 0xA018 in
            // the block for page 0x3000 gives type 10 at RVA 0x3018.
            const uint8_t type = static_cast<uint8_t>(entry >> 12);
            // Absolute entries are padding that fills a block up to its alignment; they relocate
            // nothing.
            if (type == kRelAbsolute) continue;
            out.push_back({page + (entry & 0x0FFFu), type});
        }
        at += blockSize;
    }
    return out;
}

// Works on addresses in memory, so unlike Offset it also finds a section for an RVA in a
// zero-filled tail. If sections overlap, the last match wins. The pointer refers into `image` and
// is valid only as long as its section list.
const Section* SectionAt(const Image& image, uint32_t rva)
{
    const Section* found = nullptr;
    for (const Section& s : image.sections)
        if (rva >= s.virtualAddress &&
            rva - s.virtualAddress < std::max(s.virtualSize, s.rawSize))
            found = &s;
    return found;
}

// Sums the file as 16-bit little-endian words, folding carries back in, then adds the file's
// length. The words FFFF and 0002 add up to 0x10001, which folds to 2; with the length of 4 the
// result is 6.
uint32_t ComputeChecksum(std::span<const uint8_t> b, size_t checksumOffset)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < b.size(); i += 2) {
        // The stored checksum must not count towards itself. With the field at 0xD8, the words at
        // 0xD8 and 0xDA are left out.
        if (i >= checksumOffset && i < checksumOffset + 4) continue;
        uint32_t word = b[i];
        // An odd last byte counts as a word with a zero high byte.
        if (i + 1 < b.size()) word |= static_cast<uint32_t>(b[i + 1]) << 8;
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>((sum & 0xFFFF) + b.size());
}

// Changes the four checksum bytes in place, low byte first, and leaves the bytes untouched when
// Read rejects them. Stamping again gives the same value, but any later edit of the image calls
// for a new stamp.
bool StampChecksum(std::vector<uint8_t>& bytes)
{
    ReadResult r = Read(bytes);
    if (!r.image) return false;
    const size_t at = r.image->checksumOffset;
    const uint32_t sum = ComputeChecksum(bytes, at);
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(sum >> (8 * i));
    return true;
}

// Module names are compared without regard to case, which works because AddExports stores them in
// lower case too; the names of exports are matched exactly.
bool ExportList::HasModule(std::string_view dll) const { return modules.contains(Lower(dll)); }

bool ExportList::Has(std::string_view dll, std::string_view name) const
{
    auto it = modules.find(Lower(dll));
    return it != modules.end() && it->second.contains(std::string(name));
}

// Each line holds a name, optionally followed by the architectures it is limited to; a # starts a
// comment. For arch "amd64", "Foo" and "Foo i386 amd64" are added, "Foo i386" is not. Repeated
// calls for one module merge their names.
void AddExports(ExportList& list, std::string_view module, std::string_view arch,
                std::string_view text)
{
    // The lookup creates the entry, so HasModule accepts the module even if no name in the text
    // applies to this architecture.
    std::set<std::string>& names = list.modules[Lower(module)];
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string name, only;
        if (!(words >> name)) continue;
        bool here = true;
        if (words >> only) {
            here = false;
            do here = here || only == arch;
            while (words >> only);
        }
        if (here) names.insert(name);
    }
}

// Scans a linker map line by line for the entry symbol's address and for input sections that hold
// static constructors. If the symbol appears on several matching lines, the last one counts.
MapFacts ReadMap(std::string_view mapText, std::string_view entrySymbol)
{
    MapFacts facts;
    std::istringstream in{std::string(mapText)};
    std::string line;
    std::string pendingSection;  // a long input section name whose figures follow on the next line
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string t; words >> t;) w.push_back(t);
        if (w.empty()) {
            pendingSection.clear();
            continue;
        }
        // "0x0000000140001000                DriverEntry"
        if (w.size() == 2 && w[1] == entrySymbol && w[0].rfind("0x", 0) == 0)
            facts.entryAddress = std::stoull(w[0], nullptr, 16);
        auto isConstructorSection = [](const std::string& n) {
            return n.rfind(".ctors", 0) == 0 || n.rfind(".init_array", 0) == 0 ||
                   n.rfind(".CRT$XC", 0) == 0;
        };
        // " .ctors   0x0000000140010000   0x8 obj.o", possibly split after the name
        std::vector<std::string> figures = w;
        std::string section;
        // The figures of a split entry count only on the line directly after the name; any other
        // line, blank ones included, drops the pending name.
        if (!pendingSection.empty() && w[0].rfind("0x", 0) == 0) {
            section = pendingSection;
        } else if (line.size() > 1 && line[0] == ' ' && line[1] != ' ' && isConstructorSection(w[0])) {
            section = w[0];
            figures.erase(figures.begin());
            if (figures.empty()) {
                pendingSection = section;
                continue;
            }
        }
        pendingSection.clear();
        // What is left must be address, size and object file. The line in the example above gives
        // "obj.o(.ctors) 8 bytes".
        if (section.empty() || figures.size() < 3) continue;
        if (figures[0].rfind("0x", 0) != 0 || figures[1].rfind("0x", 0) != 0) continue;
        const uint64_t size = std::stoull(figures[1], nullptr, 16);
        // Empty constructor sections contribute no code to run, so they are not reported.
        if (size != 0)
            facts.constructorSections.push_back(figures[2] + "(" + section + ") " +
                                                std::to_string(size) + " bytes");
    }
    return facts;
}

// Collects every finding instead of stopping at the first, except that an unreadable image gives a
// single "format" finding, as nothing else can be tested. An empty result means that all the
// checks passed.
std::vector<Finding> Check(std::span<const uint8_t> bytes, const Expectations& expect)
{
    std::vector<Finding> out;
    ReadResult r = Read(bytes);
    if (!r.image) {
        out.push_back({"format", r.error});
        return out;
    }
    const Image& im = *r.image;

    const bool amd64 = expect.arch == "amd64";
    const uint16_t machine = amd64 ? kMachineAmd64 : kMachineI386;
    const uint16_t magic = amd64 ? kMagicPe32Plus : kMagicPe32;
    if (im.machine != machine || im.magic != magic)
        out.push_back({"machine", "machine " + Hex(im.machine) + " with optional header " +
                                      Hex(im.magic) + ", not " + Hex(machine) + " with " +
                                      Hex(magic) + " as " + expect.arch + " needs"});

    if (im.subsystem != kSubsystemNative)
        out.push_back({"subsystem", "subsystem " + std::to_string(im.subsystem) +
                                        ", not 1 (native) as a kernel driver needs"});

    const Section* entrySection = SectionAt(im, im.entryPoint);
    // An entry point of zero means the image has none. The comparison with the link map is made
    // only once the address is known to lie in executable code.
    if (im.entryPoint == 0 || !entrySection || !(entrySection->characteristics & kScnExecute)) {
        out.push_back({"entry", "the entry point " + Hex(im.entryPoint) +
                                    " is not in an executable section"});
    } else if (expect.map) {
        // The map holds absolute addresses and the header an RVA, so the image base is taken off
        // first: 0x140001000 with base 0x140000000 must match 0x1000.
        if (!expect.map->entryAddress)
            out.push_back({"entry", "the link map does not name the entry symbol"});
        else if (*expect.map->entryAddress - im.imageBase != im.entryPoint)
            out.push_back({"entry", "the entry point " + Hex(im.entryPoint) +
                                        " is not DriverEntry at " +
                                        Hex(*expect.map->entryAddress - im.imageBase)});
    }

    // Three separate signs are tested, because the directory, the file header flag and the dynamic
    // base flag are set independently of each other.
    const bool hasRelocs = im.directories.size() > kDirBaseReloc &&
                           im.directories[kDirBaseReloc].rva != 0 &&
                           im.directories[kDirBaseReloc].size != 0;
    if (!hasRelocs)
        out.push_back({"relocations", "no base relocations: the image loads only at its base"});
    if (im.characteristics & kFileRelocsStripped)
        out.push_back({"relocations", "the file header says the relocations were stripped"});
    if (!(im.dllCharacteristics & kDllDynamicBase))
        out.push_back({"relocations", "the image is not marked as relocatable (dynamic base)"});

    for (const Section& s : im.sections) {
        if ((s.characteristics & kScnWrite) && (s.characteristics & kScnExecute))
            out.push_back({"sections", "section " + s.name + " is both writable and executable"});
        if (s.name == "INIT" && !(s.characteristics & kScnDiscardable))
            out.push_back({"init", "section INIT is not discardable"});
        // The prefix covers names such as PAGE and PAGEDATA. Either flag contradicts the name: not
        // paged keeps the section resident, discardable lets it be dropped.
        if (s.name.rfind("PAGE", 0) == 0 &&
            (s.characteristics & (kScnNotPaged | kScnDiscardable)))
            out.push_back({"page", "section " + s.name + " is not pageable"});
    }

    const uint32_t sum = ComputeChecksum(bytes, im.checksumOffset);
    if (im.checksum == 0)
        out.push_back({"checksum", "the checksum is not set"});
    else if (im.checksum != sum)
        out.push_back({"checksum", "the checksum " + Hex(im.checksum) + " is not the image's " +
                                       Hex(sum)});

    if (im.imports.empty())
        out.push_back({"imports", "the image imports nothing, not even from the kernel"});
    for (const Import& imp : im.imports) {
        // The order matters: an unknown module is reported once per import without a look at its
        // names, and an import by ordinal has no name to look up.
        if (!expect.exports.HasModule(imp.dll)) {
            out.push_back({"imports", "imports " + (imp.name.empty() ? "an ordinal" : imp.name) +
                                          " from " + imp.dll +
                                          ", which is not a kernel module the driver may use"});
        } else if (imp.name.empty()) {
            out.push_back({"imports", "imports ordinal " + std::to_string(imp.ordinal) + " from " +
                                          imp.dll + " by number, not by its published name"});
        } else if (!expect.exports.Has(imp.dll, imp.name)) {
            out.push_back({"imports", "imports " + imp.name + " from " + imp.dll +
                                          ", which is not on its list of published exports"});
        }
    }

    if (expect.map)
        for (const std::string& s : expect.map->constructorSections)
            out.push_back({"constructors", "static constructors would run before DriverEntry: " + s});
    return out;
}

// Produces the same lines as the program in sys/agree/facts.cpp prints, so that the two tables can
// be compared as text; a change of format or kind number has to be made in both. The word size
// comes from the image, not from the machine this runs on.
std::vector<std::string> ReadFacts(std::span<const uint8_t> b, std::string& error)
{
    std::vector<std::string> lines;
    ReadResult r = Read(b);
    if (!r.image) {
        error = r.error;
        return lines;
    }
    const Image& im = *r.image;
    const bool wide = im.magic == kMagicPe32Plus;
    const size_t word = wide ? 8 : 4;
    auto wordAt = [&](size_t at) -> uint64_t { return wide ? Get64(b, at) : Get32(b, at); };
    // The table's pointers are stored as absolute addresses for the preferred base, so the base is
    // subtracted to get an RVA.
    auto fileOffset = [&](uint64_t va) -> std::optional<size_t> {
        if (va < im.imageBase) return std::nullopt;
        return Offset(im, static_cast<uint32_t>(va - im.imageBase), b.size());
    };
    const Section* facts = nullptr;
    for (const Section& s : im.sections)
        if (s.name == ".facts") facts = &s;
    if (!facts) {
        error = "the image has no .facts section";
        return lines;
    }
    // The smaller size leaves out both the file's padding and a tail that is not stored.
    const size_t end = facts->rawOffset + std::min(facts->virtualSize, facts->rawSize);
    // A record is four words, and the table closes with a single null word. Two 64-bit records
    // take 64 bytes and the end word makes 72, so a third record does not fit and the loop stops;
    // a null name stops it when more bytes follow.
    for (size_t at = facts->rawOffset; at + 4 * word <= end; at += 4 * word) {
        const uint64_t nameVa = wordAt(at);
        if (nameVa == 0) break;
        auto nameAt = fileOffset(nameVa);
        std::optional<std::string> name = nameAt ? CString(b, *nameAt) : std::nullopt;
        if (!name) {
            error = "a fact's name is unreadable";
            return {};
        }
        const uint64_t kind = wordAt(at + word);
        const uint64_t a = wordAt(at + 2 * word);
        std::ostringstream line;
        switch (kind) {
        case 1: line << "size " << *name << " " << a; break;
        case 2: line << "offset " << *name << " " << a; break;
        case 3: line << "value " << *name << " 0x" << std::hex << a; break;
        case 4: {
            auto guidAt = fileOffset(a);
            if (!guidAt || *guidAt + 16 > b.size()) {
                error = "the GUID of " + *name + " is unreadable";
                return {};
            }
            line << "guid " << *name << " ";
            for (size_t k = 0; k < 16; ++k) {
                static const char digits[] = "0123456789abcdef";
                line << digits[b[*guidAt + k] >> 4] << digits[b[*guidAt + k] & 15];
            }
            break;
        }
        // The stored word is the slot's byte offset plus one, so 25 in a 64-bit image is slot 24 /
        // 8 = 3.
        case 5: line << "method " << *name << " " << (a - 1) / word; break;
        default:
            // An unknown kind discards the whole table, because a partial one would look like
            // facts absent from the image.
            error = "a fact of unknown kind";
            return {};
        }
        lines.push_back(line.str());
    }
    return lines;
}

}  // namespace pe
