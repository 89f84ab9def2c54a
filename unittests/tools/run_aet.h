// Runs the aet executable as a user would and collects what it printed.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

// TempDir: the folder each test runs aet in.
#include "support/files.h"

struct AetRun {
    int status = -1;  // exit status, or -1 when it did not exit normally
    int pid = 0;
    std::string out;
    std::string err;

    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        size_t start = 0;
        while (start < out.size()) {
            size_t nl = out.find('\n', start);
            if (nl == std::string::npos) nl = out.size();
            all.push_back(out.substr(start, nl - start));
            start = nl + 1;
        }
        return all;
    }
};

inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Runs `program` with `args`, `input` on its standard input, in `dir` (whose
// files a.out, a.err and a.in it uses). `merged`: standard error goes where
// standard output goes, as on a terminal (`out` holds both, in order).
inline AetRun run_program(const std::string &program, const std::vector<std::string> &args,
                          const std::string &dir, const std::string &input = "", bool merged = false) {
    const std::string out = dir + "/a.out", err = dir + "/a.err", in = dir + "/a.in";
    std::ofstream(in, std::ios::binary) << input;
    AetRun r;
    const pid_t pid = fork();
    if (pid == 0) {
        const int i = open(in.c_str(), O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(i, 0);
        dup2(o, 1);
        dup2(merged ? o : e, 2);
        if (chdir(dir.c_str()) != 0) _exit(125);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(126);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.pid = pid;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// Runs the aet executable of this build.
inline AetRun run_aet(const std::vector<std::string> &args, const std::string &dir,
                      const std::string &input = "", bool merged = false) {
    return run_program(AET_TOOL_PATH, args, dir, input, merged);
}

// "D/tag( pid): " as logcat's brief format prints it for process `pid`.
inline std::string log_prefix(char priority, const std::string &tag, int pid) {
    char p[32];
    std::snprintf(p, sizeof p, "(%5d): ", pid);
    std::string head = std::string(1, priority) + "/" + tag;
    if (tag.size() < 8) head.append(8 - tag.size(), ' ');
    return head + p;
}

