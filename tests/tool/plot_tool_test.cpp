// --plot as a user sees it: the picture exists, and a gap in the data shows
// as the underrun shade while a clean run has none.
#include <gtest/gtest.h>

#include <cairo.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

// The process id keeps test processes running at the same time out of each other's files; within
// one process the caller has to pass distinct names.
std::string TempPath(const std::string& name)
{
    return (std::filesystem::temp_directory_path() / ("rilvex-plot-" + std::to_string(getpid()) + "-" + name)).string();
}

// Writes the same sine to both channels, 16-bit at 48000 Hz. The step of 0.05 radians a frame
// gives about 382 Hz, and 0.5 seconds gives 24000 frames, or 48000 interleaved samples.
std::string WriteTone(const std::string& name, double seconds)
{
    const std::string path = TempPath(name);
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<short> samples;
    for (int i = 0; i < static_cast<int>(48000 * seconds); ++i)
        for (int c = 0; c < 2; ++c) samples.push_back(static_cast<short>(12000 * std::sin(i * 0.05)));
    // libsndfile counts frames here, not samples, so the interleaved count is halved for the two
    // channels.
    sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size() / 2));
    sf_close(f);
    return path;
}

struct Picture {
    int width = 0, height = 0;
    size_t shaded = 0;  // pixels of the underrun shade in the first lane's top row
};

// A PNG that is missing or unreadable leaves every field 0. The caller's width check then fails,
// where a shade count of 0 alone would look like a clean run.
Picture Look(const std::string& path)
{
    Picture p;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        p.width = cairo_image_surface_get_width(s);
        p.height = cairo_image_surface_get_height(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        // Rows are stepped by the stride because cairo may pad them beyond 4 bytes a pixel.
        const int stride = cairo_image_surface_get_stride(s);
        const int row = 50;  // inside the left channel's lane, above a 12000 peak
        for (int x = 0; x < p.width; ++x) {
            const auto* px = data + row * stride + 4 * x;  // B, G, R, X
            // Matches a light red: white fails because its green and blue are not below 210, and
            // darker drawing fails on red. One row is scanned, so the count cannot exceed the
            // picture's width.
            if (px[2] > 230 && px[1] > 160 && px[1] < 210 && px[0] > 160 && px[0] < 210) ++p.shaded;
        }
    }
    cairo_surface_destroy(s);
    return p;
}

TEST(ToolPlot, AnUnderrunIsShadedAndACleanRunIsNot)
{
    const std::string in = WriteTone("tone.wav", 0.5);
    const std::string clean = TempPath("clean.png"), late = TempPath("late.png");
    tooltest::ToolRun run = tooltest::Tool("play " + in + " --plot " + clean);
    ASSERT_EQ(run.status, 0) << run.out;
    // A packet of 1000 bytes holds 250 frames of this tone, about 5.2 ms, while the DPC is held
    // back 100 ms, so the data runs out again and again.
    run = tooltest::Tool("play " + in + " --plot " + late + " --packet-bytes 1000 --dpc-latency-us 100000");
    ASSERT_EQ(run.status, 0) << run.out;
    // The run must report its gaps before the picture is judged; otherwise a missing shade could
    // mean that there was nothing to shade.
    ASSERT_NE(run.out.find("frames without data"), std::string::npos) << run.out;

    const Picture a = Look(clean), b = Look(late);
    EXPECT_EQ(a.width, 1200);
    EXPECT_EQ(a.height, 680);
    EXPECT_EQ(a.shaded, 0u);
    // At 1200 pixels wide, this asks for more than a sixth of the row to be shaded.
    EXPECT_GT(b.shaded, 200u) << "the gaps are most of a late run";

    const std::string recorded = TempPath("take.wav"), picture = TempPath("take.png");
    run = tooltest::Tool("record " + recorded + " --duration 0.1 --input " + in + " --plot " + picture);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(Look(picture).width, 1200);
    for (const auto& p : {in, clean, late, recorded, picture}) std::filesystem::remove(p);
}

}  // namespace

namespace {

// A name ending in .svg gets an SVG document of the same picture size; the
// other names keep getting PNG.
TEST(ToolPlot, AnSvgNameGetsSvg)
{
    const std::string in = WriteTone("svg-tone.wav", 0.2);
    const std::string svg = TempPath("plot.svg");
    const tooltest::ToolRun run = tooltest::Tool("play " + in + " --plot " + svg);
    ASSERT_EQ(run.status, 0) << run.out;
    std::ifstream file(svg, std::ios::binary);
    // A file that was never written reads as an empty string, which fails the check for the XML
    // header.
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(text.starts_with("<?xml")) << text.substr(0, 16);
    EXPECT_NE(text.find("<svg"), std::string::npos);
    // The closing quote is left out of the search so that a unit after the number, as in 1200pt,
    // still matches.
    EXPECT_NE(text.find("width=\"1200"), std::string::npos);
    EXPECT_NE(text.find("height=\"680"), std::string::npos);
    std::filesystem::remove(svg);
    std::filesystem::remove(in);
}

}  // namespace
