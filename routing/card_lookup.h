// Sound card lookup: the remembered card number (get_snd_card_num is in the
// public header).
#pragma once

#include <atomic>

// -1 until a lookup succeeds, then the card number for the life of the
// process. Only ever changes from -1 to the one card, so relaxed access
// suffices; two racing lookups store the same number.
extern std::atomic<int> cached_card;
