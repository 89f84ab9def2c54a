// Capture worker and level meter: reads capture device 0 and keeps the peak
// sample magnitude in mMaxAmplitude for the front end to poll.
#include "engines/capture_worker.h"

#include <android/log.h>
#include <tinyalsa/asoundlib.h>

#include <algorithm>
#include <cstdlib>

#include "audio_engineer_test.h"
#include "common/card_lookup.h"
#include "common/handles.h"
#include "common/pcm_config.h"

namespace {

constexpr char kLogTag[] = "audio_engineer_test";
constexpr unsigned int kDevice = 0;

// Largest magnitude among the samples. The extremes are found first, by a
// branch-free min/max reduction the compiler vectorises; only then is the
// negative one turned into a magnitude, so -32768 cannot wrap. The buffer
// is walked as four slices at once so that four independent accumulator
// chains run side by side: one alone is bound by the latency of its own
// min/max rather than by the loads.
int16_t peak_magnitude(const int16_t *samples, size_t count) noexcept {
    const size_t slice = count / 4;
    const int16_t *a = samples;
    const int16_t *b = a + slice;
    const int16_t *c = b + slice;
    const int16_t *d = c + slice;
    int16_t ha = 0, hb = 0, hc = 0, hd = 0;
    int16_t la = 0, lb = 0, lc = 0, ld = 0;
    for (size_t i = 0; i < slice; ++i) {
        ha = std::max(ha, a[i]);
        la = std::min(la, a[i]);
        hb = std::max(hb, b[i]);
        lb = std::min(lb, b[i]);
        hc = std::max(hc, c[i]);
        lc = std::min(lc, c[i]);
        hd = std::max(hd, d[i]);
        ld = std::min(ld, d[i]);
    }
    for (size_t i = 4 * slice; i < count; ++i) {
        ha = std::max(ha, samples[i]);
        la = std::min(la, samples[i]);
    }
    const int16_t high = std::max(std::max(ha, hb), std::max(hc, hd));
    const int16_t low = std::min(std::min(la, lb), std::min(lc, ld));
    const int32_t magnitude = std::max<int32_t>(high, -static_cast<int32_t>(low));
    return static_cast<int16_t>(std::min<int32_t>(magnitude, INT16_MAX));
}

}  // namespace

std::atomic<bool> capture_running{false};
std::atomic<int16_t> mMaxAmplitude{0};
pthread_t threadCapture{};

void fold_max_amplitude(const int16_t *samples, size_t count) noexcept {
    const int16_t peak = peak_magnitude(samples, count);
    // One store per buffer at most. Compare-exchange rather than a plain
    // store: a getMaxAmplitude or another fold meanwhile is never undone.
    int16_t current = mMaxAmplitude.load();
    while (peak > current && !mMaxAmplitude.compare_exchange_weak(current, peak)) {
    }
}

void trackMaxAmplitude(const int16_t *buffer, int32_t count) noexcept {
    if (count < 1 || buffer == nullptr) return;
    fold_max_amplitude(buffer, static_cast<size_t>(count));
}

int32_t getMaxAmplitude(void) noexcept {
    const int16_t value = mMaxAmplitude.exchange(0);
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "max amplitude since last call: %d", value);
    return value;
}

void *capture_sample(void * /*arg*/) noexcept {
    const int card = find_card();
    if (card < 0) return nullptr;

    pcm_config config = make_pcm_config(2, 44100, 1024, 4);
    PcmHandle stream(pcm_open(static_cast<unsigned int>(card), kDevice, PCM_IN, &config));
    if (!pcm_is_ready(stream.get())) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "Unable to open PCM device (%s)\n",
                            pcm_get_error(stream.get()));
        return nullptr;
    }

    const unsigned int buffer_bytes =
        pcm_frames_to_bytes(stream.get(), pcm_get_buffer_size(stream.get()));
    MallocPtr<void> buffer(buffer_bytes > 0 ? std::malloc(buffer_bytes) : nullptr);
    if (!buffer) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "Unable to allocate %d bytes\n",
                            static_cast<int>(buffer_bytes));
        return nullptr;
    }

    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "Capturing sample: %u ch, %u hz, %u bit\n",
                        config.channels, config.rate, pcm_format_to_bits(config.format));

    while (capture_running.load()) {
        // A failed read ends the worker without a line of its own.
        if (pcm_read(stream.get(), buffer.get(), buffer_bytes) != 0) break;
        fold_max_amplitude(static_cast<const int16_t *>(buffer.get()), buffer_bytes / 2);
    }

    __android_log_print(ANDROID_LOG_WARN, kLogTag, "capture end!!!");
    buffer.reset();
    stream.reset();
    return nullptr;
}
