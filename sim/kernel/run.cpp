// simcard-run: runs a program against the simulated card.
//
//   simcard-run [OPTIONS] PROGRAM [ARGS...]
//
// The program, and every program it starts, sees the card at /dev/snd/*
// (each process has its own card, built afresh). Options:
//   --speed X            paced mode, X times real time (default: instant)
//   --mic NAME=SIGNAL    what microphone NAME picks up: tone:HZ[:AMPLITUDE],
//                        wav:PATH or silence (repeatable)
//   --no-device C,D,p|c  PCM device D of card C absent (repeatable)
//   --no-control NAME    control NAME removed (repeatable)
//   --set NAME=V[,V..]   control value before the program starts (repeatable)
//   --out DIR            at the program's exit, what the card did: journal.tsv,
//                        streams.tsv, stream-N.wav, output-NAME.wav
// The exit status is the program's.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: simcard-run [--speed X] [--mic NAME=SIGNAL] [--no-device C,D,p|c]\n"
                 "                   [--no-control NAME] [--set NAME=V[,V...]] [--out DIR]\n"
                 "                   PROGRAM [ARGS...]\n");
}

void append(std::string &list, const std::string &item, char sep) {
    if (!list.empty()) list += sep;
    list += item;
}

}  // namespace

int main(int argc, char **argv) {
    std::string mics, absent, removed, values;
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
            setenv("SIMCARD_SPEED", arg.c_str(), 1);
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
        } else if (opt == "--out") {
            setenv("SIMCARD_OUT", arg.c_str(), 1);
        } else {
            usage();
            return 2;
        }
    }
    if (i >= argc) {
        usage();
        return 2;
    }
    setenv("SIMCARD_MIC", mics.c_str(), 1);
    setenv("SIMCARD_NO_DEVICE", absent.c_str(), 1);
    setenv("SIMCARD_NO_CONTROL", removed.c_str(), 1);
    setenv("SIMCARD_SET", values.c_str(), 1);
    // exec keeps the process id: this process's program writes the record.
    setenv("SIMCARD_OUT_PID", std::to_string(getpid()).c_str(), 1);
    std::string preload = SIMCARD_KERNEL_LIBRARY;
    if (const char *old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    execvp(argv[i], argv + i);
    std::fprintf(stderr, "simcard-run: cannot run %s: %s\n", argv[i], std::strerror(errno));
    return 127;
}
