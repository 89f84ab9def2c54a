// Control values and the write journal of the card model, shared by both
// fronts (tinyalsa's functions in mixer.cpp, the kernel interface in kernel/).
#include "model/controls.h"

#include <cerrno>
#include <cstdio>

#include "model/card_model.h"

namespace simcard {

void journal_append(State &st, const simcard_ctl_write &w) {
    st.journal.push_back(w);
    journal_trim(st);
}

void journal_trim(State &st) {
    while (st.journal.size() > st.journal_limit) {
        st.journal.pop_front();
        ++st.first_entry;
    }
}

void journal_write(State &st, int card, const std::string &control, unsigned index,
                   int old_value, int new_value, int result) {
    simcard_ctl_write w{};
    w.card = card;
    std::snprintf(w.control, sizeof w.control, "%s", control.c_str());
    w.index = index;
    w.old_value = old_value;
    w.new_value = new_value;
    w.result = result;
    journal_append(st, w);
}

int check_value(const Control &c, int value, int &stored) {
    stored = value;
    if (c.refuse_writes) return -EPERM;  // simcard_refuse_writes
    switch (c.type) {
        case MIXER_CTL_TYPE_BOOL: stored = value != 0; return 0;
        // The codec's handlers refuse what lies outside the range or the
        // item list (tinyalsa passes both unchecked).
        case MIXER_CTL_TYPE_INT: return value < c.min || value > c.max ? -EINVAL : 0;
        case MIXER_CTL_TYPE_ENUM:
            return value < 0 || value >= static_cast<int>(c.items.size()) ? -EINVAL : 0;
        case MIXER_CTL_TYPE_BYTE: stored = value & 0xff; return 0;
        default: return -ENOTSUP;
    }
}

int store_value(State &st, Control &c, unsigned index, int value) {
    int stored;
    if (int rc = check_value(c, value, stored); rc != 0) return rc;
    c.values[index] = stored;
    ++st.route_epoch;
    return 0;
}

}  // namespace simcard
