// Log lines the library wrote, captured by the test executable's own
// __android_log_print (it takes precedence over liblog's).
#pragma once

#include <android/log.h>

#include <ostream>
#include <string>
#include <vector>

struct LogLine {
    int priority;
    std::string tag;
    std::string text;

    bool operator==(const LogLine &other) const {
        return priority == other.priority && tag == other.tag && text == other.text;
    }
};

std::ostream &operator<<(std::ostream &os, const LogLine &line);

// Every line since the last clear, in order. Thread-safe.
std::vector<LogLine> log_lines();
void log_clear();
// Lines equal to `line`.
size_t log_count(const LogLine &line);
// Lines with this tag, in order.
std::vector<LogLine> log_lines_with_tag(const std::string &tag);
// Waits (bounded) until `line` was logged at least `n` times.
bool log_wait_for(const LogLine &line, size_t n = 1, int timeout_ms = 5000);

// Shorthands for expected lines.
inline LogLine log_d(const std::string &tag, const std::string &text) {
    return {ANDROID_LOG_DEBUG, tag, text};
}
inline LogLine log_i(const std::string &tag, const std::string &text) {
    return {ANDROID_LOG_INFO, tag, text};
}
inline LogLine log_w(const std::string &tag, const std::string &text) {
    return {ANDROID_LOG_WARN, tag, text};
}
inline LogLine log_e(const std::string &tag, const std::string &text) {
    return {ANDROID_LOG_ERROR, tag, text};
}
