// The installation data read with the project's INF reader as the platform's
// installer would use it: the image it copies for both architectures, the
// service that loads it, the devices it binds to, the interfaces of both
// subdevices and the settings section.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/inf.h"

namespace {

// Each test gets its own parse of the file that RILVEX_INF names, held in inf. The tests then
// follow the names from one section to the next through Find, Fields and Value, much as an
// installer walks from a device to its install section and on to its service.
class InstallData : public testing::Test {
protected:
    void SetUp() override
    {
        // Binary mode hands the parser the file's bytes unchanged, line ends included.
        std::ifstream in(RILVEX_INF, std::ios::binary);
        ASSERT_TRUE(in) << RILVEX_INF;
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = sim::ParseInf(text.str());
        // FAIL returns from SetUp, and after a fatal failure there gtest does not run the test
        // body. So the std::get below runs only on a parsed file, and no test sees an empty inf.
        if (auto* e = std::get_if<sim::InfParseError>(&parsed)) FAIL() << sim::DescribeInfParseError(*e);
        inf = std::get<sim::Inf>(parsed);
    }

    // The fields of "key = a,b" in a section, empty when missing.
    std::vector<std::string> Fields(std::string_view section, std::string_view key) const
    {
        const sim::InfSection* s = inf.Find(section);
        if (!s) return {};
        // The first line with the key decides; later lines with the same key are not looked at.
        for (const sim::InfLine& line : s->lines)
            if (line.key == key) return line.fields;
        return {};
    }
    // Only the first field of the line. A missing section, a missing key and a line without fields
    // all give an empty string, so a test that needs the entry must check the text or that it is
    // not empty.
    std::string Value(std::string_view section, std::string_view key) const
    {
        std::vector<std::string> fields = Fields(section, key);
        return fields.empty() ? std::string() : fields[0];
    }

    // The install sections the models sections name, each once.
    std::set<std::string> InstallSections() const
    {
        // Several devices may share an install section; the set keeps the tests from checking it
        // once per device.
        std::set<std::string> out;
        for (const sim::InfDevice& d : sim::InfDevices(inf)) out.insert(d.installSection);
        return out;
    }

    sim::Inf inf;
};

TEST_F(InstallData, ModelsForBothArchitecturesBindTheControllers)
{
    const sim::InfSection* manufacturer = inf.Find("Manufacturer");
    ASSERT_NE(manufacturer, nullptr);
    ASSERT_EQ(manufacturer->lines.size(), 1u);
    const auto& fields = manufacturer->lines[0].fields;
    // The first field is the base name of the models sections and the rest are the architecture
    // decorations. Base and decoration joined by a dot give the section names looked up below,
    // such as Rilvex.NTx86.
    const std::set<std::string> decorations(fields.begin() + 1, fields.end());
    EXPECT_EQ(decorations, (std::set<std::string>{"NTx86", "NTamd64"}));

    // Compared as whole sets for each architecture: a missing ID fails, and so does an extra one,
    // while order and repeats do not matter. A controller added to the INF must be added here and
    // to both models sections.
    const std::set<std::string> ich = {"PCI\\VEN_8086&DEV_2415", "PCI\\VEN_8086&DEV_2425",
                                       "PCI\\VEN_8086&DEV_2445", "PCI\\VEN_8086&DEV_2485",
                                       "PCI\\VEN_8086&DEV_24C5", "PCI\\VEN_8086&DEV_24D5"};
    for (const char* models : {"Rilvex.NTx86", "Rilvex.NTamd64"}) {
        const sim::InfSection* s = inf.Find(models);
        ASSERT_NE(s, nullptr) << models;
        std::set<std::string> ids;
        for (const sim::InfLine& line : s->lines) {
            // A models line reads "description = install section, hardware ID", so both fields
            // must be there before they are indexed.
            ASSERT_GE(line.fields.size(), 2u) << models;
            EXPECT_NE(inf.Find(line.fields[0]), nullptr) << models << " installs " << line.fields[0];
            ids.insert(line.fields[1]);
        }
        EXPECT_EQ(ids, ich) << models;
    }
}

TEST_F(InstallData, CopiesTheImageFromThePackage)
{
    const sim::InfSection* files = inf.Find("SourceDisksFiles");
    ASSERT_NE(files, nullptr);
    ASSERT_EQ(files->lines.size(), 1u);
    EXPECT_EQ(files->lines[0].key, "rilvex.sys");
    EXPECT_NE(inf.Find("SourceDisksNames"), nullptr);
    // Installed into the drivers directory (12).
    EXPECT_EQ(Value("DestinationDirs", "DefaultDestDir"), "12");

    for (const std::string& install : InstallSections()) {
        const std::string copyList = Value(install, "CopyFiles");
        ASSERT_FALSE(copyList.empty()) << install;
        // CopyFiles gives the name of another section, which in turn lists the files.
        const sim::InfSection* list = inf.Find(copyList);
        ASSERT_NE(list, nullptr) << copyList;
        ASSERT_EQ(list->lines.size(), 1u);
        ASSERT_EQ(list->lines[0].fields.size(), 1u);
        // In this list the file name is a field of its line, while in SourceDisksFiles above it is
        // the key.
        EXPECT_EQ(list->lines[0].fields[0], "rilvex.sys");
    }
}

TEST_F(InstallData, TheServiceLoadsTheImageOnDemand)
{
    for (const std::string& install : InstallSections()) {
        const sim::InfSection* services = inf.Find(install + ".Services");
        ASSERT_NE(services, nullptr) << install;
        ASSERT_EQ(services->lines.size(), 1u);
        const sim::InfLine& add = services->lines[0];
        EXPECT_EQ(add.key, "AddService");
        ASSERT_EQ(add.fields.size(), 3u);
        EXPECT_EQ(add.fields[0], "rilvex");
        // Base 0 lets the flags be written in decimal or as hex with 0x.
        EXPECT_EQ(std::stoul(add.fields[1], nullptr, 0), 2u);  // the function driver of the device
        // The third field names the section that describes the service; the values below are read
        // from there.
        const std::string service = add.fields[2];
        EXPECT_EQ(Value(service, "ServiceBinary"), "%12%\\rilvex.sys");
        // These numbers are compared as text, so the same value in another spelling fails, unlike
        // the flags above.
        EXPECT_EQ(Value(service, "ServiceType"), "1");   // kernel driver
        EXPECT_EQ(Value(service, "StartType"), "3");     // on demand
        EXPECT_EQ(Value(service, "ErrorControl"), "1");  // normal
        EXPECT_FALSE(Value(service, "DisplayName").empty());
    }
}

TEST_F(InstallData, BothSubdevicesRegisterTheirInterfaces)
{
    std::set<std::pair<std::string, std::string>> found;
    // Pairs that several install sections repeat fall together here, so the test says which
    // interfaces exist and not how often each is listed.
    for (const sim::InfInterface& i : sim::InfInterfaces(inf)) found.insert({i.reference, i.category.ToString()});
    const std::set<std::pair<std::string, std::string>> expected = {
        {"Wave", "{6994AD04-93EF-11D0-A3CC-00A0C9223196}"},      // KSCATEGORY_AUDIO
        {"Wave", "{65E8773E-8F56-11D0-A3B9-00A0C9223196}"},      // KSCATEGORY_RENDER
        {"Wave", "{65E8773D-8F56-11D0-A3B9-00A0C9223196}"},      // KSCATEGORY_CAPTURE
        {"Topology", "{6994AD04-93EF-11D0-A3CC-00A0C9223196}"},  // KSCATEGORY_AUDIO
        {"Topology", "{DDA54A40-1E4C-11D1-A050-405705C10000}"},  // KSCATEGORY_TOPOLOGY
    };
    EXPECT_EQ(found, expected);
}

TEST_F(InstallData, TheSettingsSectionFillsTheDriverKey)
{
    auto settings = sim::InfDriverSettings(inf);
    // Leaves the test before the std::get below, which would throw if the variant held the error.
    if (auto* e = std::get_if<sim::InfParseError>(&settings)) FAIL() << sim::DescribeInfParseError(*e);
    std::set<std::string> keys;
    // Only the key names count here; value names and data are not looked at. Other keys may be
    // present, since the loop below asks only for the four it names.
    for (const sim::RegValue& v : std::get<std::vector<sim::RegValue>>(settings)) keys.insert(v.key);
    for (const char* key : {"PowerSettings", "Pendrix", "Pelk", "Mixer"})
        EXPECT_TRUE(keys.contains(key)) << key;
    for (const std::string& install : InstallSections()) {
        // AddReg may list several sections, so all its fields are searched; Value would see only
        // the first.
        const std::vector<std::string> addReg = Fields(install, "AddReg");
        EXPECT_NE(std::find(addReg.begin(), addReg.end(), "Rilvex.Settings"), addReg.end()) << install;
    }
}

}  // namespace
