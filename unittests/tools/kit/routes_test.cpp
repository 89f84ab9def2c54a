// The route table's lookup and the widget rules, as both station paths and
// the bring-up commands read them.
#include "kit/routes.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>

namespace {

// A table of AET_TEST_COUNT rows: these first, then unnamed rows.
std::array<test_example, AET_TEST_COUNT> table_of(std::initializer_list<std::pair<uint32_t, const char *>> rows) {
    std::array<test_example, AET_TEST_COUNT> t{};
    for (test_example &row : t) row.name = "";
    size_t i = 0;
    for (const auto &r : rows) {
        t[i].feature = r.first;
        t[i++].name = r.second;
    }
    return t;
}

const auto kTable = table_of({{AET_FEATURE_SINGLE_MIC, "main"},
                              {AET_FEATURE_ECHO, "main"},
                              {AET_FEATURE_SINGLE_MIC, "sec"},
                              {AET_FEATURE_RECEIVER, "handset"},
                              {AET_FEATURE_ECHO_I2S, "hs_hp"}});

struct Lookup {
    const char *name;
    uint32_t feature;
    int row;  // -1: none
};

TEST(FindRoute, PicksTheRowRouteSwitchingPicks) {
    const Lookup cases[] = {
        {"main", AET_FEATURE_ECHO, 1},           // name and feature, past a row of the name alone
        {"main", AET_FEATURE_SINGLE_MIC, 0},
        // Features with bit 0x1 or 0x4: the name alone when no row has both.
        {"sec", AET_FEATURE_ECHO, 2},
        {"hs_hp", AET_FEATURE_ECHO, 4},
        {"handset", AET_FEATURE_ECHO_I2S, 3},
        {"sec", AET_FEATURE_RECEIVER, 2},        // 5
        {"main", AET_FEATURE_SPEAKER, 0},        // 6: the first row of the name
        {"hs_hp", AET_FEATURE_MIC_SEAL, 4},      // 7
        {"handset", AET_FEATURE_ULTRA_RECEIVER, 3},  // 9
        // The others: name and feature only.
        {"handset", AET_FEATURE_SINGLE_MIC, -1},  // 2
        {"main", AET_FEATURE_ULTRA_MIC, -1},      // 8
        {"nowhere", AET_FEATURE_ECHO, -1},
    };
    for (const Lookup &c : cases) {
        const test_example *found = kit::find_route(kTable.data(), c.name, c.feature);
        EXPECT_EQ(c.row < 0 ? nullptr : &kTable[static_cast<size_t>(c.row)], found)
            << c.name << " feature " << c.feature;
    }
}

TEST(WidgetNumber, ReadsLeadingDigitsAsTheWriterDoes) {
    const std::pair<const char *, int> numbers[] = {
        {"0", 0}, {"62", 62}, {"12abc", 12}, {"007", 7}, {"2147483647", INT_MAX}, {"99999999999", INT_MAX},
    };
    for (const auto &n : numbers) {
        int got = -1;
        EXPECT_TRUE(kit::widget_number(n.first, &got)) << n.first;
        EXPECT_EQ(n.second, got) << n.first;
    }
    for (const char *word : {"DMIC1", "", "-1", "+1", " 1", "One"}) {
        int got = -7;
        EXPECT_FALSE(kit::widget_number(word, &got)) << '"' << word << '"';
        EXPECT_EQ(-7, got) << word;
    }
    int got = -7;
    EXPECT_FALSE(kit::widget_number(nullptr, &got));
}

}  // namespace
