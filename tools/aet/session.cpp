#include "aet/session.h"

#include <android/log.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "aet/commands.h"
#include "aet/console.h"
#include "aet/library.h"
#include "card/activity.h"
#include "card/card.h"
#include "card/card_faults.h"
#include "card/signals.h"
#include "factory/factory.h"

namespace {

constexpr int kWaitTimeoutMs = 10000;

Activity *g_activity = nullptr;  // never freed: the log hook may run at exit
bool g_instant = false;          // the simulated card's streams are instant (--speed 0)

// The log hook, on whatever thread logs: the lines only. The files they
// name are written by the session's thread (show_activity).
void print_activity_locked() {
    std::vector<std::string> lines;
    g_activity->drain(&lines);
    for (const std::string &line : lines) console::print_locked(line);
}

// After each call and during waits: the activity's lines, then the files
// queued so far, written without holding the output (the library's
// threads log on meanwhile).
void show_activity() {
    std::vector<Activity::Queued> queued;
    {
        console::Guard guard;
        print_activity_locked();
        queued = g_activity->take_queued();
    }
    if (queued.empty()) return;
    std::vector<std::string> lines;
    g_activity->write_queued(queued, &lines);
    console::Guard guard;
    for (const std::string &line : lines) console::print_locked(line);
}

// The streams a wait for transfers looks at: those open when the latest
// call began (it may have closed them) and those opened since.
struct CallStreams {
    std::vector<size_t> open;
    size_t next = 0;
};
CallStreams g_call_streams;

CallStreams call_streams() {
    CallStreams c;
    c.next = card::stream_count();
    for (size_t i = card::stream_first(); i < c.next; ++i) {
        card::Stream s;
        if (card::stream_get(i, &s) && s.ready && !s.closed) c.open.push_back(i);
    }
    return c;
}

// Why a wait for transfers on (device, capture) cannot end as asked, or ""
// while one of its streams is open, or none has opened since the latest
// call (a worker may still open it): its stream did not open, or closed.
std::string stream_gone(unsigned device, bool capture) {
    std::vector<size_t> seen = g_call_streams.open;
    for (size_t i = std::max(g_call_streams.next, card::stream_first()); i < card::stream_count(); ++i)
        seen.push_back(i);
    std::string why;
    for (const size_t i : seen) {
        card::Stream s;
        if (!card::stream_get(i, &s) || s.card != 0 || s.device != device || s.capture != capture) continue;
        if (s.ready && !s.closed) return "";
        why = "stream " + std::to_string(i) + " (" + (capture ? "capture" : "playback") + " device " +
              std::to_string(device) + (s.ready ? ") closed" : ") did not open");
    }
    return why;
}

// "SOURCE=HZ:DBFS" on the microphone SOURCE names; false with `error` set.
bool set_mic_tone(const std::string &given, std::string *error) {
    const size_t eq = given.rfind('=');
    const size_t colon = given.rfind(':');
    const auto bad = [&](const std::string &why) {
        *error = "--mic-tone: " + why + " in \"" + given + "\" (SOURCE=HZ:DBFS)";
        return false;
    };
    if (eq == std::string::npos || colon == std::string::npos || colon < eq) return bad("expected SOURCE=HZ:DBFS");
    const std::string source = given.substr(0, eq);
    int mic = -1;
    for (int m = 0; m < card::kMicCount && mic < 0; ++m) {
        const MicSignal *s = mic_signal(m);
        if (source == card::mic_name(m) || (s && s->role && source == s->role)) mic = m;
    }
    if (mic < 0) return bad("no microphone \"" + source + "\"");
    char *end = nullptr;
    const std::string hz_text = given.substr(eq + 1, colon - eq - 1), db_text = given.substr(colon + 1);
    const double hz = std::strtod(hz_text.c_str(), &end);
    if (hz_text.empty() || *end != '\0' || !(hz > 0)) return bad("not a frequency: \"" + hz_text + "\"");
    const double db = std::strtod(db_text.c_str(), &end);
    if (db_text.empty() || *end != '\0' || !(db <= 0)) return bad("not a level in dBFS (0 or less): \"" + db_text + "\"");
    if (card::mic_tone(mic, hz, std::pow(10.0, db / 20)) != 0) return bad("the card refused the tone");
    return true;
}

// Runs one parsed and bound command; false when it failed at run time.
bool run(const Command &c) {
    console::print("> " + c.line + "\n");
    std::string error;
    bool ok = true;
    switch (c.kind) {
        case Command::Kind::call: {
            g_call_streams = call_streams();
            long long value = 0;
            ok = call_function(c, &value, &error);
            show_activity();
            const std::string result = ok ? result_text(*c.function, value) : "";
            if (!result.empty()) console::print(result + "\n");
            break;
        }
        case Command::Kind::wait_ms: {
            if (g_instant) {
                // Instant streams run on at once; the card's clock, which
                // carries the loopbacks to the outputs, moves by MS.
                for (long long frames = c.integers[0] * card::kOutputRate / 1000; frames > 0; frames -= 1 << 30)
                    card::advance(static_cast<unsigned>(std::min<long long>(frames, 1 << 30)));
                show_activity();
                break;
            }
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.integers[0]);
            for (;;) {
                show_activity();
                const auto now = std::chrono::steady_clock::now();
                if (now >= end) break;
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    end - now, std::chrono::milliseconds(20)));
            }
            break;
        }
        case Command::Kind::wait_writes:
        case Command::Kind::wait_reads: {
            if (!card::simulated()) {
                error = c.line + ": needs the simulated card";
                ok = false;
                break;
            }
            const bool writes = c.kind == Command::Kind::wait_writes;
            const auto device = static_cast<unsigned>(c.integers[0]);
            // N more from now: the card counts from its reset.
            const unsigned long long n = card::transfers(device, !writes) + static_cast<unsigned long long>(c.integers[1]);
            if (n > 0xffffffffu) {
                error = c.line + ": more than the card counts";
                ok = false;
                break;
            }
            ok = false;
            std::string gone;
            for (int waited = 0; waited < kWaitTimeoutMs && !ok && gone.empty(); waited += 50) {
                ok = writes ? card::wait_writes(device, static_cast<unsigned>(n), 50)
                            : card::wait_reads(device, static_cast<unsigned>(n), 50);
                show_activity();
                if (!ok) gone = stream_gone(device, !writes);
                // The last transfers may have come just before the close.
                if (!gone.empty()) ok = card::transfers(device, !writes) >= n;
            }
            if (!ok && !gone.empty())
                error = c.line + ": " + gone + "; " + std::to_string(card::transfers(device, !writes) + c.integers[1] - n) +
                        " of " + std::to_string(c.integers[1]) + (writes ? " writes" : " reads");
            else if (!ok)
                error = c.line + ": timed out after " + std::to_string(kWaitTimeoutMs / 1000) + " s";
            break;
        }
    }
    if (!ok) console::error(error);
    return ok;
}

bool prepare(const std::string &line, const Library &library, Command *c, std::string *error) {
    return parse_command(line, c, error) && bind_command(c, library, error);
}

}  // namespace

// Sets up the simulated card as the options say. False with `error` set.
bool setup_card(const Options &o, std::string *error) {
    // A real card is as it is: nothing to reset, break or feed.
    if (!card::simulated()) return true;
    card::reset(o.speed < 0 ? 1.0 : o.speed);
    std::string option;
    if (!apply_card_faults(o.faults, error, &option)) {
        *error = option + ": " + *error;
        return false;
    }
    if (!play_mic_signals(error)) return false;
    for (const std::string &t : o.mic_tones)
        if (!set_mic_tone(t, error)) return false;
    if (!o.mic.empty()) {
        int rc = 0;
        if (o.mic == "silence") {
            rc = card::source_silence(0);
        } else if (o.mic.compare(0, 5, "tone:") == 0) {
            char *end = nullptr;
            const double hz = std::strtod(o.mic.c_str() + 5, &end);
            double amplitude = 0.5;
            if (*end == ':') amplitude = std::strtod(end + 1, &end);
            if (*end != '\0' || !(hz > 0) || !(amplitude >= 0 && amplitude <= 1)) {
                *error = "--mic: expected tone:HZ[:AMPLITUDE] with AMPLITUDE from 0 to 1, not \"" +
                         o.mic + "\"";
                return false;
            }
            rc = card::source_tone(0, hz, amplitude);
        } else {
            if (access(o.mic.c_str(), R_OK) != 0) {
                *error = "--mic " + o.mic + ": cannot read the file: " + std::strerror(errno);
                return false;
            }
            std::string why;
            if (card::source_wav(0, o.mic, &why) != 0) {
                *error = "--mic " + o.mic + ": " + why;
                return false;
            }
        }
        if (rc != 0) {
            *error = "--mic " + o.mic + ": refused by the card (" + std::to_string(rc) + ")";
            return false;
        }
    }
    if (!o.speaker_response.empty() && card::speaker_response(o.speaker_response) != 0) {
        *error = "--speaker-response: refused by the card";
        return false;
    }
    if (o.mic_noise > -HUGE_VAL) {
        const int rc = card::mic_noise(o.mic_noise);
        if (rc != 0) {
            *error = "--mic-noise: refused by the card (" + std::to_string(rc) + ")";
            return false;
        }
    }
    card::scan_controls();
    return true;
}

int run_session(const Library &library, const Options &o) {
    std::string error;
    // Every command given as an argument is checked before any runs.
    std::vector<Command> commands(o.commands.size());
    bool bad = false;
    for (size_t i = 0; i < o.commands.size(); ++i) {
        if (o.commands[i] == "-") continue;
        if (!prepare(o.commands[i], library, &commands[i], &error)) {
            std::fprintf(stderr, "aet: %s\n", error.c_str());
            bad = true;
        }
    }
    if (bad) return kUsageError;

    if (!setup_card(o, &error)) usage_error(error);
    g_instant = card::simulated() && o.speed == 0;
    if (!prepare_storage(o.storage, false, &error)) {
        std::fprintf(stderr, "aet: %s\n", error.c_str());
        return 1;
    }
    console::set_min_priority(o.priority < 0 ? ANDROID_LOG_DEBUG : o.priority);
    g_activity = new Activity;
    g_activity->set_out_dir(o.out);
    console::set_before_line(print_activity_locked);

    int status = 0;
    for (size_t i = 0; i < o.commands.size(); ++i) {
        if (o.commands[i] != "-") {
            if (!run(commands[i])) status = 1;
            continue;
        }
        std::string line;
        for (int number = 1; std::getline(std::cin, line); ++number) {
            const size_t first = line.find_first_not_of(" \t\r");
            if (first == std::string::npos || line[first] == '#') continue;
            Command c;
            if (!prepare(line, library, &c, &error)) {
                console::error("line " + std::to_string(number) + ": " + error);
                status = kUsageError;
                continue;
            }
            if (!run(c)) status = 1;
        }
    }
    {
        console::Guard guard;
        std::vector<std::string> lines;
        g_activity->finish(&lines);
        for (const std::string &line : lines) console::print_locked(line);
    }
    return status;
}
