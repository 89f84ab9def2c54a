// WAV file services: the reader's chunk walk over files of many chunks (a
// cost per chunk, whatever the chunks hold), and one second of 48000 Hz
// three-channel capture through the capture service with the simulated card
// in instant mode, beside writing the same bytes with fwrite alone.
#include <audio_engineer_test.h>
#include <benchmark/benchmark.h>
#include <simcard.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "wave/wav_format.h"

namespace {

constexpr unsigned kChunks = 1024;
constexpr uint32_t kCaptureRate = 48000;
constexpr uint32_t kCaptureChannels = 3;
// What the capture thread moves per pcm_read: 4 periods of 1024 frames.
constexpr uint32_t kBufferBytes = 4 * 1024 * kCaptureChannels * 2;
// 12 buffers of 4096 frames: the first whole number of buffers past one
// second at 48000 Hz.
constexpr unsigned kCaptureBuffers = 12;
constexpr double kAudioSeconds = kCaptureBuffers * 4096.0 / kCaptureRate;

std::string temp_path(const char *name) {
    const char *base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/aet_wav_bench_" +
           std::to_string(getpid()) + "_" + name;
}

void put_le32(FILE *f, uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

// RIFF header, "fmt ", kChunks - 2 chunks of `body` bytes each, "data".
// Bodies are seeked over, not written, so large ones stay sparse.
bool write_many_chunks(const std::string &path, uint32_t body) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fwrite("RIFF", 1, 4, f);
    put_le32(f, 0);
    std::fwrite("WAVE", 1, 4, f);
    std::fwrite("fmt ", 1, 4, f);
    put_le32(f, 16);
    const uint8_t fmt[16] = {1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0, 0xEE, 2, 0, 4, 0, 16, 0};
    std::fwrite(fmt, 1, sizeof fmt, f);
    for (unsigned i = 0; i + 2 < kChunks; ++i) {
        std::fwrite("junk", 1, 4, f);
        put_le32(f, body);
        std::fseek(f, static_cast<long>(body), SEEK_CUR);
    }
    std::fwrite("data", 1, 4, f);
    put_le32(f, 4);
    put_le32(f, 0);
    return std::fclose(f) == 0;
}

void per_chunk(benchmark::State &state) { set_time_per_unit(state, "per_chunk", kChunks); }

void BM_WavChunkWalk(benchmark::State &state) {
    const auto body = static_cast<uint32_t>(state.range(0));
    const std::string path = temp_path("chunks.wav");
    FILE *f = write_many_chunks(path, body) ? std::fopen(path.c_str(), "rb") : nullptr;
    if (!f) {
        state.SkipWithError("cannot write the chunk file");
        return;
    }
    for (auto _ : state) {
        std::rewind(f);
        wav_data_info info;
        if (!wav_read_header(f, &info)) {
            state.SkipWithError("the walk refused its file");
            break;
        }
        benchmark::DoNotOptimize(info);
    }
    std::fclose(f);
    std::remove(path.c_str());
    per_chunk(state);
}
BENCHMARK(BM_WavChunkWalk)->Arg(8)->Arg(1 << 20);

// The least I/O a walk needs with stdio: a chunk's size is known only once
// its header is read, so one header read and then one read of a small body,
// or one seek over a large one.
void BM_WavChunkWalkStdioFloor(benchmark::State &state) {
    const auto body = static_cast<uint32_t>(state.range(0));
    const std::string path = temp_path("floor.wav");
    FILE *f = write_many_chunks(path, body) ? std::fopen(path.c_str(), "rb") : nullptr;
    if (!f) {
        state.SkipWithError("cannot write the chunk file");
        return;
    }
    uint8_t scratch[1024];
    for (auto _ : state) {
        std::rewind(f);
        std::fread(scratch, 1, 12 + 8 + 16, f);
        for (unsigned i = 0; i + 2 < kChunks; ++i) {
            std::fread(scratch, 1, 8, f);
            if (body <= sizeof scratch)
                std::fread(scratch, 1, body, f);
            else
                std::fseek(f, static_cast<long>(body), SEEK_CUR);
        }
        std::fread(scratch, 1, 8, f);
        benchmark::DoNotOptimize(scratch);
    }
    std::fclose(f);
    std::remove(path.c_str());
    per_chunk(state);
}
BENCHMARK(BM_WavChunkWalkStdioFloor)->Arg(8)->Arg(1 << 20);

// The capture service's stream: 4 periods of 1024 frames, S16_LE.
pcm_config capture_config() {
    pcm_config config{};
    config.channels = kCaptureChannels;
    config.rate = kCaptureRate;
    config.period_size = 1024;
    config.period_count = 4;
    return config;
}

// The card keeps a record of every stream opened: dropped now and then,
// outside the timing, so that they do not grow with the iteration count.
void drop_card_records(benchmark::State &state) {
    if (simcard_stream_count() <= 64) return;
    state.PauseTiming();
    simcard_reset();
    state.ResumeTiming();
}

void per_audio_second(benchmark::State &state) {
    set_time_per_unit(state, "per_audio_s", kAudioSeconds);
}

// The card fails the 13th read, so the thread ends by itself after exactly
// twelve buffers; the stop then joins it and closes the file.
void BM_WavCaptureOneSecond(benchmark::State &state) {
    simcard_reset();
    const std::string path = temp_path("capture.wav");
    const wave_capture_config config{kCaptureRate, kCaptureChannels, 0};
    for (auto _ : state) {
        simcard_fail_read_after(0, 0, static_cast<int>(kCaptureBuffers));
        const size_t stream = simcard_stream_count();
        if (wave_capture_start(path.c_str(), 0, 0, &config) != 0 ||
            simcard_wait_streams(stream + 1, 5000) != 0 ||
            simcard_wait_closed(stream, 5000) != 0) {
            state.SkipWithError("capture did not run");
            break;
        }
        wave_capture_stop(0, 0);
        drop_card_records(state);
    }
    simcard_reset();
    std::remove(path.c_str());
    per_audio_second(state);
}
BENCHMARK(BM_WavCaptureOneSecond)->UseRealTime();

// What the capture thread's file side does, alone: the same writes of the
// same buffers, header seek and write, open and close.
void BM_WavFwriteOneSecond(benchmark::State &state) {
    const std::string path = temp_path("fwrite.wav");
    const std::vector<char> buffer(kBufferBytes, 1);
    for (auto _ : state) {
        FILE *f = std::fopen(path.c_str(), "wb");
        if (!f) {
            state.SkipWithError("cannot create the file");
            break;
        }
        std::fseek(f, 44, SEEK_SET);
        for (unsigned i = 0; i < kCaptureBuffers; ++i) std::fwrite(buffer.data(), 1, kBufferBytes, f);
        std::fseek(f, 0, SEEK_SET);
        std::fwrite(buffer.data(), 1, 44, f);
        std::fclose(f);
    }
    std::remove(path.c_str());
    per_audio_second(state);
}
BENCHMARK(BM_WavFwriteOneSecond)->UseRealTime();

// The same reads from the simulated card and the same file writes, inline
// on the calling thread: the service's work without the service.
void BM_WavReadWriteInline(benchmark::State &state) {
    simcard_reset();
    const std::string path = temp_path("inline.wav");
    std::vector<char> buffer(kBufferBytes);
    for (auto _ : state) {
        FILE *f = std::fopen(path.c_str(), "wb");
        pcm_config config = capture_config();
        pcm *p = pcm_open(0, 0, PCM_IN, &config);
        if (!f || !pcm_is_ready(p)) {
            state.SkipWithError("cannot open the stream or the file");
            pcm_close(p);
            if (f) std::fclose(f);
            break;
        }
        std::fseek(f, 44, SEEK_SET);
        for (unsigned i = 0; i < kCaptureBuffers; ++i) {
            pcm_read(p, buffer.data(), kBufferBytes);
            std::fwrite(buffer.data(), 1, kBufferBytes, f);
        }
        pcm_close(p);
        std::fseek(f, 0, SEEK_SET);
        std::fwrite(buffer.data(), 1, 44, f);
        std::fclose(f);
        drop_card_records(state);
    }
    simcard_reset();
    std::remove(path.c_str());
    per_audio_second(state);
}
BENCHMARK(BM_WavReadWriteInline)->UseRealTime();

// The simulated card's side alone: opening the stream and producing twelve
// buffers of silence. Where the capture misses its goal against fwrite,
// this is the difference.
void BM_WavSimReadOneSecond(benchmark::State &state) {
    simcard_reset();
    std::vector<char> buffer(kBufferBytes);
    for (auto _ : state) {
        pcm_config config = capture_config();
        pcm *p = pcm_open(0, 0, PCM_IN, &config);
        for (unsigned i = 0; i < kCaptureBuffers; ++i) pcm_read(p, buffer.data(), kBufferBytes);
        pcm_close(p);
        drop_card_records(state);
    }
    simcard_reset();
    per_audio_second(state);
}
BENCHMARK(BM_WavSimReadOneSecond)->UseRealTime();

}  // namespace

AET_BENCH_COMPARE("wav: chunk walk vs stdio floor, 8 B bodies (s/chunk)",
                  "BM_WavChunkWalk/8#per_chunk", "BM_WavChunkWalkStdioFloor/8#per_chunk", 1.5);
AET_BENCH_COMPARE("wav: chunk walk vs stdio floor, 1 MiB bodies (s/chunk)",
                  "BM_WavChunkWalk/1048576#per_chunk",
                  "BM_WavChunkWalkStdioFloor/1048576#per_chunk", 1.5);
AET_BENCH_COMPARE("wav: capture 1 s 48k 3ch vs fwrite alone (s/audio s)",
                  "BM_WavCaptureOneSecond/real_time#per_audio_s",
                  "BM_WavFwriteOneSecond/real_time#per_audio_s", 1.5);
AET_BENCH_COMPARE("wav: capture 1 s 48k 3ch vs same work inline (s/audio s)",
                  "BM_WavCaptureOneSecond/real_time#per_audio_s",
                  "BM_WavReadWriteInline/real_time#per_audio_s", 1.5);
AET_BENCH_COMPARE("wav: sim reads of 1 s vs fwrite (capture goal needs <=0.5)",
                  "BM_WavSimReadOneSecond/real_time#per_audio_s",
                  "BM_WavFwriteOneSecond/real_time#per_audio_s", 0.5);
