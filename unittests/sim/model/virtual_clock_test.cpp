// The card's virtual clock: instant streams that move only as far as the
// card's clock, which only simcard_advance moves, and the settled wait a
// station uses before it moves the clock again.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "simcard.h"
#include "support/sim_fixture.h"
#include "support/simcard_handles.h"

namespace {

using namespace card_access;

using VirtualClock = SimTest;

constexpr int kSettleMs = 5000;

// How many card frames (at SIMCARD_OUTPUT_RATE) a read of 4096 frames at
// each rate waits for, the clock moving a period of 1024 card frames at a
// time.
struct ReadCase {
    const char *name;
    unsigned rate;
    unsigned card_periods;  // periods after which the read is complete
};

const ReadCase kReads[] = {
    {"CardRate", 48000, 4},
    {"TwiceTheCardRate", 96000, 2},
    {"CdRate", 44100, 5},  // 4096 frames need 4458 card frames: the 5th period
};

class VirtualClockRead : public SimTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(VirtualClockRead, BlocksUntilTheClockHasProducedTheFrames) {
    const ReadCase c = GetParam();
    const unsigned periods = c.card_periods;
    ASSERT_EQ(0, simcard_source_tone(0, 0, 1000.0, 0.5));
    simcard_set_virtual_clock();
    PcmPtr p = open_pcm(0, 0, PCM_IN, make_pcm_config(1, c.rate, 1024, 4));
    ASSERT_TRUE(pcm_is_ready(p.get()));
    std::vector<int16_t> buf(4096);
    std::atomic<bool> done{false};
    int rc = -1;
    std::thread reader([&] {
        rc = pcm_read(p.get(), buf.data(), pcm_frames_to_bytes(p.get(), 4096));
        done = true;
    });
    for (unsigned k = 0; k + 1 < periods; ++k) {
        // Blocked on the clock: settled, nothing read yet.
        ASSERT_EQ(1, simcard_wait_settled(1, kSettleMs)) << "period " << k;
        EXPECT_FALSE(done) << "period " << k;
        EXPECT_EQ(0u, stream_info(0).reads);
        simcard_advance(1024);
    }
    ASSERT_EQ(1, simcard_wait_settled(1, kSettleMs));
    EXPECT_FALSE(done);
    simcard_advance(1024);
    reader.join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(1u, stream_info(0).reads);
    EXPECT_EQ(8192u, stream_info(0).bytes_read);
    // Open with no thread waiting on it: not settled; closed, settled.
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_settled(0, 50));
    p.reset();
    EXPECT_EQ(0, simcard_wait_settled(0, kSettleMs));
}

INSTANTIATE_TEST_SUITE_P(Rates, VirtualClockRead, ::testing::ValuesIn(kReads),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(VirtualClock, WriteBlocksWhileTheBufferIsFullAndGoesInAPeriodAtATime) {
    simcard_set_virtual_clock();
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(2, 48000, 1024, 4));
    ASSERT_TRUE(pcm_is_ready(p.get()));
    const std::vector<int16_t> buffer(2 * 4096, 7);
    // An empty buffer takes a whole buffer at once.
    ASSERT_EQ(0, pcm_write(p.get(), buffer.data(), pcm_frames_to_bytes(p.get(), 4096)));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        EXPECT_EQ(0, pcm_write(p.get(), buffer.data(), pcm_frames_to_bytes(p.get(), 4096)));
        done = true;
    });
    for (unsigned k = 1; k <= 3; ++k) {
        ASSERT_EQ(1, simcard_wait_settled(1, kSettleMs));
        EXPECT_FALSE(done);
        simcard_advance(1024);
        // Each period of room takes one period of the write.
        ASSERT_EQ(1, simcard_wait_settled(1, kSettleMs));
        EXPECT_EQ(4u * (4096 + 1024 * k), stream_info(0).bytes_written) << "period " << k;
    }
    simcard_advance(1024);
    writer.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(2u, stream_info(0).writes);
    EXPECT_EQ(4u * 8192, stream_info(0).bytes_written);
}

TEST_F(VirtualClock, AnOpenHostStreamThatDoesNotWaitIsNotSettled) {
    simcard_set_virtual_clock();
    PcmPtr host = open_pcm(0, 0, PCM_OUT, make_pcm_config(2, 48000, 1024, 4));
    ASSERT_TRUE(pcm_is_ready(host.get()));
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_settled(0, 50));
    host.reset();
    // The hostless loopback front ends carry no host data: they never count.
    PcmPtr hostless = open_pcm(0, 31, PCM_IN, make_pcm_config(2, 48000, 1024, 4));
    ASSERT_TRUE(pcm_is_ready(hostless.get()));
    ASSERT_EQ(0, pcm_start(hostless.get()));
    EXPECT_EQ(0, simcard_wait_settled(0, kSettleMs));
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_settled(1, 50)) << "no stream waits on the clock";
}

TEST_F(VirtualClock, AResetEndsABlockedRead) {
    simcard_set_virtual_clock();
    pcm *p = open_pcm(0, 0, PCM_IN, make_pcm_config(1, 48000, 1024, 4)).release();
    ASSERT_TRUE(pcm_is_ready(p));
    std::vector<int16_t> buf(4096);
    int rc = 0;
    std::thread reader([&] { rc = pcm_read(p, buf.data(), sizeof(int16_t) * 4096); });
    ASSERT_EQ(1, simcard_wait_settled(1, kSettleMs));
    simcard_reset();
    reader.join();
    EXPECT_EQ(-1, rc);
    pcm_close(p);
}

TEST_F(VirtualClock, InstantModeStaysInstantAndTheModeIsReported) {
    EXPECT_EQ(0, simcard_virtual_clock()) << "the reset's mode is instant";
    simcard_set_virtual_clock();
    EXPECT_EQ(1, simcard_virtual_clock());
    simcard_set_instant();
    EXPECT_EQ(0, simcard_virtual_clock());
    PcmPtr p = open_pcm(0, 0, PCM_IN, make_pcm_config(1, 48000, 1024, 4));
    std::vector<int16_t> buf(4096);
    // Far ahead of the card's clock, at once.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(0, pcm_read(p.get(), buf.data(), sizeof(int16_t) * 4096));
    EXPECT_EQ(0u, simcard_clock());
    simcard_set_virtual_clock();
    simcard_set_speed(10.0);
    EXPECT_EQ(0, simcard_virtual_clock()) << "a speed ends the virtual clock";
}

TEST_F(VirtualClock, AStreamMovesOnlyAsFarAsTheClock) {
    // A reader that wants ten buffers gets as many as the clock gave, the
    // same count on every run (in instant mode it would have all ten).
    for (int run = 0; run < 3; ++run) {
        simcard_reset();
        simcard_set_virtual_clock();
        PcmPtr p = open_pcm(0, 0, PCM_IN, make_pcm_config(1, 48000, 1024, 4));
        std::vector<int16_t> buf(4096);
        std::atomic<int> reads{0};
        std::thread reader([&] {
            for (int i = 0; i < 10 && pcm_read(p.get(), buf.data(), sizeof(int16_t) * 4096) == 0; ++i)
                ++reads;
        });
        for (int step = 0; step < 13; ++step) {
            ASSERT_EQ(1, simcard_wait_settled(1, kSettleMs)) << "run " << run << " step " << step;
            simcard_advance(1024);
        }
        ASSERT_EQ(1, simcard_wait_settled(1, kSettleMs));
        EXPECT_EQ(3, reads) << "run " << run;
        EXPECT_EQ(3u, stream_info(0).reads) << "run " << run;
        EXPECT_EQ(13u * 1024, simcard_clock());
        // A reset ends the reader's wait.
        simcard_reset();
        reader.join();
        EXPECT_EQ(3, reads);
    }
}

TEST_F(VirtualClock, WaitForTheClock) {
    simcard_set_virtual_clock();
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_clock(1024, 20));
    std::thread mover([] { simcard_advance(2048); });
    EXPECT_EQ(0, simcard_wait_clock(2048, kSettleMs));
    mover.join();
    EXPECT_EQ(2048u, simcard_clock());
    // Paced, the clock follows real time (10 x: 48000 frames in 0.1 s).
    simcard_set_speed(10.0);
    EXPECT_EQ(0, simcard_wait_clock(2048 + 4800, kSettleMs));
    EXPECT_GE(simcard_clock(), 2048u + 4800);
}

}  // namespace
