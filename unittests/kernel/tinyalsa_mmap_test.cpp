// The real tinyalsa of this build (either era) with PCM_MMAP over the
// kernel-interface card: what pcm_mmap_write plays and pcm_mmap_read
// captures is what pcm_write and pcm_read do, on the status and control
// pages or with SYNC_PTR where the card refuses them; pcm_mmap_begin,
// pcm_mmap_commit and pcm_mmap_avail move the pointers as they say.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "card_nodes.h"
#include "common/pcm_config.h"
#include "simcard.h"
#include "support/simcard_handles.h"

namespace {

using card_access::open_pcm;
using card_access::PcmPtr;

constexpr unsigned kPeriod = 1024, kPeriods = 4;

struct MmapCase {
    const char *name;
    bool pages_refused;
    unsigned flags;  // beside PCM_MMAP
};

const MmapCase kCases[] = {
    {"StatusAndControlPages", false, 0},
    {"SyncPtr", true, 0},
    {"NoInterrupts", false, PCM_NOIRQ},
};

class TinyalsaMmap : public KernelFront, public ::testing::WithParamInterface<MmapCase> {
protected:
    void refuse_pages(bool capture) {
        if (GetParam().pages_refused) simcard_refuse_status_pages(0, 0, capture ? 1 : 0, 1);
    }
};

std::vector<int16_t> numbered(size_t n) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(i * 37 + 1);
    return s;
}

std::vector<int16_t> stream_samples(size_t i, size_t count) {
    std::vector<int16_t> got(count + 1);
    got.resize(simcard_stream_data(i, 0, got.data(), got.size() * 2) / 2);
    return got;
}

std::vector<int16_t> receiver_output() {
    std::vector<int16_t> out(simcard_output_frames(0, SIMCARD_RECEIVER));
    out.resize(simcard_output_data(0, SIMCARD_RECEIVER, 0, out.data(), out.size()));
    return out;
}

TEST_P(TinyalsaMmap, MmapWritePlaysWhatAWritePlays) {
    const auto samples = numbered(2 * 10000);
    const auto bytes = static_cast<unsigned>(samples.size() * 2);
    {
        PcmPtr p = open_pcm(0, 0, PCM_OUT, make_pcm_config(2, 48000, kPeriod, kPeriods));
        ASSERT_TRUE(pcm_is_ready(p.get())) << pcm_get_error(p.get());
        ASSERT_EQ(0, pcm_write(p.get(), samples.data(), bytes));
    }
    const auto written = receiver_output();
    ASSERT_FALSE(written.empty());
    simcard_reset();
    refuse_pages(false);
    {
        PcmPtr p = open_pcm(0, 0, PCM_OUT | PCM_MMAP | GetParam().flags,
                            make_pcm_config(2, 48000, kPeriod, kPeriods));
        ASSERT_TRUE(pcm_is_ready(p.get())) << pcm_get_error(p.get());
        // A period a time, as an audio HAL writes: 2.0's pcm_mmap_write
        // decides whether to start from the room it found before it wrote,
        // so one call that fills the buffer of a stream not started waits
        // for room forever (on the kernel too).
        const unsigned period_bytes = kPeriod * 4;
        for (unsigned at = 0; at < bytes; at += period_bytes) {
            ASSERT_EQ(0, pcm_mmap_write(p.get(), samples.data() + at / 2,
                                        std::min(period_bytes, bytes - at)))
                << pcm_get_error(p.get());
        }
    }
    EXPECT_EQ(samples, stream_samples(0, samples.size()));
    EXPECT_EQ(written, receiver_output());
}

// The legacy pcm_wait polls a capture stream for POLLOUT, which the kernel
// never reports for one: its pcm_mmap_read works only while it need not
// wait, so it reads what a started stream holds, one buffer.
const bool kLegacy = std::string(AET_TINYALSA_ERA_NAME) == "legacy";

TEST_P(TinyalsaMmap, MmapReadCapturesWhatAReadCaptures) {
    const auto source = numbered(20000);
    const size_t frames = kLegacy ? kPeriod * kPeriods : 6000;
    std::vector<int16_t> read(frames), mapped(frames);
    ASSERT_EQ(0, simcard_source_samples(0, 0, source.data(), source.size(), 1));
    {
        PcmPtr p = open_pcm(0, 0, PCM_IN, make_pcm_config(1, 48000, kPeriod, kPeriods));
        ASSERT_TRUE(pcm_is_ready(p.get())) << pcm_get_error(p.get());
        ASSERT_EQ(0, pcm_read(p.get(), read.data(), frames * 2));
    }
    simcard_reset();
    refuse_pages(true);
    ASSERT_EQ(0, simcard_source_samples(0, 0, source.data(), source.size(), 1));
    {
        PcmPtr p = open_pcm(0, 0, PCM_IN | PCM_MMAP | GetParam().flags,
                            make_pcm_config(1, 48000, kPeriod, kPeriods));
        ASSERT_TRUE(pcm_is_ready(p.get())) << pcm_get_error(p.get());
        if (kLegacy) {
            ASSERT_EQ(0, pcm_start(p.get())) << pcm_get_error(p.get());
        }
        ASSERT_EQ(0, pcm_mmap_read(p.get(), mapped.data(), frames * 2)) << pcm_get_error(p.get());
    }
    EXPECT_EQ(std::vector<int16_t>(source.begin(), source.begin() + frames), read);
    EXPECT_EQ(read, mapped);
}

TEST_P(TinyalsaMmap, BeginAndCommitMoveThePointers) {
    refuse_pages(false);
    PcmPtr p = open_pcm(0, 0, PCM_OUT | PCM_MMAP | GetParam().flags,
                        make_pcm_config(2, 48000, kPeriod, kPeriods));
    ASSERT_TRUE(pcm_is_ready(p.get())) << pcm_get_error(p.get());
    ASSERT_EQ(0, pcm_prepare(p.get()));
    EXPECT_EQ(static_cast<int>(kPeriod * kPeriods), pcm_mmap_avail(p.get()));
    void *areas = nullptr;
    unsigned offset = 99, frames = 100;
    ASSERT_EQ(0, pcm_mmap_begin(p.get(), &areas, &offset, &frames));
    ASSERT_NE(nullptr, areas);
    EXPECT_EQ(0u, offset);
    EXPECT_EQ(100u, frames);
    const auto samples = numbered(2 * 100);
    std::copy(samples.begin(), samples.end(), static_cast<int16_t *>(areas));
    EXPECT_EQ(100, pcm_mmap_commit(p.get(), offset, frames));
    EXPECT_EQ(static_cast<int>(kPeriod * kPeriods - 100), pcm_mmap_avail(p.get()))
        << "not started: the hardware has not moved";
    ASSERT_EQ(0, pcm_start(p.get())) << pcm_get_error(p.get());
    EXPECT_EQ(samples, stream_samples(0, samples.size()));
}

INSTANTIATE_TEST_SUITE_P(Pointers, TinyalsaMmap, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
