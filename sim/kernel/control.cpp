// The control node /dev/snd/controlC<card>: the card's controls as ALSA
// elements (numid = 1 + position in the card's original list, stable when a
// control is removed; interface MIXER, index 0), their values, dB scales and
// value-change events.
#include <sound/asound.h>
#include <sound/tlv.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "control.h"
#include "descriptor_table.h"
#include "model/controls.h"
#include "pcm_node.h"

namespace simcard {
namespace kernel {
namespace {

class ControlFile;

// Open control files, for the events of every write.
std::vector<std::weak_ptr<ControlFile>> &control_files() {
    // The vector is allocated once and never deleted, so it outlives static destruction and a call
    // made during process exit still finds it. It holds weak pointers, so being listed here
    // doesn't keep a closed file alive; notify_value drops the expired entries.
    static auto *const files = new std::vector<std::weak_ptr<ControlFile>>;
    return *files;
}

// With control_base 100, the control with id 102 gets numid 3, and by_numid turns 3 back into 102.
// The two formulas must stay exact inverses. Numids start at 1 because 0 means "look up by name".
unsigned numid_of(const Card &card, const Control &c) { return c.id - card.control_base + 1; }

void fill_id(const Card &card, const Control &c, snd_ctl_elem_id &id) {
    // Clearing the whole struct sets device, subdevice and index to 0, the values lookup demands,
    // and keeps stale stack bytes out of what is copied to the caller.
    std::memset(&id, 0, sizeof id);
    id.numid = numid_of(card, c);
    id.iface = SNDRV_CTL_ELEM_IFACE_MIXER;
    std::snprintf(reinterpret_cast<char *>(id.name), sizeof id.name, "%s", c.name.c_str());
}

// By numid, or (numid 0) by interface, name and index as alsa-lib asks.
Control *by_numid(Card &card, unsigned numid) {
    // Without the test for 0, the unsigned subtraction would wrap and ask for the id just below
    // control_base.
    return numid == 0 ? nullptr : find_control_id(card, numid - 1 + card.control_base);
}

// A non-zero numid decides alone and the other fields are ignored, even if they disagree.
// Otherwise the first control with the given name wins, so of two controls with equal names the
// later one can be reached only by numid. The comparison is bounded by the field size because the
// caller's name may lack a terminator.
Control *lookup(Card &card, const snd_ctl_elem_id &id) {
    if (id.numid != 0) return by_numid(card, id.numid);
    for (Control &c : card.controls) {
        if (id.iface == SNDRV_CTL_ELEM_IFACE_MIXER && id.index == 0 && id.device == 0 &&
            id.subdevice == 0 &&
            std::strncmp(reinterpret_cast<const char *>(id.name), c.name.c_str(),
                         sizeof id.name) == 0)
            return &c;
    }
    return nullptr;
}

snd_ctl_elem_type_t elem_type(mixer_ctl_type t) {
    switch (t) {
        case MIXER_CTL_TYPE_BOOL: return SNDRV_CTL_ELEM_TYPE_BOOLEAN;
        case MIXER_CTL_TYPE_INT: return SNDRV_CTL_ELEM_TYPE_INTEGER;
        case MIXER_CTL_TYPE_ENUM: return SNDRV_CTL_ELEM_TYPE_ENUMERATED;
        case MIXER_CTL_TYPE_BYTE: return SNDRV_CTL_ELEM_TYPE_BYTES;
        default: return SNDRV_CTL_ELEM_TYPE_NONE;
    }
}

// One open of the control node. It keeps the card number and generation rather than a Card
// pointer, and looks the card up again on each call, so a card that goes away between calls gives
// an error instead of a dangling pointer. The subscription and event queue belong to this open
// alone and are touched under the state lock.
class ControlFile : public File {
public:
    ControlFile(int signal_fd, int card, uint64_t generation)
        : File(signal_fd), card_(card), generation_(generation) {}

    long ioctl(int fd, unsigned long request, void *arg) override;
    // Events, to read(2); the node has no write(2).
    unsigned ops() const override { return kReads; }
    ssize_t io(int fd, void *buf, size_t count, bool write) override;
    short ready(State &) override { return events_.empty() ? 0 : POLLIN | POLLRDNORM; }
    bool polled_by_front() const override { return false; }
    // Ending the subscription under the lock makes push ignore this object if something still
    // holds a reference to it. The open count is lowered only while the generation saved at open
    // is still current, so an old file can't change the count of a later one.
    void release() override {
        State &st = state();
        auto l = lock(st);
        subscribed_ = false;
        events_.clear();
        if (current(st, generation_)) --st.open_mixers;
    }

    // With the lock held: queues a value event (merged with one pending for
    // the same element, as the kernel does).
    void push(const Card &card, const Control &c) {
        if (!subscribed_) return;
        // The queue holds at most one event per element, so its length is bounded by the number of
        // controls however many writes go unread. An event names the element but carries no value;
        // the reader has to fetch that with ELEM_READ. A merged event needs no new signal, since
        // the pending one already raised it.
        for (snd_ctl_event &e : events_) {
            if (e.data.elem.id.numid == numid_of(card, c)) {
                e.data.elem.mask |= SNDRV_CTL_EVENT_MASK_VALUE;
                return;
            }
        }
        snd_ctl_event e{};
        e.type = SNDRV_CTL_EVENT_ELEM;
        e.data.elem.mask = SNDRV_CTL_EVENT_MASK_VALUE;
        fill_id(card, c, e.data.elem.id);
        events_.push_back(e);
        signal();
    }
    int card() const { return card_; }

private:
    // Null when the generation is stale or the card is gone; ioctl and io both turn that into
    // ENODEV.
    Card *card_of(State &st) {
        return current(st, generation_) ? present_card(st, card_) : nullptr;
    }
    long card_info(State &st, Card &card, void *arg);
    long elem_list(State &st, Card &card, void *arg);
    long elem_info(State &st, Card &card, void *arg);
    long elem_read(State &st, Card &card, void *arg);
    long elem_write(State &st, Card &card, void *arg);
    long tlv_read(State &st, Card &card, void *arg);
    long pcm_next_device(State &st, Card &card, void *arg);
    long pcm_info(State &st, Card &card, void *arg);

    int card_;
    uint64_t generation_;
    bool subscribed_ = false;
    // Oldest first. Empty whenever subscribed_ is false, as both unsubscribing and release clear
    // it.
    std::deque<snd_ctl_event> events_;
};

long ControlFile::card_info(State &, Card &card, void *arg) {
    const Card *c = &card;
    snd_ctl_card_info info{};
    info.card = card_;
    // The card id, as the kernel derives it: the name's letters and digits.
    std::string id;
    // A card named "My Card-2" gets the id "MyCard2". The cast is needed because isalnum is
    // undefined for negative char values. snprintf then cuts the id to its field, terminator
    // included.
    for (char ch : c->name)
        if (std::isalnum(static_cast<unsigned char>(ch))) id += ch;
    std::snprintf(reinterpret_cast<char *>(info.id), sizeof info.id, "%s", id.c_str());
    std::snprintf(reinterpret_cast<char *>(info.driver), sizeof info.driver, "%s",
                  c->name.c_str());
    std::snprintf(reinterpret_cast<char *>(info.name), sizeof info.name, "%s", c->name.c_str());
    std::snprintf(reinterpret_cast<char *>(info.longname), sizeof info.longname, "%s",
                  c->name.c_str());
    return put(arg, info) ? 0 : -EFAULT;
}

long ControlFile::elem_list(State &, Card &card, void *arg) {
    return in_out<snd_ctl_elem_list>(arg, [&](snd_ctl_elem_list &list) -> long {
        const unsigned count = static_cast<unsigned>(card.controls.size());
        list.count = count;
        list.used = 0;
        // With 10 controls, offset 8 and space 4, two ids are written and used becomes 2. A caller
        // can pass space 0 to learn count, size its array and ask again. An offset past the end
        // gives used 0 and no error.
        for (unsigned i = list.offset; i < count && list.used < list.space; ++i, ++list.used) {
            snd_ctl_elem_id id;
            fill_id(card, card.controls[i], id);
            // The ids go straight to the caller's array, because the list struct holds only a
            // pointer to it.
            if (!to_user(list.pids + list.used, &id, sizeof id)) return -EFAULT;
        }
        return 0;
    });
}

long ControlFile::elem_info(State &, Card &card, void *arg) {
    return in_out<snd_ctl_elem_info>(arg, [&](snd_ctl_elem_info &info) -> long {
        Control *c = lookup(card, info.id);
        if (!c) return -ENOENT;
        // Saved first, because the memset below wipes the union that holds the caller's item
        // number.
        const unsigned item = info.value.enumerated.item;
        fill_id(card, *c, info.id);
        info.type = elem_type(c->type);
        // TLV_READ is offered exactly when db_step is non-zero, the same test tlv_read uses before
        // it answers.
        info.access = (c->refuse_writes ? SNDRV_CTL_ELEM_ACCESS_READ
                                        : SNDRV_CTL_ELEM_ACCESS_READWRITE) |
                      (c->db_step ? SNDRV_CTL_ELEM_ACCESS_TLV_READ : 0);
        info.count = c->num_values;
        info.owner = 0;
        std::memset(&info.value, 0, sizeof info.value);
        switch (c->type) {
            // The minimum is already 0 from the memset.
            case MIXER_CTL_TYPE_BOOL: info.value.integer.max = 1; break;
            case MIXER_CTL_TYPE_INT:
                info.value.integer.min = c->min;
                info.value.integer.max = c->max;
                info.value.integer.step = 1;
                break;
            case MIXER_CTL_TYPE_ENUM: {
                const unsigned items = static_cast<unsigned>(c->items.size());
                info.value.enumerated.items = items;
                // The item asked, or the last one beyond the list.
                info.value.enumerated.item = std::min(item, items - 1);
                std::snprintf(info.value.enumerated.name, sizeof info.value.enumerated.name,
                              "%s", c->items[info.value.enumerated.item].c_str());
                break;
            }
            default: break;
        }
        return 0;
    });
}

long ControlFile::elem_read(State &, Card &card, void *arg) {
    return in_out<snd_ctl_elem_value>(arg, [&](snd_ctl_elem_value &v) -> long {
        Control *c = lookup(card, v.id);
        if (!c) return -ENOENT;
        fill_id(card, *c, v.id);
        // Slots beyond num_values therefore read as 0 instead of echoing what the caller passed
        // in.
        std::memset(&v.value, 0, sizeof v.value);
        for (unsigned i = 0; i < c->num_values; ++i) {
            switch (c->type) {
                case MIXER_CTL_TYPE_ENUM:
                    v.value.enumerated.item[i] = static_cast<unsigned>(c->values[i]);
                    break;
                case MIXER_CTL_TYPE_BYTE:
                    v.value.bytes.data[i] = static_cast<unsigned char>(c->values[i]);
                    break;
                // Switches and integers share the integer array.
                default: v.value.integer.value[i] = c->values[i]; break;
            }
        }
        return 0;
    });
}

// Every value is checked before any is stored (the codec's handlers refuse
// the whole write); the journal gets one entry per value that changed, or
// one for value 0 when none did; a change is an event for every
// subscribed file of the card.
long ControlFile::elem_write(State &st, Card &card, void *arg) {
    return in_out<snd_ctl_elem_value>(arg, [&](snd_ctl_elem_value &v) -> long {
        Control *c = lookup(card, v.id);
        if (!c) return -ENOENT;
        // A control that refuses writes is read-only to the kernel.
        if (c->refuse_writes) {
            // Old and new value are equal because nothing was stored; -1 marks the entry as
            // refused, where accepted writes log 0.
            journal_write(st, card_, c->name, 0, c->values[0], c->values[0], -1);
            return -EPERM;
        }
        // Holds the checked values until all have passed, so a bad second channel can't leave the
        // first one already changed.
        std::vector<int> next(c->num_values);
        for (unsigned i = 0; i < c->num_values; ++i) {
            long raw;
            switch (c->type) {
                case MIXER_CTL_TYPE_ENUM: raw = v.value.enumerated.item[i]; break;
                case MIXER_CTL_TYPE_BYTE: raw = v.value.bytes.data[i]; break;
                default: raw = v.value.integer.value[i]; break;
            }
            // Clamped rather than just cast: where long has 64 bits, 4294967297 would be cut to 1
            // and pass as valid. Clamped to INT_MAX it can't equal raw, so the comparison below
            // refuses it.
            const int value =
                raw > INT_MAX ? INT_MAX : raw < INT_MIN ? INT_MIN : static_cast<int>(raw);
            // Refused: out of the range or the item list, and for switches
            // anything but 0 and 1.
            if (check_value(*c, value, next[i]) != 0 || next[i] != raw) {
                journal_write(st, card_, c->name, i, c->values[i], c->values[i], -1);
                return -EINVAL;
            }
        }
        bool changed = false;
        for (unsigned i = 0; i < c->num_values; ++i) {
            // Read before store_value replaces it, since the journal entry needs both values.
            const int old = c->values[i];
            if (next[i] == old) continue;
            store_value(st, *c, i, next[i]);
            journal_write(st, card_, c->name, i, old, next[i], 0);
            changed = true;
        }
        if (!changed) journal_write(st, card_, c->name, 0, c->values[0], c->values[0], 0);
        else notify_value(st, card_, c->id);
        return 0;
    });
}

long ControlFile::tlv_read(State &, Card &card, void *arg) {
    snd_ctl_tlv head;
    if (!get(head, arg)) return -EFAULT;
    Control *c = by_numid(card, head.numid);
    if (!c) return -ENOENT;
    if (!c->db_step) return -ENXIO;
    // The TLV is four words: type, payload length in bytes (2 × 4 = 8), minimum and step. A
    // negative minimum travels as its two's complement bits in the unsigned word.
    const unsigned tlv[4] = {SNDRV_CTL_TLVT_DB_SCALE, 2 * sizeof(unsigned),
                             static_cast<unsigned>(c->db_min),
                             static_cast<unsigned>(c->db_step)};
    // length is the room the caller has after the header, so at least 16 bytes are needed.
    if (head.length < sizeof tlv) return -ENOMEM;
    auto *out = static_cast<snd_ctl_tlv *>(arg);
    return to_user(out->tlv, tlv, sizeof tlv) ? 0 : -EFAULT;
}

// The caller starts with -1 and passes back each answer. With devices 0, 3 and 5 present it gets
// 0, 3, 5 and then -1 for the end. The full scan for the smallest larger number means endpoints
// may be in any order, and a device with both playback and capture is reported once.
long ControlFile::pcm_next_device(State &, Card &card, void *arg) {
    return in_out<int>(arg, [&](int &device) -> long {
        int next = -1;
        for (const Endpoint &ep : card.endpoints) {
            const int d = static_cast<int>(ep.device);
            if (ep.present && d > device && (next < 0 || d < next)) next = d;
        }
        device = next;
        return 0;
    });
}

long ControlFile::pcm_info(State &st, Card &card, void *arg) {
    return in_out<snd_pcm_info>(arg, [&](snd_pcm_info &info) -> long {
        // Any stream value other than capture is taken as playback.
        const bool capture = info.stream == SNDRV_PCM_STREAM_CAPTURE;
        Endpoint *ep = find_endpoint(card, info.device, capture);
        if (!ep || !ep->present) return -ENOENT;
        if (info.subdevice != 0) return -ENXIO;
        fill_pcm_info(card_, card, *ep,
                      busy(st, static_cast<unsigned>(card_), ep->device, capture), info);
        return 0;
    });
}

long ControlFile::ioctl(int, unsigned long request, void *arg) {
    State &st = state();
    auto l = lock(st);
    // Answered before the card is looked up, so it works even after the card is gone.
    if (request == SNDRV_CTL_IOCTL_PVERSION) {
        const int v = SNDRV_CTL_VERSION;
        return put(arg, v) ? 0 : -EFAULT;
    }
    Card *card = card_of(st);
    if (!card) return -ENODEV;
    switch (request) {
        case SNDRV_CTL_IOCTL_CARD_INFO: return card_info(st, *card, arg);
        case SNDRV_CTL_IOCTL_ELEM_LIST: return elem_list(st, *card, arg);
        case SNDRV_CTL_IOCTL_ELEM_INFO: return elem_info(st, *card, arg);
        case SNDRV_CTL_IOCTL_ELEM_READ: return elem_read(st, *card, arg);
        case SNDRV_CTL_IOCTL_ELEM_WRITE: return elem_write(st, *card, arg);
        // No ownership is recorded: both requests only check that the element exists, which agrees
        // with the owner 0 that elem_info reports.
        case SNDRV_CTL_IOCTL_ELEM_LOCK:
        case SNDRV_CTL_IOCTL_ELEM_UNLOCK: {
            snd_ctl_elem_id id;
            if (!get(id, arg)) return -EFAULT;
            return lookup(*card, id) ? 0 : -ENOENT;
        }
        case SNDRV_CTL_IOCTL_SUBSCRIBE_EVENTS: {
            int v;
            if (!get(v, arg)) return -EFAULT;
            // A negative value asks for the current state and changes nothing; 0 unsubscribes and
            // a positive value subscribes.
            if (v < 0) {
                const int now = subscribed_ ? 1 : 0;
                return put(arg, now) ? 0 : -EFAULT;
            }
            subscribed_ = v > 0;
            if (!subscribed_) {
                // Queue and signal are cleared together, so the descriptor doesn't stay readable
                // with nothing to read.
                events_.clear();
                drain();
            }
            return 0;
        }
        case SNDRV_CTL_IOCTL_TLV_READ: return tlv_read(st, *card, arg);
        case SNDRV_CTL_IOCTL_TLV_WRITE:
        case SNDRV_CTL_IOCTL_TLV_COMMAND: {
            // No control takes TLV data.
            snd_ctl_tlv head;
            if (!get(head, arg)) return -EFAULT;
            return by_numid(*card, head.numid) ? -ENXIO : -ENOENT;
        }
        case SNDRV_CTL_IOCTL_PCM_NEXT_DEVICE: return pcm_next_device(st, *card, arg);
        case SNDRV_CTL_IOCTL_PCM_INFO: return pcm_info(st, *card, arg);
        case SNDRV_CTL_IOCTL_PCM_PREFER_SUBDEVICE: {
            int v;
            return get(v, arg) ? 0 : -EFAULT;
        }
        default: return -ENOTTY;
    }
}

// As the kernel's read: a subscription first, then room for an event. A
// blocking read waits for one; its call holds the file, whichever of its
// descriptors is closed meanwhile.
ssize_t ControlFile::io(int, void *buf, size_t count, bool) {
    State &st = state();
    auto l = lock(st);
    if (!subscribed_) return -EBADFD;
    if (count < sizeof(snd_ctl_event)) return -EINVAL;
    // The card is checked only while the queue is empty, so events queued before it vanished can
    // still be read. The wait gives up the lock, letting writers queue events, and every wakeup
    // tests again because the condition variable is shared.
    while (events_.empty()) {
        if (nonblocking()) return -EAGAIN;
        if (!card_of(st)) return -ENODEV;
        st.cv.wait(l);
    }
    size_t done = 0;
    auto *out = static_cast<unsigned char *>(buf);
    // Only whole events are copied: with 72-byte events, a 200-byte buffer takes two and the third
    // stays queued.
    while (!events_.empty() && done + sizeof(snd_ctl_event) <= count) {
        // An event is removed only after its copy succeeded, so a fault loses none. If earlier
        // ones were delivered, their byte count is returned instead of the error.
        if (!to_user(out + done, &events_.front(), sizeof(snd_ctl_event)))
            return done ? static_cast<ssize_t>(done) : -EFAULT;
        events_.pop_front();
        done += sizeof(snd_ctl_event);
    }
    // While events remain the signal stays up, so a poller comes back for them.
    if (events_.empty()) drain();
    return static_cast<ssize_t>(done);
}

}  // namespace

// The caller must hold the state lock, as elem_write does. id is the control's own id, not its
// numid. An absent card or control is silently ignored.
void notify_value(State &st, int card, unsigned id) {
    Card *c = present_card(st, card);
    Control *ctl = c ? find_control_id(*c, id) : nullptr;
    if (!ctl) return;
    auto &files = control_files();
    for (auto it = files.begin(); it != files.end();) {
        if (auto f = it->lock()) {
            if (f->card() == card) f->push(*c, *ctl);
            ++it;
        } else {
            // erase returns the next entry, so the iterator is advanced only in the other branch.
            it = files.erase(it);
        }
    }
    // Wakes readers blocked in io, which then check their own queues.
    st.cv.notify_all();
}

int open_control(unsigned card, int flags) {
    State &st = state();
    auto l = lock(st);
    if (card >= SIMCARD_MAX_CARDS) return -ENOENT;
    Slot &slot = st.slots[card];
    // Counted before the checks below, so failed opens are included, but after the range check
    // that guards the slot index.
    ++slot.mixer_opens;
    if (!slot.card.present || slot.fail_mixer_open) return -ENOENT;
    int signal_fd;
    const int fd = new_descriptor(flags, &signal_fd);
    if (fd < 0) return fd;
    auto file = std::make_shared<ControlFile>(signal_fd, static_cast<int>(card), st.generation);
    // Listed before install, which takes over the pointer; the list itself keeps only a weak
    // reference.
    control_files().push_back(file);
    ++st.open_mixers;
    return install(std::move(file), fd);
}

}  // namespace kernel
}  // namespace simcard
