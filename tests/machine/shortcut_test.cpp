// The controller's short paths against its full ones: machines driven by
// the same accesses and asked the same questions at the same times answer
// the same, whether the access log is on (every access takes the full
// path) or off (box registers, the status and the interrupt service's
// writes go inline), and whether a test took its reference to the fault
// knobs at the start (the line and the next event are worked out on every
// question, the knobs compared on every access) or only when it changes
// one, or never.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine/ich.h"

namespace machine {
namespace {

constexpr uint32_t kNambar = 0xE000;
constexpr uint32_t kNabmbar = 0xE400;

class Sink final : public DacSink {
public:
    void Data(std::span<const uint8_t> bytes) override { Mix(bytes.size(), bytes.data()); }
    void Fill(uint64_t samples, bool repeatLast) override { hash = hash * 31 + samples * 2 + repeatLast; }
    void RateChanged(const Rate& r) override { hash = hash * 37 + r.num * 5 + r.den; }
    void Mix(size_t n, const uint8_t* p)
    {
        for (size_t i = 0; i < n; ++i) hash = hash * 1099511628211ull + p[i];
    }
    uint64_t hash = 0;
};

class Ramp final : public SignalSource {
public:
    void Generate(std::span<int16_t> stereo) override
    {
        for (int16_t& s : stereo) s = next++;
    }
    void Skip(uint64_t frames) override { next = static_cast<int16_t>(next + 2 * frames); }
    int16_t next = 7;
};

// Every memory access of the engines, in order.
class Touches final : public DmaObserver {
public:
    void Touched(Box box, uint64_t physical, uint32_t bytes, bool write) override
    {
        hash = hash * 131 + static_cast<unsigned>(box) * 7 + physical * 3 + bytes * 2 + write;
    }
    uint64_t hash = 0;
};

struct Lcg {
    uint64_t state;
    uint32_t Next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
    uint32_t Below(uint32_t n) { return Next() % n; }
};

// One machine with descriptor lists for the three boxes in memory.
struct Rig {
    Rig(bool log, bool faultsFromStart) : ich(Config{})
    {
        ich.SetBases(kNambar, kNabmbar);
        ich.SetDacSink(&sink);
        ich.SetDmaObserver(&touches);
        ich.SetInput(4, &line);
        ich.Log().Enable(log);
        if (faultsFromStart) {
            codecFaults = &ich.PrimaryFaults();
            ichFaults = &ich.Faults();
        }
        lists = *ich.Memory().Allocate(3 * 32 * 8, 8);
        data = *ich.Memory().Allocate(3 * 32 * 4096, 4096);
    }
    CodecFaults& CodecKnobs()
    {
        if (!codecFaults) codecFaults = &ich.PrimaryFaults();
        return *codecFaults;
    }
    IchFaults& IchKnobs()
    {
        if (!ichFaults) ichFaults = &ich.Faults();
        return *ichFaults;
    }

    Ich ich;
    Sink sink;
    Ramp line;
    Touches touches;
    CodecFaults* codecFaults = nullptr;
    IchFaults* ichFaults = nullptr;
    uint64_t lists = 0;
    uint64_t data = 0;
};

// What the machines are made to do, all of them the same; the first one's
// state picks the values (they all have it, or the comparison fails).
class Drive {
public:
    Drive(std::vector<std::unique_ptr<Rig>>& rigs, uint64_t seed) : m_rigs(rigs), m_rnd{seed}
    {
        for (auto& rig : m_rigs) {
            for (unsigned box = 0; box < 3; ++box)
                for (unsigned i = 0; i < 32; ++i) {
                    // Buffers of 0 to 2400 samples; IOC on most, BUP on some.
                    Lcg r{seed * 977 + box * 32 + i};
                    const uint16_t samples = r.Below(9) == 0 ? 0 : static_cast<uint16_t>(2 * (1 + r.Below(1200)));
                    const uint16_t control = static_cast<uint16_t>((r.Below(5) ? 0x8000 : 0) | (r.Below(4) ? 0 : 0x4000));
                    const auto address = static_cast<uint32_t>(rig->data + (box * 32 + i) * 4096);
                    uint8_t* p = rig->ich.Memory().Translate(rig->lists + (box * 32 + i) * 8, 8);
                    std::memcpy(p, &address, 4);
                    std::memcpy(p + 4, &samples, 2);
                    std::memcpy(p + 6, &control, 2);
                }
        }
    }

    // Every result of every machine, compared with the first one's.
    void Compare(const char* what, const std::function<uint64_t(Rig&)>& f)
    {
        const uint64_t first = f(*m_rigs[0]);
        for (size_t i = 1; i < m_rigs.size(); ++i)
            ASSERT_EQ(f(*m_rigs[i]), first) << what << " on machine " << i << " at step " << m_step << " ("
                                            << m_now << " ns)";
    }
    void Read(uint32_t port, unsigned width)
    {
        Compare("read", [&](Rig& r) {
            const Ich::Access a = r.ich.Read(m_now, port, width);
            return uint64_t{a.value} << 32 ^ a.costNs;
        });
    }
    void Write(uint32_t port, unsigned width, uint32_t value)
    {
        Compare("write", [&](Rig& r) { return r.ich.Write(m_now, port, width, value); });
    }
    void Ask()
    {
        // Where a machine answers both questions of an advance at once, its
        // answers are the two questions' (which then change nothing).
        const uint64_t target = m_now + kPciCycleNs;
        for (auto& rig : m_rigs) {
            uint64_t next = 0;
            bool up = false;
            if (!rig->ich.KeptThrough(target, next, up)) continue;
            ASSERT_EQ(next, rig->ich.NextDmaEventNs(m_now)) << "at step " << m_step;
            ASSERT_EQ(up, rig->ich.InterruptAsserted(target)) << "at step " << m_step;
        }
        Compare("line", [&](Rig& r) { return r.ich.InterruptAsserted(m_now); });
        Compare("next event", [&](Rig& r) { return r.ich.NextDmaEventNs(m_now); });
        m_next = m_rigs[0]->ich.NextDmaEventNs(m_now);
    }
    void CheckAll()
    {
        Ask();
        for (unsigned b = 0; b < 3; ++b)
            Compare("box", [&](Rig& r) {
                const BoxRegisters& x = r.ich.BoxState(static_cast<Box>(b));
                return uint64_t{x.bdbar} << 32 ^ uint64_t{x.civ} << 24 ^ uint64_t{x.lvi} << 16 ^ x.sr ^
                       uint64_t{x.picb} << 40 ^ uint64_t{x.piv} << 56 ^ uint64_t{x.cr} << 8;
            });
        Compare("status", [&](Rig& r) { return r.ich.GlobalStatus(m_now); });
        Compare("DAC", [&](Rig& r) { return r.sink.hash; });
        Compare("memory accesses", [&](Rig& r) { return r.touches.hash; });
        Compare("input", [&](Rig& r) { return static_cast<uint64_t>(r.line.next); });
        Compare("dropped", [&](Rig& r) { return r.ich.DroppedFrames(); });
        Compare("rate", [&](Rig& r) { return r.ich.ConverterRate(Box::PcmOut).num; });
    }

    // One step: an access or a change, at a time a little or a lot after
    // the last one.
    void Step(bool faults)
    {
        ++m_step;
        // As the dispatcher does: on to the next event (or just before or
        // after it), or on by a little or a lot.
        const unsigned hop = m_rnd.Below(8);
        if (m_soon) {
            // Just after a fault changed: an access within the frame, as
            // an interrupt service's next one.
            m_soon = false;
            m_now += 100 + m_rnd.Below(2'000);
            Read(kNabmbar + (m_rnd.Below(2) ? reg::kGlobSta : reg::kBoxPo + reg::kPicb), m_rnd.Below(2) ? 4 : 2);
            Ask();
            return;
        }
        if (hop < 2 && m_next != UINT64_MAX && m_next > m_now + 1)
            m_now = m_next - 1 + m_rnd.Below(3);
        else
            m_now += hop == 2 ? 100 + m_rnd.Below(3'000'000) : 100 + m_rnd.Below(40'000);
        const Ich& first = m_rigs[0]->ich;
        const unsigned box = m_rnd.Below(3);
        const uint32_t boxPort = kNabmbar + 16 * box;
        const BoxRegisters& regs = first.BoxState(static_cast<Box>(box));
        const unsigned pick = m_rnd.Below(100);
        if (pick < 30) {
            // Any register of a box, at any width the bus carries or not.
            static constexpr unsigned kWidths[] = {1, 2, 4, 1, 2, 4, 3, 8};
            Read(boxPort + m_rnd.Below(16), kWidths[m_rnd.Below(8)]);
        } else if (pick < 38) {
            static constexpr uint16_t kGlobal[] = {reg::kGlobSta, reg::kGlobSta, reg::kGlobCnt, 0x31, 0x38};
            Read(kNabmbar + kGlobal[m_rnd.Below(5)], m_rnd.Below(3) ? 4 : 1);
        } else if (pick < 52) {
            // The interrupt service's status write, sometimes of one byte.
            Write(boxPort + reg::kSr, m_rnd.Below(6) ? 2 : 1, m_rnd.Below(3) ? regs.sr : m_rnd.Below(0x20));
        } else if (pick < 66) {
            // A new last valid index: ahead of CIV, or the same, or behind.
            Write(boxPort + reg::kLvi, 1, (regs.civ + m_rnd.Below(6) + (m_rnd.Below(4) ? 1 : 0)) & 0x3F);
        } else if (pick < 72) {
            uint8_t cr = static_cast<uint8_t>(m_rnd.Below(0x20) & ~bits::kCrRr);
            if (m_rnd.Below(12) == 0)
                cr |= bits::kCrRr;
            else if (m_rnd.Below(3))
                cr |= bits::kCrRpbm;
            Write(boxPort + reg::kCr, m_rnd.Below(5) ? 1 : 4, m_rnd.Below(5) ? cr : uint32_t{cr} << 24);
        } else if (pick < 75) {
            Write(boxPort + reg::kBdbar, 4,
                  static_cast<uint32_t>(m_rigs[0]->lists + 32 * 8 * box + (m_rnd.Below(4) ? 0 : 8 * m_rnd.Below(4))));
        } else if (pick < 79) {
            static constexpr uint16_t kRates[] = {48'000, 44'100, 24'000, 8'000};
            static constexpr uint16_t kPower[] = {0x0000, 0x0200, 0x0100, 0x2000, 0x1000};
            switch (m_rnd.Below(4)) {
                case 0: Write(kNambar + 0x2C, 2, kRates[m_rnd.Below(4)]); break;
                case 1: Write(kNambar + 0x32, 2, kRates[m_rnd.Below(4)]); break;
                case 2: Write(kNambar + 0x26, 2, kPower[m_rnd.Below(5)]); break;
                default: Write(kNambar + 0x2A, 2, m_rnd.Below(2)); break;
            }
        } else if (pick < 81) {
            // The link: a cold reset, its release, a warm reset, a shut-off.
            static constexpr uint32_t kControl[] = {bits::kCntColdResetN, 0, bits::kCntColdResetN | bits::kCntWarmReset,
                                                    bits::kCntColdResetN | bits::kCntLinkOff,
                                                    bits::kCntColdResetN | bits::kCntGie};
            Write(kNabmbar + reg::kGlobCnt, 4, kControl[m_rnd.Below(5)]);
        } else if (pick < 84) {
            for (auto& rig : m_rigs) rig->ich.AdvanceTo(m_now);
        } else if (pick < 88 && faults) {
            ChangeFault();
        } else if (pick < 91) {
            CheckAll();
        }
        Ask();
        if (m_rnd.Below(4) == 0)
            Ask();
    }

    // A fault knob changed through the machine's reference.
    void ChangeFault()
    {
        const unsigned kind = m_rnd.Below(6);
        const uint32_t value = m_rnd.Below(4);
        const uint64_t from = m_now + m_rnd.Below(3'000'000);
        const uint64_t until = from + m_rnd.Below(2'000'000);
        const unsigned box = m_rnd.Below(3);
        m_soon = true;
        for (auto& rig : m_rigs) {
            switch (kind) {
                case 0: {
                    static constexpr uint8_t kRegs[] = {0x2C, 0x2A, 0x26, 0x60};
                    static constexpr uint16_t kValues[] = {24'000, 0x0001, 0x0000, 0x0200};
                    StuckValue& stuck = rig->CodecKnobs().stuck[kRegs[value]];
                    stuck = stuck ? StuckValue{} : StuckValue{kValues[value]};
                    break;
                }
                case 1: rig->CodecKnobs().neverReady = value == 0; break;
                case 2:
                    if (value < 2)
                        rig->CodecKnobs().readyDelayNs.reset();
                    else
                        rig->CodecKnobs().readyDelayNs = 200'000 * value;
                    break;
                case 3: rig->CodecKnobs().absent = value == 0; break;
                default: rig->IchKnobs().dmaStall[box] = {from, value == 0 ? from : until}; break;
            }
        }
    }

    void Start()
    {
        for (unsigned box = 0; box < 3; ++box) {
            Write(kNabmbar + 16 * box + reg::kBdbar, 4, static_cast<uint32_t>(m_rigs[0]->lists + 32 * 8 * box));
            Write(kNabmbar + 16 * box + reg::kLvi, 1, 4);
        }
        Write(kNambar + 0x2A, 2, 1);  // VRA
        Write(kNambar + 0x1A, 2, 0x0404);
        Write(kNambar + 0x1C, 2, 0);
        for (unsigned box = 0; box < 3; ++box) {
            m_now += 1000;
            if (box != 0 || m_rnd.Below(2))
                Write(kNabmbar + 16 * box + reg::kCr, 1, bits::kCrRpbm | bits::kCrIoce | bits::kCrLvbie | bits::kCrFeie);
        }
    }

    uint64_t m_now = 1000;
    uint64_t m_next = UINT64_MAX;  // the next event as last asked
    bool m_soon = false;           // a fault just changed
    unsigned m_step = 0;

private:
    std::vector<std::unique_ptr<Rig>>& m_rigs;
    Lcg m_rnd;
};

void RunAll(std::vector<std::unique_ptr<Rig>>& rigs, uint64_t seed, bool faults, unsigned steps)
{
    Drive drive(rigs, seed);
    drive.Start();
    for (unsigned i = 0; i < steps && !testing::Test::HasFatalFailure(); ++i) drive.Step(faults);
    if (!testing::Test::HasFatalFailure()) drive.CheckAll();
}

// The log on against off, the fault references taken at the start or
// never, with nothing changing the knobs.
TEST(ShortPathTest, InlineAccessesAndKeptAnswersAreTheFullPathsOnes)
{
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        std::vector<std::unique_ptr<Rig>> rigs;
        rigs.push_back(std::make_unique<Rig>(true, true));
        rigs.push_back(std::make_unique<Rig>(false, false));
        rigs.push_back(std::make_unique<Rig>(true, false));
        rigs.push_back(std::make_unique<Rig>(false, true));
        RunAll(rigs, seed, false, 4000);
    }
}

// The fault knobs changed between accesses through a reference: one taken
// at the start and one taken just before the first change (the knobs not
// looked at until then) give the same run, with the log on or off.
TEST(ShortPathTest, AFaultReferenceTakenLateActsAsOneHeldFromTheStart)
{
    for (uint64_t seed = 11; seed <= 18; ++seed) {
        SCOPED_TRACE(seed);
        std::vector<std::unique_ptr<Rig>> rigs;
        rigs.push_back(std::make_unique<Rig>(true, true));
        rigs.push_back(std::make_unique<Rig>(false, false));
        rigs.push_back(std::make_unique<Rig>(true, false));
        RunAll(rigs, seed, true, 4000);
    }
}

// A knob changed through a reference taken just then, right after an
// access and within the frame: the next access sees it, as it does with a
// reference held from the start.
TEST(ShortPathTest, AKnobChangedThroughALateReferenceShowsAtTheNextAccess)
{
    struct Case {
        const char* name;
        void (*change)(Rig&);
    } cases[] = {
        {"a stuck rate", [](Rig& r) { r.CodecKnobs().stuck[0x2C] = 24'000; }},
        {"a stuck power-down", [](Rig& r) { r.CodecKnobs().stuck[0x26] = 0x0200; }},
        {"never ready", [](Rig& r) { r.CodecKnobs().neverReady = true; }},
        {"absent", [](Rig& r) { r.CodecKnobs().absent = true; }},
        {"a ready delay", [](Rig& r) { r.CodecKnobs().readyDelayNs = 1'000'000'000; }},
        {"a stall", [](Rig& r) { r.IchKnobs().dmaStall[1] = {2'000'000, 3'000'000}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Rig>> rigs;
        rigs.push_back(std::make_unique<Rig>(true, true));
        rigs.push_back(std::make_unique<Rig>(false, false));
        Drive drive(rigs, 5);
        drive.Start();
        const uint32_t picb = kNabmbar + reg::kBoxPo + reg::kPicb;
        const uint32_t status = kNabmbar + reg::kGlobSta;
        for (uint64_t t : {1'000'000, 1'000'500}) {
            drive.m_now = t;
            drive.Read(picb, 2);
            drive.Read(status, 4);
            drive.Ask();
        }
        for (auto& rig : rigs) c.change(*rig);
        for (uint64_t t : {1'001'000, 1'001'500, 1'030'000, 1'800'000, 2'000'000, 2'500'000, 4'000'000}) {
            drive.m_now = t;
            drive.Read(picb, 2);
            drive.Read(status, 4);
            drive.Ask();
            drive.CheckAll();
        }
    }
}

// A log turned off and on again goes on folding into its last record as if
// the reads in between had not happened; writes in between do not count.
TEST(ShortPathTest, TheLogFoldsAcrossATimeItWasOff)
{
    Ich ich{Config{}};
    ich.SetBases(kNambar, kNabmbar);
    const uint32_t status = kNabmbar + reg::kGlobSta;
    ich.Read(1000, status, 4);
    ich.Log().Enable(false);
    ich.Read(2000, status, 4);
    ich.Read(3000, kNabmbar + reg::kBoxPo + reg::kSr, 2);
    ich.Write(4000, kNabmbar + reg::kBoxPo + reg::kLvi, 1, 3);
    ich.Log().Enable(false);
    ich.Log().Enable(true);
    ich.Read(5000, status, 4);
    ASSERT_EQ(ich.Log().Records().size(), 1u);
    EXPECT_EQ(ich.Log().Records()[0].repeat, 2u);
    EXPECT_EQ(ich.Log().Records()[0].lastTimeNs, 5000u);

    ich.Log().Enable(false);
    ich.Log().Clear();
    ich.Log().Enable(true);
    ich.Read(6000, status, 4);
    ASSERT_EQ(ich.Log().Records().size(), 1u) << "a cleared log starts a record";
    EXPECT_EQ(ich.Log().Records()[0].timeNs, 6000u);
}

}  // namespace
}  // namespace machine
