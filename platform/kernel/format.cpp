// The debug print's formatter. It writes straight into a sink, so a trace is
// assembled without an intermediate buffer.
#include "internal.h"

namespace plat::core {

namespace {

// Expands a printf-style format and hands the text piece by piece to a caller's sink. FormatV
// walks the format once: literal runs go out as they stand, and each % sequence is parsed into a
// Conversion, which picks the argument's type and the helper that lays the field out. The helpers
// write through one Writer, whose running count becomes FormatV's result. FormatToBuffer runs the
// same path with a sink that fills a fixed buffer and drops what does not fit.
enum class Size { Int, Char, Short, Long64, Pointer };

// One parsed % sequence. FormatV makes a fresh one for each, so no flag or width carries over to
// the next.
struct Conversion {
    bool left = false;
    bool zero = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    int width = 0;
    // Negative means no precision was given, which differs from an explicit 0: %d prints the value
    // 0 as "0", %.0d prints nothing.
    int precision = -1;
    Size size = Size::Int;
    bool wide = false;  // l or w on c, s; w on Z
};

// Counts what it passes on, not what the sink keeps. It holds the sink by reference, so the sink
// must outlive it.
class Writer {
public:
    explicit Writer(const CharSink& sink) : m_sink(sink) {}

    void Put(const char* text, size_t length)
    {
        // Empty pieces end here, so callers may pass an empty prefix, run or chunk and the sink is
        // not called for it.
        if (length == 0)
            return;
        m_sink.put(m_sink.context, text, length);
        m_count += length;
    }
    // Writes in runs of up to 16, so 40 goes out as 16, 16 and 8. Zero or a negative n writes
    // nothing.
    void Repeat(char c, int n)
    {
        char run[16];
        for (size_t i = 0; i < sizeof run; ++i) run[i] = c;
        while (n > 0) {
            size_t chunk = n < (int)sizeof run ? (size_t)n : sizeof run;
            Put(run, chunk);
            n -= (int)chunk;
        }
    }
    size_t Count() const { return m_count; }

private:
    const CharSink& m_sink;
    size_t m_count = 0;
};

// Pads a finished field to its width.
void Field(Writer& out, const Conversion& conv, const char* text, size_t length)
{
    int pad = conv.width > (int)length ? conv.width - (int)length : 0;
    if (!conv.left)
        out.Repeat(' ', pad);
    out.Put(text, length);
    if (conv.left)
        out.Repeat(' ', pad);
}

// Lays a number out as space padding, prefix, zeros, digits. The caller passes the magnitude and
// sign apart, so the digit loop stays unsigned.
void Number(Writer& out, const Conversion& conv, ULONGLONG magnitude, bool negative, unsigned base,
            bool upper, bool isSigned)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Base 8 is the longest case: a 64-bit value needs at most 22 digits. Digits come out lowest
    // first, and zero yields none, leaving n at 0.
    char body[24];
    int n = 0;
    while (magnitude != 0) {
        body[n++] = digits[magnitude % base];
        magnitude /= base;
    }
    // Precision is the minimum number of digits; an explicit zero precision
    // prints nothing for the value zero.
    int minDigits = conv.precision >= 0 ? conv.precision : 1;
    int zeros = minDigits > n ? minDigits - n : 0;

    char prefix[2];
    int prefixLength = 0;
    if (isSigned) {
        if (negative)
            prefix[prefixLength++] = '-';
        else if (conv.plus)
            prefix[prefixLength++] = '+';
        else if (conv.space)
            prefix[prefixLength++] = ' ';
    }
    // n is 0 for the value zero, so %#x prints plain "0" without a prefix.
    if (conv.alternate && n > 0) {
        if (base == 16) {
            prefix[prefixLength++] = '0';
            prefix[prefixLength++] = upper ? 'X' : 'x';
        } else if (base == 8 && zeros == 0) {
            // One leading zero marks octal. When the precision already adds zeros the mark is
            // there, so none is added.
            zeros = 1;
        }
    }

    int length = prefixLength + zeros + n;
    int pad = conv.width > length ? conv.width - length : 0;
    // Turns the padding into zeros after the prefix, so the sign stays in front: -42 with %06d has
    // length 3 and pad 3, giving "-00042". Left alignment or a precision overrides the zero flag.
    if (conv.zero && !conv.left && conv.precision < 0) {
        zeros += pad;
        pad = 0;
    }
    if (!conv.left)
        out.Repeat(' ', pad);
    out.Put(prefix, (size_t)prefixLength);
    out.Repeat('0', zeros);
    char ordered[24];
    for (int i = 0; i < n; ++i) ordered[i] = body[n - 1 - i];
    out.Put(ordered, (size_t)n);
    if (conv.left)
        out.Repeat(' ', pad);
}

// Arguments narrower than int arrive promoted to int, so they are fetched at that width and then
// cut down: -1 under %hhx becomes 0xff and prints "ff". Each call consumes one argument, and the
// type fetched must match what the caller passed.
ULONGLONG UnsignedArg(va_list& args, Size size)
{
    switch (size) {
        case Size::Char:
            return (UCHAR)va_arg(args, unsigned int);
        case Size::Short:
            return (USHORT)va_arg(args, unsigned int);
        case Size::Long64:
            return va_arg(args, ULONGLONG);
        case Size::Pointer:
            return (ULONGLONG)va_arg(args, ULONG_PTR);
        case Size::Int:
            break;
    }
    return va_arg(args, unsigned int);
}

// The narrowing casts bring the sign back from the low bits: 200 under %hhd prints as -56.
LONGLONG SignedArg(va_list& args, Size size)
{
    switch (size) {
        case Size::Char:
            return (signed char)va_arg(args, int);
        case Size::Short:
            return (SHORT)va_arg(args, int);
        case Size::Long64:
            return va_arg(args, LONGLONG);
        case Size::Pointer:
            return (LONGLONG)va_arg(args, LONG_PTR);
        case Size::Int:
            break;
    }
    return va_arg(args, int);
}

// Gives one char for each UTF-16 unit, so a field's width can be computed from the unit count
// before converting.
char Ascii(WCHAR c)
{
    return c < 0x80 ? (char)c : '?';
}

// A UTF-16 string of at most maxChars characters (or up to its terminator
// when maxChars < 0), shown as ASCII.
void WideField(Writer& out, const Conversion& conv, const WCHAR* text, long maxChars)
{
    if (!text) {
        Field(out, conv, "(null)", 6);
        return;
    }
    size_t length = 0;
    while ((maxChars < 0 || (long)length < maxChars) && text[length] != 0) ++length;
    if (conv.precision >= 0 && length > (size_t)conv.precision)
        length = (size_t)conv.precision;

    int pad = conv.width > (int)length ? conv.width - (int)length : 0;
    if (!conv.left)
        out.Repeat(' ', pad);
    // Converts in pieces of 32, so the string's length needs no matching buffer; the Put after the
    // loop sends the remainder.
    char chunk[32];
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        chunk[used++] = Ascii(text[i]);
        if (used == sizeof chunk) {
            out.Put(chunk, used);
            used = 0;
        }
    }
    out.Put(chunk, used);
    if (conv.left)
        out.Repeat(' ', pad);
}

}  // namespace

// Returns the number of characters handed to the sink. A null format gives 0 without reading any
// argument.
size_t FormatV(const CharSink& sink, const char* format, va_list args)
{
    Writer out(sink);
    if (!format)
        return 0;

    // A copy, so the helpers can take it by reference on every ABI.
    va_list ap;
    // From here on each way out has to call va_end on ap; the caller still ends its own args.
    va_copy(ap, args);

    const char* p = format;
    while (*p) {
        const char* run = p;
        while (*p && *p != '%') ++p;
        out.Put(run, (size_t)(p - run));
        if (!*p)
            break;

        // Keeps the position of the %, so an unknown sequence can be written back whole.
        const char* start = p++;
        Conversion conv;
        // Flags may come in any order or repeat. A 0 is taken as a flag only here, before the
        // width: %08x is the zero flag with width 8, %10d is width 10.
        for (;; ++p) {
            if (*p == '-')
                conv.left = true;
            else if (*p == '0')
                conv.zero = true;
            else if (*p == '+')
                conv.plus = true;
            else if (*p == ' ')
                conv.space = true;
            else if (*p == '#')
                conv.alternate = true;
            else
                break;
        }
        if (*p == '*') {
            conv.width = va_arg(ap, int);
            // A negative width argument means left alignment: -6 acts like %-6d.
            if (conv.width < 0) {
                conv.left = true;
                conv.width = -conv.width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') conv.width = conv.width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            ++p;
            conv.precision = 0;
            if (*p == '*') {
                // A negative argument leaves the precision below zero, which the helpers treat as
                // none given.
                conv.precision = va_arg(ap, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') conv.precision = conv.precision * 10 + (*p++ - '0');
            }
        }

        // Longer prefixes are tested before the shorter ones they begin with; otherwise hh would
        // be taken as h and I64 as a pointer-sized I.
        if (p[0] == 'h' && p[1] == 'h') {
            conv.size = Size::Char;
            p += 2;
        } else if (p[0] == 'h') {
            conv.size = Size::Short;
            ++p;
        } else if (p[0] == 'l' && p[1] == 'l') {
            conv.size = Size::Long64;
            p += 2;
        } else if (p[0] == 'l' || p[0] == 'w') {
            conv.wide = true;  // a 32-bit long for integers
            ++p;
        } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            conv.size = Size::Long64;
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            // The size stays Int, which is already 32 bits.
            p += 3;
        } else if (p[0] == 'I' || p[0] == 'z') {
            conv.size = Size::Pointer;
            ++p;
        }

        switch (*p) {
            case 'd':
            case 'i': {
                LONGLONG v = SignedArg(ap, conv.size);
                // Negating in unsigned arithmetic keeps the lowest 64-bit value defined: its
                // magnitude, 2^63, does not fit in LONGLONG.
                ULONGLONG magnitude = v < 0 ? (ULONGLONG)0 - (ULONGLONG)v : (ULONGLONG)v;
                Number(out, conv, magnitude, v < 0, 10, false, true);
                break;
            }
            case 'u':
                Number(out, conv, UnsignedArg(ap, conv.size), false, 10, false, false);
                break;
            case 'o':
                Number(out, conv, UnsignedArg(ap, conv.size), false, 8, false, false);
                break;
            case 'x':
                Number(out, conv, UnsignedArg(ap, conv.size), false, 16, false, false);
                break;
            case 'X':
                Number(out, conv, UnsignedArg(ap, conv.size), false, 16, true, false);
                break;
            case 'p': {
                Conversion pointer = conv;
                // Two digits per byte, so 0x1F prints as 000000000000001F with 8-byte pointers.
                // Setting a precision also turns the zero flag off in Number.
                pointer.precision = (int)(2 * sizeof(void*));
                pointer.alternate = false;
                Number(out, pointer, (ULONGLONG)(ULONG_PTR)va_arg(ap, void*), false, 16, true,
                       false);
                break;
            }
            case 'c': {
                char c = conv.wide ? Ascii((WCHAR)va_arg(ap, unsigned int)) : (char)va_arg(ap, int);
                Field(out, conv, &c, 1);
                break;
            }
            case 'C': {
                char c = Ascii((WCHAR)va_arg(ap, unsigned int));
                Field(out, conv, &c, 1);
                break;
            }
            case 's': {
                if (conv.wide) {
                    WideField(out, conv, va_arg(ap, const WCHAR*), -1);
                    break;
                }
                const char* s = va_arg(ap, const char*);
                if (!s)
                    s = "(null)";
                size_t length = 0;
                // The precision is tested together with each character, so %.3s takes at most 3
                // characters.
                while (s[length] && (conv.precision < 0 || length < (size_t)conv.precision))
                    ++length;
                Field(out, conv, s, length);
                break;
            }
            case 'S':
                WideField(out, conv, va_arg(ap, const WCHAR*), -1);
                break;
            case 'Z': {
                // %wZ: a counted UTF-16 string; %Z without w is shown the
                // same way, since the platform has no counted narrow string.
                const UNICODE_STRING* u = va_arg(ap, const UNICODE_STRING*);
                if (!u)
                    WideField(out, conv, nullptr, 0);
                else
                    WideField(out, conv, u->Buffer ? u->Buffer : u"", (long)(u->Length / 2));
                break;
            }
            case '%':
                out.Put("%", 1);
                break;
            default:
                // Not a conversion this formatter knows: shown as written.
                if (!*p) {
                    // The format ended inside a sequence, as in "50%". Returning here keeps the
                    // ++p below from stepping past the terminator.
                    out.Put(start, (size_t)(p - start));
                    va_end(ap);
                    return out.Count();
                }
                out.Put(start, (size_t)(p - start + 1));
                break;
        }
        // Every case leaves p on the conversion letter; this steps over it.
        ++p;
    }
    va_end(ap);
    return out.Count();
}

namespace {
// The sink state behind FormatToBuffer. used never exceeds capacity, so the room computed in
// PutToBuffer cannot wrap.
struct BufferTarget {
    char* buffer;
    size_t capacity;  // without the terminator
    size_t used;
};

// Once the buffer is full, room is 0 and later pieces are dropped while formatting runs on to its
// end.
void PutToBuffer(void* context, const char* text, size_t length)
{
    auto* target = static_cast<BufferTarget*>(context);
    size_t room = target->capacity - target->used;
    if (length > room)
        length = room;
    for (size_t i = 0; i < length; ++i) target->buffer[target->used + i] = text[i];
    target->used += length;
}
}  // namespace

// Returns the characters stored, without the terminator, not the full length: with size 8,
// "abcdefghij" is stored as "abcdefg" and gives 7. A null buffer or size 0 writes nothing.
size_t FormatToBuffer(char* buffer, size_t size, const char* format, ...)
{
    if (!buffer || size == 0)
        return 0;
    BufferTarget target{buffer, size - 1, 0};
    CharSink sink{PutToBuffer, &target};
    va_list args;
    va_start(args, format);
    FormatV(sink, format, args);
    va_end(args);
    // capacity is size - 1, so this index is in range even when the text was cut.
    buffer[target.used] = 0;
    return target.used;
}

}  // namespace plat::core
