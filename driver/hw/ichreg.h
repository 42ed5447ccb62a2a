// Registers of the ICH's native audio bus-master space (NABMBAR), by byte
// offset, and the bits the driver uses.
#pragma once

#include <wdm.h>

// The three bus-master boxes share one layout at these bases.
constexpr ULONG PI_BASE = 0x00;  // PCM in
constexpr ULONG PO_BASE = 0x10;  // PCM out
constexpr ULONG MC_BASE = 0x20;  // Mic in

// Box-relative offsets.
constexpr ULONG X_BDBAR = 0x00;  // 32: buffer descriptor list base address
constexpr ULONG X_CIV = 0x04;    // 8: current index value
constexpr ULONG X_LVI = 0x05;    // 8: last valid index
constexpr ULONG X_SR = 0x06;     // 16: status
constexpr ULONG X_PICB = 0x08;   // 16: samples left in the current buffer
constexpr ULONG X_PIV = 0x0A;    // 8: prefetched index value
constexpr ULONG X_CR = 0x0B;     // 8: control

constexpr ULONG PI_BDBAR = PI_BASE + X_BDBAR;
constexpr ULONG PI_CIV = PI_BASE + X_CIV;
constexpr ULONG PI_LVI = PI_BASE + X_LVI;
constexpr ULONG PI_SR = PI_BASE + X_SR;
constexpr ULONG PI_PICB = PI_BASE + X_PICB;
constexpr ULONG PI_PIV = PI_BASE + X_PIV;
constexpr ULONG PI_CR = PI_BASE + X_CR;

constexpr ULONG PO_BDBAR = PO_BASE + X_BDBAR;
constexpr ULONG PO_CIV = PO_BASE + X_CIV;
constexpr ULONG PO_LVI = PO_BASE + X_LVI;
constexpr ULONG PO_SR = PO_BASE + X_SR;
constexpr ULONG PO_PICB = PO_BASE + X_PICB;
constexpr ULONG PO_PIV = PO_BASE + X_PIV;
constexpr ULONG PO_CR = PO_BASE + X_CR;

constexpr ULONG MC_BDBAR = MC_BASE + X_BDBAR;
constexpr ULONG MC_CIV = MC_BASE + X_CIV;
constexpr ULONG MC_LVI = MC_BASE + X_LVI;
constexpr ULONG MC_SR = MC_BASE + X_SR;
constexpr ULONG MC_PICB = MC_BASE + X_PICB;
constexpr ULONG MC_PIV = MC_BASE + X_PIV;
constexpr ULONG MC_CR = MC_BASE + X_CR;

constexpr ULONG GLOB_CNT = 0x2C;  // 32: global control
constexpr ULONG GLOB_STA = 0x30;  // 32: global status
constexpr ULONG CAS = 0x34;       // 8: codec access semaphore

// CR bits.
constexpr UCHAR CR_RPBM = 0x01;   // run the bus master
constexpr UCHAR CR_RR = 0x02;     // reset the box's registers
constexpr UCHAR CR_LVBIE = 0x04;  // interrupt on last valid buffer
constexpr UCHAR CR_FEIE = 0x08;   // interrupt on FIFO error
constexpr UCHAR CR_IOCE = 0x10;   // interrupt on completion

// SR bits; bits 2 to 4 are cleared by writing them as 1.
constexpr USHORT SR_DCH = 0x0001;    // halted
constexpr USHORT SR_CELV = 0x0002;   // current equals last valid, and done
constexpr USHORT SR_LVBCI = 0x0004;  // last valid buffer completed
constexpr USHORT SR_BCIS = 0x0008;   // buffer with IOC completed
constexpr USHORT SR_FIFOE = 0x0010;  // FIFO error

// GLOB_CNT bits.
constexpr ULONG GLOB_CNT_GIE = 0x00000001;        // GPI interrupt enable
constexpr ULONG GLOB_CNT_COLD_RESET = 0x00000002;  // 0 holds the codecs in reset
constexpr ULONG GLOB_CNT_WARM_RESET = 0x00000004;
constexpr ULONG GLOB_CNT_ACLINK_OFF = 0x00000008;  // AC-link shut off

// GLOB_STA bits.
constexpr ULONG GLOB_STA_PIINT = 0x00000020;  // PCM in interrupt
constexpr ULONG GLOB_STA_POINT = 0x00000040;  // PCM out interrupt
constexpr ULONG GLOB_STA_MINT = 0x00000080;   // Mic in interrupt
constexpr ULONG GLOB_STA_PCR = 0x00000100;    // primary codec ready
constexpr ULONG GLOB_STA_SCR = 0x00000200;    // secondary codec ready
constexpr ULONG GLOB_STA_RCS = 0x00008000;    // a codec read got no answer
constexpr ULONG GLOB_STA_AD3 = 0x00010000;    // audio side's power-down semaphore
constexpr ULONG GLOB_STA_MD3 = 0x00020000;    // modem side's power-down semaphore

// CAS bit: read as 1 while another codec access owns the semaphore.
constexpr UCHAR CAS_CA = 0x01;
