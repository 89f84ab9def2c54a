// The simulated card's tinyalsa functions against the real tinyalsa: the same
// sequences of calls, each result written down in a trace. Over the card's
// tinyalsa functions, set to an era, each trace must be what that era's
// sources give (sim/model/era.h lists where the eras part). In a build over a real
// tinyalsa source tree, the same sequences also run through that tinyalsa
// (its libtinyalsa.so, loaded here) over the card's kernel interface, on the
// same card model, and must give the same trace: the two fronts cannot drift
// apart.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "simcard.h"
#include "common/pcm_config.h"
#include "support/sim_fixture.h"

namespace {

// The tinyalsa calls of the sequences, bound to one implementation. The
// prototypes are the legacy header's (const differs in 2.0, the calling
// convention does not); pcm_open alone is adapted to 2.0's wider
// pcm_config.
struct Tinyalsa {
// One list drives the member declarations, the binding in simulated() and the loading in real(),
// so a call added here reaches all three. pcm_open stays out because the wrapper below has that
// name and its pointer lives in open_.
#define AET_TINYALSA_CALLS(X)                                                                 \
    X(pcm_close) X(pcm_is_ready) X(pcm_get_error) X(pcm_start) X(pcm_write) X(pcm_read)        \
    X(pcm_get_buffer_size) X(pcm_frames_to_bytes) X(pcm_bytes_to_frames) X(pcm_format_to_bits) \
    X(pcm_params_get) X(pcm_params_free) X(pcm_params_get_min) X(pcm_params_get_max)           \
    X(mixer_open) X(mixer_close) X(mixer_get_name) X(mixer_get_num_ctls) X(mixer_get_ctl)      \
    X(mixer_get_ctl_by_name) X(mixer_ctl_get_name) X(mixer_ctl_get_type)                       \
    X(mixer_ctl_get_num_values) X(mixer_ctl_get_num_enums) X(mixer_ctl_get_enum_string)       \
    X(mixer_ctl_get_value) X(mixer_ctl_set_value) X(mixer_ctl_set_enum_by_string)             \
    X(mixer_ctl_get_range_min) X(mixer_ctl_get_range_max)
// The leading :: takes the type from the global prototype, since inside the struct the plain name
// is the member being declared.
#define AET_DECLARE(name) decltype(&::name) name = nullptr;
    AET_TINYALSA_CALLS(AET_DECLARE)
#undef AET_DECLARE
    decltype(&::pcm_open) open_ = nullptr;
    // Stays false for the card's own functions, whichever era they are set to; real() alone turns
    // it on.
    bool wide_config = false;  // 2.0's pcm_config: unsigned long thresholds

    // With the legacy layout the caller's own struct goes through, so values the library adjusts
    // come back in it. A null config skips the conversion in either layout, which
    // open_without_config relies on.
    pcm *pcm_open(unsigned card, unsigned device, unsigned flags, pcm_config *c) const {
        if (!wide_config || !c) return open_(card, device, flags, c);
        struct Wide {
            unsigned channels, rate, period_size, period_count;
            pcm_format format;
            // Where unsigned long is wider than unsigned, these fields lie at other offsets than
            // in the legacy struct, so passing that struct unchanged would make 2.0 read wrong
            // thresholds. The field order has to match the library's.
            unsigned long start_threshold, stop_threshold, silence_threshold, silence_size,
                avail_min;
        } w{c->channels,        c->rate,           c->period_size,       c->period_count,
            c->format,          c->start_threshold, c->stop_threshold,    c->silence_threshold,
            c->silence_size,    static_cast<unsigned long>(c->avail_min)};
        // 2.0 takes the configuration const: nothing comes back.
        using Open = pcm *(*)(unsigned, unsigned, unsigned, const Wide *);
        // open_ carries the legacy prototype, so the pointer is cast back to the 2.0 signature
        // just for this call. The converted copy lives on the stack and ends with the call.
        return reinterpret_cast<Open>(open_)(card, device, flags, &w);
    }
};

// Binds the functions linked into the test itself. The era they imitate is state of the simulated
// card, set through simcard_set_era, so the same table serves both eras.
Tinyalsa simulated() {
    Tinyalsa t;
// The :: picks the linked function; t.name is the pointer member of the same name.
#define AET_BIND(name) t.name = &::name;
    AET_TINYALSA_CALLS(AET_BIND)
#undef AET_BIND
    t.open_ = &::pcm_open;
    // wide_config is left false: these functions are compiled against the same pcm_config as the
    // sequences and take it as it is.
    return t;
}

#ifdef AET_FIDELITY_TINYALSA
// The real tinyalsa of this build, loaded once for the process.
const Tinyalsa *real() {
    // A static local is initialized once, even with several threads, and a failed load is
    // remembered too. The library is never closed, because the pointers are used until the process
    // ends.
    static const Tinyalsa t = [] {
        Tinyalsa r;
        // RTLD_NOW makes an unresolved symbol fail here and not halfway through a sequence.
        // RTLD_LOCAL keeps the library's pcm_ and mixer_ names from being offered to libraries
        // loaded later, as the test has functions of the same names.
        void *lib = dlopen(AET_FIDELITY_TINYALSA, RTLD_NOW | RTLD_LOCAL);
        // Returns a table with all pointers null, which the check on open_ below turns into a null
        // result.
        if (!lib) return r;
// The macro name is used twice: as the member to fill and, turned into a string, as the symbol to
// look up. The cast takes its type from the member.
#define AET_LOAD(name) r.name = reinterpret_cast<decltype(r.name)>(dlsym(lib, #name));
        AET_TINYALSA_CALLS(AET_LOAD)
#undef AET_LOAD
        r.open_ = reinterpret_cast<decltype(r.open_)>(dlsym(lib, "pcm_open"));
        // The era string of the build decides the struct layout for pcm_open; any string other
        // than 2.0 means the legacy layout.
        r.wide_config = std::string(AET_FIDELITY_ERA) == "2.0";
        return r;
    }();
    // open_ is null if the library did not load or has no pcm_open. The test then stops with a
    // message that names the library.
    return t.open_ ? &t : nullptr;
}
#endif

using Trace = std::vector<std::string>;

// Takes int, unsigned and bool results alike, so a comparison is written as 0 or 1: note(t, "past
// the last", false) adds "past the last = 0".
void note(Trace &t, const std::string &call, long long value) {
    t.push_back(call + " = " + std::to_string(value));
}
// Text is put in quotes and a null pointer is written as bare NULL, so an empty error text and a
// missing string give different lines.
void note(Trace &t, const std::string &call, const char *text) {
    t.push_back(call + " = " + (text ? "\"" + std::string(text) + "\"" : std::string("NULL")));
}

// The state of a handle a caller can read back.
void note_handle(Trace &t, const Tinyalsa &a, pcm *p) {
    // Failed handles go through here as well, and the expected traces hold lines for them, so
    // these four calls have to work on a handle that is not ready.
    note(t, "pcm_is_ready", a.pcm_is_ready(p));
    note(t, "pcm_get_error", a.pcm_get_error(p));
    note(t, "pcm_get_buffer_size", a.pcm_get_buffer_size(p));
    // Shows which format the handle holds: 100 mono 16-bit frames are 100 * 2 = 200 bytes, and a
    // handle that kept no format gives 0.
    note(t, "pcm_frames_to_bytes(100)", a.pcm_frames_to_bytes(p, 100));
}

// A handle on (card, device), from a copy of `config` (legacy writes to it).
pcm *open_pcm(const Tinyalsa &a, unsigned card, unsigned device, unsigned flags,
              pcm_config config) {
    // Whatever the open writes to the configuration is lost with the copy. A sequence that needs
    // to see it uses open_noted.
    return a.pcm_open(card, device, flags, &config);
}

// Opens `config` on (card, device) and notes what the caller sees.
pcm *open_noted(Trace &t, const Tinyalsa &a, unsigned card, unsigned device, unsigned flags,
                pcm_config config) {
    // config is this function's own copy, so the open may change it without touching the caller's
    // constant, and the two notes below can still read the change.
    pcm *p = a.pcm_open(card, device, flags, &config);
    note_handle(t, a, p);
    // Read after the open on purpose. A period of 16 comes back as 32 from legacy, which raises it
    // to the device minimum, and stays 16 with 2.0.
    note(t, "config.period_size", config.period_size);
    note(t, "config.period_count", config.period_count);
    return p;
}

// Also used on handles whose open failed. Their close gives 0 in both eras, and it is still needed
// to release the handle.
void close_noted(Trace &t, const Tinyalsa &a, pcm *p) { note(t, "pcm_close", a.pcm_close(p)); }

// Four periods of 1024 frames make a 4096-frame buffer. A mono 16-bit period is 2048 bytes, the
// count most writes and reads below pass.
const pcm_config kMono = make_pcm_config(1, 48000, 1024, 4);

// run is a plain function pointer, so the lambdas in the table cannot capture anything and take
// all they need from their two arguments. The traces are compared line by line, so a note added,
// dropped or moved in run must be matched in both of them.
struct Sequence {
    const char *name;
    void (*run)(Trace &, const Tinyalsa &);
    Trace legacy;
    Trace v2_0;
};

// Lines both eras give alike.
Trace operator+(Trace a, const Trace &b) {
    // a is taken by value, so appending leaves the shared constants as they were.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The buffer is 4 * 1024 = 4096 frames. This and the other constants must stay above kSequences,
// whose entries are built from them: objects in one source file are initialized in the order they
// are defined.
const Trace kOpened4x1024Mono = {
    "pcm_is_ready = 1", "pcm_get_error = \"\"", "pcm_get_buffer_size = 4096",
    "pcm_frames_to_bytes(100) = 200", "config.period_size = 1024", "config.period_count = 4"};

// The byte count is a parameter because the eras differ after a failed open: legacy still knows
// the format and gives 200, 2.0 gives 0. The last two lines fit only sequences that open with 1024
// by 4, which a failed open leaves unchanged.
Trace not_ready(const std::string &error, unsigned frames_to_bytes) {
    return {"pcm_is_ready = 0", "pcm_get_error = \"" + error + "\"", "pcm_get_buffer_size = 0",
            "pcm_frames_to_bytes(100) = " + std::to_string(frames_to_bytes),
            "config.period_size = 1024", "config.period_count = 4"};
}

// These are the strerror texts of ENOENT and EBUSY, which both eras append to their own message.
const std::string kNoEntry = ": No such file or directory";
const std::string kBusy = ": Device or resource busy";

// An entry gives the name, the calls, the legacy trace and the 2.0 trace, in that order. An entry
// may set faults or remove devices and controls on the card without undoing it, so its calls must
// start from a fresh card.
const Sequence kSequences[] = {
    {"open_present_device",
     [](Trace &t, const Tinyalsa &a) {
         // The bytes_to_frames call that follows uses an odd count on purpose: 401 / 2 is 200
         // whole frames and the spare byte is dropped.
         pcm *p = open_noted(t, a, 0, 0, PCM_OUT, kMono);
         note(t, "pcm_bytes_to_frames(401)", a.pcm_bytes_to_frames(p, 401));
         close_noted(t, a, p);
     },
     kOpened4x1024Mono + Trace{"pcm_bytes_to_frames(401) = 200", "pcm_close = 0"},
     kOpened4x1024Mono + Trace{"pcm_bytes_to_frames(401) = 200", "pcm_close = 0"}},
    {"open_missing_device",
     [](Trace &t, const Tinyalsa &a) { close_noted(t, a, open_noted(t, a, 0, 1, PCM_OUT, kMono)); },
     not_ready("cannot open device '/dev/snd/pcmC0D1p'" + kNoEntry, 200) + Trace{"pcm_close = 0"},
     not_ready("cannot open device (1) for card (0)" + kNoEntry, 0) + Trace{"pcm_close = 0"}},
    {"open_missing_card",
     [](Trace &t, const Tinyalsa &a) { close_noted(t, a, open_noted(t, a, 1, 0, PCM_IN, kMono)); },
     not_ready("cannot open device '/dev/snd/pcmC1D0c'" + kNoEntry, 200) + Trace{"pcm_close = 0"},
     not_ready("cannot open device (0) for card (1)" + kNoEntry, 0) + Trace{"pcm_close = 0"}},
    {"open_absent_device",
     [](Trace &t, const Tinyalsa &a) {
         // Device 40 opens for playback in start_hostless_twice, so it is this call that makes the
         // open below fail.
         simcard_set_pcm_present(0, 40, 0, 0);
         close_noted(t, a, open_noted(t, a, 0, 40, PCM_OUT, kMono));
     },
     not_ready("cannot open device '/dev/snd/pcmC0D40p'" + kNoEntry, 200) + Trace{"pcm_close = 0"},
     not_ready("cannot open device (40) for card (0)" + kNoEntry, 0) + Trace{"pcm_close = 0"}},
    {"open_busy_device_then_a_missing_one",
     [](Trace &t, const Tinyalsa &a) {
         // Holds the playback side of device 0, so that the second open gets EBUSY. It has to stay
         // open until the second result is noted.
         pcm *first = open_pcm(a, 0, 0, PCM_OUT, kMono);
         pcm *second = open_noted(t, a, 0, 0, PCM_OUT, kMono);
         // Fails with ENOENT, a different error from the second handle's. In 2.0 this replaces the
         // text the second handle reports, while in legacy the second keeps its own. The open must
         // therefore come between the two readings of that text.
         pcm *third = open_pcm(a, 0, 30, PCM_IN, kMono);
         // 2.0's failed handles share one error text.
         note(t, "pcm_get_error(second)", a.pcm_get_error(second));
         // Two of the three handles never became ready, yet all three closes must give 0.
         close_noted(t, a, third);
         close_noted(t, a, second);
         close_noted(t, a, first);
     },
     not_ready("cannot open device '/dev/snd/pcmC0D0p'" + kBusy, 200) +
         Trace{"pcm_get_error(second) = \"cannot open device '/dev/snd/pcmC0D0p'" + kBusy + "\"",
               "pcm_close = 0", "pcm_close = 0", "pcm_close = 0"},
     not_ready("cannot open device (0) for card (0)" + kBusy, 0) +
         Trace{"pcm_get_error(second) = \"cannot open device (30) for card (0)" + kNoEntry + "\"",
               "pcm_close = 0", "pcm_close = 0", "pcm_close = 0"}},
    {"open_without_config",
     [](Trace &t, const Tinyalsa &a) {
         // Legacy returns a handle that is not ready and has no error text. 2.0 falls back to its
         // own defaults: a 4096-frame buffer and 400 bytes for 100 frames, thus 4 bytes a frame.
         pcm *p = a.pcm_open(0, 0, PCM_OUT, nullptr);
         note_handle(t, a, p);
         close_noted(t, a, p);
     },
     {"pcm_is_ready = 0", "pcm_get_error = \"\"", "pcm_get_buffer_size = 0",
      "pcm_frames_to_bytes(100) = 0", "pcm_close = 0"},
     {"pcm_is_ready = 1", "pcm_get_error = \"\"", "pcm_get_buffer_size = 4096",
      "pcm_frames_to_bytes(100) = 400", "pcm_close = 0"}},
    {"period_below_the_device_minimum",
     [](Trace &t, const Tinyalsa &a) {
         // The device minimum is 32 frames. Legacy raises the period to it, for a buffer of 32 * 2
         // = 64, while 2.0 keeps the 16 asked for and reports 16 * 2 = 32.
         close_noted(t, a, open_noted(t, a, 0, 0, PCM_OUT, make_pcm_config(1, 48000, 16, 2)));
     },
     {"pcm_is_ready = 1", "pcm_get_error = \"\"", "pcm_get_buffer_size = 64",
      "pcm_frames_to_bytes(100) = 200", "config.period_size = 32", "config.period_count = 2",
      "pcm_close = 0"},
     {"pcm_is_ready = 1", "pcm_get_error = \"\"", "pcm_get_buffer_size = 32",
      "pcm_frames_to_bytes(100) = 200", "config.period_size = 16", "config.period_count = 2",
      "pcm_close = 0"}},
    {"unsupported_configs",
     [](Trace &t, const Tinyalsa &a) {
         // Each entry breaks one limit and keeps the others: 9 channels where 8 is the most,
         // 384000 Hz over 192000, 17 periods over 16, and a period of 9000 over 8192. The limits
         // are those noted in params_of_present_and_missing_devices.
         const pcm_config bad[] = {make_pcm_config(9, 48000, 1024, 4),
                                   make_pcm_config(1, 384000, 1024, 4),
                                   make_pcm_config(1, 48000, 1024, 17),
                                   make_pcm_config(1, 48000, 9000, 4)};
         // One line per configuration, which is why the expected traces repeat a line four times.
         // Adding a configuration means raising that count in both.
         for (const pcm_config &c : bad) {
             pcm *p = open_pcm(a, 0, 0, PCM_OUT, c);
             note(t, "pcm_get_error", a.pcm_get_error(p));
             a.pcm_close(p);
         }
     },
     Trace(4, "pcm_get_error = \"cannot set hw params: Invalid argument\""),
     Trace(4, "pcm_get_error = \"cannot set hw params: Invalid argument\"")},
    {"start_playback_without_data",
     [](Trace &t, const Tinyalsa &a) {
         pcm *p = open_pcm(a, 0, 0, PCM_OUT, kMono);
         // Nothing has been written, so playback has no data to start with and both eras report
         // EPIPE.
         note(t, "pcm_start", a.pcm_start(p));
         note(t, "pcm_get_error", a.pcm_get_error(p));
         a.pcm_close(p);
     },
     {"pcm_start = -1", "pcm_get_error = \"cannot start channel: Broken pipe\""},
     {"pcm_start = -1", "pcm_get_error = \"cannot start channel: Broken pipe\""}},
    {"start_hostless_twice",
     [](Trace &t, const Tinyalsa &a) {
         // Device 40 starts without any data written, unlike device 0 in the sequence above.
         pcm *p = open_pcm(a, 0, 40, PCM_OUT, kMono);
         note(t, "pcm_start", a.pcm_start(p));
         // The stream is already running here. Legacy passes the second start on and fails with
         // EBADFD; 2.0 gives 0 and leaves the error text empty.
         note(t, "pcm_start", a.pcm_start(p));
         note(t, "pcm_get_error", a.pcm_get_error(p));
         a.pcm_close(p);
     },
     {"pcm_start = 0", "pcm_start = -1",
      "pcm_get_error = \"cannot start channel: File descriptor in bad state\""},
     {"pcm_start = 0", "pcm_start = 0", "pcm_get_error = \"\""}},
    {"start_after_a_period_and_after_half_the_buffer",
     [](Trace &t, const Tinyalsa &a) {
         pcm *p = open_pcm(a, 0, 0, PCM_OUT, kMono);
         std::vector<int16_t> period(1024);
         // One period, 1024 of 4096 frames, does not start the stream by itself, so the explicit
         // start that follows succeeds in both eras.
         note(t, "pcm_write", a.pcm_write(p, period.data(), 2048));
         note(t, "pcm_start", a.pcm_start(p));
         // The device must be released before it is opened again, or the second open would find it
         // busy.
         a.pcm_close(p);
         p = open_pcm(a, 0, 0, PCM_OUT, kMono);
         note(t, "pcm_write", a.pcm_write(p, period.data(), 2048));
         // The second period brings the buffer to 2048 of 4096 frames, the half at which writing
         // starts the stream. The explicit start then meets a running stream: legacy gives -1, 2.0
         // gives 0.
         note(t, "pcm_write", a.pcm_write(p, period.data(), 2048));
         note(t, "pcm_start", a.pcm_start(p));
         a.pcm_close(p);
     },
     {"pcm_write = 0", "pcm_start = 0", "pcm_write = 0", "pcm_write = 0", "pcm_start = -1"},
     {"pcm_write = 0", "pcm_start = 0", "pcm_write = 0", "pcm_write = 0", "pcm_start = 0"}},
    {"write_and_read_counts",
     [](Trace &t, const Tinyalsa &a) {
         pcm_config stereo = make_pcm_config(2, 48000, 1024, 4);
         pcm *out = a.pcm_open(0, 0, PCM_OUT, &stereo);
         pcm *in = a.pcm_open(0, 0, PCM_IN, &stereo);
         // A stereo 16-bit frame is 4 bytes, so this is the whole 4096-frame buffer plus 3 bytes
         // that do not make a frame.
         std::vector<uint8_t> bytes(4096 * 4 + 3);
         // 16387 / 4 is 4096 whole frames. The call reports success although the last 3 bytes are
         // dropped, which shows in the count of 16384 bytes written.
         note(t, "pcm_write(16387)", a.pcm_write(out, bytes.data(), 4096 * 4 + 3));
         // Less than one frame: the result is 0 and the byte count does not grow.
         note(t, "pcm_write(3)", a.pcm_write(out, bytes.data(), 3));
         note(t, "pcm_read(4096)", a.pcm_read(in, bytes.data(), 4096));
         // A transfer in the wrong direction gives -EINVAL in both eras and adds nothing to either
         // stream's counts.
         note(t, "pcm_read on playback", a.pcm_read(out, bytes.data(), 4096));
         note(t, "pcm_write on capture", a.pcm_write(in, bytes.data(), 4096));
         a.pcm_close(in);
         a.pcm_close(out);
         // The card still has the counts after the closes. Streams are numbered in the order they
         // were opened, playback first and capture second, so this needs a card on which no stream
         // was opened before.
         for (size_t i = 0; i < 2; ++i) {
             simcard_stream s{};
             simcard_stream_get(i, &s);
             note(t, "bytes_written", static_cast<long long>(s.bytes_written));
             note(t, "bytes_read", static_cast<long long>(s.bytes_read));
         }
     },
     {"pcm_write(16387) = 0", "pcm_write(3) = 0", "pcm_read(4096) = 0",
      "pcm_read on playback = -22", "pcm_write on capture = -22", "bytes_written = 16384",
      "bytes_read = 0", "bytes_written = 0", "bytes_read = 4096"},
     {"pcm_write(16387) = 0", "pcm_write(3) = 0", "pcm_read(4096) = 0",
      "pcm_read on playback = -22", "pcm_write on capture = -22", "bytes_written = 16384",
      "bytes_read = 0", "bytes_written = 0", "bytes_read = 4096"}},
    {"write_fault",
     [](Trace &t, const Tinyalsa &a) {
         // Lets one write through and fails those after it. It is set before the open, so the
         // handle meets it from its first write.
         simcard_fail_write_after(0, 0, 1);
         pcm *p = open_pcm(a, 0, 0, PCM_OUT, kMono);
         std::vector<int16_t> period(1024);
         // Three passes are needed: legacy words the first failure as stream data and the next as
         // initial data, because after a failed write it begins the stream anew. 2.0 uses one text
         // for both.
         for (int i = 0; i < 3; ++i) {
             note(t, "pcm_write", a.pcm_write(p, period.data(), 2048));
             note(t, "pcm_get_error", a.pcm_get_error(p));
         }
         a.pcm_close(p);
     },
     {"pcm_write = 0", "pcm_get_error = \"\"", "pcm_write = -1",
      "pcm_get_error = \"cannot write stream data: Input/output error\"", "pcm_write = -1",
      "pcm_get_error = \"cannot write initial data: Input/output error\""},
     {"pcm_write = 0", "pcm_get_error = \"\"", "pcm_write = -1",
      "pcm_get_error = \"cannot read/write stream data: Input/output error\"", "pcm_write = -1",
      "pcm_get_error = \"cannot read/write stream data: Input/output error\""}},
    {"read_fault",
     [](Trace &t, const Tinyalsa &a) {
         simcard_fail_read_after(0, 0, 1);
         pcm *p = open_pcm(a, 0, 0, PCM_IN, kMono);
         std::vector<int16_t> period(1024);
         // Two passes cover the good read and the failing one.
         for (int i = 0; i < 2; ++i) {
             note(t, "pcm_read", a.pcm_read(p, period.data(), 2048));
             note(t, "pcm_get_error", a.pcm_get_error(p));
         }
         a.pcm_close(p);
     },
     {"pcm_read = 0", "pcm_get_error = \"\"", "pcm_read = -1",
      "pcm_get_error = \"cannot read stream data: Input/output error\""},
     {"pcm_read = 0", "pcm_get_error = \"\"", "pcm_read = -1",
      "pcm_get_error = \"cannot read/write stream data: Input/output error\""}},
    {"start_fault",
     [](Trace &t, const Tinyalsa &a) {
         // Device 40 can start without data, so only the fault can make the start below fail.
         simcard_fail_pcm_start(0, 40, 0, 1);
         simcard_fail_pcm_start(0, 0, 1, 1);
         pcm *out = open_pcm(a, 0, 40, PCM_OUT, kMono);
         pcm *in = open_pcm(a, 0, 0, PCM_IN, kMono);
         std::vector<int16_t> period(1024);
         note(t, "pcm_start", a.pcm_start(out));
         note(t, "pcm_get_error", a.pcm_get_error(out));
         // The first read starts the capture stream, so the start fault surfaces here. Legacy
         // returns -5, which is -EIO, with the text of the start; 2.0 returns -1 with the text of
         // the transfer.
         note(t, "pcm_read", a.pcm_read(in, period.data(), 2048));
         note(t, "pcm_get_error", a.pcm_get_error(in));
         a.pcm_close(in);
         a.pcm_close(out);
     },
     {"pcm_start = -1", "pcm_get_error = \"cannot start channel: Input/output error\"",
      "pcm_read = -5", "pcm_get_error = \"cannot start channel: Input/output error\""},
     {"pcm_start = -1", "pcm_get_error = \"cannot start channel: Input/output error\"",
      "pcm_read = -1", "pcm_get_error = \"cannot read/write stream data: Input/output error\""}},
    {"underrun_with_and_without_restart",
     [](Trace &t, const Tinyalsa &a) {
         simcard_set_speed(20.0);
         // The buffer is 256 * 2 = 512 frames, or 1024 bytes, so one write of 1024 bytes fills it.
         pcm_config small = make_pcm_config(1, 48000, 256, 2);
         pcm *restart = a.pcm_open(0, 0, PCM_OUT, &small);
         pcm *clock = open_pcm(a, 0, 0, PCM_IN, kMono);
         // Playback on device 0 is taken by the first handle, so the handle without restart needs
         // another device.
         pcm *strict = a.pcm_open(0, 30, PCM_OUT | PCM_NORESTART, &small);
         std::vector<int16_t> frames(4096);
         note(t, "pcm_write", a.pcm_write(restart, frames.data(), 1024));
         note(t, "pcm_write", a.pcm_write(strict, frames.data(), 1024));
         // Capture paces the wait: 4096 frames outlast both 512-frame buffers.
         note(t, "pcm_read", a.pcm_read(clock, frames.data(), 8192));
         // Without PCM_NORESTART the write recovers from the underrun by itself and the caller
         // sees only success.
         note(t, "pcm_write after underrun", a.pcm_write(restart, frames.data(), 1024));
         // With the flag the underrun is reported to the caller: legacy gives -32, which is
         // -EPIPE, and 2.0 gives -1. Neither sets an error text.
         note(t, "pcm_write after underrun, PCM_NORESTART",
              a.pcm_write(strict, frames.data(), 1024));
         note(t, "pcm_get_error", a.pcm_get_error(strict));
         a.pcm_close(strict);
         a.pcm_close(clock);
         a.pcm_close(restart);
     },
     {"pcm_write = 0", "pcm_write = 0", "pcm_read = 0", "pcm_write after underrun = 0",
      "pcm_write after underrun, PCM_NORESTART = -32", "pcm_get_error = \"\""},
     {"pcm_write = 0", "pcm_write = 0", "pcm_read = 0", "pcm_write after underrun = 0",
      "pcm_write after underrun, PCM_NORESTART = -1", "pcm_get_error = \"\""}},
    {"params_of_present_and_missing_devices",
     [](Trace &t, const Tinyalsa &a) {
         pcm_params *p = a.pcm_params_get(0, 0, PCM_OUT);
         // The address differs from run to run, so only whether there is a result goes into the
         // trace.
         note(t, "pcm_params_get", p ? "params" : nullptr);
         const pcm_param asked[] = {PCM_PARAM_RATE, PCM_PARAM_CHANNELS, PCM_PARAM_SAMPLE_BITS,
                                    PCM_PARAM_PERIOD_SIZE, PCM_PARAM_PERIODS};
         // Five parameters with two lines each give the ten range lines, in the order of asked.
         for (pcm_param param : asked) {
             note(t, "min", a.pcm_params_get_min(p, param));
             note(t, "max", a.pcm_params_get_max(p, param));
         }
         a.pcm_params_free(p);
         note(t, "pcm_params_get(missing)", a.pcm_params_get(0, 1, PCM_OUT) ? "params" : nullptr);
     },
     {"pcm_params_get = \"params\"", "min = 8000", "max = 192000", "min = 1", "max = 8",
      "min = 16", "max = 32", "min = 32", "max = 8192", "min = 2", "max = 16",
      "pcm_params_get(missing) = NULL"},
     {"pcm_params_get = \"params\"", "min = 8000", "max = 192000", "min = 1", "max = 8",
      "min = 16", "max = 32", "min = 32", "max = 8192", "min = 2", "max = 16",
      "pcm_params_get(missing) = NULL"}},
    {"params_of_a_busy_device",
     [](Trace &t, const Tinyalsa &a) {
         pcm *p = open_pcm(a, 0, 0, PCM_OUT, kMono);
         // Legacy's call blocks until the device is closed, so it needs a thread of its own. With
         // a deferred launch, wait_for would never report ready and the call would run only in
         // get(). The lambda refers to a, which outlives it because get() comes before the return.
         auto asked = std::async(std::launch::async, [&a] {
             pcm_params *params = a.pcm_params_get(0, 0, PCM_OUT);
             a.pcm_params_free(params);
             return params != nullptr;
         });
         // Legacy's blocking open waits for the close; 2.0 answers at once.
         const bool answered =
             asked.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
         note(t, "answered while busy", answered);
         // The close must come before get(): legacy's call is waiting for it, and asking for the
         // result first would wait forever.
         a.pcm_close(p);
         note(t, "got params", asked.get());
     },
     {"answered while busy = 0", "got params = 1"},
     {"answered while busy = 1", "got params = 0"}},
    {"format_bits",
     [](Trace &t, const Tinyalsa &a) {
         // The eras part on S8 alone, which legacy counts as 16 bits. S24_LE fills a 32-bit word
         // and so gives 32, while the packed S24_3LE gives 24.
         for (pcm_format f : {PCM_FORMAT_S16_LE, PCM_FORMAT_S32_LE, PCM_FORMAT_S8,
                              PCM_FORMAT_S24_LE, PCM_FORMAT_S24_3LE})
             note(t, "pcm_format_to_bits", a.pcm_format_to_bits(f));
     },
     {"pcm_format_to_bits = 16", "pcm_format_to_bits = 32", "pcm_format_to_bits = 16",
      "pcm_format_to_bits = 32", "pcm_format_to_bits = 24"},
     {"pcm_format_to_bits = 16", "pcm_format_to_bits = 32", "pcm_format_to_bits = 8",
      "pcm_format_to_bits = 32", "pcm_format_to_bits = 24"}},
    {"mixer_lookup_by_name_and_index",
     [](Trace &t, const Tinyalsa &a) {
         mixer *m = a.mixer_open(0);
         note(t, "mixer_get_name", a.mixer_get_name(m));
         // Later lines are written relative to this count, so the traces do not depend on how many
         // controls the card has.
         const unsigned count = a.mixer_get_num_ctls(m);
         mixer_ctl *first = a.mixer_get_ctl(m, 0);
         note(t, "mixer_ctl_get_name(0)", a.mixer_ctl_get_name(first));
         // Compares pointers: a lookup by name must give the same control object as the lookup by
         // index, not an equal copy.
         note(t, "by name is the same",
              a.mixer_get_ctl_by_name(m, "RX_RX0 Digital Volume") == first);
         mixer_ctl *last = a.mixer_get_ctl(m, count - 1);
         note(t, "last by its name",
              a.mixer_get_ctl_by_name(m, a.mixer_ctl_get_name(last)) == last);
         // Indexes run from 0 to count - 1, so count itself is the first that must give null.
         note(t, "past the last", a.mixer_get_ctl(m, count) != nullptr);
         note(t, "unknown name", a.mixer_get_ctl_by_name(m, "No Such Control") != nullptr);
         mixer_ctl *dec = a.mixer_get_ctl_by_name(m, "TX_DEC0 Volume");
         note(t, "type", a.mixer_ctl_get_type(dec));
         note(t, "values", a.mixer_ctl_get_num_values(dec));
         a.mixer_close(m);
         note(t, "mixer_open(1)", a.mixer_open(1) != nullptr);
         // The first mixer is already closed. The removal is seen by the mixer opened next, which
         // has one control fewer.
         simcard_remove_control(0, "RX_RX0 Digital Volume");
         m = a.mixer_open(0);
         // Both counts are unsigned. Widening to long long first gives -1 where an unsigned
         // subtraction would wrap to a huge number.
         note(t, "controls after a removal",
              static_cast<long long>(a.mixer_get_num_ctls(m)) - count);
         note(t, "removed by name",
              a.mixer_get_ctl_by_name(m, "RX_RX0 Digital Volume") != nullptr);
         a.mixer_close(m);
     },
     {"mixer_get_name = \"kona-mtp-snd-card\"", "mixer_ctl_get_name(0) = \"RX_RX0 Digital Volume\"",
      "by name is the same = 1", "last by its name = 1", "past the last = 0", "unknown name = 0",
      "type = 1", "values = 2", "mixer_open(1) = 0", "controls after a removal = -1",
      "removed by name = 0"},
     {"mixer_get_name = \"kona-mtp-snd-card\"", "mixer_ctl_get_name(0) = \"RX_RX0 Digital Volume\"",
      "by name is the same = 1", "last by its name = 1", "past the last = 0", "unknown name = 0",
      "type = 1", "values = 2", "mixer_open(1) = 0", "controls after a removal = -1",
      "removed by name = 0"}},
    {"control_removed_while_a_mixer_is_open",
     [](Trace &t, const Tinyalsa &a) {
         mixer *m = a.mixer_open(0);
         const unsigned count = a.mixer_get_num_ctls(m);
         // Both controls must be looked up before the removal, as the rest of the sequence tests
         // pointers a caller already holds.
         mixer_ctl *mux = a.mixer_get_ctl_by_name(m, "TX DMIC MUX0");
         mixer_ctl *volume = a.mixer_get_ctl_by_name(m, "TX_DEC0 Volume");
         simcard_remove_control(0, "TX DMIC MUX0");
         // The open mixer keeps what it read at open.
         note(t, "controls", static_cast<long long>(a.mixer_get_num_ctls(m)) - count);
         note(t, "name", a.mixer_ctl_get_name(mux));
         note(t, "same by name", a.mixer_get_ctl_by_name(m, "TX DMIC MUX0") == mux);
         // This is the first request for an item name, and it comes after the removal. Legacy has
         // the names already and answers DMIC1; 2.0 fetches them only when asked and gives NULL.
         note(t, "enum 2", a.mixer_ctl_get_enum_string(mux, 2));
         // errno keeps its old value when a call does not set it, so it is cleared before each of
         // the three failing calls to tie the noted value to that call. The 2 in the traces is
         // ENOENT.
         errno = 0;
         note(t, "get the removed", a.mixer_ctl_get_value(mux, 0));
         note(t, "errno", errno);
         errno = 0;
         note(t, "set the removed", a.mixer_ctl_set_value(mux, 0, 1));
         note(t, "errno", errno);
         errno = 0;
         // Legacy finds the item among the names it holds and fails on the write with -1. 2.0
         // cannot fetch the names, so it finds no match and gives -22.
         note(t, "set the removed by string", a.mixer_ctl_set_enum_by_string(mux, "DMIC1"));
         note(t, "errno", errno);
         // The mixer itself still works: a control that was not removed takes a new value and
         // gives it back.
         note(t, "set another", a.mixer_ctl_set_value(volume, 0, 90));
         note(t, "its value", a.mixer_ctl_get_value(volume, 0));
         // Opened while the first mixer is still open, to show that the two differ: this one sees
         // the card after the removal.
         mixer *later = a.mixer_open(0);
         note(t, "controls of a later mixer", static_cast<long long>(a.mixer_get_num_ctls(later)) - count);
         note(t, "removed by name there", a.mixer_get_ctl_by_name(later, "TX DMIC MUX0") != nullptr);
         a.mixer_close(later);
         a.mixer_close(m);
     },
     {"controls = 0", "name = \"TX DMIC MUX0\"", "same by name = 1", "enum 2 = \"DMIC1\"",
      "get the removed = -1", "errno = 2", "set the removed = -1", "errno = 2",
      "set the removed by string = -1", "errno = 2", "set another = 0", "its value = 90",
      "controls of a later mixer = -1", "removed by name there = 0"},
     {"controls = 0", "name = \"TX DMIC MUX0\"", "same by name = 1", "enum 2 = NULL",
      "get the removed = -1", "errno = 2", "set the removed = -1", "errno = 2",
      "set the removed by string = -22", "errno = 2", "set another = 0", "its value = 90",
      "controls of a later mixer = -1", "removed by name there = 0"}},
    {"enum_by_string",
     [](Trace &t, const Tinyalsa &a) {
         mixer *m = a.mixer_open(0);
         mixer_ctl *mux = a.mixer_get_ctl_by_name(m, "TX DMIC MUX0");
         note(t, "mixer_ctl_get_num_enums", a.mixer_ctl_get_num_enums(mux));
         note(t, "enum 2", a.mixer_ctl_get_enum_string(mux, 2));
         // There are 21 items, numbered 0 to 20, so 21 is the first index past the end.
         note(t, "enum past the last", a.mixer_ctl_get_enum_string(mux, 21));
         note(t, "set DMIC1", a.mixer_ctl_set_enum_by_string(mux, "DMIC1"));
         note(t, "value", a.mixer_ctl_get_value(mux, 0));
         note(t, "set an unknown item", a.mixer_ctl_set_enum_by_string(mux, "DMIC9"));
         // A name that matches no item must leave the earlier choice, item 2, in place.
         note(t, "value", a.mixer_ctl_get_value(mux, 0));
         mixer_ctl *volume = a.mixer_get_ctl_by_name(m, "TX_DEC0 Volume");
         note(t, "by string on an integer", a.mixer_ctl_set_enum_by_string(volume, "One"));
         a.mixer_close(m);
     },
     {"mixer_ctl_get_num_enums = 21", "enum 2 = \"DMIC1\"", "enum past the last = NULL",
      "set DMIC1 = 0", "value = 2", "set an unknown item = -22", "value = 2",
      "by string on an integer = -22"},
     {"mixer_ctl_get_num_enums = 21", "enum 2 = \"DMIC1\"", "enum past the last = NULL",
      "set DMIC1 = 0", "value = 2", "set an unknown item = -22", "value = 2",
      "by string on an integer = -22"}},
    {"out_of_range_values",
     [](Trace &t, const Tinyalsa &a) {
         mixer *m = a.mixer_open(0);
         mixer_ctl *volume = a.mixer_get_ctl_by_name(m, "TX_DEC0 Volume");
         note(t, "range min", a.mixer_ctl_get_range_min(volume));
         note(t, "range max", a.mixer_ctl_get_range_max(volume));
         // One above the maximum of 124. The value is refused and not clamped, as the combined
         // reading further down confirms.
         note(t, "set 125", a.mixer_ctl_set_value(volume, 0, 125));
         note(t, "set -1", a.mixer_ctl_set_value(volume, 1, -1));
         // The control has values 0 and 1. A bad index gives -22, whereas a bad value gives -1.
         note(t, "set value 2 of 2", a.mixer_ctl_set_value(volume, 2, 50));
         note(t, "set 124", a.mixer_ctl_set_value(volume, 1, 124));
         // Packs both values into one line: 84 * 1000 + 124 = 84124. The 84 shows that the refused
         // 125 left value 0 alone, and the 124 that the maximum itself is accepted. The factor
         // 1000 keeps them apart, as neither exceeds 124.
         note(t, "values", a.mixer_ctl_get_value(volume, 0) * 1000 + a.mixer_ctl_get_value(volume, 1));
         mixer_ctl *mux = a.mixer_get_ctl_by_name(m, "TX DMIC MUX0");
         // Only integer controls have a range; an enum gives -22 in its place.
         note(t, "range of an enum", a.mixer_ctl_get_range_min(mux));
         note(t, "item 21 of 21", a.mixer_ctl_set_value(mux, 0, 21));
         mixer_ctl *sw = a.mixer_get_ctl_by_name(m, "Singlemic Test");
         // Unlike the integer and the enum, a switch does not refuse a value out of range: 5 is
         // accepted and reads back as 1.
         note(t, "switch set 5", a.mixer_ctl_set_value(sw, 0, 5));
         note(t, "switch value", a.mixer_ctl_get_value(sw, 0));
         a.mixer_close(m);
     },
     {"range min = 0", "range max = 124", "set 125 = -1", "set -1 = -1", "set value 2 of 2 = -22",
      "set 124 = 0", "values = 84124", "range of an enum = -22", "item 21 of 21 = -1",
      "switch set 5 = 0", "switch value = 1"},
     {"range min = 0", "range max = 124", "set 125 = -1", "set -1 = -1", "set value 2 of 2 = -22",
      "set 124 = 0", "values = 84124", "range of an enum = -22", "item 21 of 21 = -1",
      "switch set 5 = 0", "switch value = 1"}},
};

// Runs one test per entry of kSequences, on top of the card setup that SimTest provides.
class TinyalsaFidelity : public SimTest, public ::testing::WithParamInterface<Sequence> {
protected:
    void SetUp() override {
        // The base setup comes first, so that the era chosen below is applied to the card it
        // leaves. Without AET_FIDELITY_ERA the era stays as that setup left it.
        SimTest::SetUp();
#ifdef AET_FIDELITY_ERA
        simcard_set_era(std::string(AET_FIDELITY_ERA) == "2.0" ? SIMCARD_ERA_2_0
                                                                : SIMCARD_ERA_LEGACY);
#endif
    }
};

TEST_P(TinyalsaFidelity, TheCardsFunctionsGiveWhatTheEraGives) {
    const Sequence &s = GetParam();
    Trace simulated_trace;
    s.run(simulated_trace, simulated());
    // The era in force on the card picks the expected trace, so the same test body serves a build
    // of either era.
    EXPECT_EQ(simcard_get_era() == SIMCARD_ERA_LEGACY ? s.legacy : s.v2_0, simulated_trace);
#ifdef AET_FIDELITY_TINYALSA
    const Tinyalsa *tinyalsa = real();
    ASSERT_NE(nullptr, tinyalsa) << "cannot load " << AET_FIDELITY_TINYALSA;
    // Saved before the reset and put back after it, so that both runs are made under the same era.
    const simcard_era era = simcard_get_era();
    // The same sequence on a fresh card, through the real tinyalsa.
    simcard_reset();
    simcard_set_era(era);
    Trace real_trace;
    s.run(real_trace, *tinyalsa);
    // Compares against the trace just recorded and not the written one, so a mismatch here means
    // that the two fronts differ, even if the check above failed as well.
    EXPECT_EQ(simulated_trace, real_trace) << "the real " AET_FIDELITY_ERA " tinyalsa differs";
#endif
}

// The sequence name becomes the end of the test name, so it must be unique in the table and hold
// only letters, digits and underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Sequences, TinyalsaFidelity, ::testing::ValuesIn(kSequences),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
