/*
 * Copies mixer controls into plain Control values, turns those into text, and runs the commands
 * that list, read and write them. A command opens an OpenCard, fills a Control through
 * controls::read or controls::find, and hands it to the formatting functions, which work on the
 * copy and never touch the mixer. A Control is therefore a snapshot: run_set writes through the
 * library's set_widgets and then has to find the control again before controls::holds can judge
 * the result.
 */
#include "bringup/controls.h"

#include <tinyalsa/asoundlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "audio_engineer_test.h"
#include "aet/console.h"
#include "aet/library.h"
#include "kit/routes.h"
#include "kit/stderr_capture.h"

namespace controls {
namespace {

// More than display text: holds() tests the copied word against "BOOL", so renaming that one
// changes which values count as held.
const char *type_name(mixer_ctl_type type) {
    switch (type) {
        case MIXER_CTL_TYPE_BOOL: return "BOOL";
        case MIXER_CTL_TYPE_INT: return "INT";
        case MIXER_CTL_TYPE_ENUM: return "ENUM";
        case MIXER_CTL_TYPE_BYTE: return "BYTE";
        case MIXER_CTL_TYPE_IEC958: return "IEC958";
        case MIXER_CTL_TYPE_INT64: return "INT64";
        default: return "UNKNOWN";
    }
}

// A name or item as the listing writes it: in double quotes when it holds a
// blank, a comma, a quote or a backslash (those two escaped), or is empty.
std::string quoted_if_needed(const std::string &word) {
    if (!word.empty() && word.find_first_of(" \t,\"\\") == std::string::npos) return word;
    std::string q = "\"";
    for (const char ch : word) {
        if (ch == '"' || ch == '\\') q += '\\';
        q += ch;
    }
    return q + "\"";
}

std::string quoted(const std::string &word) {
    const std::string q = quoted_if_needed(word);
    // The first character tells whether quoting was already done: a bare word cannot start with a
    // quote, since a quote forces quoting. Even an empty word comes back as two quotes, so q[0]
    // exists.
    return q[0] == '"' ? q : "\"" + q + "\"";
}

bool all_digits(const std::string &s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool read(mixer *m, unsigned number, Control *out) {
    mixer_ctl *ctl = mixer_get_ctl(m, number);
    if (!ctl) return false;
    // Filled separately and moved out at the end, so `out` is untouched on failure and a reused
    // Control keeps no items from the one before.
    Control c;
    c.number = number;
    const char *name = mixer_ctl_get_name(ctl);
    c.name = name ? name : "";
    const mixer_ctl_type type = mixer_ctl_get_type(ctl);
    c.type = type_name(type);
    c.enumerated = type == MIXER_CTL_TYPE_ENUM;
    if (type == MIXER_CTL_TYPE_INT) {
        c.ranged = true;
        c.min = mixer_ctl_get_range_min(ctl);
        c.max = mixer_ctl_get_range_max(ctl);
    }
    if (c.enumerated) {
        const unsigned items = mixer_ctl_get_num_enums(ctl);
        for (unsigned i = 0; i < items; ++i) {
            const char *item = mixer_ctl_get_enum_string(ctl, i);
            // A null item is kept as an empty string, because an enumeration's value is an index
            // into this list and skipping one would shift those after it.
            c.items.emplace_back(item ? item : "");
        }
    }
    const unsigned count = mixer_ctl_get_num_values(ctl);
    for (unsigned i = 0; i < count; ++i) c.values.push_back(mixer_ctl_get_value(ctl, i));
    *out = std::move(c);
    return true;
}

bool find(mixer *m, const std::string &key, Control *out) {
    if (all_digits(key)) {
        // An all-digit key is never tried as a name. The bound is checked before the narrowing
        // cast; an overflowing number saturates in strtoul and fails the same check.
        const unsigned long number = std::strtoul(key.c_str(), nullptr, 10);
        return number < mixer_get_num_ctls(m) && read(m, static_cast<unsigned>(number), out);
    }
    const unsigned count = mixer_get_num_ctls(m);
    for (unsigned i = 0; i < count; ++i) {
        mixer_ctl *ctl = mixer_get_ctl(m, i);
        const char *name = ctl ? mixer_ctl_get_name(ctl) : nullptr;
        if (name && key == name) return read(m, i, out);
    }
    return false;
}

std::string value_word(const Control &c, int value) {
    // With the items ZERO and DMIC0, value 1 reads DMIC0 and value 2 reads 2.
    if (c.enumerated && value >= 0 && static_cast<size_t>(value) < c.items.size())
        return quoted_if_needed(c.items[static_cast<size_t>(value)]);
    return std::to_string(value);
}

std::string values_text(const Control &c) {
    std::string text;
    for (size_t i = 0; i < c.values.size(); ++i) text += (i ? "," : "") + value_word(c, c.values[i]);
    return text;
}

std::string items_text(const Control &c) {
    std::string text;
    for (size_t i = 0; i < c.items.size(); ++i) text += (i ? "," : "") + quoted_if_needed(c.items[i]);
    return text;
}

std::string line(const Control &c) {
    std::string text = std::to_string(c.number) + " " + quoted(c.name) + " " + c.type +
                       " count=" + std::to_string(c.values.size());
    if (c.ranged) text += " range=" + std::to_string(c.min) + ".." + std::to_string(c.max);
    if (c.enumerated) text += " items=" + items_text(c);
    return text + " value=" + values_text(c);
}

std::string value_line(const Control &c) {
    if (!c.enumerated) return c.name + ": " + values_text(c);
    std::string text = c.name + ":";
    // The full item list is repeated for each value: items A and B with values 0 and 1 give `X: >A
    // B, A >B`. A value outside the list, a negative one included, marks nothing.
    for (size_t v = 0; v < c.values.size(); ++v) {
        if (v) text += ",";
        for (size_t i = 0; i < c.items.size(); ++i)
            text += std::string(" ") + (static_cast<size_t>(c.values[v]) == i ? ">" : "") +
                    quoted_if_needed(c.items[i]);
    }
    return text;
}

bool holds(const Control &c, const std::string &asked) {
    if (c.values.empty()) return false;
    int want = 0;
    if (kit::widget_number(asked.c_str(), &want)) {
        // A number must match in every value, so 84 is held by 84,84 but not by 84,80. A BOOL
        // compares only zero against nonzero: when 5 was asked, a stored 1 holds it.
        for (const int v : c.values)
            if (v != want && !(c.type == "BOOL" && (v != 0) == (want != 0))) return false;
        return true;
    }
    // An item name is compared with the first value only, and against the raw item, not the quoted
    // form used in listings.
    return c.enumerated && c.values[0] >= 0 && static_cast<size_t>(c.values[0]) < c.items.size() &&
           c.items[static_cast<size_t>(c.values[0])] == asked;
}

}  // namespace controls

bool OpenCard::open(const Library &library) {
    std::string error;
    const auto card_number = reinterpret_cast<int (*)()>(library.symbol("get_snd_card_num", &error));
    if (!card_number) {
        console::error(error);
        return false;
    }
    number_ = card_number();
    if (number_ < 0) {
        console::error("no card \"kona-mtp-snd-card\" among cards 0 to 7");
        return false;
    }
    // The deleter arrives together with the pointer. The member starts with a null deleter, which
    // is never called while the pointer is null.
    mixer_ = {mixer_open(static_cast<unsigned>(number_)), mixer_close};
    if (!mixer_) console::error("cannot open the mixer of card " + std::to_string(number_));
    return mixer_ != nullptr;
}

int run_controls(const Library &library, const std::vector<std::string> &names) {
    OpenCard card;
    if (!card.open(library)) return 1;
    int status = 0;
    controls::Control c;
    if (names.empty()) {
        const unsigned count = mixer_get_num_ctls(card.mixer());
        for (unsigned i = 0; i < count; ++i)
            if (controls::read(card.mixer(), i, &c)) console::print(controls::line(c) + "\n");
        return status;
    }
    for (const std::string &name : names) {
        if (controls::find(card.mixer(), name, &c)) {
            console::print(controls::line(c) + "\n");
        } else {
            // A name that is not found makes the final status 1 but does not stop the names after
            // it.
            console::error("no control \"" + name + "\"");
            status = 1;
        }
    }
    return status;
}

int run_get(const Library &library, const std::vector<std::string> &args) {
    if (args.size() != 1) {
        console::error("usage: aet get NAME|NUMBER");
        return 2;
    }
    OpenCard card;
    if (!card.open(library)) return 1;
    controls::Control c;
    if (!controls::find(card.mixer(), args[0], &c)) {
        console::error("no control \"" + args[0] + "\"");
        return 1;
    }
    console::print(controls::value_line(c) + "\n");
    return 0;
}

int run_set(const Library &library, const std::vector<std::string> &args) {
    if (args.empty() || args.size() % 2 != 0) {
        console::error("usage: aet set NAME VALUE [NAME VALUE]...");
        return 2;
    }
    std::string error;
    const auto set_widgets_fn =
        reinterpret_cast<void (*)(mixer *, const widget *, int)>(library.symbol("set_widgets", &error));
    if (!set_widgets_fn) {
        console::error(error);
        return 1;
    }
    OpenCard card;
    if (!card.open(library)) return 1;
    int status = 0;
    // Pairs are written and checked one at a time, and a failed one neither undoes the earlier
    // pairs nor stops the later ones.
    for (size_t i = 0; i < args.size(); i += 2) {
        const widget pair{args[i].c_str(), args[i + 1].c_str()};
        std::string refusal;
        {
            const StderrCapture captured;
            set_widgets_fn(card.mixer(), &pair, 1);
            refusal = captured.text();
        }
        // The writer's own words, where it says them: on standard error.
        if (!refusal.empty()) {
            console::Guard guard;
            // Flushed first so that results printed for earlier pairs come out ahead of this text
            // when both streams go to the same place.
            std::fflush(stdout);
            std::fputs(refusal.c_str(), stderr);
            std::fflush(stderr);
        }
        controls::Control c;
        if (!controls::find(card.mixer(), args[i], &c)) {
            status = 1;
            continue;
        }
        // What the card holds now, and what was asked when it differs; an
        // item the enumeration does not have, with the items it has.
        const bool took = refusal.empty() && controls::holds(c, args[i + 1]);
        if (!took) status = 1;
        const std::string &asked = args[i + 1];
        int index = -1;
        // A number is judged as an index, other text as a name: with three items, 2 exists and 3
        // does not. A control with the items ZERO and DMIC0 that stays at ZERO when FOO was asked
        // prints `= ZERO (asked FOO; items: ZERO,DMIC0)`.
        const bool no_item = c.enumerated && (kit::widget_number(asked.c_str(), &index)
                                                  ? static_cast<size_t>(index) >= c.items.size()
                                                  : std::find(c.items.begin(), c.items.end(), asked) == c.items.end());
        console::print(std::to_string(c.number) + " \"" + c.name + "\" = " + controls::values_text(c) +
                       (took ? "" : " (asked " + asked + (no_item ? "; items: " + controls::items_text(c) : "") + ")") +
                       "\n");
    }
    return status;
}
