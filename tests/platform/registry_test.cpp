// Registry keys of the framework over the in-memory registry.
#include <cstring>

#include "fake_driver.h"

namespace platform_test {
namespace {

// RtlInitUnicodeString stores the pointer and does not copy the text, so the text must outlive the
// result. String literals do. Length counts bytes, without the terminator.
UNICODE_STRING Name(const char16_t* text)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

class RegistryTest : public DeviceTest {
protected:
    // The caller owns the returned reference and must release it, or the key stays open and its
    // pool block counts as a leak.
    PREGISTRYKEY OpenDriverKey()
    {
        PREGISTRYKEY key = nullptr;
        EXPECT_EQ(PcNewRegistryKey(&key, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, Fdo(), nullptr,
                                   nullptr, 0, nullptr),
                  STATUS_SUCCESS);
        return key;
    }
    // Opens the key or creates it; disposition tells which. The caller releases the result.
    PREGISTRYKEY SubKey(PREGISTRYKEY parent, const char16_t* name, ULONG* disposition)
    {
        UNICODE_STRING s = Name(name);
        PREGISTRYKEY key = nullptr;
        EXPECT_EQ(parent->NewSubKey(&key, nullptr, KEY_ALL_ACCESS, &s, 0, disposition),
                  STATUS_SUCCESS);
        return key;
    }
};

TEST_F(RegistryTest, PartialInformationAndItsBufferRules)
{
    h.registry.SetDword("Pelk", "MasterVolume", 0x11223344);
    PREGISTRYKEY root = OpenDriverKey();
    ULONG disposition = 0;
    // The key was stored as "Pelk", and the value is later asked for as "MASTERVOLUME": both
    // lookups ignore case.
    PREGISTRYKEY pelk = SubKey(root, u"pelk", &disposition);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    // The subkey does not depend on its parent's handle and stays usable after this release.
    root->Release();

    // Three ULONGs come before Data, so the header is 12 bytes and a DWORD value needs 16. In the
    // table, 0 and 11 are too small, 12 and 15 hold the header only, and 16 and 32 hold
    // everything.
    constexpr ULONG kHeader = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
    const struct {
        ULONG length;
        NTSTATUS status;
        bool headerFilled;
        bool dataFilled;
    } cases[] = {
        {0, STATUS_BUFFER_TOO_SMALL, false, false},
        {kHeader - 1, STATUS_BUFFER_TOO_SMALL, false, false},
        {kHeader, STATUS_BUFFER_OVERFLOW, true, false},
        {kHeader + 3, STATUS_BUFFER_OVERFLOW, true, false},
        {kHeader + 4, STATUS_SUCCESS, true, true},
        {kHeader + 20, STATUS_SUCCESS, true, true},
    };
    UNICODE_STRING name = Name(u"MASTERVOLUME");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        alignas(8) UCHAR buffer[64];
        std::memset(buffer, 0xCC, sizeof buffer);
        ULONG result = 0;
        // A zero length goes with a null buffer, the usual way to ask for the size needed.
        EXPECT_EQ(pelk->QueryValueKey(&name, KeyValuePartialInformation,
                                      c.length ? buffer : nullptr, c.length, &result),
                  c.status);
        // The full size of 16 is reported even when the call fails, so a caller can allocate that
        // much and ask again.
        EXPECT_EQ(result, kHeader + 4);
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
        if (c.headerFilled) {
            EXPECT_EQ(info->TitleIndex, 0u);
            EXPECT_EQ(info->Type, ULONG(REG_DWORD));
            EXPECT_EQ(info->DataLength, 4u);
        } else {
            // When not even the header fits, the buffer must be left as it was.
            EXPECT_EQ(buffer[0], 0xCC);
        }
        ULONG data;
        std::memcpy(&data, info->Data, 4);
        if (c.dataFilled)
            EXPECT_EQ(data, 0x11223344u);
        else
            EXPECT_EQ(data, 0xCCCCCCCCu);
    }

    UNICODE_STRING missing = Name(u"SrcType");
    UCHAR buffer[32];
    ULONG result = 0;
    EXPECT_EQ(
        pelk->QueryValueKey(&missing, KeyValuePartialInformation, buffer, sizeof buffer, &result),
        STATUS_OBJECT_NAME_NOT_FOUND);

    alignas(8) UCHAR basic[64];
    ASSERT_EQ(pelk->QueryValueKey(&name, KeyValueBasicInformation, basic, sizeof basic, &result),
              STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(basic);
    EXPECT_EQ(info->NameLength, name.Length);
    // The name returned matches the spelling used in the query, not the "MasterVolume" it was
    // stored under. Its length is in bytes: 12 characters make 24.
    EXPECT_EQ(std::memcmp(info->Name, name.Buffer, name.Length), 0);
    pelk->Release();
    EXPECT_EQ(h.registry.OpenKeys(), 0u);
    EXPECT_TRUE(h.Violations().empty());
}

TEST_F(RegistryTest, NewSubKeyCreatesWhatIsMissingAndDeleteKeyRemovesIt)
{
    // Writing a value also creates the keys on its path. The inner key is what makes PowerSettings
    // impossible to delete further down.
    h.registry.SetByte("PowerSettings\\Inner", "Flag", 1);
    PREGISTRYKEY root = OpenDriverKey();
    ULONG disposition = 0;
    PREGISTRYKEY mixer = SubKey(root, u"Mixer", &disposition);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    EXPECT_TRUE(h.registry.HasKey("Mixer"));

    // The open handle survives the deletion; the key is gone from the tree.
    EXPECT_EQ(mixer->DeleteKey(), STATUS_SUCCESS);
    EXPECT_FALSE(h.registry.HasKey("Mixer"));
    UNICODE_STRING name = Name(u"Any");
    UCHAR buffer[32];
    ULONG result;
    // The deleted state is reported ahead of a missing value: "Any" never existed, yet the status
    // is not STATUS_OBJECT_NAME_NOT_FOUND.
    EXPECT_EQ(
        mixer->QueryValueKey(&name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
        STATUS_KEY_DELETED);
    mixer->Release();

    PREGISTRYKEY power = SubKey(root, u"PowerSettings", &disposition);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    // A key that still has subkeys cannot be deleted. The refusal leaves the handle working, as
    // the write that follows shows.
    EXPECT_EQ(power->DeleteKey(), STATUS_CANNOT_DELETE);

    UCHAR data[2] = {7, 9};
    UNICODE_STRING written = Name(u"Written");
    EXPECT_EQ(power->SetValueKey(&written, REG_BINARY, data, 2), STATUS_SUCCESS);
    // Read back from the registry itself, in different case, to show that the write reached the
    // store and not just the handle.
    auto value = h.registry.GetValue("powersettings", "WRITTEN");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, ULONG(REG_BINARY));
    EXPECT_EQ(value->data, (std::vector<std::uint8_t>{7, 9}));
    power->Release();
    root->Release();

    EXPECT_EQ(h.registry.Keys(),
              (std::vector<std::string>{"PowerSettings", "PowerSettings\\Inner"}));
    EXPECT_EQ(h.registry.OpenKeys(), 0u);
}

// A tree far deeper than a settings file may give is still taken apart
// without running out of stack.
TEST(MapRegistry, ADeepTreeIsFreedWithoutRecursion)
{
    std::string path = "k";
    // Adds 199,999 levels to the first, 200,000 in all. Destructors that called each other once
    // per level would need a stack frame or more for each.
    for (int i = 1; i < 200'000; ++i) path += "\\k";
    auto registry = std::make_unique<plat::host::MapRegistry>();
    registry->SetDword(path, "Last", 1);
    ASSERT_TRUE(registry->HasKey(path));
    // The destruction is the actual test; it passes by returning.
    registry.reset();
}

TEST_F(RegistryTest, OpeningTheDriverKeyCanFail)
{
    // A non-null start value that is never dereferenced, there to show that a failed open clears
    // the output.
    PREGISTRYKEY key = reinterpret_cast<PREGISTRYKEY>(&driver);
    Sys().FailCall(plat::Call::NewRegistryKey, 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(PcNewRegistryKey(&key, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, Fdo(), nullptr,
                               nullptr, 0, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(key, nullptr);

    // The injected failure covered one call only, so this open gets as far as the registry and
    // fails with a different status.
    h.registry.SetDriverKeyFails(true);
    EXPECT_EQ(PcNewRegistryKey(&key, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, Fdo(), nullptr,
                               nullptr, 0, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    h.registry.SetDriverKeyFails(false);

    // The driver key works again by now, so the refusal is due to the key type asked for.
    EXPECT_EQ(PcNewRegistryKey(&key, nullptr, DeviceRegistryKey, KEY_ALL_ACCESS, Fdo(), nullptr,
                               nullptr, 0, nullptr),
              STATUS_INVALID_PARAMETER);
    // None of the failed opens may leave a key object in the pool.
    EXPECT_EQ(Sys().LiveAllocations(), 0u);
}

TEST_F(RegistryTest, KeysArePassiveLevelPoolObjects)
{
    PREGISTRYKEY root = OpenDriverKey();
    {
        plat::host::IrqlScope dispatch(DISPATCH_LEVEL);
        ULONG disposition;
        PREGISTRYKEY sub = SubKey(root, u"Pelk", &disposition);
        // The call is flagged but still carried out, so sub is a working key that has to be
        // released.
        EXPECT_TRUE(h.Flagged("IRegistryKey::NewSubKey: called above PASSIVE_LEVEL"));
        EXPECT_EQ(sub->DeleteKey(), STATUS_SUCCESS);
        sub->Release();
    }
    // The driver key is left open: it shows as a leak at removal.
    EXPECT_EQ(Sys().RemoveDevice(), 1u);
    // Only the root key is left, since sub was released. The text stops before the byte count, as
    // Flagged accepts part of a message.
    EXPECT_TRUE(h.Flagged("RemoveDevice: leak: tag 'PcRk', 1 allocation"));
    // The key object outlives the device removal, and this last release closes its handle in the
    // registry.
    root->Release();
    EXPECT_EQ(h.registry.OpenKeys(), 0u);
}

}  // namespace
}  // namespace platform_test
