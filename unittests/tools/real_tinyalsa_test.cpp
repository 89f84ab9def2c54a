// aet as the handset builds it, with no simulated card linked (the card_none
// side), over a real tinyalsa: controls and check-routes through the
// kernel-interface card (simcard-run) print what aet prints on the
// simulated card, broken or not. Built where this build has a tinyalsa
// from source and the kernel-interface card; skipped elsewhere.
#include <gtest/gtest.h>

#include "run_aet.h"

namespace {

#ifndef AET_CARD_NONE_TOOL_PATH

TEST(RealTinyalsa, ControlsAndCheckRoutesMatchTheSimulatedCard) {
    GTEST_SKIP() << "no tinyalsa source tree and kernel-interface card in this build "
                    "(AET_TINYALSA_SOURCE=DIR builds them)";
}

#else

struct Over {
    const char *name;
    std::vector<std::string> card;  // the card's fault, as both take it
    std::vector<std::string> args;
};

void PrintTo(const Over &o, std::ostream *os) { *os << o.name; }

class RealTinyalsa : public ::testing::TestWithParam<Over> {};

TEST_P(RealTinyalsa, PrintsWhatTheSimulatedCardShows) {
    TempDir dir;
    const Over &o = GetParam();
    std::vector<std::string> direct = o.card, through = o.card;
    direct.insert(direct.end(), o.args.begin(), o.args.end());
    through.push_back(AET_CARD_NONE_TOOL_PATH);
    through.insert(through.end(), o.args.begin(), o.args.end());
    const AetRun want = run_aet(direct, dir.path());
    const AetRun got = run_program(AET_SIMCARD_RUN_PATH, through, dir.path());
    EXPECT_EQ(want.status, got.status);
    EXPECT_EQ(want.out, got.out);
    EXPECT_EQ(want.err, got.err);
    EXPECT_FALSE(got.out.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RealTinyalsa,
    ::testing::Values(Over{"Controls", {}, {"controls"}},
                      Over{"CheckRoutes", {}, {"check-routes"}},
                      Over{"CheckRoutesWithoutAControl", {"--no-control", "TX DMIC MUX0"}, {"check-routes"}}),
    [](const ::testing::TestParamInfo<Over> &info) { return std::string(info.param.name); });

#endif

}  // namespace
