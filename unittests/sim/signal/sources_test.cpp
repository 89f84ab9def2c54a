// What the simulated card's capture streams deliver: tones, sample lists,
// WAV files, in every capture format.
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
#include "support/files.h"
#include "support/peak_memory.h"
#include "support/sim_fixture.h"
#include "support/simcard_handles.h"
#include "support/wav_files.h"

namespace {

using namespace card_access;

// ---- sources -------------------------------------------------------------

using Sources = SimTest;

std::vector<int16_t> read_all(unsigned channels, unsigned rate, size_t frames,
                              pcm_format format = PCM_FORMAT_S16_LE) {
    PcmPtr p = open_pcm(0, 0, PCM_IN, make_pcm_config(channels, rate, 1024, 4, format));
    EXPECT_TRUE(pcm_is_ready(p.get()));
    std::vector<int16_t> out(frames * channels);
    EXPECT_EQ(0, pcm_read(p.get(), out.data(), static_cast<unsigned>(out.size() * 2)));
    return out;
}

TEST_F(Sources, ToneOnEveryChannel) {
    const double f = 1000.0, a = 0.5;
    const unsigned rate = 48000;
    ASSERT_EQ(0, simcard_source_tone(0, 0, f, a));
    const auto got = read_all(2, rate, 480);
    for (size_t n = 0; n < 480; ++n) {
        const double want = a * 32767.0 * std::sin(2.0 * 3.141592653589793 * f * n / rate);
        EXPECT_NEAR(want, got[2 * n], 1.0) << n;
        EXPECT_EQ(got[2 * n], got[2 * n + 1]) << n;
    }
}

// 5000 mono frames at `rate`, past several of the card's blocks, read at
// once by one stream and in pieces of odd sizes by another; each the same.
std::vector<int16_t> read_whole_and_split(unsigned rate) {
    const size_t frames = 5000;
    const auto whole = read_all(1, rate, frames);
    PcmPtr p = open_pcm(0, 0, PCM_IN, make_pcm_config(1, rate, 1024, 4));
    std::vector<int16_t> pieces(frames);
    size_t at = 0;
    for (size_t n : {7u, 1017u, 1u, 2048u, 1927u}) {
        EXPECT_EQ(0, pcm_read(p.get(), pieces.data() + at, static_cast<unsigned>(n * 2)));
        at += n;
    }
    EXPECT_EQ(frames, at);
    EXPECT_EQ(whole, pieces);
    return whole;
}

TEST_F(Sources, ToneSamplesDoNotDependOnHowTheReadsSplitThem) {
    ASSERT_EQ(0, simcard_source_tone(0, 0, 997.0, 0.8));
    const std::vector<int16_t> whole = read_whole_and_split(44100);
    for (size_t n = 0; n < whole.size(); ++n) {
        const double want = 0.8 * 32767.0 * std::sin(2.0 * 3.141592653589793 * 997.0 * n / 44100);
        ASSERT_NEAR(want, whole[n], 1.0) << n;
    }
}

// Each capture format carries the 16-bit sample in its high bits, little
// endian; S24_LE sign-extends into its fourth byte.
struct FormatCase {
    pcm_format format;
    std::vector<uint8_t> bytes;  // of the samples 0x1234, -2
};

std::string format_name(pcm_format format) {
    switch (format) {
        case PCM_FORMAT_S16_LE: return "S16_LE";
        case PCM_FORMAT_S32_LE: return "S32_LE";
        case PCM_FORMAT_S24_LE: return "S24_LE";
        case PCM_FORMAT_S24_3LE: return "S24_3LE";
        default: return "other";
    }
}

void PrintTo(const FormatCase &c, std::ostream *os) { *os << format_name(c.format); }

class CaptureFormats : public SimTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(CaptureFormats, CarryTheSampleInTheHighBits) {
    const int16_t samples[] = {0x1234, -2};
    ASSERT_EQ(0, simcard_source_samples(0, 0, samples, 2, 1));
    const FormatCase &c = GetParam();
    PcmPtr p = open_pcm(0, 0, PCM_IN, make_pcm_config(1, 48000, 1024, 4, c.format));
    std::vector<uint8_t> got(c.bytes.size());
    ASSERT_EQ(0, pcm_read(p.get(), got.data(), static_cast<unsigned>(got.size())));
    EXPECT_EQ(c.bytes, got);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CaptureFormats,
    ::testing::Values(FormatCase{PCM_FORMAT_S16_LE, {0x34, 0x12, 0xfe, 0xff}},
                      FormatCase{PCM_FORMAT_S32_LE, {0, 0, 0x34, 0x12, 0, 0, 0xfe, 0xff}},
                      FormatCase{PCM_FORMAT_S24_LE, {0, 0x34, 0x12, 0, 0, 0xfe, 0xff, 0xff}},
                      FormatCase{PCM_FORMAT_S24_3LE, {0, 0x34, 0x12, 0, 0xfe, 0xff}}),
    [](const auto &info) { return format_name(info.param.format); });

TEST_F(Sources, SamplesLoopPerChannelAndExtraChannelsAreSilent) {
    const int16_t samples[] = {1, -1, 2, -2, 3, -3};  // 3 frames, 2 channels
    ASSERT_EQ(0, simcard_source_samples(0, 0, samples, 3, 2));
    const auto got = read_all(3, 48000, 7);
    const std::vector<int16_t> want = {1, -1, 0, 2, -2, 0, 3, -3, 0, 1, -1, 0,
                                       2, -2, 0, 3, -3, 0, 1, -1, 0};
    EXPECT_EQ(want, got);
}

TEST_F(Sources, WiderFormatsCarryTheSampleInTheHighBits) {
    const int16_t samples[] = {0x1234, -2};
    ASSERT_EQ(0, simcard_source_samples(0, 0, samples, 2, 1));
    PcmPtr p = open_pcm(0, 0, PCM_IN, make_pcm_config(1, 48000, 1024, 4, PCM_FORMAT_S32_LE));
    int32_t out[2];
    ASSERT_EQ(0, pcm_read(p.get(), out, sizeof out));
    EXPECT_EQ(0x1234 << 16, out[0]);
    EXPECT_EQ(-2 * 65536, out[1]);
}

TEST_F(Sources, WavFileSamplesLoop) {
    const std::string path = ::testing::TempDir() + "simcard_source.wav";
    {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        const int16_t data[] = {10, 20, 30, 40};  // 2 frames, 2 channels
        auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
        auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
        std::fwrite("RIFF", 1, 4, f);
        u32(4 + 8 + 16 + 8 + 6 + 8 + sizeof data);
        std::fwrite("WAVE", 1, 4, f);
        std::fwrite("fmt ", 1, 4, f);
        u32(16);
        u16(1);
        u16(2);
        u32(48000);
        u32(48000 * 4);
        u16(4);
        u16(16);
        std::fwrite("LIST", 1, 4, f);  // a chunk to be skipped
        u32(6);
        std::fwrite("abcdef", 1, 6, f);
        std::fwrite("data", 1, 4, f);
        u32(sizeof data);
        std::fwrite(data, 1, sizeof data, f);
        std::fclose(f);
    }
    ASSERT_EQ(0, simcard_source_wav(0, 0, path.c_str()));
    const std::vector<int16_t> want = {10, 20, 30, 40, 10, 20};
    EXPECT_EQ(want, read_all(2, 48000, 3));
    std::remove(path.c_str());
}

// Rising zero crossings per second of a mono signal at `rate`.
double crossings_per_second(const std::vector<int16_t> &x, unsigned rate) {
    size_t rising = 0;
    for (size_t i = 1; i < x.size(); ++i) rising += x[i - 1] < 0 && x[i] >= 0;
    return static_cast<double>(rising) * rate / static_cast<double>(x.size());
}

// Samples recorded at 16000 Hz keep their pitch in a 48000 Hz stream (one
// sample per frame would triple it), and at their own rate they pass as
// they are.
TEST_F(Sources, SamplesAtTheirOwnRateAreConvertedToTheStreams) {
    constexpr unsigned kRate = 16000;
    std::vector<int16_t> tone(kRate);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<int16_t>(std::lround(16384 * std::sin(2 * M_PI * 1000.0 * i / kRate)));
    ASSERT_EQ(0, simcard_source_samples_at(0, 0, tone.data(), tone.size(), 1, kRate));
    const std::vector<int16_t> fast = read_all(1, 48000, 48000);
    EXPECT_NEAR(1000.0, crossings_per_second(fast, 48000), 5.0);
    int peak = 0;
    for (const int16_t v : fast) peak = std::max(peak, std::abs(int{v}));
    EXPECT_NEAR(16384, peak, 400) << "the level stays";
    ASSERT_EQ(0, simcard_source_samples_at(0, 0, tone.data(), tone.size(), 1, kRate));
    EXPECT_EQ(std::vector<int16_t>(tone.begin(), tone.begin() + 256), read_all(1, kRate, 256));
}

// A tone of whole periods at `rate`, looped.
std::vector<int16_t> periods_of(double hz, unsigned rate, size_t frames, double amplitude) {
    std::vector<int16_t> tone(frames);
    for (size_t i = 0; i < frames; ++i)
        tone[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
    return tone;
}

// The conversion runs on across the loop's end as within the samples: 16
// periods of 1000 Hz at 16000 Hz loop into a steady tone at 48000 Hz, each
// period (48 frames) the one before it once the converter's delay has
// passed; and how the reads split the frames makes no difference.
TEST_F(Sources, SamplesOfAnotherRateLoopWithoutASeam) {
    const std::vector<int16_t> tone = periods_of(1000, 16000, 256, 16384);
    ASSERT_EQ(0, simcard_source_samples_at(0, 0, tone.data(), tone.size(), 1, 16000));
    const std::vector<int16_t> got = read_all(1, 48000, 48000);
    int worst = 0;
    for (size_t i = 1024; i + 48 < got.size(); ++i) worst = std::max(worst, std::abs(got[i + 48] - got[i]));
    EXPECT_LT(worst, 40) << worst;
    ASSERT_EQ(0, simcard_source_samples_at(0, 0, tone.data(), tone.size(), 1, 16000));
    read_whole_and_split(44100);
}

// A WAV file whose "data" chunk claims a gigabyte it does not hold: the card
// takes what the file holds, and sets no more aside for it.
TEST_F(Sources, AWavFileGivesWhatItHoldsWhateverItsHeaderClaims) {
    const TempDir dir;
    const std::string path = dir.file("claims.wav");
    const std::vector<uint8_t> data = {10, 0, 20, 0, 30, 0, 40, 0};  // 2 frames, 2 channels
    ASSERT_TRUE(write_file(path, Bytes().riff(0xfffffff0u).fmt(2, 48000, 16).chunk("data", 1u << 30).raw(data).bytes()));
    int rc = -1;
    const long long grew = peak_growth([&] { rc = simcard_source_wav(0, 0, path.c_str()); });
    ASSERT_EQ(0, rc);
    ASSERT_NE(-1, grew) << "no peak memory from the kernel";
    EXPECT_LT(grew, 64 << 20);
    EXPECT_EQ((std::vector<int16_t>{10, 20, 30, 40, 10, 20}), read_all(2, 48000, 3));
}

// 23 minutes at 750 Hz read at 48000 Hz: a stream converts what it reads,
// not the whole source (64 times its size) at its first read.
TEST_F(Sources, ALongSourceOfAnotherRateIsConvertedAsItIsRead) {
    const std::vector<int16_t> tone = periods_of(75, 750, 1u << 20, 16384);
    ASSERT_EQ(0, simcard_source_samples_at(0, 0, tone.data(), tone.size(), 1, 750));
    std::vector<int16_t> got;
    const long long grew = peak_growth([&] { got = read_all(1, 48000, 48000); });
    ASSERT_NE(-1, grew) << "no peak memory from the kernel";
    EXPECT_LT(grew, 16 << 20);
    EXPECT_NEAR(75.0, crossings_per_second(got, 48000), 2.0);
}

// Looped samples, given or read from a file, are bounded; a microphone's
// WAV file too.
TEST_F(Sources, ASourceHoldsAtMostTheLargestNumberOfSamples) {
    const std::vector<int16_t> samples(SIMCARD_MAX_SOURCE_SAMPLES + 2);
    EXPECT_EQ(-EFBIG, simcard_source_samples(0, 0, samples.data(), samples.size() / 2, 2));
    EXPECT_EQ(-EFBIG, simcard_source_samples_at(0, 0, samples.data(), samples.size() / 2, 2, 16000));
    EXPECT_EQ(0, simcard_source_samples(0, 0, samples.data(), SIMCARD_MAX_SOURCE_SAMPLES / 2, 2));
    const TempDir dir;
    const std::string path = dir.file("long.wav");
    const auto bytes = static_cast<uint32_t>(samples.size() * 2);
    ASSERT_TRUE(write_file(path, Bytes().riff(36 + bytes).fmt(2, 48000, 16).chunk("data", bytes).fill(bytes).bytes()));
    EXPECT_EQ(-EFBIG, simcard_source_wav(0, 0, path.c_str()));
    EXPECT_EQ(-EFBIG, simcard_mic_wav(0, SIMCARD_DMIC1, path.c_str()));
}

TEST_F(Sources, RefusesBadArguments) {
    EXPECT_EQ(-ENOENT, simcard_source_wav(0, 0, "/nonexistent/simcard.wav"));
    EXPECT_EQ(-EINVAL, simcard_source_tone(0, 0, 0.0, 0.5));
    EXPECT_EQ(-EINVAL, simcard_source_tone(0, 0, 1000.0, 1.5));
    EXPECT_EQ(-ENODEV, simcard_source_tone(0, 40, 1000.0, 0.5));  // playback only
    EXPECT_EQ(-EINVAL, simcard_source_samples(0, 0, nullptr, 1, 1));
    ASSERT_EQ(0, simcard_source_tone(0, 0, 1000.0, 1.0));
    ASSERT_EQ(0, simcard_source_silence(0, 0));
    const auto got = read_all(1, 48000, 64);
    EXPECT_EQ(std::vector<int16_t>(64, 0), got);
}

}  // namespace
