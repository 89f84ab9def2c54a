// The simulated card, through its control API and its tinyalsa mixer.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>

#include "card/card.h"
#include "kit/routes.h"
#include "kit/sound_file.h"
#include "simcard.h"

namespace card {
namespace {

// Filled once by scan_controls() on the main thread before any command runs,
// read-only afterwards (worker threads read it through the log hook).
// Reachable for the life of the process: never freed.
struct Controls {
    std::vector<Control> by_index[SIMCARD_MAX_CARDS];
    // The map holds positions in by_index rather than pointers, so they stay right when the vector
    // grows and moves its elements.
    std::map<std::string, size_t> by_name[SIMCARD_MAX_CARDS];
};
// Null until the first scan; control() and control_at() answer null until then.
Controls *g_controls = nullptr;

// Calls that take no card number act on this card. Journal entries and stream records carry their
// own number, and the control scan covers every card.
constexpr int kCard = 0;

// Guards the arrays in Controls, which a negative or too large card number would index out of
// bounds.
bool valid_card(int c) { return c >= 0 && c < SIMCARD_MAX_CARDS; }

}  // namespace

bool simulated() { return true; }

void reset(double speed) {
    simcard_reset();
    // A negative speed counts as instant mode too, like 0.
    if (speed > 0)
        simcard_set_speed(speed);
    else
        simcard_set_instant();
}

void use_virtual_clock() { simcard_set_virtual_clock(); }

int wait_settled(unsigned min_waiting, int timeout_ms) {
    const int n = simcard_wait_settled(min_waiting, timeout_ms);
    // Folds every negative code into the one failure value callers test for; 0 is still a success,
    // with no stream waiting.
    return n < 0 ? -1 : n;
}

uint64_t clock() { return simcard_clock(); }

// The card's C calls report success as 0, which the comparison turns into true here and in the
// other waits below.
bool wait_clock(uint64_t frame, int timeout_ms) { return simcard_wait_clock(frame, timeout_ms) == 0; }

// Presence is kept for each direction apart, so taking a device away completely needs two calls,
// as apply_card_faults() makes.
int set_device_present(unsigned device, bool capture, bool present) {
    return simcard_set_pcm_present(kCard, device, capture ? 1 : 0, present ? 1 : 0);
}

int remove_control(const std::string &name) { return simcard_remove_control(kCard, name.c_str()); }

int refuse_writes(const std::string &name) { return simcard_refuse_writes(kCard, name.c_str(), 1); }

int source_routed(unsigned device) { return simcard_source_routed(kCard, device); }

int source_silence(unsigned device) { return simcard_source_silence(kCard, device); }

int source_tone(unsigned device, double frequency_hz, double amplitude) {
    return simcard_source_tone(kCard, device, frequency_hz, amplitude);
}

// Reads the file first and only then asks the card to take its samples. A reading error brings its
// own words, while a refusal by the card is only a number, so its text is made here.
int source_wav(unsigned device, const std::string &path, std::string *error) {
    // libsamplerate converts by a factor from 1/256 to 256: a file's rate
    // must reach every stream rate from 8000 to 192000 Hz within that.
    const kit::SoundFileLimits limits{SIMCARD_MAX_SOURCE_SAMPLES, [](unsigned rate, std::string *why) {
                                          // The bounds work out to 750 and 2048000 Hz, both
                                          // included. A file at 44100 Hz passes; one at 500 Hz is
                                          // refused, because reaching 192000 Hz would need a
                                          // factor of 384.
                                          if (rate >= 192000 / 256 && rate <= 8000 * 256) return true;
                                          *why = "its rate, " + std::to_string(rate) +
                                                 " Hz, cannot be converted to the capture streams' (8000 to 192000 Hz)";
                                          return false;
                                      }};
    kit::SoundFile file;
    const int read = kit::read_sound_file(path, limits, &file, error);
    if (read != 0) return read;
    // The vector counts the samples of every channel, the card wants frames: 96000 samples in 2
    // channels are 48000 frames.
    const int rc = simcard_source_samples_at(kCard, device, file.samples.data(), file.samples.size() / file.channels,
                                             file.channels, file.rate);
    if (rc != 0) *error = "refused by the card (" + std::to_string(rc) + ")";
    return rc;
}

// The enum values go to the card as plain numbers, without translation. If either side is
// renumbered, the build must stop here, or a call would reach the wrong microphone.
static_assert(int{kMicCount} == SIMCARD_MIC_COUNT && int{kHeadsetMic} == SIMCARD_HEADSET_MIC &&
                  int{kDmic1} == SIMCARD_DMIC1,
              "microphones as the card numbers them");
static_assert(int{kOutputCount} == SIMCARD_OUTPUT_COUNT && int{kTopSpeaker} == SIMCARD_SPEAKER_TOP &&
                  int{kBottomSpeaker} == SIMCARD_SPEAKER_BOTTOM &&
                  int{kHeadphoneLeft} == SIMCARD_HEADPHONE_LEFT &&
                  int{kHeadphoneRight} == SIMCARD_HEADPHONE_RIGHT && int{kReceiver} == SIMCARD_RECEIVER,
              "outputs as the card numbers them");
// Activity::finish() writes kOutputRate into the WAV files and divides by it for the seconds, so a
// different rate on the card would make both wrong.
static_assert(kOutputRate == SIMCARD_OUTPUT_RATE, "the outputs' rate");

std::string mic_name(int mic) {
    const char *name = simcard_mic_name(mic);
    // A std::string must not be built from a null pointer, so a number without a name gives "".
    return name ? name : "";
}

std::string output_name(int output) {
    const char *name = simcard_output_name(output);
    return name ? name : "";
}

bool mic_default_tone(int mic, double *frequency_hz, double *amplitude) {
    return simcard_mic_default_tone(mic, frequency_hz, amplitude) == 0;
}

int mic_tone(int mic, double frequency_hz, double amplitude) {
    return simcard_mic_tone(kCard, mic, frequency_hz, amplitude);
}

int mic_noise(double rms_dbfs) { return simcard_mic_noise(kCard, rms_dbfs); }

int speaker_response(const std::vector<std::pair<double, double>> &hz_db) {
    // The card takes two parallel arrays: the pairs (100, -3) and (1000, 0) become hz 100, 1000
    // and db -3, 0. An empty list passes a size of 0.
    std::vector<double> hz, db;
    for (const auto &p : hz_db) {
        hz.push_back(p.first);
        db.push_back(p.second);
    }
    return simcard_speaker_response(kCard, hz.data(), db.data(), hz.size());
}

namespace {

// A fixture call's result, with the card's words for a refusal.
int fixture_call(const std::function<int(char *, size_t)> &call, std::string *why) {
    // The buffer starts empty, so a refusal without words gives an empty text. It is copied to
    // `why` only on failure; after a success `why` keeps what it held.
    char text[512] = "";
    const int rc = call(text, sizeof text);
    if (rc != 0) *why = text;
    return rc;
}

}  // namespace

int load_fixture(const std::string &path, std::string *why) {
    return fixture_call([&path](char *text, size_t size) { return simcard_load_fixture(kCard, path.c_str(), text, size); },
                        why);
}

int apply_defect(const std::string &given, std::string *why) {
    const int rc = fixture_call(
        [&given](char *text, size_t size) { return simcard_apply_defect(kCard, given.c_str(), text, size); }, why);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The hint depends on the card's exact wording; other refusals keep the card's text
    // alone.
    if (rc != 0 && why->rfind("unknown defect", 0) == 0) *why += "; aet list defects names them";
    return rc;
}

int set_unit_seed(uint64_t seed) { return simcard_set_unit_seed(kCard, seed); }

std::vector<Defect> defects() {
    std::vector<Defect> all;
    simcard_defect d{};
    // The list ends at the first index the card does not know, so no count is needed. The texts
    // are copied into strings before d is filled again.
    for (size_t i = 0; simcard_defect_get(i, &d) == 0; ++i) all.push_back({d.name, d.parts, d.parameter, d.amount, d.what});
    return all;
}

size_t output_frames(int output) { return simcard_output_frames(kCard, output); }

std::vector<int16_t> output_data(int output, size_t from) {
    // The card holds the latest frames only: what left its window is gone.
    // Up to what was recorded when the copy began: a paced card goes on
    // recording meanwhile, and its window may pass the frame the copy is at
    // (the copy then starts again from the oldest frame held).
    size_t end = simcard_output_frames(kCard, output);
    size_t at = std::max(from, simcard_output_first(kCard, output));
    std::vector<int16_t> data;
    int16_t chunk[16384];
    while (at < end) {
        // The last read is cut to what remains: 40000 frames come as 16384, 16384 and 7232.
        const size_t n = simcard_output_data(kCard, output, at, chunk,
                                             std::min(sizeof chunk / sizeof chunk[0], end - at));
        if (n == 0) {
            const size_t first = simcard_output_first(kCard, output);
            // Nothing came although frames were expected. If the oldest held frame is not past
            // `at`, the window is not the cause and trying again could loop forever, so the copy
            // ends with what it has.
            if (first <= at) break;
            // Keeping the earlier frames would leave a hole in the middle of the sound. Starting
            // over gives one unbroken run, which may begin later than `from`.
            data.clear();
            at = first;
            end = simcard_output_frames(kCard, output);
            continue;
        }
        data.insert(data.end(), chunk, chunk + n);
        at += n;
    }
    return data;
}

void advance(unsigned frames) { simcard_advance(frames); }

bool control_value(const std::string &name, int *value) {
    return simcard_ctl_value(kCard, name.c_str(), 0, value) == 0;
}

int set_control(const std::string &name, const std::string &value) {
    // The deleter closes the mixer on every return below; it is not called when the open failed
    // and the pointer is null.
    std::unique_ptr<mixer, void (*)(mixer *)> m(mixer_open(kCard), mixer_close);
    if (!m) return -ENODEV;
    mixer_ctl *ctl = mixer_get_ctl_by_name(m.get(), name.c_str());
    if (!ctl) return -ENOENT;
    int number = 0;
    // Numbers are tried first, so a text that reads as a number is written as a value and not
    // looked up as an item name.
    if (kit::widget_number(value.c_str(), &number)) {
        // The values are written one after another. If the second is refused, the first has
        // already changed and is not put back.
        for (unsigned i = 0; i < mixer_ctl_get_num_values(ctl); ++i)
            if (mixer_ctl_set_value(ctl, i, number) != 0) return -EINVAL;
        return 0;
    }
    return mixer_ctl_set_enum_by_string(ctl, value.c_str()) == 0 ? 0 : -EINVAL;
}

size_t journal_size() { return simcard_journal_size(); }

bool journal_get(size_t i, CtlWrite *out) {
    simcard_ctl_write w{};
    // On failure `out` is left as it was, so the caller must test the result before using it.
    if (simcard_journal_get(i, &w) != 0) return false;
    out->card = w.card;
    out->control.assign(w.control);
    out->index = w.index;
    out->old_value = w.old_value;
    out->new_value = w.new_value;
    out->result = w.result;
    return true;
}

size_t stream_count() { return simcard_stream_count(); }

size_t stream_first() { return simcard_stream_first(); }

unsigned long long transfers(unsigned device, bool capture) {
    return simcard_transfers(kCard, device, capture ? 1 : 0);
}

bool stream_get(size_t i, Stream *out) {
    simcard_stream s{};
    if (simcard_stream_get(i, &s) != 0) return false;
    out->card = s.card;
    out->device = s.device;
    // The direction is one bit of the flags the stream was opened with; without PCM_IN it counts
    // as playback.
    out->capture = (s.flags & PCM_IN) != 0;
    out->channels = s.config.channels;
    out->rate = s.config.rate;
    out->period_size = s.config.period_size;
    out->period_count = s.config.period_count;
    // Passed on unconverted, so the format numbers in activity.cpp must agree with tinyalsa's.
    out->format = s.config.format;
    out->ready = s.ready != 0;
    out->started = s.started != 0;
    out->closed = s.closed != 0;
    out->writes = s.writes;
    out->reads = s.reads;
    out->bytes_written = s.bytes_written;
    out->bytes_read = s.bytes_read;
    return true;
}

std::vector<uint8_t> stream_data(size_t i) {
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    for (;;) {
        // What has been collected so far is the next offset. With full chunks, 150000 bytes are
        // read at 0, 65536 and 131072, and a fourth call returns 0 and ends the loop.
        const size_t n = simcard_stream_data(i, data.size(), chunk, sizeof chunk);
        if (n == 0) break;
        data.insert(data.end(), chunk, chunk + n);
    }
    return data;
}

unsigned open_pcms() { return simcard_open_pcms(); }

bool wait_writes(unsigned device, unsigned n, int timeout_ms) {
    return simcard_wait_writes(kCard, device, n, timeout_ms) == 0;
}

bool wait_reads(unsigned device, unsigned n, int timeout_ms) {
    return simcard_wait_reads(kCard, device, n, timeout_ms) == 0;
}

bool wait_streams(size_t n, int timeout_ms) { return simcard_wait_streams(n, timeout_ms) == 0; }

bool wait_closed(size_t i, int timeout_ms) { return simcard_wait_closed(i, timeout_ms) == 0; }

bool wait_idle(int timeout_ms) { return simcard_wait_idle(timeout_ms) == 0; }

std::string card_name() {
    std::unique_ptr<mixer, void (*)(mixer *)> m(mixer_open(kCard), mixer_close);
    // Both a mixer that did not open and one without a name end up as "".
    const char *name = m ? mixer_get_name(m.get()) : nullptr;
    return name ? name : "";
}

void scan_controls() {
    // A later scan reuses the object but clears its lists, so pointers that control() or
    // control_at() gave out before it no longer hold.
    if (!g_controls) g_controls = new Controls;
    for (int c = 0; c < SIMCARD_MAX_CARDS; ++c) {
        g_controls->by_index[c].clear();
        g_controls->by_name[c].clear();
        std::unique_ptr<mixer, void (*)(mixer *)> m(mixer_open(static_cast<unsigned>(c)),
                                                    mixer_close);
        // A card that cannot be opened keeps empty lists, and lookups on it return null.
        if (!m) continue;
        const unsigned count = mixer_get_num_ctls(m.get());
        for (unsigned i = 0; i < count; ++i) {
            mixer_ctl *ctl = mixer_get_ctl(m.get(), i);
            if (!ctl) continue;
            Control info;
            const char *name = mixer_ctl_get_name(ctl);
            info.name = name ? name : "";
            info.num_values = mixer_ctl_get_num_values(ctl);
            info.enumerated = mixer_ctl_get_type(ctl) == MIXER_CTL_TYPE_ENUM;
            if (info.enumerated) {
                const unsigned items = mixer_ctl_get_num_enums(ctl);
                for (unsigned k = 0; k < items; ++k) {
                    const char *item = mixer_ctl_get_enum_string(ctl, k);
                    // A missing name still takes its place as "", because an item's position is
                    // the value that selects it; skipping it would shift the names after it.
                    info.items.emplace_back(item ? item : "");
                }
            }
            // Must come before the push_back: the size is then the position this control is about
            // to take, and its name has not been moved away. When two controls share a name,
            // emplace() keeps the first.
            g_controls->by_name[c].emplace(info.name, g_controls->by_index[c].size());
            g_controls->by_index[c].push_back(std::move(info));
        }
    }
}

const Control *control(int c, const std::string &name) {
    if (!g_controls || !valid_card(c)) return nullptr;
    const auto it = g_controls->by_name[c].find(name);
    // The pointer leads into the scanned table, so the caller must not free it.
    return it == g_controls->by_name[c].end() ? nullptr : &g_controls->by_index[c][it->second];
}

const Control *control_at(int c, unsigned index) {
    // The position counts the controls the scan stored, and one past the end gives null, so a
    // caller can step upwards from 0 until then.
    if (!g_controls || !valid_card(c) || index >= g_controls->by_index[c].size()) return nullptr;
    return &g_controls->by_index[c][index];
}

}  // namespace card
