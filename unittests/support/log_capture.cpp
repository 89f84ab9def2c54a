/*
 * Replaces the Android log call with one that formats each message and appends it to a list in
 * memory, which tests then copy, count, clear or wait on. One mutex guards the list, since worker
 * threads log while the test thread reads. Each new line wakes the waiters, which count the
 * matches again.
 */
#include "log_capture.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex g_mutex;
std::condition_variable g_logged;
std::vector<LogLine> g_lines;

const char *priority_name(int priority) {
    switch (priority) {
        case ANDROID_LOG_DEBUG: return "DEBUG";
        case ANDROID_LOG_INFO: return "INFO";
        case ANDROID_LOG_WARN: return "WARN";
        case ANDROID_LOG_ERROR: return "ERROR";
        default: return "?";
    }
}

}  // namespace

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The first vsnprintf only measures, but it uses up its argument list; the second pass needs
    // its own.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // A formatting error gives a negative length, which is stored as empty text.
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, args);
    va_end(args);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // A null tag is stored as "", because std::string can't be built from a null pointer.
        g_lines.push_back({prio, tag ? tag : "", std::move(text)});
    }
    g_logged.notify_all();
    return 1;
}

std::ostream &operator<<(std::ostream &os, const LogLine &line) {
    return os << "(" << priority_name(line.priority) << ", \"" << line.tag << "\", \""
              << line.text << "\")";
}

std::vector<LogLine> log_lines() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

void log_clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

size_t log_count(const LogLine &line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    size_t n = 0;
    for (const auto &l : g_lines) n += (l == line);
    return n;
}

std::vector<LogLine> log_lines_with_tag(const std::string &tag) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<LogLine> out;
    for (const auto &l : g_lines)
        if (l.tag == tag) out.push_back(l);
    return out;
}

bool log_wait_for(const LogLine &line, size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(g_mutex);
    // The predicate runs before the first wait, so lines logged earlier count too.
    return g_logged.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        size_t count = 0;
        for (const auto &l : g_lines) count += (l == line);
        return count >= n;
    });
}
