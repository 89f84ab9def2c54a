// The factory run's checks, from a row's plan and made-up observations to
// its cells and verdict; and the card faults aet and the station share.
#include <gtest/gtest.h>

#include <cstdio>

#include "card/card.h"
#include "card/card_faults.h"
#include "factory/checks.h"
#include "kit/stderr_capture.h"

namespace {

using factory::ExpectedStream;
using factory::Outcome;

constexpr ExpectedStream kCapture{31, true, 1, 48000, 1024, 2};
constexpr ExpectedStream kPlayback{40, false, 1, 48000, 1024, 2};

card::Stream opened(const ExpectedStream &e) {
    card::Stream s;
    s.device = e.device;
    s.capture = e.capture;
    s.channels = e.channels;
    s.rate = e.rate;
    s.period_size = e.period_size;
    s.period_count = e.period_count;
    s.ready = s.started = true;
    return s;
}

struct StreamCase {
    const char *name;
    std::vector<card::Stream> opened;
    std::string cell;
    std::string note;  // the start of the one note; "" for none
};

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class StreamChecks : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamChecks, NameTheStreamThatDiffersFromThePlan) {
    const StreamCase &c = GetParam();
    Outcome out;
    const std::vector<size_t> matched = factory::check_streams({kCapture, kPlayback}, c.opened, &out);
    EXPECT_EQ(c.cell, out.streams);
    EXPECT_EQ(c.note.empty(), out.pass);
    if (c.note.empty()) {
        EXPECT_TRUE(out.notes.empty());
        EXPECT_EQ((std::vector<size_t>{0, 1}), matched);
    } else {
        ASSERT_EQ(1u, out.notes.size());
        EXPECT_EQ(0u, out.notes[0].find(c.note)) << out.notes[0];
    }
}

card::Stream with(card::Stream s, void (*change)(card::Stream &)) {
    change(s);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, StreamChecks,
    ::testing::Values(
        StreamCase{"AsPlanned", {opened(kCapture), opened(kPlayback)}, "capture 31, playback 40", ""},
        StreamCase{"Missing", {opened(kCapture)}, "FAIL capture 31, playback 40",
                   "playback 40 was never opened"},
        StreamCase{"NotReady",
                   {opened(kCapture), with(opened(kPlayback), [](card::Stream &s) { s.ready = false; })},
                   "FAIL capture 31, playback 40", "playback 40 could not be opened"},
        StreamCase{"OtherRate",
                   {opened(kCapture), with(opened(kPlayback), [](card::Stream &s) { s.rate = 44100; })},
                   "FAIL capture 31, playback 40", "playback 40 opened as "},
        StreamCase{"NeverStarted",
                   {opened(kCapture), with(opened(kPlayback), [](card::Stream &s) { s.started = false; })},
                   "FAIL capture 31, playback 40", "playback 40 never started"},
        StreamCase{"OneTooMany", {opened(kCapture), opened(kPlayback), opened(kPlayback)},
                   "FAIL capture 31, playback 40", "unexpected stream: "}),
    [](const ::testing::TestParamInfo<StreamCase> &info) { return std::string(info.param.name); });

card::CtlWrite write(const std::string &control, int value, int result = 0) {
    card::CtlWrite w;
    w.control = control;
    w.new_value = value;
    w.result = result;
    return w;
}

struct RouteCase {
    const char *name;
    std::vector<card::CtlWrite> started;
    std::string cell;
    std::string note;
};

void PrintTo(const RouteCase &c, std::ostream *os) { *os << c.name; }

class RouteChecks : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteChecks, CompareTheStartWriteByWrite) {
    const RouteCase &c = GetParam();
    const widget on[] = {{"A", "1"}, {"B", "2"}};
    const widget off[] = {{"A", "0"}};
    const test_example entry{1, on, off, 2, 1, "case"};
    factory::RouteWrites writes;
    writes.entry = &entry;
    writes.start = {{"A", 0, 1, "\"A\" = 1"}, {"B", 0, 2, "\"B\" = 2"}};
    writes.end = {{"A", 0, 0, "\"A\" = 0"}};
    writes.started = c.started;
    writes.ended = {write("A", 0)};
    Outcome out;
    factory::check_routes("case", writes, &out);
    EXPECT_EQ(c.cell, out.routes);
    if (c.note.empty()) {
        EXPECT_TRUE(out.pass);
        EXPECT_TRUE(out.notes.empty());
    } else {
        EXPECT_EQ(std::vector<std::string>{c.note}, out.notes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    TwoWrites, RouteChecks,
    ::testing::Values(RouteCase{"AsListed", {write("A", 1), write("B", 2)}, "2 on, 1 off", ""},
                      RouteCase{"OneLeftOut", {write("A", 1)}, "FAIL start", "start: \"B\" = 2 not written"},
                      RouteCase{"Refused", {write("A", 1), write("B", 2, -22)}, "FAIL start",
                                "start: \"B\" = 2 refused (-22)"}),
    [](const ::testing::TestParamInfo<RouteCase> &info) { return std::string(info.param.name); });

TEST(RouteChecks, ACaseMissingFromTheTableFailsTheRoutes) {
    Outcome out;
    factory::check_routes("nowhere", {}, &out);
    EXPECT_EQ("FAIL", out.routes);
    EXPECT_EQ(std::vector<std::string>{"no test case \"nowhere\" in all_test"}, out.notes);
}

TEST(CardFaults, NameTheOptionWhoseDeviceOrControlTheCardLacks) {
    struct Case {
        CardFaults faults;
        const char *option;
        const char *error;
    };
    const Case cases[] = {
        {{{99}, {}, {}}, "--no-device", "the card has no device 99"},
        {{{}, {"No Such Control"}, {}}, "--no-control", "the card has no control \"No Such Control\""},
        {{{}, {}, {"No Such Control"}}, "--refuse-writes", "the card has no control \"No Such Control\""},
    };
    for (const Case &c : cases) {
        card::reset(0);
        std::string error, option;
        EXPECT_FALSE(apply_card_faults(c.faults, &error, &option)) << c.option;
        EXPECT_EQ(c.option, option);
        EXPECT_EQ(c.error, error);
    }
    card::reset(0);
    std::string error, option;
    EXPECT_TRUE(apply_card_faults({{40}, {"TX DMIC MUX0"}, {"TX_DEC0 Volume"}}, &error, &option));
    int before = 0, after = 0;
    ASSERT_TRUE(card::control_value("TX_DEC0 Volume", &before));
    EXPECT_NE(0, card::set_control("TX_DEC0 Volume", std::to_string(before == 62 ? 61 : 62)));
    ASSERT_TRUE(card::control_value("TX_DEC0 Volume", &after));
    EXPECT_EQ(before, after) << "the refused write changed nothing";
    card::reset(0);
}

TEST(StderrCapture, KeepsWhatIsWrittenWhileItLives) {
    std::string text;
    {
        const StderrCapture capture;
        std::fputs("kept\n", stderr);
        text = capture.text();
    }
    EXPECT_EQ("kept\n", text);
}

}  // namespace
