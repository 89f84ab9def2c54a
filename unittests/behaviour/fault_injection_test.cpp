// Fault injection: one table of every failure path of the library, each with
// the exact lines it logs, the result or state it leaves, and nothing leaked
// once the tests are stopped. Allocation failures come from this
// executable: the library objects' malloc, calloc and strdup calls are
// routed through the wrappers below, and the replaced operator new fails
// its nothrow forms on demand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tinyalsa/asoundlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "commands/storage_paths.h"
#include "engines/capture_worker.h"
#include "engines/playback_worker.h"
#include "routing/route_switch.h"
#include "support/command_fixture.h"
#include "support/reliability_support.h"
#include "support/spk_wav.h"
#include "kit/stderr_capture.h"
#include "support/wav_test_files.h"

// ---- allocation failures -------------------------------------------------------

namespace {

// Names the allocator entry an armed failure is meant for. `none` is 0, so a zero g_fail_kind
// means that nothing is armed. The throwing forms of operator new have no entry here and cannot be
// made to fail.
enum class Alloc : int { none, malloc_call, calloc_call, strdup_call, nothrow_new };

// One armed failure is shared by the whole process. It is atomic because the allocation that meets
// it may happen on a playback or capture worker while the test thread armed it.
std::atomic<int> g_fail_kind{0};
std::atomic<size_t> g_fail_bytes{0};

// The next allocation of `kind` (of `bytes` bytes, or of any size for 0)
// fails, once.
void fail_next_allocation(Alloc kind, size_t bytes = 0) {
    // The size is stored before the kind. A thread that sees the new kind therefore also sees the
    // size that goes with it; in the other order it could match the new kind against the previous
    // size.
    g_fail_bytes = bytes;
    g_fail_kind = static_cast<int>(kind);
}

// Tells an allocator whether to fail this call. A call of another kind or another size returns
// false and leaves the failure armed, so the setup can aim past earlier allocations at a later
// one.
bool take_failure(Alloc kind, size_t bytes) {
    int armed = g_fail_kind.load();
    if (armed != static_cast<int>(kind)) return false;
    const size_t want = g_fail_bytes.load();
    if (want != 0 && want != bytes) return false;
    // Disarms and claims the failure in one step. If two threads both matched, one exchange
    // succeeds and the other finds `none` already stored, gets false and allocates normally, so
    // one arming gives one failure.
    return g_fail_kind.compare_exchange_strong(armed, static_cast<int>(Alloc::none));
}

}  // namespace

extern "C" {
// These follow the naming of the linker's --wrap option: a wrapped object's call to malloc lands
// in __wrap_malloc, while __real_malloc reaches the C library's own function.
void *__real_malloc(size_t bytes);
void *__real_calloc(size_t count, size_t bytes);
char *__real_strdup(const char *s);

void *__wrap_malloc(size_t bytes) {
    return take_failure(Alloc::malloc_call, bytes) ? nullptr : __real_malloc(bytes);
}
void *__wrap_calloc(size_t count, size_t bytes) {
    // The size compared is the product, so an armed 8192 matches one element of 8192 bytes as well
    // as 4096 elements of 2 bytes.
    return take_failure(Alloc::calloc_call, count * bytes) ? nullptr : __real_calloc(count, bytes);
}
char *__wrap_strdup(const char *s) {
    // The terminator is counted, which makes the size equal to sizeof of the string literal being
    // copied. The sound card name lookup case arms its failure that way.
    return take_failure(Alloc::strdup_call, std::strlen(s) + 1) ? nullptr : __real_strdup(s);
}
}

// Every form of new and delete over malloc and free, so that the sanitizers
// see matching pairs whichever form allocated.
void *operator new(size_t bytes) {
    // malloc(0) may return null, but new must give a usable pointer even for 0 bytes, so 1 byte is
    // requested instead. Going straight to __real_malloc also keeps the strings and vectors of the
    // test itself from using up an armed malloc failure.
    if (void *p = __real_malloc(bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](size_t bytes) { return operator new(bytes); }
void *operator new(size_t bytes, const std::nothrow_t &) noexcept {
    // The size is compared as requested, before 0 is raised to 1. An injected null makes a nothrow
    // new expression yield null without running a constructor, which is how the services meet a
    // failed allocation.
    return take_failure(Alloc::nothrow_new, bytes) ? nullptr : __real_malloc(bytes ? bytes : 1);
}
void *operator new[](size_t bytes, const std::nothrow_t &tag) noexcept {
    // Delegates to the scalar nothrow form, so an array allocation asks take_failure once and
    // array and scalar requests share the same kind.
    return operator new(bytes, tag);
}
// These pair with the replacements above (both end in malloc/free); GCC
// cannot see that once the calls are inlined and warns of a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
// The sized forms ignore the size, since free needs just the pointer. They are replaced too so
// that no delete falls through to the default library version.
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using cmd::kTag;
constexpr char kPlayTag[] = "audio_hw_waveplayback";
constexpr char kCapTag[] = "wave_capture";

// Descriptors the playback worker reads in file mode, at fixed numbers so
// that the lines naming them are known in advance.
constexpr int kUnreadableFd = 100;
constexpr int kAudioFd = 101;

// The path constants below are built from this string, and objects in one file are initialized in
// order of definition, so it has to stay above them.
const std::string kStorage = AET_STORAGE_ROOT;
const std::string kMissingWav = kStorage + "/missing.wav";
const std::string kNotWav = kStorage + "/not_a_wave.wav";
const std::string kNoFolderWav = kStorage + "/no_such_folder/capture.wav";

// Capture buffers: 4 periods of 1024 frames of 16-bit samples.
constexpr size_t capture_buffer_bytes(unsigned channels) { return 4 * 1024 * 2 * channels; }
// The playback worker's buffer: 4 x 1024 frames, mono 16-bit.
constexpr size_t kWorkerBufferBytes = 4 * 1024 * 2;
// spk.wav through the ultrasound receiver: 2 x 2048 frames, mono 16-bit.
constexpr size_t kUltraBufferBytes = 2 * 2048 * 2;

const LogLine kLookupFailed =
    log_e(kTag, "get_snd_card_num: Unable to find correct sound card, aborting.");
const LogLine kNoCard = log_e(kTag, "Unable to find sound card number");
const LogLine kPcmClose = log_w(kTag, "pcm close!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
const LogLine kThreadCreate = log_e(kTag, "pcm read thread create error!!!");

// The tone generator's set-up line for the worker's 1000 Hz at 48000 Hz,
// volume 0.2, from its documented arithmetic.
LogLine worker_tone_init() {
    // Angle per sample in radians: 1000 / 48000 of a full turn is about 0.1309. The casts below
    // cut toward zero: cos gives 32487.67 and is logged as 32487, sin gives -4176.84 and is logged
    // as -4176.
    const double w = 1000.0 / 48000.0 * 6.283185307179586;
    const int a1 = static_cast<int>(std::cos(w) * 32768.0);
    const int s2 = static_cast<int>(std::sin(w) * -32000.0);
    // The volume starts as a float and is then widened, which keeps the float's rounding of 0.2.
    // The product is about 6710.48, logged as 6710.
    const int gain = static_cast<int>(static_cast<double>(0.2f) * 1073676289.0 / 32000.0);
    return log_e("tone_generator", "WaveGenerator init, mA1_Q14: " + std::to_string(a1) +
                                       ", mS2_0: " + std::to_string(s2) +
                                       ", mAmplitude_Q15: " + std::to_string(gain));
}

LogLine play_e(const std::string &text) { return log_e(kPlayTag, text); }
LogLine cap_e(const std::string &text) { return log_e(kCapTag, text); }
LogLine played(unsigned bytes) {
    return log_i(kPlayTag, "--play_samples_thread: Played " + std::to_string(bytes) + " bytes data");
}
LogLine capture_error_exit(int code) {
    return cap_e("wave_capture_start: error exit, ret " + std::to_string(code));
}
// Builds the line for a device node that is not there: the error is fixed to ENOENT, and `dir` is
// 'c' for capture, with 'p' used for playback.
LogLine cannot_open(const char *who, unsigned device, char dir) {
    return log_e(kTag, std::string(who) + ": " + sim::open_node_error(0, device, dir == 'c', ENOENT));
}

// A null name takes card 0 away, so the lookup by name finds nothing. heal_card gives the name
// back before the tests are stopped.
void no_card() { simcard_set_card(0, nullptr); }

// The 2048 and 2 here are the frames and count behind kUltraBufferBytes: 2 x 2048 frames of 2
// bytes are 8192 bytes. Changing them means changing that constant and the byte counts in the
// expected lines.
int start_spk(const char *path = kSpkWavPath) {
    return wave_playback_start(path, 0, 0, 2048, 2);
}

const wave_capture_config kStereo48k{48000, 2, 0};
const std::string kCapturePath = kStorage + "/fault_capture.wav";
// A plain function rather than a lambda, so that rows can name it directly as their act and also
// call it from arrange and check.
int start_capture() { return wave_capture_start(kCapturePath.c_str(), 0, 0, &kStereo48k); }

// Moves `fd` to `number`.
void place_fd(int fd, int number) {
    ASSERT_GE(fd, 0);
    ASSERT_EQ(number, dup2(fd, number));
    // dup2 leaves two descriptors for the same open file. The original is closed so that only the
    // fixed number remains for the row's undo; otherwise the descriptor count at the end of the
    // test would be one too high.
    close(fd);
}

// Acts on a directory only, so a normal recording at the same path is left alone. The error_code
// overloads keep a failed removal from throwing during cleanup.
void remove_if_dir(const std::string &path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) std::filesystem::remove_all(path, ec);
}

// One failure path: what is done to the card, files, threads or memory,
// the call that meets the failure and its result (for a command, which
// returns nothing, the active test case afterwards), the lines it logs (in
// order; every WARN and ERROR line of the case is listed), the text on
// standard error, and the further state the library is left in.
struct Fault {
    // Becomes the suffix of the test's name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char *name;
    // The steps are plain function pointers, so the lambdas in the table cannot capture anything.
    // Whatever they share has to live at namespace scope or in the library.
    void (*arrange)();
    int (*act)();
    // The WAV services answer with negative errno values: -5 for EIO, -12 for ENOMEM, -16 for
    // EBUSY and -22 for EINVAL. A service that started its worker returns 0 even if that worker
    // fails later.
    int result;
    // Lines below WARN must appear in order, but others may stand between them. WARN and ERROR
    // lines must match the logged ones exactly, in number as well as order.
    std::vector<LogLine> lines;
    std::string stderr_text;
    // Runs while the fault is still in place, before the card is healed, so it may repeat the
    // failing call or start the service again.
    void (*check)();
    // Runs after the workers are stopped and before the leak check. It gives back what arrange or
    // act left claimed or open.
    void (*undo)();
};

// GoogleTest finds this overload through the argument's type and prints the row's name instead of
// the bytes of the struct.
void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

std::vector<Fault> cases() {
    // Stands in for an arrange, check or undo step with no work to do. It captures nothing, so it
    // converts to the function pointer type of those three fields.
    const auto nothing = [] {};
    return {
        // ---- sound card lookup ----
        {"lookup_no_card", no_card, [] { return get_snd_card_num(); }, -1, {kLookupFailed}, "",
         [] {
             // One open per card shows that the search went through every card and tried none of
             // them twice.
             for (int card = 0; card < SIMCARD_MAX_CARDS; ++card)
                 EXPECT_EQ(1u, simcard_mixer_opens(card)) << card;
             // Not remembered: the next call searches all eight again.
             EXPECT_EQ(-1, get_snd_card_num());
             // Card 7 is the last of the eight, so a second open there proves that the repeated
             // search also ran to the end.
             EXPECT_EQ(2u, simcard_mixer_opens(7));
         },
         nothing},
        {"lookup_card_renamed", [] { simcard_set_card(0, "kona-mtp-snd-card-v2"); },
         [] { return get_snd_card_num(); }, -1, {kLookupFailed}, "", nothing, nothing},
        {"lookup_name_copy_fails",
         [] { fail_next_allocation(Alloc::strdup_call, sizeof SIMCARD_CARD_NAME); },
         [] { return get_snd_card_num(); }, -1,
         {log_e(kTag, "failed to allocate memory for snd_card_name\n")}, "",
         [] {
             // The copy fails after the mixer was opened and its name matched, so the lookup has
             // to close that mixer on this path as well.
             EXPECT_EQ(0u, simcard_open_mixers());
             EXPECT_EQ(0u, simcard_mixer_opens(1)) << "the remaining cards are not tried";
             EXPECT_EQ(0, get_snd_card_num()) << "nothing was remembered";
         },
         nothing},

        // ---- control writer: each bad pair reported and skipped ----
        {"control_errors_skip_only_their_pair", nothing,
         [] {
             // Four bad pairs are mixed with two good ones. In order they give an unknown control,
             // a value out of range, an unknown enum item and a string for a number control, which
             // are the four messages expected on standard error. The good pairs, second and last,
             // show that writing goes on after each kind of error.
             static const widget pairs[] = {{"No Such Control", "1"},
                                            {"TX_DEC0 Volume", "62"},
                                            {"ADC2 Volume", "9999"},
                                            {"TX DMIC MUX0", "DMIC99"},
                                            {"ADC2 Volume", "ZERO"},
                                            {"TX DMIC MUX1", "DMIC2"}};
             mixer *m = mixer_open(0);
             set_widgets(m, pairs, 6);
             mixer_close(m);
             return 0;
         },
         0, {},
         "Invalid mixer control\nError: invalid value\nError: invalid enum value\n"
         "Error: only enum types can be set with strings\n",
         [] {
             // 62 and DMIC2 come from the two good pairs. 12 and ZERO are what the other two
             // controls still hold, since a rejected value must not change them.
             EXPECT_EQ(62, cmd::int_value("TX_DEC0 Volume"));
             EXPECT_EQ(12, cmd::int_value("ADC2 Volume"));
             EXPECT_EQ("ZERO", cmd::enum_value("TX DMIC MUX0"));
             EXPECT_EQ("DMIC2", cmd::enum_value("TX DMIC MUX1"));
         },
         nothing},

        // ---- route switching ----
        {"switch_no_card", [] { no_card(); current_id = 16; },
         [] { mixer_en("main", 1); return current_id; }, 16, {kLookupFailed, kNoCard}, "",
         [] { EXPECT_EQ(0u, simcard_journal_size()); }, [] { current_id = -1; }},
        {"switch_mixer_open_fails", [] { mixer_en("main", 1); simcard_fail_mixer_open(0, 1); },
         [] { mixer_en("sec", 1); return current_id; }, 0,
         {log_e(kTag, "oops: No such file or directory: 1142\n")}, "",
         [] { EXPECT_EQ(0u, simcard_journal_size()); }, nothing},
        {"switch_control_missing_still_switches",
         [] { ASSERT_EQ(0, simcard_remove_control(0, "TX DMIC MUX0")); },
         [] { mixer_en("main", 1); return current_id; }, 0, {}, "Invalid mixer control\n",
         [] { EXPECT_EQ(62, cmd::int_value("TX_DEC0 Volume")) << "the later pairs applied"; },
         nothing},
        {"switch_unknown_name_still_ends_the_case", [] { mixer_en("main", 1); },
         [] { mixer_en("no_such_case", 1); return current_id; }, -1,
         {log_e(kTag, "mixer_en name:no_such_case can not found test example!!")}, "",
         [] { EXPECT_EQ(102, cmd::int_value("TX_DEC0 Volume")) << "row 0 was ended"; },
         nothing},

        // ---- loopback streams ----
        {"aplay_no_card", no_card, [] { return aplay_en(40); }, -5, {kLookupFailed, kNoCard}, "",
         [] {
             // A second start returns 0 without opening anything, because the failed one left the
             // direction marked as in use. That is why the undo step calls aplay_dis even though
             // no stream was opened.
             EXPECT_EQ(0, aplay_en(40)) << "the direction stays claimed";
             EXPECT_EQ(0u, simcard_stream_count());
         },
         [] { aplay_dis(); }},
        {"arec_no_card", no_card, [] { return arec_en(31); }, -5, {kLookupFailed, kNoCard}, "",
         [] {
             EXPECT_EQ(0, arec_en(31));
             // The refused second start logs its count, and a single such line shows that the
             // first call went on to the card lookup instead of returning early.
             EXPECT_EQ(1u, log_count(log_e(kTag, "arec_en arec_count:1 return")));
         },
         [] { arec_dis(); }},
        {"aplay_not_ready", [] { simcard_set_pcm_present(0, 40, 0, 0); },
         [] { return aplay_en(40); }, -5, {cannot_open("aplay_en", 40, 'p')}, "",
         [] { EXPECT_TRUE(cmd::stream(0).closed); }, [] { aplay_dis(); }},
        {"arec_not_ready", [] { simcard_set_pcm_present(0, 31, 1, 0); },
         [] { return arec_en(31); }, -5, {cannot_open("arec_en", 31, 'c')}, "",
         [] { EXPECT_TRUE(cmd::stream(0).closed); }, [] { arec_dis(); }},
        {"aplay_start_fails", [] { simcard_fail_pcm_start(0, 40, 0, 1); },
         [] { return aplay_en(40); }, -1, {log_e(kTag, "aplay_en::error pcm_start ret = -1...\n")},
         "", [] { EXPECT_TRUE(cmd::stream(0).closed); }, [] { aplay_dis(); }},
        {"arec_start_fails", [] { simcard_fail_pcm_start(0, 31, 1, 1); },
         [] { return arec_en(31); }, -1, {log_e(kTag, "arec_en::error pcm_start ret = -1...\n")},
         "", [] { EXPECT_TRUE(cmd::stream(0).closed); }, [] { arec_dis(); }},

        // ---- echo test ----
        {"echo_no_card", no_card, [] { echoTest("main"); return current_id; }, -1,
         {log_e(kTag, "arec_dis arec_count:0 return"), kLookupFailed, kNoCard, kLookupFailed,
          kNoCard, kLookupFailed, kNoCard},
         "", [] { EXPECT_EQ(0u, simcard_stream_count()); }, nothing},
        {"echo_playback_device_absent", [] { simcard_set_pcm_present(0, 40, 0, 0); },
         [] { echoTest("main"); return current_id; }, 0,
         {log_e(kTag, "arec_dis arec_count:0 return"), log_i(kTag, "arec_en start sucess"),
          cannot_open("aplay_en", 40, 'p')},
         "", [] { EXPECT_EQ(1u, simcard_open_pcms()) << "the capture stream runs"; }, nothing},

        // ---- microphone commands ----
        {"ultra_mic_start_no_card", [] { no_card(); unlink(kUltrasoundRecordPath); },
         [] { ultraMicTestStartRecord(); return current_id; }, -1, {kLookupFailed, kNoCard}, "",
         [] {
             // arrange removed any earlier recording, so a file found here could only come from
             // this call. The card lookup has to fail before the file is created.
             EXPECT_FALSE(file_exists(kUltrasoundRecordPath));
             EXPECT_EQ(0u, simcard_stream_count());
         },
         nothing},
        {"ultra_mic_stop_no_card", no_card, [] { ultraMicTestStopRecord(); return current_id; },
         -1, {kLookupFailed, kNoCard}, "", nothing, nothing},
        {"seal_start_no_card", [] { no_card(); rel::make_seal_folder(); unlink(kMicSealRecordPath); },
         [] { micSealTestStartRecord(3); return current_id; }, -1, {kLookupFailed, kNoCard}, "",
         [] { EXPECT_FALSE(file_exists(kMicSealRecordPath)); }, nothing},
        {"seal_stop_no_card", no_card, [] { micSealTestStopRecord(); return current_id; }, -1,
         {kLookupFailed, kNoCard}, "", nothing, nothing},
        {"single_mic_thread_not_created", [] { fail_next_pthread_create(1); },
         [] { micTest("main"); return current_id; }, -1, {kThreadCreate}, "",
         [] {
             // The zero handle records that there is no thread to join. The running flag was set
             // before the thread was requested and is still set at this point.
             EXPECT_EQ(pthread_t{}, threadCapture);
             EXPECT_TRUE(capture_running) << "the next command clears it";
             log_clear();
             micTest("false");
             // Joining a handle that names no thread is undefined, so the stop command must skip
             // the join and just clear the flag.
             EXPECT_EQ(0u, log_count(log_i(kTag, "join thread start")));
             EXPECT_FALSE(capture_running);
         },
         nothing},
        {"seal_folder_missing",
         [] { std::filesystem::remove_all(std::filesystem::path(kMicSealRecordPath).parent_path()); },
         [] { micTest("MicSealTest=DualMic"); return current_id; }, 25,
         {cap_e(std::string("wave_capture_start: Unable to create file '") + kMicSealRecordPath +
                "'\n"),
          capture_error_exit(-22)},
         "", nothing, nothing},
        {"ultra_mic_file_not_creatable", [] {
             // mkdir fails on an existing name, so an earlier recording goes first. A directory at
             // the path stops the file from being created whatever the user's rights are, which
             // removing permissions would not do for root.
             unlink(kUltrasoundRecordPath);
             ASSERT_EQ(0, mkdir(kUltrasoundRecordPath, 0755));
         },
         [] { micTest("ultraMicRecordTest=true"); return current_id; }, 20,
         {cap_e(std::string("wave_capture_start: Unable to create file '") +
                kUltrasoundRecordPath + "'\n"),
          capture_error_exit(-22)},
         "", nothing, [] { remove_if_dir(kUltrasoundRecordPath); }},
        {"ultra_mic_refused_while_sealing_leaves_its_routes",
         [] { rel::make_seal_folder(); micSealTestStartRecord(2); },
         [] { micTest("ultraMicRecordTest=true"); return current_id; }, 20,
         {cap_e("wave_capture_start: device is busy.")}, "", nothing, nothing},

        // ---- receiver and speaker commands ----
        {"receiver_thread_not_created", [] { fail_next_pthread_create(1); },
         [] { receiverTest("receiver_test_handset"); return current_id; }, -1, {kThreadCreate},
         "",
         [] {
             EXPECT_EQ(pthread_t{}, threadPlayback);
             EXPECT_TRUE(playback_running);
             log_clear();
             receiverTest("false");
             // As for the microphone, no thread exists, so the stop command may not join. The log
             // was cleared just above, so the count covers the stop command alone.
             EXPECT_EQ(0u, log_count(log_i(kTag, "join thread start")));
             EXPECT_FALSE(playback_running);
         },
         nothing},
        {"speaker_thread_not_created", [] { fail_next_pthread_create(1); },
         [] { speakerTest("speaker_test"); return current_id; }, -1, {kThreadCreate}, "",
         [] { EXPECT_EQ(pthread_t{}, threadPlayback); }, nothing},
        {"ultra_receiver_refused_as_busy_leaves_its_routes",
         [] { write_spk_wav(48000); ultraReceiverTestStartPlayback(); },
         [] { receiverTest("ultraReceiverplaybackTest=true"); return current_id; }, 19,
         {play_e("wave_playback_start: PCM device 0:0 is busy")}, "", nothing, nothing},
        {"ultra_receiver_file_missing", [] { unlink(kSpkWavPath); },
         [] { ultraReceiverTestStartPlayback(); return current_id; }, 19,
         {play_e(std::string("wave_playback_start: Unable to open file '") + kSpkWavPath + "'")},
         "", nothing, nothing},

        // ---- playback worker (through the speaker test) ----
        {"playback_worker_no_card", no_card,
         [] { speakerTest("speaker_test"); return current_id; }, -1,
         {kLookupFailed, kNoCard, log_i(kTag, "start playback thread"), kLookupFailed, kNoCard},
         "",
         [] {
             // The lookup lines occur twice in this row: once from the route switch on the calling
             // thread, and once from the worker after its start line. The worker then ends without
             // clearing the flag, unlike its later failures.
             EXPECT_TRUE(playback_running) << "left set without a card";
             log_clear();
             speakerTest("false");
             // Here a thread was created and has ended by itself, so its handle still has to be
             // joined, exactly once, by the stop command.
             EXPECT_EQ(1u, log_count(log_i(kTag, "join thread end")));
         },
         nothing},
        {"playback_worker_stream_not_ready", [] { simcard_set_pcm_present(0, 0, 0, 0); },
         [] { speakerTest("speaker_test"); return current_id; }, 23,
         {log_e(kTag, "Unable to open PCM device 0 (" + sim::open_node_error(0, 0, false, ENOENT) + ")\n")},
         "", [] { EXPECT_TRUE(cmd::wait_until([] { return !playback_running; })); }, nothing},
        {"playback_worker_buffer_not_allocated",
         [] { fail_next_allocation(Alloc::calloc_call, kWorkerBufferBytes); },
         [] { speakerTest("speaker_test"); return current_id; }, 23,
         {log_e(kTag, "Unable to allocate 8192 bytes\n")}, "",
         [] {
             // The worker clears the flag on its own thread, possibly after its last line was
             // logged, so the flag is polled rather than read once.
             EXPECT_TRUE(cmd::wait_until([] { return !playback_running; }));
             // The stream was opened before the buffer was requested. It must be closed again on
             // this path, and no write may have reached it.
             EXPECT_EQ(0, simcard_wait_closed(0, 5000));
             EXPECT_EQ(0u, cmd::stream(0).writes);
         },
         nothing},
        {"playback_worker_write_fails", [] { simcard_fail_write_after(0, 0, 2); },
         [] { speakerTest("speaker_test"); return current_id; }, 23,
         {worker_tone_init(), log_e(kTag, "Error playing sample\n"), kPcmClose}, "",
         [] {
             EXPECT_TRUE(cmd::wait_until([] { return !playback_running; }));
             // The two writes that were let through are counted and the failing third is not.
             EXPECT_EQ(2u, cmd::stream(0).writes);
         },
         nothing},
        {"playback_worker_file_write_fails",
         [] {
             // mkstemp rewrites the X characters, so the path must be a writable array. The file
             // is unlinked at once and lives on through its descriptor, so closing that leaves
             // nothing on disk.
             char path[] = "/tmp/aet_fault_XXXXXX";
             const int fd = mkstemp(path);
             unlink(path);
             // 65536 bytes are eight worker buffers of 8192, so the failure after one write comes
             // well before the data runs out.
             ASSERT_TRUE(write(fd, pattern_bytes(65536).data(), 65536) == 65536);
             place_fd(fd, kAudioFd);
             setFd(kAudioFd, 0, 65536);
             simcard_fail_write_after(0, 0, 1);
         },
         [] { speakerTest("speaker_test"); return current_id; }, 23,
         {log_e(kTag, "Error playing sample\n"), kPcmClose}, "",
         [] {
             EXPECT_TRUE(cmd::wait_until([] { return !playback_running; }));
             EXPECT_EQ(1u, cmd::stream(0).writes);
         },
         [] { close(kAudioFd); mFd = -1; }},
        {"playback_worker_file_read_fails",
         [] {
             // /dev/null opened for writing only makes read fail with EBADF, which is 9 on Linux.
             // That and the fixed descriptor number give the expected "en:9 fd:100".
             place_fd(open("/dev/null", O_WRONLY), kUnreadableFd);
             setFd(kUnreadableFd, 0, 1 << 20);
         },
         [] { speakerTest("speaker_test"); return current_id; }, 23,
         {log_e(kTag, "read error en:9 fd:100"), kPcmClose}, "",
         [] {
             EXPECT_TRUE(cmd::wait_until([] { return !playback_running; }));
             // The first read already failed, so nothing was there to send to the stream.
             EXPECT_EQ(0u, cmd::stream(0).writes);
         },
         [] { close(kUnreadableFd); mFd = -1; }},

        // ---- capture worker (through the single microphone test) ----
        {"capture_worker_no_card", no_card, [] { micTest("main"); return current_id; }, -1,
         {kLookupFailed, kNoCard, log_i(kTag, "start capture thread"), kLookupFailed, kNoCard},
         "",
         [] {
             log_clear();
             micTest("false");
             // The worker ended after its own failed lookup, but its handle remains, so the stop
             // command joins it once.
             EXPECT_EQ(1u, log_count(log_i(kTag, "join thread end")));
         },
         nothing},
        {"capture_worker_stream_not_ready",
         [] { simcard_set_pcm_present(0, 0, 1, 0); trackMaxAmplitude(std::vector<int16_t>{-4321}.data(), 1); },
         [] { micTest("main"); return current_id; }, 16,
         {log_e(kTag, "Unable to open PCM device (" + sim::open_node_error(0, 0, true, ENOENT) + ")\n")},
         "",
         [] {
             EXPECT_TRUE(capture_running) << "the worker never clears it";
             // arrange fed a single sample of -4321, which is kept as its magnitude, 4321. A
             // worker that never gets its stream open must not reset that peak.
             EXPECT_EQ(4321, getMaxAmplitude()) << "the peak keeps its value";
         },
         nothing},
        {"capture_worker_buffer_not_allocated",
         [] { fail_next_allocation(Alloc::malloc_call, capture_buffer_bytes(2)); },
         [] { micTest("main"); return current_id; }, 16,
         {log_e(kTag, "Unable to allocate 16384 bytes\n")}, "",
         [] { EXPECT_EQ(0, simcard_wait_closed(0, 5000)); }, nothing},
        {"capture_worker_read_fails",
         [] {
             // 0 lets no read through, so the very first one fails.
             simcard_fail_read_after(0, 0, 0);
             // The temporary vector lives until the end of this statement, long enough for the
             // call to read its one sample.
             trackMaxAmplitude(std::vector<int16_t>{4321}.data(), 1);
         },
         [] { micTest("main"); return current_id; }, 16, {log_w(kTag, "capture end!!!")}, "",
         [] {
             // The failed read is not counted, and the checks below show that the worker touched
             // neither the running flag nor the peak.
             EXPECT_EQ(0u, cmd::stream(0).reads);
             EXPECT_TRUE(capture_running);
             EXPECT_EQ(4321, getMaxAmplitude());
         },
         nothing},

        // ---- WAV playback service ----
        {"wave_playback_no_path", nothing,
         [] { return wave_playback_start(nullptr, 0, 0, 2048, 2); }, -22,
         {play_e("wave_playback_start: Invalid path")}, "", nothing, nothing},
        {"wave_playback_busy", [] { write_spk_wav(4096); ASSERT_EQ(0, start_spk()); },
         [] { return start_spk(); }, -16, {play_e("wave_playback_start: PCM device 0:0 is busy")},
         "", nothing, nothing},
        {"wave_playback_record_not_allocated",
         [] { write_spk_wav(4096); fail_next_allocation(Alloc::nothrow_new); },
         [] { return start_spk(); }, -12,
         {play_e("wave_playback_start: Failed to allocate memory for pcm_usage")}, "",
         [] { EXPECT_EQ(0, start_spk()) << "nothing is left in the registry"; }, nothing},
        {"wave_playback_file_missing", [] { unlink(kMissingWav.c_str()); },
         [] { return start_spk(kMissingWav.c_str()); }, -5,
         {play_e("wave_playback_start: Unable to open file '" + kMissingWav + "'")}, "", nothing,
         nothing},
        {"wave_playback_not_riff_wave",
         [] { ASSERT_TRUE(write_file(kNotWav, pattern_bytes(100))); },
         [] { return start_spk(kNotWav.c_str()); }, -22,
         {play_e("wave_playback_start: '" + kNotWav + "' is not a riff/wave file")}, "",
         [] { EXPECT_EQ(0u, simcard_stream_count()); }, nothing},
        {"wave_playback_ranges_absent",
         [] { write_spk_wav(4096); simcard_set_params_absent(0, 0, 0, 1); },
         [] { return start_spk(); }, -22,
         {play_e("is_supported_pcm_params: Unable to open PCM device 0:0"),
          play_e("wave_playback_start: Not supported pcm params")},
         // Both tinyalsa eras say so when the kernel refuses the refinement.
         "SNDRV_PCM_IOCTL_HW_REFINE error (22)\n", nothing, nothing},
        {"wave_playback_rate_out_of_range",
         [] {
             write_spk_wav(4096);
             // The file is at 48000 Hz, so a top rate of 44100 fails just the rate check, and the
             // line names the upper bound that was passed.
             simcard_set_param_range(0, 0, 0, PCM_PARAM_RATE, 8000, 44100);
         },
         [] { return start_spk(); }, -22,
         {play_e("check_param: Sample rate is 48000Hz, device only supports <= 44100Hz"),
          play_e("wave_playback_start: Not supported pcm params")},
         "", nothing, nothing},
        {"wave_playback_thread_not_created",
         [] { write_spk_wav(4096); fail_next_pthread_create(1); },
         [] { return start_spk(); }, -12,
         {play_e("wave_playback_start: Unable to create pthread to capture samples")}, "",
         [] { EXPECT_EQ(0, start_spk()) << "nothing is left in the registry"; }, nothing},
        {"wave_playback_stream_not_ready",
         [] {
             write_spk_wav(4096);
             // Passes the five checks (the ranges hold over every rate), but
             // at 48 kHz no period of 1024 frames or more lasts 20 ms or less.
             simcard_set_param_range(0, 0, 0, PCM_PARAM_PERIOD_TIME, 1, 20000);
         },
         [] { return start_spk(); }, 0,
         {play_e("play_samples_thread: Unable to open PCM device 0:0 (cannot set hw params: "
                 "Invalid argument)"),
          played(0)},
         "", [] { EXPECT_EQ(-16, start_spk()) << "the record stays until a stop"; }, nothing},
        {"wave_playback_buffer_not_allocated",
         [] {
             write_spk_wav(4096);
             // The size matters here. The service makes a nothrow allocation for its usage record
             // first, and an unsized failure would hit that one, as in
             // wave_playback_record_not_allocated. Asking for 8192 bytes lets the record through
             // and fails the worker's buffer.
             fail_next_allocation(Alloc::nothrow_new, kUltraBufferBytes);
         },
         [] { return start_spk(); }, 0,
         {play_e("play_samples_thread: Unable to allocate 8192 bytes"), played(0)}, "", nothing,
         nothing},
        {"wave_playback_write_fails",
         [] { write_spk_wav(4096 * 3); simcard_fail_write_after(0, 0, 1); },
         [] { return start_spk(); }, 0,
         {play_e("play_samples_thread: Error playing sample"), played(kUltraBufferBytes)}, "",
         nothing, nothing},
        {"wave_playback_wait_end_write_fails",
         [] { write_spk_wav(4096 * 3); simcard_fail_write_after(0, 0, 1); },
         [] { return wave_playback_wait_end(kSpkWavPath, 0, 0, 2048, 2); }, -5,
         {play_e("play_samples_thread: Error playing sample"), played(kUltraBufferBytes)}, "",
         nothing, nothing},
        {"wave_playback_wait_end_stream_not_ready",
         [] {
             write_spk_wav(4096);
             // The period time is in microseconds. The 2048 frames asked for last about 42667 at
             // 48000 Hz, far over the limit of 20000, so opening fails after the parameter checks
             // have passed.
             simcard_set_param_range(0, 0, 0, PCM_PARAM_PERIOD_TIME, 1, 20000);
         },
         [] { return wave_playback_wait_end(kSpkWavPath, 0, 0, 2048, 2); }, -5,
         {play_e("play_samples_thread: Unable to open PCM device 0:0 (cannot set hw params: "
                 "Invalid argument)"),
          played(0)},
         "", nothing, nothing},
        {"wave_playback_wait_end_buffer_not_allocated",
         [] {
             write_spk_wav(4096);
             // The same fault gives 0 from wave_playback_start, which has returned before the
             // worker fails. The waiting call sees the worker end and hands its -12 to the caller.
             fail_next_allocation(Alloc::nothrow_new, kUltraBufferBytes);
         },
         [] { return wave_playback_wait_end(kSpkWavPath, 0, 0, 2048, 2); }, -12,
         {play_e("play_samples_thread: Unable to allocate 8192 bytes"), played(0)}, "", nothing,
         nothing},
        {"wave_playback_wait_end_start_fails", [] { unlink(kMissingWav.c_str()); },
         [] { return wave_playback_wait_end(kMissingWav.c_str(), 0, 0, 2048, 2); }, -5,
         {play_e("wave_playback_start: Unable to open file '" + kMissingWav + "'"),
          play_e("wave_playback_wait_end: Faild to start wave playback")},
         "", nothing, nothing},

        // ---- WAV capture service ----
        {"wave_capture_busy", [] { ASSERT_EQ(0, start_capture()); }, start_capture, -16,
         {cap_e("wave_capture_start: device is busy.")}, "", nothing, nothing},
        {"wave_capture_record_not_allocated", [] { fail_next_allocation(Alloc::nothrow_new); },
         start_capture, -12,
         {cap_e("wave_capture_start: Failed to allocate memory"), capture_error_exit(-12)}, "",
         [] { EXPECT_EQ(0, start_capture()) << "the service is idle"; }, nothing},
        {"wave_capture_file_not_creatable", nothing,
         [] { return wave_capture_start(kNoFolderWav.c_str(), 0, 0, &kStereo48k); }, -22,
         {cap_e("wave_capture_start: Unable to create file '" + kNoFolderWav + "'\n"),
          capture_error_exit(-22)},
         "", [] { EXPECT_EQ(0, start_capture()) << "the service is idle"; }, nothing},
        {"wave_capture_thread_not_created",
         [] { unlink(kCapturePath.c_str()); fail_next_pthread_create(1); }, start_capture, -12,
         {cap_e("wave_capture_start: Failed to create capture pthread"), capture_error_exit(-12)},
         "",
         [] {
             EXPECT_TRUE(file_exists(kCapturePath)) << "the created file stays";
             // The file is created by the starting call, while the header is written by the
             // worker. Without a thread the file therefore has no bytes at all.
             EXPECT_EQ(0u, read_file(kCapturePath).size());
             // A start that failed must also release the service. If it did not, this call would
             // return -16 as in wave_capture_busy.
             EXPECT_EQ(0, start_capture()) << "the service is idle";
         },
         nothing},
        {"wave_capture_stream_not_ready", [] { simcard_set_pcm_present(0, 0, 1, 0); },
         start_capture, 0, {cap_e("capture_samples_thread: Unable to open PCM device\n")}, "",
         [] {
             // The capture is stopped before its file is measured, so the size is the final one.
             wave_capture_stop(0, 0);
             EXPECT_EQ(0u, read_file(kCapturePath).size()) << "the file stays empty";
         },
         nothing},
        {"wave_capture_buffer_not_allocated",
         [] { fail_next_allocation(Alloc::nothrow_new, capture_buffer_bytes(2)); },
         start_capture, 0,
         {log_d(kCapTag, "capture_samples_thread: Unable to allocate 16384 bytes\n")}, "",
         [] {
             wave_capture_stop(0, 0);
             // Empty means that not even a header was written: the buffer is requested before the
             // worker touches the file.
             EXPECT_EQ(0u, read_file(kCapturePath).size());
         },
         nothing},
        {"wave_capture_file_write_fails", nothing,
         [] { return wave_capture_start("/dev/full", 0, 0, &kStereo48k); }, 0,
         // The header that failed at the start is tried once more at the end.
         {log_e(kCapTag, "capture_samples_thread: Unable to write the header of '/dev/full': "
                         "No space left on device"),
          log_d(kCapTag, "capture_samples_thread: Error capturing sample"),
          log_e(kCapTag, "capture_samples_thread: Unable to write '/dev/full': "
                         "No space left on device"),
          log_e(kCapTag, "capture_samples_thread: Unable to write the header of '/dev/full': "
                         "No space left on device"),
          log_d(kCapTag, "capture_samples_thread: exit")},
         "", [] { EXPECT_EQ(1u, cmd::stream(0).reads) << "one buffer read, then none"; },
         nothing},
        {"wave_capture_read_fails", [] { simcard_fail_read_after(0, 0, 2); }, start_capture, 0,
         {log_d(kCapTag, "capture_samples_thread: exit")}, "",
         [] {
             wave_capture_stop(0, 0);
             uint32_t data = 0;
             // The header has to describe the data although the recording ended in a read error.
             // `data` receives the size it states.
             EXPECT_TRUE(rel::valid_recording(kCapturePath, 2, 48000, &data));
             // Two reads were let through, each filling a buffer of 4 x 1024 frames with 4 bytes
             // per stereo frame: 2 x 16384 = 32768 bytes.
             EXPECT_EQ(2 * capture_buffer_bytes(2), data) << "the buffers read before the failure";
         },
         nothing},
    };
}

// The lines of `expected` appear in this order in `logged`.
::testing::AssertionResult in_order(const std::vector<LogLine> &expected,
                                    const std::vector<LogLine> &logged) {
    // Position in `logged` just after the last match. It never moves back, so a line expected
    // twice has to be logged twice. Lines in between that are not expected are skipped.
    size_t at = 0;
    for (const LogLine &line : expected) {
        while (at < logged.size() && !(logged[at] == line)) ++at;
        if (at == logged.size()) return ::testing::AssertionFailure() << "missing " << line;
        ++at;
    }
    // Reached at once for an empty `expected`; what must not be logged is covered by the
    // comparison of warnings and errors.
    return ::testing::AssertionSuccess();
}

// Relies on Android's priorities growing with severity, so everything from WARN up is kept.
// Applied to both the expected and the logged lines, it turns an extra or repeated error into a
// mismatch.
std::vector<LogLine> warnings_and_errors(const std::vector<LogLine> &lines) {
    std::vector<LogLine> out;
    for (const LogLine &line : lines)
        if (line.priority >= ANDROID_LOG_WARN) out.push_back(line);
    return out;
}

// Puts the card back as it was, without forgetting what was opened on it.
void heal_card() {
    // Restores the name that the lookup searches for, undoing both no_card and the renamed card.
    simcard_set_card(0, SIMCARD_CARD_NAME);
    simcard_fail_mixer_open(0, 0);
    simcard_set_instant();
}

// Joins the command fixture with the table row, so each Fault runs as a test of its own with its
// own set-up.
class FailurePathThreads : public CommandTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(FailurePathThreads, LogsItsLinesLeavesItsStateAndLeaksNothing) {
    const Fault &f = GetParam();
    // Counted before arrange, so a descriptor that arrange opens and undo forgets is reported as a
    // leak too.
    const int fds_before = open_fd_count();
    f.arrange();
    // A failed ASSERT inside arrange only leaves that lambda. Without this check the test would go
    // on with a fault that was never set up.
    ASSERT_FALSE(HasFatalFailure());
    // Some arrange steps start streams or switch routes themselves. Clearing the log and the
    // journal leaves only what act causes, which the rows expecting an empty journal depend on.
    log_clear();
    simcard_journal_clear();

    int result;
    std::string err;
    {
        // Only text written while act runs is taken, and it is read before the capture goes out of
        // scope.
        StderrCapture capture;
        result = f.act();
        err = capture.text();
    }
    EXPECT_EQ(f.result, result);
    // Workers report after the call returns: wait for the last line.
    if (!f.lines.empty()) {
        const LogLine &last = f.lines.back();
        // The last line may occur more than once in a row. In capture_worker_no_card it is logged
        // first by the caller and then by the worker, so waiting for one copy would end before the
        // worker had reported. Here `times` is 2.
        const size_t times = static_cast<size_t>(std::count(f.lines.begin(), f.lines.end(), last));
        EXPECT_TRUE(log_wait_for(last, times)) << "no " << last;
    }
    // One snapshot serves both comparisons, so a line arriving between them cannot make them
    // disagree.
    const std::vector<LogLine> logged = log_lines();
    EXPECT_TRUE(in_order(f.lines, logged));
    // in_order accepts extra lines, so this second comparison is what catches a warning or error
    // that the row does not list.
    EXPECT_EQ(warnings_and_errors(f.lines), warnings_and_errors(logged));
    EXPECT_EQ(f.stderr_text, err);
    f.check();

    // A failure that nothing used up would otherwise hit some allocation or thread start during
    // the cleanup below or in the next test.
    fail_next_allocation(Alloc::none);
    fail_next_pthread_create(0);
    // The card comes back before the tests are stopped, because the stop commands look it up too:
    // the rows ending in stop_no_card show them failing without it.
    heal_card();
    cmd::stop_all_tests();
    // Ends a recording that a row started directly through the capture service rather than through
    // a command.
    wave_capture_stop(0, 0);
    // The workers must be stopped by now, since some undo steps close the descriptor that the
    // playback worker reads from.
    f.undo();
    // Compares with the count taken before arrange, so it has to come after every close above.
    rel::expect_nothing_left(fds_before);
}

// The generator turns each row into one test and uses its name as the suffix, so a single failure
// path can be picked with a test filter, for example one ending in lookup_no_card.
INSTANTIATE_TEST_SUITE_P(Parts, FailurePathThreads, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
