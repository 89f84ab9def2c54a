/*
 * simcard.h - control API of the simulated sound card.
 *
 * The simulated card exports the tinyalsa functions (see
 * <tinyalsa/asoundlib.h>) and, beside them, this API for tests and tools:
 * shape the card, inject faults, feed capture streams, and observe what the
 * code under test did. Product code never calls it.
 *
 * Model: eight card slots; after simcard_reset() slot 0 holds
 * "kona-mtp-snd-card" with its codec controls and PCM devices 0 (playback
 * and capture), 30 (playback), 31 (capture) and 40 (playback); slots 1-7 are
 * empty. All functions are thread-safe. Indices of streams are in open order
 * since the last reset (see "observation" for which records are held).
 * Waits end on an event or after `timeout_ms`; they return 0 when the event
 * came and -ETIMEDOUT (negative) otherwise.
 */
#ifndef SIMCARD_H
#define SIMCARD_H

#include <stddef.h>
#include <stdint.h>
#include <tinyalsa/asoundlib.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIMCARD_CARD_NAME "kona-mtp-snd-card"
#define SIMCARD_MAX_CARDS 8

/* ---- lifecycle and pacing ---------------------------------------------- */

/* Back to the default model: card 0 only, controls at their defaults, no
 * faults, default sources (capture device 0 routed, the others silent),
 * microphones at their default tones, a good unit in its test fixture
 * (see "the test fixture"), empty journal, stream list and output
 * recordings, card clock at 0, instant mode, the default retain limit,
 * budget, output window, journal limit and stream limit. Handles still
 * open are forgotten (and counted as leaked by nobody). */
void simcard_reset(void);

/* Instant mode (the default): reads and writes complete at once, however
 * far ahead of the card's clock a stream runs. Only the loopback to the
 * outputs follows the card's clock (simcard_advance). */
void simcard_set_instant(void);
/* Instant mode on a virtual clock: streams move only as far as the card's
 * clock, which only simcard_advance() moves (no real time passes for the
 * card). A stream's clock starts at its start (or first transfer) at the
 * card clock of that moment and gives rate / SIMCARD_OUTPUT_RATE stream
 * frames per card frame. A capture read blocks until the clock has produced
 * the frames it asks for; a playback write blocks while the buffer is full,
 * and goes in a period at a time as the clock makes room. A blocked
 * transfer ends when the clock moves far enough, or fails when its stream
 * goes away (reset, card change). The same calls over the same clock steps
 * move the same frames, so a run that moves the clock only once the card
 * is settled (simcard_wait_settled) is repeatable. Tests that call nothing
 * but the tinyalsa functions stay on simcard_set_instant(): on the virtual
 * clock a transfer waits for whoever moves the clock. The kernel-interface
 * front's blocking transfers and drains follow the same clock. Ends with
 * simcard_set_instant(), simcard_set_speed() or simcard_reset(). */
void simcard_set_virtual_clock(void);
/* 1 while the virtual clock is on. */
int simcard_virtual_clock(void);
/* Paced mode: streams consume and produce audio at their sample rate times
 * `speed` (1.0 = real time, 10.0 = ten times faster). A write blocks while
 * the stream's buffer is full and goes in a period at a time, the writer
 * waking once per period as avail_min wakes it in the kernel; a read blocks
 * until the whole request has been captured. */
void simcard_set_speed(double speed);
/* Until every open stream that carries host data (any device except the
 * hostless loopback front ends) has a thread blocked in a transfer (or a
 * drain) on the card's clock, and at least `min_waiting` streams do: then
 * nothing moves until the clock does. Streams that are not open (or, at the
 * kernel interface, not configured) yet do not count. Returns the number of
 * streams waiting on the clock, or -ETIMEDOUT. Meant for the virtual clock;
 * in paced mode a paced wait counts too. */
int simcard_wait_settled(unsigned int min_waiting, int timeout_ms);
/* The card's clock, in frames at SIMCARD_OUTPUT_RATE since the reset; in
 * paced mode brought up to the present first (it moves a period, 1024
 * frames, at a time). */
unsigned long long simcard_clock(void);
/* Until the card's clock reaches frame `frame`: in paced mode as real time
 * passes, otherwise only as simcard_advance() moves it. 0 or -ETIMEDOUT. */
int simcard_wait_clock(unsigned long long frame, int timeout_ms);

/* ---- tinyalsa era ----------------------------------------------------- */

/* The card's tinyalsa functions behave as one of the two real tinyalsa
 * eras: the legacy platform copy or tinyalsa 2.0. They differ in return
 * values, error texts, implicit starts and waits (each difference is listed
 * in sim/model/era.h). simcard_reset() sets the era the environment variable
 * SIMCARD_ERA names ("legacy" or "2.0"); when it is unset, legacy, or in a
 * build over a real tinyalsa source tree, the era of that tinyalsa. */
enum simcard_era {
    SIMCARD_ERA_LEGACY,
    SIMCARD_ERA_2_0
};
void simcard_set_era(enum simcard_era era);
enum simcard_era simcard_get_era(void);

/* ---- cards and devices ------------------------------------------------- */

/* Puts a card with the full default model, named `name`, in `slot`, or
 * removes the card when `name` is NULL. Returns 0 or -EINVAL. */
int simcard_set_card(int slot, const char *name);

/* Makes a PCM device absent (present = 0) or present again. `capture`
 * selects the direction. Returns 0, -ENODEV for an unknown card or device. */
int simcard_set_pcm_present(int card, unsigned int device, int capture,
                            int present);

/* Removes one control from the card's list (the later controls move up one
 * number). Returns 0 or -ENOENT.
 * Mixers share one table of the card's control descriptions (names, types,
 * ranges, items), taken at the first mixer_open after the list changed; the
 * values are the card's. A mixer open at the removal keeps the table it
 * opened with, as tinyalsa keeps the control info it read at open: its
 * handles and name pointers stay valid, its numbering stays, and a read or
 * write of the removed control fails (-1, errno ENOENT) as the kernel fails
 * one of an element it no longer has (a handle of a card that is gone or was
 * reset: ENODEV). In the 2.0 era an enumeration's item names are read at
 * their first use on a handle, as 2.0 does (legacy: at open): a handle that
 * had not read them gives NULL and -EINVAL then. Mixers opened later see the
 * shorter list. */
int simcard_remove_control(int card, const char *name);

/* While `refuse` is set, every write to the control fails as a write to a
 * read-only control does (-1, errno EPERM) and changes nothing. Returns 0 or
 * -ENOENT. */
int simcard_refuse_writes(int card, const char *name, int refuse);

/* ---- faults ------------------------------------------------------------ */

/* mixer_open(card) returns NULL (errno ENOENT) while `fail` is set. */
void simcard_fail_mixer_open(int card, int fail);
/* pcm_start on that device returns -1 while `fail` is set. */
void simcard_fail_pcm_start(int card, unsigned int device, int capture,
                            int fail);
/* After `n` more successful calls, every pcm_write (pcm_read) on that device
 * fails with -1 and error text "cannot write stream data: Input/output
 * error" ("cannot read stream data: ..."). n < 0 switches the fault off. */
void simcard_fail_write_after(int card, unsigned int device, int n);
void simcard_fail_read_after(int card, unsigned int device, int n);
/* pcm_params_get gives NULL for that device while `absent` is set. */
void simcard_set_params_absent(int card, unsigned int device, int capture,
                               int absent);
/* mmap of that PCM node's status and control pages fails with ENXIO while
 * `refuse` is set, as the kernel refuses it on some architectures: clients
 * fall back to SYNC_PTR (the kernel-interface card). */
void simcard_refuse_status_pages(int card, unsigned int device, int capture,
                                 int refuse);
/* Narrows (or widens) one interval parameter of the device; pcm_open and
 * pcm_params_get both follow it. Returns 0, -EINVAL or -ENODEV. */
int simcard_set_param_range(int card, unsigned int device, int capture,
                            enum pcm_param param, unsigned int min,
                            unsigned int max);

/* ---- capture sources --------------------------------------------------- */

/* The most samples a looped source holds: 2^24 (32 MiB), 349 s of mono
 * audio at 48000 Hz. */
#define SIMCARD_MAX_SOURCE_SAMPLES (1u << 24)

/* What capture streams of (card, device) deliver: silence (the default),
 * a sine tone on every channel (amplitude in full scale, 0..1), or 16-bit
 * samples looped (interleaved with `channels` channels; copied). A WAV file
 * source reads a 16-bit PCM file, as much of its "data" chunk as the file
 * holds. Return 0 or a negative errno. Looped samples (a WAV file's too)
 * are at most SIMCARD_MAX_SOURCE_SAMPLES, frames times channels: more is
 * refused with -EFBIG.
 * simcard_source_samples takes samples one per frame at the stream's rate;
 * simcard_source_samples_at and a WAV file's samples were recorded at
 * `rate` (the file's), and a stream of another rate gets them converted to
 * its own as it reads them, a block at a time; stream channels the
 * source lacks are silent. Capture device 0 starts out routed: it delivers
 * what the card's routes carry to it (see "signal routing" below; silence
 * while no route is on). Setting a source here replaces that until
 * simcard_source_routed(). */
int simcard_source_silence(int card, unsigned int device);
int simcard_source_tone(int card, unsigned int device, double frequency_hz,
                        double amplitude);
int simcard_source_samples(int card, unsigned int device,
                           const int16_t *samples, size_t frames,
                           unsigned int channels);
int simcard_source_samples_at(int card, unsigned int device,
                              const int16_t *samples, size_t frames,
                              unsigned int channels, unsigned int rate);
int simcard_source_wav(int card, unsigned int device, const char *path);

/* Capture streams of (card, device) deliver what the card's routes carry
 * to that device again. Returns 0 or -ENODEV. */
int simcard_source_routed(int card, unsigned int device);

/* ---- signal routing ---------------------------------------------------- */

/* The card carries signals along its routes: microphones through the
 * capture muxes, decimators and the capture interface TX_CDC_DMA_TX_3 to
 * capture device 0 and, through the hostless loopback, to the outputs;
 * playback device 0 to the speaker amplifiers, the headphones or the
 * receiver. The rules are documented in sim/signal/codec_routes.cpp, their
 * timing in sim/signal/signal_model.cpp, the outputs' mixing in
 * sim/signal/outputs.cpp. */
enum simcard_mic {
    SIMCARD_DMIC0, SIMCARD_DMIC1, SIMCARD_DMIC2, SIMCARD_DMIC3,
    SIMCARD_DMIC4, SIMCARD_DMIC5, SIMCARD_DMIC6, SIMCARD_DMIC7,
    SIMCARD_HEADSET_MIC,
    SIMCARD_MIC_COUNT
};
enum simcard_output {
    SIMCARD_SPEAKER_TOP,
    SIMCARD_SPEAKER_BOTTOM,
    SIMCARD_HEADPHONE_LEFT,
    SIMCARD_HEADPHONE_RIGHT,
    SIMCARD_RECEIVER,
    SIMCARD_OUTPUT_COUNT
};
/* Rate of the card's clock and of every output recording. */
#define SIMCARD_OUTPUT_RATE 48000

/* "DMIC0".."DMIC7", "headset mic"; "top speaker", "bottom speaker",
 * "headphone left", "headphone right", "receiver". NULL when out of range. */
const char *simcard_mic_name(int mic);
const char *simcard_output_name(int output);

/* What a microphone picks up. By default (after simcard_reset) a tone of
 * its own frequency and peak level: DMIC0 400 Hz -29 dBFS, DMIC1 700 Hz
 * -20 dBFS, DMIC2 1300 Hz -23 dBFS, DMIC3 1900 Hz -26 dBFS, DMIC4 3100 Hz
 * -32 dBFS, DMIC5 3700 Hz -35 dBFS, DMIC6 4300 Hz -38 dBFS, DMIC7 4900 Hz
 * -41 dBFS, headset mic 2500 Hz -17 dBFS (amplitude 10^(dBFS/20) of full
 * scale); simcard_mic_default_tone gives them. Samples are mono, looped one per frame at
 * the consumer's rate; a WAV file gives its first channel (its samples
 * bounded as a capture source's are). Return 0 or a
 * negative errno (-EINVAL for a bad card, mic or argument). */
int simcard_mic_default_tone(int mic, double *frequency_hz, double *amplitude);
int simcard_mic_tone(int card, int mic, double frequency_hz, double amplitude);
int simcard_mic_samples(int card, int mic, const int16_t *samples, size_t frames);
int simcard_mic_wav(int card, int mic, const char *path);
int simcard_mic_silence(int card, int mic);

/* A noise floor under every microphone's signal: white Gaussian noise of
 * RMS `rms_dbfs` (dBFS, full scale 0) added to what each microphone picks
 * up, before the card's gains; each microphone's noise is its own and, like
 * a tone, depends only on the frame number. -INFINITY (the default after
 * simcard_reset) turns it off. Returns 0, or -EINVAL for a bad card or a
 * level that is NaN or above 0 dBFS. */
int simcard_mic_noise(int card, double rms_dbfs);

/* The speaker path's frequency response: host playback reaching the top
 * and the bottom speaker passes a linear-phase filter of 511 taps (a delay
 * of 255 frames) whose gain in dB runs straight, over log frequency, through
 * the `points` (hz strictly rising, above 0; db within +-60), and holds the
 * end points' gains beyond them. Flat (no filter, no delay) after
 * simcard_reset and with points 0. Takes effect for host playback from the
 * next write. Returns 0, or -EINVAL for a bad card or point. */
int simcard_speaker_response(int card, const double *hz, const double *db, size_t points);

/* ---- the test fixture ---------------------------------------------------- */

/* The handset sits in its test box: each output (both speakers, each
 * headphone channel, the receiver) reaches each microphone through an
 * acoustic path (delay, gain, response), and each part has its own
 * sensitivity or gain, response and distortion (sim/signal/fixture.h names
 * every parameter, sim/signal/acoustics.cpp how they render). What a
 * routed capture line carries is its microphone's test signal as above,
 * plus what the outputs play through their paths from the stream's start
 * on, plus the box's ambient noise, through the microphone. The output
 * recordings stay what the card drove. The loopback carries the
 * microphones through their parts without the paths. After simcard_reset
 * the unit is a good one: speakers -30 dB and the receiver -36 dB from full
 * drive to each microphone (the headset microphone -60 dB), the headphones
 * -40 dB to the headset microphone and -70 dB to the others, no ambient
 * noise, no defect, seed 0.
 *
 * simcard_load_fixture sets the fixture from a file of `key = value` lines
 * ('#' starts a comment) over the good unit; simcard_set_fixture_value sets
 * one parameter; simcard_fixture_value reads one as the card renders it
 * (the unit's spread included). simcard_apply_defect applies one named
 * defect, "NAME[:PART[,PART]][=AMOUNT]" (parts by the card's names, any
 * case, a hyphen for a space: "weak-mic:DMIC2=-9", "rub-buzz:top-speaker"),
 * over what is set; simcard_defect_get lists them, with their default parts
 * and amounts. simcard_set_unit_seed gives the unit a spread: each
 * microphone's sensitivity within +-1 dB, each output's response within
 * +-1 dB, each path up to 0.1 ms later, the same for the same seed; 0 is
 * the nominal unit. Each returns 0, or -EINVAL (-ENOENT for an unknown key
 * read) with `why` (when not NULL) saying why in words; a refused change
 * changes nothing. Takes effect from the next frames rendered. */
int simcard_load_fixture(int card, const char *path, char *why, size_t why_size);
int simcard_set_fixture_value(int card, const char *key, const char *value, char *why,
                              size_t why_size);
int simcard_fixture_value(int card, const char *key, double *value);
int simcard_apply_defect(int card, const char *defect, char *why, size_t why_size);
int simcard_set_unit_seed(int card, unsigned long long seed);
struct simcard_defect {
    const char *name;      /* "weak-mic" */
    const char *parts;     /* its default parts, "" when it names none */
    const char *parameter; /* what its amount sets, with the unit; "" when it takes none */
    const char *amount;    /* its default amount ("-6", "off"), "" when it takes none */
    const char *what;      /* one line */
};
size_t simcard_defect_count(void);
int simcard_defect_get(size_t i, struct simcard_defect *out);

/* Advances the card's own clock by `frames` frames at SIMCARD_OUTPUT_RATE:
 * the hostless loopback paths carry that much audio to the outputs and, on
 * the virtual clock, every clocked stream moves on as far. In paced mode
 * the clock also follows real time (times the speed); in instant mode and
 * on the virtual clock only this call moves it. */
void simcard_advance(unsigned int frames);

/* Each output records, mono 16-bit at SIMCARD_OUTPUT_RATE, the frames that
 * reached it: host playback as it is written, the loopback as the card's
 * clock moves; nothing while no path reaches it. Frames are numbered from 0
 * (the first since the reset); simcard_output_frames() is how many there
 * were so far. The card holds the most recent of them only, the output
 * window: simcard_output_first() is the number of the oldest one held.
 * simcard_output_data() copies up to `frames` frames from frame `offset`
 * on and returns the count copied: 0 when frame `offset` is not held. */
size_t simcard_output_frames(int card, int output);
size_t simcard_output_first(int card, int output);
size_t simcard_output_data(int card, int output, size_t offset, int16_t *buf,
                           size_t frames);
/* Frames each output holds: by default 524288 (about 11 s), never more than
 * the retain limit in bytes. An output's window is allocated whole when
 * audio first reaches it; a change keeps the most recent frames. */
void simcard_set_output_window(size_t frames);
/* Until the output has recorded at least `frames` frames (in paced mode the
 * card's clock moves meanwhile). 0 or -ETIMEDOUT. */
int simcard_wait_output(int card, int output, size_t frames, int timeout_ms);

/* ---- observation ------------------------------------------------------- */

/* One control write, in call order (mixer_ctl_set_value: one entry;
 * mixer_ctl_set_enum_by_string: one entry for value 0). Values are the
 * stored integers (item indices for enumerations). result is what the call
 * returned.
 * Entries are numbered from 0 in call order since the last reset or
 * clear; simcard_journal_size() is the number the next entry gets, so a
 * number taken from it stays valid as a mark. The journal holds the last
 * simcard_set_journal_limit() entries (default 2048): simcard_journal_first()
 * is the number of the oldest one held, and simcard_journal_get() returns
 * -ENOENT for an older one as for one not written yet. */
struct simcard_ctl_write {
    int card;
    char control[64];
    unsigned int index;
    int old_value;
    int new_value;
    int result;
};
size_t simcard_journal_size(void);
size_t simcard_journal_first(void);
int simcard_journal_get(size_t i, struct simcard_ctl_write *out);
void simcard_journal_clear(void);
void simcard_set_journal_limit(size_t entries);

/* Current value `index` of a control by name. Returns 0 or -ENOENT. */
int simcard_ctl_value(int card, const char *name, unsigned int index,
                      int *value);
/* Current item name of an enumerated control, copied into `buf`. Returns 0,
 * -ENOENT or -EINVAL (not enumerated). */
int simcard_ctl_enum_value(int card, const char *name, char *buf,
                           size_t size);

/* A stream's configuration as the card records it: the fields of tinyalsa's
 * struct pcm_config in the legacy era's widths, whichever tinyalsa header
 * the caller compiles against (2.0 widens the thresholds and avail_min). */
struct simcard_pcm_config {
    unsigned int channels;
    unsigned int rate;
    unsigned int period_size;
    unsigned int period_count;
    enum pcm_format format;
    unsigned int start_threshold;
    unsigned int stop_threshold;
    unsigned int silence_threshold;
    unsigned int silence_size;
    int avail_min;
};

/* One stream opened since the last reset (ready or not), numbered from 0 in
 * open order. simcard_stream_count() is the number the next stream gets, so
 * a number taken from it stays valid as a mark. The card holds at most
 * simcard_set_stream_limit() records (default 1024): beyond it the oldest
 * closed records are dropped first; an open stream's record is never
 * dropped, whatever its age (so more than the limit are held while more
 * streams are open). simcard_stream_first() is the number of the oldest
 * record held (simcard_stream_count() when none is); records after it may
 * be dropped too, when an older stream stayed open. A dropped record gives
 * -ENOENT from simcard_stream_get() and 0 from simcard_stream_data(), as
 * one not opened yet does. Numbers are never reused. Its config is
 * what the stream got, as the kernel would see it: channels, rate and format
 * as asked, the period size and count granted, and the thresholds and
 * avail_min tinyalsa sets (for a 0, its era's default); for an open that
 * failed, what was asked. */
struct simcard_stream {
    int card;
    unsigned int device;
    unsigned int flags;
    struct simcard_pcm_config config; /* see below */
    int ready;                /* pcm_open succeeded */
    int started;              /* ran: pcm_start, or data moved */
    int closed;               /* pcm_close was called */
    unsigned int writes;      /* successful pcm_write calls */
    unsigned int reads;       /* successful pcm_read calls */
    unsigned long long bytes_written;
    unsigned long long bytes_read;
};
size_t simcard_stream_count(void);
size_t simcard_stream_first(void);
int simcard_stream_get(size_t i, struct simcard_stream *out);
/* Takes effect at once (a limit of 0 keeps open streams' records only). */
void simcard_set_stream_limit(size_t records);
/* Successful pcm_write (capture: pcm_read) calls on (card, device) over all
 * its streams since the reset, dropped records included: what
 * simcard_wait_writes and simcard_wait_reads count. */
unsigned long long simcard_transfers(int card, unsigned int device,
                                     int capture);
/* Copies up to `size` bytes that playback stream `i` received (capture
 * stream `i` delivered), from byte `offset` on; returns the count copied. The card keeps the first
 * simcard_set_retain_limit() bytes of each stream (default 16 MiB). Closed
 * streams together keep at most simcard_set_retain_budget() bytes (default
 * 1 MiB): past it the oldest closed stream loses all its data (its record
 * stays), except the latest closed stream that holds data, which keeps it
 * whatever its size. Open streams are not counted. */
size_t simcard_stream_data(size_t i, size_t offset, void *buf, size_t size);
void simcard_set_retain_limit(size_t bytes);
void simcard_set_retain_budget(size_t bytes);
/* Bytes the card holds now for observation: played data, output windows,
 * journal entries, stream records. */
size_t simcard_retained_bytes(void);

/* Handles open now. */
unsigned int simcard_open_pcms(void);
unsigned int simcard_open_mixers(void);
unsigned int simcard_open_params(void);
/* mixer_open calls since the last reset, per card. */
unsigned int simcard_mixer_opens(int card);

/* ---- waits ------------------------------------------------------------- */

/* Until the successful pcm_write (pcm_read) calls on (card, device), over
 * all its streams since the reset, number at least n. */
int simcard_wait_writes(int card, unsigned int device, unsigned int n,
                        int timeout_ms);
int simcard_wait_reads(int card, unsigned int device, unsigned int n,
                       int timeout_ms);
/* Until at least n streams were opened since the reset. */
int simcard_wait_streams(size_t n, int timeout_ms);
/* Until stream i is closed (a dropped record was closed). */
int simcard_wait_closed(size_t i, int timeout_ms);
/* Until no PCM handle is open. */
int simcard_wait_idle(int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* SIMCARD_H */
