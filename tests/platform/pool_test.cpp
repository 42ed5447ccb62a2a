// The kernel pool, its fault knob and leak report, and the kit's unknown base.
#include <cstdint>

#include <stdunk.h>

#include "harness.h"

namespace platform_test {
namespace {

using PoolTest = PlatformTest;

// The buffer is sized to kMaxTags up front, then cut to the count PoolUsage returns, so size() is
// the number of entries reported. The result is a copy and has to be fetched again after a free to
// show the change.
std::vector<plat::PoolTagUsage> Usage(plat::System& system)
{
    std::vector<plat::PoolTagUsage> out(plat::System::kMaxTags);
    out.resize(system.PoolUsage(out.data(), static_cast<ULONG>(out.size())));
    return out;
}

TEST_F(PoolTest, CountsLiveAllocationsPerTagUntilFreed)
{
    void* a = ExAllocatePoolWithTag(NonPagedPool, 10, PoolTag("AAAA"));
    void* b = ExAllocatePoolWithTag(NonPagedPool, 20, PoolTag("AAAA"));
    void* c = ExAllocatePoolWithTag(PagedPool, 5, PoolTag("BBBB"));
    ASSERT_TRUE(a && b && c);
    // Even a 10-byte request is expected to start on a 16-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    RtlFillMemory(b, 20, 0x5A);  // the block is usable to its end

    EXPECT_EQ(Sys().LiveAllocations(), 3u);
    EXPECT_EQ(Sys().AllocationCount(), 3u);
    auto usage = Usage(Sys());
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[0].tag, PoolTag("AAAA"));
    EXPECT_EQ(usage[0].allocations, 2u);
    // 10 + 20 = 30: the report adds up the sizes as requested, not rounded up to the 16-byte
    // alignment, which would give 48.
    EXPECT_EQ(usage[0].bytes, 30u);
    EXPECT_EQ(usage[1].tag, PoolTag("BBBB"));
    EXPECT_EQ(usage[1].bytes, 5u);

    ExFreePool(a);
    usage = Usage(Sys());
    // Freeing the 10-byte block leaves its tag with one block of 20 bytes, although ExFreePool was
    // not told the tag.
    EXPECT_EQ(usage[0].allocations, 1u);
    EXPECT_EQ(usage[0].bytes, 20u);
    ExFreePoolWithTag(b, PoolTag("AAAA"));
    ExFreePool(c);
    EXPECT_EQ(Sys().LiveAllocations(), 0u);
    // Unlike the live count, this total does not fall on a free: three allocations were made, so
    // it stays 3.
    EXPECT_EQ(Sys().AllocationCount(), 3u);
    EXPECT_TRUE(h.Violations().empty());
}

TEST_F(PoolTest, FailAllocationHitsTheNthOfItsTagOnce)
{
    // Counting covers the given tag alone. In the run below the "Wdm " calls are passed over, the
    // first "PcCr" succeeds, the second fails, and the third succeeds because the fault is used
    // up.
    Sys().FailAllocation(2, PoolTag("PcCr"));
    std::vector<void*> kept;
    // Taking the tag as an array of five chars keeps the literal's length in its type: four
    // characters and the terminator. Refused allocations are not stored, so kept holds exactly the
    // blocks that need freeing.
    auto alloc = [&](const char(&tag)[5]) {
        void* p = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag(tag));
        if (p)
            kept.push_back(p);
        return p != nullptr;
    };
    EXPECT_TRUE(alloc("Wdm "));
    EXPECT_TRUE(alloc("PcCr"));
    EXPECT_TRUE(alloc("Wdm "));
    EXPECT_FALSE(alloc("PcCr"));
    EXPECT_TRUE(alloc("PcCr"));

    // With no tag given, the next allocation fails whatever its tag. The count starts at this
    // call, so the five allocations before it do not matter.
    Sys().FailAllocation(1);
    EXPECT_FALSE(alloc("Wdm "));
    EXPECT_TRUE(alloc("Wdm "));

    Sys().FailAllocation(1);
    // Zero disarms the fault set on the line before, so the next allocation goes through.
    Sys().FailAllocation(0);
    EXPECT_TRUE(alloc("Wdm "));

    // Four of the first five calls succeeded, then one, then one more: six live blocks. The two
    // refused calls add nothing.
    EXPECT_EQ(Sys().LiveAllocations(), kept.size());
    for (void* p : kept) ExFreePool(p);
}

TEST_F(PoolTest, FreeingForeignOrFreedPointersIsFlaggedAndNotDone)
{
    void* keep = ExAllocatePoolWithTag(NonPagedPool, 16, PoolTag("Keep"));
    void* p = ExAllocatePoolWithTag(NonPagedPool, 16, PoolTag("Gone"));
    ExFreePool(p);
    // The second free of the same pointer is the one reported; the first raises no violation.
    ExFreePool(p);
    ASSERT_EQ(h.Violations().size(), 1u);
    EXPECT_EQ(h.Violations()[0], "ExFreePool: pointer not allocated from pool or already freed");

    int onStack = 0;
    // The tag given matches a live block, so it is the address alone that makes this free invalid.
    // The block held by keep must stay allocated.
    ExFreePoolWithTag(&onStack, PoolTag("Keep"));
    EXPECT_TRUE(h.Flagged("ExFreePoolWithTag: pointer not allocated from pool or already freed"));
    EXPECT_EQ(Sys().LiveAllocations(), 1u);

    // A wrong tag is handled differently from a wrong address: it is flagged, but the block is
    // still freed, so the live count drops to zero.
    ExFreePoolWithTag(keep, PoolTag("Else"));
    EXPECT_TRUE(h.Flagged("ExFreePoolWithTag: tag differs"));
    EXPECT_EQ(Sys().LiveAllocations(), 0u);
}

TEST_F(PoolTest, PoolTypeMustSuitTheIrql)
{
    std::vector<void*> blocks;
    {
        plat::host::IrqlScope dispatch(DISPATCH_LEVEL);
        blocks.push_back(ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("Ok  ")));
        EXPECT_TRUE(h.Violations().empty());
        // DISPATCH_LEVEL lies above APC_LEVEL, so the request that was fine for nonpaged pool just
        // before is flagged for paged pool.
        blocks.push_back(ExAllocatePoolWithTag(PagedPool, 8, PoolTag("Page")));
        EXPECT_TRUE(h.Flagged("ExAllocatePoolWithTag: paged pool requested above APC_LEVEL"));
    }
    {
        plat::host::IrqlScope device(DISPATCH_LEVEL + 1);
        blocks.push_back(ExAllocatePool(NonPagedPool, 8));
        EXPECT_TRUE(h.Flagged("ExAllocatePool: nonpaged pool requested above DISPATCH_LEVEL"));
    }
    // The frees come after both scopes have closed. The final count of two shows that they add no
    // violation to those of the two bad requests.
    for (void* p : blocks) ExFreePool(p);
    EXPECT_EQ(h.Violations().size(), 2u);
}

// The constructor sets neither destroyed nor fields, so their first values come from the memory
// operator new hands over. The destructor reads destroyed, which therefore has to be null or point
// to an int that outlives the object.
class Counted : public IUnknown, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(Counted);
    ~Counted() override
    {
        if (destroyed)
            ++*destroyed;
    }
    int* destroyed;
    ULONG fields[6];
};

NTSTATUS Counted::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown)) {
        *Interface = static_cast<PUNKNOWN>(this);
        // The caller receives a counted reference and owes a Release; the failure path below
        // clears the pointer and counts nothing.
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

TEST_F(PoolTest, ObjectsAreZeroFilledPoolBlocksWithTheirTag)
{
    // Leave non-zero bytes behind for the object allocations to reuse.
    for (int i = 0; i < 4; ++i) {
        // Same size as the object, to make reuse of the dirty memory likely. Without it the zero
        // checks below could pass on memory that merely happened to be zero.
        void* junk = ExAllocatePoolWithTag(NonPagedPool, sizeof(Counted), PoolTag("Junk"));
        RtlFillMemory(junk, sizeof(Counted), 0xCD);
        ExFreePool(junk);
    }
    auto* tagged = new (NonPagedPool, PoolTag("Objt")) Counted(nullptr);
    auto* untagged = new (PagedPool) Counted(nullptr);
    ASSERT_TRUE(tagged && untagged);
    for (ULONG f : tagged->fields) EXPECT_EQ(f, 0u);
    EXPECT_EQ(tagged->destroyed, nullptr);

    ULONG tag = 0;
    ASSERT_TRUE(Sys().BlockTag(tagged, &tag));
    EXPECT_EQ(tag, PoolTag("Objt"));
    ASSERT_TRUE(Sys().BlockTag(untagged, &tag));
    // The object created without a tag carries the default one, 'PcCr'.
    EXPECT_EQ(tag, PoolTag("PcCr"));

    int destroyed = 0;
    tagged->destroyed = &destroyed;
    untagged->destroyed = &destroyed;
    // A new object has a count of zero, so it needs one AddRef before the Release that destroys
    // it.
    tagged->AddRef();
    untagged->AddRef();
    EXPECT_EQ(tagged->Release(), 0u);
    EXPECT_EQ(untagged->Release(), 0u);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(Sys().LiveAllocations(), 0u);
    EXPECT_TRUE(h.Violations().empty());
}

TEST_F(PoolTest, AllocationFailureGivesNoObject)
{
    Sys().FailAllocation(1, PoolTag("Objt"));
    // When operator new returns null the constructor is skipped and the whole expression is null,
    // so callers can test the pointer.
    EXPECT_EQ(new (NonPagedPool, PoolTag("Objt")) Counted(nullptr), nullptr);
    EXPECT_EQ(Sys().LiveAllocations(), 0u);
}

TEST_F(PoolTest, ReferenceCountStartsAtZeroAndCannotGoBelow)
{
    int destroyed = 0;
    auto* object = new (NonPagedPool, PoolTag("Objt")) Counted(nullptr);
    object->destroyed = &destroyed;

    // Not aggregated: the object's own non-delegating unknown is its outer.
    EXPECT_EQ(object->GetOuterUnknown(),
              reinterpret_cast<PUNKNOWN>(static_cast<INonDelegatingUnknown*>(object)));

    // Releasing at zero is reported and otherwise ignored: the object is neither destroyed nor
    // returned to the pool.
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_TRUE(h.Flagged("Release: reference count below zero"));
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(Sys().LiveAllocations(), 1u);

    // The result is 1, so the rejected Release did not push the count below zero.
    EXPECT_EQ(object->AddRef(), 1u);
    PUNKNOWN viaQuery = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&viaQuery)),
              STATUS_SUCCESS);
    EXPECT_EQ(viaQuery, static_cast<PUNKNOWN>(object));
    // Starts out non-null so that the check below can see the failed query clear it.
    PVOID other = &destroyed;
    EXPECT_EQ(object->QueryInterface(IID_IResourceList, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
    // The count went to 1 with AddRef and to 2 with the successful query; the failed one added
    // nothing. The two releases therefore return 1 and 0.
    EXPECT_EQ(viaQuery->Release(), 1u);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(h.Violations().size(), 1u);
}

TEST_F(PoolTest, RemoveDeviceReportsWhatIsLeftPerTag)
{
    void* a = ExAllocatePoolWithTag(PagedPool, 100, PoolTag("Wdm "));
    void* b = ExAllocatePoolWithTag(PagedPool, 28, PoolTag("Wdm "));
    auto* object = new (NonPagedPool, PoolTag("PcCr")) Counted(nullptr);
    object->AddRef();
    // A tag whose blocks have all been freed must not turn up in the leak report.
    ExFreePool(ExAllocatePoolWithTag(PagedPool, 1, PoolTag("Free")));

    // The return value counts blocks, while violations are raised per tag: three blocks under two
    // tags give 3 and two messages, with 100 + 28 = 128 bytes for the first.
    EXPECT_EQ(Sys().RemoveDevice(), 3u);
    ASSERT_EQ(h.Violations().size(), 2u);
    EXPECT_EQ(h.Violations()[0], "RemoveDevice: leak: tag 'Wdm ', 2 allocations, 128 bytes");
    EXPECT_EQ(h.Violations()[1], "RemoveDevice: leak: tag 'PcCr', 1 allocation, " +
                                     std::to_string(sizeof(Counted)) + " bytes");
    (void)a;
    (void)b;
}

}  // namespace
}  // namespace platform_test
