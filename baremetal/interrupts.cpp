/*
 * Sets up the interrupt table and the two cascaded 8259 controllers, passes each line's interrupts
 * to its installed handler, and ends the run on a processor exception. The vector stubs lead to
 * GuestInterrupt, which hands controller vectors to Dispatch for the handler call and the
 * end-of-interrupt. Install, Mask, Unmask and Dispatch edit the shared g_mask and then write it to
 * both controllers. Init must come before Install, because it closes every line but the cascade.
 */
#include "interrupts.h"

#include "console.h"
#include "cpu.h"

extern "C" const uint32_t guest_vector_stubs[48];

namespace guest::irq {

namespace {

constexpr uint16_t kMasterCommand = 0x20;
constexpr uint16_t kMasterData = 0x21;
constexpr uint16_t kSlaveCommand = 0xA0;
constexpr uint16_t kSlaveData = 0xA1;
constexpr uint16_t kEdgeLevelMaster = 0x4D0;
constexpr uint16_t kEdgeLevelSlave = 0x4D1;
constexpr uint8_t kEndOfInterrupt = 0x20;
constexpr uint8_t kReadInService = 0x0B;
constexpr uint8_t kReadRequest = 0x0A;
constexpr unsigned kCascadeLine = 2;

struct Gate {
    uint16_t offsetLow;
    uint16_t selector;
    uint8_t zero;
    uint8_t type;
    uint16_t offsetHigh;
};
static_assert(sizeof(Gate) == 8);

// Packed because lidt expects the base directly after the 2-byte limit; padding would move it to
// offset 4.
struct __attribute__((packed)) TableRegister {
    uint16_t limit;
    uint32_t base;
};

// Init fills the first 48 entries; the rest stay zero, which marks them not present.
Gate g_idt[256];

struct LineHandler {
    Handler handler;
    void* context;
};
LineHandler g_handlers[16];
// Bit n set masks line n; the low byte belongs to the master, the high byte to the slave.
uint16_t g_mask = 0xFFFF;
uint32_t g_unexpected;

void WriteMask()
{
    cpu::Out8(kMasterData, (uint8_t)g_mask);
    cpu::Out8(kSlaveData, (uint8_t)(g_mask >> 8));
}

uint8_t ReadRegister(uint16_t command, uint8_t which)
{
    cpu::Out8(command, which);
    return cpu::In8(command);
}

uint8_t InService(uint16_t command)
{
    return ReadRegister(command, kReadInService);
}

void EndOfInterrupt(unsigned line)
{
    if (line >= 8)
        cpu::Out8(kSlaveCommand, kEndOfInterrupt);
    cpu::Out8(kMasterCommand, kEndOfInterrupt);
}

}  // namespace

// Called from the vector entry for lines 0 to 15.
void Dispatch(unsigned line)
{
    // A request that went away before it was acknowledged shows as line 7
    // or 15 with its in-service bit clear; it gets no end-of-interrupt of
    // its own (the master still needs one for a spurious slave request).
    if (line == 7 && !(InService(kMasterCommand) & 0x80)) {
        ++g_unexpected;
        return;
    }
    if (line == 15 && !(InService(kSlaveCommand) & 0x80)) {
        ++g_unexpected;
        cpu::Out8(kMasterCommand, kEndOfInterrupt);
        return;
    }
    LineHandler& h = g_handlers[line];
    if (h.handler) {
        h.handler(h.context);
    } else {
        ++g_unexpected;
        // Nothing here can quiet the source, so the line is closed to keep a level-triggered
        // request from interrupting endlessly.
        g_mask |= (uint16_t)(1u << line);
        WriteMask();
    }
    EndOfInterrupt(line);
}

void Init()
{
    for (unsigned v = 0; v < 48; ++v) {
        uint32_t stub = guest_vector_stubs[v];
        // 0x8E is a present 32-bit interrupt gate, which enters with interrupts off, so Dispatch
        // can change g_mask without turning them off itself.
        g_idt[v] = {(uint16_t)stub, 0x08, 0, 0x8E, (uint16_t)(stub >> 16)};
    }
    TableRegister idtr{sizeof g_idt - 1, (uint32_t)(uintptr_t)g_idt};
    asm volatile("lidt %0" : : "m"(idtr));

    // Initialisation sequence: edge/level from the control registers,
    // cascade on line 2, 8086 mode, vectors from kVectorBase.
    cpu::Out8(kMasterCommand, 0x11);
    cpu::Out8(kSlaveCommand, 0x11);
    cpu::Out8(kMasterData, kVectorBase);
    cpu::Out8(kSlaveData, kVectorBase + 8);
    // The master takes a bit mask of cascade lines (1 << 2 = 4), the slave its line number (2).
    cpu::Out8(kMasterData, 1u << kCascadeLine);
    cpu::Out8(kSlaveData, kCascadeLine);
    cpu::Out8(kMasterData, 0x01);
    cpu::Out8(kSlaveData, 0x01);
    g_mask = (uint16_t) ~(1u << kCascadeLine);
    WriteMask();
}

void SetLevelTriggered(unsigned line)
{
    uint16_t port = line < 8 ? kEdgeLevelMaster : kEdgeLevelSlave;
    cpu::Out8(port, (uint8_t)(cpu::In8(port) | (1u << (line & 7))));
}

bool IsLevelTriggered(unsigned line)
{
    uint16_t port = line < 8 ? kEdgeLevelMaster : kEdgeLevelSlave;
    return (cpu::In8(port) >> (line & 7)) & 1;
}

void Install(unsigned line, Handler handler, void* context)
{
    if (line >= 16)
        return;
    // The earlier state is restored at the end, so a call made with interrupts off does not turn
    // them on.
    bool enabled = cpu::InterruptsEnabled();
    cpu::DisableInterrupts();
    g_handlers[line] = {handler, context};
    if (handler)
        g_mask &= (uint16_t) ~(1u << line);
    else
        g_mask |= (uint16_t)(1u << line);
    WriteMask();
    if (enabled)
        cpu::EnableInterrupts();
}

// The mask changes from handlers too, so a change is made with interrupts
// off.
void Mask(unsigned line)
{
    bool enabled = cpu::InterruptsEnabled();
    cpu::DisableInterrupts();
    g_mask |= (uint16_t)(1u << line);
    WriteMask();
    if (enabled)
        cpu::EnableInterrupts();
}

void Unmask(unsigned line)
{
    bool enabled = cpu::InterruptsEnabled();
    cpu::DisableInterrupts();
    g_mask &= (uint16_t) ~(1u << line);
    WriteMask();
    if (enabled)
        cpu::EnableInterrupts();
}

bool Requested(unsigned line)
{
    // The request register shows a line even while it is masked, so a handler can mask its line
    // and the level can still be polled.
    uint8_t request = ReadRegister(line < 8 ? kMasterCommand : kSlaveCommand, kReadRequest);
    return (request >> (line & 7)) & 1;
}

uint32_t Unexpected()
{
    return g_unexpected;
}

}  // namespace guest::irq

namespace guest {

[[noreturn]] void Exit(bool success)
{
    cpu::Out8(0xF4, success ? kExitSuccess : kExitFailure);
    for (;;) {
        cpu::DisableInterrupts();
        asm volatile("hlt");
    }
}

}  // namespace guest

namespace {

// What the vector stubs push, lowest address first.
struct Frame {
    // The first eight fields follow the order pusha leaves in memory; eip, cs and eflags are what
    // the processor pushed.
    uint32_t edi, esi, ebp, esp, ebx, edx, ecx, eax;
    uint32_t vector;
    uint32_t error;
    uint32_t eip, cs, eflags;
};

}  // namespace

extern "C" void GuestInterrupt(Frame* frame)
{
    if (frame->vector >= guest::irq::kVectorBase) {
        guest::irq::Dispatch(frame->vector - guest::irq::kVectorBase);
        return;
    }
    // Holds the faulting address after a page fault (vector 14); for other exceptions it says
    // nothing about the cause.
    uint32_t cr2;
    asm volatile("mov %%cr2, %0" : "=r"(cr2));
    guest::console::Line("guest", "FAIL: exception %u, error 0x%X, eip 0x%08X, cr2 0x%08X",
                         frame->vector, frame->error, frame->eip, cr2);
    guest::Exit(false);
}
