// WAV capture service: records one (card, device) into a WAV file from a
// thread of its own; one capture in the whole process.
#include "wave/wav_capture.h"

#include <android/log.h>
#include <tinyalsa/asoundlib.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "audio_engineer_test.h"
#include "common/handles.h"
#include "common/pcm_config.h"
#include "wave/file_open.h"
#include "wave/wav_format.h"

namespace {

constexpr char kLogTag[] = "wave_capture";
constexpr unsigned int kPeriodFrames = 1024;
constexpr unsigned int kPeriodCount = 4;

// The one capture. Created by wave_capture_start, freed by wave_capture_stop
// after joining the thread, which only borrows it.
struct cap_ctx {
    FileHandle file;
    char path[PATH_MAX];  // for the log lines; a longer path cannot be opened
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

// Writes all of `data` with as few write calls as the kernel allows: one,
// unless it takes only part. At the file position, or, with an `offset`,
// from there on with pwrite, which leaves the position alone. The file's
// stdio stream buffers nothing; every write of the capture goes straight to
// the file, so that each one is a single request to the storage (on the
// handset a round trip to the file service) and its failure is known at
// once. On a failure errno is that of the call that failed.
bool write_all(int fd, const void *data, size_t count, off_t offset = -1) noexcept {
    const auto *bytes = static_cast<const char *>(data);
    while (count > 0) {
        const ssize_t done =
            offset < 0 ? write(fd, bytes, count) : pwrite(fd, bytes, count, offset);
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (done == 0) {
            errno = EIO;
            return false;
        }
        bytes += done;
        count -= static_cast<size_t>(done);
        if (offset >= 0) offset += done;
    }
    return true;
}

// Writes the 44-byte header: in place at byte 0, or at the file position
// where the file cannot be sought. Logs a failure.
bool write_header(cap_ctx *ctx, const wav_header &header, bool in_place) noexcept {
    uint8_t raw[kWavHeaderBytes];
    wav_header_encode(header, raw);
    if (write_all(fileno(ctx->file.get()), raw, sizeof raw, in_place ? 0 : -1)) return true;
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: Unable to write the header of '%s': %s",
                        "capture_samples_thread", ctx->path, std::strerror(errno));
    return false;
}

void *capture_samples_thread(void *arg) noexcept {
    auto *ctx = static_cast<cap_ctx *>(arg);

    pcm_config config = make_pcm_config(ctx->channels, ctx->rate, kPeriodFrames, kPeriodCount,
                                        static_cast<pcm_format>(ctx->format));

    PcmHandle stream(
        open_held_pcm(static_cast<unsigned int>(ctx->card), ctx->device, PCM_IN, &config));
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

    // The header goes first and is brought up to date after every buffer, so
    // that a recording cut off at any point (the process killed) is a valid
    // file up to its last buffer. Where the file can be sought (not on a
    // FIFO) the header is written in place and the samples from byte 44 on,
    // so that a failed header write leaves them where they belong and a
    // later one can still describe them.
    const int fd = fileno(ctx->file.get());
    const bool rewritable = lseek(fd, static_cast<off_t>(kWavHeaderBytes), SEEK_SET) >= 0;
    // Whether the header in the file describes all the data written.
    bool header_current = write_header(ctx, header, rewritable);
    uint32_t captured = 0;
    while (!ctx->stop.load()) {
        // Stop while the header's 32-bit sizes can still describe the data.
        if (size > kWavMaxDataBytes - captured) {
            __android_log_print(ANDROID_LOG_WARN, kLogTag, "%s: file size limit reached",
                                "capture_samples_thread");
            break;
        }
        if (pcm_read(stream.get(), buffer.get(), size) != 0) break;
        if (!write_all(fd, buffer.get(), size)) {
            const int error = errno;
            __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: Error capturing sample",
                                "capture_samples_thread");
            __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: Unable to write '%s': %s",
                                "capture_samples_thread", ctx->path, std::strerror(error));
            break;
        }
        captured += size;
        if (rewritable) {
            wav_header_set_data_size(&header, captured);
            header_current = write_header(ctx, header, true);
        }
    }

    buffer.reset();
    stream.reset();
    // Buffers are whole frames, so the header of the last buffer holds the
    // final sizes; only a failed header write needs one more.
    if (rewritable && !header_current) write_header(ctx, header, true);
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: exit", "capture_samples_thread");
    return nullptr;
}

// Creates the capture record and its thread. Caller holds cap_ctx_lock and
// has checked that no capture runs; a record that fails is freed, with its
// file, before the return.
int create_capture(const char *path, CreateAt where, int card, unsigned int device,
                   const wave_capture_config *config) noexcept {
    std::unique_ptr<cap_ctx> ctx(new (std::nothrow) cap_ctx{});
    if (!ctx) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: Failed to allocate memory",
                            "wave_capture_start");
        return -ENOMEM;
    }
    if (config == nullptr) return -EINVAL;
    if (path != nullptr) ctx->file.reset(create_for_writing(path, where));
    if (!ctx->file) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: Unable to create file '%s'\n",
                            "wave_capture_start", path ? path : "(null)");
        return -EINVAL;
    }
    std::snprintf(ctx->path, sizeof ctx->path, "%s", path);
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

int start_capture(const char *path, CreateAt where, int card, unsigned int device,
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
        ret = create_capture(path, where, card, device, config);
    }
    if (ret != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: error exit, ret %d",
                            "wave_capture_start", ret);
        return ret;
    }
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: exit", "wave_capture_start");
    return 0;
}

}  // namespace

int wave_capture_start(const char *path, int card, unsigned int device,
                       const struct wave_capture_config *config) noexcept {
    return start_capture(path, CreateAt::caller_path, card, device, config);
}

int wave_capture_start_own_file(const char *path, int card, unsigned int device,
                                const wave_capture_config &config) noexcept {
    return start_capture(path, CreateAt::library_path, card, device, &config);
}

void wave_capture_stop(int card, unsigned int device) noexcept {
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: card %d, device %d",
                        "wave_capture_stop", card, static_cast<int>(device));
    {
        Locked locked(&cap_ctx_lock);
        if (cap_ctx *ctx = this_cap_ctx) {
            ctx->stop.store(true);
            pthread_join(ctx->thread, nullptr);
            if (std::fclose(ctx->file.release()) != 0) {
                __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s: Unable to close '%s': %s",
                                    "wave_capture_stop", ctx->path, std::strerror(errno));
            }
            delete ctx;
            this_cap_ctx = nullptr;
        } else {
            __android_log_print(ANDROID_LOG_WARN, kLogTag, "%s: this_cap_ctx is null",
                                "wave_capture_stop");
        }
    }
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: exit", "wave_capture_stop");
}
