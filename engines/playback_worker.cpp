// Playback worker: plays the test tone, or once after setFd a region of the
// front end's file, on playback device 0 until its run flag is cleared.
#include "engines/playback_worker.h"

#include <android/log.h>
#include <tinyalsa/asoundlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "audio_engineer_test.h"
#include "common/card_lookup.h"
#include "common/handles.h"
#include "common/pcm_config.h"

namespace {

constexpr char kLogTag[] = "audio_engineer_test";
constexpr unsigned int kDevice = 0;
// File mode plays from 4096 bytes past mOffset, and stops a pass when fewer
// than 4096 bytes of mLength are left.
constexpr int64_t kSkipBytes = 4096;

void seek_to_start(int64_t start) noexcept {
    // A failed seek is deliberately not reported: the next read shows it.
    (void)lseek64(mFd, static_cast<off64_t>(start), SEEK_SET);
}

// Returns when the run flag is clear or on a read or write error.
void play_file(pcm *stream, void *buffer, int32_t buffer_bytes) noexcept {
    useTonegGenerator.store(false);

    int64_t start;
    if (__builtin_add_overflow(mOffset, kSkipBytes, &start)) start = INT64_MAX;
    seek_to_start(start);
    // Bytes read since the start point; 64 bits so that lengths above 2 GiB
    // are honoured.
    int64_t played = 0;
    for (;;) {
        const ssize_t got = read(mFd, buffer, static_cast<size_t>(buffer_bytes));
        if (got < 0) {
            __android_log_print(ANDROID_LOG_ERROR, kLogTag, "read error en:%d fd:%d", errno,
                                mFd);
            return;
        }
        if (got < buffer_bytes) {
            __android_log_print(ANDROID_LOG_INFO, kLogTag, "fseek num_read:%d------------------",
                                static_cast<int>(got));
            seek_to_start(start);
            played = 0;
        } else {
            played += got;
            int64_t remaining;
            const bool past_end =
                __builtin_sub_overflow(mLength, played, &remaining) || remaining < kSkipBytes;
            if (past_end) {
                __android_log_print(ANDROID_LOG_INFO, kLogTag, "read end again-------------");
                seek_to_start(start);
                played = 0;
            } else if (pcm_write(stream, buffer, static_cast<unsigned int>(buffer_bytes)) != 0) {
                __android_log_print(ANDROID_LOG_ERROR, kLogTag, "Error playing sample\n");
                return;
            }
        }
        if (!playback_running.load()) return;
    }
}

void play_tone(pcm *stream, void *buffer, int32_t buffer_bytes) noexcept {
    auto *samples = static_cast<int16_t *>(buffer);
    const uint32_t count = static_cast<uint32_t>(buffer_bytes) / 2;

    setWaveParameter(48000, 1000, 0.2f);
    // This first block only advances the oscillator; it is never played.
    getWaveSamples(samples, count, WAVE_CMD_START);
    do {
        std::memset(buffer, 0, static_cast<size_t>(buffer_bytes));
        getWaveSamples(samples, count, WAVE_CMD_CONTINUE);
        __android_log_print(ANDROID_LOG_INFO, kLogTag, "playing");
        if (pcm_write(stream, buffer, static_cast<unsigned int>(buffer_bytes)) != 0) {
            __android_log_print(ANDROID_LOG_ERROR, kLogTag, "Error playing sample\n");
            break;
        }
    } while (playback_running.load());
    // The fade-out block is computed but not played.
    getWaveSamples(samples, count, WAVE_CMD_STOP);
}

}  // namespace

std::atomic<bool> playback_running{false};

int32_t mFd = -1;
int64_t mOffset = 0;
int64_t mLength = 0;
std::atomic<bool> useTonegGenerator{false};
pthread_t threadPlayback{};

void setFd(int32_t fd, int64_t offset, int64_t length) noexcept {
    __android_log_print(ANDROID_LOG_INFO, kLogTag, "setFd:%d offset:%lld length:%lld", fd,
                        static_cast<long long>(offset), static_cast<long long>(length));
    mOffset = offset;
    mLength = length;
    mFd = fd;
    useTonegGenerator.store(true);
}

void *play_sample(void * /*arg*/) noexcept {
    const int card = find_card();
    // The flag stays set: the next command clears it and joins this thread.
    if (card < 0) return nullptr;

    pcm_config config = make_pcm_config(1, 48000, 1024, 4);
    PcmHandle stream(pcm_open(static_cast<unsigned int>(card), kDevice, PCM_OUT, &config));
    if (!pcm_is_ready(stream.get())) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "Unable to open PCM device %u (%s)\n",
                            kDevice, pcm_get_error(stream.get()));
        stream.reset();
        playback_running.store(false);
        return nullptr;
    }

    const int32_t buffer_bytes = static_cast<int32_t>(
        pcm_frames_to_bytes(stream.get(), pcm_get_buffer_size(stream.get())));
    // Zeroed: the tone's first block is added into whatever the buffer holds.
    MallocPtr<void> buffer(
        buffer_bytes > 0 ? std::calloc(static_cast<size_t>(buffer_bytes), 1) : nullptr);
    if (!buffer) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "Unable to allocate %d bytes\n",
                            buffer_bytes);
        stream.reset();
        playback_running.store(false);
        return nullptr;
    }

    __android_log_print(ANDROID_LOG_INFO, kLogTag, "Playing sample: %u ch, %u hz, %u bit %d size\n",
                        config.channels, config.rate, 16u, buffer_bytes);

    if (useTonegGenerator.load() && mFd >= 0) {
        play_file(stream.get(), buffer.get(), buffer_bytes);
    } else {
        play_tone(stream.get(), buffer.get(), buffer_bytes);
    }

    buffer.reset();
    __android_log_print(ANDROID_LOG_WARN, kLogTag, "pcm close!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    stream.reset();
    // Last: a command that sees the flag clear may start the next worker at
    // once, which reuses the tone generator.
    playback_running.store(false);
    return nullptr;
}
