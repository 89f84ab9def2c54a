// tinyalsa's mixer functions over the card's control list.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "state.h"

// Control shapes are fixed per card, so a mixer snapshots them at open, as
// tinyalsa reads the control info once; values always go to the card.
struct mixer_ctl {
    // Back pointer to the mixer that owns this control through ctls, so a control pointer dies
    // with mixer_close.
    struct mixer *owner;
    // Key for finding the live control again in control_of; the position in ctls plays no part
    // there.
    unsigned id;
    std::string name;
    mixer_ctl_type type;
    unsigned num_values;
    int min;
    int max;
    // Copy used to answer name queries; the setters check against the live control's own list.
    std::vector<std::string> items;
};

struct mixer {
    // Value of State::generation at open. Once the two differ, control_of treats the handle as
    // stale and mixer_close leaves the open count alone.
    uint64_t generation;
    int card;
    std::string name;
    // Held by pointer so that each control keeps its address, which mixer_get_ctl hands out.
    std::vector<std::unique_ptr<mixer_ctl>> ctls;
};

namespace simcard {
namespace {

// Leads from the snapshot back to the live control: generation first, then card, then id. Null
// means that one of them is gone, which callers report as ENODEV. Call it with the state lock
// held, and use the result only under that same lock.
Control *control_of(State &st, const mixer_ctl *ctl) {
    if (ctl->owner->generation != st.generation) return nullptr;
    Card *card = present_card(st, ctl->owner->card);
    return card ? find_control_id(*card, ctl->id) : nullptr;
}

// Takes card and name from the snapshot, so an attempt can be logged even when the live control no
// longer exists. A long name is cut to fit the fixed buffer.
void journal(State &st, const mixer_ctl *ctl, unsigned index, int old_value, int new_value,
             int result) {
    simcard_ctl_write w{};
    w.card = ctl->owner->card;
    std::snprintf(w.control, sizeof w.control, "%s", ctl->name.c_str());
    w.index = index;
    w.old_value = old_value;
    w.new_value = new_value;
    w.result = result;
    journal_append(st, w);
    st.cv.notify_all();
}

}  // namespace

// With a limit of 0 the entry is dropped again at once and only first_entry moves on.
void journal_append(State &st, const simcard_ctl_write &w) {
    st.journal.push_back(w);
    journal_trim(st);
}

// Counting the dropped entries keeps indices stable: with a limit of 3 and entries 0 to 4, two are
// popped, first_entry becomes 2 and entry 4 is still number 4.
void journal_trim(State &st) {
    while (st.journal.size() > st.journal_limit) {
        st.journal.pop_front();
        ++st.first_entry;
    }
}
}  // namespace simcard

using namespace simcard;

extern "C" {

// Copies the card's control list under the lock. Failures leave the block first, which releases
// the lock, and then share the ENOENT exit.
struct mixer *mixer_open(unsigned int card) {
    {
        State &st = state();
        auto l = lock(st);
        if (card < SIMCARD_MAX_CARDS) {
            Slot &slot = st.slots[card];
            // Counted before the presence and failure checks, so refused opens of a valid card
            // number count too.
            ++slot.mixer_opens;
            if (slot.card.present && !slot.fail_mixer_open) {
                auto *m = new mixer{st.generation, static_cast<int>(card), slot.card.name, {}};
                for (const Control &c : slot.card.controls) {
                    m->ctls.push_back(std::unique_ptr<mixer_ctl>(new mixer_ctl{
                        m, c.id, c.name, c.type, c.num_values, c.min, c.max, c.items}));
                }
                ++st.open_mixers;
                return m;
            }
        }
    }
    errno = ENOENT;
    return nullptr;
}

// Frees the controls along with the mixer, so pointers from mixer_get_ctl must not be used
// afterwards.
void mixer_close(struct mixer *m) {
    if (!m) return;
    {
        State &st = state();
        auto l = lock(st);
        // A handle from an earlier generation is not part of the current count.
        if (m->generation == st.generation) --st.open_mixers;
    }
    delete m;
}

const char *mixer_get_name(struct mixer *m) {
    if (!m) crash_like_tinyalsa("mixer_get_name(NULL)");
    return m->name.c_str();
}

unsigned int mixer_get_num_ctls(struct mixer *m) {
    return m ? static_cast<unsigned>(m->ctls.size()) : 0;
}

// Here id is a position in the list, from 0 to mixer_get_num_ctls - 1, not the control's id field.
struct mixer_ctl *mixer_get_ctl(struct mixer *m, unsigned int id) {
    if (!m || id >= m->ctls.size()) return nullptr;
    return m->ctls[id].get();
}

// With duplicate names the first in list order wins.
struct mixer_ctl *mixer_get_ctl_by_name(struct mixer *m, const char *name) {
    if (!m) return nullptr;
    if (!name) crash_like_tinyalsa("mixer_get_ctl_by_name(mixer, NULL)");
    for (const auto &ctl : m->ctls)
        if (ctl->name == name) return ctl.get();
    return nullptr;
}

const char *mixer_ctl_get_name(struct mixer_ctl *ctl) { return ctl ? ctl->name.c_str() : nullptr; }

enum mixer_ctl_type mixer_ctl_get_type(struct mixer_ctl *ctl) {
    return ctl ? ctl->type : MIXER_CTL_TYPE_UNKNOWN;
}

unsigned int mixer_ctl_get_num_values(struct mixer_ctl *ctl) { return ctl ? ctl->num_values : 0; }

unsigned int mixer_ctl_get_num_enums(struct mixer_ctl *ctl) {
    if (!ctl || ctl->type != MIXER_CTL_TYPE_ENUM) return 0;
    return static_cast<unsigned>(ctl->items.size());
}

const char *mixer_ctl_get_enum_string(struct mixer_ctl *ctl, unsigned int enum_id) {
    if (!ctl || ctl->type != MIXER_CTL_TYPE_ENUM || enum_id >= ctl->items.size()) return nullptr;
    return ctl->items[enum_id].c_str();
}

// The index is checked against the snapshot and gives -EINVAL without touching errno; a vanished
// control gives -1 with ENODEV.
int mixer_ctl_get_value(struct mixer_ctl *ctl, unsigned int id) {
    if (!ctl || id >= ctl->num_values) return -EINVAL;
    State &st = state();
    auto l = lock(st);
    Control *c = control_of(st, ctl);
    if (!c) {
        errno = ENODEV;
        return -1;
    }
    return c->values[id];
}

// Checks run in the order index, presence, write refusal, value. Past the null check each outcome
// is journaled, and a refusal leaves the stored value as it was.
int mixer_ctl_set_value(struct mixer_ctl *ctl, unsigned int id, int value) {
    if (!ctl) return -EINVAL;
    State &st = state();
    auto l = lock(st);
    if (id >= ctl->num_values) {
        // There is no value at this index to report, so old and new are both logged as 0.
        journal(st, ctl, id, 0, 0, -EINVAL);
        return -EINVAL;
    }
    Control *c = control_of(st, ctl);
    if (!c) {
        journal(st, ctl, id, 0, 0, -1);
        errno = ENODEV;
        return -1;
    }
    const int old_value = c->values[id];
    // Comes before the value check: a control that refuses writes answers EPERM even for a value
    // out of range.
    if (c->refuse_writes) {
        journal(st, ctl, id, old_value, old_value, -1);
        errno = EPERM;
        return -1;
    }
    int stored = value;
    bool refused = false;
    // Booleans and bytes are converted instead of refused: 5 becomes 1 for a boolean, and 300
    // becomes 44 for a byte.
    switch (c->type) {
        case MIXER_CTL_TYPE_BOOL: stored = value != 0; break;
        // tinyalsa passes both unchecked; the codec's handlers refuse what
        // lies outside the range or the item list.
        case MIXER_CTL_TYPE_INT: refused = value < c->min || value > c->max; break;
        case MIXER_CTL_TYPE_ENUM:
            refused = value < 0 || value >= static_cast<int>(c->items.size());
            break;
        case MIXER_CTL_TYPE_BYTE: stored = value & 0xff; break;
        default:
            journal(st, ctl, id, old_value, old_value, -EINVAL);
            return -EINVAL;
    }
    if (refused) {
        journal(st, ctl, id, old_value, old_value, -1);
        errno = EINVAL;
        return -1;
    }
    c->values[id] = stored;
    // Advances on each accepted write, even one that stores the value already there.
    ++st.route_epoch;
    journal(st, ctl, id, old_value, stored, 0);
    return 0;
}

int mixer_ctl_set_enum_by_string(struct mixer_ctl *ctl, const char *string) {
    if (!ctl) return -EINVAL;
    if (!string) crash_like_tinyalsa("mixer_ctl_set_enum_by_string(ctl, NULL)");
    State &st = state();
    auto l = lock(st);
    Control *c = control_of(st, ctl);
    if (!c) {
        journal(st, ctl, 0, 0, 0, -1);
        errno = ENODEV;
        return -1;
    }
    // The journal records only value 0 for writes by name.
    const int old_value = c->values.empty() ? 0 : c->values[0];
    if (c->type != MIXER_CTL_TYPE_ENUM) {
        journal(st, ctl, 0, old_value, old_value, -EINVAL);
        return -EINVAL;
    }
    // tinyalsa finds the item before it writes: an unknown item is refused
    // as such even on a read-only control.
    bool known = false;
    // Only finds out whether the item exists, so that EPERM can be told from an unknown item; the
    // loop below finds its position.
    for (const std::string &item : c->items) known = known || item == string;
    if (known && c->refuse_writes) {
        journal(st, ctl, 0, old_value, old_value, -1);
        errno = EPERM;
        return -1;
    }
    // The first matching item wins. An unknown string runs through the loop and ends in the
    // -EINVAL below.
    for (size_t i = 0; i < c->items.size(); ++i) {
        if (c->items[i] == string) {
            // Not a read-modify-write: the other values of a multi-value
            // enumeration become item 0.
            for (int &v : c->values) v = 0;
            // Set after the clearing loop, which would otherwise wipe it: values {2, 1} with item
            // 3 chosen end as {3, 0}.
            c->values[0] = static_cast<int>(i);
            ++st.route_epoch;
            journal(st, ctl, 0, old_value, c->values[0], 0);
            return 0;
        }
    }
    journal(st, ctl, 0, old_value, old_value, -EINVAL);
    return -EINVAL;
}

int mixer_ctl_get_range_min(struct mixer_ctl *ctl) {
    return ctl && ctl->type == MIXER_CTL_TYPE_INT ? ctl->min : -EINVAL;
}

int mixer_ctl_get_range_max(struct mixer_ctl *ctl) {
    return ctl && ctl->type == MIXER_CTL_TYPE_INT ? ctl->max : -EINVAL;
}

}  // extern "C"
