// The factory checks' figures from made-up signals whose answers are known:
// crosstalk from a leaking output, seal channels shifted and inverted.
#include <gtest/gtest.h>

#include <cmath>

#include "factory/checks.h"
#include "factory/limits.h"
#include "kit/measure.h"

namespace {

using factory::Measurement;
using factory::Outcome;

std::vector<int16_t> tone(double hz, double db, size_t frames, double phase_deg = 0) {
    std::vector<int16_t> out(frames);
    const double a = std::pow(10, db / 20) * 32768;
    for (size_t i = 0; i < frames; ++i)
        out[i] = static_cast<int16_t>(std::lround(a * std::sin(2 * M_PI * hz * i / 48000 + phase_deg * M_PI / 180)));
    return out;
}

const Measurement *find(const Outcome &out, const std::string &name, const std::string &where) {
    for (const Measurement &m : out.measurements)
        if (m.name == name && m.where == where) return &m;
    return nullptr;
}

struct Leak {
    double db;  // the bottom speaker's copy of the top speaker's tone, dBFS
    bool pass;
};

class Crosstalk : public ::testing::TestWithParam<Leak> {};

// Below the silence limit (-70 dBFS), so only crosstalk can tell.
INSTANTIATE_TEST_SUITE_P(Leaks, Crosstalk, ::testing::Values(Leak{-85, true}, Leak{-75, false}));

TEST_P(Crosstalk, IsTheLeakRelativeToTheIntendedOutput) {
    factory::Row row;
    row.outputs[card::kTopSpeaker] = factory::mic_via(card::kDmic1, 0);
    factory::Recordings recordings;
    recordings[card::kTopSpeaker] = tone(700, -20, 12000);
    recordings[card::kBottomSpeaker] = tone(700, GetParam().db, 12000);
    const factory::Hearing heard = factory::listen_all(recordings);
    ASSERT_TRUE(heard[card::kBottomSpeaker].silent());
    Outcome out;
    factory::check_signals(row, recordings, heard, false, {}, &out);
    const Measurement *m = find(out, "crosstalk", "bottom speaker");
    ASSERT_NE(nullptr, m);
    // A leak a few counts high is rounded to 16 bits: its level is off by
    // up to about half a dB.
    EXPECT_NEAR(GetParam().db + 20, m->value, 0.7);
    EXPECT_EQ(factory::default_limits().crosstalk_max_db, m->high);
    EXPECT_EQ(GetParam().pass, m->pass());
    EXPECT_EQ(GetParam().pass, !out.failed());
    if (!GetParam().pass) {
        ASSERT_EQ(1u, out.failures.size());
        EXPECT_EQ(0u, out.failures[0].find("bottom speaker heard top speaker's 700 Hz at -54.9 dB, above -60.0 dB")) << out.failures[0];
    }
    // Digital silence elsewhere: far below any limit, and finite.
    const Measurement *receiver = find(out, "crosstalk", "receiver");
    ASSERT_NE(nullptr, receiver);
    EXPECT_TRUE(std::isfinite(receiver->value));
    EXPECT_LT(receiver->value, -150);
}

struct SealCase {
    const char *name;
    double ch2_phase;  // degrees
    double polarity;
    std::string failure;  // how the one failure starts; "" when it passes
};
void PrintTo(const SealCase &c, std::ostream *os) { *os << c.name; }

class SealPhase : public ::testing::TestWithParam<SealCase> {};

INSTANTIATE_TEST_SUITE_P(Channels, SealPhase,
                         ::testing::Values(SealCase{"InPhase", 0, 1, ""}, SealCase{"Shifted", 30, 1, "ch2 at 30.0 deg, beyond ±10.0 deg"},
                                           SealCase{"Inverted", 180, -1, "ch2 is inverted ("}),
                         [](const ::testing::TestParamInfo<SealCase> &info) { return std::string(info.param.name); });

TEST_P(SealPhase, EachChannelAgainstItsMicrophonesToneFromTheFrameSkipped) {
    const SealCase &c = GetParam();
    // The stream's frames from 1000 on: each tone's phase there is its own.
    constexpr uint64_t kSkip = 1000;
    std::vector<int16_t> ch1 = tone(700, -20, 20000 + kSkip), ch2 = tone(1900, -26, 20000 + kSkip, c.ch2_phase);
    ch1.erase(ch1.begin(), ch1.begin() + kSkip);
    ch2.erase(ch2.begin(), ch2.begin() + kSkip);
    Outcome out;
    factory::check_phases({{"ch1", ch1, 700}, {"ch2", ch2, 1900}}, 48000, kSkip, &out);
    const Measurement *polarity = find(out, "polarity", "ch2");
    const Measurement *phase = find(out, "phase", "ch2");
    const Measurement *relative = find(out, "relative phase", "ch2 to ch1");
    ASSERT_TRUE(polarity && phase && relative);
    EXPECT_EQ(c.polarity, polarity->value);
    EXPECT_NEAR(c.ch2_phase, std::fabs(phase->value), 0.05);
    EXPECT_NEAR(c.ch2_phase, std::fabs(relative->value), 0.05);
    EXPECT_NEAR(0, find(out, "phase", "ch1")->value, 0.05);
    ASSERT_EQ(c.failure.empty() ? 0u : 1u, out.failures.size());
    if (!c.failure.empty()) {
        EXPECT_EQ(0u, out.failures[0].find(c.failure)) << out.failures[0];
    }
}

}  // namespace
