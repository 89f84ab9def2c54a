// aet list: every function a command line can call, and every value the
// test commands take with what it starts.
#include <gtest/gtest.h>

#include "aet/commands.h"
#include "run_aet.h"

namespace {

std::vector<std::string> list_lines() {
    TempDir dir;
    const AetRun r = run_aet({"list"}, dir.path());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    return r.lines();
}

// "  FUNCTION VALUE" padded to column 48, then what the value does.
std::string value_line(const std::string &function, const std::string &value, const std::string &effect) {
    std::string head = "  " + function + " " + value;
    head.resize(std::max<size_t>(head.size(), 48), ' ');
    return head + " " + effect;
}

TEST(List, NamesEveryCallableFunctionWithItsUsage) {
    const std::vector<std::string> lines = list_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("functions:", lines[0]);
    const std::vector<Function> &all = functions();
    ASSERT_GT(lines.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ("  " + std::string(all[i].name) + (*all[i].usage ? " " + std::string(all[i].usage) : ""),
                  lines[i + 1]);
    EXPECT_EQ("values:", lines[all.size() + 1]);
}

// What each kind of value does, one case each: a row that starts streams,
// a row that only switches routes, a keyword, and the stops.
TEST(List, SaysWhatEachValueStarts) {
    const std::vector<std::string> lines = list_lines();
    for (const std::string &wanted :
         {value_line("echoTest", "main", "row \"echo main\", starts capture 31, playback 40"),
          value_line("echoTest", "hs_hp", "row \"echo hs_hp\", starts capture 31, playback 30"),
          value_line("echoTest", "main_hp", "row \"echo main_hp\", routes only"),
          value_line("echoTest", "anc", "does nothing"),
          value_line("micTest", "sec", "row \"single_mic sec\", starts capture 0"),
          value_line("micTest", "ultraMicRecordTest=true",
                     "row \"ultra_mic ultra_mic\", starts capture 0 (records mmiultrasoundrecord.wav)"),
          value_line("micTest", "MicSealTest=DualMic",
                     "row \"mic_seal dual_mic\", starts capture 0 (records qelo_log/MMI_test/micsealtest.wav)"),
          value_line("micTest", "MicSealTest=*", "any other: stops the mic seal recording"),
          value_line("receiverTest", "receiver_test_headset", "row \"receiver receiver_test_headset\", starts playback 0"),
          value_line("receiverTest", "ultraReceiverplaybackTest=true",
                     "row \"ultra_receiver ultra_receiver\", starts playback 0"),
          value_line("speakerTest", "speaker_test", "row \"speaker speaker_test\", starts playback 0"),
          value_line("speakerTest", "false", "ends the test case, stops the playback")})
        EXPECT_EQ(1, std::count(lines.begin(), lines.end(), wanted)) << wanted;
}

TEST(List, TakesNoArgumentsButDefects) {
    TempDir dir;
    const AetRun r = run_aet({"list", "echoTest"}, dir.path());
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("aet: usage: aet list [defects]\n", r.err);
}

// Each defect with its default parts, what its amount sets and its default
// amount, in the card's order; each so listed is one --defect takes.
TEST(List, DefectsNamesEachWithItsPartParameterAndAmount) {
    TempDir dir;
    const AetRun r = run_aet({"list", "defects"}, dir.path());
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    const std::vector<std::string> lines = r.lines();
    ASSERT_EQ(16u, lines.size()) << r.out;
    EXPECT_EQ("defects (--defect NAME[:PART[,PART]][=AMOUNT]; without PART its default part):", lines[0]);
    EXPECT_EQ("  weak-mic            DMIC1                           sensitivity, dB = -6             "
              "the microphone is less sensitive",
              lines[2]);
    EXPECT_EQ("  swapped-headphones  headphone left,headphone right  -                                "
              "the two outputs' channels are exchanged",
              lines[10]);
    EXPECT_EQ("  dropouts            -                               one lost period in every N = 8   "
              "capture loses periods",
              lines[14]);
    std::vector<std::string> args;
    for (size_t i = 1; i < lines.size(); ++i) args.insert(args.end(), {"--defect", lines[i].substr(2, lines[i].find(' ', 2) - 2)});
    args.push_back("get_result");
    const AetRun all = run_aet(args, dir.path());
    EXPECT_EQ(0, all.status) << all.err;
}

}  // namespace
