// Shared by the stress, fault and bad-input suites: counting what a command
// may leave behind, and the recordings checked from the 44-byte layout.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "simcard.h"
#include "support/thread_count.h"
#include "support/wav_files.h"
#include "commands/storage_paths.h"

namespace rel {

// Capture streams of the WAV capture service hold 4 periods of 1024 frames.
inline constexpr uint32_t kCaptureBufferFrames = 4 * 1024;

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
    const uint32_t data = static_cast<uint32_t>(f.size() - 44);
    if (::testing::AssertionResult header = wav_header_is(f, channels, rate, 16, data); !header)
        return ::testing::AssertionFailure() << path << ": " << header.message();
    const uint32_t buffer_bytes = kCaptureBufferFrames * 2 * channels;
    if (data % buffer_bytes != 0)
        return ::testing::AssertionFailure() << path << ": " << data << " data bytes, not whole "
                                             << buffer_bytes << "-byte buffers";
    if (data_bytes) *data_bytes = data;
    return ::testing::AssertionSuccess();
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
