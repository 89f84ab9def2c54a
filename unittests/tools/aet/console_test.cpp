// The front end's log sink: logcat's brief format, the level filter, and the
// exported __android_log_print that the library's lines reach.
#include "aet/console.h"

#include <android/log.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// One call of console::brief: the first four fields are its arguments, and expected is the whole
// output, down to the newline that ends every line.
struct BriefCase {
    int priority;
    const char *tag;
    int pid;
    const char *text;
    const char *expected;
};

// gtest finds this by argument-dependent lookup, so it has to stay in BriefCase's namespace;
// without it a failing case would be shown as raw bytes.
void PrintTo(const BriefCase &c, std::ostream *os) { *os << c.tag << " " << c.pid; }

class BriefFormat : public ::testing::TestWithParam<BriefCase> {};

TEST_P(BriefFormat, PrefixesEachLineWithPriorityTagAndPid) {
    const BriefCase &c = GetParam();
    EXPECT_EQ(c.expected, console::brief(c.priority, c.tag, c.pid, c.text));
}

// Widths are minimums. "aet" gets five blanks to reach 8 and pid 7 four to reach 5, while the six
// digits of 123456 widen the field uncut. Empty text still gives one prefixed line, and a priority
// without a letter, such as 0, shows as "?". Both newlines ending "one\ntwo\n\n" vanish, but the
// empty line inside "one\n\nthree" keeps its own prefix.
INSTANTIATE_TEST_SUITE_P(
    Lines, BriefFormat,
    ::testing::Values(
        // "%c/%-8s(%5d): %s": short tags are padded to 8, long ones kept whole.
        BriefCase{ANDROID_LOG_DEBUG, "aet", 7, "hi", "D/aet     (    7): hi\n"},
        BriefCase{ANDROID_LOG_INFO, "audio_engineer_test", 4242, "micTest value:main",
                  "I/audio_engineer_test( 4242): micTest value:main\n"},
        BriefCase{ANDROID_LOG_WARN, "wave_capture", 123456, "x", "W/wave_capture(123456): x\n"},
        BriefCase{ANDROID_LOG_ERROR, "tone_generator", 1, "", "E/tone_generator(    1): \n"},
        BriefCase{ANDROID_LOG_VERBOSE, "t", 1, "v", "V/t       (    1): v\n"},
        BriefCase{ANDROID_LOG_FATAL, "t", 1, "f", "F/t       (    1): f\n"},
        BriefCase{0, "t", 1, "u", "?/t       (    1): u\n"},
        // A trailing newline ends the line; inner newlines start new lines.
        BriefCase{ANDROID_LOG_ERROR, "audio_engineer_test", 9, "aplay_en::error pcm_start ret = -1...\n",
                  "E/audio_engineer_test(    9): aplay_en::error pcm_start ret = -1...\n"},
        BriefCase{ANDROID_LOG_DEBUG, "a", 2, "one\ntwo\n\n",
                  "D/a       (    2): one\nD/a       (    2): two\n"},
        BriefCase{ANDROID_LOG_DEBUG, "a", 2, "one\n\nthree",
                  "D/a       (    2): one\nD/a       (    2): \nD/a       (    2): three\n"}),
    [](const ::testing::TestParamInfo<BriefCase> &info) { return "case" + std::to_string(info.index); });

TEST(LogPriorities, ParseLettersAndNames) {
    EXPECT_EQ(ANDROID_LOG_VERBOSE, console::parse_priority("V"));
    EXPECT_EQ(ANDROID_LOG_DEBUG, console::parse_priority("d"));
    EXPECT_EQ(ANDROID_LOG_INFO, console::parse_priority("info"));
    EXPECT_EQ(ANDROID_LOG_WARN, console::parse_priority("WARN"));
    EXPECT_EQ(ANDROID_LOG_ERROR, console::parse_priority("e"));
    EXPECT_EQ(ANDROID_LOG_FATAL, console::parse_priority("Fatal"));
    // Android's priorities start at 0, so -1 can't be mistaken for one of them.
    EXPECT_EQ(-1, console::parse_priority("loud"));
    EXPECT_EQ(-1, console::parse_priority(""));
    EXPECT_EQ(ANDROID_LOG_SILENT, console::parse_priority("S"));
}

TEST(Filterspec, IsATagOrAStarAndOnePriorityLetter) {
    struct Case {
        const char *text;
        bool ok;
        const char *tag;
        int priority;
    };
    // The last colon splits the text, so "a:b:E" has the tag "a:b", and "*" comes back as an empty
    // tag. Refused are a priority spelled as a word (though parse_priority takes "info"), an
    // unknown letter, an empty tag, a tag with a blank, and text without a colon.
    for (const Case &c : {Case{"*:W", true, "", ANDROID_LOG_WARN}, Case{"wave_capture:D", true, "wave_capture", ANDROID_LOG_DEBUG},
                          Case{"audio_engineer_test:S", true, "audio_engineer_test", ANDROID_LOG_SILENT},
                          Case{"a:b:E", true, "a:b", ANDROID_LOG_ERROR}, Case{"tag:debug", false, "", 0},
                          Case{"tag:Q", false, "", 0}, Case{":W", false, "", 0}, Case{"micTest main:W", false, "", 0},
                          Case{"getMaxAmplitude", false, "", 0}}) {
        // No accepted case expects either starting value, so a parser that returns true without
        // writing its outputs fails below.
        std::string tag = "unchanged";
        int priority = -1;
        EXPECT_EQ(c.ok, console::parse_filterspec(c.text, &tag, &priority)) << c.text;
        // What a refused text leaves in the outputs isn't checked; the "" and 0 in those cases are
        // fillers.
        if (!c.ok) continue;
        EXPECT_EQ(c.tag, tag) << c.text;
        EXPECT_EQ(c.priority, priority) << c.text;
    }
}

// Never reset: the test below expects exactly its own four calls, so logging elsewhere with this
// hook installed would change the count.
int g_hook_calls = 0;
void count_hook() { ++g_hook_calls; }

TEST(LogSink, KeepsTheLibrarysLinesFromTheLevelOn) {
    console::set_capture(true);
    // DEBUG ranks below INFO, so the first of the four lines is dropped and three are kept, in
    // call order.
    console::set_min_priority(ANDROID_LOG_INFO);
    console::set_before_line(count_hook);
    __android_log_print(ANDROID_LOG_DEBUG, "audio_engineer_test", "%s", "dropped");
    __android_log_print(ANDROID_LOG_INFO, "audio_engineer_test", "%s value:%s", "micTest", "main");
    // A caller's text passed as an argument stays as it is.
    __android_log_print(ANDROID_LOG_ERROR, "wave_capture", "%s", "100%d");
    // This call takes finished text instead of a format, and has to reach the same capture and
    // hook.
    __android_log_write(ANDROID_LOG_WARN, "aet", "written");
    const std::vector<console::Line> lines = console::take_captured();
    // Stops the test here on a wrong count, before lines[0] to lines[2] are read.
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(ANDROID_LOG_INFO, lines[0].priority);
    EXPECT_EQ("audio_engineer_test", lines[0].tag);
    EXPECT_EQ("micTest value:main", lines[0].text);
    EXPECT_EQ(ANDROID_LOG_ERROR, lines[1].priority);
    EXPECT_EQ("wave_capture", lines[1].tag);
    EXPECT_EQ("100%d", lines[1].text);
    EXPECT_EQ("written", lines[2].text);
    // The card's activity is drained at every line, kept or not.
    EXPECT_EQ(4, g_hook_calls);
    // The first take handed the lines over and emptied the store.
    EXPECT_TRUE(console::take_captured().empty());
}

TEST(ShownPath, IsRelativeToTheCurrentFolderOnlyUnderIt) {
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    const std::string here = cwd;
    struct Case {
        std::string path;
        std::string shown;
    };
    // With /w as the current folder, "/w/out/a.wav" becomes "out/a.wav", but "/wx/a.wav" stays
    // whole: sharing the leading characters isn't enough, the slash must follow. The folder itself
    // and an already relative path come back unchanged.
    for (const Case &c : {Case{here + "/out/a.wav", "out/a.wav"}, Case{here + "x/a.wav", here + "x/a.wav"},
                          Case{"/nowhere/a.wav", "/nowhere/a.wav"}, Case{"out/a.wav", "out/a.wav"},
                          Case{here, here}})
        EXPECT_EQ(c.shown, console::shown_path(c.path)) << c.path;
}

}  // namespace
