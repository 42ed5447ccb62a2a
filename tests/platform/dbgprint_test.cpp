// The debug print: formatting, and assembly of whole trace lines.
#include <functional>

#include <wdm.h>

#include "harness.h"

namespace platform_test {
namespace {

using DbgPrintTest = PlatformTest;

// The call sits in a closure because each row passes its own number and types of variadic
// arguments, which a plain table could not hold.
struct FormatCase {
    std::function<void()> print;  // prints one line
    const char* expected;
};

TEST_F(DbgPrintTest, FormatsLikeTheKernelDebugPrint)
{
    // Length is 12 bytes, so %wZ must stop after six characters and print "Counte", although the
    // buffer holds seven.
    static const UNICODE_STRING counted{6 * 2, 8 * 2, const_cast<PWSTR>(u"Counted")};
    // Some results follow from narrowing or precision: %hd keeps 16 bits, so 70000 prints as 70000
    // - 65536 = 4464; a precision turns zero padding off, so %06.2d of 5 gives four spaces and
    // "05"; %.0d of zero prints nothing. An unknown conversion such as %q comes out as written.
    const FormatCase cases[] = {
        {[] { DbgPrint("%d|%i|%u\n", -5, 7, 4000000000u); }, "-5|7|4000000000"},
        {[] { DbgPrint("%5d|%-5d|%05d|%+d|% d\n", 42, 42, 42, 3, 3); }, "   42|42   |00042|+3| 3"},
        {[] { DbgPrint("%05d|%-05d|%06.2d\n", -42, -1, 5); }, "-0042|-1   |    05"},
        {[] { DbgPrint("%x|%X|%08lX|%#x|%o\n", 0xbeefu, 0xbeefu, ULONG(0x1234ABCD), 255u, 8u); },
         "beef|BEEF|1234ABCD|0xff|10"},
        {[] { DbgPrint("%.3d|%.0d|%#x\n", 7, 0, 0u); }, "007||0"},
        {[] { DbgPrint("%ld|%lu|%lx\n", LONG(-3), ULONG(0xFFFFFFFF), ULONG(0xAB)); },
         "-3|4294967295|ab"},
        {[] { DbgPrint("%lld|%I64u|%I64X|%llx\n", -1LL, ~0ULL, 0x123456789ULL, 1ULL << 40); },
         "-1|18446744073709551615|123456789|10000000000"},
        {[] { DbgPrint("%hd|%hu|%hx|%hhx\n", 70000, 70000, 0x12345, 0x1FF); }, "4464|4464|2345|ff"},
        {[] { DbgPrint("%c%c|%3c|%-3c|\n", 'o', 'k', 'x', 'y'); }, "ok|  x|y  |"},
        {[] { DbgPrint("%s|%.2s|%-6s|%6s\n", "abc", "abc", "ab", "ab"); }, "abc|ab|ab    |    ab"},
        {[] { DbgPrint("%s\n", static_cast<const char*>(nullptr)); }, "(null)"},
        {[] { DbgPrint("%ls|%ws|%S|%.2ls|%5ws\n", u"wide", u"W\u00e9", u"x", u"abc", u"ab"); },
         "wide|W?|x|ab|   ab"},
        {[] { DbgPrint("%wZ|%lc\n", &counted, u'Q'); }, "Counte|Q"},
        {[] { DbgPrint("%p\n", reinterpret_cast<void*>(0x1234ABCD)); }, "000000001234ABCD"},
        {[] { DbgPrint("%*d|%-*d|%.*s|\n", 4, 1, 3, 2, 2, "xyz"); }, "   1|2  |xy|"},
        {[] { DbgPrint("100%%|%q|%\n"); }, "100%|%q|%"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].expected);
        cases[i].print();
        // The count is checked before the text, so a case that printed no line cannot pass on the
        // previous one.
        ASSERT_EQ(h.trace.Lines().size(), i + 1);
        EXPECT_EQ(h.trace.Lines().back(), cases[i].expected);
    }
}

TEST_F(DbgPrintTest, EachNewlineEndsOneLineWhateverTheCalls)
{
    DbgPrint("rilvex Hw: ");
    DbgPrint("value %d", 5);
    EXPECT_TRUE(h.trace.Lines().empty());
    DbgPrint("\n");
    // Three newlines complete "a", "b" and an empty line; "c" stays pending until the next
    // newline, which makes it "cd".
    DbgPrint("a\nb\n\nc");
    ASSERT_EQ(h.trace.Lines().size(), 4u);
    EXPECT_EQ(h.trace.Lines()[0], "rilvex Hw: value 5");
    EXPECT_EQ(h.trace.Lines()[1], "a");
    EXPECT_EQ(h.trace.Lines()[2], "b");
    EXPECT_EQ(h.trace.Lines()[3], "");
    DbgPrint("d\n");
    EXPECT_EQ(h.trace.Lines().back(), "cd");
}

TEST_F(DbgPrintTest, AnOverlongLineIsCutNotDropped)
{
    std::string longText(3000, 'x');
    // No newline comes with the 3000 characters. The kept line stops at 1024, "tail" is lost, and
    // its newline still ends the line, so "next" starts afresh.
    DbgPrint("%s", longText.c_str());
    DbgPrint("tail\n");
    DbgPrint("next\n");
    ASSERT_EQ(h.trace.Lines().size(), 2u);
    EXPECT_EQ(h.trace.Lines()[0], std::string(1024, 'x'));
    EXPECT_EQ(h.trace.Lines()[1], "next");
}

}  // namespace
}  // namespace platform_test
