/*
 * Turns the simulated card's records into values that tests can compare: stream records, the bytes
 * played, control writes and the error texts of failed opens. The settings and threshold checks
 * share all_equal(), which reports every differing field at once. Expected thresholds and open
 * errors depend on the simulated tinyalsa era, so the era must be set before they are asked for.
 */
#include "sim_records.h"

#include <cstring>

namespace sim {

simcard_stream stream(size_t i) {
    simcard_stream s{};
    // A missing stream fails the test without ending it, and the caller still gets a record to
    // read.
    EXPECT_EQ(0, simcard_stream_get(i, &s)) << "no stream " << i;
    return s;
}

std::vector<uint8_t> stream_bytes(size_t i) {
    return stream_bytes(i, static_cast<size_t>(stream(i).bytes_written));
}

std::vector<uint8_t> stream_bytes(size_t i, size_t max) {
    std::vector<uint8_t> out(max);
    // Shrinks the buffer to the count the card reports, so asking for more than was written leaves
    // no padding.
    out.resize(simcard_stream_data(i, 0, out.data(), out.size()));
    return out;
}

std::vector<simcard_ctl_write> journal() {
    std::vector<simcard_ctl_write> out(simcard_journal_size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(0, simcard_journal_get(i, &out[i]));
    return out;
}

std::string open_error(unsigned int device, unsigned int flags, const StreamSettings &settings) {
    pcm_config config{};
    config.channels = settings.channels;
    config.rate = settings.rate;
    config.period_size = settings.period_size;
    config.period_count = settings.period_count;
    config.format = settings.format;
    pcm *probe = pcm_open(0, device, flags, &config);
    // Copied into a string before the close below, because the error text belongs to the handle.
    std::string text = pcm_get_error(probe);
    pcm_close(probe);
    return text;
}

namespace {

// Wide signed values let unsigned settings, the format enum and computed thresholds share one
// comparison.
struct Field {
    const char *name;
    long long got;
    long long want;
};

::testing::AssertionResult all_equal(const std::vector<Field> &fields) {
    bool same = true;
    std::string differences;
    for (const Field &f : fields) {
        if (f.got == f.want) continue;
        same = false;
        differences += std::string(" ") + f.name + " is " + std::to_string(f.got) +
                       ", expected " + std::to_string(f.want) + ";";
    }
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pcm_config:" << differences;
}

}  // namespace

::testing::AssertionResult has_settings(const simcard_pcm_config &got, const StreamSettings &want) {
    return all_equal({{"channels", got.channels, want.channels},
                      {"rate", got.rate, want.rate},
                      {"period_size", got.period_size, want.period_size},
                      {"period_count", got.period_count, want.period_count},
                      {"format", got.format, want.format}});
}

::testing::AssertionResult has_default_thresholds(const simcard_stream &s) {
    // What both eras make of thresholds of 0: playback starts at half the
    // buffer and stops when it runs empty, capture starts at once and stops
    // ten buffers late; the legacy avail_min is one frame, 2.0's a period.
    const simcard_pcm_config &got = s.config;
    const bool capture = (s.flags & PCM_IN) != 0;
    // With 4 periods of 1024 frames the buffer is 4096: playback should start at 2048 and stop at
    // 4096, capture start at 1 and stop at 40960.
    const long long buffer = static_cast<long long>(got.period_size) * got.period_count;
    const long long avail_min = simcard_get_era() == SIMCARD_ERA_LEGACY ? 1 : got.period_size;
    return all_equal({{"start_threshold", got.start_threshold, capture ? 1 : buffer / 2},
                      {"stop_threshold", got.stop_threshold, capture ? 10 * buffer : buffer},
                      {"silence_threshold", got.silence_threshold, 0},
                      {"silence_size", got.silence_size, 0},
                      {"avail_min", got.avail_min, avail_min}});
}

std::string open_node_error(unsigned int card, unsigned int device, bool capture, int error) {
    const std::string cause = std::string(": ") + std::strerror(error);
    if (simcard_get_era() == SIMCARD_ERA_2_0)
        return "cannot open device (" + std::to_string(device) + ") for card (" +
               std::to_string(card) + ")" + cause;
    return "cannot open device '/dev/snd/pcmC" + std::to_string(card) + "D" +
           std::to_string(device) + (capture ? "c" : "p") + "'" + cause;
}

}  // namespace sim
