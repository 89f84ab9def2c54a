// A recording whose process is killed mid-capture (kill -9) is a valid WAV
// file up to its last buffer: read back with the project's reader and, where
// Python is installed, with Python's wave module.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "commands/storage_paths.h"
#include "support/reliability_support.h"
#include "support/files.h"
#include "support/sim_fixture.h"
#include "support/wav_files.h"
#include "wave/wav_format.h"

namespace {

struct Recording {
    const char *name;
    const char *path;
    void (*start)();
    uint32_t channels;
    uint32_t rate;
};

void PrintTo(const Recording &r, std::ostream *os) { *os << r.name; }

const Recording kRecordings[] = {
    {"ultrasound", kUltrasoundRecordPath, ultraMicTestStartRecord, 1, 96000},
    {"seal_dual", kMicSealRecordPath, [] { micSealTestStartRecord(2); }, 2, 48000},
    {"seal_three", kMicSealRecordPath, [] { micSealTestStartRecord(3); }, 3, 48000},
};

// Buffers read before the kill.
constexpr unsigned kBuffersBeforeKill[] = {1, 3};

using KillCase = std::tuple<Recording, unsigned>;

class KilledRecording : public SimTest, public ::testing::WithParamInterface<KillCase> {
protected:
    // Starts the recording in a child process paced at ten times real time
    // and kills it once `buffers` buffers were read. False when the child
    // did not get there.
    static bool record_and_kill(const Recording &r, unsigned buffers) {
        int ready[2];
        if (pipe(ready) != 0) return false;
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            close(ready[0]);
            simcard_reset();
            simcard_set_speed(10.0);
            r.start();
            const char ok = simcard_wait_reads(0, 0, buffers, 10000) == 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(ready[1]);
        char ok = 'n';
        const bool got = read(ready[0], &ok, 1) == 1;
        close(ready[0]);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        return got && ok == 'y' && WIFSIGNALED(status);
    }
};

TEST_P(KilledRecording, IsAValidFileUpToItsLastBuffer) {
    const Recording &r = std::get<0>(GetParam());
    const unsigned buffers = std::get<1>(GetParam());
    rel::make_seal_folder();
    ASSERT_TRUE(record_and_kill(r, buffers));

    const std::vector<uint8_t> file = read_file(r.path);
    ASSERT_GE(file.size(), 44u) << r.path;
    const uint32_t buffer_bytes = rel::kCaptureBufferFrames * 2 * r.channels;
    const uint32_t data = le32_at(file, 40);
    // The header counts whole buffers that are in the file: all those read
    // before the kill but the last, whose write may have been cut.
    EXPECT_EQ(0u, data % buffer_bytes) << data;
    EXPECT_GE(data, (buffers - 1) * buffer_bytes);
    EXPECT_LE(uint64_t{data} + 44, file.size());
    EXPECT_TRUE(wav_header_is(file, r.channels, r.rate, 16, data));

    // The project's reader finds the samples right after the header.
    FILE *f = std::fopen(r.path, "rb");
    ASSERT_NE(nullptr, f);
    wav_data_info info{};
    EXPECT_TRUE(wav_read_header(f, &info));
    EXPECT_EQ(44, std::ftell(f));
    std::fclose(f);
    EXPECT_EQ(data, info.data_sz);
    EXPECT_EQ(r.channels, info.fmt.num_channels);
    EXPECT_EQ(r.rate, info.fmt.sample_rate);

    if (std::system("python3 -c '' 2>/dev/null") != 0) {
        GTEST_SKIP() << "no python3: the file was not read with Python's wave module";
    }
    // Python's reader refuses anything but a well-formed header and prints
    // what it read.
    const std::string script = "import sys, wave; w = wave.open(sys.argv[1], 'rb'); "
                               "print(w.getnchannels(), w.getframerate(), w.getsampwidth(), "
                               "w.getnframes(), len(w.readframes(w.getnframes())))";
    const std::string command = "python3 -c \"" + script + "\" '" + r.path + "'";
    FILE *out = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, out);
    char line[256] = {};
    const bool read_line = std::fgets(line, sizeof line, out) != nullptr;
    const int status = pclose(out);
    ASSERT_TRUE(read_line) << command;
    EXPECT_EQ(0, status) << command;
    const uint32_t frames = data / (2 * r.channels);
    EXPECT_EQ(std::to_string(r.channels) + " " + std::to_string(r.rate) + " 2 " +
                  std::to_string(frames) + " " + std::to_string(data) + "\n",
              std::string(line));
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, KilledRecording,
    ::testing::Combine(::testing::ValuesIn(kRecordings), ::testing::ValuesIn(kBuffersBeforeKill)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "_after_" +
               std::to_string(std::get<1>(info.param)) + "_buffers";
    });

}  // namespace
