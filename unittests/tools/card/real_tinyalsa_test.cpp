// aet as the handset builds it, with no simulated card linked (the card_none
// side), over a real tinyalsa: controls and check-routes through the
// kernel-interface card (simcard-run) print what aet prints on the
// simulated card, broken or not. Built where this build has a tinyalsa
// from source and the kernel-interface card; skipped elsewhere.
#include <gtest/gtest.h>

#include <regex>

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
    // Less the card's own line at an exit that runs the exit handlers (aet
    // ends with _exit), the card time that passed.
    const std::regex card_time("simcard-run: [0-9]+\\.[0-9]{3} s of card time passed \\([^)]*\\)\n$");
    EXPECT_EQ(want.err, std::regex_replace(got.err, card_time, ""));
    EXPECT_FALSE(got.out.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RealTinyalsa,
    ::testing::Values(Over{"Controls", {}, {"controls"}},
                      Over{"CheckRoutes", {}, {"check-routes"}},
                      Over{"CheckRoutesWithoutAControl", {"--no-control", "TX DMIC MUX0"}, {"check-routes"}}),
    [](const ::testing::TestParamInfo<Over> &info) { return std::string(info.param.name); });

// The factory run of the handset's aet, in real time on the card: every
// row passes on the default card but those whose test cases have no route,
// which test nothing, and the sweep (n/a); a control taken away fails the rows that write
// it, for that reason, and leaves the others passing.
std::vector<std::string> row_lines(const AetRun &r) {
    std::vector<std::string> rows;
    for (const std::string &line : r.lines())
        if (line.size() > 10 && line[2] == ' ' &&
            (line.compare(4, 4, "PASS") == 0 || line.compare(4, 4, "FAIL") == 0 || line.compare(4, 4, "n/a ") == 0))
            rows.push_back(line);
    return rows;
}

TEST(RealTinyalsaFactory, EveryRowPassesOnTheDefaultCard) {
    TempDir dir;
    const AetRun r = run_program(AET_SIMCARD_RUN_PATH, {"--speed", "1", AET_CARD_NONE_TOOL_PATH, "factory"}, dir.path());
    EXPECT_EQ(0, r.status) << r.out << r.err;
    const std::vector<std::string> rows = row_lines(r);
    const std::vector<factory::Row> &plan = factory::plan();
    ASSERT_EQ(plan.size(), rows.size()) << r.out;
    for (size_t i = 0; i < rows.size(); ++i) {
        // The sweep needs the simulated card's loop: not run here.
        const bool untested =
            rows[i].find("  none in the table  ") != std::string::npos || plan[i].kind == factory::Kind::sweep;
        EXPECT_EQ(0u, rows[i].find((i < 9 ? " " : "") + std::to_string(i + 1) + (untested ? "  n/a   " : "  PASS  ") +
                                   plan[i].test))
            << rows[i];
    }
    EXPECT_NE(std::string::npos, r.out.find("\n18 tests: 11 PASS, 0 FAIL, 7 n/a\n")) << r.out;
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
