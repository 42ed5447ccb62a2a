// The AC'97 audio function of an Intel ICH, as the CPU sees it through port
// I/O: the codec (mixer) space forwarded over the AC-link to the codecs, and
// the bus-master space with the three DMA boxes and the global control,
// status and semaphore registers. Every access carries the current virtual
// time and returns what it cost the CPU; the model catches up lazily (codec
// readiness, link occupancy, semaphore release) from that time.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "machine/ac_link.h"
#include "machine/access_log.h"
#include "machine/analog.h"
#include "machine/codec.h"
#include "machine/dma.h"
#include "machine/memory.h"

namespace machine {

struct Config {
    CodecOptions primary;
    bool modem = false;                    // a secondary modem codec on the link
    bool linkUpAtPowerOn = true;           // GLOB_CNT = 0x2 and codecs ready at t = 0
    uint64_t codecReadyDelayNs = 400'000;  // ready this long after the cold reset is released
    // Physical memory for DMA: where it starts and how large it is.
    uint64_t memoryBase = 0x0100'0000;
    size_t memoryBytes = 16u << 20;
    // An analog section (ADC, DAC, mixer, reference) powered up again, by
    // clearing its power-down bit or by a reset, reports ready in 0x26 this
    // long afterwards.
    uint64_t analogReadyDelayNs = 0;
    bool modemInD3 = false;  // the modem side's driver has set MD3 before the audio driver starts
    DmaResume dmaResume = DmaResume::Ich;  // what RPBM set again does (dma.h)
    // A box the firmware left with a completed buffer flagged (SR BCIS) and
    // its completion interrupt enabled (CR IOCE), as a boot-time chime does
    // that never cleans up: the line is up from power-on until the driver
    // writes the status back or resets the box. The engine is halted.
    std::optional<uint8_t> leftoverInterruptBox;  // a Box, as its index
};

struct IchFaults {
    uint32_t casHeldReads = 0;  // the next n CAS reads return 1 and do not take it
    // The casRefusedTake-th take of the semaphore from now (1: the next) is
    // refused: that CAS read and the next casRefusedReads - 1 return 1, so
    // the access software wanted it for never happens. A test finds the
    // take of a given access in the access log of an identical run.
    uint32_t casRefusedTake = 0;
    uint32_t casRefusedReads = 0;
    uint32_t rcsReads = 0;      // the next n codec reads get no answer
    // By box (PCM in, PCM out, Mic in): the engine cannot reach memory for
    // the frames its converter asks for in [fromNs, untilNs), so its FIFO
    // runs dry (out) or over (in).
    using Window = StallWindow;
    std::array<Window, 3> dmaStall{};
    // By box: the lostLviWrite-th write of its last valid index from now
    // (1: the next) never takes effect, as a write the device did not take:
    // the register keeps its value and nothing resumes.
    std::array<uint32_t, 3> lostLviWrite{};
    // By box: a paused engine halts (DCH) this many frames later than at
    // the end of the frame in progress, as a device slow to go idle.
    std::array<uint32_t, 3> haltLateFrames{};
};

// Bus-master register offsets (NABMBAR).
namespace reg {
inline constexpr uint16_t kBoxPi = 0x00;
inline constexpr uint16_t kBoxPo = 0x10;
inline constexpr uint16_t kBoxMc = 0x20;
inline constexpr uint16_t kBdbar = 0x00;  // within a box
inline constexpr uint16_t kCiv = 0x04;
inline constexpr uint16_t kLvi = 0x05;
inline constexpr uint16_t kSr = 0x06;
inline constexpr uint16_t kPicb = 0x08;
inline constexpr uint16_t kPiv = 0x0A;
inline constexpr uint16_t kCr = 0x0B;
inline constexpr uint16_t kGlobCnt = 0x2C;
inline constexpr uint16_t kGlobSta = 0x30;
inline constexpr uint16_t kCas = 0x34;
}  // namespace reg

namespace bits {
inline constexpr uint32_t kCntGie = 1u << 0;
inline constexpr uint32_t kCntColdResetN = 1u << 1;
inline constexpr uint32_t kCntWarmReset = 1u << 2;
inline constexpr uint32_t kCntLinkOff = 1u << 3;
inline constexpr uint32_t kStaGsci = 1u << 0;
inline constexpr uint32_t kStaPiInt = 1u << 5;
inline constexpr uint32_t kStaPoInt = 1u << 6;
inline constexpr uint32_t kStaMcInt = 1u << 7;
inline constexpr uint32_t kStaPcr = 1u << 8;
inline constexpr uint32_t kStaScr = 1u << 9;
inline constexpr uint32_t kStaPri = 1u << 10;
inline constexpr uint32_t kStaSri = 1u << 11;
inline constexpr uint32_t kStaRcs = 1u << 15;
inline constexpr uint32_t kStaAd3 = 1u << 16;
inline constexpr uint32_t kStaMd3 = 1u << 17;
inline constexpr uint16_t kSrDch = 1u << 0;
inline constexpr uint16_t kSrCelv = 1u << 1;
inline constexpr uint16_t kSrLvbci = 1u << 2;
inline constexpr uint16_t kSrBcis = 1u << 3;
inline constexpr uint16_t kSrFifoe = 1u << 4;
inline constexpr uint8_t kCrRpbm = 1u << 0;
inline constexpr uint8_t kCrRr = 1u << 1;
inline constexpr uint8_t kCrLvbie = 1u << 2;
inline constexpr uint8_t kCrFeie = 1u << 3;
inline constexpr uint8_t kCrIoce = 1u << 4;
}  // namespace bits

// One bus-master box's registers, laid out as the box's 16 bytes of the
// bus-master space (on a little-endian host, the bytes the CPU reads).
struct BoxRegisters {
    uint32_t bdbar = 0;
    uint8_t civ = 0;
    uint8_t lvi = 0;
    uint16_t sr = bits::kSrDch;
    uint16_t picb = 0;
    uint8_t piv = 0;
    uint8_t cr = 0;
    uint32_t reserved = 0;  // 0x0C to 0x0F read 0
};
static_assert(sizeof(BoxRegisters) == 16 && offsetof(BoxRegisters, civ) == reg::kCiv &&
              offsetof(BoxRegisters, lvi) == reg::kLvi && offsetof(BoxRegisters, sr) == reg::kSr &&
              offsetof(BoxRegisters, picb) == reg::kPicb && offsetof(BoxRegisters, piv) == reg::kPiv &&
              offsetof(BoxRegisters, cr) == reg::kCr);

enum class Box : uint8_t { PcmIn = 0, PcmOut = 1, MicIn = 2 };

class Ich {
public:
    static constexpr uint32_t kCodecSpaceSize = 0x100;
    static constexpr uint32_t kBusMasterSpaceSize = 0x40;

    explicit Ich(const Config& config);

    // The harness assigns the I/O bases; nothing decodes before.
    void SetBases(uint32_t nambar, uint32_t nabmbar);
    bool Decodes(uint32_t port, unsigned widthBytes) const;

    struct Access {
        uint32_t value;
        uint64_t costNs;  // how long the CPU's I/O instruction took
    };
    // A start polls GLOB_STA hundreds of thousands of times with nothing
    // changing but the time: while the boxes are idle, that read is answered
    // from the status the last full read computed, up to the time the ready
    // bits change next and as long as the codecs' readiness faults stay as
    // they were. A box's register within one dword (what an interrupt
    // service reads and writes) is answered inline when the catch-up has
    // nothing to do. Whatever needs more (a call, a record that does not
    // fold into the last) takes the full path, which starts again.
    [[gnu::always_inline]] Access Read(uint64_t nowNs, uint32_t port, unsigned widthBytes)
    {
        if (port == m_status.port && widthBytes == 4 && nowNs - m_status.fromNs < m_status.spanNs &&
            !m_codecFaultsOut && m_log.Fold(m_status.logKey, nowNs)) {
            if (nowNs > m_syncedNs)
                m_syncedNs = nowNs;  // what the idle catch-up does
            return {m_status.value, kPciCycleNs};
        }
        const uint64_t offset = uint64_t{port} - m_boxBase;
        if (offset < reg::kGlobCnt) {
            if (FitsDword(offset, widthBytes) && !m_log.Enabled() && CaughtUpQuickly(nowNs)) {
                DropStatusCache();
                return {BoxRead(offset, widthBytes), kPciCycleNs};
            }
        } else if (offset == reg::kGlobSta && widthBytes == 4 && !m_log.Enabled() && !m_clocksIdle &&
                   nowNs - m_ready.fromNs < m_ready.spanNs && CaughtUpQuickly(nowNs)) {
            // The status while the boxes run (what an interrupt service
            // reads first), with the ready bits kept.
            DropStatusCache();
            return {m_globSta | m_ready.bits | BoxStatusBits(), kPciCycleNs};
        }
        return ReadDecoded(nowNs, port, widthBytes);
    }
    uint64_t Write(uint64_t nowNs, uint32_t port, unsigned widthBytes, uint32_t value)
    {
        if (WroteInline(nowNs, port, widthBytes, value))
            return kPciCycleNs;
        return WriteDecoded(nowNs, port, widthBytes, value);
    }
    // The write when it takes the inline path: a box's status or last valid
    // index with the boxes running, the catch-up with nothing to do and the
    // log off (what an interrupt service writes). It costs one PCI cycle
    // and resets nothing. False, with nothing done, for any other write.
    [[gnu::always_inline]] bool WroteInline(uint64_t nowNs, uint32_t port, unsigned widthBytes,
                                            uint32_t value)
    {
        const uint64_t offset = uint64_t{port} - m_boxBase;
        if (offset >= reg::kGlobCnt || m_log.Enabled() || m_clocksIdle)
            return false;
        BoxRegisters& box = m_boxes[offset >> 4];
        switch ((offset & 0xF) | uint64_t{widthBytes} << 4) {
            case reg::kSr | 2u << 4:
                if (!CaughtUpQuickly(nowNs))
                    return false;
                box.sr &= static_cast<uint16_t>(~(value & kSrClearable));
                // The line follows at once; the courses and the next event stay.
                if (m_lineValid)
                    m_lineUp = LineUp();
                break;
            case reg::kLvi | 1u << 4:
                // Not halted at the last valid buffer: nothing resumes. A
                // write the knobs may lose takes the full path.
                if (m_ichFaultsOut || m_engines[offset >> 4].HaltedAtLast() || !CaughtUpQuickly(nowNs))
                    return false;
                box.lvi = static_cast<uint8_t>(value & 0x1F);
                break;
            default:
                return false;
        }
        DropStatusCache();
        return true;
    }

    // DMA: the engines move frames at their converter's rate (PCM out at
    // the DAC rate, PCM in at the ADC rate, Mic in at the mic ADC rate) and
    // catch up lazily, on every access and on AdvanceTo.
    PhysicalMemory& Memory() { return m_memory; }
    // The DAC's samples as the engine sends them, ahead of the analog mixer.
    void SetDacSink(DacSink* sink) { m_analog.SetRawSink(sink); }
    // The record side of the input a record select code names (the mix
    // codes 5 and 6 name none); the output mix does not hear it.
    void SetInput(uint8_t recordSelectCode, SignalSource* source);
    // The codec's analog mixer: the inputs' signals, the outputs' sink.
    AnalogMixer& Analog() { return m_analog; }
    void SetDmaObserver(DmaObserver* observer) { m_dma.observer = observer; }
    void AdvanceTo(uint64_t nowNs) { CatchUp(nowNs); }
    // The level-triggered interrupt line, brought up to nowNs first. The
    // dispatcher asks it several times between two changes: before the
    // time the line and the next event were last worked out for stop
    // holding, the answer is the one kept.
    bool InterruptAsserted(uint64_t nowNs)
    {
        if (nowNs < m_quietUntilNs)
            return m_lineUp;
        return LineAt(nowNs);
    }
    // The first time after nowNs at which an engine completes a buffer or
    // meets a stall; UINT64_MAX when none will without an access.
    uint64_t NextDmaEventNs(uint64_t nowNs)
    {
        if (nowNs < m_quietUntilNs)
            return m_quietUntilNs;
        return NextEventAt(nowNs);
    }
    // NextDmaEventNs(nowNs) and InterruptAsserted(targetNs), for nowNs up to
    // targetNs, while the answers kept stand through targetNs: then neither
    // brings the engines anywhere, and true comes back with them in nextNs
    // and up. False, with nothing done, when either would work something out.
    bool KeptThrough(uint64_t targetNs, uint64_t& nextNs, bool& up) const
    {
        if (targetNs >= m_quietUntilNs)
            return false;
        nextNs = m_quietUntilNs;
        up = m_lineUp;
        return true;
    }
    // The rate the box's converter runs at now (as of the last catch-up).
    Rate ConverterRate(Box box) const
    {
        return m_clocksIdle ? CurrentRates(m_syncedNs)[static_cast<unsigned>(box)]
                            : m_engines[static_cast<unsigned>(box)].Clock().FrameRate();
    }
    uint64_t DroppedFrames() const { return m_dma.droppedFrames; }
    uint64_t BadDescriptorFetches() const { return m_dma.badDescriptors; }
    uint64_t ResetsWhileRunning() const { return m_dma.resetsWhileRunning; }

    // The fault knobs, which a test may change at any time through the
    // reference it got. Until a reference is handed out they are the
    // defaults, and the controller does not look at them again on every
    // access; once one is, it does, for good.
    CodecFaults& PrimaryFaults()
    {
        HandOutCodecFaults();
        return m_codecs[0].Faults();
    }
    CodecFaults& ModemFaults()
    {
        HandOutCodecFaults();
        return m_codecs[1].Faults();
    }
    IchFaults& Faults()
    {
        m_ichFaultsOut = true;
        m_quietUntilNs = 0;
        return m_faults;
    }

    // What the modem function's own driver does with its power-down
    // semaphore (GLOB_STA MD3) when it takes the modem codec to D3 or back.
    void SetModemInD3(bool inD3);

    // Inspection, without side effects or timing.
    // The register as the codec would answer it (whether or not it answers now).
    uint16_t CodecRegister(unsigned codec /*0 primary, 1 modem*/, uint8_t offset) const;
    uint32_t GlobalControl() const { return m_globCnt; }
    uint32_t GlobalStatus(uint64_t nowNs) const;
    bool CodecReady(unsigned codec, uint64_t nowNs) const;
    bool CasOwned(uint64_t nowNs) const;
    uint64_t LinkBusyUntilNs() const { return m_linkBusyUntil; }
    const BoxRegisters& BoxState(Box box) const { return m_boxes[static_cast<unsigned>(box)]; }
    const Config& Configuration() const { return m_config; }

    AccessLog& Log() { return m_log; }
    const AccessLog& Log() const { return m_log; }

private:
    static constexpr uint64_t kNever = UINT64_MAX;
    static constexpr uint32_t kGlobCntWritable = 0x0000003F;
    static constexpr uint32_t kGlobStaWriteOneToClear =
        bits::kStaGsci | bits::kStaPri | bits::kStaSri | bits::kStaRcs;
    static constexpr uint32_t kGlobStaReadWrite = bits::kStaAd3 | bits::kStaMd3;

    // The link-side state of one codec slot.
    struct Slot {
        bool present = false;
        bool stopped = false;            // link shut off or PR4: needs a reset
        bool releasedAtPowerOn = false;  // the firmware released the reset at t = 0
        uint64_t releasedAtNs = 0;       // last cold or warm reset release
        uint16_t sections = 0x000F;      // analog sections powered (0x26 bits 3:0)
        std::array<uint64_t, 4> sectionReadyAtNs{};
    };

    // The global status as of fromNs, good for reads in [fromNs, untilNs).
    struct ReadyFaults {
        bool absent = false;
        bool neverReady = false;
        std::optional<uint64_t> readyDelayNs;
        bool operator==(const ReadyFaults& other) const
        {
            return absent == other.absent && neverReady == other.neverReady &&
                   readyDelayNs == other.readyDelayNs;
        }
    };
    struct StatusCache {
        uint32_t port = UINT32_MAX;  // none: GLOB_STA's port while the cache is filled
        uint32_t value = 0;
        uint64_t logKey = 0;  // the read's in the access log
        uint64_t fromNs = 0;
        uint64_t spanNs = 0;  // good until fromNs + spanNs
        std::array<ReadyFaults, 2> faults{};
        bool modemPresent = false;  // an empty slot's faults do not matter
    };
    static ReadyFaults ReadyFaultsOf(const CodecFaults& faults)
    {
        return {faults.absent, faults.neverReady, faults.readyDelayNs};
    }
    bool ReadyFaultsAsCached() const
    {
        return !m_codecFaultsOut || ReadyFaultsAsFilled();
    }
    [[gnu::noinline]] bool ReadyFaultsAsFilled() const
    {
        return m_status.faults[0] == ReadyFaultsOf(m_codecs[0].Faults()) &&
               (!m_status.modemPresent ||
                m_status.faults[1] == ReadyFaultsOf(m_codecs[1].Faults()));
    }
    void FillStatusCache(uint64_t nowNs, uint32_t value);
    // The codecs' ready bits (GLOB_STA PCR and SCR) as of fromNs, good for
    // [fromNs, fromNs + spanNs) while the link and the slots stay as they
    // are (GLOB_CNT and codec writes drop them) and the codecs' faults were
    // not handed out.
    struct ReadyBits {
        uint64_t fromNs = 0;
        uint64_t spanNs = 0;
        uint32_t bits = 0;
    };
    void DropReady() { m_ready.spanNs = 0; }
    // The first time after nowNs at which a codec's ready bit rises
    // without an access (kNever: none does).
    uint64_t ReadyChangeNs(uint64_t nowNs) const;
    // The status for a read, with the ready bits kept.
    uint32_t StatusRead(uint64_t nowNs);
    // GLOB_STA's box interrupt bits (PIINT, POINT, MINT).
    uint32_t BoxStatusBits() const
    {
        constexpr uint16_t kInterruptStatus = bits::kSrLvbci | bits::kSrBcis | bits::kSrFifoe;
        static_assert(bits::kStaPoInt == bits::kStaPiInt << 1 && bits::kStaMcInt == bits::kStaPiInt << 2);
        return (uint32_t{(m_boxes[0].sr & kInterruptStatus) != 0} |
                uint32_t{(m_boxes[1].sr & kInterruptStatus) != 0} << 1 |
                uint32_t{(m_boxes[2].sr & kInterruptStatus) != 0} << 2) *
               bits::kStaPiInt;
    }
    void DropStatusCache() { m_status.port = UINT32_MAX; }
    [[gnu::noinline]] Access ReadDecoded(uint64_t nowNs, uint32_t port, unsigned widthBytes);
    [[gnu::noinline]] uint64_t WriteDecoded(uint64_t nowNs, uint32_t port, unsigned widthBytes,
                                            uint32_t value);
    static constexpr uint32_t WidthMask(unsigned width)
    {
        return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    }
    // A width the bus carries (1, 2 or 4 bytes) within the dword: bit
    // 8 * (offset & 3) + width of the table.
    static constexpr bool FitsDword(uint64_t offset, unsigned width)
    {
        constexpr uint32_t kFits = 0x02060616;
        return width < 8 && ((kFits >> (8 * (offset & 3) + width)) & 1) != 0;
    }
    // A box register that FitsDword, read from the boxes' bytes.
    uint32_t BoxRead(uint64_t offset, unsigned width) const
    {
        if constexpr (std::endian::native == std::endian::little) {
            static constexpr uint32_t kMasks[8] = {0, 0xFF, 0xFFFF, 0, 0xFFFFFFFF, 0, 0, 0};
            uint32_t raw;
            std::memcpy(&raw, reinterpret_cast<const uint8_t*>(m_boxes.data()) + offset, 4);
            return raw & kMasks[width];  // below 8 (FitsDword)
        } else {
            return (BoxDword(m_boxes[offset >> 4], offset & 0xC) >> (8 * (offset & 3))) &
                   WidthMask(width);
        }
    }
    static constexpr uint16_t kSrClearable = bits::kSrLvbci | bits::kSrBcis | bits::kSrFifoe;
    [[gnu::noinline]] Access ReadCodecSpace(uint64_t nowNs, uint16_t offset, unsigned widthBytes);
    inline uint64_t WriteBusMasterSpace(uint64_t nowNs, uint32_t port, unsigned widthBytes,
                                        uint32_t value);
    [[gnu::noinline]] uint64_t WriteCodecSpace(uint64_t nowNs, uint32_t port, unsigned widthBytes,
                                               uint32_t value);
    [[gnu::noinline]] uint64_t WriteWhileIdle(uint64_t nowNs, bool busMaster, uint32_t port,
                                              unsigned widthBytes, uint32_t value);

    bool InCodecSpace(uint32_t port, unsigned width) const;
    bool InBusMasterSpace(uint32_t port, unsigned width) const;

    uint64_t ReadyAtNs(unsigned codec) const;
    void OccupyLink(uint64_t completionNs);
    // Starts the settling time of the codec's sections that have just been
    // powered up.
    void NoteSections(unsigned codec, uint64_t nowNs);
    uint16_t SettledSections(unsigned codec, uint64_t nowNs) const;

    uint32_t CodecRead(uint64_t nowNs, uint16_t offset, unsigned width, uint64_t& costNs);
    uint64_t CodecWrite(uint64_t nowNs, uint16_t offset, unsigned width, uint32_t value);

    [[gnu::noinline]] uint32_t BusMasterRead(uint64_t nowNs, uint16_t offset, unsigned width);
    void BusMasterWrite(uint64_t nowNs, uint16_t offset, unsigned width, uint32_t value);
    // The knobs lose this write of the box's last valid index.
    bool LviWriteLost(unsigned box);
    uint32_t BusMasterDword(uint64_t nowNs, uint16_t aligned) const;
    // The dword of a box's registers at `within` (0, 4, 8 or 12).
    static uint32_t BoxDword(const BoxRegisters& box, unsigned within)
    {
        switch (within) {
            case reg::kBdbar:
                return box.bdbar;
            case reg::kCiv:
                return box.civ | (uint32_t{box.lvi} << 8) | (uint32_t{box.sr} << 16);
            case reg::kPicb:
                return box.picb | (uint32_t{box.piv} << 16) | (uint32_t{box.cr} << 24);
            default:
                return 0;
        }
    }
    [[gnu::noinline]] void BusMasterWriteDword(uint64_t nowNs, uint16_t aligned, uint32_t data,
                                               uint32_t enables);
    uint8_t CasTestAndSet(uint64_t nowNs);

    void WriteGlobalControl(uint64_t nowNs, uint32_t value);
    void WriteControl(BoxRegisters& box, uint8_t value);

    // The engines brought up to nowNs. The common case stays inline: nothing
    // to do, every box still idle (a polling driver reads GLOB_STA hundreds
    // of thousands of times with the boxes paused), or no converter's next
    // frame yet with the rates as they were (every access of a driver
    // between two of its interrupts).
    void CatchUp(uint64_t nowNs)
    {
        if (!CaughtUpCheaply(nowNs))
            CatchUpFrom(nowNs);
    }
    // The catch-up when it has nothing to do but note the time, without a
    // call; false, with nothing done, when it may have more.
    bool CaughtUpQuickly(uint64_t nowNs)
    {
        if (nowNs <= m_syncedNs)
            return true;
        if (nowNs < m_quickUntilNs) {
            m_syncedNs = nowNs;
            return true;
        }
        return false;
    }
    // Before this time CaughtUpCheaply only notes the time, with nothing to
    // compare: before the skip time while the clocks are idle, and before
    // it and the rates' end while they run and the codec's faults are not
    // in a test's hands. Worked out again whenever one of those changes.
    uint64_t QuickUntilNs() const
    {
        if (m_clocksIdle)
            return m_skipUntilNs;
        return m_codecFaultsOut ? 0 : std::min(m_skipUntilNs, m_rates.untilNs);
    }
    void SetSkipUntil(uint64_t ns)
    {
        m_skipUntilNs = ns;
        m_quickUntilNs = QuickUntilNs();
    }
    void HandOutCodecFaults()
    {
        m_codecFaultsOut = true;
        m_quickUntilNs = 0;
        DropReady();
    }
    // The same with the faults compared when they may have changed.
    bool CaughtUpCheaply(uint64_t nowNs)
    {
        if (nowNs <= m_syncedNs)
            return true;
        if (nowNs < m_skipUntilNs && (m_clocksIdle || RatesHoldNow())) {
            m_syncedNs = nowNs;
            m_quickUntilNs = QuickUntilNs();
            return true;
        }
        return false;
    }
    bool AnyBoxRunning() const
    {
        return ((m_boxes[0].cr | m_boxes[1].cr | m_boxes[2].cr) & bits::kCrRpbm) != 0;
    }
    void CatchUpFrom(uint64_t nowNs);
    // Out of line, so that a catch-up with nothing to do stays a few
    // instructions.
    [[gnu::noinline]] void CatchUpIdle(uint64_t nowNs);
    [[gnu::noinline]] void CatchUpRunning(uint64_t nowNs);
    // The time up to which the frame clocks have counted: a quiet engine's
    // clock (dma.h) has counted the frames up to it without being told.
    uint64_t ClocksSyncedNs() const { return m_clocksIdle ? m_clocksIdleFromNs : m_syncedNs; }
    void NoteHalting();
    void WakeClocks();
    void NoteIdleRates(uint64_t nowNs, const std::array<Rate, 3>& before);
    // The engines' next event after the last catch-up: a buffer completing
    // (kept from the last change of the engines) or a stall beginning (from
    // the fault knobs as they are now).
    uint64_t PendingEventNs()
    {
        if (m_staleCourses)
            NoteCourses();
        uint64_t next = m_completionNs;
        if (!m_ichFaultsOut)
            return next;  // no stall window
        for (unsigned moving = m_movingBoxes; moving != 0; moving &= moving - 1) {
            const IchFaults::Window& stall = m_faults.dmaStall[std::countr_zero(moving)];
            if (stall.untilNs > stall.fromNs && stall.fromNs > m_syncedNs)
                next = std::min(next, stall.fromNs);
        }
        return next;
    }
    // What the registers and the engines give, kept until they change: each
    // engine's course (changed by a catch-up that completes a buffer, stalls
    // or changes the rate, by CR writes and by LVI writes that resume it),
    // whether the line is up (by a box's status changing in a catch-up, and
    // by CR, SR, GLOB_CNT and GLOB_STA writes).
    void NoteCourses();
    // The first completion and the moving boxes from the courses as noted.
    void SumCourses()
    {
        const DmaEngine::Course& a = m_engines[0].course;
        const DmaEngine::Course& b = m_engines[1].course;
        const DmaEngine::Course& c = m_engines[2].course;
        m_completionNs = std::min({a.completionNs, b.completionNs, c.completionNs});
        m_movingBoxes = static_cast<uint8_t>(a.moving | b.moving << 1 | c.moving << 2);
    }
    void DropCourse(unsigned box)
    {
        m_staleCourses |= static_cast<uint8_t>(1u << box);
        m_quietUntilNs = 0;
    }
    void DropCompletion()
    {
        m_staleCourses = 0x7;
        m_quietUntilNs = 0;
    }
    void DropLine()
    {
        m_lineValid = false;
        m_quietUntilNs = 0;
    }
    // The line and the next event worked out again (out of line, so that
    // the answers kept stay a few instructions).
    [[gnu::noinline]] bool LineAt(uint64_t nowNs);
    [[gnu::noinline]] uint64_t NextEventAt(uint64_t nowNs);
    // Keeps the answers while nothing can change them: the line and the
    // courses worked out (as the next question would), and no stall window
    // that a test may set.
    void NoteQuiet()
    {
        if (!m_lineValid) {
            m_lineUp = LineUp();
            m_lineValid = true;
        }
        if (m_staleCourses)
            NoteCourses();
        if (!m_ichFaultsOut)
            m_quietUntilNs = m_completionNs;
    }
    void DropOutlook()
    {
        DropCompletion();
        DropLine();
    }
    // The line as the registers give it: a box's status bits by its
    // enables (SR LVBCI, FIFOE, BCIS by CR LVBIE, FEIE, IOCE, bits 2 to 4),
    // and GSCI, PRI, SRI (GLOB_STA bits 0, 10, 11) by GIE, PRIE, SRIE
    // (GLOB_CNT bits 0, 4, 5); the masks kept from the CR and GLOB_CNT
    // writes.
    bool LineUp() const
    {
        return ((m_boxes[0].sr & m_raising[0]) | (m_boxes[1].sr & m_raising[1]) |
                (m_boxes[2].sr & m_raising[2]) | (m_globSta & m_globalRaising)) != 0;
    }
    void NoteEnables(const BoxRegisters& box)
    {
        static_assert(bits::kCrLvbie == 1u << 2 && bits::kCrFeie == 1u << 3 && bits::kCrIoce == 1u << 4);
        static constexpr auto kRaising = [] {
            std::array<uint8_t, 8> raising{};
            for (unsigned e = 0; e < raising.size(); ++e)
                raising[e] = static_cast<uint8_t>(((e & 1) ? bits::kSrLvbci : 0) |
                                                  ((e & 2) ? bits::kSrFifoe : 0) |
                                                  ((e & 4) ? bits::kSrBcis : 0));
            return raising;
        }();
        m_raising[&box - m_boxes.data()] = kRaising[(box.cr >> 2) & 7];
    }
    void NoteGlobalEnables()
    {
        static_assert(bits::kStaGsci == 1u << 0 && bits::kCntGie == 1u << 0 && bits::kStaPri == 1u << 10 &&
                      bits::kStaSri == 1u << 11);
        m_globalRaising = (m_globCnt & bits::kCntGie) | (m_globCnt & 0x30) << 6;
    }
    std::array<Rate, 3> CurrentRates(uint64_t nowNs) const;

    // The converters' rates and the record select as the codec gives them,
    // kept between the codec's changes: good for the times [fromNs, untilNs)
    // (a codec counting towards ready changes them when it gets there) and
    // while the codec's faults they depend on stay as they were. Codec
    // writes and GLOB_CNT writes drop them.
    static constexpr std::array<uint8_t, 7> kRateRegisters = {0x1A, 0x26, 0x2A, 0x2C,
                                                              0x32, 0x34, 0x60};
    struct RateCache {
        uint64_t fromNs = 0;
        uint64_t untilNs = 0;  // 0: none kept
        std::array<Rate, 3> rates{};
        uint16_t select = 0;  // the record select register
        ReadyFaults ready;
        std::array<uint32_t, kRateRegisters.size()> stuck{};  // StuckValue::Word
    };
    bool RatesHold(uint64_t nowNs) const
    {
        return nowNs >= m_rates.fromNs && nowNs < m_rates.untilNs && RateFaultsHold();
    }
    // RatesHold(m_syncedNs): the rates are only ever worked out for a time
    // up to the last catch-up, and they hold from their readiness time on,
    // so they hold from before m_syncedNs.
    bool RatesHoldNow() const { return m_syncedNs < m_rates.untilNs && RateFaultsHold(); }
    bool RateFaultsHold() const { return !m_codecFaultsOut || RateFaultsAsFilled(); }
    [[gnu::noinline]] bool RateFaultsAsFilled() const
    {
        const CodecFaults& faults = m_codecs[0].Faults();
        return StuckAsCached(faults, std::make_index_sequence<kRateRegisters.size()>{}) &&
               m_rates.ready == ReadyFaultsOf(faults);
    }
    template <size_t... I>
    bool StuckAsCached(const CodecFaults& faults, std::index_sequence<I...>) const
    {
        return ((m_rates.stuck[I] ^ faults.stuck[kRateRegisters[I]].Word()) | ...) == 0;
    }
    const RateCache& RatesAt(uint64_t nowNs)
    {
        if (!RatesHold(nowNs))
            FillRates(nowNs);
        return m_rates;
    }
    void FillRates(uint64_t nowNs);
    void DropRates()
    {
        m_rates.untilNs = 0;
        m_quickUntilNs = QuickUntilNs();
    }
    bool CodecLinked(unsigned codec) const;  // ready once its ready time comes
    DmaEngine& EngineOf(const BoxRegisters& box) { return m_engines[&box - m_boxes.data()]; }
    // Paused, and the engine with nothing that time changes (dma.h): it
    // stays so until its control is written.
    bool Quiet(const BoxRegisters& box) const
    {
        return !(box.cr & bits::kCrRpbm) && m_engines[&box - m_boxes.data()].QuietWhilePaused();
    }

    Config m_config;
    bool m_basesSet = false;
    uint32_t m_nambar = 0;
    uint32_t m_nabmbar = 0;
    // The boxes' first port, or past every port before the bases are set.
    uint64_t m_boxBase = uint64_t{1} << 40;

    std::array<Codec, 2> m_codecs;
    std::array<Slot, 2> m_slots{};
    std::array<BoxRegisters, 3> m_boxes{};
    PhysicalMemory m_memory;
    std::array<DmaEngine, 3> m_engines;
    AnalogMixer m_analog;
    DmaContext m_dma;
    uint64_t m_syncedNs = 0;  // the engines have served every frame up to here
    bool m_halting = false;  // an engine finishes its frame after RPBM was cleared
    bool m_clocksIdle = false;  // no box ran since m_clocksIdleFromNs: frame clocks not advanced
    uint64_t m_clocksIdleFromNs = 0;
    std::array<Rate, 3> m_idleRates{};          // converter rates as writes left them while idle
    std::array<uint64_t, 3> m_idleRateSinceNs{};  // when each of those rates took effect
    RateCache m_rates;
    // A catch-up before this time has nothing to do: with the clocks idle
    // (no box running, none halting) until anything changes that, with the
    // boxes running until a converter's next frame, as long as the rates
    // hold. Whatever changes the run bits, the halting, the idle state or
    // the rates sets it to 0.
    uint64_t m_skipUntilNs = 0;    // set through SetSkipUntil
    uint64_t m_quickUntilNs = 0;   // QuickUntilNs() as of the last change
    bool m_clocksAtRates = false;  // every frame clock runs at the rate m_rates gives
    uint8_t m_staleCourses = 0x7;      // by box: the engine's course is worked out again when asked
    uint64_t m_completionNs = kNever;  // the first buffer completion after the last catch-up
    uint8_t m_movingBoxes = 0;         // by box: the engine moves
    uint8_t m_quietBoxes = 0;          // by box: found Quiet since the last CR write
    bool m_lineValid = false;
    bool m_lineUp = false;
    std::array<uint16_t, 3> m_raising{};  // by box: the SR bits that raise the line (CR's enables)
    uint32_t m_globalRaising = 0;         // the GLOB_STA bits that raise it (GLOB_CNT's enables)
    // Before this time the line stays m_lineUp and the next event is this
    // time (m_completionNs); 0 when either is to be worked out again.
    uint64_t m_quietUntilNs = 0;
    // A reference to the fault knobs was handed out (see Faults()).
    bool m_codecFaultsOut = false;
    bool m_ichFaultsOut = false;

    uint32_t m_globCnt = 0;
    uint32_t m_globSta = 0;  // the stored bits: write-one-to-clear and read-write ones
    bool m_casOwned = false;
    uint64_t m_casReleaseAt = kNever;  // completion of the access that frees it
    uint64_t m_linkBusyUntil = 0;

    IchFaults m_faults;
    AccessLog m_log;
    StatusCache m_status;
    ReadyBits m_ready;
};

inline DmaEngine::Course DmaEngine::Ahead(const BoxRegisters& r) const
{
    if (!(r.cr & bits::kCrRpbm) || !m_loaded || m_halted || m_clock.FrameRate().num == 0)
        return {};
    if (r.picb == 0)
        return {true, UINT64_MAX};
    return {true, m_clock.TimeOf(m_clock.frames + (r.picb + m_channels - 1) / m_channels)};
}

}  // namespace machine
