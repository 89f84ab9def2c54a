// WAV capture service: start and stop, the capture thread, the file it
// leaves (header checked at the layout's offsets), its write calls per
// buffer, header writes that fail, and the size limit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <tinyalsa/asoundlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "support/sim_fixture.h"
#include "support/sim_records.h"
#include "support/wav_test_files.h"

namespace {
// The pwrite calls at byte 0 (the header's) that fail, counted from 1 since
// the last reset, and the errno they fail with. Used only by captures that
// run inline on the test's thread.
std::set<int> g_failing_header_calls;
int g_header_error = 0;
int g_header_calls = 0;
}  // namespace

extern "C" {
ssize_t __real_pwrite(int fd, const void *data, size_t count, off_t offset);
// Exported: with the sanitizers, their shared runtime binds to it too.
__attribute__((visibility("default"))) ssize_t __wrap_pwrite(int fd, const void *data,
                                                             size_t count, off_t offset) {
    if (offset == 0 && g_failing_header_calls.count(++g_header_calls) != 0) {
        errno = g_header_error;
        return -1;
    }
    return __real_pwrite(fd, data, count, offset);
}
}

namespace {

constexpr char kTag[] = "wave_capture";
constexpr int kTimeoutMs = 10000;
// Every capture buffer is 4 periods of 1024 frames.
constexpr uint32_t kBufferFrames = 4 * 1024;

class WavCaptureTest : public SimTest {
protected:
    std::vector<LogLine> lines() { return log_lines_with_tag(kTag); }
    TempDir dir_;
};

// A ramp on the left channel and its negation on the right, 1000 frames
// long, for the card to loop on capture device 0.
std::vector<int16_t> stereo_ramp_source() {
    std::vector<int16_t> source;
    for (int f = 0; f < 1000; ++f) {
        source.push_back(static_cast<int16_t>(f * 31 - 15000));
        source.push_back(static_cast<int16_t>(15000 - f * 31));
    }
    EXPECT_EQ(0, simcard_source_samples(0, 0, source.data(), 1000, 2));
    return source;
}

// The file's samples start right after the 44-byte header and are the
// looped source, for `data_sz` bytes.
void expect_source_after_header(const std::vector<uint8_t> &file,
                                const std::vector<int16_t> &source, uint32_t data_sz) {
    ASSERT_GE(file.size(), 44u + data_sz);
    for (uint32_t i = 0; i < data_sz / 2; ++i) {
        const int16_t expected = source[i % source.size()];
        const auto got = static_cast<int16_t>(le16_at(file, 44 + 2 * i));
        if (got != expected) {
            ADD_FAILURE() << "sample " << i << ": " << got << " != " << expected;
            return;
        }
    }
}

// --------------------------------------------------------------------------
// Recording

using WavCaptureRecordThreads = WavCaptureTest;

TEST_F(WavCaptureRecordThreads, AboutOneSecondOfStereoGivesACompleteFile) {
    const std::vector<int16_t> source = stereo_ramp_source();
    simcard_set_speed(10.0);
    const std::string path = dir_.file("rec.wav");
    const wave_capture_config config{48000, 2, PCM_FORMAT_S16_LE};

    ASSERT_EQ(0, wave_capture_start(path.c_str(), 0, 0, &config));
    // 12 buffers of 4096 frames: just over one second at 48000 Hz.
    ASSERT_EQ(0, simcard_wait_reads(0, 0, 12, kTimeoutMs));
    wave_capture_stop(0, 0);

    const simcard_stream s = sim::stream(0);
    EXPECT_TRUE(s.closed);
    EXPECT_EQ(static_cast<unsigned>(PCM_IN), s.flags);
    EXPECT_TRUE(sim::has_settings(s.config, {2, 48000, 1024, 4, PCM_FORMAT_S16_LE}));
    EXPECT_TRUE(sim::has_default_thresholds(s));
    ASSERT_GE(s.reads, 12u);

    const uint32_t buffer_bytes = kBufferFrames * 4;
    const uint32_t data_sz = s.reads * buffer_bytes;
    const std::vector<uint8_t> file = read_file(path);
    ASSERT_EQ(44u + data_sz, file.size());
    expect_wav_header(file, 2, 48000, 16, data_sz);
    EXPECT_EQ(4u, le16_at(file, 32));
    EXPECT_EQ(4u * 48000u, le32_at(file, 28));
    expect_source_after_header(file, source, data_sz);

    const std::vector<LogLine> all = lines();
    ASSERT_EQ(6u, all.size());
    EXPECT_EQ(log_d(kTag, "wave_capture_start: card 0, device 0"), all[0]);
    // The thread's first line and the start's last one may come in either order.
    const std::vector<LogLine> middle(all.begin() + 1, all.begin() + 3);
    EXPECT_EQ(1, std::count(middle.begin(), middle.end(), log_d(kTag, "wave_capture_start: exit")));
    EXPECT_EQ(1, std::count(middle.begin(), middle.end(),
                            log_d(kTag, "capture_samples_thread: Capturing sample: 2 ch, "
                                        "48000 hz, 16 bit\n")));
    EXPECT_EQ(log_d(kTag, "wave_capture_stop: card 0, device 0"), all[3]);
    EXPECT_EQ(log_d(kTag, "capture_samples_thread: exit"), all[4]);
    EXPECT_EQ(log_d(kTag, "wave_capture_stop: exit"), all[5]);
    EXPECT_EQ(1, threads_joined());
}

struct FormatCase {
    const char *name;
    uint32_t rate;
    uint32_t channels;
    pcm_format format;
    uint32_t bits;  // storage width of the format
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

class WavCaptureFormat : public WavCaptureTest,
                         public ::testing::WithParamInterface<FormatCase> {};

// The card fails the third read, so the capture ends by itself after exactly
// two buffers and completes the file before the stop; its thread's function
// runs to that end inside the start.
TEST_P(WavCaptureFormat, HeaderDescribesTheStream) {
    const FormatCase &c = GetParam();
    simcard_fail_read_after(0, 0, 2);
    const std::string path = dir_.file("fmt.wav");
    const wave_capture_config config{c.rate, c.channels, static_cast<uint32_t>(c.format)};
    run_next_pthread_inline(1);
    ASSERT_EQ(0, wave_capture_start(path.c_str(), 0, 0, &config));
    EXPECT_EQ(1u, log_count(log_d(kTag, "capture_samples_thread: exit")));
    EXPECT_EQ(1u, log_count(log_d(kTag, "capture_samples_thread: Capturing sample: " +
                                            std::to_string(c.channels) + " ch, " +
                                            std::to_string(c.rate) + " hz, " +
                                            std::to_string(c.bits) + " bit\n")));
    wave_capture_stop(0, 0);

    const uint32_t data_sz = 2 * kBufferFrames * c.channels * (c.bits / 8);
    const std::vector<uint8_t> file = read_file(path);
    ASSERT_EQ(44u + data_sz, file.size());
    expect_wav_header(file, c.channels, c.rate, c.bits, data_sz);
    EXPECT_EQ(c.format, sim::stream(0).config.format);
}

const FormatCase kFormats[] = {
    {"ultrasound_mono_96k", 96000, 1, PCM_FORMAT_S16_LE, 16},
    {"three_mic_48k", 48000, 3, PCM_FORMAT_S16_LE, 16},
    {"stereo_s32", 48000, 2, PCM_FORMAT_S32_LE, 32},
    {"stereo_s24_in_4_bytes", 48000, 2, PCM_FORMAT_S24_LE, 32},
    {"stereo_s24_packed", 44100, 2, PCM_FORMAT_S24_3LE, 24},
};

INSTANTIATE_TEST_SUITE_P(Formats, WavCaptureFormat, ::testing::ValuesIn(kFormats),
                         [](const auto &info) { return std::string(info.param.name); });

// --------------------------------------------------------------------------
// Write calls per buffer
//
// On the handset every write to shared storage is a round trip to a file
// service, so the capture makes one write call per buffer for its data and
// one for the header it brings up to date. The kernel counts the calling
// thread's write calls and bytes (/proc/thread-self/io); the capture runs
// inside the start, on this thread, and ends by itself. The counts are read
// with plain system calls: a stream's virtual calls would write too under
// the undefined-behaviour sanitizer (it checks each vtable with a write).

struct WriteCounts {
    uint64_t calls = 0;  // write(2), pwrite(2), writev(2), ...
    uint64_t bytes = 0;
};

bool thread_writes(WriteCounts *out) {
    char text[512];
    const int fd = open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char *calls = std::strstr(text, "syscw: ");
    const char *bytes = std::strstr(text, "wchar: ");
    if (calls == nullptr || bytes == nullptr) return false;
    out->calls = std::strtoull(calls + 7, nullptr, 10);
    out->bytes = std::strtoull(bytes + 7, nullptr, 10);
    return true;
}

class WavCaptureWrites : public WavCaptureTest,
                         public ::testing::WithParamInterface<FormatCase> {};

TEST_P(WavCaptureWrites, OneDataWriteAndOneHeaderWritePerBuffer) {
    const FormatCase &c = GetParam();
    constexpr uint32_t kBuffers = 5;
    simcard_fail_read_after(0, 0, kBuffers);
    const std::string path = dir_.file("count.wav");
    const wave_capture_config config{c.rate, c.channels, static_cast<uint32_t>(c.format)};
    WriteCounts before, after;
    if (!thread_writes(&before)) GTEST_SKIP() << "no write counts in /proc/thread-self/io";
    run_next_pthread_inline(1);
    ASSERT_EQ(0, wave_capture_start(path.c_str(), 0, 0, &config));
    wave_capture_stop(0, 0);
    ASSERT_TRUE(thread_writes(&after));
    ASSERT_EQ(kBuffers, sim::stream(0).reads);

    const uint64_t buffer_bytes = uint64_t{kBufferFrames} * c.channels * (c.bits / 8);
    // The first header, then per buffer its data and the header again, and
    // nothing from the end of the capture or the close.
    EXPECT_EQ(1u + 2u * kBuffers, after.calls - before.calls);
    EXPECT_EQ(44u + kBuffers * (buffer_bytes + 44u), after.bytes - before.bytes);
    const std::vector<uint8_t> file = read_file(path);
    ASSERT_EQ(44u + kBuffers * buffer_bytes, file.size());
    expect_wav_header(file, c.channels, c.rate, c.bits,
                      static_cast<uint32_t>(kBuffers * buffer_bytes));
}

INSTANTIATE_TEST_SUITE_P(Formats, WavCaptureWrites, ::testing::ValuesIn(kFormats),
                         [](const auto &info) { return std::string(info.param.name); });

// --------------------------------------------------------------------------
// Header writes that fail
//
// Five buffers, then the card fails the read: the header is written at the
// start (call 1) and after each buffer (calls 2 to 6). A write that fails
// with EINTR is made again; one that fails otherwise is logged and the
// capture goes on, and when the last header write failed the end writes it
// once more. Either way the samples stay after the 44 header bytes.

struct HeaderFaultCase {
    const char *name;
    std::set<int> failing;  // header pwrite calls that fail, from 1
    int error;
    int failed_writes;  // each logged at ERROR
    int calls;          // header pwrite calls in all
};

void PrintTo(const HeaderFaultCase &c, std::ostream *os) { *os << c.name; }

class WavCaptureHeaderFault : public WavCaptureTest,
                              public ::testing::WithParamInterface<HeaderFaultCase> {
protected:
    void TearDown() override {
        g_failing_header_calls.clear();
        WavCaptureTest::TearDown();
    }
};

TEST_P(WavCaptureHeaderFault, FinishedFileDescribesAllItsDataWithTheSamplesAfterTheHeader) {
    const HeaderFaultCase &c = GetParam();
    constexpr uint32_t kBuffers = 5;
    const std::vector<int16_t> source = stereo_ramp_source();
    simcard_fail_read_after(0, 0, kBuffers);
    const std::string path = dir_.file("seal.wav");
    const wave_capture_config config{48000, 2, PCM_FORMAT_S16_LE};
    g_failing_header_calls = c.failing;
    g_header_error = c.error;
    g_header_calls = 0;
    run_next_pthread_inline(1);
    ASSERT_EQ(0, wave_capture_start(path.c_str(), 0, 0, &config));
    wave_capture_stop(0, 0);
    EXPECT_EQ(c.calls, g_header_calls);

    const uint32_t data_sz = kBuffers * kBufferFrames * 4;
    const std::vector<uint8_t> file = read_file(path);
    ASSERT_EQ(44u + data_sz, file.size());
    expect_wav_header(file, 2, 48000, 16, data_sz);
    expect_source_after_header(file, source, data_sz);

    std::vector<LogLine> expected{
        log_d(kTag, "wave_capture_start: card 0, device 0"),
        log_d(kTag, "capture_samples_thread: Capturing sample: 2 ch, 48000 hz, 16 bit\n")};
    expected.insert(expected.end(), static_cast<size_t>(c.failed_writes),
                    log_e(kTag, "capture_samples_thread: Unable to write the header of '" +
                                    path + "': " + std::strerror(c.error)));
    for (const char *text : {"capture_samples_thread: exit", "wave_capture_start: exit",
                             "wave_capture_stop: card 0, device 0", "wave_capture_stop: exit"})
        expected.push_back(log_d(kTag, text));
    EXPECT_EQ(expected, lines());
}

const HeaderFaultCase kHeaderFaults[] = {
    {"first_fails", {1}, EIO, 1, 6},
    {"first_interrupted", {1}, EINTR, 0, 7},
    {"middle_fails", {3}, EIO, 1, 6},
    {"middle_interrupted", {3}, EINTR, 0, 7},
    {"last_fails", {6}, EIO, 1, 7},
    {"every_one_fails", {1, 2, 3, 4, 5, 6}, EIO, 6, 7},
    {"every_one_interrupted_once", {1, 3, 5, 7, 9, 11}, EINTR, 0, 12},
};

INSTANTIATE_TEST_SUITE_P(Faults, WavCaptureHeaderFault, ::testing::ValuesIn(kHeaderFaults),
                         [](const auto &info) { return std::string(info.param.name); });

// --------------------------------------------------------------------------
// Size limit

using WavCaptureLimit = WavCaptureTest;

// The header's RIFF size is the data size plus 36 in 32 bits, so the data
// may hold at most 0xFFFFFFFF - 36 bytes; the capture reads whole buffers and
// stops before the one that would pass that. Silence costs the card one
// memset per read and /dev/null takes the writes, so 4 GiB go by quickly;
// 40 channels of 32 bits (beyond the device's usual 8) keep the reads few.
// The capture ends by itself, so its thread's function runs inside the start:
// the lines come in one order, and the 32-bit counts are checked wherever the
// tests run without threads (emulated 32-bit arm).
TEST_F(WavCaptureLimit, CaptureEndsByItselfAtTheLastWholeBufferWithinTheHeaderSizes) {
    constexpr uint32_t kChannels = 40;
    constexpr uint64_t kBufferBytes = uint64_t{kBufferFrames} * kChannels * 4;  // S32_LE
    constexpr uint64_t kLimit = 0xFFFFFFFFull - 36;
    constexpr uint64_t kExpectedBuffers = kLimit / kBufferBytes;
    constexpr uint64_t kExpectedBytes = kExpectedBuffers * kBufferBytes;
    // The limit is no whole number of buffers: one more would pass it.
    static_assert(kExpectedBytes < kLimit && kExpectedBytes + kBufferBytes > kLimit);

    ASSERT_EQ(0, simcard_source_silence(0, 0));
    ASSERT_EQ(0, simcard_set_param_range(0, 0, 1, PCM_PARAM_CHANNELS, 1, kChannels));
    ASSERT_EQ(0, simcard_set_param_range(0, 0, 1, PCM_PARAM_FRAME_BITS, 16, kChannels * 32));
    const wave_capture_config config{48000, kChannels, PCM_FORMAT_S32_LE};
    run_next_pthread_inline(1);
    ASSERT_EQ(0, wave_capture_start("/dev/null", 0, 0, &config));
    // Closed before any stop: the capture ended by itself.
    const simcard_stream s = sim::stream(0);
    EXPECT_TRUE(s.closed);
    EXPECT_EQ(kExpectedBytes, s.bytes_read);
    EXPECT_EQ(kExpectedBuffers, s.reads);
    wave_capture_stop(0, 0);

    const std::vector<LogLine> expected{
        log_d(kTag, "wave_capture_start: card 0, device 0"),
        log_d(kTag, "capture_samples_thread: Capturing sample: 40 ch, 48000 hz, 32 bit\n"),
        log_w(kTag, "capture_samples_thread: file size limit reached"),
        log_d(kTag, "capture_samples_thread: exit"),
        log_d(kTag, "wave_capture_start: exit"),
        log_d(kTag, "wave_capture_stop: card 0, device 0"),
        log_d(kTag, "wave_capture_stop: exit")};
    EXPECT_EQ(expected, lines());
    EXPECT_EQ(1, threads_joined());
}

// --------------------------------------------------------------------------
// Start and stop

using WavCaptureControl = WavCaptureTest;

using WavCaptureControlThreads = WavCaptureControl;

TEST_F(WavCaptureControlThreads, SecondStartRefusedWithoutErrorExit) {
    const std::string first = dir_.file("first.wav");
    const std::string second = dir_.file("second.wav");
    const wave_capture_config config{48000, 2, PCM_FORMAT_S16_LE};
    ASSERT_EQ(0, wave_capture_start(first.c_str(), 0, 0, &config));
    ASSERT_TRUE(log_wait_for(log_d(kTag, "capture_samples_thread: Capturing sample: 2 ch, "
                                         "48000 hz, 16 bit\n"),
                             1, kTimeoutMs));
    log_clear();
    EXPECT_EQ(-16, wave_capture_start(second.c_str(), 0, 31, &config));
    EXPECT_EQ((std::vector<LogLine>{log_d(kTag, "wave_capture_start: card 0, device 31"),
                                    log_e(kTag, "wave_capture_start: device is busy.")}),
              lines());
    EXPECT_FALSE(file_exists(second));
    wave_capture_stop(0, 0);
    EXPECT_EQ(1, threads_created());
    EXPECT_EQ(1, threads_joined());
}

TEST_F(WavCaptureControl, StopWithoutCaptureWarns) {
    wave_capture_stop(0, 7);
    EXPECT_EQ((std::vector<LogLine>{log_d(kTag, "wave_capture_stop: card 0, device 7"),
                                    log_w(kTag, "wave_capture_stop: this_cap_ctx is null"),
                                    log_d(kTag, "wave_capture_stop: exit")}),
              lines());
}

TEST_F(WavCaptureControlThreads, FolderThatDoesNotExistCannotBeCreated) {
    const std::string path = dir_.file("missing/rec.wav");
    const wave_capture_config config{48000, 2, PCM_FORMAT_S16_LE};
    EXPECT_EQ(-22, wave_capture_start(path.c_str(), 0, 0, &config));
    EXPECT_EQ((std::vector<LogLine>{
                  log_d(kTag, "wave_capture_start: card 0, device 0"),
                  log_e(kTag, "wave_capture_start: Unable to create file '" + path + "'\n"),
                  log_e(kTag, "wave_capture_start: error exit, ret -22")}),
              lines());
    EXPECT_EQ(0, threads_created());
    // Still idle: a new capture starts.
    ASSERT_EQ(0, wave_capture_start(dir_.file("rec.wav").c_str(), 0, 0, &config));
    wave_capture_stop(0, 0);
}

TEST_F(WavCaptureControl, NullPathOrConfigRefused) {
    const wave_capture_config config{48000, 2, PCM_FORMAT_S16_LE};
    EXPECT_EQ(-22, wave_capture_start(nullptr, 0, 0, &config));
    EXPECT_EQ(1u, log_count(log_e(kTag, "wave_capture_start: Unable to create file '(null)'\n")));
    log_clear();
    EXPECT_EQ(-22, wave_capture_start(dir_.file("rec.wav").c_str(), 0, 0, nullptr));
    EXPECT_EQ((std::vector<LogLine>{log_d(kTag, "wave_capture_start: card 0, device 0"),
                                    log_e(kTag, "wave_capture_start: error exit, ret -22")}),
              lines());
    EXPECT_FALSE(file_exists(dir_.file("rec.wav")));
    EXPECT_EQ(0, threads_created());
}

TEST_F(WavCaptureControl, ThreadCreationFailureLeavesAnEmptyFileAndIdleService) {
    const std::string path = dir_.file("rec.wav");
    const wave_capture_config config{48000, 2, PCM_FORMAT_S16_LE};
    const int fds = open_fd_count();
    fail_next_pthread_create(1);
    EXPECT_EQ(-12, wave_capture_start(path.c_str(), 0, 0, &config));
    EXPECT_EQ(fds, open_fd_count());
    EXPECT_EQ((std::vector<LogLine>{
                  log_d(kTag, "wave_capture_start: card 0, device 0"),
                  log_e(kTag, "wave_capture_start: Failed to create capture pthread"),
                  log_e(kTag, "wave_capture_start: error exit, ret -12")}),
              lines());
    ASSERT_TRUE(file_exists(path));
    EXPECT_TRUE(read_file(path).empty());
    log_clear();
    wave_capture_stop(0, 0);
    EXPECT_EQ(1u, log_count(log_w(kTag, "wave_capture_stop: this_cap_ctx is null")));
}

// --------------------------------------------------------------------------
// Failures of the capture thread

using WavCaptureThreads = WavCaptureTest;

TEST_F(WavCaptureThreads, StreamThatCannotOpenLeavesAnEmptyFile) {
    ASSERT_EQ(0, simcard_set_pcm_present(0, 0, 1, 0));
    const std::string path = dir_.file("rec.wav");
    const wave_capture_config config{48000, 2, PCM_FORMAT_S16_LE};
    ASSERT_EQ(0, wave_capture_start(path.c_str(), 0, 0, &config));
    ASSERT_TRUE(log_wait_for(log_e(kTag, "capture_samples_thread: Unable to open PCM device\n"),
                             1, kTimeoutMs));
    wave_capture_stop(0, 0);
    EXPECT_EQ(0u, log_count(log_d(kTag, "capture_samples_thread: exit")));
    EXPECT_EQ(1, threads_joined());
    ASSERT_TRUE(file_exists(path));
    EXPECT_TRUE(read_file(path).empty());
}

// The first read starts the stream; when that fails nothing is captured,
// but the header is still written.
TEST_F(WavCaptureThreads, StreamThatCannotStartGivesAHeaderOnly) {
    simcard_fail_pcm_start(0, 0, 1, 1);
    const std::string path = dir_.file("rec.wav");
    const wave_capture_config config{96000, 1, PCM_FORMAT_S16_LE};
    ASSERT_EQ(0, wave_capture_start(path.c_str(), 0, 0, &config));
    ASSERT_TRUE(log_wait_for(log_d(kTag, "capture_samples_thread: exit"), 1, kTimeoutMs));
    wave_capture_stop(0, 0);
    const std::vector<uint8_t> file = read_file(path);
    ASSERT_EQ(44u, file.size());
    expect_wav_header(file, 1, 96000, 16, 0);
}

TEST_F(WavCaptureThreads, FileWriteFailureEndsTheCapture) {
    if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const wave_capture_config config{48000, 2, PCM_FORMAT_S16_LE};
    ASSERT_EQ(0, wave_capture_start("/dev/full", 0, 0, &config));
    ASSERT_TRUE(log_wait_for(log_d(kTag, "capture_samples_thread: exit"), 1, kTimeoutMs));
    EXPECT_EQ(1u, log_count(log_d(kTag, "capture_samples_thread: Error capturing sample")));
    EXPECT_EQ(1u, sim::stream(0).reads);
    wave_capture_stop(0, 0);
}

}  // namespace
