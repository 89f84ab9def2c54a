// The card's controls as tinyalsa's mixer shows them, and the front end's
// commands over them: controls, get, set and check-routes. They work the
// same on the simulated card and on a real one.
#pragma once

#include <memory>
#include <string>
#include <vector>

class Library;
struct mixer;

// The library's card (get_snd_card_num) and its mixer, open while this lives.
class OpenCard {
public:
    // False, with the reason printed, when there is no card or no mixer.
    bool open(const Library &library);
    struct mixer *mixer() const { return mixer_.get(); }
    int number() const { return number_; }

private:
    int number_ = -1;
    std::unique_ptr<struct mixer, void (*)(struct mixer *)> mixer_{nullptr, nullptr};
};

namespace controls {

// One control. `number` is its position in the card's list, the number
// the library's widgets take for it.
struct Control {
    unsigned number = 0;
    std::string name;
    std::string type;  // BOOL INT ENUM BYTE IEC958 INT64 UNKNOWN
    bool enumerated = false;
    bool ranged = false;  // INT: min and max hold its range
    int min = 0;
    int max = 0;
    std::vector<std::string> items;  // ENUM
    std::vector<int> values;         // current, one per value of the control
};

// Reads control `number` of `m`; false when there is none.
bool read(mixer *m, unsigned number, Control *out);
// By name, or by number when `key` is all digits.
bool find(mixer *m, const std::string &key, Control *out);

// What a value reads as: an item name for enumerations (its number when it
// names no item), else the number.
std::string value_word(const Control &c, int value);
// Every value, comma-separated.
std::string values_text(const Control &c);
// The listing's line: `3 "TX DMIC MUX0" ENUM count=1 items=ZERO,DMIC0 value=DMIC0`.
std::string line(const Control &c);
// Every item of an enumeration, comma-separated, as the listing quotes them.
std::string items_text(const Control &c);
// The control as tinymix shows one: `TX_DEC0 Volume: 84,84`; an
// enumeration's items with `>` before the current one,
// `TX DMIC MUX0: >ZERO DMIC0 DMIC1`.
std::string value_line(const Control &c);

// True when the control holds what the widget value `asked` writes: an
// item name, or a number in every value (an enumeration's item index).
bool holds(const Control &c, const std::string &asked);

}  // namespace controls

// The commands. Each prints to standard output and returns the exit status:
// 0 done, 1 a failure on the card, 2 a bad command line.
int run_controls(const Library &library, const std::vector<std::string> &names);
int run_get(const Library &library, const std::vector<std::string> &args);
int run_set(const Library &library, const std::vector<std::string> &args);
