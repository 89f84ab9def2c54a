// simcard-run: runs a program against the simulated card.
//
//   simcard-run [OPTIONS] PROGRAM [ARGS...]
//
// The program, and every program it starts, sees the card at /dev/snd/*
// (each process has its own card, built afresh). Options:
//   --speed X            paced at X times real time (default 1), 0 instant
//   --mic NAME=SIGNAL    what microphone NAME picks up: tone:HZ[:AMPLITUDE],
//                        wav:PATH or silence (repeatable)
//   --no-device C,D,p|c  PCM device D of card C absent (repeatable)
//   --no-control NAME    control NAME removed (repeatable)
//   --set NAME=V[,V..]   control value before the program starts (repeatable)
//   --fixture FILE       the test fixture: its paths' and parts' parameters
//   --defect NAME[:PART[,PART]][=AMOUNT]
//                        a defect of the unit, over the fixture (repeatable)
//   --unit-seed N        the unit's spread: 0 (the default) the nominal unit
//   --out DIR            at the program's exit, what the card did: journal.tsv,
//                        streams.tsv, stream-N.wav, output-NAME.wav (DIR is
//                        made first, as mkdir -p makes it)
// The exit status is the program's, 2 for a bad option (a fixture file, a
// defect or a seed is checked before the program runs); at its exit the
// card says on standard error how much card time passed.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "signal/fixture.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: simcard-run [--speed X] [--mic NAME=SIGNAL] [--no-device C,D,p|c]\n"
                 "                   [--no-control NAME] [--set NAME=V[,V...]] [--out DIR]\n"
                 "                   [--fixture FILE] [--defect NAME[:PART[,PART]][=AMOUNT]]\n"
                 "                   [--unit-seed N]\n"
                 "                   PROGRAM [ARGS...]\n");
}

int refuse(const std::string &what) {
    std::fprintf(stderr, "simcard-run: %s\n", what.c_str());
    return 2;
}

void append(std::string &list, const std::string &item, char sep) {
    if (!list.empty()) list += sep;
    list += item;
}

}  // namespace

int main(int argc, char **argv) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The card is preloaded into a program built without the sanitizer: its
    // runtime would have to come first in that program, and without it the
    // program aborts (ASan) or spins in the runtime's start (TSan).
    std::fprintf(stderr,
                 "simcard-run: this build has sanitizers, which a program run against its card cannot load:\n"
                 "use the simcard-run of a build without them (build/debug/simcard-run)\n");
    return 2;
#endif
    std::string mics, absent, removed, values, defects, speed = "1";
    // What the card will be given, checked here so that a mistake stops
    // before the program runs.
    simcard::Fixture fixture = simcard::nominal_fixture();
    std::string why;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string opt = argv[i];
        if (opt == "--") {
            ++i;
            break;
        }
        if (opt == "--help" || opt == "-h") {
            usage();
            return 0;
        }
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        std::string arg = argv[++i];
        if (opt == "--speed") {
            char *end = nullptr;
            const double x = std::strtod(arg.c_str(), &end);
            if (arg.empty() || *end != '\0' || !(x >= 0.0) || x > 1e6) {
                std::fprintf(stderr, "simcard-run: --speed: not a factor: \"%s\"\n", arg.c_str());
                return 2;
            }
            speed = arg;
        } else if (opt == "--mic") {
            append(mics, arg, '\n');
        } else if (opt == "--no-device") {
            for (char &c : arg)
                if (c == ',') c = ':';
            append(absent, arg, ',');
        } else if (opt == "--no-control") {
            append(removed, arg, '\n');
        } else if (opt == "--set") {
            append(values, arg, '\n');
        } else if (opt == "--fixture") {
            if (!simcard::read_fixture_file(arg, fixture, &why)) return refuse(why);
            setenv("SIMCARD_FIXTURE", arg.c_str(), 1);
        } else if (opt == "--defect") {
            if (!simcard::apply_defect(fixture, arg, &why))
                return refuse(why + (why.rfind("unknown defect", 0) == 0 ? "; aet list defects names them" : ""));
            append(defects, arg, '\n');
        } else if (opt == "--unit-seed") {
            if (arg.empty() || arg.find_first_not_of("0123456789") != std::string::npos || arg.size() > 19)
                return refuse("--unit-seed: not a seed: \"" + arg + "\"");
            setenv("SIMCARD_UNIT_SEED", arg.c_str(), 1);
        } else if (opt == "--out") {
            // Made now, so that a folder the card cannot write into stops
            // the run before the program starts.
            std::error_code error;
            std::filesystem::path dir;
            if (std::filesystem::create_directories(arg, error), !error) dir = std::filesystem::absolute(arg, error);
            if (!error && access(dir.c_str(), W_OK) != 0) error.assign(errno, std::generic_category());
            if (error) {
                std::fprintf(stderr, "simcard-run: --out %s: cannot make or write the folder: %s\n", arg.c_str(),
                             error.message().c_str());
                return 2;
            }
            // The program may change its folder before it exits.
            setenv("SIMCARD_OUT", dir.c_str(), 1);
        } else {
            usage();
            return 2;
        }
    }
    if (i >= argc) {
        usage();
        return 2;
    }
    setenv("SIMCARD_SPEED", speed.c_str(), 1);
    setenv("SIMCARD_MIC", mics.c_str(), 1);
    setenv("SIMCARD_NO_DEVICE", absent.c_str(), 1);
    setenv("SIMCARD_NO_CONTROL", removed.c_str(), 1);
    setenv("SIMCARD_SET", values.c_str(), 1);
    setenv("SIMCARD_DEFECT", defects.c_str(), 1);
    // exec keeps the process id: this process's program writes the record.
    setenv("SIMCARD_OUT_PID", std::to_string(getpid()).c_str(), 1);
    std::string preload = SIMCARD_KERNEL_LIBRARY;
    if (const char *old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    execvp(argv[i], argv + i);
    std::fprintf(stderr, "simcard-run: cannot run %s: %s\n", argv[i], std::strerror(errno));
    return 127;
}
