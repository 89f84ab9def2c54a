// WAV capture service: records one (card, device) into a WAV file from a
// thread of its own; one capture in the whole process.
#include "wave/wav_capture.h"

#include <android/log.h>
#include <tinyalsa/asoundlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "audio_engineer_test.h"
#include "routing/handles.h"
#include "wave/wav_format.h"

namespace {

constexpr char kLogTag[] = "wave_capture";
constexpr unsigned int kPeriodFrames = 1024;
constexpr unsigned int kPeriodCount = 4;

// The one capture. Created by wave_capture_start, freed by wave_capture_stop
// after joining the thread, which only borrows it.
struct cap_ctx {
    FILE *file;  // closed by wave_capture_stop
    int card;
    unsigned int device;
    unsigned int rate;
    unsigned int channels;
    unsigned int format;  // pcm_format
    pthread_t thread;
    std::atomic<bool> stop;  // written by the stop, read by the thread per buffer
};

cap_ctx *this_cap_ctx = nullptr;  // guarded by cap_ctx_lock

void *capture_samples_thread(void *arg) noexcept {
    auto *ctx = static_cast<cap_ctx *>(arg);

    pcm_config config{};
    config.channels = ctx->channels;
    config.rate = ctx->rate;
    config.period_size = kPeriodFrames;
    config.period_count = kPeriodCount;
    config.format = static_cast<pcm_format>(ctx->format);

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
    std::fseek(ctx->file, static_cast<long>(kWavHeaderBytes), SEEK_SET);
    uint32_t captured = 0;
    while (!ctx->stop.load()) {
        // Stop while the header's 32-bit sizes can still describe the data.
        if (size > kWavMaxDataBytes - captured) {
            __android_log_print(ANDROID_LOG_WARN, kLogTag, "%s: file size limit reached",
                                "capture_samples_thread");
            break;
        }
        if (pcm_read(stream.get(), buffer.get(), size) != 0) break;
        if (std::fwrite(buffer.get(), 1, size, ctx->file) < size) {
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
    std::fseek(ctx->file, 0, SEEK_SET);
    std::fwrite(raw, 1, sizeof raw, ctx->file);
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: exit", "capture_samples_thread");
    return nullptr;
}

}  // namespace

pthread_mutex_t cap_ctx_lock = PTHREAD_MUTEX_INITIALIZER;

int wave_capture_start(const char *path, int card, unsigned int device,
                       const struct wave_capture_config *config) noexcept {
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: card %d, device %d",
                        "wave_capture_start", card, static_cast<int>(device));
    Locked locked(&cap_ctx_lock);
    if (this_cap_ctx != nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: device is busy.",
                            "wave_capture_start");
        return -16;
    }

    int ret = 0;
    std::unique_ptr<cap_ctx> ctx(new (std::nothrow) cap_ctx{});
    if (!ctx) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: Failed to allocate memory",
                            "wave_capture_start");
        ret = -12;
    } else if (config == nullptr) {
        ret = -22;
    } else if (path == nullptr || (ctx->file = std::fopen(path, "wb")) == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: Unable to create file '%s'\n",
                            "wave_capture_start", path ? path : "(null)");
        ret = -22;
    } else {
        ctx->card = card;
        ctx->device = device;
        ctx->rate = config->rate;
        ctx->channels = config->channels;
        ctx->format = config->format;
        ctx->stop.store(false);
        if (pthread_create(&ctx->thread, nullptr, capture_samples_thread, ctx.get()) != 0) {
            __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: Failed to create capture pthread",
                                "wave_capture_start");
            std::fclose(ctx->file);
            ret = -12;
        }
    }
    if (ret != 0) {
        ctx.reset();
        locked.unlock();
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: error exit, ret %d",
                            "wave_capture_start", ret);
        return ret;
    }

    this_cap_ctx = ctx.release();
    locked.unlock();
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
            std::fclose(ctx->file);
            delete ctx;
            this_cap_ctx = nullptr;
        } else {
            __android_log_print(ANDROID_LOG_WARN, kLogTag, "%s: this_cap_ctx is null",
                                "wave_capture_stop");
        }
    }
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: exit", "wave_capture_stop");
}
