/*
 * audio_engineer_test.h - factory audio hardware tests for the
 * "kona-mtp-snd-card" sound card.
 *
 * A test front end loads libaudio_engineer_test.so and calls these functions,
 * from one thread or several (see Reliability below). Every test is two
 * moves: switch the mixer routes of a named test case from all_test, then
 * start or stop the streams, worker threads or WAV file services the test
 * needs. There is no
 * initialisation or shutdown call: all state is process-wide, statically
 * initialised, and lives as long as the process. Threads left running are the
 * front end's to stop with the matching command.
 *
 * Test commands return nothing and report through the Android log only.
 * Stream and WAV service functions return 0 or a negative errno:
 * -5 (EIO), -12 (ENOMEM), -16 (EBUSY), -22 (EINVAL).
 *
 * Usable from C11 and C++17. In C++ the exported atomics are std::atomic<T>,
 * in C they are _Atomic T; both name the same, always lock-free object.
 */

/*
 * Reliability: what the library guarantees to a front end that does more
 * than one thing at a time, and against files it did not make.
 *
 * - Commands from several threads take turns. One process-wide turn
 *   serialises `echoTest`, `micTest`, `receiverTest`, `speakerTest`, the
 *   loopback enables and disables, the ultrasound and seal start and stop
 *   functions, `setFd` and `setWaveParameter`: a stop pressed on a UI thread
 *   while a start runs on another waits until the start has returned. A
 *   command called by another on the same thread takes no second turn.
 *   Workers never take it (a command in its turn joins them),
 *   `getMaxAmplitude` stays lock-free, and the WAV services keep their own
 *   locks. A worker is joined exactly once, and once the calls have returned
 *   a test's routes are on exactly while its streams or worker run. A caller
 *   on one thread sees no change.
 * - setFd applies to the next run. A playback run takes the descriptor,
 *   offset, length and mode when its command starts it; `setFd` during a run
 *   changes nothing for that run. A pass that finds less than one buffer to
 *   play (a short file or a short `length`) waits one buffer's duration,
 *   85 ms, before the next: its line comes about once per buffer period
 *   instead of flooding the log.
 * - A stop returns within a buffer, whatever the descriptor. A file run
 *   waits for its descriptor at most one buffer period (85 ms) at a time and
 *   looks at its run flag in between, so a `setFd` pipe or socket that stays
 *   silent holds a command that stops the playback worker (receiver,
 *   speaker, ultrasound receiver), and through the turn every other command,
 *   no longer than that. The read is as before, and a regular file is always
 *   ready for it.
 * - Recordings survive a kill. Once its stream is open, the capture thread
 *   writes the 44-byte header with the sizes of what it has written so far
 *   and brings them up to date after every buffer, after the buffer's data.
 *   A recording cut off at any point (`kill -9`, a crash) is a valid WAV
 *   file up to its last buffer; a finished file is byte for byte what it
 *   always was; a stream that never opens still leaves a 0-byte file. A
 *   start whose stream cannot open still truncates the previous recording,
 *   so that a stale file is never taken for the new unit's result.
 * - Opening a file never blocks, and never follows a link planted at the
 *   library's own paths. `wave_playback_start` opens without waiting and
 *   plays only a regular file ("Unable to open file", -5, for a FIFO, a
 *   device or a folder, at `spk.wav` or any path). The library's recordings
 *   (`mmiultrasoundrecord.wav`, `qelo_log/MMI_test/micsealtest.wav`) refuse
 *   a symbolic link, a FIFO, a device, a folder or a second hard link at
 *   their path, without following a final link ("Unable to create file",
 *   -22), so nothing outside the storage root is ever written; the folders
 *   above may be links, as `/sdcard` is. `wave_capture_start` with a
 *   caller's path keeps ordinary semantics (links followed, `/dev/null`
 *   written to), but refuses a FIFO without a reader instead of waiting for
 *   one.
 * - A failed write is an error. A recording's failed data write logs its
 *   DEBUG line and an ERROR line naming the file and the error; a failed
 *   header write or `fclose` is logged at ERROR too. A failed header write
 *   costs no samples: they stay after the 44 header bytes, the next buffer's
 *   header write (or one more at the end) puts the sizes right, and one
 *   interrupted by a signal is made again, so a finished file whose data
 *   writes succeeded describes all of its data.
 * - No call waits on a stream the library itself holds. A legacy tinyalsa's
 *   `pcm_params_get` opens the device blocking, so a capability query of a
 *   device the playback worker holds would wait for good:
 *   `wave_playback_start` returns -16 for that pair before any query, and
 *   the ultrasound receiver start stops a running playback worker first.
 */
#ifndef AUDIO_ENGINEER_TEST_H
#define AUDIO_ENGINEER_TEST_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
#define AET_ATOMIC(T) std::atomic<T>
#define AET_NOEXCEPT noexcept
extern "C" {
#else
#include <stdatomic.h>
#include <stdbool.h>
#define AET_ATOMIC(T) _Atomic T
#define AET_NOEXCEPT
#endif

#define AET_EXPORT __attribute__((visibility("default")))

struct mixer; /* tinyalsa mixer handle */

/* ------------------------------------------------------------------------
 * Audio routing
 * ------------------------------------------------------------------------ */

/*
 * One mixer setting. `control` is a control name, or a decimal control
 * number (0-based position in the card's control list) when it starts with
 * a digit. `value` is a decimal integer when it starts with a digit,
 * otherwise an enumeration item name. The pair owns nothing.
 */
struct widget {
    const char *control;
    const char *value;
};

/*
 * One test case of all_test: a feature number (the kind of test), the list
 * of settings that starts its routes and the list that ends them.
 */
struct test_example {
    uint32_t feature;
    const struct widget *enable_widgets;
    const struct widget *disable_widgets;
    uint32_t enable_count;
    uint32_t disable_count;
    const char *name;
};

/* Feature numbers of all_test rows. Bits 0x1 and 0x4 also allow a lookup by
 * name alone when no row has both the name and the feature. */
#define FEATURE_ECHO_TEST 0x1
#define FEATURE_SINGLE_MIC_TEST 0x2
#define FEATURE_ECHO_TEST_I2S 0x4

/* The feature number of every row of all_test, named after the test
 * command whose rows carry it (the first three are the constants above). */
enum aet_feature {
    AET_FEATURE_ECHO = FEATURE_ECHO_TEST,
    AET_FEATURE_SINGLE_MIC = FEATURE_SINGLE_MIC_TEST,
    AET_FEATURE_ECHO_I2S = FEATURE_ECHO_TEST_I2S,
    AET_FEATURE_RECEIVER = 5,
    AET_FEATURE_SPEAKER = 6,
    AET_FEATURE_MIC_SEAL = 7,
    AET_FEATURE_ULTRA_MIC = 8,
    AET_FEATURE_ULTRA_RECEIVER = 9
};

/* Number of rows of all_test. */
#define AET_TEST_COUNT 26

/*
 * The constant table of the 26 test cases, in lookup order (first match
 * wins). Never written by the library.
 */
AET_EXPORT extern const struct test_example all_test[AET_TEST_COUNT];

/*
 * Card number (0..7) of "kona-mtp-snd-card", or -1 when no card of that exact
 * name is among cards 0 to 7 (or a card's name cannot be copied, which ends
 * the search). The first success is remembered for the life of the process;
 * later calls return it without touching the hardware. A failure is not
 * remembered: the next call searches again. Any thread.
 */
AET_EXPORT int get_snd_card_num(void) AET_NOEXCEPT;

/*
 * Applies `count` settings in order to the open `mixer` (which stays open),
 * logging each before it is applied. A number is written to every value of
 * the control (both channels of a stereo volume). A setting that cannot be
 * applied is reported on standard error and skipped; nothing is rolled back.
 * count < 1 or no list does nothing.
 */
AET_EXPORT void set_widgets(struct mixer *mixer, const struct widget *widgets,
                            int count) AET_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Factory test commands (any thread; they take turns). A `value` is a
 * NUL-terminated string, never null.
 * ------------------------------------------------------------------------ */

/*
 * Loopback streams of the echo test: 1 channel, 48000 Hz, 2 periods of 1024
 * frames, S16_LE. No sample is ever read or written: the test case's routes
 * carry the sound inside the card.
 *
 * aplay_en claims the playback direction and opens and starts playback
 * `device`. Returns 0 (also when already claimed, without doing anything),
 * -5 when there is no card or the stream cannot be opened, or the non-zero
 * result of pcm_start. A failed enable leaves the direction claimed: further
 * enables return 0 at once until aplay_dis.
 */
AET_EXPORT int aplay_en(unsigned int device) AET_NOEXCEPT;
/* Releases the playback direction and closes its stream. Returns 0. */
AET_EXPORT int aplay_dis(void) AET_NOEXCEPT;
/* As aplay_en, for the capture direction (PCM_IN). */
AET_EXPORT int arec_en(unsigned int device) AET_NOEXCEPT;
/* Releases the capture direction and closes its stream. Returns 0. */
AET_EXPORT int arec_dis(void) AET_NOEXCEPT;

/*
 * Echo test. "main", "sec", "nsmic", "hsmic", "hsmic_spk", "main_spk" route
 * that microphone to its output (capture device 31, playback device 40);
 * "hs_hp" routes the headset microphone to the headphones (playback device
 * 30). Any other value, or the same value twice, stops the streams and
 * switches routes to that value ("false" ends the active test case). "anc"
 * is ignored. Only the first 8 characters of a value are remembered.
 */
AET_EXPORT void echoTest(const char *value) AET_NOEXCEPT;

/*
 * Microphone tests.
 * "main", "sec", "nsmic": single microphone test; a worker measures the
 * peak level, polled with getMaxAmplitude(). Any value without a keyword
 * first stops a running worker and switches routes to that value with the
 * single microphone feature ("false" ends the active test case).
 * "ultraMicRecordTest=true" starts the ultrasound recording, any other value
 * containing "ultraMicRecordTest" stops it.
 * "MicSealTest=ThreeMic" / "MicSealTest=DualMic" start the seal recording,
 * any other value containing "MicSealTest" stops it.
 * Blocks while a running worker finishes its current buffer.
 */
AET_EXPORT void micTest(const char *value) AET_NOEXCEPT;
/*
 * Switches to the "ultra_mic" test case and records 96000 Hz mono from
 * device 0 to <storage>/mmiultrasoundrecord.wav. While a recording runs, the
 * new one is refused and only the switch happens. No card: only a log line.
 */
AET_EXPORT void ultraMicTestStartRecord(void) AET_NOEXCEPT;
/* Stops the recording, completing its file, and ends the routes. Blocks
 * until the capture thread has finished its buffer. No card: only a log
 * line. */
AET_EXPORT void ultraMicTestStopRecord(void) AET_NOEXCEPT;
/*
 * Records 48000 Hz, num_mic channels, from device 0 to
 * <storage>/qelo_log/MMI_test/micsealtest.wav ("three_mic" routes for 3,
 * "dual_mic" otherwise), as ultraMicTestStartRecord does. The folder is not
 * created.
 */
AET_EXPORT void micSealTestStartRecord(int num_mic) AET_NOEXCEPT;
/* As ultraMicTestStopRecord, for the seal recording. */
AET_EXPORT void micSealTestStopRecord(void) AET_NOEXCEPT;

/*
 * Receiver test: every value first stops a running playback worker and
 * switches routes to that value; "receiver_test_handset" /
 * "receiver_test_headset" then start the worker (tone, or the region given
 * by setFd). A value containing "ultraReceiverplaybackTest" drives the
 * ultrasound receiver test instead ("ultraReceiverplaybackTest=true" starts
 * it, any other such value stops it). Blocks while a running worker finishes
 * its current buffer.
 */
AET_EXPORT void receiverTest(const char *value) AET_NOEXCEPT;
/* Speaker test: every value first stops a running playback worker and
 * switches routes to that value; "speaker_test" then starts the worker.
 * Blocks as receiverTest does. */
AET_EXPORT void speakerTest(const char *value) AET_NOEXCEPT;
/*
 * Switches to the "ultra_receiver" test case and plays <storage>/spk.wav on
 * card 0, device 0, 2 periods of 2048 frames, from a thread of its own; the
 * pair stays busy after the file ends, until the stop. A running playback
 * worker, which holds device 0, is stopped and joined first.
 */
AET_EXPORT void ultraReceiverTestStartPlayback(void) AET_NOEXCEPT;
/* Stops the ultrasound receiver playback and ends the routes. Blocks until
 * the playback thread has finished its buffer. */
AET_EXPORT void ultraReceiverTestStopPlayback(void) AET_NOEXCEPT;
/* Always 0. */
AET_EXPORT int get_result(void) AET_NOEXCEPT;
/* No effect. */
AET_EXPORT void play_to_capture(void) AET_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Test signal engines
 * ------------------------------------------------------------------------ */

/* Commands of getWaveSamples; any other value acts as WAVE_CMD_CONTINUE. */
#define WAVE_CMD_START 0
#define WAVE_CMD_CONTINUE 1
#define WAVE_CMD_STOP 2

/*
 * Sets up the fixed-point sine oscillator for `frequency` Hz at
 * `sampleRate` Hz and `volume` (1.0 = full scale, gain capped at 32500/32768).
 * Resets the oscillator. Not thread-safe: one user at a time. The playback
 * worker uses it while a receiver or speaker tone plays, so a front end
 * calls it (and getWaveSamples) only while no such test runs.
 */
AET_EXPORT void setWaveParameter(uint16_t sampleRate, uint16_t frequency,
                                 float volume) AET_NOEXCEPT;

/*
 * Adds the next `count` samples of the tone into `buffer` (16-bit
 * wrap-around). WAVE_CMD_START restarts the tone, WAVE_CMD_CONTINUE goes on
 * from the previous call, WAVE_CMD_STOP fades the gain linearly to about 0
 * over `count` samples.
 */
AET_EXPORT void getWaveSamples(int16_t *buffer, uint32_t count,
                               int command) AET_NOEXCEPT;

/*
 * Playback worker thread body (pthread start routine; `arg` ignored): plays a
 * 1000 Hz tone at volume 0.2 on playback device 0 (1 channel, 48000 Hz, 4
 * periods of 1024 frames) until the run flag is cleared by the receiver or
 * speaker command, or a stream or file error ends it; once after setFd it
 * plays the file region instead.
 */
AET_EXPORT void *play_sample(void *arg) AET_NOEXCEPT;

/*
 * Makes the next playback run play from descriptor `fd` (owned by the caller,
 * never closed here), starting `offset` + 4096 bytes into it: whole buffers
 * are played while at least 4096 bytes of `length` are left after them, then
 * it starts over (also at the end of the file); a pass that finds less than
 * one buffer to play waits one buffer's duration before the next. A
 * descriptor with nothing to read (a silent pipe) is waited for one buffer
 * period at a time, so it holds a stop no longer than that. A negative fd
 * keeps the tone. A run takes these values when its command starts it:
 * setFd during a run applies to the next run.
 */
AET_EXPORT void setFd(int32_t fd, int64_t offset, int64_t length) AET_NOEXCEPT;

/* Descriptor, offset and length given by setFd (initially -1, 0, 0). */
AET_EXPORT extern int32_t mFd;
AET_EXPORT extern int64_t mOffset;
AET_EXPORT extern int64_t mLength;
/* Set by setFd; cleared by the run that plays the file. */
AET_EXPORT extern AET_ATOMIC(bool) useTonegGenerator;
/* Handle of the playback worker not yet joined, or 0 (one that ended by
 * itself is joined when the next one starts). Owned by the commands. */
AET_EXPORT extern pthread_t threadPlayback;

/*
 * Capture worker thread body (`arg` ignored): reads capture device 0 (2
 * channels, 44100 Hz, 4 periods of 1024 frames) and folds every sample into
 * mMaxAmplitude until the single microphone test is stopped or a read fails.
 */
AET_EXPORT void *capture_sample(void *arg) AET_NOEXCEPT;

/* Folds `count` samples into mMaxAmplitude (-32768 counts as 32767); count
 * < 1 or no buffer does nothing. Any thread. */
AET_EXPORT void trackMaxAmplitude(const int16_t *buffer,
                                  int32_t count) AET_NOEXCEPT;

/* Returns the peak magnitude since the previous call and clears it. Any
 * thread. */
AET_EXPORT int32_t getMaxAmplitude(void) AET_NOEXCEPT;

/* Peak magnitude since the last getMaxAmplitude(). */
AET_EXPORT extern AET_ATOMIC(int16_t) mMaxAmplitude;
/* Handle of the capture worker not yet joined, or 0 (one that ended by
 * itself is joined by the next micTest without a keyword). Owned by the
 * commands. */
AET_EXPORT extern pthread_t threadCapture;

/* ------------------------------------------------------------------------
 * WAV file services (any thread; each service serialises its own calls)
 * ------------------------------------------------------------------------ */

/*
 * Plays the RIFF/WAVE file `path` on (card, device) from a thread of its
 * own, with `period_count` periods of `period_size` frames, and returns.
 * The pair stays busy, and the file open, until wave_playback_stop. Returns
 * 0, -5 (file cannot be opened, or is not a regular file: it is opened
 * without waiting, so a FIFO never blocks), -12 (no memory or thread), -16
 * (the pair is busy, also when the playback worker holds it; checked before
 * the device is queried), -22 (no path, not RIFF/WAVE, or the device's
 * ranges cannot be read or do not admit the file's format or the periods).
 */
AET_EXPORT int wave_playback_start(const char *path, int card,
                                   unsigned int device,
                                   unsigned int period_size,
                                   unsigned int period_count) AET_NOEXCEPT;

/* Ends the playback on (card, device) early and frees the pair. Blocks until
 * its thread has finished the current buffer. */
AET_EXPORT void wave_playback_stop(int card, unsigned int device) AET_NOEXCEPT;

/*
 * Starts a playback and blocks until the whole file was played, then frees
 * the pair. Returns the start's code when it fails, -5 when the stream
 * could not be opened or written or the file could not be read, -12 when
 * its buffer could not be allocated, 0 otherwise (also when a stop ended
 * it). Every other call of the playback service waits meanwhile.
 */
AET_EXPORT int wave_playback_wait_end(const char *path, int card,
                                      unsigned int device,
                                      unsigned int period_size,
                                      unsigned int period_count) AET_NOEXCEPT;

/* Capture configuration: rate in Hz, channel count, tinyalsa pcm_format. */
struct wave_capture_config {
    uint32_t rate;
    uint32_t channels;
    uint32_t format;
};

/*
 * Records (card, device) into a new WAV file at `path` (created or
 * truncated; its folder must exist) from a thread of its own until
 * wave_capture_stop, and returns. One capture at a time, until its stop,
 * even when its thread ended early (then the file keeps what was captured,
 * or nothing when its stream or buffer could not be set up). `config` is
 * copied. Once the stream is open, the 44-byte header is written with the
 * sizes captured so far and brought up to date after every buffer, so a
 * recording cut off at any point is valid up to its last buffer; a failed
 * header write is logged, and the next one (or one more when the capture
 * ends) puts it right, with the samples always after the header. Returns 0,
 * -12 (no memory or thread), -16 (a capture exists), -22 (no path or
 * configuration, or the file cannot be created; a FIFO without a reader is
 * refused, not waited for).
 */
AET_EXPORT int wave_capture_start(const char *path, int card,
                                  unsigned int device,
                                  const struct wave_capture_config *config)
    AET_NOEXCEPT;

/* Stops the capture, completes and closes its file. card and device are
 * only logged. Blocks until the capture thread has finished its buffer. */
AET_EXPORT void wave_capture_stop(int card, unsigned int device) AET_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(std::atomic<bool>) == sizeof(bool) &&
                  alignof(std::atomic<bool>) == alignof(bool) &&
                  std::atomic<bool>::is_always_lock_free,
              "std::atomic<bool> must share _Atomic bool's layout");
static_assert(sizeof(std::atomic<int16_t>) == sizeof(int16_t) &&
                  alignof(std::atomic<int16_t>) == alignof(int16_t) &&
                  std::atomic<int16_t>::is_always_lock_free,
              "std::atomic<int16_t> must share _Atomic int16_t's layout");
#else
_Static_assert(sizeof(_Atomic bool) == sizeof(bool) &&
                   _Alignof(_Atomic bool) == _Alignof(bool) &&
                   ATOMIC_BOOL_LOCK_FREE == 2,
               "_Atomic bool must share std::atomic<bool>'s layout");
_Static_assert(sizeof(_Atomic int16_t) == sizeof(int16_t) &&
                   _Alignof(_Atomic int16_t) == _Alignof(int16_t) &&
                   ATOMIC_SHORT_LOCK_FREE == 2,
               "_Atomic int16_t must share std::atomic<int16_t>'s layout");
#endif

#undef AET_EXPORT

#endif /* AUDIO_ENGINEER_TEST_H */
