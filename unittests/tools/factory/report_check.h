// Runs report_check.py, which reads a factory run's report files with
// Python's own readers (jsonschema, xml.etree, csv, headless Chromium), and
// parses what it printed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Debian's Python, which the Debian packages the checks need belong to.
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kReportCheck[] = AET_SOURCE_DIR "/unittests/tools/factory/report_check.py";
constexpr char kReportSchema[] = AET_SOURCE_DIR "/tools/factory/report.schema.json";

struct CheckRun {
    int status = -1;  // 77: a Python module it needs is missing
    nlohmann::json result;
    std::string out;  // as printed, when it is not JSON
};

inline std::string shell_quoted(const std::string &arg) {
    std::string q = "'";
    for (const char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the Python script `script` with `args`; its standard error goes to
// the test's own.
inline CheckRun python_check(const std::string &script, const std::vector<std::string> &args) {
    std::string command = std::string(kPython) + " " + shell_quoted(script);
    for (const std::string &a : args) command += " " + shell_quoted(a);
    CheckRun r;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return r;
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.out.append(buffer, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.result = nlohmann::json::parse(r.out, nullptr, false);
    return r;
}

inline CheckRun report_check(const std::vector<std::string> &args) { return python_check(kReportCheck, args); }

inline bool have_python() { return access(kPython, X_OK) == 0; }
inline bool have_jsonschema() {
    return have_python() && std::system((std::string(kPython) + " -c 'import jsonschema' 2>/dev/null").c_str()) == 0;
}

// What the schema finds wrong with the report at `path`, one line each
// ("rows/0/verdict: 'ok' is not one of ['pass', 'fail']"); empty when valid.
inline std::vector<std::string> schema_errors(const std::string &path) {
    const CheckRun r = report_check({"schema", kReportSchema, path});
    if (r.status != 0 || !r.result.is_object()) return {"report_check.py failed: " + r.out};
    return r.result["errors"].get<std::vector<std::string>>();
}
