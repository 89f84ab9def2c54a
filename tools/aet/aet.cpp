// aet: drives libaudio_engineer_test.so one command at a time, as a factory
// test front end does, and shows what happened.
#include <android/log.h>

#include <cstdio>
#include <string>
#include <vector>

#include "aet/console.h"
#include "aet/library.h"
#include "aet/options.h"
#include "aet/session.h"
#include "bringup/check_routes.h"
#include "bringup/controls.h"
#include "bringup/listing.h"
#include "card/card.h"
#include "factory/factory.h"

namespace {

// What runs alone in place of a session, with its own arguments.
struct ToolMode {
    const char *name;
    int log_priority;  // log lines shown from this priority on by default
    int (*run)(const Library &library, const std::vector<std::string> &args);
};

const ToolMode kModes[] = {
    {"controls", ANDROID_LOG_SILENT, run_controls},
    {"get", ANDROID_LOG_SILENT, run_get},
    {"set", ANDROID_LOG_DEBUG, run_set},
    {"check-routes", ANDROID_LOG_SILENT, run_check_routes},
    {"list", ANDROID_LOG_SILENT, run_list},
};

const ToolMode *find_mode(const std::string &name) {
    for (const ToolMode &m : kModes)
        if (name == m.name) return &m;
    return nullptr;
}

Library open_library(const Options &o) {
    Library library;
    std::string error;
    if (!library.open(o.lib, &error)) {
        std::fprintf(stderr, "aet: %s\n", error.c_str());
        finish(1);
    }
    return library;
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = parse_options(argc, argv);
    if (o.version) {
        std::fputs(version_text(open_library(o)).c_str(), stdout);
        finish(0);
    }
    if (o.commands.empty()) usage_error("no command given");
    const ToolMode *mode = find_mode(o.commands[0]);
    const bool factory = o.commands.size() == 1 && o.commands[0] == "factory";
    for (size_t i = 0; i < o.commands.size(); ++i)
        if ((o.commands[i] == "factory" && !factory) || (i > 0 && !mode && find_mode(o.commands[i])))
            usage_error(o.commands[i] + " runs alone");
    check_options(o, factory ? RunMode::factory : mode ? RunMode::alone : RunMode::session,
                  mode ? mode->name : "", card::simulated());

    const Library library = open_library(o);
    if (factory) {
        FactoryOptions f;
        f.storage = o.storage;
        f.out = o.out;
        if (o.speed >= 0) f.speed = o.speed;
        // A tag of its own shows its lines; the others stay hidden unless
        // "*:P" says otherwise.
        if (o.filtered) f.log_priority = o.priority >= 0 ? o.priority : ANDROID_LOG_SILENT;
        f.faults = o.faults;
        f.breaks = o.breaks;
        f.report = o.report;
        f.serial = o.serial;
        f.station = o.station;
        f.mic_noise_dbfs = o.mic_noise;
        f.speaker_response = o.speaker_response;
        f.limits = o.limits;
        finish(card::simulated() ? run_factory(library, f) : run_factory_on_card(library, f));
    }
    if (mode) {
        std::string error;
        if (!setup_card(o, &error)) usage_error(error);
        console::set_min_priority(o.priority < 0 ? mode->log_priority : o.priority);
        finish(mode->run(library, {o.commands.begin() + 1, o.commands.end()}));
    }
    finish(run_session(library, o));
}
