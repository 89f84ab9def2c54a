// WAV playback service: start checks, the playback thread, the registry of
// busy pairs, stop and wait-to-end.
#include "wave/wav_playback.h"

#include <gtest/gtest.h>
#include <tinyalsa/asoundlib.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio_engineer_test.h"
#include "common/pcm_config.h"
#include "support/simcard_handles.h"
#include "support/sim_fixture.h"
#include "support/sim_records.h"
#include "support/wav_test_files.h"

namespace {

// Runs the playback service against a simulated sound card and judges it by return codes, log
// lines under one tag, and the streams the card recorded. Tests write a WAV file, start it on a
// card and device pair, wait for the playback thread through its log line or the closing of its
// stream, and then stop it. A started pair stays registered after its samples run out, so a
// successful start needs a matching stop; wait-end joins the thread and frees the pair itself.
// Failures are arranged on the card beforehand through parameter ranges, failing writes or failing
// thread creation.
constexpr char kTag[] = "audio_hw_waveplayback";
// An upper limit, so that a playback that hangs fails the test instead of blocking the run.
constexpr int kTimeoutMs = 10000;

// A file of `channels` x `bits` at `rate` whose data chunk holds `samples`
// (stored size `data_sz`, by default the true size), then `trailer`.
std::vector<uint8_t> wav_bytes(uint16_t channels, uint32_t rate, uint16_t bits,
                               const std::vector<uint8_t> &samples, int64_t data_sz = -1,
                               const std::vector<uint8_t> &trailer = {}) {
    // The parameter is 64-bit and signed so that -1 can mean "true size" while 0 and large stored
    // sizes can still be asked for explicitly.
    const uint32_t sz = data_sz < 0 ? static_cast<uint32_t>(samples.size())
                                    : static_cast<uint32_t>(data_sz);
    // The RIFF size does not count the trailer; the header walk does not look at that field.
    return Bytes().riff(sz + 36).fmt(channels, rate, bits).chunk("data", sz).raw(samples)
        .raw(trailer).bytes();
}

// The closing line of the playback thread. Tests wait for it as a sign that playing has ended and
// use its byte count as the result.
std::string played_line(uint32_t bytes) {
    return "--play_samples_thread: Played " + std::to_string(bytes) + " bytes data";
}

class WavPlaybackTest : public SimTest {
protected:
    // Uses EXPECT because a function that returns a value cannot hold a fatal ASSERT; the path is
    // returned even if the write failed.
    std::string write_wav(const std::string &name, const std::vector<uint8_t> &bytes) {
        const std::string path = dir_.file(name);
        EXPECT_TRUE(write_file(path, bytes));
        return path;
    }
    // Stereo 16-bit 48000 Hz: 4 bytes per frame.
    std::string stereo_wav(const std::vector<uint8_t> &samples) {
        // The name is fixed, so a second call in one test rewrites the same file. Do that only
        // once the earlier playback has finished reading it.
        return write_wav("stereo.wav", wav_bytes(2, 48000, 16, samples));
    }
    // Limited to the service's own tag, so lines logged under other tags do not disturb the exact
    // comparisons.
    std::vector<LogLine> lines() { return log_lines_with_tag(kTag); }

    TempDir dir_;
};

// --------------------------------------------------------------------------
// Start: path, file and header

using WavPlaybackStart = WavPlaybackTest;

// -22 is -EINVAL. The path is checked before anything else is touched: one log line and no stream.
TEST_F(WavPlaybackStart, NullPathIsInvalid) {
    EXPECT_EQ(-22, wave_playback_start(nullptr, 0, 0, 1024, 2));
    EXPECT_EQ(std::vector<LogLine>{log_e(kTag, "wave_playback_start: Invalid path")}, lines());
    EXPECT_EQ(0u, simcard_stream_count());
}

using WavPlaybackStartThreads = WavPlaybackStart;

// -5 is -EIO; the reason for the failed open is not passed on.
TEST_F(WavPlaybackStartThreads, MissingFileCannotBeOpened) {
    const std::string path = dir_.file("absent.wav");
    EXPECT_EQ(-5, wave_playback_start(path.c_str(), 0, 0, 1024, 2));
    EXPECT_EQ(std::vector<LogLine>{log_e(kTag, "wave_playback_start: Unable to open file '" +
                                                   path + "'")},
              lines());
    // Nothing is registered: the pair is free.
    EXPECT_EQ(0, wave_playback_start(stereo_wav(pattern_bytes(64)).c_str(), 0, 0, 1024, 2));
    // Even a playback that has run out must be stopped, as this joins its thread and frees the
    // pair.
    wave_playback_stop(0, 0);
}

// The text is 15 bytes, longer than the 12-byte RIFF header, so it is refused for its tags and not
// for being short.
TEST_F(WavPlaybackStart, NonRiffFileRefusedAndClosed) {
    const std::string path = write_wav("text.wav", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'a',
                                                    'v', 'e', ' ', 'f', 'i', 'l', 'e'});
    // Counted after the file was written and before the start, so an equal count later shows that
    // the refused start closed what it opened.
    const int fds = open_fd_count();
    EXPECT_EQ(-22, wave_playback_start(path.c_str(), 0, 0, 1024, 2));
    EXPECT_EQ(fds, open_fd_count());
    EXPECT_EQ(std::vector<LogLine>{log_e(kTag, "wave_playback_start: '" + path +
                                                   "' is not a riff/wave file")},
              lines());
    EXPECT_EQ(0u, simcard_stream_count());
}

// A file cut anywhere before the end of its "data" header is refused; from
// there on it starts and plays what is left.
TEST_F(WavPlaybackStartThreads, EveryTruncationRefusedOrStartsCleanly) {
    const std::vector<uint8_t> full = Bytes().riff().chunk("fmt ", 18).fmt_body(2, 48000, 16)
                                          .le16(0).chunk("LIST", 4).fill(4, 'l')
                                          .chunk("data", 16).raw(pattern_bytes(16)).bytes();
    // RIFF header 12, fmt 8 + 18, LIST 8 + 4, data header 8: 58 bytes, and 74 with the samples.
    const size_t data_end = 12 + 26 + 12 + 8;
    for (size_t len = 0; len <= full.size(); ++len) {
        SCOPED_TRACE("prefix of " + std::to_string(len) + " bytes");
        // The same path, and so the same message, comes back in each round; without clearing, the
        // count of 1 would include earlier rounds.
        log_clear();
        const std::string path =
            write_wav("cut.wav", std::vector<uint8_t>(full.begin(),
                                                      full.begin() + static_cast<long>(len)));
        const int rc = wave_playback_start(path.c_str(), 0, 0, 1024, 2);
        if (len < data_end) {
            EXPECT_EQ(-22, rc);
            EXPECT_EQ(1u, log_count(log_e(kTag, "wave_playback_start: '" + path +
                                                    "' is not a riff/wave file")));
        } else {
            EXPECT_EQ(0, rc);
            // The chunk declares 16 bytes but the file ends sooner, so the count follows the file:
            // 0 bytes at length 58, 3 at 61 (less than one 4-byte frame) and 16 at 74.
            EXPECT_TRUE(log_wait_for(
                log_i(kTag, played_line(static_cast<uint32_t>(len - data_end))), 1, kTimeoutMs));
            // Without this stop the next round would be refused with -16 instead of reaching the
            // header check.
            wave_playback_stop(0, 0);
        }
    }
}

TEST_F(WavPlaybackStartThreads, ThreadCreationFailureLeavesThePairFree) {
    const std::string path = stereo_wav(pattern_bytes(64));
    const int fds = open_fd_count();
    // Just the next creation fails, which lets the second start below succeed with the same file.
    fail_next_pthread_create(1);
    EXPECT_EQ(-12, wave_playback_start(path.c_str(), 0, 0, 1024, 2));
    // The file is already open when the thread is created, so this error path has to close it.
    EXPECT_EQ(fds, open_fd_count());
    EXPECT_EQ(std::vector<LogLine>{log_e(
                  kTag, "wave_playback_start: Unable to create pthread to capture samples")},
              lines());
    EXPECT_EQ(0, wave_playback_start(path.c_str(), 0, 0, 1024, 2));
    wave_playback_stop(0, 0);
}

// --------------------------------------------------------------------------
// Playing

using WavPlaybackPlayThreads = WavPlaybackTest;

TEST_F(WavPlaybackPlayThreads, PlaysWholeFileThenStaysBusyUntilStop) {
    // Three full buffers (2 periods of 1024 stereo 16-bit frames) and a part.
    const uint32_t buffer_bytes = 2 * 1024 * 4;
    // 3 * 8192 + 100 = 24676 bytes; the odd part checks that the last, short buffer is played too.
    const std::vector<uint8_t> samples = pattern_bytes(3 * buffer_bytes + 100);
    const std::string path = stereo_wav(samples);
    const auto total = static_cast<uint32_t>(samples.size());

    ASSERT_EQ(0, wave_playback_start(path.c_str(), 0, 0, 1024, 2));
    // The log line and the closing of the stream are separate events. Both are awaited, so the log
    // and the stream record are complete before they are compared.
    ASSERT_TRUE(log_wait_for(log_i(kTag, played_line(total)), 1, kTimeoutMs));
    ASSERT_EQ(0, simcard_wait_closed(0, kTimeoutMs));

    EXPECT_EQ((std::vector<LogLine>{
                  log_i(kTag, "++play_samples_thread:..."),
                  log_i(kTag, "play_samples_thread: Playing file on Card 0 Device 0, with "
                              "Channels 2 Rate 48000Hz Bits 16 period_size 1024 "
                              "period_count 2"),
                  log_i(kTag, played_line(total))}),
              lines());
    ASSERT_EQ(1u, simcard_stream_count());
    const simcard_stream s = sim::stream(0);
    EXPECT_EQ(0, s.card);
    EXPECT_EQ(0u, s.device);
    EXPECT_EQ(static_cast<unsigned>(PCM_OUT | PCM_MONOTONIC), s.flags);
    EXPECT_TRUE(sim::has_settings(s.config, {2, 48000, 1024, 2, PCM_FORMAT_S16_LE}));
    EXPECT_TRUE(sim::has_default_thresholds(s));
    // Three writes of 8192 bytes and one of 100: the last write is not padded to a full buffer.
    EXPECT_EQ(4u, s.writes);
    // Asks for one byte more than was sent, so that a surplus byte would make the comparison fail.
    EXPECT_EQ(samples, sim::stream_bytes(0, samples.size() + 1));

    // Played to its end, but still registered.
    log_clear();
    EXPECT_EQ(-16, wave_playback_start(path.c_str(), 0, 0, 1024, 2));
    EXPECT_EQ(std::vector<LogLine>{log_e(kTag, "wave_playback_start: PCM device 0:0 is busy")},
              lines());

    log_clear();
    // The thread ended long ago, but it is joined here; a stop after the natural end logs nothing
    // and frees the pair.
    wave_playback_stop(0, 0);
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(1, threads_joined());
    EXPECT_EQ(0, wave_playback_start(path.c_str(), 0, 0, 1024, 2));
    wave_playback_stop(0, 0);
}

struct DataChunkCase {
    const char *name;
    size_t file_samples;      // sample bytes after the data header
    int64_t stored_size;      // the data chunk's sz (-1: the true size)
    size_t trailer_bytes;     // a LIST chunk after the samples (0: none)
    size_t expected_played;   // leading bytes of the samples that are played
};

void PrintTo(const DataChunkCase &c, std::ostream *os) { *os << c.name; }

class WavPlaybackDataChunk : public WavPlaybackTest,
                             public ::testing::WithParamInterface<DataChunkCase> {};

// Both the chunk's stored size and the end of the file can end the playback, whichever comes
// first, except that a stored size of 0 sets no limit.
TEST_P(WavPlaybackDataChunk, PlaysTheDataChunkOnly) {
    const DataChunkCase &c = GetParam();
    const std::vector<uint8_t> samples = pattern_bytes(c.file_samples);
    // A complete chunk: 64 payload bytes make 72 with the header.
    std::vector<uint8_t> trailer;
    if (c.trailer_bytes > 0)
        trailer = Bytes().chunk("LIST", static_cast<uint32_t>(c.trailer_bytes))
                      .fill(c.trailer_bytes, 'L').bytes();
    const std::string path =
        write_wav("chunked.wav", wav_bytes(2, 48000, 16, samples, c.stored_size, trailer));

    // The playback ends by itself at the file's or the chunk's end: its
    // thread's function runs to there inside the start.
    run_next_pthread_inline(1);
    // When this returns, the thread function has already finished, so the log can be counted
    // without waiting.
    ASSERT_EQ(0, wave_playback_start(path.c_str(), 0, 0, 1024, 2));
    EXPECT_EQ(1u, log_count(log_i(kTag, played_line(static_cast<uint32_t>(c.expected_played)))));
    wave_playback_stop(0, 0);
    const std::vector<uint8_t> expected(samples.begin(),
                                        samples.begin() + static_cast<long>(c.expected_played));
    // The limit covers the samples and the whole trailer with its 8-byte header, so trailer bytes
    // sent to the device would show up.
    EXPECT_EQ(expected, sim::stream_bytes(0, samples.size() + c.trailer_bytes + 8));
}

// With 8192-byte buffers, a stored size of 12000 ends inside the second buffer (8192 + 3808),
// while 2 * 8192 ends exactly on a buffer boundary, where one buffer too many would be the likely
// mistake.
INSTANTIATE_TEST_SUITE_P(
    Layouts, WavPlaybackDataChunk,
    ::testing::Values(
        DataChunkCase{"metadata_after_data_not_played", 10000, -1, 64, 10000},
        DataChunkCase{"stored_size_shorter_than_file", 20000, 12000, 0, 12000},
        DataChunkCase{"stored_size_whole_buffers", 3 * 8192, 2 * 8192, 0, 2 * 8192},
        DataChunkCase{"stored_size_zero_plays_to_end", 9000, 0, 0, 9000},
        DataChunkCase{"stored_size_beyond_end_plays_to_end", 9000, 50000, 0, 9000}),
    [](const auto &info) { return std::string(info.param.name); });

struct FormatCase {
    const char *name;
    uint16_t bits;
    pcm_format format;
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

class WavPlaybackFormatThreads : public WavPlaybackTest,
                          public ::testing::WithParamInterface<FormatCase> {};

// Checks the format the stream was opened with and that the sample bytes reach it unconverted.
TEST_P(WavPlaybackFormatThreads, StreamFormatFollowsBitsPerSample) {
    const FormatCase &c = GetParam();
    // 1200 bytes are whole stereo frames at each tested width: 300 at 16 bits, 200 at packed 24
    // and 150 at 32.
    const std::vector<uint8_t> samples = pattern_bytes(4 * 3 * 100);
    const std::string path = write_wav("fmt.wav", wav_bytes(2, 48000, c.bits, samples));

    ASSERT_EQ(0, wave_playback_start(path.c_str(), 0, 0, 1024, 2));
    // Waiting for the close lets the file play out; the stop then joins the thread, so its log
    // lines are complete before they are counted.
    ASSERT_EQ(0, simcard_wait_closed(0, kTimeoutMs));
    wave_playback_stop(0, 0);
    const simcard_stream s = sim::stream(0);
    ASSERT_TRUE(s.ready);
    EXPECT_EQ(c.format, s.config.format);
    // The log gives the bits from the file, so the 20-bit case reports 20 although its stream is
    // opened as 16-bit.
    EXPECT_EQ(1u, log_count(log_i(kTag, "play_samples_thread: Playing file on Card 0 Device 0, "
                                        "with Channels 2 Rate 48000Hz Bits " +
                                            std::to_string(c.bits) +
                                            " period_size 1024 period_count 2")));
    EXPECT_EQ(samples, sim::stream_bytes(0, samples.size() + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Bits, WavPlaybackFormatThreads,
    ::testing::Values(FormatCase{"bits16_s16le", 16, PCM_FORMAT_S16_LE},
                      FormatCase{"bits24_packed_s24_3le", 24, PCM_FORMAT_S24_3LE},
                      FormatCase{"bits32_s32le", 32, PCM_FORMAT_S32_LE},
                      // Within the device's sample bits, but no format of
                      // its own (the card has no 8-bit format at all).
                      FormatCase{"bits20_falls_back_to_s16le", 20, PCM_FORMAT_S16_LE}),
    [](const auto &info) { return std::string(info.param.name); });

// --------------------------------------------------------------------------
// Device capabilities

using WavPlaybackCapabilities = WavPlaybackTest;

// The ranges are checked after the file has been opened and its header read, so the refusal must
// close the file again. The open limit is 44100 Hz against the file's 48000 Hz, and no stream is
// opened.
TEST_F(WavPlaybackCapabilities, RateAboveMaximumStillChecksTheOthers) {
    ASSERT_EQ(0, simcard_set_param_range(0, 0, 0, PCM_PARAM_RATE, 8000, 44100));
    const std::string path = stereo_wav(pattern_bytes(64));
    const int fds = open_fd_count();
    EXPECT_EQ(-22, wave_playback_start(path.c_str(), 0, 0, 1024, 2));
    EXPECT_EQ(fds, open_fd_count());
    EXPECT_EQ((std::vector<LogLine>{
                  log_e(kTag, "check_param: Sample rate is 48000Hz, device only supports "
                              "<= 44100Hz"),
                  log_e(kTag, "wave_playback_start: Not supported pcm params")}),
              lines());
    EXPECT_EQ(0u, simcard_stream_count());
}

// One device range together with a file and period settings of which a single value falls outside
// it.
struct RangeCase {
    const char *name;
    pcm_param param;
    unsigned min, max;
    uint16_t channels;
    uint32_t rate;
    uint16_t bits;
    unsigned period_size, period_count;
    // Compared word for word, units included, so a change to the service's message needs the same
    // change here.
    const char *line;
};

void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.name; }

class WavPlaybackRange : public WavPlaybackTest,
                         public ::testing::WithParamInterface<RangeCase> {};

// Just the range under test is narrowed; the other values must fit the card's default ranges, or a
// second check_param line would appear.
TEST_P(WavPlaybackRange, OneParameterOutOfRangeLogsOneLine) {
    const RangeCase &c = GetParam();
    ASSERT_EQ(0, simcard_set_param_range(0, 0, 0, c.param, c.min, c.max));
    const std::string path =
        write_wav("range.wav", wav_bytes(c.channels, c.rate, c.bits, pattern_bytes(48)));
    EXPECT_EQ(-22, wave_playback_start(path.c_str(), 0, 0, c.period_size, c.period_count));
    EXPECT_EQ((std::vector<LogLine>{log_e(kTag, c.line),
                                    log_e(kTag, "wave_playback_start: Not supported pcm params")}),
              lines());
    EXPECT_EQ(0u, simcard_stream_count());
}

// Each of the five parameters is tried below its minimum and above its maximum. Rate, channels and
// bits come from the file, period size and count from the arguments: a period of 128 against
// 256..512 is too small, 1024 too large.
INSTANTIATE_TEST_SUITE_P(
    Parameters, WavPlaybackRange,
    ::testing::Values(
        RangeCase{"rate_below", PCM_PARAM_RATE, 44100, 48000, 2, 32000, 16, 1024, 2,
                  "check_param: Sample rate is 32000Hz, device only supports >= 44100Hz"},
        RangeCase{"rate_above", PCM_PARAM_RATE, 44100, 48000, 2, 96000, 16, 1024, 2,
                  "check_param: Sample rate is 96000Hz, device only supports <= 48000Hz"},
        RangeCase{"channels_below", PCM_PARAM_CHANNELS, 2, 4, 1, 48000, 16, 1024, 2,
                  "check_param: Sample is 1 channels, device only supports >= 2 channels"},
        RangeCase{"channels_above", PCM_PARAM_CHANNELS, 2, 4, 6, 48000, 16, 1024, 2,
                  "check_param: Sample is 6 channels, device only supports <= 4 channels"},
        RangeCase{"bits_below", PCM_PARAM_SAMPLE_BITS, 24, 32, 2, 48000, 16, 1024, 2,
                  "check_param: Bitrate is 16 bits, device only supports >= 24 bits"},
        RangeCase{"bits_above", PCM_PARAM_SAMPLE_BITS, 16, 24, 2, 48000, 32, 1024, 2,
                  "check_param: Bitrate is 32 bits, device only supports <= 24 bits"},
        RangeCase{"period_size_below", PCM_PARAM_PERIOD_SIZE, 256, 512, 2, 48000, 16, 128, 2,
                  "check_param: Period size is 128Hz, device only supports >= 256Hz"},
        RangeCase{"period_size_above", PCM_PARAM_PERIOD_SIZE, 256, 512, 2, 48000, 16, 1024, 2,
                  "check_param: Period size is 1024Hz, device only supports <= 512Hz"},
        RangeCase{"period_count_below", PCM_PARAM_PERIODS, 4, 8, 2, 48000, 16, 1024, 2,
                  "check_param: Period count is 2Hz, device only supports >= 4Hz"},
        RangeCase{"period_count_above", PCM_PARAM_PERIODS, 4, 8, 2, 48000, 16, 1024, 16,
                  "check_param: Period count is 16Hz, device only supports <= 8Hz"}),
    [](const auto &info) { return std::string(info.param.name); });

// A failed check does not end the checking. Rate, channels, bits, period size and period count are
// reported in that order, mixing values that are too high and too low, and the summary line
// follows once.
TEST_F(WavPlaybackCapabilities, EveryParameterOutOfRangeLoggedInTableOrder) {
    ASSERT_EQ(0, simcard_set_param_range(0, 0, 0, PCM_PARAM_RATE, 8000, 16000));
    ASSERT_EQ(0, simcard_set_param_range(0, 0, 0, PCM_PARAM_CHANNELS, 1, 1));
    ASSERT_EQ(0, simcard_set_param_range(0, 0, 0, PCM_PARAM_SAMPLE_BITS, 24, 32));
    ASSERT_EQ(0, simcard_set_param_range(0, 0, 0, PCM_PARAM_PERIOD_SIZE, 2048, 4096));
    ASSERT_EQ(0, simcard_set_param_range(0, 0, 0, PCM_PARAM_PERIODS, 2, 3));
    const std::string path = stereo_wav(pattern_bytes(64));
    EXPECT_EQ(-22, wave_playback_start(path.c_str(), 0, 0, 1024, 4));
    EXPECT_EQ((std::vector<LogLine>{
                  log_e(kTag, "check_param: Sample rate is 48000Hz, device only supports "
                              "<= 16000Hz"),
                  log_e(kTag, "check_param: Sample is 2 channels, device only supports "
                              "<= 1 channels"),
                  log_e(kTag, "check_param: Bitrate is 16 bits, device only supports "
                              ">= 24 bits"),
                  log_e(kTag, "check_param: Period size is 1024Hz, device only supports "
                              ">= 2048Hz"),
                  log_e(kTag, "check_param: Period count is 4Hz, device only supports "
                              "<= 3Hz"),
                  log_e(kTag, "wave_playback_start: Not supported pcm params")}),
              lines());
}

// The legacy tinyalsa's pcm_params_get waits while the device is open: on a
// device the library's own loopback holds it would wait for ever. The
// library answers as tinyalsa 2.0 does for a busy device, in both eras.
using WavPlaybackCapabilitiesThreads = WavPlaybackCapabilities;

TEST_F(WavPlaybackCapabilitiesThreads, ADeviceTheLibraryHoldsHasNoRangesAndIsNotWaitedFor) {
    const std::string path = stereo_wav(pattern_bytes(64));
    // Makes the library itself hold device 40 before the start asks for that device's ranges.
    ASSERT_EQ(0, aplay_en(40));
    // The result is -22 and not -16: the pair is not in the playback registry, so the refusal
    // comes from the missing ranges.
    EXPECT_EQ(-22, wave_playback_start(path.c_str(), 0, 40, 1024, 2));
    EXPECT_EQ((std::vector<LogLine>{
                  log_e(kTag, "is_supported_pcm_params: Unable to open PCM device 0:40"),
                  log_e(kTag, "wave_playback_start: Not supported pcm params")}),
              lines());
    // Once the device is released the same start succeeds, so the refused one left nothing
    // registered.
    aplay_dis();
    EXPECT_EQ(0, wave_playback_start(path.c_str(), 0, 40, 1024, 2));
    wave_playback_stop(0, 40);
}

// A legacy query about a device held outside the library waits for its
// close; the library's opens and queries of other devices go on meanwhile.
// (Tinyalsa 2.0 answers such a query as busy at once.)
TEST_F(WavPlaybackCapabilitiesThreads, AQueryWaitingForAnOutsideHolderHoldsUpNoOtherDevice) {
    const std::string path = stereo_wav(pattern_bytes(64));
    // Opened by the test itself and kept in a local, so the library's loopback calls cannot
    // release it.
    card_access::PcmPtr outside = card_access::open_pcm(0, 40, PCM_OUT, make_pcm_config(1, 48000, 1024, 2));
    ASSERT_TRUE(outside && pcm_is_ready(outside.get()));
    auto query = std::async(std::launch::async,
                            [&] { return wave_playback_start(path.c_str(), 0, 40, 1024, 2); });
    // Long enough for the query to be under way; were it not, the capture
    // below would pass without showing anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Runs on its own thread, so an open that gets stuck shows as a 5-second timeout and not as a
    // hung test.
    auto capture = std::async(std::launch::async, [] { return arec_en(31); });
    const bool capture_went_on =
        capture.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Must come before the get calls and the checks. The query may be waiting for this close, and
    // both get and the destructor of a future from std::async wait for their task, so leaving the
    // device open could block the test for good.
    outside.reset();
    EXPECT_TRUE(capture_went_on) << "the capture open waited for another device's query";
    EXPECT_EQ(0, capture.get());
    const int started = query.get();
    // 0 if the query waited for the close and then started, -22 if it was answered as busy. Just
    // the first leaves a pair to stop.
    EXPECT_TRUE(started == 0 || started == -22) << started;
    if (started == 0) wave_playback_stop(0, 40);
    arec_dis();
}

// Minimum and maximum are both set to the exact value in use, so a strict comparison on either
// side would refuse the start.
TEST_F(WavPlaybackCapabilitiesThreads, ValuesAtTheBoundsAreAccepted) {
    ASSERT_EQ(0, simcard_set_param_range(0, 0, 0, PCM_PARAM_RATE, 48000, 48000));
    ASSERT_EQ(0, simcard_set_param_range(0, 0, 0, PCM_PARAM_CHANNELS, 2, 2));
    ASSERT_EQ(0, simcard_set_param_range(0, 0, 0, PCM_PARAM_SAMPLE_BITS, 16, 16));
    ASSERT_EQ(0, simcard_set_param_range(0, 0, 0, PCM_PARAM_PERIOD_SIZE, 1024, 1024));
    ASSERT_EQ(0, simcard_set_param_range(0, 0, 0, PCM_PARAM_PERIODS, 2, 2));
    EXPECT_EQ(0, wave_playback_start(stereo_wav(pattern_bytes(64)).c_str(), 0, 0, 1024, 2));
    wave_playback_stop(0, 0);
    // Looks at the priority alone, since the thread's information lines are expected here.
    for (const LogLine &l : lines()) EXPECT_NE(ANDROID_LOG_ERROR, l.priority) << l;
}

// Without ranges nothing can be compared, so no check_param line appears, and the start is refused
// rather than let through unchecked.
TEST_F(WavPlaybackCapabilities, RangesUnavailable) {
    simcard_set_params_absent(0, 0, 0, 1);
    EXPECT_EQ(-22, wave_playback_start(stereo_wav(pattern_bytes(64)).c_str(), 0, 0, 1024, 2));
    EXPECT_EQ((std::vector<LogLine>{
                  log_e(kTag, "is_supported_pcm_params: Unable to open PCM device 0:0"),
                  log_e(kTag, "wave_playback_start: Not supported pcm params")}),
              lines());
    EXPECT_EQ(0u, simcard_stream_count());
}

// --------------------------------------------------------------------------
// Registry: busy pairs and stop

using WavPlaybackRegistryThreads = WavPlaybackTest;

TEST_F(WavPlaybackRegistryThreads, BusyPairRefusedWithoutOpeningTheFile) {
    ASSERT_EQ(0, wave_playback_start(stereo_wav(pattern_bytes(64)).c_str(), 0, 0, 1024, 2));
    // The thread must have logged its last line before the log is cleared; a late line would spoil
    // the exact comparison below. It also means stereo.wav is no longer being read when it is
    // rewritten for device 30.
    ASSERT_TRUE(log_wait_for(log_i(kTag, played_line(64)), 1, kTimeoutMs));
    log_clear();
    // A path that cannot be opened: -16 shows the file was never tried.
    EXPECT_EQ(-16, wave_playback_start(dir_.file("absent.wav").c_str(), 0, 0, 1024, 2));
    EXPECT_EQ(std::vector<LogLine>{log_e(kTag, "wave_playback_start: PCM device 0:0 is busy")},
              lines());
    // Another device of the same card is a pair of its own.
    EXPECT_EQ(0, wave_playback_start(stereo_wav(pattern_bytes(64)).c_str(), 0, 30, 1024, 2));
    wave_playback_stop(0, 30);
    wave_playback_stop(0, 0);
    // One join per started playback; the refused start created no thread.
    EXPECT_EQ(2, threads_joined());
}

// The pairs 0:5 and 1:0 each share one number with the active 0:0, so a lookup that compared just
// the card or just the device would stop the wrong playback.
TEST_F(WavPlaybackRegistryThreads, StopOfInactivePairLogsAndChangesNothing) {
    ASSERT_EQ(0, wave_playback_start(stereo_wav(pattern_bytes(64)).c_str(), 0, 0, 1024, 2));
    ASSERT_TRUE(log_wait_for(log_i(kTag, played_line(64)), 1, kTimeoutMs));
    log_clear();
    wave_playback_stop(0, 5);
    wave_playback_stop(1, 0);
    EXPECT_EQ((std::vector<LogLine>{log_e(kTag, "wave_playback_stop: PCM device 0:5 is inactive"),
                                    log_e(kTag, "wave_playback_stop: PCM device 1:0 is inactive")}),
              lines());
    // Checked before the real stop at the end, which does join a thread.
    EXPECT_EQ(0, threads_joined());
    EXPECT_EQ(-16, wave_playback_start(stereo_wav(pattern_bytes(64)).c_str(), 0, 0, 1024, 2));
    wave_playback_stop(0, 0);
}

TEST_F(WavPlaybackRegistryThreads, StopEndsPlaybackAfterTheCurrentBuffer) {
    simcard_set_speed(1.0);
    // Ten seconds: far longer than the test runs.
    const std::vector<uint8_t> samples = pattern_bytes(10 * 48000 * 4);
    ASSERT_EQ(0, wave_playback_start(stereo_wav(samples).c_str(), 0, 0, 1024, 2));
    // By the second write the playback is under way, so the stop interrupts a running thread and
    // not one that has yet to open its stream.
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 2, kTimeoutMs));
    // Returns after joining the thread, so the stream record below is final and needs no further
    // wait.
    wave_playback_stop(0, 0);

    EXPECT_EQ(1, threads_joined());
    const simcard_stream s = sim::stream(0);
    EXPECT_TRUE(s.closed);
    EXPECT_LT(s.bytes_written, samples.size());
    // The logged total has to match what the device received, also when the playback is cut short.
    EXPECT_EQ(1u, log_count(log_i(kTag, played_line(static_cast<uint32_t>(s.bytes_written)))));
    EXPECT_EQ(0, wave_playback_start(stereo_wav(samples).c_str(), 0, 0, 1024, 2));
    wave_playback_stop(0, 0);
}

// --------------------------------------------------------------------------
// Failures of the playback thread, seen through wait-end

struct ThreadFailureCase {
    const char *name;
    // Besides being compared, this selects the fault: -12 sets up the oversized buffer, otherwise
    // played == 0 sets up the failing open, and what remains gets a failing write. A new case must
    // fit one of these branches.
    int expected;
    std::vector<std::string> error_lines;
    // Bytes the device accepted before the failure.
    uint32_t played;
};

void PrintTo(const ThreadFailureCase &c, std::ostream *os) { *os << c.name; }

class WavPlaybackThreadFailureThreads : public WavPlaybackTest,
                                 public ::testing::WithParamInterface<ThreadFailureCase> {};

// These faults lie beyond the checks made by the start, so they arise in the thread, and wait-end
// has to hand the thread's code back to its caller.
TEST_P(WavPlaybackThreadFailureThreads, LoggedAndReportedByWaitEnd) {
    const ThreadFailureCase &c = GetParam();
    unsigned period_size = 1024;
    uint32_t rate = 48000;
    if (c.expected == -12) {
        // 2^28 frames x 2 periods x 4 bytes wraps past INT_MAX. The device
        // admits such periods in frames, bytes and time; at 192 kHz the
        // time still fits in the kernel's microseconds.
        period_size = 1u << 28;
        // 2^28 frames at 192000 Hz last about 1398 s, so two periods take about 2.8e9
        // microseconds, below the 32-bit limit of about 4.29e9. At 48000 Hz one period alone would
        // take about 5.6e9.
        rate = 192000;
        ASSERT_EQ(0, simcard_set_param_range(0, 0, 0, PCM_PARAM_PERIOD_SIZE, 32, period_size));
        ASSERT_EQ(0, simcard_set_param_range(0, 0, 0, PCM_PARAM_BUFFER_SIZE, 64, 1u << 30));
        for (pcm_param wide : {PCM_PARAM_PERIOD_BYTES, PCM_PARAM_BUFFER_BYTES,
                               PCM_PARAM_PERIOD_TIME, PCM_PARAM_BUFFER_TIME})
            ASSERT_EQ(0, simcard_set_param_range(0, 0, 0, wide, 1, UINT_MAX));
    } else if (c.played == 0) {
        // Admitted by the five checks (the ranges hold over every rate),
        // refused by the open: at 48 kHz no period of 1024 frames or more
        // lasts 20 ms or less.
        ASSERT_EQ(0, simcard_set_param_range(0, 0, 0, PCM_PARAM_PERIOD_TIME, 1, 20000));
    } else {
        // Lets one write through and fails the next, hence 8192 bytes played out of 24576.
        simcard_fail_write_after(0, 0, 1);
    }
    const std::string path =
        write_wav("failure.wav", wav_bytes(2, rate, 16, pattern_bytes(3 * 8192)));

    EXPECT_EQ(c.expected, wave_playback_wait_end(path.c_str(), 0, 0, period_size, 2));
    std::vector<LogLine> expected{log_i(kTag, "++play_samples_thread:...")};
    for (const std::string &text : c.error_lines) expected.push_back(log_e(kTag, text));
    // The "Playing file" line appears once the stream is open and the buffer allocated, so the two
    // cases that play nothing lack it. It belongs between the opening line and the error line.
    if (c.played > 0)
        expected.insert(expected.begin() + 1,
                        log_i(kTag, "play_samples_thread: Playing file on Card 0 Device 0, "
                                    "with Channels 2 Rate 48000Hz Bits 16 period_size 1024 "
                                    "period_count 2"));
    expected.push_back(log_i(kTag, played_line(c.played)));
    EXPECT_EQ(expected, lines());
    EXPECT_EQ(1, threads_joined());
    // The pair was freed.
    EXPECT_EQ(0, wave_playback_start(path.c_str(), 0, 0, 1024, 2));
    // A start returning 0 says nothing about the open, which happens in the thread. The narrowed
    // period time is still in force here, so that playback may fail on its own, and its pair must
    // be stopped all the same.
    wave_playback_stop(0, 0);
}

// The negative size in the last case is the product from the test: 2^28 * 2 * 4 = 2147483648, one
// past INT_MAX, which reads as -2147483648 in a signed 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Failures, WavPlaybackThreadFailureThreads,
    ::testing::Values(
        ThreadFailureCase{"stream_cannot_open", -5,
                          {"play_samples_thread: Unable to open PCM device 0:0 (cannot set hw "
                           "params: Invalid argument)"},
                          0},
        ThreadFailureCase{"write_fails", -5, {"play_samples_thread: Error playing sample"}, 8192},
        ThreadFailureCase{"buffer_cannot_be_allocated", -12,
                          {"play_samples_thread: Unable to allocate -2147483648 bytes"}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// --------------------------------------------------------------------------
// Wait-end

using WavPlaybackWaitEnd = WavPlaybackTest;

using WavPlaybackWaitEndThreads = WavPlaybackWaitEnd;

// 5 * 8192 + 12 = 40972 bytes, ending in a short buffer of 3 frames. Unlike after a plain start,
// no stop is needed before the pair can be used again.
TEST_F(WavPlaybackWaitEndThreads, PlaysWholeFileAndFreesThePair) {
    const std::vector<uint8_t> samples = pattern_bytes(5 * 8192 + 12);
    const std::string path = stereo_wav(samples);
    EXPECT_EQ(0, wave_playback_wait_end(path.c_str(), 0, 0, 1024, 2));
    EXPECT_EQ(1, threads_joined());
    EXPECT_TRUE(sim::stream(0).closed);
    EXPECT_EQ(samples, sim::stream_bytes(0, samples.size() + 1));
    EXPECT_EQ(1u, log_count(log_i(kTag, played_line(static_cast<uint32_t>(samples.size())))));
    EXPECT_EQ(0, wave_playback_start(path.c_str(), 0, 0, 1024, 2));
    wave_playback_stop(0, 0);
}

// The code of the failed start is passed through unchanged, -5 or -22, and wait-end adds a line of
// its own after the one from the start.
TEST_F(WavPlaybackWaitEnd, FailedStartReturnsItsCode) {
    const std::string path = dir_.file("absent.wav");
    EXPECT_EQ(-5, wave_playback_wait_end(path.c_str(), 0, 0, 1024, 2));
    EXPECT_EQ((std::vector<LogLine>{
                  log_e(kTag, "wave_playback_start: Unable to open file '" + path + "'"),
                  log_e(kTag, "wave_playback_wait_end: Faild to start wave playback")}),
              lines());
    EXPECT_EQ(-22, wave_playback_wait_end(nullptr, 0, 0, 1024, 2));
}

// A stop issued while a wait-end plays waits for the lock, which the
// wait-end holds across its join: the whole file plays, and the stop then
// finds the pair inactive.
TEST_F(WavPlaybackWaitEndThreads, StopDuringWaitEndWaitsForTheWholeFile) {
    simcard_set_speed(1.0);
    const std::vector<uint8_t> samples = pattern_bytes(48000 * 4 / 2);  // half a second
    const std::string path = stereo_wav(samples);
    // A value the test does not accept, so a result that was not stored fails the check. It is
    // read after the join, when the other thread can no longer write it.
    int rc = 1;
    std::thread waiter([&] { rc = wave_playback_wait_end(path.c_str(), 0, 0, 1024, 2); });
    // Three writes show that wait-end is already playing and holds the lock. They cover 24576 of
    // the 96000 bytes, so much of the file is still to come when the stop is issued.
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 3, kTimeoutMs));
    wave_playback_stop(0, 0);
    waiter.join();

    EXPECT_EQ(0, rc);
    EXPECT_EQ(samples.size(), sim::stream(0).bytes_written);
    const std::vector<LogLine> all = lines();
    // Guards the call to back(), which is undefined on an empty vector.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(log_e(kTag, "wave_playback_stop: PCM device 0:0 is inactive"), all.back());
}

TEST_F(WavPlaybackWaitEndThreads, HoldsTheLockWhilePlaying) {
    simcard_set_speed(1.0);
    const std::string path = stereo_wav(pattern_bytes(10 * 48000 * 4));
    int rc = 1;
    std::thread waiter([&] { rc = wave_playback_wait_end(path.c_str(), 0, 0, 1024, 2); });
    ASSERT_EQ(0, simcard_wait_writes(0, 0, 3, kTimeoutMs));
    // Trylock reports the state without blocking. Should the lock be free, it is given back at
    // once, so a failed expectation does not leave other calls stuck.
    const int locked = pthread_mutex_trylock(&pcm_usage_lock);
    if (locked == 0) pthread_mutex_unlock(&pcm_usage_lock);
    EXPECT_EQ(EBUSY, locked);
    // The file holds ten seconds and a stop would wait for the lock, so a failing write is what
    // ends the playback early. Wait-end then returns -5.
    simcard_fail_write_after(0, 0, 0);  // ends the playback
    waiter.join();
    EXPECT_EQ(-5, rc);
    // After an error the lock must be released too. A successful trylock takes it, so the unlock
    // that follows is needed for later tests.
    EXPECT_EQ(0, pthread_mutex_trylock(&pcm_usage_lock));
    pthread_mutex_unlock(&pcm_usage_lock);
}

// Whichever of the two gets the registry first, the pair ends free, every
// thread is joined and a stop is never a failure of the wait-end.
TEST_F(WavPlaybackWaitEndThreads, RacingStopEndsCleanly) {
    simcard_set_speed(4.0);
    const std::string path = stereo_wav(pattern_bytes(48000 * 4 / 4));
    int rc = 1;
    // Started without any synchronization, so the stop may come before the pair is registered or
    // while wait-end is at work. The checks below must hold for either order.
    std::thread stopper([] { wave_playback_stop(0, 0); });
    rc = wave_playback_wait_end(path.c_str(), 0, 0, 1024, 2);
    stopper.join();
    EXPECT_EQ(0, rc);
    // Compares the two counters rather than a fixed number, and does so before the next start
    // creates another thread.
    EXPECT_EQ(threads_created(), threads_joined());
    // There is a single stop call, so at most one such line; none appears if the stop did find the
    // pair active.
    EXPECT_LE(log_count(log_e(kTag, "wave_playback_stop: PCM device 0:0 is inactive")), 1u);
    EXPECT_EQ(0, wave_playback_start(path.c_str(), 0, 0, 1024, 2));
    wave_playback_stop(0, 0);
}

}  // namespace
