// The factory run's checks, from a row's plan and made-up observations to
// its cells and verdict; and the card faults aet and the station share.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "card/card.h"
#include "card/card_faults.h"
#include "factory/checks.h"
#include "kit/stderr_capture.h"

namespace {

using factory::ExpectedStream;
using factory::Outcome;

// Every stream case is checked against these two, passed capture first, and that order is also the
// order of the names in the expected cell: "capture 31, playback 40".
constexpr ExpectedStream kCapture{31, true, 1, 48000, 1024, 2};
constexpr ExpectedStream kPlayback{40, false, 1, 48000, 1024, 2};

// Builds the observation that agrees with the plan in each field copied here, so a case starts
// from a match and spoils one thing. A field that the plan gains and the check compares has to be
// copied here as well, or the matching case no longer matches.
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

// One set of opened streams with what the check should make of it. The note doubles as the switch:
// an empty one means the case must pass.
struct StreamCase {
    const char *name;
    std::vector<card::Stream> opened;
    std::string cell;
    std::string note;  // the start of the one note; "" for none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. It makes listings and failures show the case's name, not a dump of its bytes.
void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class StreamChecks : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamChecks, NameTheStreamThatDiffersFromThePlan) {
    const StreamCase &c = GetParam();
    Outcome out;
    // The returned indices are compared only when the case passes, where two streams opened in the
    // plan's order give {0, 1}. What the check returns for a failing plan is left open here.
    const std::vector<size_t> matched = factory::check_streams({kCapture, kPlayback}, c.opened, &out);
    EXPECT_EQ(c.cell, out.streams);
    EXPECT_EQ(c.note.empty(), !out.failed());
    if (c.note.empty()) {
        EXPECT_TRUE(out.notes.empty());
        EXPECT_EQ((std::vector<size_t>{0, 1}), matched);
    } else {
        // One deviation must give exactly one note. It is an ASSERT because the next line reads
        // notes[0], which an empty vector does not have.
        ASSERT_EQ(1u, out.notes.size());
        // A position of 0 means the note begins with the expected text. OtherRate relies on this:
        // it gives only "playback 40 opened as " and leaves the wording after it free. A note
        // without the text yields npos and fails too.
        EXPECT_EQ(0u, out.notes[0].find(c.note)) << out.notes[0];
    }
}

// Takes the stream by value, so the change touches a copy and the caller's stream stays as it was.
// The plain function pointer accepts only lambdas that capture nothing.
card::Stream with(card::Stream s, void (*change)(card::Stream &)) {
    change(s);
    return s;
}

// Each failing case spoils the playback side or adds to it, while the capture stays as planned.
// The cell still names the planned streams, with FAIL in front: OneTooMany opens three, yet its
// cell lists two and the third appears in the note alone. The names become part of the test names,
// so they must be unique and free of blanks and dashes.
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

// A result of 0 is a write that went through; the Refused case passes -22, which comes back in its
// note as "refused (-22)".
card::CtlWrite write(const std::string &control, int value, int result = 0) {
    card::CtlWrite w;
    w.control = control;
    w.new_value = value;
    w.result = result;
    return w;
}

// Only the start writes vary from case to case. The note is compared whole, unlike the stream
// cases' prefix.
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
    // The 2 and the 1 are the lengths of the two arrays above and must change with them. The entry
    // refers to those arrays and the writes point to the entry, so all of them have to live until
    // the check returns.
    const test_example entry{1, on, off, 2, 1, "case"};
    factory::RouteWrites writes;
    writes.entry = &entry;
    // The last member of each planned write is the text a note quotes: "B" = 2 here becomes start:
    // "B" = 2 not written.
    writes.start = {{"A", 0, 1, "\"A\" = 1"}, {"B", 0, 2, "\"B\" = 2"}};
    writes.end = {{"A", 0, 0, "\"A\" = 0"}};
    writes.started = c.started;
    // The end always matches its plan, so a failing case can blame only the start, and its cell
    // reads "FAIL start".
    writes.ended = {write("A", 0)};
    Outcome out;
    factory::check_routes("case", writes, &out);
    EXPECT_EQ(c.cell, out.routes);
    if (c.note.empty()) {
        EXPECT_TRUE(!out.failed());
        EXPECT_TRUE(out.notes.empty());
    } else {
        EXPECT_EQ(std::vector<std::string>{c.note}, out.notes);
    }
}

// With both writes present the cell counts them, "2 on, 1 off". With B left out or refused, the
// counts give way to the side that failed, and the single note tells the two causes apart.
INSTANTIATE_TEST_SUITE_P(
    TwoWrites, RouteChecks,
    ::testing::Values(RouteCase{"AsListed", {write("A", 1), write("B", 2)}, "2 on, 1 off", ""},
                      RouteCase{"OneLeftOut", {write("A", 1)}, "FAIL start", "start: \"B\" = 2 not written"},
                      RouteCase{"Refused", {write("A", 1), write("B", 2, -22)}, "FAIL start",
                                "start: \"B\" = 2 refused (-22)"}),
    [](const ::testing::TestParamInfo<RouteCase> &info) { return std::string(info.param.name); });

// The parameterised tests register as TwoWrites/RouteChecks, so this plain test can use the bare
// suite name. The writes are empty, with no entry set, and the note must name the case that was
// asked for.
TEST(RouteChecks, ACaseMissingFromTheTableFailsTheRoutes) {
    Outcome out;
    factory::check_routes("nowhere", {}, &out);
    EXPECT_EQ("FAIL", out.routes);
    EXPECT_EQ(std::vector<std::string>{"no test case \"nowhere\" in all_test"}, out.notes);
}

// A measurement decides its own verdict, at, just inside and just outside
// each limit, and its failure shows the value beyond the bound it broke.
struct LimitCase {
    const char *name;
    // Initialised in the order name, where, value, unit, low bound, high bound.
    factory::Measurement m;
    std::string reason;  // "" when it passes
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class MeasurementLimits : public ::testing::TestWithParam<LimitCase> {};

// The same expectation is checked twice: on the measurement itself, and after it is added to an
// outcome, which must take over the reason word for word as its one failure.
TEST_P(MeasurementLimits, PassWithinTheirLimitsAndSayHowFarOutside) {
    const LimitCase &c = GetParam();
    EXPECT_EQ(c.reason.empty(), c.m.pass());
    EXPECT_EQ(c.reason, c.m.reason());
    Outcome out;
    out.add(c.m);
    EXPECT_EQ(c.reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reason}, out.failures);
    EXPECT_EQ(c.reason.empty() ? factory::Verdict::pass : factory::Verdict::fail, out.verdict());
}

// Fills the side of a limit that has no bound; a figure with it on both sides is merely reported,
// and fails only when there is no number.
constexpr double kNone = factory::kNoBound;
// -45.0 dBFS within 0.01 dB.
constexpr double kLow = -45.01, kHigh = -44.99;

// The bounds themselves pass. A failure prints as many decimals as it takes to tell the value from
// its bound: 35.24 against 40 shows as 35.2 and 40.0, but 39.96 would round to 40.0, so it gets
// two, and -69.996 would still read -70.00 at two, so it gets three. Frames are whole and print
// none. NaN needs handling of its own, since it compares false with both bounds: it must fail as
// "not measured" even where no bound is set.
INSTANTIATE_TEST_SUITE_P(
    Bounds, MeasurementLimits,
    ::testing::Values(
        LimitCase{"AtAHighLimit", {"peak", "receiver", -70, "dBFS", kNone, -70}, ""},
        LimitCase{"JustBelowAHighLimit", {"peak", "receiver", -70.004, "dBFS", kNone, -70}, ""},
        LimitCase{"JustAboveAHighLimit", {"peak", "receiver", -69.996, "dBFS", kNone, -70},
                  "receiver: peak -69.996 dBFS, above -70.000 dBFS"},
        LimitCase{"AtALowLimit", {"SNR", "top speaker", 40, "dB", 40, kNone}, ""},
        LimitCase{"JustAboveALowLimit", {"SNR", "top speaker", 40.04, "dB", 40, kNone}, ""},
        LimitCase{"JustBelowALowLimit", {"SNR", "top speaker", 39.96, "dB", 40, kNone},
                  "top speaker: SNR 39.96 dB, below 40.00 dB"},
        LimitCase{"FarBelowALowLimit", {"SNR", "top speaker", 35.24, "dB", 40, kNone},
                  "top speaker: SNR 35.2 dB, below 40.0 dB"},
        LimitCase{"AtTheLowerOfTwo", {"level", "top speaker", kLow, "dBFS", kLow, kHigh}, ""},
        LimitCase{"JustInsideTheLowerOfTwo", {"level", "top speaker", -45.009, "dBFS", kLow, kHigh}, ""},
        LimitCase{"JustOutsideTheLowerOfTwo", {"level", "top speaker", -45.014, "dBFS", kLow, kHigh},
                  "top speaker: level -45.014 dBFS, below -45.010 dBFS"},
        LimitCase{"AtTheUpperOfTwo", {"level", "top speaker", kHigh, "dBFS", kLow, kHigh}, ""},
        LimitCase{"JustInsideTheUpperOfTwo", {"level", "top speaker", -44.991, "dBFS", kLow, kHigh}, ""},
        LimitCase{"JustOutsideTheUpperOfTwo", {"level", "top speaker", -44.986, "dBFS", kLow, kHigh},
                  "top speaker: level -44.986 dBFS, above -44.990 dBFS"},
        LimitCase{"ATenthOfAHundredthOut", {"level", "top speaker", -45.004, "dBFS", -45.0, kNone},
                  "top speaker: level -45.004 dBFS, below -45.000 dBFS"},
        LimitCase{"ExactlyTheFrames", {"frames played", "playback 0", 48000, "frames", 48000, 48000}, ""},
        LimitCase{"AFrameShort", {"frames played", "playback 0", 47999, "frames", 48000, 48000},
                  "playback 0: frames played 47999 frames, below 48000 frames"},
        LimitCase{"NoFigure", {"SNR", "top speaker", std::nan(""), "dB", 40, kNone}, "top speaker: SNR not measured"},
        LimitCase{"UnboundedNoFigure", {"THD", "top speaker", std::nan(""), "dB", kNone, kNone},
                  "top speaker: THD not measured"}),
    [](const ::testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

TEST(MeasurementLimits, AFailureTheCheckExplainsSaysSo) {
    // The bounds are 700 Hz plus and minus 0.5 %, that is 3.5 Hz, so 1300 is far outside.
    factory::Measurement m{"frequency", "top speaker", 1300, "Hz", 696.5, 703.5};
    m.why = "top speaker heard sec mic (1300 Hz) -45.0 dBFS, expected main mic (700 Hz)";
    EXPECT_EQ(m.why, m.reason());
    // The explanation is still set but the value is now within bounds: a passing figure must give
    // no reason, whatever its explanation says.
    m.value = 700;
    EXPECT_EQ("", m.reason());
}

// The row's verdict: any failure fails it; a row with nothing to test and
// no failure is n/a; figures of one cause fail it with one text.
TEST(RowVerdicts, ComeFromTheMeasurementsAndTheFaults) {
    Outcome out;
    out.test = "echo main";
    EXPECT_EQ(factory::Verdict::pass, out.verdict());
    out.untested = "no route in the table";
    // This peak passes, and the row must stay n/a: a good figure does not turn an untested row
    // into a pass.
    out.add({"peak", "top speaker", -120, "dBFS", kNone, -70});
    EXPECT_EQ(factory::Verdict::untested, out.verdict());
    EXPECT_STREQ("n/a", factory::verdict(out.verdict()));
    // Both figures break the -70 limit and carry the same explanation. The row goes from n/a to
    // fail, and the shared text must be listed once, not twice.
    for (const char *name : {"peak", "level"}) {
        factory::Measurement m{name, "top speaker", -20, "dBFS", kNone, -70};
        m.why = "top speaker heard main mic (700 Hz) -20.0 dBFS, expected nothing";
        out.add(m);
    }
    EXPECT_EQ(factory::Verdict::fail, out.verdict());
    EXPECT_EQ(std::vector<std::string>{"top speaker heard main mic (700 Hz) -20.0 dBFS, expected nothing"},
              out.failures);
    EXPECT_TRUE(out.measure_failed);
    // A fault reported directly fails a row that has no measurement at all.
    Outcome faulty;
    faulty.fail("playback 40 was never opened");
    EXPECT_EQ(factory::Verdict::fail, faulty.verdict());
}

// Ids: the row, the measurement and where, in lower case without blanks;
// the same figure in another unit, or again, stays apart.
TEST(RowVerdicts, EachMeasurementHasAnIdOfItsOwn) {
    Outcome out;
    out.test = "echo main";
    // The plus sign becomes an underscore just as a blank does, giving thd_n, which keeps this id
    // apart from plain THD.
    out.add({"THD+N", "top speaker", -60, "dB", kNone, -50});
    out.add({"THD", "top speaker", -90, "dB", kNone, kNone});
    out.add({"THD", "top speaker", 0.003, "%", kNone, kNone});
    // An exact repeat of the figure before. The first THD in % already had to add its unit to
    // differ from the one in dB, so this one gets ".2" after "percent".
    out.add({"THD", "top speaker", 0.003, "%", kNone, kNone});
    out.add({"relative phase", "ch2 to ch1", 1, "deg", -10, 10});
    out.add({"response", "1000 Hz", 0, "dB", -1, 1});
    std::vector<std::string> ids;
    for (const factory::Measurement &m : out.measurements) ids.push_back(m.id);
    EXPECT_EQ((std::vector<std::string>{"echo_main.thd_n.top_speaker", "echo_main.thd.top_speaker",
                                        "echo_main.thd.top_speaker.percent", "echo_main.thd.top_speaker.percent.2",
                                        "echo_main.relative_phase.ch2_to_ch1", "echo_main.response.1000_hz"}),
              ids);
}

// The sweep heard back, made up: each speaker's segment of the file mixed
// to one channel, `gain` of it, inverted where `sign` says, `delay` frames
// late.
std::vector<int16_t> heard_back(const factory::Sweep &sweep, const double (&gain)[2], const double (&sign)[2],
                                size_t delay) {
    const std::vector<int16_t> file = factory::make_sweep(sweep);
    std::vector<int16_t> back(file.size() / factory::kSweepChannels + delay, 0);
    // The first `delay` frames stay silent and the buffer is longer by as many, so no end of the
    // file is lost. The result is cast to 16 bits without saturating, so gains must keep the sum
    // in range. A sample of 1000 at gain 0.5 and sign -1 adds -500.
    for (size_t f = 0; f + delay < back.size() && f * factory::kSweepChannels < file.size(); ++f)
        for (unsigned c = 0; c < 2; ++c)
            back[f + delay] = static_cast<int16_t>(back[f + delay] + std::lround(gain[c] * sign[c] *
                                                                                 file[f * factory::kSweepChannels + c]));
    return back;
}

// Figure `name` at `where` of the outcome.
const factory::Measurement *find(const Outcome &out, const std::string &name, const std::string &where) {
    // Returns the first match, or null. The pointer leads into the outcome's own list, so it must
    // not be kept across a later add, which may move the elements.
    for (const factory::Measurement &m : out.measurements)
        if (m.name == name && m.where == where) return &m;
    return nullptr;
}

TEST(SweepChecks, FindEachSpeakerByItsMarkerAndReadItsSignLagAndResponse) {
    const factory::Sweep sweep = factory::sweep_plan();
    // The bottom speaker inverted and 6 dB down, both 48 frames (1 ms) late.
    const double gain[2] = {1.0, 0.5}, sign[2] = {1.0, -1.0};
    Outcome out;
    factory::check_sweep(sweep, heard_back(sweep, gain, sign, 48), 0, &out);
    const struct {
        const char *speaker;
        double correlation, response_db;
    } cases[] = {{"top speaker", 1, 0}, {"bottom speaker", -1, 20 * std::log10(0.5)}};
    // Half the amplitude is 20 * log10(0.5), about -6.02 dB, expected at each step. The
    // correlation is still -1 and not -0.5: it shows the sign and does not depend on the level.
    for (const auto &c : cases) {
        const factory::Measurement *polarity = find(out, "polarity", c.speaker);
        const factory::Measurement *latency = find(out, "latency", c.speaker);
        ASSERT_TRUE(polarity && latency) << c.speaker;
        EXPECT_NEAR(c.correlation, polarity->value, 0.01) << c.speaker;
        EXPECT_NEAR(1.0, latency->value, 1e-9) << c.speaker;
        for (const factory::SweepStep &step : sweep.steps) {
            // The label is the step's frequency rounded to a whole number, and must be formed as
            // the check forms it or the lookup finds nothing.
            const std::string at = std::to_string(static_cast<int>(std::lround(step.hz))) + " Hz";
            const factory::Measurement *response = find(out, std::string(c.speaker) + " response", at);
            ASSERT_NE(nullptr, response) << c.speaker << " " << at;
            EXPECT_NEAR(c.response_db, response->value, 0.05) << c.speaker << " " << at;
        }
    }
    // The bottom speaker fails for its sign and its level, the top one not.
    EXPECT_FALSE(find(out, "polarity", "bottom speaker")->pass());
    // Dereferenced without a null check, so the plan must keep a step that rounds to 1008 Hz.
    EXPECT_FALSE(find(out, "bottom speaker response", "1008 Hz")->pass());
    for (const factory::Measurement &m : out.measurements) {
        // The speaker is in `where` for polarity and latency, but at the front of the name for a
        // response, whose `where` is the frequency.
        const bool top = m.where == "top speaker" || m.name.rfind("top speaker", 0) == 0;
        EXPECT_TRUE(!top || m.pass()) << m.reason();
    }
}

TEST(CardFaults, NameTheOptionWhoseDeviceOrControlTheCardLacks) {
    struct Case {
        CardFaults faults;
        const char *option;
        const char *error;
    };
    // The three lists are devices to remove, controls to remove and controls whose writes are
    // refused. Each case fills one with something the card lacks, and the last two share an error
    // text, so only the option tells them apart.
    const Case cases[] = {
        {{{99}, {}, {}}, "--no-device", "the card has no device 99"},
        {{{}, {"No Such Control"}, {}}, "--no-control", "the card has no control \"No Such Control\""},
        {{{}, {}, {"No Such Control"}}, "--refuse-writes", "the card has no control \"No Such Control\""},
    };
    for (const Case &c : cases) {
        // The faults act on state shared by the whole process, so each case starts from a fresh
        // card.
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
    // Writes a value that differs from the current one, 61 if it is 62 and 62 otherwise. Writing
    // the same value would leave the comparison below unable to notice a write that got through.
    EXPECT_NE(0, card::set_control("TX_DEC0 Volume", std::to_string(before == 62 ? 61 : 62)));
    ASSERT_TRUE(card::control_value("TX_DEC0 Volume", &after));
    EXPECT_EQ(before, after) << "the refused write changed nothing";
    // Takes the faults off again, so that a later test in this process does not meet a card
    // without device 40.
    card::reset(0);
}

TEST(StderrCapture, KeepsWhatIsWrittenWhileItLives) {
    std::string text;
    {
        const StderrCapture capture;
        std::fputs("kept\n", stderr);
        // The text is copied out while the capture lives and compared after it has ended, so the
        // comparison does not depend on the capture object.
        text = capture.text();
    }
    EXPECT_EQ("kept\n", text);
}

}  // namespace
