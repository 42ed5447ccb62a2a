#include "machine/ich.h"

#include <algorithm>

namespace machine {

namespace {

constexpr bool ValidWidth(unsigned width)
{
    return width == 1 || width == 2 || width == 4;
}

constexpr uint64_t kCodecTimeoutFrames = 4;

}  // namespace

Ich::Ich(const Config& config)
    : m_config(config),
      m_codecs{Codec::Audio(config.primary), Codec::Modem()},
      m_memory(config.memoryBase, config.memoryBytes),
      m_engines{DmaEngine(Box::PcmIn, false, 2), DmaEngine(Box::PcmOut, true, 2),
                DmaEngine(Box::MicIn, false, 1)},
      m_analog(m_codecs[0])
{
    m_dma.memory = &m_memory;
    m_dma.dac = &m_analog;
    m_dma.analog = &m_analog;
    m_dma.resume = m_config.dmaResume;
    m_slots[0].present = true;
    m_slots[1].present = config.modem;
    if (config.linkUpAtPowerOn) {
        m_globCnt = bits::kCntColdResetN;
        for (Slot& slot : m_slots) slot.releasedAtPowerOn = true;
    }
    if (config.modemInD3)
        m_globSta |= bits::kStaMd3;
    if (config.leftoverInterruptBox && *config.leftoverInterruptBox < m_boxes.size()) {
        BoxRegisters& box = m_boxes[*config.leftoverInterruptBox];
        box.sr |= bits::kSrBcis;
        box.cr |= bits::kCrIoce;
    }
    for (const BoxRegisters& box : m_boxes)
        NoteEnables(box);
    NoteGlobalEnables();
}

void Ich::SetModemInD3(bool inD3)
{
    DropStatusCache();
    if (inD3)
        m_globSta |= bits::kStaMd3;
    else
        m_globSta &= ~bits::kStaMd3;
}

void Ich::SetBases(uint32_t nambar, uint32_t nabmbar)
{
    DropStatusCache();
    m_nambar = nambar;
    m_nabmbar = nabmbar;
    m_boxBase = nabmbar;
    m_basesSet = true;
}

bool Ich::InCodecSpace(uint32_t port, unsigned width) const
{
    return m_basesSet && port >= m_nambar && port - m_nambar + width <= kCodecSpaceSize;
}

bool Ich::InBusMasterSpace(uint32_t port, unsigned width) const
{
    return m_basesSet && port >= m_nabmbar && port - m_nabmbar + width <= kBusMasterSpaceSize;
}

bool Ich::Decodes(uint32_t port, unsigned widthBytes) const
{
    return ValidWidth(widthBytes) &&
           (InCodecSpace(port, widthBytes) || InBusMasterSpace(port, widthBytes));
}

// An access the function does not decode (a width the bus does not carry, an
// address outside both spaces) is not the device's: it floats high and
// nothing catches up. Each space is decoded once, bus master first.
Ich::Access Ich::ReadDecoded(uint64_t nowNs, uint32_t port, unsigned widthBytes)
{
    if (port == m_status.port && widthBytes == 4 && nowNs - m_status.fromNs < m_status.spanNs &&
        ReadyFaultsAsCached()) {
        if (nowNs > m_syncedNs)
            m_syncedNs = nowNs;  // what the idle catch-up does
        m_log.AppendRead(m_status.logKey, nowNs, Space::BusMaster, reg::kGlobSta, 4,
                         m_status.value);
        return {m_status.value, kPciCycleNs};
    }
    DropStatusCache();
    if (!ValidWidth(widthBytes) || !m_basesSet)
        return {WidthMask(widthBytes), kPciCycleNs};
    if (InBusMasterSpace(port, widthBytes)) {
        CatchUp(nowNs);
        const auto offset = static_cast<uint16_t>(port - m_nabmbar);
        // A box's register within one dword: what an interrupt service reads.
        const uint32_t value = offset < reg::kGlobCnt && FitsDword(offset, widthBytes)
                                   ? BoxRead(offset, widthBytes)
                                   : BusMasterRead(nowNs, offset, widthBytes);
        m_log.Append(nowNs, Space::BusMaster, offset, static_cast<uint8_t>(widthBytes), false,
                     value);
        if (offset == reg::kGlobSta && widthBytes == 4)
            FillStatusCache(nowNs, value);
        return {value, kPciCycleNs};
    }
    if (InCodecSpace(port, widthBytes))
        return ReadCodecSpace(nowNs, static_cast<uint16_t>(port - m_nambar), widthBytes);
    return {WidthMask(widthBytes), kPciCycleNs};
}

Ich::Access Ich::ReadCodecSpace(uint64_t nowNs, uint16_t offset, unsigned widthBytes)
{
    CatchUp(nowNs);
    uint64_t cost = 0;
    const uint32_t value = CodecRead(nowNs, offset, widthBytes, cost);
    m_log.Append(nowNs, Space::Codec, offset, static_cast<uint8_t>(widthBytes), false, value);
    return {value, cost};
}

// The status stays what it is while the boxes are idle (their status bits
// and the stored bits change only through accesses, which drop the cache)
// until a codec's ready bit rises; a codec that is not counting towards
// ready changes only through an access or a fault.
void Ich::FillStatusCache(uint64_t nowNs, uint32_t value)
{
    if (!(m_clocksIdle && !AnyBoxRunning() && !m_halting))
        return;
    const uint64_t until = ReadyChangeNs(nowNs);
    for (unsigned i = 0; i < m_codecs.size(); ++i)
        m_status.faults[i] = ReadyFaultsOf(m_codecs[i].Faults());
    m_status.modemPresent = m_slots[1].present;
    m_status.port = m_nabmbar + reg::kGlobSta;
    m_status.value = value;
    m_status.logKey = AccessLog::ReadKey(Space::BusMaster, reg::kGlobSta, 4, value);
    m_status.fromNs = nowNs;
    m_status.spanNs = until - nowNs;
}

uint64_t Ich::ReadyChangeNs(uint64_t nowNs) const
{
    uint64_t until = kNever;
    for (unsigned i = 0; i < m_codecs.size(); ++i) {
        const uint64_t readyAt = ReadyAtNs(i);
        if (!CodecReady(i, nowNs) && CodecReady(i, readyAt == kNever ? nowNs : readyAt))
            until = std::min(until, readyAt);
    }
    return until;
}

uint32_t Ich::StatusRead(uint64_t nowNs)
{
    const uint32_t status = GlobalStatus(nowNs);
    m_ready.bits = status & (bits::kStaPcr | bits::kStaScr);
    m_ready.fromNs = nowNs;
    // With the faults in a test's hands the bits are worked out every time.
    m_ready.spanNs = m_codecFaultsOut ? 0 : ReadyChangeNs(nowNs) - nowNs;
    return status;
}

uint64_t Ich::WriteBusMasterSpace(uint64_t nowNs, uint32_t port, unsigned widthBytes, uint32_t value)
{
    const auto offset = static_cast<uint16_t>(port - m_nabmbar);
    m_log.Append(nowNs, Space::BusMaster, offset, static_cast<uint8_t>(widthBytes), true, value);
    if (const unsigned shift = offset & 3; shift + widthBytes <= 4)
        BusMasterWriteDword(nowNs, static_cast<uint16_t>(offset - shift), value << (8 * shift),
                            WidthMask(widthBytes) << (8 * shift));
    else
        BusMasterWrite(nowNs, offset, widthBytes, value);
    return kPciCycleNs;
}

uint64_t Ich::WriteCodecSpace(uint64_t nowNs, uint32_t port, unsigned widthBytes, uint32_t value)
{
    const auto offset = static_cast<uint16_t>(port - m_nambar);
    m_log.Append(nowNs, Space::Codec, offset, static_cast<uint8_t>(widthBytes), true, value);
    return CodecWrite(nowNs, offset, widthBytes, value);
}

uint64_t Ich::WriteDecoded(uint64_t nowNs, uint32_t port, unsigned widthBytes, uint32_t value)
{
    DropStatusCache();
    if (!ValidWidth(widthBytes) || !m_basesSet)
        return kPciCycleNs;
    const bool busMaster = InBusMasterSpace(port, widthBytes);
    if (!busMaster && !InCodecSpace(port, widthBytes))
        return kPciCycleNs;
    CatchUp(nowNs);
    value &= WidthMask(widthBytes);
    if (m_clocksIdle)
        return WriteWhileIdle(nowNs, busMaster, port, widthBytes, value);
    return busMaster ? WriteBusMasterSpace(nowNs, port, widthBytes, value)
                     : WriteCodecSpace(nowNs, port, widthBytes, value);
}

// With the clocks idle, a write that changes a converter's rate is noted
// with its time, and one that starts a box wakes the clocks.
uint64_t Ich::WriteWhileIdle(uint64_t nowNs, bool busMaster, uint32_t port, unsigned widthBytes,
                             uint32_t value)
{
    const std::array<Rate, 3> ratesBefore = RatesAt(nowNs).rates;
    const uint64_t cost = busMaster ? WriteBusMasterSpace(nowNs, port, widthBytes, value)
                                    : WriteCodecSpace(nowNs, port, widthBytes, value);
    NoteIdleRates(nowNs, ratesBefore);
    if (busMaster)
        WakeClocks();
    return cost;
}

// --- Codecs and the AC-link ---

uint64_t Ich::ReadyAtNs(unsigned codec) const
{
    const CodecFaults& faults = m_codecs[codec].Faults();
    const Slot& slot = m_slots[codec];
    if (faults.neverReady)
        return kNever;
    const uint64_t delay = faults.readyDelayNs
                               ? *faults.readyDelayNs
                               : (slot.releasedAtPowerOn ? 0 : m_config.codecReadyDelayNs);
    return delay > kNever - slot.releasedAtNs ? kNever : slot.releasedAtNs + delay;
}

bool Ich::CodecLinked(unsigned codec) const
{
    const Slot& slot = m_slots[codec];
    return slot.present && !m_codecs[codec].Faults().absent && !slot.stopped &&
           (m_globCnt & bits::kCntColdResetN) && !(m_globCnt & bits::kCntLinkOff);
}

bool Ich::CodecReady(unsigned codec, uint64_t nowNs) const
{
    return codec <= 1 && CodecLinked(codec) && nowNs >= ReadyAtNs(codec);
}

// The link carries one codec access at a time; a semaphore taken for this
// access is freed when it completes.
void Ich::OccupyLink(uint64_t completionNs)
{
    m_linkBusyUntil = completionNs;
    if (m_casOwned && m_casReleaseAt == kNever)
        m_casReleaseAt = completionNs;
}

uint32_t Ich::CodecRead(uint64_t nowNs, uint16_t offset, unsigned width, uint64_t& costNs)
{
    const uint64_t start = std::max(nowNs, m_linkBusyUntil);
    const unsigned codec = offset >= 0x80 ? 1 : 0;
    bool answered = CodecReady(codec, start) && !m_codecs[codec].ReadFails(static_cast<uint8_t>(offset & 0x7F));
    if (m_faults.rcsReads > 0) {
        --m_faults.rcsReads;
        answered = false;
    }
    uint32_t value;
    uint64_t completion;
    if (answered) {
        const auto reg = static_cast<uint8_t>(offset & 0x7F);
        value = m_codecs[codec].Read(reg);
        // Sections still settling after their power-up do not report ready.
        if (reg == 0x26 && !m_codecs[codec].Faults().stuck[reg])
            value &= ~(0x000Fu & ~SettledSections(codec, start));
        completion = LinkCompletionNs(start);
    } else {
        // The controller gives up, completes the read with all ones and
        // records the missing answer in RCS.
        value = 0xFFFFFFFF;
        m_globSta |= bits::kStaRcs;
        completion = LinkCompletionNs(start, kCodecTimeoutFrames);
    }
    OccupyLink(completion);
    costNs = std::max(completion - nowNs, kPciCycleNs);
    return value & WidthMask(width);
}

uint64_t Ich::CodecWrite(uint64_t nowNs, uint16_t offset, unsigned width, uint32_t value)
{
    const uint64_t start = std::max(nowNs, m_linkBusyUntil);
    const unsigned codec = offset >= 0x80 ? 1 : 0;
    if (CodecReady(codec, start)) {
        DropRates();
        DropReady();
        Codec& target = m_codecs[codec];
        target.Write(static_cast<uint8_t>(offset & 0x7F),
                     static_cast<uint16_t>(value & (width == 1 ? 0xFF : 0xFFFF)));
        NoteSections(codec, start);
        // The primary codec drives the bit clock: PR4 stops the whole link.
        if (codec == 0 && target.LinkPoweredDown()) {
            for (Slot& slot : m_slots) slot.stopped = true;
        }
    }
    OccupyLink(LinkCompletionNs(start));
    // The write is posted: the CPU waits only for a link still busy with an
    // earlier access.
    return start - nowNs + kPciCycleNs;
}

void Ich::NoteSections(unsigned codec, uint64_t nowNs)
{
    Slot& slot = m_slots[codec];
    const uint16_t powered = m_codecs[codec].PoweredSections();
    const uint16_t up = powered & ~slot.sections;
    for (unsigned i = 0; i < slot.sectionReadyAtNs.size(); ++i) {
        if (up & (1u << i))
            slot.sectionReadyAtNs[i] = nowNs + m_config.analogReadyDelayNs;
    }
    slot.sections = powered;
}

uint16_t Ich::SettledSections(unsigned codec, uint64_t nowNs) const
{
    const Slot& slot = m_slots[codec];
    uint16_t settled = 0;
    for (unsigned i = 0; i < slot.sectionReadyAtNs.size(); ++i) {
        if (nowNs >= slot.sectionReadyAtNs[i])
            settled |= static_cast<uint16_t>(1u << i);
    }
    return settled;
}

uint16_t Ich::CodecRegister(unsigned codec, uint8_t offset) const
{
    return m_codecs[codec & 1].Read(static_cast<uint8_t>(offset & 0x7F));
}

// --- Global registers ---

uint32_t Ich::GlobalStatus(uint64_t nowNs) const
{
    uint32_t status = m_globSta;
    if (CodecReady(0, nowNs))
        status |= bits::kStaPcr;
    if (CodecReady(1, nowNs))
        status |= bits::kStaScr;
    return status | BoxStatusBits();
}

bool Ich::CasOwned(uint64_t nowNs) const
{
    return m_casOwned && nowNs < m_casReleaseAt;
}

uint8_t Ich::CasTestAndSet(uint64_t nowNs)
{
    if (m_faults.casHeldReads > 0) {
        --m_faults.casHeldReads;
        return 1;
    }
    if (CasOwned(nowNs))
        return 1;
    if (m_faults.casRefusedTake > 0 && --m_faults.casRefusedTake == 0 && m_faults.casRefusedReads > 0) {
        m_faults.casHeldReads = m_faults.casRefusedReads - 1;
        return 1;
    }
    m_casOwned = true;
    m_casReleaseAt = kNever;
    return 0;
}

void Ich::WriteGlobalControl(uint64_t nowNs, uint32_t value)
{
    DropRates();
    DropReady();
    const uint32_t before = m_globCnt;
    const bool warm = (value & bits::kCntWarmReset) != 0;
    m_globCnt = value & kGlobCntWritable & ~bits::kCntWarmReset;
    NoteGlobalEnables();
    const bool linkOff = (m_globCnt & bits::kCntLinkOff) != 0;
    const bool released = (m_globCnt & bits::kCntColdResetN) != 0;

    // Shutting the link off stops the codecs; only a reset brings them back.
    if (linkOff) {
        for (Slot& slot : m_slots) slot.stopped = true;
    }
    if (!released) {
        for (unsigned i = 0; i < m_codecs.size(); ++i) {
            m_codecs[i].ColdReset();
            NoteSections(i, nowNs);
        }
        return;
    }
    if (linkOff)
        return;
    if (!(before & bits::kCntColdResetN)) {
        for (Slot& slot : m_slots) {
            slot.stopped = false;
            slot.releasedAtPowerOn = false;
            slot.releasedAtNs = nowNs;
        }
        return;
    }
    // A warm reset restarts a stopped link and keeps the registers; with the
    // link running it does nothing.
    if (warm) {
        for (unsigned i = 0; i < m_slots.size(); ++i) {
            Slot& slot = m_slots[i];
            if (!slot.stopped)
                continue;
            slot.stopped = false;
            slot.releasedAtPowerOn = false;
            slot.releasedAtNs = nowNs;
            m_codecs[i].WarmReset();
        }
    }
}

// --- Bus-master space ---

uint32_t Ich::BusMasterDword(uint64_t nowNs, uint16_t aligned) const
{
    switch (aligned) {
        case reg::kGlobCnt:
            return m_globCnt;
        case reg::kGlobSta:
            return GlobalStatus(nowNs);
        case reg::kCas:
            return CasOwned(nowNs) ? 1u : 0u;
        default:
            break;
    }
    if (aligned >= reg::kGlobSta)
        return 0;
    return BoxDword(m_boxes[aligned >> 4], aligned & 0xF);
}

uint32_t Ich::BusMasterRead(uint64_t nowNs, uint16_t offset, unsigned width)
{
    if (offset == reg::kGlobSta && width == 4)
        return StatusRead(nowNs);  // the polled one
    const unsigned shift = offset & 3;
    const auto aligned = static_cast<uint16_t>(offset & ~3u);
    uint64_t raw = BusMasterDword(nowNs, aligned);
    if (shift + width > 4)
        raw |= uint64_t{BusMasterDword(nowNs, aligned + 4)} << 32;
    uint32_t value = static_cast<uint32_t>(raw >> (8 * shift)) & WidthMask(width);
    if (offset <= reg::kCas && reg::kCas < offset + width) {
        const unsigned at = 8 * (reg::kCas - offset);
        value = (value & ~(0xFFu << at)) | (uint32_t{CasTestAndSet(nowNs)} << at);
    }
    return value;
}

void Ich::BusMasterWrite(uint64_t nowNs, uint16_t offset, unsigned width, uint32_t value)
{
    const unsigned shift = 8 * (offset & 3);
    const auto aligned = static_cast<uint16_t>(offset & ~3u);
    const uint64_t data = uint64_t{value} << shift;
    const uint64_t enables = uint64_t{WidthMask(width)} << shift;
    BusMasterWriteDword(nowNs, aligned, static_cast<uint32_t>(data),
                        static_cast<uint32_t>(enables));
    if (enables >> 32) {
        BusMasterWriteDword(nowNs, aligned + 4, static_cast<uint32_t>(data >> 32),
                            static_cast<uint32_t>(enables >> 32));
    }
}

bool Ich::LviWriteLost(unsigned box)
{
    if (!m_ichFaultsOut)
        return false;
    uint32_t& countdown = m_faults.lostLviWrite[box];
    if (countdown == 0)
        return false;
    return --countdown == 0;
}

void Ich::BusMasterWriteDword(uint64_t nowNs, uint16_t aligned, uint32_t data, uint32_t enables)
{
    if (aligned == reg::kGlobCnt) {
        WriteGlobalControl(nowNs, (m_globCnt & ~enables) | (data & enables));
        DropLine();
        return;
    }
    if (aligned == reg::kGlobSta) {
        DropLine();
        m_globSta &= ~(data & enables & kGlobStaWriteOneToClear);
        m_globSta =
            (m_globSta & ~(enables & kGlobStaReadWrite)) | (data & enables & kGlobStaReadWrite);
        return;
    }
    // The semaphore is only ever taken by reading it; the rest is reserved.
    if (aligned >= reg::kGlobSta)
        return;

    BoxRegisters& box = m_boxes[aligned >> 4];
    switch (aligned & 0xF) {
        case reg::kBdbar:
            box.bdbar = ((box.bdbar & ~enables) | (data & enables)) & ~7u;
            break;
        case reg::kCiv:
            if ((enables & 0x0000FF00) && LviWriteLost(aligned >> 4)) {
                // The register keeps its value.
            } else if (enables & 0x0000FF00) {
                box.lvi = static_cast<uint8_t>((data >> 8) & 0x1F);
                const uint8_t civ = box.civ;
                EngineOf(box).LviWritten(box, m_dma);
                // Only a resume (which moves CIV on) changes the course.
                if (box.civ != civ)
                    DropCourse(aligned >> 4);
            }
            if (enables & 0xFFFF0000) {
                constexpr uint32_t kClearable = bits::kSrLvbci | bits::kSrBcis | bits::kSrFifoe;
                box.sr &= static_cast<uint16_t>(~(((data & enables) >> 16) & kClearable));
                DropLine();
            }
            break;
        case reg::kPicb:
            if (enables & 0xFF000000)
                WriteControl(box, static_cast<uint8_t>(data >> 24));
            break;
        default:
            break;
    }
}

void Ich::WriteControl(BoxRegisters& box, uint8_t value)
{
    DropCourse(static_cast<unsigned>(&box - m_boxes.data()));
    m_quietBoxes &= static_cast<uint8_t>(~(1u << (&box - m_boxes.data())));
    DropLine();
    DmaEngine& engine = EngineOf(box);
    if (Quiet(box)) {
        // The engine may start to move: its clock counts the frames it
        // passed over, and the next catch-up looks at its next frame.
        FrameClock& clock = engine.Clock();
        clock.frames = clock.FramesAt(ClocksSyncedNs());
    }
    SetSkipUntil(0);
    constexpr uint8_t kEnables = bits::kCrLvbie | bits::kCrFeie | bits::kCrIoce;
    if (value & bits::kCrRr) {
        // Reset registers: everything but the interrupt enables; the bit
        // itself does not stay set. Allowed only with the engine halted.
        if (!(box.sr & bits::kSrDch))
            ++m_dma.resetsWhileRunning;
        box = BoxRegisters{};
        box.cr = value & kEnables;
        NoteEnables(box);
        EngineOf(box).Reset();
        NoteHalting();
        return;
    }
    const uint8_t before = box.cr;
    box.cr = value & (kEnables | bits::kCrRpbm);
    NoteEnables(box);
    m_dma.haltLateFrames = m_ichFaultsOut ? m_faults.haltLateFrames[&box - m_boxes.data()] : 0;
    EngineOf(box).ControlWritten(box, before, m_dma);
    NoteHalting();
}

void Ich::NoteHalting()
{
    m_halting = false;
    for (const DmaEngine& engine : m_engines)
        m_halting = m_halting || engine.Halting();
}

// --- DMA ---

void Ich::SetInput(uint8_t recordSelectCode, SignalSource* source)
{
    constexpr std::array<int, 8> kInput = {static_cast<int>(AnalogInput::Mic1), static_cast<int>(AnalogInput::Cd),
                                           static_cast<int>(AnalogInput::Video), static_cast<int>(AnalogInput::Aux),
                                           static_cast<int>(AnalogInput::Line), -1, -1,
                                           static_cast<int>(AnalogInput::Phone)};
    if (const int input = kInput[recordSelectCode & 7]; input >= 0)
        m_analog.SetInput(static_cast<AnalogInput>(input), source, nullptr);
}

// The converters' rates from the codec's registers: nothing while the codec
// is not running or the converter is powered down; the maker's full SRC mode
// (vendor register 0x60: bit 9 for the DAC, bit 8 for the ADC) turns the
// rate register into a divisor of 24576000; otherwise the rate registers
// count while VRA (PCM) or VRM (mic) is on, and 48 kHz while it is off.
std::array<Rate, 3> Ich::CurrentRates(uint64_t nowNs) const
{
    std::array<Rate, 3> rates{};
    if (!CodecReady(0, nowNs))
        return rates;
    const Codec& codec = m_codecs[0];
    const uint16_t power = codec.Read(0x26);
    if (power & 0x2000)  // PR5: internal clock off
        return rates;
    const uint16_t ext = codec.Read(0x2A);
    const uint16_t vendor = codec.Read(0x60);
    auto rate = [&](uint8_t reg, bool variable, bool divided) {
        const uint16_t value = codec.Read(reg);
        if (divided)
            return value ? Rate{24'576'000, value} : Rate{};
        if (variable)
            return Rate{value, 1};
        return Rate{48'000, 1};
    };
    const bool adcOn = !(power & 0x0100);
    const bool dacOn = !(power & 0x0200);
    if (dacOn)
        rates[static_cast<unsigned>(Box::PcmOut)] = rate(0x2C, ext & 0x0001, vendor & 0x0200);
    if (adcOn) {
        rates[static_cast<unsigned>(Box::PcmIn)] = rate(0x32, ext & 0x0001, vendor & 0x0100);
        rates[static_cast<unsigned>(Box::MicIn)] = rate(0x34, ext & 0x0008, false);
    }
    return rates;
}

void Ich::FillRates(uint64_t nowNs)
{
    m_rates.rates = CurrentRates(nowNs);
    m_rates.select = m_codecs[0].Read(0x1A);
    // Readiness is the only thing in the rates that changes with time.
    m_rates.fromNs = 0;
    m_rates.untilNs = kNever;
    if (CodecLinked(0)) {
        const uint64_t readyAt = ReadyAtNs(0);
        if (nowNs >= readyAt)
            m_rates.fromNs = readyAt;
        else
            m_rates.untilNs = readyAt;
    }
    const CodecFaults& faults = m_codecs[0].Faults();
    m_rates.ready = ReadyFaultsOf(faults);
    for (unsigned i = 0; i < kRateRegisters.size(); ++i)
        m_rates.stuck[i] = faults.stuck[kRateRegisters[i]].Word();
    // The clocks are set from these rates again before a catch-up skips.
    m_clocksAtRates = false;
    SetSkipUntil(0);
}

// Brings the frame clocks, left alone while every box was paused, up to the
// last catch-up as the paused engines would have left them: the same rate
// checks, no transfers. Called when a box may have started to run.
void Ich::WakeClocks()
{
    if (!m_clocksIdle || !AnyBoxRunning())
        return;
    m_clocksIdle = false;
    SetSkipUntil(0);
    DropCompletion();
    const std::array<Rate, 3> rates = RatesAt(m_syncedNs).rates;
    for (unsigned i = 0; i < m_engines.size(); ++i) {
        FrameClock& clock = m_engines[i].Clock();
        if (!(clock.FrameRate() == rates[i])) {
            // A rate set by a write starts its frame grid at that write, as
            // an active catch-up would have; one that came with time (a codec
            // becoming ready) at the start of the idle span.
            clock.Start(rates[i], m_idleRates[i] == rates[i] ? m_idleRateSinceNs[i] : m_clocksIdleFromNs);
            m_engines[i].NewFrameGrid(m_boxes[i]);
            if (i == static_cast<unsigned>(Box::PcmOut) && m_dma.dac)
                m_dma.dac->RateChanged(rates[i]);
        }
        const uint64_t reached = clock.FramesAt(m_syncedNs);
        if (reached > clock.frames) {
            m_engines[i].PassedWhilePaused(reached - clock.frames, m_dma);
            clock.frames = reached;
        }
        m_engines[i].Settle(m_boxes[i], clock.frames);
    }
    m_clocksAtRates = true;
    NoteHalting();
}

// While idle, remembers when a write changed a converter's rate.
void Ich::NoteIdleRates(uint64_t nowNs, const std::array<Rate, 3>& before)
{
    if (!m_clocksIdle)
        return;
    const std::array<Rate, 3> rates = RatesAt(nowNs).rates;
    for (unsigned i = 0; i < rates.size(); ++i)
        if (!(rates[i] == before[i])) {
            m_idleRates[i] = rates[i];
            m_idleRateSinceNs[i] = nowNs;
        }
}

void Ich::CatchUpFrom(uint64_t nowNs)
{
    if (AnyBoxRunning())
        CatchUpRunning(nowNs);
    else
        CatchUpIdle(nowNs);
}

// With every bus master paused nothing moves, so the frame clocks are left
// where they are; a start polls the global status hundreds of thousands of
// times with the boxes idle. Run bits change only through register writes,
// which catch up first, so the idle span is exactly the one since the last
// catch-up that found the boxes idle.
void Ich::CatchUpIdle(uint64_t nowNs)
{
    if (!m_clocksIdle) {
        m_clocksIdle = true;
        m_clocksIdleFromNs = m_syncedNs;
        for (unsigned i = 0; i < m_engines.size(); ++i) {
            m_idleRates[i] = m_engines[i].Clock().FrameRate();
            m_idleRateSinceNs[i] = m_engines[i].Clock().EpochNs();
        }
    }
    // An engine paused mid-frame halts when that frame is over; the clocks
    // stay where they are.
    if (m_halting) {
        for (unsigned i = 0; i < m_engines.size(); ++i)
            m_engines[i].Settle(m_boxes[i], m_engines[i].Clock().FramesAt(nowNs));
        NoteHalting();
        DropOutlook();
    }
    m_syncedNs = nowNs;
    SetSkipUntil(m_halting ? 0 : kNever);
}

void Ich::CatchUpRunning(uint64_t nowNs)
{
    WakeClocks();
    const uint64_t from = m_syncedNs;
    // The codec has not changed since the last catch-up: its registers give
    // the rates for the whole span. A rate change starts a new frame grid.
    const RateCache& codec = RatesAt(from);
    const std::array<Rate, 3>& rates = codec.rates;
    const bool newRates = !m_clocksAtRates;
    m_dma.select = codec.select;
    uint64_t nextFrame = kNever;
    uint32_t statusChanged = 0;
    bool coursesSet = false;
    // A box found quiet stays so until its control is written; new rates
    // reach every box.
    const unsigned visit = newRates ? 0x7u : ~m_quietBoxes & 0x7u;
    for (unsigned left = visit; left != 0; left &= left - 1) {
        const auto i = static_cast<unsigned>(std::countr_zero(left));
        DmaEngine& engine = m_engines[i];
        FrameClock& clock = engine.Clock();
        const uint16_t status = m_boxes[i].sr;
        if (newRates && !(clock.FrameRate() == rates[i])) {
            clock.Start(rates[i], from);
            engine.NewFrameGrid(m_boxes[i]);
            if (i == static_cast<unsigned>(Box::PcmOut) && m_dma.dac)
                m_dma.dac->RateChanged(rates[i]);
            DropCourse(i);
        }
        if (Quiet(m_boxes[i])) {
            m_quietBoxes |= static_cast<uint8_t>(1u << i);
            continue;
        }
        const DmaEngine::Served served = engine.CatchUp(m_boxes[i], from, nowNs, m_faults.dmaStall[i], m_dma);
        nextFrame = std::min(nextFrame, served.nextFrameNs);
        if (!served.keptCourse) {
            // Worked out by the engine, as the next question would: nothing
            // but another catch-up or a control write changes it before.
            m_staleCourses &= static_cast<uint8_t>(~(1u << i));
            m_quietUntilNs = 0;
            coursesSet = true;
        }
        statusChanged |= status ^ m_boxes[i].sr;
    }
    if (coursesSet && !m_staleCourses)
        SumCourses();
    m_clocksAtRates = true;
    if (m_halting)
        NoteHalting();
    m_syncedNs = nowNs;
    SetSkipUntil(nextFrame);
    if (statusChanged)
        DropLine();
}

bool Ich::LineAt(uint64_t nowNs)
{
    if (PendingEventNs() <= nowNs)
        CatchUp(nowNs);
    NoteQuiet();
    return m_lineUp;
}

uint64_t Ich::NextEventAt(uint64_t nowNs)
{
    uint64_t next = PendingEventNs();
    if (next <= nowNs) {
        CatchUp(nowNs);
        next = PendingEventNs();
    }
    NoteQuiet();
    return next > nowNs ? next : UINT64_MAX;
}

// The line can only rise when an engine completes a buffer or meets a
// stall, so the engines catch up only when such an event is due by nowNs:
// between accesses they stay where the last access left them, and what they
// show (PICB, what the DAC received) stays that of the access's time.
void Ich::NoteCourses()
{
    for (unsigned stale = m_staleCourses; stale != 0; stale &= stale - 1) {
        const unsigned i = static_cast<unsigned>(std::countr_zero(stale));
        m_engines[i].course = m_engines[i].Ahead(m_boxes[i]);
    }
    m_staleCourses = 0;
    SumCourses();
}


}  // namespace machine
