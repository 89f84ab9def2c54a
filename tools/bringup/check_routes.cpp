/*
 * Switches each chosen row of the library's route table on and off on the card and judges it by
 * what the mixer then holds. run_check_routes drives this: apply() writes a whole list through the
 * library's set_widgets and notes what was asked of each control, then compare() reads those
 * controls back, first for the start list and then for the end list. probe() afterwards opens the
 * streams the factory plan gives for the row. Each comparison has to follow its own writes,
 * because the next list may change the same controls.
 */
#include "bringup/check_routes.h"

#include <tinyalsa/asoundlib.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "aet/console.h"
#include "bringup/controls.h"
#include "aet/library.h"
#include "kit/stderr_capture.h"

namespace {

using SetWidgets = void (*)(mixer *, const widget *, int);

// One control of a list, as the list leaves it: a later pair for the same
// control overrides an earlier one.
struct Asked {
    std::string control;
    std::string value;
    std::string refusal;  // what the writer printed for the last pair, if anything
};

// Writes the list one pair at a time, so that each pair's error text is
// known, and returns the controls in the order they first appear.
std::vector<Asked> apply(SetWidgets set_widgets, mixer *m, const widget *list, uint32_t count) {
    std::vector<Asked> asked;
    // Maps a control to its place in `asked`, so a repeated control is updated where it first
    // stood. A list of A=1, B=2, A=3 yields A asked 3, then B asked 2. The refusal is replaced
    // too, so only the outcome of A=3 counts for A.
    std::map<std::string, size_t> at;
    for (uint32_t i = 0; i < count; ++i) {
        const widget &pair = list[i];
        std::string refusal;
        {
            const StderrCapture captured;
            set_widgets(m, &pair, 1);
            refusal = captured.text();
        }
        while (!refusal.empty() && refusal.back() == '\n') refusal.pop_back();
        const std::string control = pair.control ? pair.control : "(null)";
        const auto found = at.find(control);
        if (found == at.end()) {
            at.emplace(control, asked.size());
            asked.push_back({control, pair.value ? pair.value : "(null)", refusal});
        } else {
            asked[found->second].value = pair.value ? pair.value : "(null)";
            asked[found->second].refusal = refusal;
        }
    }
    return asked;
}

// The mismatches of one list, each as "  on: ..." lines.
std::vector<std::string> compare(mixer *m, const std::vector<Asked> &asked, const char *phase) {
    std::vector<std::string> lines;
    for (const Asked &a : asked) {
        const std::string head = std::string("  ") + phase + ": \"" + a.control + "\" ";
        const std::string why = a.refusal.empty() ? "" : " (" + a.refusal + ")";
        controls::Control c;
        // Read only after the whole list is written, so a pair that disturbs a control set earlier
        // in the list shows up here as a mismatch. A refused write of 84 to X that reads back 80
        // gives `on: "X" refused (TEXT): asked 84, read back 80`.
        if (!controls::find(m, a.control, &c)) {
            lines.push_back(head + "missing" + why);
        } else if (!a.refusal.empty() || !controls::holds(c, a.value)) {
            // A refused write fails the row even when the control already
            // held the value asked.
            lines.push_back(head + (a.refusal.empty() ? "" : "refused" + why + ": ") + "asked " + a.value +
                            ", read back " + controls::values_text(c));
        }
    }
    return lines;
}

// The lines of the streams that did not open, each "  capture 31: busy";
// `failed` is set when one of them fails the row.
std::vector<std::string> probe(unsigned card, const test_example &row, bool *failed) {
    std::vector<std::string> lines;
    for (const factory::ExpectedStream &s : started_streams(row)) {
        const std::string why = probe_stream(card, s);
        if (why.empty()) continue;
        lines.push_back("  " + stream_name(s) + ": " + why);
        // Only ever sets the flag, so a mismatch the caller already found stays a failure. A busy
        // stream still gets its line.
        if (why != "busy") *failed = true;
    }
    return lines;
}

bool selected(const test_example &row, const std::vector<std::string> &tests) {
    if (tests.empty()) return true;
    for (const std::string &t : tests)
        if (t == row_label(row) || t == row.name) return true;
    return false;
}

}  // namespace

std::string feature_word(uint32_t feature) {
    switch (feature) {
        case AET_FEATURE_ECHO: return "echo";
        case AET_FEATURE_SINGLE_MIC: return "single_mic";
        case AET_FEATURE_ECHO_I2S: return "echo_i2s";
        case AET_FEATURE_RECEIVER: return "receiver";
        case AET_FEATURE_SPEAKER: return "speaker";
        case AET_FEATURE_MIC_SEAL: return "mic_seal";
        case AET_FEATURE_ULTRA_MIC: return "ultra_mic";
        case AET_FEATURE_ULTRA_RECEIVER: return "ultra_receiver";
        default: return "";
    }
}

std::string row_label(const test_example &row) {
    const std::string word = feature_word(row.feature);
    return (word.empty() ? "feature " + std::to_string(row.feature) : word) + " " +
           (row.name ? row.name : "(null)");
}

const test_example *route_table(const Library &library, std::string *error) {
    // The symbol gives an address without a length. Callers bound their loops with AET_TEST_COUNT,
    // which therefore must not exceed the rows the library exports.
    return static_cast<const test_example *>(library.symbol("all_test", error));
}

std::vector<factory::ExpectedStream> started_streams(const test_example &row) {
    // The plan's sweep is started by the WAV services, not by a row's command.
    for (const factory::Row &r : factory::plan())
        if (r.kind != factory::Kind::sweep && r.feature == row.feature && row.name && r.route == row.name)
            return r.streams;
    return {};
}

std::string stream_name(const factory::ExpectedStream &s) {
    return (s.capture ? "capture " : "playback ") + std::to_string(s.device);
}

std::string probe_stream(unsigned card, const factory::ExpectedStream &s) {
    pcm_config config{};
    config.channels = s.channels;
    config.rate = s.rate;
    config.period_size = s.period_size;
    config.period_count = s.period_count;
    config.format = PCM_FORMAT_S16_LE;
    // pcm_open does not wait for a busy device: tinyalsa opens the node
    // non-blocking. Its error text ends in the open's strerror.
    const std::unique_ptr<pcm, int (*)(pcm *)> p(pcm_open(card, s.device, s.capture ? PCM_IN : PCM_OUT, &config),
                                                 pcm_close);
    if (!p) return "cannot open";
    // pcm_open can report a failure through a handle that is not ready as well as by a null
    // pointer, so both are tested. `p` closes the handle on every return path.
    if (pcm_is_ready(p.get())) return "";
    const std::string error = pcm_get_error(p.get()) ? pcm_get_error(p.get()) : "";
    // Only the tail is compared, so the text before it does not matter. For EBUSY the tail is
    // typically ": Device or resource busy", 25 characters; the size test keeps the subtraction
    // from wrapping when the error is shorter.
    const auto ends_in = [&](int e) {
        const std::string text = std::string(": ") + std::strerror(e);
        return error.size() >= text.size() && error.compare(error.size() - text.size(), text.size(), text) == 0;
    };
    if (ends_in(ENOENT) || ends_in(ENODEV)) return "missing";
    if (ends_in(EBUSY)) return "busy";
    return error.empty() ? "cannot open" : error;
}

int run_check_routes(const Library &library, const std::vector<std::string> &tests) {
    std::string error;
    const test_example *table = route_table(library, &error);
    const auto set_widgets = reinterpret_cast<SetWidgets>(library.symbol("set_widgets", &error));
    if (!table || !set_widgets) {
        console::error(error);
        return 1;
    }
    for (const std::string &t : tests) {
        bool known = false;
        // Reuses selected() with a one-name list, so a name is accepted here exactly when the main
        // loop would match it. All names are checked before the card is opened, and an unknown one
        // returns with no control written.
        for (int i = 0; i < AET_TEST_COUNT && !known; ++i) known = selected(table[i], {t});
        if (!known) {
            console::error("check-routes: no row \"" + t + "\" in the route table (aet list names them)");
            return 2;
        }
    }
    OpenCard card;
    if (!card.open(library)) return 1;

    unsigned pass = 0, fail = 0, empty = 0;
    for (int i = 0; i < AET_TEST_COUNT; ++i) {
        const test_example &row = table[i];
        if (!selected(row, tests)) continue;
        const std::string label = row_label(row);
        // A row without settings still opens its test's streams.
        const bool settings = row.enable_count > 0 || row.disable_count > 0;
        const auto on = apply(set_widgets, card.mixer(), row.enable_widgets, row.enable_count);
        std::vector<std::string> lines = compare(card.mixer(), on, "on");
        const auto off = apply(set_widgets, card.mixer(), row.disable_widgets, row.disable_count);
        const std::vector<std::string> off_lines = compare(card.mixer(), off, "off");
        lines.insert(lines.end(), off_lines.begin(), off_lines.end());
        // Taken before the stream lines are added: a busy stream adds a line but must not fail the
        // row. probe() raises the flag itself for the other outcomes.
        bool failed = !lines.empty();
        const std::vector<std::string> stream_lines = probe(static_cast<unsigned>(card.number()), row, &failed);
        lines.insert(lines.end(), stream_lines.begin(), stream_lines.end());
        // The counts are of distinct controls, not of pairs: a start list of A, B, A reports 2 on.
        std::string text = label + (failed      ? ": FAIL\n"
                                    : !settings ? ": no settings\n"
                                                : ": pass (" + std::to_string(on.size()) + " on, " +
                                                      std::to_string(off.size()) + " off)\n");
        for (const std::string &l : lines) text += l + "\n";
        console::print(text);
        // Follows the same precedence as the text above: a row without settings counts as failed
        // when one of its streams fails, and otherwise as empty.
        ++(failed ? fail : settings ? pass : empty);
    }
    console::print("check-routes: " + std::to_string(pass) + " pass, " + std::to_string(fail) + " fail, " +
                   std::to_string(empty) + " without settings\n");
    return fail ? 1 : 0;
}
