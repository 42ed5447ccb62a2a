// The rilvex tool as a user runs it: exit statuses, one-line reasons, output.
#include <gtest/gtest.h>

#include "tool_runner.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace {

using tooltest::Tool;
using tooltest::ToolRun;

// A file in the temporary directory for one test, removed when the test ends.
struct TempFile {
    std::filesystem::path path;
    // The file exists, complete, once the constructor returns, so its path can go straight into a
    // command line.
    TempFile(const std::string& name, const std::string& text)
        : path(std::filesystem::temp_directory_path() / ("rilvex-tool-" + std::to_string(getpid()) + "-" + name))
    {
        // The unnamed stream is closed at the end of this statement, which flushes the text before
        // the tool reads it.
        std::ofstream(path) << text;
    }
    // A copy would name the same file, and the first of the two to be destroyed would remove it
    // under the other.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile()
    {
        // With an error code, remove reports a failure instead of throwing; an exception leaving a
        // destructor would end the test program. The destructor also runs when a failed ASSERT
        // returns early.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    std::string string() const { return path.string(); }
};

TEST(ToolInfo, DefaultMachineStartsAndSaysWhatItFound)
{
    ToolRun run = Tool("info");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("start:        STATUS_SUCCESS (0x00000000)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("rilvex Hw: Ulkova codec detected."), std::string::npos);
    EXPECT_NE(run.out.find("FullSrc"), std::string::npos);
    EXPECT_NE(run.out.find("\"Topology\" \"Wave\""), std::string::npos);
    EXPECT_NE(run.out.find("Wave pin 3 -> Topology pin 8"), std::string::npos);
    EXPECT_NE(run.out.find("Topology pin 14 -> Wave pin 4"), std::string::npos);
}

TEST(ToolInfo, FailedStartExitsOneWithTheStatus)
{
    // The arguments are valid here and it is the driver's start that fails, hence status 1 and not
    // 2.
    ToolRun run = Tool("info --codec other");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("rilvex: start failed: STATUS_UNSUCCESSFUL (0xC0000001)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Unknown codec detected."), std::string::npos);
}

TEST(ToolInfo, SettingsFromFileAndSet)
{
    // The two settings come by different routes, this one from a registry file and the other from
    // --set, and the checks below need both to take effect in one run.
    const TempFile reg("ok.reg", "REGEDIT4\n\n[Pendrix]\n\"NonPendrixOverride\"=hex:01\n");
    ToolRun run = Tool("info --codec other-novra --registry " + reg.string() + " --set 'PowerSettings\\UseAggressivePowerManagement=hex:01'");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Vendor specific registers will be disabled!"), std::string::npos);
    EXPECT_NE(run.out.find("SRC mode:     NoSrc (1)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("aggressive power management: on"), std::string::npos);
}

TEST(ToolInfo, BadInputExitsTwoWithOneLineReason)
{
    // The G is not a hex digit. It stands on the third line of the file, counting the REGEDIT4
    // header, which is the line the reason has to name.
    const TempFile badFile("bad.reg", "REGEDIT4\n[Pelk]\n\"SrcType\"=hex:0G\n");
    const std::string bad = badFile.string();
    struct Case {
        std::string args;
        std::string reason;
    };
    for (const Case& c : {Case{"info --registry " + bad, ": line 3: "},
                          Case{"info --no-such-option", "rilvex: "},
                          Case{"info --codec nonesuch", "rilvex: "},
                          Case{"info --set 'Pelk\\SrcType=hex:'x", "rilvex: --set"},
                          Case{"info --codec-id 12345", "rilvex: --codec-id"}}) {
        ToolRun run = Tool(c.args);
        EXPECT_EQ(run.status, 2) << c.args << "\n" << run.out;
        EXPECT_NE(run.out.find(c.reason), std::string::npos) << c.args << "\n" << run.out;
        // Arguments and settings have to be checked before the driver is entered: its entry trace
        // must not appear, even when the status and the reason are right.
        EXPECT_EQ(run.out.find("rilvex Entry:"), std::string::npos) << "nothing may start: " << c.args;
    }
}

TEST(ToolInfo, IoLogIsCsv)
{
    // Created empty to reserve the name and have it removed afterwards; the tool fills it.
    const TempFile log("io.csv", "");
    const auto& path = log.path;
    ToolRun run = Tool("info --io-log " + path.string());
    ASSERT_EQ(run.status, 0) << run.out;
    std::ifstream in(path);
    std::string header;
    std::getline(in, header);
    // The header must be the first line, so nothing of the file's earlier state or of the log may
    // precede it.
    EXPECT_EQ(header, "time_ns,space,offset,width,dir,value,repeat");
    std::string line;
    bool sawVendorIdRead = false;
    while (std::getline(in, line))
        if (line.find(",codec,0x7C,2,read,0x5156,") != std::string::npos) sawVendorIdRead = true;
    EXPECT_TRUE(sawVendorIdRead);
}

}  // namespace
