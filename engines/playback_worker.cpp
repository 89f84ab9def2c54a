// Playback worker: plays the test tone, or once after setFd a region of the
// front end's file, on playback device 0 until its run flag is cleared.
#include "engines/playback_worker.h"

#include <android/log.h>
#include <poll.h>
#include <tinyalsa/asoundlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "audio_engineer_test.h"
#include "common/card_lookup.h"
#include "common/command_turn.h"
#include "common/handles.h"
#include "common/pcm_config.h"
#include "engines/tone_generator.h"

namespace {

constexpr char kLogTag[] = "audio_engineer_test";
constexpr unsigned int kDevice = 0;
// File mode plays from 4096 bytes past mOffset, and stops a pass when fewer
// than 4096 bytes of mLength are left.
constexpr int64_t kSkipBytes = 4096;

// What one run plays: the region setFd gave, or the tone.
struct playback_source {
    bool file;
    int32_t fd;
    int64_t offset;
    int64_t length;
};

// setFd's values as they are now; a file run consumes useTonegGenerator.
playback_source take_source() noexcept {
    playback_source source{false, mFd, mOffset, mLength};
    source.file = source.fd >= 0 && useTonegGenerator.exchange(false);
    return source;
}

// The source the starting command took for the worker it creates. Written by
// that command before pthread_create, read by the worker once; the next
// start comes only after this worker was joined.
playback_source prepared_source{};
std::atomic<bool> source_prepared{false};

// The card whose device 0 the worker has open (or is opening), else -1.
std::atomic<int> held_card{-1};

// A file run that ends before it played hands the file to the next run.
void give_back(const playback_source &source) noexcept {
    if (source.file) useTonegGenerator.store(true);
}

void seek_to_start(int32_t fd, int64_t start) noexcept {
    // A failed seek is deliberately not reported: the next read shows it.
    (void)lseek64(fd, static_cast<off64_t>(start), SEEK_SET);
}

// A pass that found less than one buffer to play waits as long as a buffer
// lasts before the next: without a write to pace it, the loop would spin and
// flood the log with its lines.
void pause_for(int64_t ns) noexcept {
    timespec left{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Waits until `fd` has something to read, or an end or error for the read
// to report (true), or the run flag is clear (false). A pipe or socket may
// stay silent for good while the stop joins the worker inside the command
// turn: the wait looks at the flag every `timeout_ms`. A regular file is
// always ready.
bool wait_readable(int32_t fd, int timeout_ms) noexcept {
    pollfd ready{fd, POLLIN, 0};
    for (;;) {
        const int n = poll(&ready, 1, timeout_ms);
        // Where poll itself fails, the read is left to tell.
        if (n > 0 || (n < 0 && errno != EINTR)) return true;
        if (!playback_running.load()) return false;
    }
}

// Returns when the run flag is clear or on a read or write error.
void play_file(pcm *stream, void *buffer, int32_t buffer_bytes, int64_t buffer_ns,
               const playback_source &source) noexcept {
    const int32_t fd = source.fd;
    int64_t start;
    if (__builtin_add_overflow(source.offset, kSkipBytes, &start)) start = INT64_MAX;
    seek_to_start(fd, start);
    // Bytes read since the start point; 64 bits so that lengths above 2 GiB
    // are honoured.
    int64_t played = 0;
    // Whether this pass, since the last start-over, played a buffer: only a
    // pass that played none is paced by a pause. One that played comes back
    // to the start with the stream's buffer full, and a pause there would
    // let it run dry.
    bool wrote = false;
    const auto start_over = [&] {
        seek_to_start(fd, start);
        played = 0;
        if (!wrote) pause_for(buffer_ns);
        wrote = false;
    };
    // Whole milliseconds, so that no wait outlasts a buffer.
    const int wait_ms = static_cast<int>(std::max<int64_t>(buffer_ns / 1000000, 1));
    for (;;) {
        if (!wait_readable(fd, wait_ms)) return;
        const ssize_t got = read(fd, buffer, static_cast<size_t>(buffer_bytes));
        if (got < 0) {
            __android_log_print(ANDROID_LOG_ERROR, kLogTag, "read error en:%d fd:%d", errno, fd);
            return;
        }
        if (got < buffer_bytes) {
            __android_log_print(ANDROID_LOG_INFO, kLogTag, "fseek num_read:%d------------------",
                                static_cast<int>(got));
            start_over();
        } else {
            played += got;
            int64_t remaining;
            const bool past_end = __builtin_sub_overflow(source.length, played, &remaining) ||
                                  remaining < kSkipBytes;
            if (past_end) {
                __android_log_print(ANDROID_LOG_INFO, kLogTag, "read end again-------------");
                start_over();
            } else if (pcm_write(stream, buffer, static_cast<unsigned int>(buffer_bytes)) != 0) {
                __android_log_print(ANDROID_LOG_ERROR, kLogTag, "Error playing sample\n");
                return;
            } else {
                wrote = true;
            }
        }
        if (!playback_running.load()) return;
    }
}

void play_tone(pcm *stream, void *buffer, int32_t buffer_bytes) noexcept {
    auto *samples = static_cast<int16_t *>(buffer);
    const uint32_t count = static_cast<uint32_t>(buffer_bytes) / 2;

    set_wave_parameter(48000, 1000, 0.2f);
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
    const CommandTurn turn;
    __android_log_print(ANDROID_LOG_INFO, kLogTag, "setFd:%d offset:%lld length:%lld", fd,
                        static_cast<long long>(offset), static_cast<long long>(length));
    mOffset = offset;
    mLength = length;
    mFd = fd;
    useTonegGenerator.store(true);
}

void playback_prepare_run() noexcept {
    prepared_source = take_source();
    source_prepared.store(true);
}

void playback_cancel_run() noexcept {
    if (source_prepared.exchange(false)) give_back(prepared_source);
}

bool playback_worker_holds(int card, unsigned int device) noexcept {
    return device == kDevice && card >= 0 && held_card.load() == card;
}

void *play_sample(void * /*arg*/) noexcept {
    // A worker its command prepared plays what the command took; one started
    // otherwise takes setFd's values once it is ready to play.
    const bool prepared = source_prepared.exchange(false);
    const playback_source early = prepared ? prepared_source : playback_source{};
    const int card = find_card();
    if (card < 0) {
        // The flag stays set: the next command clears it and joins this thread.
        give_back(early);
        return nullptr;
    }

    held_card.store(card);
    pcm_config config = make_pcm_config(1, 48000, 1024, 4);
    PcmHandle stream(open_held_pcm(static_cast<unsigned int>(card), kDevice, PCM_OUT, &config));
    if (!pcm_is_ready(stream.get())) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "Unable to open PCM device %u (%s)\n",
                            kDevice, pcm_get_error(stream.get()));
        stream.reset();
        held_card.store(-1);
        give_back(early);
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
        held_card.store(-1);
        give_back(early);
        playback_running.store(false);
        return nullptr;
    }

    __android_log_print(ANDROID_LOG_INFO, kLogTag, "Playing sample: %u ch, %u hz, %u bit %d size\n",
                        config.channels, config.rate, 16u, buffer_bytes);

    const playback_source source = prepared ? early : take_source();
    if (source.file) {
        const int64_t buffer_ns =
            static_cast<int64_t>(pcm_bytes_to_frames(stream.get(),
                                                     static_cast<unsigned int>(buffer_bytes))) *
            1000000000 / config.rate;
        play_file(stream.get(), buffer.get(), buffer_bytes, buffer_ns, source);
    } else {
        play_tone(stream.get(), buffer.get(), buffer_bytes);
    }

    buffer.reset();
    __android_log_print(ANDROID_LOG_WARN, kLogTag, "pcm close!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    stream.reset();
    held_card.store(-1);
    // Last: a command that sees the flag clear may start the next worker at
    // once, which reuses the tone generator.
    playback_running.store(false);
    return nullptr;
}
