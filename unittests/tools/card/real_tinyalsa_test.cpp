// aet as the handset builds it, with no simulated card linked (the card_none
// side), over a real tinyalsa: controls and check-routes through the
// kernel-interface card (simcard-run) print what aet prints on the
// simulated card, broken or not. Built where this build has a tinyalsa
// from source and the kernel-interface card; skipped elsewhere.
#include <gtest/gtest.h>

#include "factory/row.h"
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

// The factory run of the handset's aet, in real time on the card: every
// row passes on the default card; a control taken away fails the rows that
// write it, for that reason, and leaves the others passing.
std::vector<std::string> row_lines(const AetRun &r) {
    std::vector<std::string> rows;
    for (const std::string &line : r.lines())
        if (line.size() > 10 && line[2] == ' ' && (line.compare(4, 4, "PASS") == 0 || line.compare(4, 4, "FAIL") == 0))
            rows.push_back(line);
    return rows;
}

TEST(RealTinyalsaFactory, EveryRowPassesOnTheDefaultCard) {
    TempDir dir;
    const AetRun r = run_program(AET_SIMCARD_RUN_PATH, {"--speed", "1", AET_CARD_NONE_TOOL_PATH, "factory"}, dir.path());
    EXPECT_EQ(0, r.status) << r.out << r.err;
    const std::vector<std::string> rows = row_lines(r);
    // Every row but the sweep, which needs the simulated card's loop.
    std::vector<std::string> planned;
    for (const factory::Row &row : factory::plan())
        if (row.kind != factory::Kind::sweep) planned.push_back(row.test);
    ASSERT_EQ(planned.size(), rows.size()) << r.out;
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(0u, rows[i].find((i < 9 ? " " : "") + std::to_string(i + 1) + "  PASS  " + planned[i])) << rows[i];
}

TEST(RealTinyalsaFactory, AMissingControlFailsTheRowsThatWriteIt) {
    TempDir dir;
    const AetRun r = run_program(AET_SIMCARD_RUN_PATH,
                                 {"--speed", "1", "--no-control", "TX DMIC MUX0", AET_CARD_NONE_TOOL_PATH, "factory"},
                                 dir.path());
    EXPECT_EQ(1, r.status);
    const std::vector<std::string> lines = r.lines();
    const auto row = [&](const std::string &test) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find("  " + test + " ") == 8) return i;
        return lines.size();
    };
    const size_t echo = row("echo main"), speaker = row("speaker");
    ASSERT_LT(echo + 1, lines.size()) << r.out;
    ASSERT_LT(speaker, lines.size()) << r.out;
    EXPECT_EQ("FAIL", lines[echo].substr(4, 4));
    EXPECT_EQ(std::string(10, ' ') + "on: \"TX DMIC MUX0\" missing", lines[echo + 1]);
    EXPECT_EQ("PASS", lines[speaker].substr(4, 4)) << "the speaker case writes no capture mux";
}

#endif

}  // namespace
