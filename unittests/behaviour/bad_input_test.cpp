// Bad input to every string entry point: empty and 64 KiB strings, format
// specifiers, bytes outside ASCII, and the commands' keywords embedded in
// longer values. Each is logged literally and changes nothing beyond what
// the command does for any value it does not know.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "routing/route_switch.h"
#include "support/command_fixture.h"
#include "support/files.h"
#include "support/reliability_support.h"
#include "kit/stderr_capture.h"

namespace {

using cmd::kTag;
// The playback and capture services log under tags of their own, apart from the commands' kTag,
// and expected lines must carry the right one.
constexpr char kPlayTag[] = "audio_hw_waveplayback";
constexpr char kCapTag[] = "wave_capture";

// `name` becomes part of the generated test names, so it must be unique and limited to letters,
// digits and underscores. `text` is the value actually passed.
struct Input {
    const char *name;
    std::string text;
};

// gtest calls this when it describes a parameter, so a report shows the short name and not 64 KiB
// of text or raw control bytes.
void PrintTo(const Input &in, std::ostream *os) { *os << in.name; }

// Values reach the code through c_str(), so an entry cannot usefully hold an embedded zero byte.
// 4294967296 is 2^32, which would turn into 0, a valid index, if cut to 32 bits; the longer number
// does not fit 64 bits either. The keyword entries matter because dispatch looks for a keyword
// anywhere in the value, so a new entry containing one takes a different branch in the functions
// below.
const std::vector<Input> kInputs = {
    {"empty", ""},
    {"long_64k", std::string(65536, 'x')},
    {"format_specifiers", "%s%n%x"},
    {"many_format_specifiers", "%s%s%s%s%s%s%s%s%n%n%p%99999999d%"},
    {"non_ascii", "\xc3\xa9\xe2\x82\xac\xff\xfe\x80\x01\x1b[31m"},
    {"huge_number", "99999999999999999999"},
    {"number_past_32_bits", "4294967296"},
    {"ultra_mic_keyword_inside", "xultraMicRecordTest=true"},
    {"ultra_mic_keyword_trailing_space", "ultraMicRecordTest=true "},
    {"ultra_mic_keyword_other_case", "ultraMicRecordTest=TRUE"},
    {"seal_keyword_twice", "MicSealTest=ThreeMicMicSealTest=DualMic"},
    {"seal_keyword_newline", "MicSealTest=DualMic\n"},
    {"both_microphone_keywords", "MicSealTest=DualMic,ultraMicRecordTest=true"},
    {"ultra_receiver_keyword_inside", "ultraReceiverplaybackTest=true;"},
    {"long_with_keywords",
     std::string(65536, 'y') + "ultraReceiverplaybackTest=true" + "MicSealTest=ThreeMic"},
    {"receiver_name_longer", "receiver_test_handset_"},
    {"speaker_name_longer", "speaker_test2"},
    {"echo_name_longer", "mainmain"},
    {"false_longer", "falsefalse"},
    {"anc_longer", "anc "},
    {"name_other_case", "MAIN"},
};

bool contains(const std::string &s, const char *word) { return s.find(word) != std::string::npos; }

// Every line, without the card lookup's first-success line (it comes with
// whichever call looks the card up first).
std::vector<LogLine> lines_without_lookup() {
    std::vector<LogLine> out;
    for (const LogLine &line : log_lines())
        if (!cmd::starts_with(line.text, "get_snd_card_num:")) out.push_back(line);
    return out;
}

// What stopping a capture logs when none is running. Both microphone keyword branches stop first,
// so both expect these lines.
std::vector<LogLine> capture_stop_lines() {
    return {log_d(kCapTag, "wave_capture_stop: card 0, device 0"),
            log_w(kCapTag, "wave_capture_stop: this_cap_ctx is null"),
            log_d(kCapTag, "wave_capture_stop: exit")};
}

// What each command logs for a value it does not start anything for, with
// no test active: its keyword dispatch, then route switching not finding
// the value (or ending nothing for "false").
std::vector<LogLine> echo_lines(const std::string &v) {
    // pre_string is empty at first: only the empty value equals it.
    std::vector<LogLine> lines = {
        log_d(kTag, "echoTest value=" + v + " pre_string= same " + (v.empty() ? "1" : "0")),
        log_e(kTag, "arec_dis arec_count:0 return"), log_d(kTag, "exit sec mic echo test")};
    // The value is handed to route switching unchanged, whatever it contains.
    cmd::append(lines, cmd::switch_lines(-1, v, 1, -1));
    return lines;
}

// Mirrors the dispatch order of the command. The "ultra" keyword is tested first, so
// "MicSealTest=DualMic,ultraMicRecordTest=true" is expected to take that branch although the other
// keyword stands earlier in the text.
std::vector<LogLine> mic_lines(const std::string &v) {
    std::vector<LogLine> lines;
    if (contains(v, "ultraMicRecordTest")) {
        lines = {log_i(kTag, "ultraMicRecordTest value:" + v),
                 log_d(kTag, "ultraMicTestStopRecord: enter")};
        cmd::append(lines, capture_stop_lines());
        // After a stop, the route is switched with "false" and not with the value itself, so the
        // value appears only in the first line.
        cmd::append(lines, cmd::switch_lines(-1, "false", 8, -1));
    } else if (contains(v, "MicSealTest")) {
        lines = {log_i(kTag, "micTest value:" + v), log_d(kTag, "micSealTestStopRecord: enter")};
        cmd::append(lines, capture_stop_lines());
        cmd::append(lines, cmd::switch_lines(-1, "false", 7, -1));
    } else {
        // Here the order is reversed: the switching lines come first and the value is logged last.
        lines = cmd::switch_lines(-1, v, 2, -1);
        lines.push_back(log_i(kTag, "micTest value:" + v));
    }
    return lines;
}

// Like the microphone variant but with a single keyword. The entry "long_with_keywords" holds
// keywords of both commands, so it takes the keyword branch in each of them.
std::vector<LogLine> receiver_lines(const std::string &v) {
    std::vector<LogLine> lines = {log_d(kTag, "receiverTest")};
    if (contains(v, "ultraReceiverplaybackTest")) {
        lines.push_back(log_i(kTag, "ultraReceiverplaybackTest value:" + v));
        lines.push_back(log_d(kTag, "ultraReceiverTestStopPlayback: enter"));
        // Stopping a playback that was never started is reported as an error line, which is the
        // expected outcome here.
        lines.push_back(log_e(kPlayTag, "wave_playback_stop: PCM device 0:0 is inactive"));
        cmd::append(lines, cmd::switch_lines(-1, "false", 9, -1));
    } else {
        cmd::append(lines, cmd::switch_lines(-1, v, 5, -1));
    }
    return lines;
}

// This command has no keyword branch, so even values holding another command's keyword go straight
// to route switching.
std::vector<LogLine> speaker_lines(const std::string &v) {
    std::vector<LogLine> lines = {log_d(kTag, "speakerTest")};
    cmd::append(lines, cmd::switch_lines(-1, v, 6, -1));
    return lines;
}

// Pairs an entry point with the function that predicts its log. A further command needs both, plus
// a row in kCommands, to be run against every input.
struct Command {
    const char *name;
    void (*run)(const char *value);
    std::vector<LogLine> (*lines)(const std::string &value);
};

void PrintTo(const Command &c, std::ostream *os) { *os << c.name; }

const Command kCommands[] = {
    {"echoTest", echoTest, echo_lines},
    {"micTest", micTest, mic_lines},
    {"receiverTest", receiverTest, receiver_lines},
    {"speakerTest", speakerTest, speaker_lines},
};

// Each test is one command with one input: 4 commands times 21 inputs make 84 cases.
class CommandInput : public CommandTest,
                     public ::testing::WithParamInterface<std::tuple<Command, Input>> {};

TEST_P(CommandInput, IsLoggedLiterallyAndStartsNothing) {
    const Command &c = std::get<0>(GetParam());
    const std::string &v = std::get<1>(GetParam()).text;
    // Counted before the command runs, so descriptors the fixture already holds are not taken for
    // a leak.
    const int fds_before = open_fd_count();

    c.run(v.c_str());

    // Comparing whole vectors checks the text, the order and the absence of extra lines together.
    // A "%s" treated as a format would change the text and fail here.
    EXPECT_EQ(c.lines(v), lines_without_lookup());
    // -1 means no route became active.
    EXPECT_EQ(-1, current_id);
    EXPECT_EQ(0u, simcard_journal_size()) << "no control was written";
    EXPECT_EQ(0u, simcard_stream_count()) << "no stream was opened";
    EXPECT_EQ(0, threads_created());
    rel::expect_nothing_left(fds_before);
}

INSTANTIATE_TEST_SUITE_P(
    Values, CommandInput, ::testing::Combine(::testing::ValuesIn(kCommands), ::testing::ValuesIn(kInputs)),
    [](const auto &info) {
        // Gives names such as "echoTest_empty", which can be used in a test filter.
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// Needs only the inputs, as it tests what echoTest keeps from one call to the next.
class EchoInput : public CommandTest, public ::testing::WithParamInterface<Input> {};

TEST_P(EchoInput, RemembersOnlyItsFirstEightBytes) {
    const std::string &v = GetParam().text;
    echoTest(v.c_str());
    // Drops the first call's lines, so that the front of the log is the second call's opening
    // line.
    log_clear();
    echoTest("false");
    ASSERT_FALSE(log_lines().empty());
    // The remembered value shows up as pre_string in the next call: "MicSealTest=DualMic\n" leaves
    // "MicSealT", and "mainmain" fits exactly. Shorter values are kept whole, since substr stops
    // at the end. "falsefalse" leaves "falsefal", which still differs from "false", hence "same
    // 0".
    EXPECT_EQ(log_d(kTag, "echoTest value=false pre_string=" + v.substr(0, 8) + " same 0"),
              log_lines().front());
}

INSTANTIATE_TEST_SUITE_P(Values, EchoInput, ::testing::ValuesIn(kInputs),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- control writer ---------------------------------------------------------------

class ControlInput : public SimTest, public ::testing::WithParamInterface<Input> {};

// As a control, the string names none (by name, or by a number past the
// card's list); as a value it is no item of an enumeration, and a string on
// an integer control, or a number out of every range.
TEST_P(ControlInput, IsLoggedLiterallyAndChangesNoControl) {
    const std::string &v = GetParam().text;
    // The writer takes a leading digit as the sign of a number, so the expected messages depend on
    // the first character alone.
    const bool numeric = !v.empty() && v[0] >= '0' && v[0] <= '9';
    // One pair for each way to fail: an unknown control, a bad value for an enumeration, and a bad
    // value for an integer control. The pointers borrow from `v`, which outlives them.
    const widget pairs[] = {
        {v.c_str(), "1"}, {"TX DMIC MUX0", v.c_str()}, {"TX_DEC0 Volume", v.c_str()}};

    mixer *m = mixer_open(0);
    ASSERT_NE(nullptr, m);
    std::string err;
    {
        // The capture is limited to this block, so gtest's own output goes to the real standard
        // error again. The text has to be copied out before the block ends, because the temporary
        // file goes with the object.
        StderrCapture capture;
        set_widgets(m, pairs, 3);
        err = capture.text();
    }
    mixer_close(m);

    std::vector<LogLine> expected;
    // Each pair is logged, including those the writer then rejects, and the newline is part of the
    // message.
    for (const widget &pair : pairs) {
        expected.push_back(log_d(kTag, std::string("echo test set_widgets() parms1 = ") +
                                           pair.control + ",parms2 = " + pair.value + "\n"));
    }
    EXPECT_EQ(expected, log_lines());
    // The first pair fails the same way for all inputs. A number is then refused as out of range
    // by both remaining controls, giving one message twice; any other text gets a message that
    // depends on the type of control.
    EXPECT_EQ(std::string("Invalid mixer control\n") +
                  (numeric ? "Error: invalid value\nError: invalid value\n"
                           : "Error: invalid enum value\n"
                             "Error: only enum types can be set with strings\n"),
              err);
    EXPECT_EQ("ZERO", cmd::enum_value("TX DMIC MUX0"));
    // Starting at -1 keeps a read that stores nothing from passing as the expected 84.
    int left = -1, right = -1;
    // Both values of the control are read, since a number is written to every value and a partial
    // change would otherwise go unnoticed.
    EXPECT_EQ(0, simcard_ctl_value(0, "TX_DEC0 Volume", 0, &left));
    EXPECT_EQ(0, simcard_ctl_value(0, "TX_DEC0 Volume", 1, &right));
    EXPECT_EQ(84, left);
    EXPECT_EQ(84, right);
}

INSTANTIATE_TEST_SUITE_P(Values, ControlInput, ::testing::ValuesIn(kInputs),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- WAV service paths ------------------------------------------------------------

class PathInput : public SimTest, public ::testing::WithParamInterface<Input> {};

// No such file: the path is logged as given.
TEST_P(PathInput, PlaybackOfAMissingFileLogsThePathLiterally) {
    const std::string &path = GetParam().text;
    const int fds_before = open_fd_count();
    EXPECT_EQ(-5, wave_playback_start(path.c_str(), 0, 0, 2048, 2));
    // This call tries to start the playback itself, so the missing-file line is expected a second
    // time, followed by its own failure line.
    EXPECT_EQ(-5, wave_playback_wait_end(path.c_str(), 0, 0, 2048, 2));
    const LogLine missing = log_e(kPlayTag, "wave_playback_start: Unable to open file '" + path + "'");
    EXPECT_EQ((std::vector<LogLine>{missing, missing,
                                    log_e(kPlayTag, "wave_playback_wait_end: Faild to start "
                                                    "wave playback")}),
              log_lines());
    EXPECT_EQ(0u, simcard_stream_count());
    // The file is found missing before a stream or thread exists, so there is nothing to clean up.
    EXPECT_EQ(0, threads_created());
    EXPECT_EQ(fds_before, open_fd_count());
}

// The path lies in a folder that does not exist, so nothing is created
// whatever the name.
TEST_P(PathInput, CaptureToAnUncreatableFileLogsThePathLiterally) {
    TempDir dir;
    // Only "missing" is absent, not the temporary folder. The empty input gives a path ending in
    // "missing/", which fails as well.
    const std::string path = dir.file("missing/" + GetParam().text);
    const wave_capture_config config{48000, 2, 0};
    const int fds_before = open_fd_count();
    EXPECT_EQ(-22, wave_capture_start(path.c_str(), 0, 0, &config));
    // The middle message ends in a newline of its own, while the lines around it do not.
    EXPECT_EQ((std::vector<LogLine>{
                  log_d(kCapTag, "wave_capture_start: card 0, device 0"),
                  log_e(kCapTag, "wave_capture_start: Unable to create file '" + path + "'\n"),
                  log_e(kCapTag, "wave_capture_start: error exit, ret -22")}),
              log_lines());
    EXPECT_EQ(0, threads_created());
    EXPECT_EQ(fds_before, open_fd_count());
    // The service stays idle.
    wave_capture_stop(0, 0);
    // The warning shows that the failed start left no capture context behind; the count of one
    // also shows that the start did not log it.
    EXPECT_EQ(1u, log_count(log_w(kCapTag, "wave_capture_stop: this_cap_ctx is null")));
}

INSTANTIATE_TEST_SUITE_P(Values, PathInput, ::testing::ValuesIn(kInputs),
                         [](const auto &info) { return std::string(info.param.name); });

class EmptyPath : public SimTest {};

// The parameterised capture test puts a folder in front of each input, so a truly empty path is
// tried only here.
TEST_F(EmptyPath, CaptureIsRefused) {
    const wave_capture_config config{48000, 2, 0};
    EXPECT_EQ(-22, wave_capture_start("", 0, 0, &config));
    EXPECT_EQ(1u, log_count(log_e(kCapTag, "wave_capture_start: Unable to create file ''\n")));
    EXPECT_EQ(0, threads_created());
}

}  // namespace
