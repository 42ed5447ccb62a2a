// The processor's own instructions the guest needs: port I/O, the time-stamp
// counter, the interrupt flag and halting.
#pragma once

#include <stdint.h>

namespace guest::cpu {

inline uint8_t In8(uint16_t port)
{
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline uint16_t In16(uint16_t port)
{
    uint16_t v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline uint32_t In32(uint16_t port)
{
    uint32_t v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline void Out8(uint16_t port, uint8_t v)
{
    asm volatile("outb %0, %1" : : "a"(v), "Nd"(port));
}
inline void Out16(uint16_t port, uint16_t v)
{
    asm volatile("outw %0, %1" : : "a"(v), "Nd"(port));
}
inline void Out32(uint16_t port, uint32_t v)
{
    asm volatile("outl %0, %1" : : "a"(v), "Nd"(port));
}

inline uint64_t ReadTsc()
{
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return ((uint64_t)hi << 32) | lo;
}

inline bool InterruptsEnabled()
{
    uint32_t flags;
    asm volatile("pushfl; popl %0" : "=r"(flags));
    return (flags & 0x200) != 0;
}
inline void DisableInterrupts()
{
    asm volatile("cli" ::: "memory");
}
inline void EnableInterrupts()
{
    asm volatile("sti" ::: "memory");
}
// Enables interrupts and halts in one step: an interrupt that is already
// pending still wakes the halt, because sti takes effect after the next
// instruction.
inline void EnableAndHalt()
{
    asm volatile("sti; hlt" ::: "memory");
}
inline void Pause()
{
    asm volatile("pause");
}

}  // namespace guest::cpu
