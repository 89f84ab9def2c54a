/*
 * Brings output from several threads into one order under a single mutex. The exported
 * __android_log_* functions format a message and pass it to write_line, which runs the hook,
 * filters by priority, and then keeps the line or prints it in brief format. Code that already
 * holds the lock, the hook included, must use print_locked, because the mutex is not recursive and
 * print would deadlock.
 */
#include "aet/console.h"

#include <android/log.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>

namespace console {
namespace {

// Constant-initialised: library threads may still log while the process
// exits.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
// Atomic because set_min_priority stores it without the lock while other threads may be logging.
std::atomic<int> g_min_priority{ANDROID_LOG_DEBUG};
std::atomic<void (*)()> g_before_line{nullptr};
std::atomic<bool> g_capture{false};
// Guarded by g_mutex; allocated once and never freed.
std::vector<Line> *g_captured = nullptr;
std::vector<std::pair<std::string, int>> *g_tag_priorities = nullptr;

// With g_mutex held.
int min_priority_locked(const std::string &tag) {
    // A tag's own priority wins in both directions: it can show lines the default hides and hide
    // lines the default shows.
    if (g_tag_priorities)
        for (const auto &t : *g_tag_priorities)
            if (t.first == tag) return t.second;
    return g_min_priority.load(std::memory_order_relaxed);
}

char priority_char(int priority) {
    switch (priority) {
        case ANDROID_LOG_VERBOSE: return 'V';
        case ANDROID_LOG_DEBUG: return 'D';
        case ANDROID_LOG_INFO: return 'I';
        case ANDROID_LOG_WARN: return 'W';
        case ANDROID_LOG_ERROR: return 'E';
        case ANDROID_LOG_FATAL: return 'F';
        case ANDROID_LOG_SILENT: return 'S';
        default: return '?';
    }
}

void write_line(int priority, const char *tag, const std::string &text) {
    const std::string tag_text = tag ? tag : "";
    Guard guard;
    // Also for a line that is not shown: what the card did before it is
    // printed before what the library does next.
    if (auto hook = g_before_line.load()) hook();
    // Comes before the capture test, so a line below its priority is not kept either.
    if (priority < min_priority_locked(tag_text)) return;
    if (g_capture.load()) {
        if (!g_captured) g_captured = new std::vector<Line>;
        g_captured->push_back({priority, tag_text, text});
        return;
    }
    print_locked(brief(priority, tag_text, static_cast<int>(getpid()), text));
}

}  // namespace

Guard::Guard() { pthread_mutex_lock(&g_mutex); }
Guard::~Guard() { pthread_mutex_unlock(&g_mutex); }

void set_min_priority(int priority) { g_min_priority.store(priority); }

void set_tag_priority(const std::string &tag, int priority) {
    Guard guard;
    if (!g_tag_priorities) g_tag_priorities = new std::vector<std::pair<std::string, int>>;
    for (auto &t : *g_tag_priorities)
        if (t.first == tag) {
            // Replaced in place, so a tag has one entry and the latest setting counts.
            t.second = priority;
            return;
        }
    g_tag_priorities->emplace_back(tag, priority);
}

bool parse_filterspec(const std::string &text, std::string *tag, int *priority) {
    const size_t colon = text.rfind(':');
    // The last colon splits the text, so a tag may hold colons itself: "a:b:D" gives tag a:b.
    // Exactly one character must follow, so "tag:debug" is refused though parse_priority knows the
    // word.
    if (colon == std::string::npos || colon == 0 || text.size() - colon != 2) return false;
    const std::string name = text.substr(0, colon);
    if (name.find_first_of(" \t") != std::string::npos) return false;
    const int p = parse_priority(text.substr(colon + 1));
    if (p < 0) return false;
    *tag = name == "*" ? "" : name;
    *priority = p;
    return true;
}

int parse_priority(const std::string &text) {
    std::string t;
    // The cast matters: tolower is undefined for a negative char.
    for (const char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "v" || t == "verbose") return ANDROID_LOG_VERBOSE;
    if (t == "d" || t == "debug") return ANDROID_LOG_DEBUG;
    if (t == "i" || t == "info") return ANDROID_LOG_INFO;
    if (t == "w" || t == "warn") return ANDROID_LOG_WARN;
    if (t == "e" || t == "error") return ANDROID_LOG_ERROR;
    if (t == "f" || t == "fatal") return ANDROID_LOG_FATAL;
    if (t == "s" || t == "silent") return ANDROID_LOG_SILENT;
    return -1;
}

void set_before_line(void (*hook)()) { g_before_line.store(hook); }

void set_capture(bool on) {
    // With the lock held, a line being written is finished before the mode changes.
    Guard guard;
    g_capture.store(on);
}

std::vector<Line> take_captured() {
    Guard guard;
    std::vector<Line> lines;
    // The swap empties the kept list, so a line is handed out once.
    if (g_captured) lines.swap(*g_captured);
    return lines;
}

std::string brief(int priority, const std::string &tag, int pid, const std::string &text) {
    // "%c/%-8s(%5d): ", with the tag never cut.
    std::string head(1, priority_char(priority));
    head += '/';
    head += tag;
    if (tag.size() < 8) head.append(8 - tag.size(), ' ');
    char pid_text[32];
    std::snprintf(pid_text, sizeof pid_text, "(%5d): ", pid);
    head += pid_text;

    // Drops all trailing newlines. "a\nb\n" has its end at 3 and gives two lines; an empty text
    // still gives one line with just the head.
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n') --end;
    std::string out;
    for (size_t start = 0;;) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos || nl > end) nl = end;
        out += head;
        out.append(text, start, nl - start);
        out += '\n';
        if (nl >= end) break;
        start = nl + 1;
    }
    return out;
}

void print(const std::string &text) {
    Guard guard;
    print_locked(text);
}

void print_locked(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string shown_path(const std::string &path) {
    if (path.empty() || path[0] != '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    std::string here = cwd;
    // The slash keeps /home/u/aet from matching /home/u/aet2; the root folder already ends in one.
    if (here != "/") here += '/';
    return path.size() > here.size() && path.compare(0, here.size(), here) == 0 ? path.substr(here.size()) : path;
}

void error(const std::string &text) {
    Guard guard;
    // Standard output is flushed first so that the error appears after the text printed before it.
    std::fflush(stdout);
    std::fprintf(stderr, "aet: %s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace console

// The library's log lines. Exported from the executable (see
// tools/CMakeLists.txt), which the dynamic linker searches before liblog.
#pragma GCC visibility push(default)
extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int result = __android_log_vprint(prio, tag, fmt, args);
    va_end(args);
    return result;
}

extern "C" int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap) {
    if (!fmt) {
        console::write_line(prio, tag, "");
        return 0;
    }
    // Measuring the length uses up a va_list, so it works on a copy and `ap` is left for the
    // second pass.
    va_list copy;
    va_copy(copy, ap);
    const int length = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The extra byte is for the terminator, which lands on the string's own closing null. A
    // negative length, a format error, skips this and logs an empty text.
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
    console::write_line(prio, tag, text);
    return length < 0 ? 0 : length;
}

extern "C" int __android_log_write(int prio, const char *tag, const char *text) {
    const std::string message = text ? text : "";
    console::write_line(prio, tag, message);
    return static_cast<int>(message.size());
}
#pragma GCC visibility pop
