// The simulated card's streams as tinyalsa's PCM calls see them: opening,
// starting, data, sizes, parameter ranges, and the calls that crash the
// real library.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "simcard.h"
#include "support/sim_fixture.h"
#include "support/sim_records.h"
#include "support/simcard_handles.h"

namespace {

using namespace card_access;

// What the era the card behaves as gives (sim/model/era.h).
template <typename T>
T by_era(T legacy, T v2_0) {
    // The parameters are taken by value so that two string literals of different lengths both
    // become const char *. Taken by reference they would be arrays of different types and T could
    // not be deduced.
    return simcard_get_era() == SIMCARD_ERA_LEGACY ? legacy : v2_0;
}

// ---- PCM open ------------------------------------------------------------

using PcmOpen = SimTest;

struct Endpoint {
    unsigned device;
    unsigned flags;
};

std::string endpoint_name(const Endpoint &ep) {
    // Only PCM_IN is tested, as playback is the absence of that flag. Device 30 with PCM_OUT
    // becomes "Device30Playback".
    return "Device" + std::to_string(ep.device) + (ep.flags & PCM_IN ? "Capture" : "Playback");
}

class PcmEndpoints : public SimTest, public ::testing::WithParamInterface<Endpoint> {};

// The configurations are opened one after another on the same stream. Each handle is closed at the
// end of its pass; one kept open would make the next open fail as busy.
TEST_P(PcmEndpoints, OpenWithTheLibrarysConfigurations) {
    const Endpoint ep = GetParam();
    // The arguments are channels, rate, period size in frames and period count; the sample format
    // is 16-bit when left out.
    const pcm_config configs[] = {
        make_pcm_config(1, 48000, 1024, 2), make_pcm_config(1, 48000, 1024, 4),
        make_pcm_config(2, 44100, 1024, 4), make_pcm_config(1, 96000, 1024, 4),
        make_pcm_config(3, 48000, 1024, 4), make_pcm_config(2, 48000, 2048, 2),
        make_pcm_config(2, 48000, 1024, 4, PCM_FORMAT_S24_3LE),
        make_pcm_config(2, 48000, 1024, 4, PCM_FORMAT_S24_LE),
        make_pcm_config(2, 48000, 1024, 4, PCM_FORMAT_S32_LE),
    };
    for (const pcm_config &c : configs) {
        PcmPtr p = open_pcm(0, ep.device, ep.flags | PCM_MONOTONIC, c);
        EXPECT_TRUE(pcm_is_ready(p.get())) << c.channels << " ch " << c.rate << " Hz";
        EXPECT_STREQ("", pcm_get_error(p.get()));
    }
}

INSTANTIATE_TEST_SUITE_P(Card0, PcmEndpoints,
                         ::testing::Values(Endpoint{0, PCM_OUT}, Endpoint{0, PCM_IN},
                                           Endpoint{30, PCM_OUT}, Endpoint{31, PCM_IN},
                                           Endpoint{40, PCM_OUT}),
                         [](const auto &info) { return endpoint_name(info.param); });

struct OpenFailure {
    unsigned card;
    unsigned device;
    unsigned flags;
};

std::string failure_name(const OpenFailure &f) {
    // Puts the card in front of the endpoint's name, as in "Card1Device0Playback", so that equal
    // devices on different cards stay distinct.
    return "Card" + std::to_string(f.card) + endpoint_name(Endpoint{f.device, f.flags});
}

class PcmOpenFailures : public SimTest, public ::testing::WithParamInterface<OpenFailure> {};

// A failed open still returns a handle, which carries the error text and has to be closed. The
// test follows the open count from 1 back to 0 to show that closing releases it.
TEST_P(PcmOpenFailures, GiveANotReadyHandleWithTheNodeError) {
    const OpenFailure f = GetParam();
    pcm *p = pcm_open(f.card, f.device, f.flags, nullptr);
    // pcm_close stops the process on a null pointer, so an open without a configuration must
    // return a handle as well.
    pcm_close(p);
    pcm_config c = make_pcm_config(1, 48000, 1024, 2);
    p = pcm_open(f.card, f.device, f.flags, &c);
    ASSERT_NE(nullptr, p);
    EXPECT_FALSE(pcm_is_ready(p));
    EXPECT_EQ(sim::open_node_error(f.card, f.device, f.flags & PCM_IN, ENOENT), pcm_get_error(p));
    EXPECT_EQ(0u, pcm_get_buffer_size(p));
    EXPECT_EQ(1u, simcard_open_pcms());  // a failed open must still be closed
    EXPECT_EQ(0, pcm_close(p));
    EXPECT_EQ(0u, simcard_open_pcms());
}

// Three kinds of missing node: a device that exists only in the other direction (31 and 40, and 30
// for capture), a device number the card lacks, and a card that is not there.
INSTANTIATE_TEST_SUITE_P(
    Card0, PcmOpenFailures,
    ::testing::Values(OpenFailure{0, 31, PCM_OUT}, OpenFailure{0, 40, PCM_IN},
                      OpenFailure{0, 30, PCM_IN}, OpenFailure{0, 1, PCM_OUT},
                      OpenFailure{1, 0, PCM_OUT}),
    [](const auto &info) { return failure_name(info.param); });

// Device 40 normally opens for playback. Marking it absent must give the same error text as a node
// that never existed.
TEST_F(PcmOpen, AbsentDeviceFailsLikeAMissingNode) {
    ASSERT_EQ(0, simcard_set_pcm_present(0, 40, 0, 0));
    PcmPtr p = open_pcm(0, 40, PCM_OUT, make_pcm_config(1, 48000, 1024, 2));
    EXPECT_FALSE(pcm_is_ready(p.get()));
    EXPECT_EQ(sim::open_node_error(0, 40, false, ENOENT), pcm_get_error(p.get()));
    // Presence can be changed only for streams the card has: neither device 41 nor card 1 can be
    // named here.
    EXPECT_EQ(-ENODEV, simcard_set_pcm_present(0, 41, 0, 0));
    EXPECT_EQ(-ENODEV, simcard_set_pcm_present(1, 0, 0, 0));
}

// Each entry differs from a working configuration in one setting: zero channels, zero rate, an
// oversized period, zero periods, too many channels, too high a rate, or an unsupported format.
// The node itself opens, so the error names the later step.
TEST_F(PcmOpen, UnsupportedConfigFailsAtHwParams) {
    const pcm_config bad[] = {
        make_pcm_config(0, 48000, 1024, 2), make_pcm_config(1, 0, 1024, 2),
        make_pcm_config(1, 48000, 9000, 2), make_pcm_config(1, 48000, 1024, 0),
        make_pcm_config(9, 48000, 1024, 2), make_pcm_config(1, 384000, 1024, 2),
        make_pcm_config(1, 48000, 1024, 2, PCM_FORMAT_S8),
    };
    for (const pcm_config &c : bad) {
        PcmPtr p = open_pcm(0, 0, PCM_OUT, c);
        EXPECT_FALSE(pcm_is_ready(p.get()));
        EXPECT_STREQ("cannot set hw params: Invalid argument", pcm_get_error(p.get()));
    }
}

// Playback and capture of one device are claimed separately, so the open for capture succeeds
// beside the first one.
TEST_F(PcmOpen, SecondOpenOfABusyDirectionFails) {
    PcmPtr first = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
    PcmPtr other_direction = open_pcm(0, 0, PCM_IN, make_pcm_config(2, 44100, 1024, 4));
    PcmPtr second = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
    EXPECT_TRUE(pcm_is_ready(first.get()));
    EXPECT_TRUE(pcm_is_ready(other_direction.get()));
    EXPECT_FALSE(pcm_is_ready(second.get()));
    EXPECT_EQ(sim::open_node_error(0, 0, false, EBUSY), pcm_get_error(second.get()));
    first.reset();
    // Succeeds while the failed second handle is still open: only a ready handle occupies the
    // direction.
    PcmPtr third = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
    EXPECT_TRUE(pcm_is_ready(third.get()));
}

// Streams are numbered in the order of the open calls, failed ones included, and the entries
// remain after closing. The numbers 0 and 1 hold only if nothing was opened before this test.
TEST_F(PcmOpen, EveryOpenIsRecordedWithItsConfig) {
    pcm_config c = make_pcm_config(2, 44100, 1024, 4);
    c.start_threshold = 7;
    c.avail_min = 3;
    PcmPtr good = open_pcm(0, 0, PCM_IN, c);
    PcmPtr bad = open_pcm(0, 31, PCM_OUT, make_pcm_config(1, 48000, 1024, 2));
    ASSERT_EQ(2u, simcard_stream_count());
    const simcard_stream s0 = stream_info(0);
    EXPECT_EQ(0, s0.card);
    EXPECT_EQ(0u, s0.device);
    EXPECT_EQ(unsigned{PCM_IN}, s0.flags);
    // The thresholds given stay; the stop threshold left 0 is tinyalsa's
    // capture default, ten buffers.
    pcm_config got = c;
    // 10 * 1024 * 4 is 40960 frames. It is the only field expected to differ from what was asked.
    got.stop_threshold = 10 * 1024 * 4;
    // Compares the whole structure, so a change to a field not mentioned here is caught as well.
    EXPECT_EQ(0, std::memcmp(&got, &s0.config, sizeof got));
    EXPECT_EQ(1, s0.ready);
    EXPECT_EQ(0, s0.started);
    EXPECT_EQ(0, s0.closed);
    const simcard_stream s1 = stream_info(1);
    EXPECT_EQ(31u, s1.device);
    EXPECT_EQ(0, s1.ready);
    bad.reset();
    // Fetched again because s1 is a copy made before the close and would still show the stream as
    // open.
    EXPECT_EQ(1, stream_info(1).closed);
    simcard_stream out{};
    EXPECT_EQ(-ENOENT, simcard_stream_get(2, &out));
}

TEST_F(PcmOpen, LegacyOpenLeavesThePeriodsAsAsked) {
    pcm_config c = make_pcm_config(1, 48000, 2048, 2);
    // Calls pcm_open directly with the address of c, because the open could write to the caller's
    // structure. The two checks read that same structure afterwards.
    PcmPtr p(pcm_open(0, 0, PCM_OUT, &c));
    EXPECT_EQ(2048u, c.period_size);
    EXPECT_EQ(2u, c.period_count);
}

// ---- PCM start -----------------------------------------------------------

using PcmStart = SimTest;

// Playback on this device needs data before it can run. The refusal leaves the handle ready and
// the stream not started.
TEST_F(PcmStart, Device0PlaybackRefusesToStartOnAnEmptyBuffer) {
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
    EXPECT_EQ(-1, pcm_start(p.get()));
    EXPECT_STREQ("cannot start channel: Broken pipe", pcm_get_error(p.get()));
    EXPECT_EQ(0, stream_info(0).started);
}

class HostlessStart : public SimTest, public ::testing::WithParamInterface<Endpoint> {};

// These streams start with nothing written, in contrast to playback on device 0. Capture on device
// 0 is included because a capture has no data to wait for.
TEST_P(HostlessStart, StartsWithoutData) {
    const Endpoint ep = GetParam();
    PcmPtr p = open_pcm(0, ep.device, ep.flags, make_pcm_config(1, 48000, 1024, 2));
    ASSERT_TRUE(pcm_is_ready(p.get()));
    EXPECT_EQ(0, pcm_start(p.get()));
    EXPECT_EQ(1, stream_info(0).started);
    EXPECT_EQ(0u, stream_info(0).bytes_written);
}

INSTANTIATE_TEST_SUITE_P(Card0, HostlessStart,
                         ::testing::Values(Endpoint{30, PCM_OUT}, Endpoint{31, PCM_IN},
                                           Endpoint{40, PCM_OUT}, Endpoint{0, PCM_IN}),
                         [](const auto &info) { return endpoint_name(info.param); });

// The fault lasts until it is switched off, and it does not spoil the handle: the same one starts
// afterwards without being reopened.
TEST_F(PcmStart, InjectedStartFailure) {
    simcard_fail_pcm_start(0, 40, 0, 1);
    PcmPtr p = open_pcm(0, 40, PCM_OUT, make_pcm_config(1, 48000, 1024, 2));
    ASSERT_TRUE(pcm_is_ready(p.get()));
    EXPECT_EQ(-1, pcm_start(p.get()));
    EXPECT_STREQ("cannot start channel: Input/output error", pcm_get_error(p.get()));
    simcard_fail_pcm_start(0, 40, 0, 0);
    EXPECT_EQ(0, pcm_start(p.get()));
}

// Device 41 does not exist, so the handle is not ready. The legacy era reports this through the
// return value and the error text, while 2.0 ends the process, which only a death test can
// observe.
TEST_F(PcmStart, NotReadyHandleFailsCleanlyOrCrashesAs2_0Does) {
    PcmPtr p = open_pcm(0, 41, PCM_OUT, make_pcm_config(1, 48000, 1024, 2));
    if (simcard_get_era() == SIMCARD_ERA_2_0) {
        // In this style gtest runs the test again in a fresh process for the death check, which is
        // dependable even when other threads exist.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(pcm_start(p.get()), "pcm_start on a handle that is not ready");
        return;
    }
    EXPECT_EQ(-1, pcm_start(p.get()));
    EXPECT_STREQ("cannot prepare channel: Bad file descriptor", pcm_get_error(p.get()));
}

// ---- PCM data ------------------------------------------------------------

using PcmData = SimTest;

// The first write is 4096 * 4 + 3 = 16387 bytes in frames of 4, so the last 3 bytes are dropped
// and 16384 kept. With the second write of 4 the total is 16388.
TEST_F(PcmData, WriteReturnsZeroStartsTheStreamAndKeepsTheBytes) {
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(2, 48000, 1024, 4));
    std::vector<uint8_t> bytes(4096 * 4 + 3);  // a partial frame at the end
    // The pattern repeats only after 256 bytes, so data kept at a shifted offset would rarely
    // compare equal.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(0, pcm_write(p.get(), bytes.data(), static_cast<unsigned>(bytes.size())));
    ASSERT_EQ(0, pcm_write(p.get(), bytes.data(), 4));
    const simcard_stream s = stream_info(0);
    EXPECT_EQ(1, s.started);
    EXPECT_EQ(2u, s.writes);
    EXPECT_EQ(4096u * 4 + 4, s.bytes_written);
    std::vector<uint8_t> kept(s.bytes_written + 10);
    // Asks for 10 bytes more than there are; the return value is the number actually copied.
    ASSERT_EQ(s.bytes_written, simcard_stream_data(0, 0, kept.data(), kept.size()));
    EXPECT_EQ(0, std::memcmp(bytes.data(), kept.data(), 4096 * 4));
    // The second write follows directly on the last whole frame, with no trace of the dropped
    // bytes.
    EXPECT_EQ(0, std::memcmp(bytes.data(), kept.data() + 4096 * 4, 4));
    uint8_t tail[8];
    EXPECT_EQ(2u, simcard_stream_data(0, s.bytes_written - 2, tail, sizeof tail));
    // Reading from the very end gives 0 bytes and is not an error.
    EXPECT_EQ(0u, simcard_stream_data(0, s.bytes_written, tail, sizeof tail));
}

// The wrong direction is refused with -EINVAL as the return value, not with -1 and an error text
// as device faults are.
TEST_F(PcmData, DirectionMismatchIsEinval) {
    PcmPtr out = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
    PcmPtr in = open_pcm(0, 0, PCM_IN, make_pcm_config(1, 48000, 1024, 4));
    uint8_t buf[64] = {};
    EXPECT_EQ(-EINVAL, pcm_read(out.get(), buf, sizeof buf));
    EXPECT_EQ(-EINVAL, pcm_write(in.get(), buf, sizeof buf));
}

TEST_F(PcmData, NotReadyHandleFailsCleanlyOrCrashesAs2_0Does) {
    // Device 31 only captures and device 30 only plays, so both handles are open but not ready.
    PcmPtr out = open_pcm(0, 31, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
    PcmPtr in = open_pcm(0, 30, PCM_IN, make_pcm_config(1, 48000, 1024, 4));
    uint8_t buf[64] = {};
    if (simcard_get_era() == SIMCARD_ERA_2_0) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(pcm_write(out.get(), buf, sizeof buf), "pcm_write on a handle that is not ready");
        EXPECT_DEATH(pcm_read(in.get(), buf, sizeof buf), "pcm_read on a handle that is not ready");
        return;
    }
    EXPECT_EQ(-1, pcm_write(out.get(), buf, sizeof buf));
    EXPECT_STREQ("cannot prepare channel: Bad file descriptor", pcm_get_error(out.get()));
    // In the legacy era a read on such a handle returns the error code itself, where the write
    // returns -1 with a text.
    EXPECT_EQ(-EBADF, pcm_read(in.get(), buf, sizeof buf));
}

TEST_F(PcmData, ReadStartsCaptureAndDeliversSilenceByDefault) {
    PcmPtr p = open_pcm(0, 0, PCM_IN, make_pcm_config(2, 44100, 1024, 4));
    // Filled with a pattern other than 0, so the check for silence proves that the read wrote to
    // the whole buffer. Its 8192 samples are 16384 bytes.
    std::vector<int16_t> buf(1024 * 4 * 2, 0x5555);
    ASSERT_EQ(0, pcm_read(p.get(), buf.data(), static_cast<unsigned>(buf.size() * 2)));
    EXPECT_EQ(std::vector<int16_t>(buf.size(), 0), buf);
    const simcard_stream s = stream_info(0);
    EXPECT_EQ(1, s.started);
    EXPECT_EQ(1u, s.reads);
    EXPECT_EQ(buf.size() * 2, s.bytes_read);
}

// The number is how many writes still succeed. With 2, the third and later ones fail until -1
// removes the fault, and failed calls are not counted in the stream's writes.
TEST_F(PcmData, WriteFaultAfterNCalls) {
    simcard_fail_write_after(0, 0, 2);
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
    uint8_t buf[256] = {};
    EXPECT_EQ(0, pcm_write(p.get(), buf, sizeof buf));
    EXPECT_EQ(0, pcm_write(p.get(), buf, sizeof buf));
    EXPECT_EQ(-1, pcm_write(p.get(), buf, sizeof buf));
    EXPECT_STREQ(by_era("cannot write stream data: Input/output error",
                        "cannot read/write stream data: Input/output error"),
                 pcm_get_error(p.get()));
    EXPECT_EQ(-1, pcm_write(p.get(), buf, sizeof buf));
    EXPECT_EQ(2u, stream_info(0).writes);
    simcard_fail_write_after(0, 0, -1);
    EXPECT_EQ(0, pcm_write(p.get(), buf, sizeof buf));
}

// The allowance belongs to the device, not to a handle: the first stream uses up the single good
// read, so the second fails at once. The inner block closes the first stream, since the second
// could not open beside it.
TEST_F(PcmData, ReadFaultAfterNCallsCountsAcrossStreams) {
    simcard_fail_read_after(0, 0, 1);
    uint8_t buf[256] = {};
    {
        PcmPtr p = open_pcm(0, 0, PCM_IN, make_pcm_config(1, 48000, 1024, 4));
        EXPECT_EQ(0, pcm_read(p.get(), buf, sizeof buf));
    }
    PcmPtr p = open_pcm(0, 0, PCM_IN, make_pcm_config(1, 48000, 1024, 4));
    EXPECT_EQ(-1, pcm_read(p.get(), buf, sizeof buf));
    EXPECT_STREQ(by_era("cannot read stream data: Input/output error",
                        "cannot read/write stream data: Input/output error"),
                 pcm_get_error(p.get()));
}

// The first read starts the stream, and here that start fails. Legacy passes the error code on
// while 2.0 returns -1; either way no read is counted.
TEST_F(PcmData, ReadWithFailingImplicitStart) {
    simcard_fail_pcm_start(0, 0, 1, 1);
    PcmPtr p = open_pcm(0, 0, PCM_IN, make_pcm_config(1, 48000, 1024, 4));
    uint8_t buf[256] = {};
    EXPECT_EQ(by_era(-EIO, -1), pcm_read(p.get(), buf, sizeof buf));
    EXPECT_EQ(0u, stream_info(0).reads);
}

struct SizeCase {
    pcm_config config;
    // Channels times the bytes one sample occupies in memory. S24_LE takes 4 bytes, so two
    // channels make 8; S24_3LE takes 3, so three channels make 9.
    unsigned frame_bytes;
};

std::string size_case_name(const SizeCase &c) {
    // Indexed by the format's numeric value, so the order must follow pcm_format and a new format
    // needs an entry here. The result reads like "1chS16LEx1024".
    static const char *const formats[] = {"S16LE", "S32LE", "S8", "S24LE", "S24_3LE"};
    return std::to_string(c.config.channels) + "ch" + formats[c.config.format] + "x" +
           std::to_string(c.config.period_size);
}

class PcmSizes : public SimTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PcmSizes, BufferInFramesAndConversionsFromTheFrameSize) {
    const SizeCase c = GetParam();
    PcmPtr p = open_pcm(0, 0, PCM_OUT, c.config);
    ASSERT_TRUE(pcm_is_ready(p.get()));
    // The buffer size is in frames, not bytes: 1024 * 4 gives 4096 whatever the format.
    EXPECT_EQ(c.config.period_size * c.config.period_count, pcm_get_buffer_size(p.get()));
    EXPECT_EQ(100u * c.frame_bytes, pcm_frames_to_bytes(p.get(), 100));
    // One byte short of frame 101 still counts as 100, so the conversion rounds down. With 2-byte
    // frames, 201 bytes give 100.
    EXPECT_EQ(100u, pcm_bytes_to_frames(p.get(), 100u * c.frame_bytes + c.frame_bytes - 1));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PcmSizes,
    ::testing::Values(SizeCase{make_pcm_config(1, 48000, 1024, 4), 2},
                      SizeCase{make_pcm_config(2, 44100, 1024, 4), 4},
                      SizeCase{make_pcm_config(2, 48000, 2048, 2, PCM_FORMAT_S32_LE), 8},
                      SizeCase{make_pcm_config(2, 48000, 1024, 4, PCM_FORMAT_S24_LE), 8},
                      SizeCase{make_pcm_config(3, 48000, 1024, 4, PCM_FORMAT_S24_3LE), 9}),
    [](const auto &info) { return size_case_name(info.param); });

TEST(PcmFormatBits, WidthsOfTheEra) {
    EXPECT_EQ(16u, pcm_format_to_bits(PCM_FORMAT_S16_LE));
    EXPECT_EQ(32u, pcm_format_to_bits(PCM_FORMAT_S32_LE));
    // The legacy library gives 16 for S8 as well (a bug of that era).
    EXPECT_EQ(by_era(16u, 8u), pcm_format_to_bits(PCM_FORMAT_S8));
    EXPECT_EQ(32u, pcm_format_to_bits(PCM_FORMAT_S24_LE));
    EXPECT_EQ(24u, pcm_format_to_bits(PCM_FORMAT_S24_3LE));
    // An unknown format falls back to 16 bits and gives no error.
    EXPECT_EQ(16u, pcm_format_to_bits(PCM_FORMAT_INVALID));
}

// ---- parameter ranges ----------------------------------------------------

using Params = SimTest;

// The bounds are tested as inequalities: the card may allow more, but must at least admit 44100 to
// 96000 Hz, 1 to 3 channels, 16 to 32 bits, periods of 1024 to 2048 frames and 2 to 4 of them.
TEST_F(Params, RangesAdmitTheLibrarysConfigurations) {
    for (unsigned device : {0u, 30u, 40u}) {
        ParamsPtr p(pcm_params_get(0, device, PCM_OUT));
        ASSERT_NE(nullptr, p) << device;
        EXPECT_LE(pcm_params_get_min(p.get(), PCM_PARAM_RATE), 44100u);
        EXPECT_GE(pcm_params_get_max(p.get(), PCM_PARAM_RATE), 96000u);
        EXPECT_LE(pcm_params_get_min(p.get(), PCM_PARAM_CHANNELS), 1u);
        EXPECT_GE(pcm_params_get_max(p.get(), PCM_PARAM_CHANNELS), 3u);
        EXPECT_LE(pcm_params_get_min(p.get(), PCM_PARAM_SAMPLE_BITS), 16u);
        EXPECT_GE(pcm_params_get_max(p.get(), PCM_PARAM_SAMPLE_BITS), 32u);
        EXPECT_LE(pcm_params_get_min(p.get(), PCM_PARAM_PERIOD_SIZE), 1024u);
        EXPECT_GE(pcm_params_get_max(p.get(), PCM_PARAM_PERIOD_SIZE), 2048u);
        EXPECT_LE(pcm_params_get_min(p.get(), PCM_PARAM_PERIODS), 2u);
        EXPECT_GE(pcm_params_get_max(p.get(), PCM_PARAM_PERIODS), 4u);
        // Every interval has a range; nothing constrains the tick time.
        for (int k = PCM_PARAM_SAMPLE_BITS; k <= PCM_PARAM_TICK_TIME; ++k)
            EXPECT_GT(pcm_params_get_max(p.get(), static_cast<pcm_param>(k)), 0u) << k;
        EXPECT_EQ(UINT_MAX, pcm_params_get_max(p.get(), PCM_PARAM_TICK_TIME));
        // Masks read as 0, like tinyalsa.
        EXPECT_EQ(0u, pcm_params_get_min(p.get(), PCM_PARAM_FORMAT));
        EXPECT_EQ(0u, pcm_params_get_max(p.get(), PCM_PARAM_ACCESS));
    }
    ParamsPtr capture(pcm_params_get(0, 31, PCM_IN));
    EXPECT_NE(nullptr, capture);
}

// Playback parameters can be hidden without touching capture on the same device. A null result may
// be passed on: the getters give 0 and freeing it does nothing.
TEST_F(Params, MissingOrAbsentGiveNull) {
    EXPECT_EQ(nullptr, pcm_params_get(0, 31, PCM_OUT));
    EXPECT_EQ(nullptr, pcm_params_get(1, 0, PCM_OUT));
    simcard_set_params_absent(0, 0, 0, 1);
    EXPECT_EQ(nullptr, pcm_params_get(0, 0, PCM_OUT));
    ParamsPtr capture(pcm_params_get(0, 0, PCM_IN));
    EXPECT_NE(nullptr, capture);
    EXPECT_EQ(0u, pcm_params_get_min(nullptr, PCM_PARAM_RATE));
    EXPECT_EQ(0u, pcm_params_get_max(nullptr, PCM_PARAM_RATE));
    pcm_params_free(nullptr);
}

TEST_F(Params, CountsHandlesUntilFreed) {
    // Held as raw pointers so that the test decides when each is freed and can check the count
    // around it.
    pcm_params *a = pcm_params_get(0, 0, PCM_OUT);
    pcm_params *b = pcm_params_get(0, 0, PCM_IN);
    EXPECT_EQ(2u, simcard_open_params());
    pcm_params_free(a);
    pcm_params_free(b);
    EXPECT_EQ(0u, simcard_open_params());
}

// The narrowed range governs both the parameter query and the open, for playback alone: 96000 Hz
// is now refused there while capture still accepts it.
TEST_F(Params, NarrowedRangeIsSeenByParamsAndByOpen) {
    ASSERT_EQ(0, simcard_set_param_range(0, 0, 0, PCM_PARAM_RATE, 8000, 48000));
    {
        ParamsPtr p(pcm_params_get(0, 0, PCM_OUT));
        EXPECT_EQ(8000u, pcm_params_get_min(p.get(), PCM_PARAM_RATE));
        EXPECT_EQ(48000u, pcm_params_get_max(p.get(), PCM_PARAM_RATE));
    }
    PcmPtr too_fast = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 96000, 1024, 4));
    EXPECT_FALSE(pcm_is_ready(too_fast.get()));
    too_fast.reset();
    PcmPtr fine = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
    EXPECT_TRUE(pcm_is_ready(fine.get()));
    PcmPtr capture = open_pcm(0, 0, PCM_IN, make_pcm_config(1, 96000, 1024, 4));
    EXPECT_TRUE(pcm_is_ready(capture.get()));

    // Refused in turn: a minimum above the maximum, a parameter that is a mask and has no range,
    // and a playback stream that device 31 does not have.
    EXPECT_EQ(-EINVAL, simcard_set_param_range(0, 0, 0, PCM_PARAM_RATE, 2, 1));
    EXPECT_EQ(-EINVAL, simcard_set_param_range(0, 0, 0, PCM_PARAM_FORMAT, 0, 1));
    EXPECT_EQ(-ENODEV, simcard_set_param_range(0, 31, 0, PCM_PARAM_RATE, 1, 2));
}

// ---- calls that crash the real library -----------------------------------

using CrashContractsDeathTest = SimTest;

// gtest runs suites whose names end in DeathTest before the others, when fewer threads are likely
// to exist.
TEST_F(CrashContractsDeathTest, NullHandlesThatCrashTinyalsaStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression matched against the dying process's error output,
    // so the parentheses are escaped.
    EXPECT_DEATH(pcm_close(nullptr), "pcm_close\\(NULL\\) crashes the real tinyalsa");
    EXPECT_DEATH(pcm_get_error(nullptr), "pcm_get_error");
    if (simcard_get_era() == SIMCARD_ERA_2_0) {
        // 2.0 checks these.
        EXPECT_EQ(0, pcm_is_ready(nullptr));
        EXPECT_EQ(nullptr, mixer_get_name(nullptr));
        return;
    }
    EXPECT_DEATH(pcm_is_ready(nullptr), "pcm_is_ready");
    EXPECT_DEATH(mixer_get_name(nullptr), "mixer_get_name");
}

}  // namespace
