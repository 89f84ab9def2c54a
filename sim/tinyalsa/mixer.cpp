// tinyalsa's mixer functions over the card's control list.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "model/card_model.h"
#include "model/controls.h"
#include "model/era.h"

// Control shapes are fixed per card model, and tinyalsa reads the control
// info once at open; values always go to the card. So the descriptions live
// in one immutable table per card, shared by every mixer opened since the
// card's list last changed (a removal, a new card, a reset); the next open
// after a change builds a new table. A mixer holds its table, so its handles
// and name pointers stay valid whatever happens to the list, and a control
// that is gone fails its reads and writes as the kernel fails an element
// that no longer exists. A handle is per mixer, as tinyalsa's are: it points
// into the table and carries what tinyalsa keeps per handle.
namespace simcard {

struct ControlInfo {
    unsigned id;
    std::string name;
    mixer_ctl_type type;
    unsigned num_values;
    int min;
    int max;
    std::vector<std::string> items;
};

struct ControlTable {
    uint64_t generation;
    int card;
    unsigned control_base;  // tells the card model apart from a later one in the slot
    std::string card_name;
    std::vector<ControlInfo> controls;
    // Position by name: the first control of each name, as a scan finds it.
    std::unordered_map<std::string_view, unsigned> by_name;
};

}  // namespace simcard

struct mixer_ctl {
    const simcard::ControlInfo *info;
    const simcard::ControlTable *table;
    // 2.0 reads an enumeration's item names from the kernel at their first
    // use on the handle (legacy: at open), and keeps them.
    bool names_read;
};

// Handles are made at their first lookup, so an open costs one zeroed
// allocation whatever the number of controls.
struct mixer {
    // Its generation is the mixer's: a reset drops every card's table, so
    // a mixer never gets one built before the reset it was opened after.
    std::shared_ptr<const simcard::ControlTable> table;
    bool names_at_open;  // the legacy era's
    std::unique_ptr<mixer_ctl[]> ctls;
};

namespace simcard {
namespace {

std::shared_ptr<const ControlTable> table_of(State &st, Card &card, int index) {
    if (card.mixer_table) return card.mixer_table;
    auto t = std::make_shared<ControlTable>();
    t->generation = st.generation;
    t->card = index;
    t->control_base = card.control_base;
    t->card_name = card.name;
    t->controls.reserve(card.controls.size());
    for (const Control &c : card.controls)
        t->controls.push_back({c.id, c.name, c.type, c.num_values, c.min, c.max, c.items});
    // Built once the vector no longer grows: the keys view its strings.
    t->by_name.reserve(t->controls.size());
    for (size_t i = 0; i < t->controls.size(); ++i)
        t->by_name.emplace(t->controls[i].name, static_cast<unsigned>(i));
    card.mixer_table = t;
    return t;
}

// The card's control behind a handle, or null with the errno the kernel's
// ioctl gives: ENODEV when the card is gone (replaced, or reset), ENOENT
// when only the control is.
Control *control_of(State &st, const mixer_ctl *ctl) {
    const ControlTable &t = *ctl->table;
    Card *card = t.generation == st.generation ? present_card(st, t.card) : nullptr;
    if (card && card->control_base != t.control_base) card = nullptr;
    Control *c = card ? find_control_id(*card, ctl->info->id) : nullptr;
    if (!c) errno = card ? ENOENT : ENODEV;
    return c;
}

// Keeps errno: a failed call's journal entry leaves its error as it was.
void journal(State &st, const mixer_ctl *ctl, unsigned index, int old_value, int new_value,
             int result) {
    const int error = errno;
    journal_write(st, ctl->table->card, ctl->info->name, index, old_value, new_value, result);
    errno = error;
}

// 2.0's first use of an enumeration's names on a handle asks the kernel for
// them: false (errno set) when the control is gone.
mixer_ctl *handle(mixer *m, size_t i) {
    mixer_ctl &h = m->ctls[i];
    if (!h.info) h = mixer_ctl{&m->table->controls[i], m->table.get(), m->names_at_open};
    return &h;
}

bool read_names(State &st, mixer_ctl *ctl) {
    if (ctl->names_read) return true;
    if (!control_of(st, ctl)) return false;
    ctl->names_read = true;
    return true;
}

}  // namespace

}  // namespace simcard

using namespace simcard;

extern "C" {

struct mixer *mixer_open(unsigned int card) {
    std::unique_ptr<mixer> m;
    {
        State &st = state();
        auto l = lock(st);
        if (card < SIMCARD_MAX_CARDS) {
            Slot &slot = st.slots[card];
            ++slot.mixer_opens;
            if (slot.card.present && !slot.fail_mixer_open) {
                m.reset(new mixer{table_of(st, slot.card, static_cast<int>(card)), legacy_era(), nullptr});
                m->ctls.reset(new mixer_ctl[m->table->controls.size()]());
                ++st.open_mixers;
            }
        }
    }
    if (!m) {
        errno = ENOENT;
        return nullptr;
    }
    return m.release();
}

void mixer_close(struct mixer *m) {
    if (!m) return;
    {
        State &st = state();
        auto l = lock(st);
        if (m->table->generation == st.generation) --st.open_mixers;
    }
    delete m;
}

const char *mixer_get_name(struct mixer *m) {
    if (!m && !legacy_era()) return nullptr;
    if (!m) crash_like_tinyalsa("mixer_get_name(NULL)");
    return m->table->card_name.c_str();
}

unsigned int mixer_get_num_ctls(struct mixer *m) {
    return m ? static_cast<unsigned>(m->table->controls.size()) : 0;
}

struct mixer_ctl *mixer_get_ctl(struct mixer *m, unsigned int id) {
    if (!m || id >= m->table->controls.size()) return nullptr;
    return handle(m, id);
}

struct mixer_ctl *mixer_get_ctl_by_name(struct mixer *m, const char *name) {
    if (!m) return nullptr;
    if (!name && !legacy_era()) return nullptr;
    if (!name) crash_like_tinyalsa("mixer_get_ctl_by_name(mixer, NULL)");
    const auto it = m->table->by_name.find(name);
    if (it == m->table->by_name.end()) return nullptr;
    return handle(m, it->second);
}

const char *mixer_ctl_get_name(struct mixer_ctl *ctl) {
    return ctl ? ctl->info->name.c_str() : nullptr;
}

enum mixer_ctl_type mixer_ctl_get_type(struct mixer_ctl *ctl) {
    return ctl ? ctl->info->type : MIXER_CTL_TYPE_UNKNOWN;
}

unsigned int mixer_ctl_get_num_values(struct mixer_ctl *ctl) {
    return ctl ? ctl->info->num_values : 0;
}

unsigned int mixer_ctl_get_num_enums(struct mixer_ctl *ctl) {
    if (!ctl || ctl->info->type != MIXER_CTL_TYPE_ENUM) return 0;
    return static_cast<unsigned>(ctl->info->items.size());
}

const char *mixer_ctl_get_enum_string(struct mixer_ctl *ctl, unsigned int enum_id) {
    if (!ctl || ctl->info->type != MIXER_CTL_TYPE_ENUM || enum_id >= ctl->info->items.size())
        return nullptr;
    if (!ctl->names_read) {
        State &st = state();
        auto l = lock(st);
        if (!read_names(st, ctl)) return nullptr;
    }
    return ctl->info->items[enum_id].c_str();
}

int mixer_ctl_get_value(struct mixer_ctl *ctl, unsigned int id) {
    if (!ctl || id >= ctl->info->num_values) return -EINVAL;
    State &st = state();
    auto l = lock(st);
    Control *c = control_of(st, ctl);
    return c ? c->values[id] : -1;
}

int mixer_ctl_set_value(struct mixer_ctl *ctl, unsigned int id, int value) {
    if (!ctl) return -EINVAL;
    State &st = state();
    auto l = lock(st);
    if (id >= ctl->info->num_values) {
        journal(st, ctl, id, 0, 0, -EINVAL);
        return -EINVAL;
    }
    Control *c = control_of(st, ctl);
    if (!c) {
        journal(st, ctl, id, 0, 0, -1);
        return -1;
    }
    const int old_value = c->values[id];
    switch (const int rc = store_value(st, *c, id, value)) {
        case 0:
            journal(st, ctl, id, old_value, c->values[id], 0);
            return 0;
        case -EINVAL:
        case -EPERM:
            journal(st, ctl, id, old_value, old_value, -1);
            errno = -rc;
            return -1;
        default:
            journal(st, ctl, id, old_value, old_value, -EINVAL);
            return -EINVAL;
    }
}

int mixer_ctl_set_enum_by_string(struct mixer_ctl *ctl, const char *string) {
    if (!ctl) return -EINVAL;
    if (!string && !legacy_era()) return -EINVAL;
    if (!string) crash_like_tinyalsa("mixer_ctl_set_enum_by_string(ctl, NULL)");
    State &st = state();
    auto l = lock(st);
    if (ctl->info->type == MIXER_CTL_TYPE_ENUM && !read_names(st, ctl)) {
        journal(st, ctl, 0, 0, 0, -EINVAL);
        return -EINVAL;
    }
    Control *c = control_of(st, ctl);
    if (!c) {
        journal(st, ctl, 0, 0, 0, -1);
        return -1;
    }
    const int old_value = c->values.empty() ? 0 : c->values[0];
    if (c->type != MIXER_CTL_TYPE_ENUM) {
        journal(st, ctl, 0, old_value, old_value, -EINVAL);
        return -EINVAL;
    }
    // tinyalsa finds the item before it writes: an unknown item is refused
    // as such even on a read-only control.
    bool known = false;
    for (const std::string &item : c->items) known = known || item == string;
    if (known && c->refuse_writes) {
        journal(st, ctl, 0, old_value, old_value, -1);
        errno = EPERM;
        return -1;
    }
    for (size_t i = 0; i < c->items.size(); ++i) {
        if (c->items[i] == string) {
            // Not a read-modify-write: the other values of a multi-value
            // enumeration become item 0.
            for (int &v : c->values) v = 0;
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
    return ctl && ctl->info->type == MIXER_CTL_TYPE_INT ? ctl->info->min : -EINVAL;
}

int mixer_ctl_get_range_max(struct mixer_ctl *ctl) {
    return ctl && ctl->info->type == MIXER_CTL_TYPE_INT ? ctl->info->max : -EINVAL;
}

}  // extern "C"
