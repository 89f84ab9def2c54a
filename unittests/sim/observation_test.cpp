// What the simulated card keeps and lets a test wait for: retention of the
// played bytes, pacing of paced streams, and waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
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
#include "support/simcard_handles.h"

namespace {

using namespace card_access;

// ---- retention -----------------------------------------------------------

using Retention = SimTest;

TEST_F(Retention, KeepsTheFirst16MiBByDefault) {
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(2, 48000, 1024, 4));
    const size_t limit = 16u << 20;
    std::vector<uint8_t> chunk(1 << 20, 0xAB);
    // Writes 17 chunks of 1 MiB, one more than the limit holds, since `total` runs from 0 up to
    // and including 16 MiB.
    for (size_t total = 0; total < limit + chunk.size(); total += chunk.size())
        ASSERT_EQ(0, pcm_write(p.get(), chunk.data(), static_cast<unsigned>(chunk.size())));
    const simcard_stream s = stream_info(0);
    EXPECT_EQ(limit + chunk.size(), s.bytes_written);
    uint8_t b;
    // Offset limit - 1 is the last byte kept; at the limit nothing is returned, although the
    // stream's count includes the bytes beyond it.
    EXPECT_EQ(1u, simcard_stream_data(0, limit - 1, &b, 1));
    EXPECT_EQ(0u, simcard_stream_data(0, limit, &b, 1));
}

TEST_F(Retention, LimitCanBeLowered) {
    simcard_set_retain_limit(10);
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
    uint8_t buf[64] = {};
    ASSERT_EQ(0, pcm_write(p.get(), buf, sizeof buf));
    uint8_t out[64];
    // Of 64 bytes written the first 10 are kept. The limit cuts the stored data, not the count of
    // bytes written.
    EXPECT_EQ(10u, simcard_stream_data(0, 0, out, sizeof out));
    EXPECT_EQ(64u, stream_info(0).bytes_written);
}

// Bytes 0..n-1 of a pattern that does not repeat at any block size.
std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> out(n);
    // 251 is prime, so the pattern repeats after 251 bytes and stays out of step with power-of-two
    // blocks. With seed 7 it starts 7, 38, 69. Another seed below 251 gives other bytes at each
    // position, which tells streams apart.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 31 + seed) % 251);
    return out;
}

std::vector<uint8_t> stream_bytes(size_t i) {
    // Room for one byte more than was written, so surplus data from the card would make the result
    // too long instead of being cut off. The resize then shrinks it to what was really returned,
    // down to empty for dropped data.
    std::vector<uint8_t> out(stream_info(i).bytes_written + 1);
    out.resize(simcard_stream_data(i, 0, out.data(), out.size()));
    return out;
}

// Plays `bytes` (mono S16) on device 0 in one stream and closes it.
void play_closed_stream(const std::vector<uint8_t> &bytes) {
    // The handle goes out of scope when the function returns, and that closes the stream.
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
    ASSERT_EQ(0, pcm_write(p.get(), bytes.data(), static_cast<unsigned>(bytes.size())));
}

TEST_F(Retention, KeptBytesAreExactAcrossWritesBlocksAndTheClose) {
    const auto bytes = pattern(300002, 7);  // several blocks of the card's store
    {
        PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
        // A step of 2002 bytes is 1001 whole frames and does not line up with power-of-two blocks.
        // The last write is shorter: 149 steps cover 298298 bytes and leave 1704.
        for (size_t at = 0; at < bytes.size(); at += 2002)
            ASSERT_EQ(0, pcm_write(p.get(), bytes.data() + at,
                                   static_cast<unsigned>(std::min<size_t>(2002, bytes.size() - at))));
        EXPECT_EQ(bytes, stream_bytes(0)) << "while open";
    }
    EXPECT_EQ(bytes, stream_bytes(0)) << "after the close";
    std::vector<uint8_t> part(70000);
    // Starts five bytes before 65536 and ends at 135531, so a single read crosses both 65536 and
    // 131072.
    ASSERT_EQ(part.size(), simcard_stream_data(0, 65531, part.data(), part.size()));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), bytes.begin() + 65531));
}

TEST_F(Retention, ClosedStreamsShareABudgetTheOldestLosingTheirDataFirst) {
    constexpr size_t kStream = 64000, kBudget = 200000;  // room for three streams
    simcard_set_retain_budget(kBudget);
    constexpr size_t kStreams = 10;
    for (size_t i = 0; i < kStreams; ++i) play_closed_stream(pattern(kStream, static_cast<unsigned>(i)));
    // 200000 / 64000 gives 3, so streams 7, 8 and 9 keep their data and 0 to 6 lose it.
    const size_t kept = kBudget / kStream;
    for (size_t i = 0; i < kStreams; ++i) {
        EXPECT_EQ(kStream, stream_info(i).bytes_written) << "the record stays: " << i;
        if (i < kStreams - kept)
            EXPECT_TRUE(stream_bytes(i).empty()) << i;
        else
            EXPECT_EQ(pattern(kStream, static_cast<unsigned>(i)), stream_bytes(i)) << i;
    }
}

TEST_F(Retention, TheLatestClosedStreamKeepsAllItsDataAboveTheBudget) {
    simcard_set_retain_budget(1000);
    play_closed_stream(pattern(5000, 1));
    EXPECT_EQ(pattern(5000, 1), stream_bytes(0));
    // This close makes stream 0 the older one. With the budget already exceeded, it loses its data
    // while the newcomer keeps its full 3000 bytes.
    play_closed_stream(pattern(3000, 2));
    EXPECT_TRUE(stream_bytes(0).empty());
    EXPECT_EQ(pattern(3000, 2), stream_bytes(1));
}

TEST_F(Retention, OpenStreamsAreNotCountedUntilTheyClose) {
    // With no budget, a closed stream keeps its data just as long as it is the latest one closed.
    simcard_set_retain_budget(0);
    PcmPtr open = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
    const auto held = pattern(10000, 3);
    ASSERT_EQ(0, pcm_write(open.get(), held.data(), static_cast<unsigned>(held.size())));
    {
        // Device 0 is busy: the other streams go to device 40.
        PcmPtr p = open_pcm(0, 40, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
        ASSERT_EQ(0, pcm_write(p.get(), held.data(), 2000));
    }
    EXPECT_EQ(held, stream_bytes(0));
    EXPECT_EQ(2000u, stream_bytes(1).size()) << "the latest closed";
    // Stream 0 was opened first but closes last. Age in the budget goes by the order of closing,
    // so stream 1 is now the older and is dropped.
    open.reset();
    EXPECT_EQ(held, stream_bytes(0)) << "now the latest closed";
    EXPECT_TRUE(stream_bytes(1).empty());
}

TEST_F(Retention, DefaultBudgetIsOneMiBAndResetRestoresIt) {
    constexpr size_t kStream = 512u << 10;
    for (int round = 0; round < 2; ++round) {
        for (unsigned i = 0; i < 3; ++i) play_closed_stream(pattern(kStream, i));
        // Three streams are 1.5 MiB: the oldest goes, two fit the 1 MiB.
        EXPECT_TRUE(stream_bytes(0).empty()) << round;
        EXPECT_EQ(kStream, stream_bytes(1).size()) << round;
        EXPECT_EQ(kStream, stream_bytes(2).size()) << round;
        // Leaves a budget of 0 behind, so the second round passes only if the reset brings back 1
        // MiB.
        simcard_set_retain_budget(0);
        simcard_reset();
    }
}

TEST_F(Retention, RetainedBytesCountPlayedDataOutputWindowsAndTheJournal) {
    EXPECT_EQ(0u, simcard_retained_bytes());
    simcard_set_output_window(1000);
    play_closed_stream(pattern(4800, 1));  // 2400 frames, no route: the receiver
    // The stream has 2400 frames, more than the window of 1000, so the window is full and adds
    // 1000 samples of two bytes: 4800 + 2000 = 6800.
    EXPECT_EQ(4800u + 1000 * sizeof(int16_t), simcard_retained_bytes());
    MixerPtr m(mixer_open(0));
    ASSERT_EQ(0, mixer_ctl_set_value(mixer_get_ctl_by_name(m.get(), "HPHL_RDAC Switch"), 0, 1));
    // One control write adds one journal entry to the total.
    EXPECT_EQ(4800u + 1000 * sizeof(int16_t) + sizeof(simcard_ctl_write),
              simcard_retained_bytes());
}

// ---- pacing and waits ----------------------------------------------------

using Pacing = SimTest;

TEST_F(Pacing, InstantModeCompletesAnyAmountAtOnce) {
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 2));
    // 960000 bytes, far more than the stream's buffer of 2 periods of 1024 frames, so a card that
    // kept real time would have to block.
    std::vector<uint8_t> buf(48000 * 2 * 10);  // ten seconds of audio
    EXPECT_EQ(0, pcm_write(p.get(), buf.data(), static_cast<unsigned>(buf.size())));
}

// ctest-label: threads
TEST_F(Pacing, PacedWriteBlocksWhileTheBufferIsFull) {
    simcard_set_speed(1e-9);  // the hardware barely moves
    std::thread writer([] {
        PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 2));
        // 1024 frames, 2 periods and 2 bytes a sample make 4096 bytes, exactly one buffer. The
        // first write therefore fits and returns, and one more frame has no room.
        std::vector<uint8_t> buffer(1024 * 2 * 2);
        EXPECT_EQ(0, pcm_write(p.get(), buffer.data(), static_cast<unsigned>(buffer.size())));
        EXPECT_EQ(0, pcm_write(p.get(), buffer.data(), 2));  // no room: blocks
    });
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 1, 5000));
    // The timeout is the expected outcome: it shows that the second write has not completed.
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_writes(0, 0, 2, 50));
    simcard_set_instant();  // releases the blocked write
    EXPECT_EQ(0, simcard_wait_writes(0, 0, 2, 5000));
    // Joined after the release, since a writer that was still blocked would hang the test here.
    writer.join();
}

// ctest-label: threads
TEST_F(Pacing, PacedReadBlocksUntilTheWholeRequestWasCaptured) {
    simcard_set_speed(1e-9);
    std::thread reader([] {
        PcmPtr p = open_pcm(0, 0, PCM_IN, make_pcm_config(1, 48000, 1024, 4));
        uint8_t buf[64];
        EXPECT_EQ(0, pcm_read(p.get(), buf, sizeof buf));
    });
    // Waits until the stream exists, so the timeout below cannot merely mean that the thread had
    // not opened it yet.
    ASSERT_EQ(0, simcard_wait_streams(1, 5000));
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_reads(0, 0, 1, 50));
    simcard_set_instant();
    EXPECT_EQ(0, simcard_wait_reads(0, 0, 1, 5000));
    reader.join();
}

TEST_F(Pacing, FastPacedStreamsStillDeliverEverything) {
    simcard_set_speed(1000.0);
    PcmPtr out = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 2));
    std::vector<uint8_t> buf(1024 * 2);
    // Each write is one period and the buffer holds two, so eight writes need the hardware to play
    // while they run.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(0, pcm_write(out.get(), buf.data(), static_cast<unsigned>(buf.size())));
    // Reads of a whole buffer, as the capture workers do.
    PcmPtr in = open_pcm(0, 0, PCM_IN, make_pcm_config(1, 48000, 512, 2));
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(0, pcm_read(in.get(), buf.data(), static_cast<unsigned>(buf.size())));
    // Streams are numbered in the order they were opened: 0 is the output and 1 the capture. Each
    // moves 8 x 2048 = 16384 bytes.
    EXPECT_EQ(8u * buf.size(), stream_info(0).bytes_written);
    EXPECT_EQ(8u * buf.size(), stream_info(1).bytes_read);
}

using Waits = SimTest;

TEST_F(Waits, TimeOutWithEtimedout) {
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_writes(0, 0, 1, 0));
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_reads(0, 0, 1, 1));
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_streams(1, 1));
    // Stream 0 does not exist yet, and that times out just as the open stream does in the last
    // check.
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_closed(0, 1));
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 2));
    // The handle `p` is still open, so the card cannot become idle.
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_idle(1));
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_closed(0, 1));
}

// ctest-label: threads
TEST_F(Waits, EndOnEventsFromAnotherThread) {
    std::thread worker([] {
        PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
        std::vector<uint8_t> buf(1024 * 4 * 2);
        for (int i = 0; i < 20; ++i)
            pcm_write(p.get(), buf.data(), static_cast<unsigned>(buf.size()));
    });
    // The waits follow the worker's life: open, writes, close, idle. The worker may be ahead of
    // them or even finished, so each wait must also succeed for something that has already
    // happened.
    EXPECT_EQ(0, simcard_wait_streams(1, 5000));
    EXPECT_EQ(0, simcard_wait_writes(0, 0, 20, 5000));
    EXPECT_EQ(0, simcard_wait_closed(0, 5000));
    EXPECT_EQ(0, simcard_wait_idle(5000));
    worker.join();
    EXPECT_EQ(20u, stream_info(0).writes);
}

// ctest-label: threads
TEST_F(Waits, ObservationIsSafeWhileAWorkerWrites) {
    std::atomic<bool> run{true};
    std::thread worker([&] {
        PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
        std::vector<uint8_t> buf(512);
        while (run.load()) pcm_write(p.get(), buf.data(), static_cast<unsigned>(buf.size()));
    });
    // Makes sure that stream 0 exists and is being written before the queries start.
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 10, 5000));
    for (int i = 0; i < 100; ++i) {
        simcard_stream s{};
        // The results are not checked, because they change while the worker runs. What matters is
        // that the queries overlap with its writes.
        simcard_stream_get(0, &s);
        uint8_t b[16];
        simcard_stream_data(0, 0, b, sizeof b);
        (void)simcard_open_pcms();
    }
    // The worker loops until this flag falls, so it must be cleared before the join. The join in
    // turn has to come before `run` goes out of scope, as the thread holds a reference to it.
    run = false;
    worker.join();
    EXPECT_GE(stream_info(0).writes, 10u);
}

}  // namespace
