// Sound card lookup (get_snd_card_num is in the public header) and the
// lookup the test commands and workers start with.
#pragma once

#include <atomic>

// -1 until a lookup succeeds, then the card number for the life of the
// process. Only ever changes from -1 to the one card, so relaxed access
// suffices; two racing lookups store the same number. Declared here only
// for the tests to look inside.
extern std::atomic<int> cached_card;

// get_snd_card_num(), or -1 after logging "Unable to find sound card
// number" (after the lookup's own lines).
int find_card() noexcept;
