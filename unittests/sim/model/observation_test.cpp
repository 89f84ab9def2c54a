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
    for (size_t total = 0; total < limit + chunk.size(); total += chunk.size())
        ASSERT_EQ(0, pcm_write(p.get(), chunk.data(), static_cast<unsigned>(chunk.size())));
    const simcard_stream s = stream_info(0);
    EXPECT_EQ(limit + chunk.size(), s.bytes_written);
    uint8_t b;
    EXPECT_EQ(1u, simcard_stream_data(0, limit - 1, &b, 1));
    EXPECT_EQ(0u, simcard_stream_data(0, limit, &b, 1));
}

TEST_F(Retention, LimitCanBeLowered) {
    simcard_set_retain_limit(10);
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
    uint8_t buf[64] = {};
    ASSERT_EQ(0, pcm_write(p.get(), buf, sizeof buf));
    uint8_t out[64];
    EXPECT_EQ(10u, simcard_stream_data(0, 0, out, sizeof out));
    EXPECT_EQ(64u, stream_info(0).bytes_written);
}

// Bytes 0..n-1 of a pattern that does not repeat at any block size.
std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 31 + seed) % 251);
    return out;
}

std::vector<uint8_t> stream_bytes(size_t i) {
    std::vector<uint8_t> out(stream_info(i).bytes_written + 1);
    out.resize(simcard_stream_data(i, 0, out.data(), out.size()));
    return out;
}

// Plays `bytes` (mono S16) on device 0 in one stream and closes it.
void play_closed_stream(const std::vector<uint8_t> &bytes) {
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
    ASSERT_EQ(0, pcm_write(p.get(), bytes.data(), static_cast<unsigned>(bytes.size())));
}

TEST_F(Retention, KeptBytesAreExactAcrossWritesBlocksAndTheClose) {
    const auto bytes = pattern(300002, 7);  // several blocks of the card's store
    {
        PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
        for (size_t at = 0; at < bytes.size(); at += 2002)
            ASSERT_EQ(0, pcm_write(p.get(), bytes.data() + at,
                                   static_cast<unsigned>(std::min<size_t>(2002, bytes.size() - at))));
        EXPECT_EQ(bytes, stream_bytes(0)) << "while open";
    }
    EXPECT_EQ(bytes, stream_bytes(0)) << "after the close";
    std::vector<uint8_t> part(70000);
    ASSERT_EQ(part.size(), simcard_stream_data(0, 65531, part.data(), part.size()));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), bytes.begin() + 65531));
}

TEST_F(Retention, ClosedStreamsShareABudgetTheOldestLosingTheirDataFirst) {
    constexpr size_t kStream = 64000, kBudget = 200000;  // room for three streams
    simcard_set_retain_budget(kBudget);
    constexpr size_t kStreams = 10;
    for (size_t i = 0; i < kStreams; ++i) play_closed_stream(pattern(kStream, static_cast<unsigned>(i)));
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
    play_closed_stream(pattern(3000, 2));
    EXPECT_TRUE(stream_bytes(0).empty());
    EXPECT_EQ(pattern(3000, 2), stream_bytes(1));
}

TEST_F(Retention, OpenStreamsAreNotCountedUntilTheyClose) {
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
        simcard_set_retain_budget(0);
        simcard_reset();
    }
}

TEST_F(Retention, RetainedBytesCountPlayedDataOutputWindowsJournalAndRecords) {
    EXPECT_EQ(0u, simcard_retained_bytes());
    // An empty record's cost is the card's own; it must be counted.
    {
        PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
    }
    const size_t record = simcard_retained_bytes();
    EXPECT_GE(record, sizeof(simcard_stream));
    simcard_set_output_window(1000);
    play_closed_stream(pattern(4800, 1));  // 2400 frames, no route: the receiver
    EXPECT_EQ(2 * record + 4800u + 1000 * sizeof(int16_t), simcard_retained_bytes());
    MixerPtr m(mixer_open(0));
    ASSERT_EQ(0, mixer_ctl_set_value(mixer_get_ctl_by_name(m.get(), "HPHL_RDAC Switch"), 0, 1));
    EXPECT_EQ(2 * record + 4800u + 1000 * sizeof(int16_t) + sizeof(simcard_ctl_write),
              simcard_retained_bytes());
    // Down to one record: the empty one goes, with nothing else.
    simcard_set_stream_limit(1);
    EXPECT_EQ(record + 4800u + 1000 * sizeof(int16_t) + sizeof(simcard_ctl_write),
              simcard_retained_bytes());
}

// ---- stream records ------------------------------------------------------

using StreamRecords = SimTest;

pcm *open_playback(unsigned device) {
    pcm_config c = make_pcm_config(2, 48000, 1024, 4);
    return pcm_open(0, device, PCM_OUT, &c);
}

// Indices of the records the card holds, from simcard_stream_first() on.
std::vector<size_t> held_records() {
    std::vector<size_t> held;
    simcard_stream s{};
    for (size_t i = 0; i < simcard_stream_count(); ++i) {
        const int rc = simcard_stream_get(i, &s);
        if (rc == 0) {
            held.push_back(i);
        } else {
            EXPECT_EQ(-ENOENT, rc) << i;
        }
        if (i < simcard_stream_first()) {
            EXPECT_NE(0, rc) << "before the first held: " << i;
        }
    }
    return held;
}

TEST_F(StreamRecords, DefaultLimitIs1024AndTheOldestClosedGoFirst) {
    for (size_t i = 0; i < 1030; ++i) pcm_close(open_playback(0));
    EXPECT_EQ(1030u, simcard_stream_count()) << "numbers count every stream opened";
    EXPECT_EQ(6u, simcard_stream_first());
    const std::vector<size_t> held = held_records();
    ASSERT_EQ(1024u, held.size());
    EXPECT_EQ(6u, held.front());
    EXPECT_EQ(1029u, held.back());
    simcard_reset();
    EXPECT_EQ(0u, simcard_stream_count());
    EXPECT_EQ(0u, simcard_stream_first());
    for (size_t i = 0; i < 1025; ++i) pcm_close(open_playback(0));
    EXPECT_EQ(1u, simcard_stream_first()) << "the reset restores the default limit";
}

// Each case: which of eight streams, opened in order 0..7, stay open, the
// limit, and the records held then.
struct CapCase {
    const char *name;
    std::vector<bool> open;
    size_t limit;
    std::vector<size_t> held;
};

void PrintTo(const CapCase &c, std::ostream *os) { *os << c.name; }

class StreamCap : public SimTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(StreamCap, OpenRecordsStayAndClosedOnesGoOldestFirst) {
    const CapCase &c = GetParam();
    simcard_set_stream_limit(c.limit);
    std::vector<pcm *> open;
    for (size_t i = 0; i < c.open.size(); ++i) {
        // One stream at most stays open, on device 30: the others open and
        // close device 0 (a busy device would block the legacy open).
        pcm *p = open_playback(c.open[i] ? 30 : 0);
        if (c.open[i]) open.push_back(p);
        else pcm_close(p);
    }
    EXPECT_EQ(c.held, held_records());
    EXPECT_EQ(c.open.size(), simcard_stream_count());
    EXPECT_EQ(c.held.empty() ? c.open.size() : c.held.front(), simcard_stream_first());
    for (size_t i = 0; i < c.open.size(); ++i) {
        simcard_stream s{};
        uint8_t b;
        const bool kept = std::find(c.held.begin(), c.held.end(), i) != c.held.end();
        EXPECT_EQ(kept ? 0 : -ENOENT, simcard_stream_get(i, &s)) << i;
        if (kept) {
            EXPECT_EQ(!c.open[i], s.closed != 0) << i;
        } else {
            EXPECT_EQ(0u, simcard_stream_data(i, 0, &b, 1)) << i;
        }
        // A dropped record was closed: the wait is met at once.
        EXPECT_EQ(c.open[i] ? -ETIMEDOUT : 0, simcard_wait_closed(i, 0)) << i;
    }
    EXPECT_EQ(0, simcard_wait_streams(c.open.size(), 0));
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_streams(c.open.size() + 1, 0));
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_closed(c.open.size(), 0)) << "not opened yet";
    for (pcm *p : open) pcm_close(p);
}

const std::vector<bool> kOldestOpen = {true, false, false, false, false, false, false, false};
const std::vector<bool> kAllClosed(8, false);

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamCap,
    ::testing::Values(
        CapCase{"AllClosedLastFourKept", kAllClosed, 4, {4, 5, 6, 7}},
        CapCase{"OldestOpenStaysBesideTheNewest", kOldestOpen, 4, {0, 5, 6, 7}},
        CapCase{"LimitZeroKeepsOnlyOpenOnes", kOldestOpen, 0, {0}},
        CapCase{"UnderTheLimitAllStay", kOldestOpen, 8, {0, 1, 2, 3, 4, 5, 6, 7}}),
    [](const ::testing::TestParamInfo<CapCase> &info) { return info.param.name; });

TEST_F(StreamRecords, MoreOpenThanTheLimitAreAllKeptUntilTheyClose) {
    simcard_set_stream_limit(1);
    pcm *a = open_playback(30);
    pcm *b = open_playback(40);
    EXPECT_EQ((std::vector<size_t>{0, 1}), held_records()) << "both open";
    pcm_close(a);
    EXPECT_EQ((std::vector<size_t>{1}), held_records()) << "the closed one went";
    EXPECT_EQ(1u, simcard_stream_first());
    pcm_close(b);
    EXPECT_EQ((std::vector<size_t>{1}), held_records()) << "at the limit";
    // Lowering the limit later drops at once; raising it brings nothing back.
    simcard_set_stream_limit(0);
    EXPECT_TRUE(held_records().empty());
    EXPECT_EQ(2u, simcard_stream_first());
    simcard_set_stream_limit(8);
    EXPECT_TRUE(held_records().empty());
    pcm_close(open_playback(0));
    EXPECT_EQ((std::vector<size_t>{2}), held_records()) << "numbers are not reused";
}

TEST_F(StreamRecords, DroppedRecordsGiveTheirDataBackAndTransfersStayCounted) {
    simcard_set_stream_limit(2);
    for (unsigned i = 0; i < 4; ++i) play_closed_stream(pattern(1000, i));
    EXPECT_EQ((std::vector<size_t>{2, 3}), held_records());
    EXPECT_EQ(pattern(1000, 2), stream_bytes(2));
    EXPECT_EQ(pattern(1000, 3), stream_bytes(3));
    uint8_t b;
    EXPECT_EQ(0u, simcard_stream_data(0, 0, &b, 1));
    EXPECT_EQ(4u, simcard_transfers(0, 0, 0)) << "every write, dropped records too";
    EXPECT_EQ(0u, simcard_transfers(0, 0, 1));
    EXPECT_EQ(0, simcard_wait_writes(0, 0, 4, 0));
    // The budget counts only what is held: two 1000-byte streams.
    simcard_set_retain_budget(2000);
    EXPECT_EQ(pattern(1000, 2), stream_bytes(2));
}

TEST_F(StreamRecords, AnOpenStreamPastTheLimitStillMovesData) {
    simcard_set_stream_limit(0);
    pcm *p = open_playback(0);
    for (unsigned i = 0; i < 3; ++i) pcm_close(open_playback(30));
    const auto bytes = pattern(4096, 9);
    ASSERT_EQ(0, pcm_write(p, bytes.data(), static_cast<unsigned>(bytes.size())));
    EXPECT_EQ(bytes, stream_bytes(0));
    EXPECT_EQ((std::vector<size_t>{0}), held_records());
    pcm_close(p);
    EXPECT_TRUE(held_records().empty());
    EXPECT_EQ(0, simcard_wait_closed(0, 0));
}

// ---- pacing and waits ----------------------------------------------------

using Pacing = SimTest;

TEST_F(Pacing, InstantModeCompletesAnyAmountAtOnce) {
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 2));
    std::vector<uint8_t> buf(48000 * 2 * 10);  // ten seconds of audio
    EXPECT_EQ(0, pcm_write(p.get(), buf.data(), static_cast<unsigned>(buf.size())));
}

using PacingThreads = Pacing;

TEST_F(PacingThreads, PacedWriteBlocksWhileTheBufferIsFull) {
    simcard_set_speed(1e-9);  // the hardware barely moves
    std::thread writer([] {
        PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 2));
        std::vector<uint8_t> buffer(1024 * 2 * 2);
        EXPECT_EQ(0, pcm_write(p.get(), buffer.data(), static_cast<unsigned>(buffer.size())));
        EXPECT_EQ(0, pcm_write(p.get(), buffer.data(), 2));  // no room: blocks
    });
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 1, 5000));
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_writes(0, 0, 2, 50));
    simcard_set_instant();  // releases the blocked write
    EXPECT_EQ(0, simcard_wait_writes(0, 0, 2, 5000));
    writer.join();
}

TEST_F(PacingThreads, PacedReadBlocksUntilTheWholeRequestWasCaptured) {
    simcard_set_speed(1e-9);
    std::thread reader([] {
        PcmPtr p = open_pcm(0, 0, PCM_IN, make_pcm_config(1, 48000, 1024, 4));
        uint8_t buf[64];
        EXPECT_EQ(0, pcm_read(p.get(), buf, sizeof buf));
    });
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
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(0, pcm_write(out.get(), buf.data(), static_cast<unsigned>(buf.size())));
    // Reads of a whole buffer, as the capture workers do.
    PcmPtr in = open_pcm(0, 0, PCM_IN, make_pcm_config(1, 48000, 512, 2));
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(0, pcm_read(in.get(), buf.data(), static_cast<unsigned>(buf.size())));
    EXPECT_EQ(8u * buf.size(), stream_info(0).bytes_written);
    EXPECT_EQ(8u * buf.size(), stream_info(1).bytes_read);
}

using Waits = SimTest;

TEST_F(Waits, TimeOutWithEtimedout) {
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_writes(0, 0, 1, 0));
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_reads(0, 0, 1, 1));
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_streams(1, 1));
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_closed(0, 1));
    PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 2));
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_idle(1));
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_closed(0, 1));
}

using WaitsThreads = Waits;

TEST_F(WaitsThreads, EndOnEventsFromAnotherThread) {
    std::thread worker([] {
        PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
        std::vector<uint8_t> buf(1024 * 4 * 2);
        for (int i = 0; i < 20; ++i)
            pcm_write(p.get(), buf.data(), static_cast<unsigned>(buf.size()));
    });
    EXPECT_EQ(0, simcard_wait_streams(1, 5000));
    EXPECT_EQ(0, simcard_wait_writes(0, 0, 20, 5000));
    EXPECT_EQ(0, simcard_wait_closed(0, 5000));
    EXPECT_EQ(0, simcard_wait_idle(5000));
    worker.join();
    EXPECT_EQ(20u, stream_info(0).writes);
}

TEST_F(WaitsThreads, ObservationIsSafeWhileAWorkerWrites) {
    std::atomic<bool> run{true};
    std::thread worker([&] {
        PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(1, 48000, 1024, 4));
        std::vector<uint8_t> buf(512);
        while (run.load()) pcm_write(p.get(), buf.data(), static_cast<unsigned>(buf.size()));
    });
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 10, 5000));
    for (int i = 0; i < 100; ++i) {
        simcard_stream s{};
        simcard_stream_get(0, &s);
        uint8_t b[16];
        simcard_stream_data(0, 0, b, sizeof b);
        (void)simcard_open_pcms();
    }
    run = false;
    worker.join();
    EXPECT_GE(stream_info(0).writes, 10u);
}

}  // namespace
