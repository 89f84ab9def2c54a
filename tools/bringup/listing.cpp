/*
 * Builds the text that `aet list` prints. For each test command, listing() joins three sources:
 * the library's route table, the factory plan's rows whose value the table lacks, and the fixed
 * keywords; the command's name and feature in kLookups tie them together. started_streams and
 * stream_name supply what a row opens. run_list picks between this and the defect table, and it
 * alone prints; the other functions only return strings.
 */
#include "bringup/listing.h"

#include <cstdio>
#include <vector>

#include "bringup/check_routes.h"
#include "aet/commands.h"
#include "aet/console.h"
#include "card/card.h"
#include "factory/row.h"

namespace {

// The feature each test command looks its value up with.
struct Lookup {
    const char *function;
    uint32_t feature;
};
// The order here is the order of the printed groups. The names must match the plan's `function`
// and those in kKeywords: a keyword whose command is absent here is never printed.
constexpr Lookup kLookups[] = {
    {"echoTest", AET_FEATURE_ECHO},
    {"micTest", AET_FEATURE_SINGLE_MIC},
    {"receiverTest", AET_FEATURE_RECEIVER},
    {"speakerTest", AET_FEATURE_SPEAKER},
};

// Values the commands read themselves, before or instead of a lookup.
struct Keyword {
    const char *function;
    const char *value;
    const char *effect;
};
constexpr Keyword kKeywords[] = {
    {"echoTest", "anc", "does nothing"},
    {"echoTest", "false", "ends the test case, stops the loopback"},
    {"micTest", "false", "ends the test case, stops the capture"},
    {"micTest", "ultraMicRecordTest=*", "any other: stops the ultrasound recording"},
    {"micTest", "MicSealTest=*", "any other: stops the mic seal recording"},
    {"receiverTest", "false", "ends the test case, stops the playback"},
    {"receiverTest", "ultraReceiverplaybackTest=*", "any other: stops the spk.wav playback"},
    {"speakerTest", "false", "ends the test case, stops the playback"},
};

std::string streams_text(const std::vector<factory::ExpectedStream> &streams) {
    // Stays empty for no streams, so a caller wanting words for that case supplies them. Two
    // streams read "starts capture 31, playback 40".
    std::string text;
    for (const auto &s : streams) text += (text.empty() ? "starts " : ", ") + stream_name(s);
    return text;
}

std::string value_line(const std::string &function, const std::string &value, const std::string &effect) {
    std::string head = "  " + function + " " + value;
    // Pads the head to 48 characters so the effects line up: "  echoTest anc" is 14 long and gets
    // 34 blanks. A longer head is kept whole and followed by the single blank.
    if (head.size() < 48) head.append(48 - head.size(), ' ');
    return head + " " + effect + "\n";
}

}  // namespace

std::string listing(const test_example *table) {
    std::string text = "functions:\n";
    for (const Function &f : functions())
        text += "  " + std::string(f.name) + (*f.usage ? " " + std::string(f.usage) : "") + "\n";
    text += "values:\n";
    for (const Lookup &l : kLookups) {
        for (int i = 0; i < AET_TEST_COUNT; ++i) {
            if (table[i].feature != l.feature) continue;
            const std::vector<factory::ExpectedStream> streams = started_streams(table[i]);
            text += value_line(l.function, table[i].name,
                               "row \"" + row_label(table[i]) + "\"" +
                                   (streams.empty() ? ", routes only" : ", " + streams_text(streams)));
        }
        // Keywords that start a test, as the factory run starts them.
        for (const factory::Row &row : factory::plan()) {
            // The test for empty values has to come before values[0] is read below.
            if (row.function != l.function || row.values.empty()) continue;
            bool in_table = false;
            for (int i = 0; i < AET_TEST_COUNT; ++i)
                in_table = in_table || (table[i].feature == l.feature && row.values[0] == table[i].name);
            // Skipped because the loop over the table has already printed this value for the
            // command.
            if (in_table) continue;
            std::string effect = "row \"" + feature_word(row.feature) + " " + row.route + "\", " +
                                 streams_text(row.streams);
            if (!row.recording.empty()) effect += " (records " + row.recording + ")";
            text += value_line(l.function, row.values[0], effect);
        }
        for (const Keyword &k : kKeywords)
            if (std::string(k.function) == l.function) text += value_line(k.function, k.value, k.effect);
    }
    text += "echoTest also takes any other row's name alone (routes only); other values end the\n"
            "active test case and start nothing.\n";
    return text;
}

std::string defect_listing(const std::vector<card::Defect> &defects) {
    std::string text = "defects (--defect NAME[:PART[,PART]][=AMOUNT]; without PART its default part):\n";
    char line[256];
    for (const card::Defect &d : defects) {
        const std::string parts = d.parts.empty() ? "-" : d.parts;
        const std::string amount = d.amount.empty() ? "-" : d.parameter + " = " + d.amount;
        // The widths are minimums, so a long field pushes the later columns right. The dashes keep
        // an empty field from reading as a gap.
        std::snprintf(line, sizeof line, "  %-19s %-31s %-32s %s\n", d.name.c_str(), parts.c_str(), amount.c_str(),
                      d.what.c_str());
        text += line;
    }
    return text;
}

int run_list(const Library &library, const std::vector<std::string> &args) {
    // Answered without touching the library, so the defect list does not depend on the route table
    // being found.
    if (args.size() == 1 && args[0] == "defects") {
        if (!card::simulated()) {
            console::error("aet list defects: the defects are the simulated card's");
            return 2;
        }
        console::print(defect_listing(card::defects()));
        return 0;
    }
    if (!args.empty()) {
        console::error("usage: aet list [defects]");
        return 2;
    }
    std::string error;
    const test_example *table = route_table(library, &error);
    if (!table) {
        console::error(error);
        return 1;
    }
    console::print(listing(table));
    return 0;
}
