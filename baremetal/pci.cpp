/*
 * Reaches PCI configuration space by writing an address to one port and moving 32 bits through
 * another. Find scans each bus, device and function in turn, and on a match collects the IDs, I/O
 * ranges and interrupt routing into a Function, which the command register calls then use as the
 * address. Finding a device also writes to it, because sizing its BARs switches I/O decoding off
 * for a moment, so it belongs before the device is in use.
 */
#include "pci.h"

#include "cpu.h"

namespace guest::pci {

namespace {

constexpr uint16_t kAddress = 0xCF8;
constexpr uint16_t kData = 0xCFC;
constexpr uint16_t kCommandIo = 0x0001;
constexpr uint16_t kCommandBusMaster = 0x0004;

// Bit 31 enables the access. Bus 0, device 3, function 0, offset 0x10 gives 0x80001810. The low
// two offset bits are dropped, so callers shift smaller fields out of the dword.
uint32_t Address(uint8_t bus, uint8_t device, uint8_t function, uint8_t offset)
{
    return 0x80000000u | ((uint32_t)bus << 16) | ((uint32_t)device << 11) |
           ((uint32_t)function << 8) | (offset & 0xFC);
}

uint32_t Read32(uint8_t bus, uint8_t device, uint8_t function, uint8_t offset)
{
    // The address port selects what the data port reaches, so no other configuration access may
    // come between the two.
    cpu::Out32(kAddress, Address(bus, device, function, offset));
    return cpu::In32(kData);
}

void Write32(uint8_t bus, uint8_t device, uint8_t function, uint8_t offset, uint32_t value)
{
    cpu::Out32(kAddress, Address(bus, device, function, offset));
    cpu::Out32(kData, value);
}

// An I/O BAR's base and the length it decodes, found by writing all ones
// with decoding off and reading back which address bits stick.
IoRange IoBar(const Function& f, uint8_t offset)
{
    uint32_t original = Read32(f.bus, f.device, f.function, offset);
    // Bit 0 marks an I/O BAR; a memory BAR is left unprobed and reported with length 0.
    if (!(original & 1))
        return {0, 0};
    uint32_t command = Read32(f.bus, f.device, f.function, 0x04);
    Write32(f.bus, f.device, f.function, 0x04, command & ~(uint32_t)kCommandIo);
    Write32(f.bus, f.device, f.function, offset, 0xFFFFFFFFu);
    uint32_t sizing = Read32(f.bus, f.device, f.function, offset);
    // The base goes back before decoding is restored, so the device does not answer at the probe
    // address.
    Write32(f.bus, f.device, f.function, offset, original);
    Write32(f.bus, f.device, f.function, 0x04, command);
    // Address bits above 15 may read back as zero on a 16-bit decoder.
    uint32_t mask = sizing & 0xFFFFFFFCu;
    // A readback of 0xFF01 gives the mask 0xFF00, widened to 0xFFFFFF00, and so a length of 0x100.
    if (!(mask & 0xFFFF0000u))
        mask |= 0xFFFF0000u;
    return {original & 0xFFFFFFFCu, ~mask + 1};
}

}  // namespace

bool Find(uint16_t vendorId, uint16_t deviceId, Function* out)
{
    // The counter is wider than a byte, since a uint8_t would wrap at 255 and never end the loop.
    for (unsigned bus = 0; bus < 256; ++bus) {
        for (uint8_t device = 0; device < 32; ++device) {
            for (uint8_t function = 0; function < 8; ++function) {
                uint32_t ids = Read32((uint8_t)bus, device, function, 0x00);
                if ((ids & 0xFFFF) == 0xFFFF) {
                    // Without function 0 there is no device; a gap at a higher number does not
                    // rule out later functions.
                    if (function == 0)
                        break;
                    continue;
                }
                // Bits 16 to 23 hold the header type, whose top bit marks a multi-function device.
                uint32_t header = Read32((uint8_t)bus, device, function, 0x0C);
                if ((ids & 0xFFFF) == vendorId && (ids >> 16) == deviceId) {
                    Function f{};
                    f.bus = (uint8_t)bus;
                    f.device = device;
                    f.function = function;
                    f.vendorId = (uint16_t)ids;
                    f.deviceId = (uint16_t)(ids >> 16);
                    f.revision = (uint8_t)Read32(f.bus, device, function, 0x08);
                    uint32_t subsystem = Read32(f.bus, device, function, 0x2C);
                    f.subsystemVendorId = (uint16_t)subsystem;
                    f.subsystemId = (uint16_t)(subsystem >> 16);
                    f.bar[0] = IoBar(f, 0x10);
                    f.bar[1] = IoBar(f, 0x14);
                    uint32_t interrupt = Read32(f.bus, device, function, 0x3C);
                    f.interruptLine = (uint8_t)interrupt;
                    f.interruptPin = (uint8_t)(interrupt >> 8);
                    *out = f;
                    return true;
                }
                // A single-function device answers on function 0 only.
                if (function == 0 && !((header >> 16) & 0x80))
                    break;
            }
        }
    }
    return false;
}

void EnableIoAndBusMaster(const Function& f)
{
    uint32_t command = Read32(f.bus, f.device, f.function, 0x04);
    // The upper half is the status register, whose bits clear on a write of 1.
    Write32(f.bus, f.device, f.function, 0x04, (command & 0xFFFF) | kCommandIo | kCommandBusMaster);
}

uint16_t Command(const Function& f)
{
    return (uint16_t)Read32(f.bus, f.device, f.function, 0x04);
}

}  // namespace guest::pci
