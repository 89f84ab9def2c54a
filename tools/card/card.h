// The front end's view of the sound card: on the host, the simulated card's
// control API (card_sim.cpp); with a real tinyalsa, nothing (card_none.cpp):
// the library then drives the real card and only its log is shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace card {

// One control write, in call order.
struct CtlWrite {
    int card = 0;
    std::string control;
    unsigned index = 0;
    int old_value = 0;
    int new_value = 0;
    int result = 0;
};

// One stream opened since the reset, with its configuration.
struct Stream {
    int card = 0;
    unsigned device = 0;
    bool capture = false;
    unsigned channels = 0;
    unsigned rate = 0;
    unsigned period_size = 0;
    unsigned period_count = 0;
    int format = 0;  // tinyalsa pcm_format
    bool ready = false;
    bool started = false;
    bool closed = false;
    unsigned writes = 0;
    unsigned reads = 0;
    uint64_t bytes_written = 0;
    uint64_t bytes_read = 0;
};

// A control of the card as tinyalsa lists it.
struct Control {
    std::string name;
    bool enumerated = false;
    unsigned num_values = 0;
    std::vector<std::string> items;  // enumerated only
};

// True when the simulated card is linked: every other call below then works.
bool simulated();

// Back to the default card; `speed` 0 is instant mode, else paced streams
// at `speed` times real time.
void reset(double speed);
// Instant mode on the card's virtual clock: streams move only as far as the
// card's clock, which only advance() moves.
void use_virtual_clock();
// Until every open stream that carries host data waits on the card's clock
// (nothing moves until the clock does) and at least `min_waiting` do: the
// number waiting, or -1 at the timeout.
int wait_settled(unsigned min_waiting, int timeout_ms);
// The card's clock, in frames at kOutputRate, and a wait until it reaches
// `frame` (paced: as real time passes).
uint64_t clock();
bool wait_clock(uint64_t frame, int timeout_ms);
// Fault injection. Return 0 or a negative errno.
int set_device_present(unsigned device, bool capture, bool present);
int remove_control(const std::string &name);
int refuse_writes(const std::string &name);
// What capture streams of `device` deliver: what the card's routes carry
// (the default), silence, a tone or a WAV file's samples.
int source_routed(unsigned device);
int source_silence(unsigned device);
int source_tone(unsigned device, double frequency_hz, double amplitude);
// Any PCM WAV file (8 to 32 bits, or floats), at its own rate: a stream of
// another rate gets it converted. 0, or a negative errno with `error`
// saying why in words.
int source_wav(unsigned device, const std::string &path, std::string *error);

// The card's signal model: its microphones (each playing a test signal) and
// its outputs (each recording, mono at kOutputRate, what reached it).
enum Mic { kDmic0, kDmic1, kDmic2, kDmic3, kDmic4, kDmic5, kDmic6, kDmic7, kHeadsetMic, kMicCount };
enum Output { kTopSpeaker, kBottomSpeaker, kHeadphoneLeft, kHeadphoneRight, kReceiver, kOutputCount };
constexpr unsigned kOutputRate = 48000;
// "DMIC1", "headset mic"; "top speaker", "receiver".
std::string mic_name(int mic);
std::string output_name(int output);
// The tone the card gives the microphone by default (its test signal);
// false without a simulated card.
bool mic_default_tone(int mic, double *frequency_hz, double *amplitude);
// A sine of `amplitude` (full scale 1) on the microphone. 0 or a negative errno.
int mic_tone(int mic, double frequency_hz, double amplitude);
// Every microphone's noise floor, RMS in dBFS; -inf: none.
int mic_noise(double rms_dbfs);
// The speaker path's response: gains in dB at rising frequencies; none: flat.
int speaker_response(const std::vector<std::pair<double, double>> &hz_db);
// The handset in its test fixture (simcard.h): its file, a defect
// (NAME[:PART[,PART]][=AMOUNT]) over it, the unit's spread. 0, or a
// negative errno with `why` saying why in words (an unknown defect: and
// where they are listed).
int load_fixture(const std::string &path, std::string *why);
int apply_defect(const std::string &given, std::string *why);
int set_unit_seed(uint64_t seed);
// The defects the card knows, with their default parts and amounts ("" for
// none).
struct Defect {
    std::string name, parts, parameter, amount, what;
};
std::vector<Defect> defects();
// Frames the output recorded so far, and a copy of those from `from` on.
// The card holds the most recent frames only (its output window): the copy
// starts at the later of `from` and the oldest frame it still holds.
size_t output_frames(int output);
std::vector<int16_t> output_data(int output, size_t from);
// Moves the card's own clock (the loopback's time) by `frames` at
// kOutputRate; in paced mode it also follows real time.
void advance(unsigned frames);

// A control's current (first) value: an item index for enumerations.
bool control_value(const std::string &name, int *value);
// Writes a control through tinyalsa's mixer as a client of the card would:
// an item name, or a number for every value. 0 or a negative errno.
int set_control(const std::string &name, const std::string &value);

size_t journal_size();
bool journal_get(size_t i, CtlWrite *out);
// Streams are numbered in open order; the card holds the records from
// stream_first() on (some after it may be dropped too: stream_get fails).
size_t stream_count();
size_t stream_first();
bool stream_get(size_t i, Stream *out);
// Successful pcm_write (capture: pcm_read) calls on card 0, `device`, over
// every stream since the reset, including streams whose records are gone.
unsigned long long transfers(unsigned device, bool capture);
// Everything playback stream `i` received, or capture stream `i` delivered
// (up to the card's retain limit).
std::vector<uint8_t> stream_data(size_t i);
unsigned open_pcms();

// Bounded waits; true when the event came. Counts are cumulative since the
// reset over all streams of (card 0, device).
bool wait_writes(unsigned device, unsigned n, int timeout_ms);
bool wait_reads(unsigned device, unsigned n, int timeout_ms);
bool wait_streams(size_t n, int timeout_ms);
bool wait_closed(size_t i, int timeout_ms);
bool wait_idle(int timeout_ms);

// The name tinyalsa's mixer gives card 0; "" when it cannot be opened.
std::string card_name();

// Reads the controls of every present card through tinyalsa's mixer API
// (after the faults are set, before the commands run).
void scan_controls();
const Control *control(int card, const std::string &name);
const Control *control_at(int card, unsigned index);

}  // namespace card
