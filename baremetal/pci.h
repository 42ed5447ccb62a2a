// PCI configuration space through the processor's configuration ports
// (mechanism 1), and discovery of one function by its IDs.
#pragma once

#include <stdint.h>

namespace guest::pci {

struct IoRange {
    uint32_t base;
    uint32_t length;
};

struct Function {
    uint8_t bus, device, function;
    uint16_t vendorId, deviceId;
    uint8_t revision;
    uint16_t subsystemVendorId, subsystemId;
    IoRange bar[2];  // BAR0 and BAR1, decoded as I/O ranges (length 0 when not I/O)
    uint8_t interruptLine;
    uint8_t interruptPin;  // 1 = INTA
};

// Finds the first function with the IDs on buses 0 to 255 and reads its
// resources; false when there is none.
bool Find(uint16_t vendorId, uint16_t deviceId, Function* out);

// Turns on I/O decoding and bus mastering in the command register.
void EnableIoAndBusMaster(const Function& function);
uint16_t Command(const Function& function);

}  // namespace guest::pci
