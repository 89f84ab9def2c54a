// WAV capture service: records one (card, device) into a WAV file from a
// thread of its own; one capture in the whole process.
#include <android/log.h>
#include <tinyalsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "audio_engineer_test.h"
#include "common/handles.h"
#include "common/pcm_config.h"
#include "wave/wav_format.h"

namespace {

constexpr char kLogTag[] = "wave_capture";
constexpr unsigned int kPeriodFrames = 1024;
constexpr unsigned int kPeriodCount = 4;

// The one capture. Created by wave_capture_start, freed by wave_capture_stop
// after joining the thread, which only borrows it.
struct cap_ctx {
    FileHandle file;
    int card;
    unsigned int device;
    unsigned int rate;
    unsigned int channels;
    unsigned int format;  // pcm_format
    pthread_t thread;
    std::atomic<bool> stop;  // written by the stop, read by the thread per buffer
};

// Guards this_cap_ctx. wave_capture_start and wave_capture_stop hold it
// between their first and last log lines, the stop across the join of the
// capture thread. The capture thread never takes it.
pthread_mutex_t cap_ctx_lock = PTHREAD_MUTEX_INITIALIZER;
cap_ctx *this_cap_ctx = nullptr;  // guarded by cap_ctx_lock

void *capture_samples_thread(void *arg) noexcept {
    auto *ctx = static_cast<cap_ctx *>(arg);

    pcm_config config = make_pcm_config(ctx->channels, ctx->rate, kPeriodFrames, kPeriodCount,
                                        static_cast<pcm_format>(ctx->format));

    PcmHandle stream(
        pcm_open(static_cast<unsigned int>(ctx->card), ctx->device, PCM_IN, &config));
    if (!pcm_is_ready(stream.get())) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: Unable to open PCM device\n",
                            "capture_samples_thread");
        return nullptr;
    }

    const unsigned int size =
        pcm_frames_to_bytes(stream.get(), pcm_get_buffer_size(stream.get()));
    // An empty buffer would spin without capturing: count it as a failure.
    std::unique_ptr<char[]> buffer(size > 0 ? new (std::nothrow) char[size] : nullptr);
    if (!buffer) {
        __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: Unable to allocate %u bytes\n",
                            "capture_samples_thread", size);
        return nullptr;
    }

    const unsigned int bits = pcm_format_to_bits(config.format);
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag,
                        "%s: Capturing sample: %u ch, %u hz, %u bit\n",
                        "capture_samples_thread", ctx->channels, ctx->rate, bits);
    wav_header header = wav_header_make(ctx->channels, ctx->rate, bits);

    // The header goes in last, once the data size is known.
    std::fseek(ctx->file.get(), static_cast<long>(kWavHeaderBytes), SEEK_SET);
    uint32_t captured = 0;
    while (!ctx->stop.load()) {
        // Stop while the header's 32-bit sizes can still describe the data.
        if (size > kWavMaxDataBytes - captured) {
            __android_log_print(ANDROID_LOG_WARN, kLogTag, "%s: file size limit reached",
                                "capture_samples_thread");
            break;
        }
        if (pcm_read(stream.get(), buffer.get(), size) != 0) break;
        if (std::fwrite(buffer.get(), 1, size, ctx->file.get()) < size) {
            __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: Error capturing sample",
                                "capture_samples_thread");
            break;
        }
        captured += size;
    }

    const unsigned int frames = pcm_bytes_to_frames(stream.get(), captured);
    buffer.reset();
    stream.reset();

    wav_header_set_data_size(&header, frames * header.block_align);
    uint8_t raw[kWavHeaderBytes];
    wav_header_encode(header, raw);
    std::fseek(ctx->file.get(), 0, SEEK_SET);
    std::fwrite(raw, 1, sizeof raw, ctx->file.get());
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: exit", "capture_samples_thread");
    return nullptr;
}

// Creates the capture record and its thread. Caller holds cap_ctx_lock and
// has checked that no capture runs; a record that fails is freed, with its
// file, before the return.
int create_capture(const char *path, int card, unsigned int device,
                   const wave_capture_config *config) noexcept {
    std::unique_ptr<cap_ctx> ctx(new (std::nothrow) cap_ctx{});
    if (!ctx) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: Failed to allocate memory",
                            "wave_capture_start");
        return -ENOMEM;
    }
    if (config == nullptr) return -EINVAL;
    if (path != nullptr) ctx->file.reset(std::fopen(path, "wb"));
    if (!ctx->file) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: Unable to create file '%s'\n",
                            "wave_capture_start", path ? path : "(null)");
        return -EINVAL;
    }
    ctx->card = card;
    ctx->device = device;
    ctx->rate = config->rate;
    ctx->channels = config->channels;
    ctx->format = config->format;
    ctx->stop.store(false);
    if (pthread_create(&ctx->thread, nullptr, capture_samples_thread, ctx.get()) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: Failed to create capture pthread",
                            "wave_capture_start");
        return -ENOMEM;
    }
    this_cap_ctx = ctx.release();
    return 0;
}

}  // namespace

int wave_capture_start(const char *path, int card, unsigned int device,
                       const struct wave_capture_config *config) noexcept {
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: card %d, device %d",
                        "wave_capture_start", card, static_cast<int>(device));
    int ret;
    {
        Locked locked(&cap_ctx_lock);
        if (this_cap_ctx != nullptr) {
            __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: device is busy.",
                                "wave_capture_start");
            return -EBUSY;
        }
        ret = create_capture(path, card, device, config);
    }
    if (ret != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: error exit, ret %d",
                            "wave_capture_start", ret);
        return ret;
    }
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: exit", "wave_capture_start");
    return 0;
}

void wave_capture_stop(int card, unsigned int device) noexcept {
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: card %d, device %d",
                        "wave_capture_stop", card, static_cast<int>(device));
    {
        Locked locked(&cap_ctx_lock);
        if (cap_ctx *ctx = this_cap_ctx) {
            ctx->stop.store(true);
            pthread_join(ctx->thread, nullptr);
            delete ctx;
            this_cap_ctx = nullptr;
        } else {
            __android_log_print(ANDROID_LOG_WARN, kLogTag, "%s: this_cap_ctx is null",
                                "wave_capture_stop");
        }
    }
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: exit", "wave_capture_stop");
}
