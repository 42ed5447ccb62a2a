// The header-agreement program: the facts of facts.h as one table, built
// against whichever header set is on the include path. Against ours it runs
// and prints the table; against the published set it is a kernel image that
// is never run: rilvex_facts reads the same table out of its .facts section.
//
// Every record is four machine words, {name, kind, a, b}, so the table reads
// the same from memory or from the image file; a method's record holds the
// member pointer, whose first word is the slot's byte offset plus one (the
// C++ ABI both compilers follow).
#ifdef RILVEX_FACTS_KIT
#include <initguid.h>
#endif

#include <wdm.h>
#include <portcls.h>
#include <stdunk.h>
#include <ksmedia.h>

#include <stddef.h>
#include <stdint.h>

#ifdef RILVEX_FACTS_KIT
// The published IID_IUnknown, which the fix-up header declares in place of
// the kit's misdefined one, and GUID_NULL, which kernel-mode code has no
// library for.
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(GUID_NULL, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
#endif

namespace {

enum : uintptr_t { kSize = 1, kField = 2, kValue = 3, kGuid = 4, kMethod = 5 };

#define RILVEX_CAT2(a, b) a##b
#define RILVEX_CAT(a, b) RILVEX_CAT2(a, b)
#define RILVEX_MEMBER(...) struct { const char* name; uintptr_t kind; __VA_ARGS__; } RILVEX_CAT(f, __COUNTER__);

struct Table {
#define SIZE(T) RILVEX_MEMBER(uintptr_t a; uintptr_t b)
#define FIELD(T, F) RILVEX_MEMBER(uintptr_t a; uintptr_t b)
#define VALUE(N) RILVEX_MEMBER(uintptr_t a; uintptr_t b)
#define GUIDOF(N) RILVEX_MEMBER(const GUID* a; uintptr_t b)
#define METHOD(I, M) RILVEX_MEMBER(decltype(&I::M) a)
#include "facts.h"
#undef SIZE
#undef FIELD
#undef VALUE
#undef GUIDOF
#undef METHOD
    const char* end;
};

}  // namespace

extern "C" __attribute__((used, section(".facts"))) const Table rilvex_facts = {
#define SIZE(T) {#T, kSize, sizeof(T), 0},
#define FIELD(T, F) {#T "." #F, kField, offsetof(T, F), 0},
#define VALUE(N) {#N, kValue, (uintptr_t)(N), 0},
#define GUIDOF(N) {#N, kGuid, &N, 0},
#define METHOD(I, M) {#I "::" #M, kMethod, &I::M},
#include "facts.h"
#undef SIZE
#undef FIELD
#undef VALUE
#undef GUIDOF
#undef METHOD
    nullptr,
};

#ifdef RILVEX_FACTS_KIT
// The image's entry: it is only read, never loaded.
extern "C" void FactsEntry() {}
#else
#include <stdio.h>
#include <string.h>

int main()
{
    struct Record {
        const char* name;
        uintptr_t kind;
        uintptr_t a;
        uintptr_t b;
    };
    static_assert(sizeof(Table) % sizeof(Record) == sizeof(const char*));
    const size_t count = sizeof(Table) / sizeof(Record);
    for (size_t i = 0; i < count; ++i) {
        Record r;
        memcpy(&r, reinterpret_cast<const char*>(&rilvex_facts) + i * sizeof(Record), sizeof(r));
        switch (r.kind) {
        case kSize:
            printf("size %s %llu\n", r.name, (unsigned long long)r.a);
            break;
        case kField:
            printf("offset %s %llu\n", r.name, (unsigned long long)r.a);
            break;
        case kValue:
            printf("value %s 0x%llx\n", r.name, (unsigned long long)r.a);
            break;
        case kGuid: {
            const unsigned char* g = reinterpret_cast<const unsigned char*>(r.a);
            printf("guid %s", r.name);
            for (int k = 0; k < 16; ++k) printf(k ? "%02x" : " %02x", g[k]);
            printf("\n");
            break;
        }
        case kMethod:
            printf("method %s %llu\n", r.name, (unsigned long long)((r.a - 1) / sizeof(void*)));
            break;
        }
    }
    return 0;
}
#endif
