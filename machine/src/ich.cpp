#include "machine/ich.h"

#include <algorithm>

namespace machine {

namespace {

constexpr uint32_t WidthMask(unsigned width)
{
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

constexpr bool ValidWidth(unsigned width)
{
    return width == 1 || width == 2 || width == 4;
}

constexpr uint64_t kCodecTimeoutFrames = 4;

}  // namespace

Ich::Ich(const Config& config)
    : m_config(config), m_codecs{Codec::Audio(config.primary), Codec::Modem()}
{
    m_slots[0].present = true;
    m_slots[1].present = config.modem;
    if (config.linkUpAtPowerOn) {
        m_globCnt = bits::kCntColdResetN;
        for (Slot& slot : m_slots) slot.releasedAtPowerOn = true;
    }
}

void Ich::SetBases(uint32_t nambar, uint32_t nabmbar)
{
    m_nambar = nambar;
    m_nabmbar = nabmbar;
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

Ich::Access Ich::Read(uint64_t nowNs, uint32_t port, unsigned widthBytes)
{
    if (!ValidWidth(widthBytes))
        return {WidthMask(widthBytes), kPciCycleNs};
    if (InBusMasterSpace(port, widthBytes)) {
        const auto offset = static_cast<uint16_t>(port - m_nabmbar);
        const uint32_t value = BusMasterRead(nowNs, offset, widthBytes);
        m_log.Append(nowNs, Space::BusMaster, offset, static_cast<uint8_t>(widthBytes), false,
                     value);
        return {value, kPciCycleNs};
    }
    if (InCodecSpace(port, widthBytes)) {
        const auto offset = static_cast<uint16_t>(port - m_nambar);
        uint64_t cost = 0;
        const uint32_t value = CodecRead(nowNs, offset, widthBytes, cost);
        m_log.Append(nowNs, Space::Codec, offset, static_cast<uint8_t>(widthBytes), false, value);
        return {value, cost};
    }
    // Nothing behind the address: the bus floats high.
    return {WidthMask(widthBytes), kPciCycleNs};
}

uint64_t Ich::Write(uint64_t nowNs, uint32_t port, unsigned widthBytes, uint32_t value)
{
    if (!ValidWidth(widthBytes))
        return kPciCycleNs;
    value &= WidthMask(widthBytes);
    if (InBusMasterSpace(port, widthBytes)) {
        const auto offset = static_cast<uint16_t>(port - m_nabmbar);
        m_log.Append(nowNs, Space::BusMaster, offset, static_cast<uint8_t>(widthBytes), true,
                     value);
        BusMasterWrite(nowNs, offset, widthBytes, value);
        return kPciCycleNs;
    }
    if (InCodecSpace(port, widthBytes)) {
        const auto offset = static_cast<uint16_t>(port - m_nambar);
        m_log.Append(nowNs, Space::Codec, offset, static_cast<uint8_t>(widthBytes), true, value);
        return CodecWrite(nowNs, offset, widthBytes, value);
    }
    return kPciCycleNs;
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

bool Ich::CodecReady(unsigned codec, uint64_t nowNs) const
{
    if (codec > 1)
        return false;
    const Slot& slot = m_slots[codec];
    return slot.present && !m_codecs[codec].Faults().absent && !slot.stopped &&
           (m_globCnt & bits::kCntColdResetN) && !(m_globCnt & bits::kCntLinkOff) &&
           nowNs >= ReadyAtNs(codec);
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
    bool answered = CodecReady(codec, start);
    if (m_faults.rcsReads > 0) {
        --m_faults.rcsReads;
        answered = false;
    }
    uint32_t value;
    uint64_t completion;
    if (answered) {
        value = m_codecs[codec].Read(static_cast<uint8_t>(offset & 0x7F));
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
        Codec& target = m_codecs[codec];
        target.Write(static_cast<uint8_t>(offset & 0x7F),
                     static_cast<uint16_t>(value & (width == 1 ? 0xFF : 0xFFFF)));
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
    constexpr uint16_t kInterruptStatus = bits::kSrLvbci | bits::kSrBcis | bits::kSrFifoe;
    if (m_boxes[0].sr & kInterruptStatus)
        status |= bits::kStaPiInt;
    if (m_boxes[1].sr & kInterruptStatus)
        status |= bits::kStaPoInt;
    if (m_boxes[2].sr & kInterruptStatus)
        status |= bits::kStaMcInt;
    return status;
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
    m_casOwned = true;
    m_casReleaseAt = kNever;
    return 0;
}

void Ich::WriteGlobalControl(uint64_t nowNs, uint32_t value)
{
    const uint32_t before = m_globCnt;
    const bool warm = (value & bits::kCntWarmReset) != 0;
    m_globCnt = value & kGlobCntWritable & ~bits::kCntWarmReset;
    const bool linkOff = (m_globCnt & bits::kCntLinkOff) != 0;
    const bool released = (m_globCnt & bits::kCntColdResetN) != 0;

    // Shutting the link off stops the codecs; only a reset brings them back.
    if (linkOff) {
        for (Slot& slot : m_slots) slot.stopped = true;
    }
    if (!released) {
        for (Codec& codec : m_codecs) codec.ColdReset();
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
    const BoxRegisters& box = m_boxes[aligned >> 4];
    switch (aligned & 0xF) {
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

uint32_t Ich::BusMasterRead(uint64_t nowNs, uint16_t offset, unsigned width)
{
    if (offset == reg::kGlobSta && width == 4)
        return GlobalStatus(nowNs);  // the polled one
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

void Ich::BusMasterWriteDword(uint64_t nowNs, uint16_t aligned, uint32_t data, uint32_t enables)
{
    if (aligned == reg::kGlobCnt) {
        WriteGlobalControl(nowNs, (m_globCnt & ~enables) | (data & enables));
        return;
    }
    if (aligned == reg::kGlobSta) {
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
            if (enables & 0x0000FF00)
                box.lvi = static_cast<uint8_t>((data >> 8) & 0x1F);
            if (enables & 0xFFFF0000) {
                constexpr uint32_t kClearable = bits::kSrLvbci | bits::kSrBcis | bits::kSrFifoe;
                box.sr &= static_cast<uint16_t>(~(((data & enables) >> 16) & kClearable));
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
    constexpr uint8_t kEnables = bits::kCrLvbie | bits::kCrFeie | bits::kCrIoce;
    if (value & bits::kCrRr) {
        // Reset registers: everything but the interrupt enables; the bit
        // itself does not stay set.
        box = BoxRegisters{};
        box.cr = value & kEnables;
        return;
    }
    const uint8_t before = box.cr;
    box.cr = value & (kEnables | bits::kCrRpbm);
    if (!(before & bits::kCrRpbm) && (box.cr & bits::kCrRpbm))
        box.sr &= ~bits::kSrDch;
    if ((before & bits::kCrRpbm) && !(box.cr & bits::kCrRpbm))
        box.sr |= bits::kSrDch;
}

}  // namespace machine
