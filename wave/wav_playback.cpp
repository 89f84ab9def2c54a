// WAV playback service: plays RIFF/WAVE files on (card, device) pairs, one
// thread per active pair, with a registry of the active pairs.
#include "wave/wav_playback.h"

#include <android/log.h>
#include <tinyalsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <utility>

#include "audio_engineer_test.h"
#include "common/handles.h"
#include "common/pcm_config.h"
#include "engines/playback_worker.h"
#include "wave/file_open.h"
#include "wave/wav_format.h"

namespace {

constexpr char kLogTag[] = "audio_hw_waveplayback";

struct pcm_usage_link {
    pcm_usage_link *next;
    pcm_usage_link *prev;
};

// One active playback. Owned by the registry from a successful start until a
// stop or wait-end unlinks and frees it; the thread only borrows it and
// never outlives it (it is joined before the free).
struct pcm_usage : pcm_usage_link {
    FileHandle file;  // at the first sample byte
    int card;
    unsigned int device;
    unsigned int channels;
    unsigned int rate;
    unsigned int bits;
    unsigned int period_size;
    unsigned int period_count;
    uint32_t data_sz;  // bytes of the data chunk; 0 plays to the end of the file
    pthread_t thread;
    std::atomic<bool> done;  // written by a stop, read by the thread per buffer
    int result;              // written by the thread, read after the join
};

// Sentinel of the circular list; records are appended before it (the tail).
pcm_usage_link pcm_usage_list = {&pcm_usage_list, &pcm_usage_list};

pcm_usage *find_usage(int card, unsigned int device) noexcept {
    for (pcm_usage_link *l = pcm_usage_list.next; l != &pcm_usage_list; l = l->next) {
        auto *usage = static_cast<pcm_usage *>(l);
        if (usage->card == card && usage->device == device) return usage;
    }
    return nullptr;
}

void append_usage(pcm_usage *usage) noexcept {
    usage->prev = pcm_usage_list.prev;
    usage->next = &pcm_usage_list;
    pcm_usage_list.prev->next = usage;
    pcm_usage_list.prev = usage;
}

void unlink_usage(pcm_usage *usage) noexcept {
    usage->prev->next = usage->next;
    usage->next->prev = usage->prev;
    usage->next = usage->prev = nullptr;
}

// Logs and reports a value outside the device's [min, max].
bool check_param(pcm_params *params, pcm_param param, unsigned int value,
                 const char *label, const char *unit) noexcept {
    const unsigned int min = pcm_params_get_min(params, param);
    if (value < min) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                            "%s: %s is %u%s, device only supports >= %u%s",
                            "check_param", label, value, unit, min, unit);
        return false;
    }
    const unsigned int max = pcm_params_get_max(params, param);
    if (value > max) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                            "%s: %s is %u%s, device only supports <= %u%s",
                            "check_param", label, value, unit, max, unit);
        return false;
    }
    return true;
}

bool is_supported_pcm_params(int card, unsigned int device, unsigned int channels,
                             unsigned int rate, unsigned int bits,
                             unsigned int period_size,
                             unsigned int period_count) noexcept {
    // A device this library holds gets no ranges (see held_pcms.h).
    ParamsHandle params(params_unless_held(static_cast<unsigned int>(card), device, PCM_OUT));
    if (!params) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: Unable to open PCM device %d:%d",
                            "is_supported_pcm_params", card, static_cast<int>(device));
        return false;
    }
    // Every check runs, so each out-of-range parameter gets its own line.
    bool ok = check_param(params.get(), PCM_PARAM_RATE, rate, "Sample rate", "Hz");
    ok &= check_param(params.get(), PCM_PARAM_CHANNELS, channels, "Sample", " channels");
    ok &= check_param(params.get(), PCM_PARAM_SAMPLE_BITS, bits, "Bitrate", " bits");
    ok &= check_param(params.get(), PCM_PARAM_PERIOD_SIZE, period_size, "Period size", "Hz");
    ok &= check_param(params.get(), PCM_PARAM_PERIODS, period_count, "Period count", "Hz");
    return ok;
}

pcm_format format_of_bits(unsigned int bits) noexcept {
    switch (bits) {
        case 32: return PCM_FORMAT_S32_LE;
        // WAV stores 24-bit samples packed in 3 bytes.
        case 24: return PCM_FORMAT_S24_3LE;
        default: return PCM_FORMAT_S16_LE;
    }
}

void *play_samples_thread(void *arg) noexcept {
    auto *usage = static_cast<pcm_usage *>(arg);
    __android_log_print(ANDROID_LOG_INFO, kLogTag, "++%s:...", "play_samples_thread");

    pcm_config config = make_pcm_config(usage->channels, usage->rate, usage->period_size,
                                        usage->period_count, format_of_bits(usage->bits));

    PcmHandle stream(open_held_pcm(static_cast<unsigned int>(usage->card), usage->device,
                              PCM_OUT | PCM_MONOTONIC, &config));
    if (!pcm_is_ready(stream.get())) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                            "%s: Unable to open PCM device %d:%d (%s)", "play_samples_thread",
                            usage->card, static_cast<int>(usage->device),
                            pcm_get_error(stream.get()));
        __android_log_print(ANDROID_LOG_INFO, kLogTag, "--%s: Played %u bytes data",
                            "play_samples_thread", 0u);
        usage->result = -EIO;
        return nullptr;
    }

    const int size = static_cast<int>(
        pcm_frames_to_bytes(stream.get(), pcm_get_buffer_size(stream.get())));
    // A size that is not positive (0 or wrapped past INT_MAX) cannot hold a
    // buffer: treat it as an allocation failure.
    std::unique_ptr<char[]> buffer(size > 0 ? new (std::nothrow) char[size] : nullptr);
    if (!buffer) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: Unable to allocate %d bytes",
                            "play_samples_thread", size);
        __android_log_print(ANDROID_LOG_INFO, kLogTag, "--%s: Played %u bytes data",
                            "play_samples_thread", 0u);
        usage->result = -ENOMEM;
        return nullptr;
    }

    __android_log_print(ANDROID_LOG_INFO, kLogTag,
                        "%s: Playing file on Card %d Device %d, with Channels %u Rate %uHz "
                        "Bits %u period_size %u period_count %u",
                        "play_samples_thread", usage->card, static_cast<int>(usage->device),
                        usage->channels, usage->rate, usage->bits, usage->period_size,
                        usage->period_count);

    // The data chunk ends the audio: chunks after it are not samples.
    const bool bounded = usage->data_sz != 0;
    uint32_t remaining = usage->data_sz;
    uint32_t played = 0;
    int result = 0;
    for (;;) {
        size_t want = static_cast<size_t>(size);
        if (bounded) {
            if (remaining == 0) break;
            if (remaining < want) want = remaining;
        }
        const size_t got = std::fread(buffer.get(), 1, want, usage->file.get());
        if (got < 1) {
            if (std::ferror(usage->file.get())) result = -EIO;
            break;
        }
        if (pcm_write(stream.get(), buffer.get(), static_cast<unsigned int>(got)) != 0) {
            __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: Error playing sample",
                                "play_samples_thread");
            result = -EIO;
            break;
        }
        played += static_cast<uint32_t>(got);
        if (bounded) remaining -= static_cast<uint32_t>(got);
        if (usage->done.load()) break;
    }

    __android_log_print(ANDROID_LOG_INFO, kLogTag, "--%s: Played %u bytes data",
                        "play_samples_thread", played);
    buffer.reset();
    stream.reset();
    usage->result = result;
    return nullptr;
}

// Joins the record's thread, unlinks and frees it with its file. Caller
// holds pcm_usage_lock. Returns what the thread reported.
int remove_usage(pcm_usage *usage) noexcept {
    pthread_join(usage->thread, nullptr);
    const int result = usage->result;
    unlink_usage(usage);
    delete usage;
    return result;
}

}  // namespace

pthread_mutex_t pcm_usage_lock = PTHREAD_MUTEX_INITIALIZER;

int wave_playback_start(const char *path, int card, unsigned int device,
                        unsigned int period_size, unsigned int period_count) noexcept {
    if (path == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: Invalid path",
                            "wave_playback_start");
        return -EINVAL;
    }
    Locked locked(&pcm_usage_lock);

    // The playback worker's own stream counts too: a capability query of a
    // device held open waits until it is closed with the legacy tinyalsa.
    if (find_usage(card, device) != nullptr || playback_worker_holds(card, device)) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: PCM device %d:%d is busy",
                            "wave_playback_start", card, static_cast<int>(device));
        return -EBUSY;
    }

    // Released in reverse order on a failure: the file is closed, then the
    // record freed, then the lock dropped. The record takes the file once
    // the header has been read.
    std::unique_ptr<pcm_usage> usage(new (std::nothrow) pcm_usage{});
    if (!usage) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                            "%s: Failed to allocate memory for pcm_usage",
                            "wave_playback_start");
        return -ENOMEM;
    }
    FileHandle file(open_regular_for_reading(path));
    if (!file) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: Unable to open file '%s'",
                            "wave_playback_start", path);
        return -EIO;
    }

    wav_data_info info{};
    if (!wav_read_header(file.get(), &info)) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: '%s' is not a riff/wave file",
                            "wave_playback_start", path);
        return -EINVAL;
    }
    if (!is_supported_pcm_params(card, device, info.fmt.num_channels, info.fmt.sample_rate,
                                 info.fmt.bits_per_sample, period_size, period_count)) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: Not supported pcm params",
                            "wave_playback_start");
        return -EINVAL;
    }

    usage->file = std::move(file);
    usage->card = card;
    usage->device = device;
    usage->channels = info.fmt.num_channels;
    usage->rate = info.fmt.sample_rate;
    usage->bits = info.fmt.bits_per_sample;
    usage->period_size = period_size;
    usage->period_count = period_count;
    usage->data_sz = info.data_sz;
    usage->done.store(false);
    if (pthread_create(&usage->thread, nullptr, play_samples_thread, usage.get()) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                            "%s: Unable to create pthread to capture samples",
                            "wave_playback_start");
        return -ENOMEM;
    }
    // The registry owns the record and its file from here on.
    append_usage(usage.release());
    return 0;
}

void wave_playback_stop(int card, unsigned int device) noexcept {
    Locked locked(&pcm_usage_lock);
    pcm_usage *usage = find_usage(card, device);
    if (usage == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: PCM device %d:%d is inactive",
                            "wave_playback_stop", card, static_cast<int>(device));
        return;
    }
    usage->done.store(true);
    remove_usage(usage);
}

int wave_playback_wait_end(const char *path, int card, unsigned int device,
                           unsigned int period_size, unsigned int period_count) noexcept {
    const int started = wave_playback_start(path, card, device, period_size, period_count);
    if (started != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: Faild to start wave playback",
                            "wave_playback_wait_end");
        return started;
    }
    // Unlocked since the start returned: a stop may have removed the record.
    // That deliberate end is no failure.
    Locked locked(&pcm_usage_lock);
    pcm_usage *usage = find_usage(card, device);
    if (usage == nullptr) return 0;
    return remove_usage(usage);
}
