// Engine support routines: message table, arithmetic, time decoding, memory
// routines, operating-system flags, device ids.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/chain/mmutil.h"

using namespace mm;

namespace {

// Each listed number must give exactly this text, compared byte for byte with any format
// placeholders kept. The second loop checks that numbers between and beyond the listed ones,
// including 0 and 65535, give an empty string.
TEST(MessageTable, EveryTextExactly) {
    const std::vector<std::pair<uint16_t, std::string>> table = {
        {4, "Wave Files(*.wav)|*.wav"},
        {6, "Unknown"},
        {40, "Unable to load"},
        {60, "Change to property while device was open"},
        {61, "Invalid DeviceID"},
        {62, "Invalid WaveFormat"},
        {63, "This is not a MemoryWave"},
        {64, "Unable to allocate memory for wave header"},
        {70, "The actual device can''t play this format"},
        {80, "Unable to start device"},
        {81, "Error filling wave buffer"},
        {86, "Specified error number is out of range (unknown error)"},
        {88, "Could not create thread"},
        {89, "Invalid wave format"},
        {130, "Error reading wave file"},
        {131, "Can't write to MemoryWave"},
        {132, "InfoChunk %s not found"},
        {133, "Invalid wave file..."},
        {134, "Invalid param passed!"},
        {135, "Unable to import wave file"},
        {136, "Import aborted"},
        {137, "Unable to setup file IO buffer"},
        {138, "Unable to open wave file"},
        {139, "Unable to create wave file"},
        {140, "Unable to save wave file"},
        {141, "Saving was aborted"},
        {142, "Unable to convert wave file"},
        {143, "Conversion aborted"},
        {144, "This wave file is not valid for conversion"},
        {147, "Error seeking file position"},
        {161, "No wave audio playing device found"},
        {162, "Unable to open device"},
        {163, "Unable to close device"},
    };
    // Streaming n into the failure message names the number whose text differed.
    for (const auto& [n, text] : table) EXPECT_EQ(LoadResStr(n), text) << n;
    for (uint16_t n : {0, 1, 5, 7, 65, 87, 145, 164, 28000, 65535}) EXPECT_EQ(LoadResStr(n), "") << n;
}

// DeviceIdToIdent returns false for an id it has no name for, such as 0, and then leaves the
// output string untouched. The two known ids give their names.
TEST(DeviceIds, NamesBothWays) {
    std::string text = "untouched";
    EXPECT_FALSE(DeviceIdToIdent(0, text));
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(DeviceIdToIdent(MapperId, text));
    EXPECT_EQ(text, "MapperId");
    EXPECT_TRUE(DeviceIdToIdent(InvalidId, text));
    EXPECT_EQ(text, "InvalidId");

    struct Case {
        const char* text;
        bool ok;
        TMMDeviceId id;
    };
    // IdentToDeviceId compares without regard to case but needs the whole text: "Mapper" and
    // "MapperId " with a trailing space both fail. On failure id keeps the 7 it held before the
    // call.
    for (const Case& c : {Case{"mapperid", true, -1}, Case{"MAPPERID", true, -1}, Case{"InvalidId", true, -2},
                          Case{"invalidID", true, -2}, Case{"Mapper", false, 7}, Case{"", false, 7},
                          Case{"MapperId ", false, 7}}) {
        TMMDeviceId id = 7;
        EXPECT_EQ(IdentToDeviceId(c.text, id), c.ok) << c.text;
        EXPECT_EQ(id, c.id) << c.text;
    }
}

// MulDiv32 truncates toward zero, and MulDiv32RN rounds halves away from zero. For example 7/2 =
// 3.5 gives 3 and 4, -6/4 = -1.5 gives -1 and -2, and 44100*1000/48000 = 918.75 gives 918 and 919.
// The later rows check that the product is not wrapped. kMax*3 / 0x60000000 is just under 4, so it
// gives 3 and 4. A quotient beyond 32 bits, including kMin / -1, saturates at kMax, and a zero
// divisor gives 0.
TEST(Arithmetic, MultiplyDivideTable) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    struct Case {
        int32_t a, b, c, trunc, rn;
    };
    const Case cases[] = {
        {7, 1, 2, 3, 4},
        {-7, 1, 2, -3, -4},
        {5, 1, 4, 1, 1},
        {6, 1, 4, 1, 2},
        {-6, 1, 4, -1, -2},
        {7, 1, -2, -3, -4},
        {44100, 1000, 48000, 918, 919},
        // A divisor above 2^30: twice the remainder would wrap 32 bits.
        {kMax, 3, 0x60000000, 3, 4},
        {kMax - 1, 1, kMax, 0, 1},
        {1 << 20, 1 << 20, 1, kMax, kMax},  // quotient beyond 32 bits saturates
        {kMin, 1, -1, kMax, kMax},
        {123, 456, 0, 0, 0},  // zero divisor
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MulDiv32(c.a, c.b, c.c), c.trunc) << c.a << "*" << c.b << "/" << c.c;
        EXPECT_EQ(MulDiv32RN(c.a, c.b, c.c), c.rn) << c.a << "*" << c.b << "/" << c.c;
    }

    // MulDivRD rounds down, MulDivRN rounds halves up and MulDivRU rounds up: 5/4 gives 1, 1, 2
    // and 6/4 gives 1, 2, 2. The all-0xFFFFFFFF row needs a product wider than 32 bits to come
    // back exact. A quotient too large for 32 bits saturates, and a zero divisor gives 0.
    struct UCase {
        uint32_t a, b, c, rd, rn, ru;
    };
    const UCase ucases[] = {
        {5, 1, 4, 1, 1, 2},
        {6, 1, 4, 1, 2, 2},
        {7, 1, 4, 1, 2, 2},
        {8, 1, 4, 2, 2, 2},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {0xFFFFFFFFu, 2, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},  // saturates
        {1, 1, 0, 0, 0, 0},
    };
    for (const UCase& c : ucases) {
        EXPECT_EQ(MulDivRD(c.a, c.b, c.c), c.rd) << c.a << "/" << c.c;
        EXPECT_EQ(MulDivRN(c.a, c.b, c.c), c.rn) << c.a << "/" << c.c;
        EXPECT_EQ(MulDivRU(c.a, c.b, c.c), c.ru) << c.a << "/" << c.c;
    }
}

// The expected values need the full product. kMax*kMax exceeds 64 bits yet must divide back to
// kMax exactly, and (kMax-1)*kMax/kMax must give kMax-1 rather than a rounded neighbour.
TEST(Arithmetic, MulDiv64IsExactAndTruncates) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(MulDiv64(7, 1, 2), 3);
    EXPECT_EQ(MulDiv64(-7, 1, 2), -3);
    // Exact where a long double would round: (2^62+1)*3/3.
    EXPECT_EQ(MulDiv64((int64_t{1} << 62) + 1, 3, 3), (int64_t{1} << 62) + 1);
    EXPECT_EQ(MulDiv64(kMax, kMax, kMax), kMax);
    EXPECT_EQ(MulDiv64(kMax - 1, kMax, kMax), kMax - 1);
    EXPECT_EQ(MulDiv64(kMax, 4, 2), kMax);  // saturates
    EXPECT_EQ(MulDiv64(5, 5, 0), 0);
}

// Both shifts take the count mod 32: 36 acts as 4, 40 as 8 and 32 as 0, so Sar(5, 32) stays 5. Sal
// can carry a bit into the sign bit, giving int32 min. Sar keeps the sign, so -1 shifted right by
// 31 is still -1.
TEST(Arithmetic, ShiftsAndDivMod) {
    EXPECT_EQ(Sal(1, 4), 16);
    EXPECT_EQ(Sal(1, 36), 16);  // n mod 32
    EXPECT_EQ(Sal(-1, 1), -2);
    EXPECT_EQ(Sal(0x40000000, 1), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(Sar(-16, 2), -4);  // arithmetic
    EXPECT_EQ(Sar(-1, 31), -1);
    EXPECT_EQ(Sar(256, 40), 1);  // 40 mod 32 = 8
    EXPECT_EQ(Sar(5, 32), 5);

    // q and r start at 1 so the test can see them overwritten. 65535*7+6 is the largest dividend
    // whose quotient by 7 still fits in 16 bits, leaving remainder 6. 1000000/7 = 142857 does not
    // fit and saturates at 0xFFFF, and a zero divisor sets both outputs to 0.
    uint16_t q = 1, r = 1;
    DivMod32(65535u * 7 + 6, 7, q, r);
    EXPECT_EQ(q, 65535);
    EXPECT_EQ(r, 6);
    DivMod32(1000000, 7, q, r);  // quotient beyond 16 bits saturates
    EXPECT_EQ(q, 0xFFFF);
    DivMod32(5, 0, q, r);
    EXPECT_EQ(q, 0);
    EXPECT_EQ(r, 0);
}

// RangeScale maps v from [x1, x2] onto [y1, y2] and truncates. RangeScaleRN rounds halves to even:
// 0.5, 1.5, 2.5 and -1.5 give 0, 2, 2 and -2. For the reversed row, 2 + (1-4)*(0-2)/(0-4) = 0.5,
// which gives 0. When x1 equals x2 the result is 0 in these rows. The last row spans the whole
// int32 range, where x2-x1 = 2^32-1 does not fit in 32 bits, and kMax must still map to kMax.
TEST(Arithmetic, RangeScaleAndCompare) {
    struct Case {
        int32_t v, x1, x2, y1, y2, trunc, rn;
    };
    const Case cases[] = {
        {1, 0, 4, 0, 2, 0, 0},  // 0.5 -> even
        {3, 0, 4, 0, 2, 1, 2},  // 1.5 -> even
        {5, 0, 4, 0, 2, 2, 2},  // 2.5 -> even
        {2, 0, 4, 0, 100, 50, 50},
        {0, 0, 10, 100, 200, 100, 100},
        {10, 0, 10, 100, 200, 200, 200},
        {-1, 0, 4, 0, 2, 0, -0},   // -0.5 -> 0
        {-3, 0, 4, 0, 2, -1, -2},  // -1.5 -> -2
        {1, 4, 0, 2, 0, 0, 0},     // reversed range: 0.5 -> 0
        {5, 3, 3, 0, 9, 0, 0},     // empty range
        {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(),
         std::numeric_limits<int32_t>::max(), 0, std::numeric_limits<int32_t>::max(),
         std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RangeScale(c.v, c.x1, c.x2, c.y1, c.y2), c.trunc) << c.v;
        EXPECT_EQ(RangeScaleRN(c.v, c.x1, c.x2, c.y1, c.y2), c.rn) << c.v;
    }
    EXPECT_DOUBLE_EQ(RangeScaleF(1, 0, 4, 0, 2), 0.5);
    EXPECT_DOUBLE_EQ(RangeScaleF(1, 1, 1, 0, 2), 0.0);

    // MulCompare(a, b, c, d) is true when a*b equals c*d: 24 equals 24, but 24 and 27 differ.
    // 65536*65536 = 2^32 = 2^30*4 must compare equal. It must also differ from 0*0, which a 32-bit
    // product that wrapped to 0 would wrongly match.
    EXPECT_TRUE(MulCompare(6, 4, 3, 8));
    EXPECT_FALSE(MulCompare(6, 4, 3, 9));
    EXPECT_TRUE(MulCompare(65536, 65536, 1 << 30, 4));  // beyond 32 bits
    EXPECT_FALSE(MulCompare(65536, 65536, 0, 0));
}

TEST(RoutineVariables, BoundsIncludingCrossedOnes) {
    EXPECT_EQ(Min(3, 2), 2);
    EXPECT_EQ(Max(3, 2), 3);
    // With bounds given as 10 then 0, MinMax maps 5 to 10, while Limit keeps 5 and clamps -5 and
    // 15 to 0 and 10.
    EXPECT_EQ(MinMax(5, 10, 0), 10);  // crossed bounds: the lower wins
    EXPECT_EQ(MinMax(-5, 0, 10), 0);
    EXPECT_EQ(MinMax(15, 0, 10), 10);
    EXPECT_EQ(Limit(5, 10, 0), 5);
    EXPECT_EQ(Limit(-5, 10, 0), 0);
    EXPECT_EQ(Limit(15, 10, 0), 10);
    // InRange accepts the bounds in either order and includes both ends, so 10 is in and 11 is
    // out. InMinMax with bounds 10 then 0 refuses 5 but accepts a value equal to both bounds.
    EXPECT_TRUE(InRange(5, 10, 0));
    EXPECT_TRUE(InRange(10, 10, 0));
    EXPECT_FALSE(InRange(11, 10, 0));
    EXPECT_FALSE(InMinMax(5, 10, 0));
    EXPECT_TRUE(InMinMax(0, 0, 0));

    int16_t s1 = 1, s2 = 2;
    SwapSmall(s1, s2);
    EXPECT_EQ(s1, 2);
    int32_t l1 = 1, l2 = 2;
    SwapLong(l1, l2);
    // Swapping twice restores the pair, so only SwapLong's exchange remains visible and l1 is 2.
    SwapInt(l1, l2);
    SwapInt(l1, l2);
    EXPECT_EQ(l1, 2);
    char buf[8];
    void* p = buf;
    // incHuge advances an untyped pointer by a count of bytes, so 5 moves it to buf + 5.
    incHuge(p, 5);
    EXPECT_EQ(p, buf + 5);
}

TEST(MemoryRoutines, FillAndCompare) {
    std::array<uint8_t, 8> b{};
    b.fill(0xEE);
    // Six bytes are written starting with the four bytes of the value in little-endian order, and
    // the last two bytes stay 0xEE.
    GlobalFillLong(b.data(), 6, 0x11223344u);
    EXPECT_EQ((std::array<uint8_t, 8>{0x44, 0x33, 0x22, 0x11, 0x44, 0x44, 0xEE, 0xEE}), b);
    // A negative or zero count and a null pointer are each expected to write nothing, so b[0]
    // still holds 0x44.
    GlobalFillLong(b.data(), -1, 0);
    GlobalFillMem(b.data(), 0, 0);
    GlobalFillMem(b.data(), -3, 0);
    GlobalFillMem(nullptr, 3, 0);
    EXPECT_EQ(b[0], 0x44);
    GlobalFillMem(b.data() + 1, 3, 0x5A);
    EXPECT_EQ((std::array<uint8_t, 8>{0x44, 0x5A, 0x5A, 0x5A, 0x44, 0x44, 0xEE, 0xEE}), b);

    // GlobalCmpMem is true when the first n bytes match. n = 0 is always true, and the arrays
    // first differ at index 2, so n = 3 is false.
    const uint8_t x[3] = {1, 2, 3}, y[3] = {1, 2, 4};
    EXPECT_TRUE(GlobalCmpMem(x, y, 0));
    EXPECT_TRUE(GlobalCmpMem(x, y, 2));
    EXPECT_FALSE(GlobalCmpMem(x, y, 3));
}

// Arguments are source, target, count. Overlap in either direction copies as if through a separate
// buffer: with the target two above the source the result is "ababcdehij", not a repeated "ab". A
// zero or negative count changes nothing.
TEST(MemoryRoutines, MoveHandlesOverlapBothWays) {
    struct Case {
        int src, dst, count;
        const char* expect;
    };
    const Case cases[] = {
        {0, 2, 5, "ababcdehij"},   // target above source
        {2, 0, 5, "cdefgfghij"},   // target below source
        {0, 0, 5, "abcdefghij"},   // same block
        {0, 5, 0, "abcdefghij"},   // nothing
        {0, 5, -4, "abcdefghij"},  // negative count
        {0, 5, 5, "abcdeabcde"},
    };
    for (const Case& c : cases) {
        char s[] = "abcdefghij";
        GlobalMoveMem(s + c.src, s + c.dst, c.count);
        EXPECT_STREQ(s, c.expect) << c.src << "->" << c.dst << " x" << c.count;
    }
}

// GlobalAllocMem zero-fills and records the size. After GlobalReAllocMem to 300 bytes, all 300
// bytes read zero even though the first 100 had been set to 0xAB. Blocks are 16-byte aligned.
// GlobalFreeMem takes the pointer by reference and sets it to null, so a second call does nothing.
TEST(GlobalBlocks, ZeroFilledSizedAndNulledOnFree) {
    void* p = GlobalAllocMem(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(GlobalMemSize(p), 100u);
    std::vector<uint8_t> zero(100, 0);
    EXPECT_EQ(std::memcmp(p, zero.data(), 100), 0);
    std::memset(p, 0xAB, 100);
    GlobalReAllocMem(p, 300);
    EXPECT_EQ(GlobalMemSize(p), 300u);
    std::vector<uint8_t> zero300(300, 0);
    EXPECT_EQ(std::memcmp(p, zero300.data(), 300), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    GlobalFreeMem(p);
    EXPECT_EQ(p, nullptr);
    GlobalFreeMem(p);  // null: nothing
    EXPECT_EQ(GlobalMemSize(nullptr), 0u);

    // A zero-byte request still returns a non-null block of recorded size 0, and an impossible
    // size throws std::bad_alloc instead of returning null.
    auto* w = static_cast<int32_t*>(GlobalAllocMem(0));
    EXPECT_NE(w, nullptr);
    EXPECT_EQ(GlobalMemSize(w), 0u);
    GlobalFreeMem(w);
    EXPECT_EQ(w, nullptr);
    EXPECT_THROW(GlobalAllocMem(static_cast<size_t>(-1)), std::bad_alloc);
}

// Negative inputs, int32 min included, decode to all zeros. Hours do not wrap at 24: 2147483647 ms
// is 596 h 31 m 23 s 647 ms. Every output starts at 9 so that a zero shows it was written.
TEST(Time, DecodeTable) {
    struct Case {
        int32_t ms;
        uint16_t h, m, s, msec;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0},       {-5, 0, 0, 0, 0},        {std::numeric_limits<int32_t>::min(), 0, 0, 0, 0},
        {999, 0, 0, 0, 999},   {59999, 0, 0, 59, 999},  {60000, 0, 1, 0, 0},
        {3600000, 1, 0, 0, 0}, {3723456, 1, 2, 3, 456}, {2147483647, 596, 31, 23, 647},
    };
    for (const Case& c : cases) {
        uint16_t h = 9, m = 9, s = 9, ms = 9;
        TimeDecode(c.ms, h, m, s, ms);
        EXPECT_EQ(h, c.h) << c.ms;
        EXPECT_EQ(m, c.m) << c.ms;
        EXPECT_EQ(s, c.s) << c.ms;
        EXPECT_EQ(ms, c.msec) << c.ms;
    }
}

// The lower bound of 3000 for a 3 ms delay shows the unit is microseconds. The 2 s upper bound
// catches a clock counting in a larger unit.
TEST(Time, ExactTimeIsMonotonicMicroseconds) {
    const uint64_t a = TimeGetExactTime();
    Delay(3, false);
    const uint64_t b = TimeGetExactTime();
    EXPECT_GE(b - a, 3000u);
    EXPECT_LT(b - a, 2000000u);
}

// Both forms of Delay(0) return within 50 ms. Delay with true serves posted events, so the zero
// timer runs during the 20 ms wait. Delay with false only sleeps, so its event stays queued until
// processEvents. Both need a QCoreApplication instance.
TEST(Time, DelayZeroReturnsAtOnceAndDelayServesPostedEvents) {
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    Delay(0, true);
    Delay(0, false);
    EXPECT_LT(clock::now() - t0, std::chrono::milliseconds(50));

    bool served = false;
    QTimer::singleShot(0, QCoreApplication::instance(), [&] { served = true; });
    t0 = clock::now();
    Delay(20, true);
    EXPECT_TRUE(served);
    EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(20));

    bool served_while_sleeping = false;
    QTimer::singleShot(0, QCoreApplication::instance(), [&] { served_while_sleeping = true; });
    Delay(5, false);
    EXPECT_FALSE(served_while_sleeping);
    QCoreApplication::processEvents();
    EXPECT_TRUE(served_while_sleeping);
}

// Win9x 4.0, 4.10 and 4.90 each set one named flag plus Win9x and DriverCallback, but 4.50 matches
// none, not even Win9x. WinNT_NEW starts at NT 4 and WinNT_WDM at 5.0. NT 6.1 and Win32s give no
// flag, and Linux gives DriverCallback alone.
TEST(OsFlags, DerivedFromTheVersionRecord) {
    struct Case {
        OsPlatform p;
        uint32_t major, minor;
        // 95 98 ME 9x NT3 NT4 2K XP 2K3 NT NEW WDM DriverCallback
        std::array<bool, 13> f;
    };
    const Case cases[] = {
        {OsPlatform::Win9x, 4, 0, {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {OsPlatform::Win9x, 4, 10, {0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {OsPlatform::Win9x, 4, 90, {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {OsPlatform::Win9x, 4, 50, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {OsPlatform::WinNT, 3, 51, {0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0}},
        {OsPlatform::WinNT, 4, 0, {0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1}},
        {OsPlatform::WinNT, 5, 0, {0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1, 1}},
        {OsPlatform::WinNT, 5, 1, {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 1}},
        {OsPlatform::WinNT, 5, 2, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1}},
        {OsPlatform::WinNT, 6, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {OsPlatform::Win32s, 4, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {OsPlatform::Linux, 6, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        const OsFlags f = OsFlagsOf({c.p, c.major, c.minor});
        const std::array<bool, 13> got = {f.Win95,     f.Win98,     f.WinME,         f.Win9x,  f.WinNT3,
                                          f.WinNT4,    f.Win2K,     f.WinXP,         f.Win2K3, f.WinNT,
                                          f.WinNT_NEW, f.WinNT_WDM, f.DriverCallback};
        EXPECT_EQ(got, c.f) << static_cast<int>(c.p) << " " << c.major << "." << c.minor;
    }
    // The running process reports Linux, so the global flags match the Linux row of the table.
    EXPECT_TRUE(os_flags().DriverCallback);
    EXPECT_FALSE(os_flags().Win95);
    EXPECT_EQ(SystemVersionRecord().platform, OsPlatform::Linux);
}

// GetFileSize takes the name literally, so "?" matches no file, and a missing or empty name gives
// -1. truncate makes a sparse 3 GiB file without writing it. The 64-bit size reports it whole
// while the 32-bit size stops at int32 max.
TEST(Files, SizeAndDiskStats) {
    const std::string dir = ::testing::TempDir();
    const std::string name = dir + "/mm_size_test.bin";
    FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite("0123456789", 1, 10, f);
    std::fclose(f);
    EXPECT_EQ(GetFileSize(name), 10);
    EXPECT_EQ(GetFileSize(dir + "/mm_size_test.b?n"), -1);  // no wildcard matching
    EXPECT_EQ(GetFileSize(dir + "/no such file"), -1);
    EXPECT_EQ(GetFileSize(""), -1);
    EXPECT_EQ(GetFileSize64(name), 10);
    EXPECT_EQ(GetFileSize64(dir + "/no such file"), -1);
    // Past 2^31 bytes (a sparse file): the 64-bit size whole, the 32-bit one held.
    ASSERT_EQ(::truncate(name.c_str(), int64_t{3} << 30), 0);
    EXPECT_EQ(GetFileSize64(name), int64_t{3} << 30);
    EXPECT_EQ(GetFileSize(name), std::numeric_limits<int32_t>::max());
    std::remove(name.c_str());

    // The file was removed on the line before, yet GetDiskStats still succeeds for its path. Both
    // outputs start at -5 so the test can see them set.
    int64_t free_bytes = -5, total = -5;
    EXPECT_TRUE(GetDiskStats(name, free_bytes, total));
    EXPECT_GE(free_bytes, 0);
    EXPECT_GT(total, 0);
    // GetDiskFree is true when the free space covers the need, so 0 and any negative need pass and
    // int64 max fails.
    EXPECT_TRUE(GetDiskFree(name, 0));
    EXPECT_FALSE(GetDiskFree(name, std::numeric_limits<int64_t>::max()));
    EXPECT_TRUE(GetDiskFree(name, -10));  // a negative need is always met

    // For a folder that does not exist the call fails and sets free to 0 and total to 1.
    EXPECT_FALSE(GetDiskStats("/no/such/folder/file.wav", free_bytes, total));
    EXPECT_EQ(free_bytes, 0);
    EXPECT_EQ(total, 1);
    EXPECT_FALSE(GetDiskFree("/no/such/folder/file.wav", 0));
}

}  // namespace
