/*
 * Finds the route table row for a name and feature, and parses the leading number of a widget's
 * control or value.
 */
#include "kit/routes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kit {

const test_example *find_route(const test_example *table, const std::string &name, uint32_t feature) {
    for (int i = 0; i < AET_TEST_COUNT; ++i)
        if (table[i].feature == feature && name == table[i].name) return &table[i];
    // Features without an echo bit need an exact match; the others go on to the search by name
    // alone.
    if ((feature & (FEATURE_ECHO_TEST | FEATURE_ECHO_TEST_I2S)) == 0) return nullptr;
    for (int i = 0; i < AET_TEST_COUNT; ++i)
        if (name == table[i].name) return &table[i];
    return nullptr;
}

bool widget_number(const char *text, int *number) {
    // Requiring a digit first rejects the signs and spaces strtoll would accept, so n is never
    // negative and needs only an upper bound.
    if (!text || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    const long long n = std::strtoll(text, nullptr, 10);
    *number = errno == ERANGE || n > INT_MAX ? INT_MAX : static_cast<int>(n);
    return true;
}

}  // namespace kit
