// Shared by the stress, fault and bad-input suites: stopping every test the
// way a front end does, counting what a command may leave behind, and the
// recordings and spk.wav built or checked from the documented 44-byte layout.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "engines/playback_worker.h"
#include "simcard.h"
#include "support/command_fixture.h"
#include "support/thread_count.h"
#include "tests/storage_paths.h"
#include "wav_test_files.h"

namespace rel {

// Capture streams of the WAV capture service hold 4 periods of 1024 frames.
inline constexpr uint32_t kCaptureBufferFrames = 4 * 1024;

// Every test stopped through the library's own commands. A playback worker
// that ended by itself is released only when the next worker starts, so one
// more speaker start and stop releases it.
inline void stop_all_tests() {
    micTest("false");
    speakerTest("false");
    echoTest("false");
    ultraReceiverTestStopPlayback();
    ultraMicTestStopRecord();
    if (!playback_running && threadPlayback != pthread_t{}) {
        speakerTest("speaker_test");
        speakerTest("false");
    }
}

// Nothing left: no PCM, mixer or parameter handle, every thread created was
// joined, and as many descriptors open as `fds_before`.
inline void expect_nothing_left(int fds_before) {
    EXPECT_EQ(0, simcard_wait_idle(5000)) << "a PCM handle was left open";
    EXPECT_EQ(0u, simcard_open_mixers()) << "a mixer handle was left open";
    EXPECT_EQ(0u, simcard_open_params()) << "pcm_params were not freed";
    EXPECT_EQ(threads_created(), threads_joined()) << "a thread was left unjoined";
    EXPECT_EQ(fds_before, open_fd_count()) << "a file descriptor was left open";
}

// A recording as the capture service completes it: the 44-byte header for
// `channels` x 16 bits at `rate`, then whole stream buffers of samples.
// `data_bytes`, when given, receives the data size.
inline ::testing::AssertionResult valid_recording(const std::string &path, uint32_t channels,
                                                  uint32_t rate, uint32_t *data_bytes = nullptr) {
    const std::vector<uint8_t> f = read_file(path);
    if (f.size() < 44) return ::testing::AssertionFailure() << path << ": " << f.size() << " bytes";
    const uint32_t block_align = 2 * channels;
    const uint32_t data = static_cast<uint32_t>(f.size() - 44);
    struct Field {
        const char *name;
        uint64_t got;
        uint64_t want;
    };
    const Field fields[] = {
        {"RIFF id", tag_at(f, 0) == "RIFF", 1},
        {"RIFF size", le32_at(f, 4), uint64_t{data} + 36},
        {"WAVE id", tag_at(f, 8) == "WAVE", 1},
        {"fmt id", tag_at(f, 12) == "fmt ", 1},
        {"fmt size", le32_at(f, 16), 16},
        {"audio format", le16_at(f, 20), 1},
        {"channels", le16_at(f, 22), channels},
        {"sample rate", le32_at(f, 24), rate},
        {"byte rate", le32_at(f, 28), uint64_t{block_align} * rate},
        {"block align", le16_at(f, 32), block_align},
        {"bits per sample", le16_at(f, 34), 16},
        {"data id", tag_at(f, 36) == "data", 1},
        {"data size", le32_at(f, 40), data},
        {"whole buffers", data % (kCaptureBufferFrames * block_align), 0},
    };
    for (const Field &field : fields) {
        if (field.got != field.want)
            return ::testing::AssertionFailure() << path << ": " << field.name << " is "
                                                 << field.got << ", expected " << field.want;
    }
    if (data_bytes) *data_bytes = data;
    return ::testing::AssertionSuccess();
}

// <storage>/spk.wav: `frames` frames of 16-bit mono silence at 48000 Hz.
inline void write_spk_wav(uint32_t frames) {
    const uint32_t data = frames * 2;
    Bytes file;
    file.riff(data + 36).fmt(1, 48000, 16).chunk("data", data).fill(data);
    ASSERT_TRUE(write_file(kSpkWavPath, file.bytes()));
}

inline void make_seal_folder() {
    std::filesystem::create_directories(std::filesystem::path(kMicSealRecordPath).parent_path());
}

// Stream records of the card since the reset.
inline std::vector<simcard_stream> all_streams() {
    std::vector<simcard_stream> out(simcard_stream_count());
    for (size_t i = 0; i < out.size(); ++i) simcard_stream_get(i, &out[i]);
    return out;
}

}  // namespace rel
