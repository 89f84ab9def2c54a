// The manuals' examples, each run as it is written there and compared with
// what it prints, modulo pids, timings (durations, frame counts, where a
// worker's lines fall between the commands), column widths and the times
// factory runs' folders are named after ("..." in an
// example stands for any lines).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "run_aet.h"

namespace {

struct Example {
    std::string command;               // after "$ "
    std::vector<std::string> expected;  // the lines shown below it
};

void PrintTo(const Example &e, std::ostream *os) { *os << e.command; }

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The manuals whose examples run aet or make demo.
const char *const kManuals[] = {"README.md", "tools/README.md", "tools/factory/README.md", "sim/README.md",
                                "BUILDING.md"};

// Every fenced block of the manuals whose first line is a shell prompt.
std::vector<Example> examples() {
    std::vector<Example> all;
    for (const char *manual : kManuals) {
        std::ifstream in(std::string(AET_SOURCE_DIR) + "/" + manual);
        bool in_block = false;
        for (std::string line; std::getline(in, line);) {
            const size_t indent = line.find_first_not_of(' ');
            const bool fence = indent != std::string::npos && line.compare(indent, 3, "```") == 0;
            if (fence) {
                in_block = !in_block;
                if (in_block) all.push_back({});
                continue;
            }
            if (!in_block) continue;
            Example &e = all.back();
            if (e.command.empty() && e.expected.empty() && line.compare(0, 2, "$ ") == 0)
                e.command = line.substr(2);
            else
                e.expected.push_back(line);
        }
    }
    std::vector<Example> shown;
    for (Example &e : all)
        if (!e.command.empty()) shown.push_back(std::move(e));
    return shown;
}

// A shell line's words: blanks split, '...' and "..." quote.
std::vector<std::string> shell_words(const std::string &line) {
    std::vector<std::string> words;
    std::string word;
    bool any = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ') {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else if (c == '\'' || c == '"') {
            const size_t close = line.find(c, i + 1);
            word += line.substr(i + 1, close - i - 1);
            i = close;
            any = true;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

// The aet command `make demo` runs, from the Makefile: its arguments, and
// the folder it names for the build ("build/demo").
bool demo_command(std::vector<std::string> *args, std::string *dir) {
    std::ifstream in(std::string(AET_SOURCE_DIR) + "/Makefile");
    std::string preset, recipe;
    bool in_demo = false;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, std::regex("DEMO_PRESET \\?= *(\\S+)"))) preset = m[1];
        if (line.compare(0, 5, "demo:") == 0) in_demo = true;
        else if (in_demo && (line.empty() || line[0] != '\t')) in_demo = false;
        if (in_demo && line.find("/aet ") != std::string::npos) recipe = line.substr(1);
    }
    if (preset.empty() || recipe.empty()) return false;
    // The recipe names the build by the preset, or by a variable that
    // defaults to build/<preset>.
    recipe = std::regex_replace(recipe, std::regex("\\$\\((DEMO_PRESET)\\)"), preset);
    recipe = std::regex_replace(recipe, std::regex("^\\$\\([a-z_]+\\)/"), "build/" + preset + "/");
    if (recipe.find("$(") != std::string::npos) return false;
    *args = shell_words(recipe);
    *dir = args->front().substr(0, args->front().rfind('/'));
    args->erase(args->begin());
    return true;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// What may differ between two runs: pids, durations, frame counts (paced
// streams), the factory run's folder (named after its time), and so the
// widths of the report's columns; and the factory run's default pace, which
// is slower over a real tinyalsa (tools/factory/factory.h).
std::string normalised(std::string line) {
    // The default pace is the build's (factory.h).
    line = std::regex_replace(line, std::regex("streams at [0-9]+ x real time|instant streams on the card's clock"),
                              "streams at X x real time");
    line = std::regex_replace(line, std::regex("^([VDIWEF]/[^(]*)\\( *[0-9]+\\):"), "$1(PID):");
    line = std::regex_replace(line, std::regex("\\b[0-9]{8}T[0-9]{6}Z(-[0-9]+)?\\b"), "RUN");
    line = std::regex_replace(line, std::regex("[0-9]+\\.[0-9]+ s\\b"), "T s");
    line = std::regex_replace(line, std::regex("[0-9]+ frames"), "N frames");
    line = std::regex_replace(line, std::regex(" +"), " ");
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// True when `got` matches `want` line by line, a "..." line of `want`
// standing for any number of lines.
bool matches(const std::vector<std::string> &want, size_t w, const std::vector<std::string> &got, size_t g) {
    if (w == want.size()) return g == got.size();
    if (want[w] == "...") {
        for (size_t k = g; k <= got.size(); ++k)
            if (matches(want, w + 1, got, k)) return true;
        return false;
    }
    return g < got.size() && normalised(want[w]) == normalised(got[g]) && matches(want, w + 1, got, g + 1);
}

class ReadmeExec : public ::testing::TestWithParam<Example> {};

TEST_P(ReadmeExec, ExamplePrintsWhatItShows) {
    const Example &e = GetParam();
    std::vector<std::string> args = shell_words(e.command);
    std::string shown_dir;
    if (args == std::vector<std::string>{"make", "demo"}) {
        ASSERT_TRUE(demo_command(&args, &shown_dir)) << "no aet command in the Makefile's demo recipe";
    } else {
        ASSERT_FALSE(args.empty());
        const std::string &tool = args.front();
        ASSERT_EQ("aet", tool.substr(tool.rfind('/') + 1)) << "an example runs aet or make demo";
        shown_dir = tool.substr(0, tool.rfind('/'));
        args.erase(args.begin());
    }
    TempDir dir;
    const AetRun r = run_aet(args, dir.path(), "", true);
    const std::string tool_dir = std::string(AET_TOOL_PATH).substr(0, std::string(AET_TOOL_PATH).rfind('/'));
    const std::string printed = replace_all(replace_all(r.out, AET_STORAGE_ROOT, shown_dir + "/storage"),
                                            tool_dir, shown_dir);
    // A worker thread's stream may open before or after the next command's
    // prompt is printed: prompts are checked apart, in their order.
    const auto split = [](const std::vector<std::string> &lines, std::vector<std::string> *prompts) {
        std::vector<std::string> rest;
        for (const std::string &l : lines) (l.compare(0, 2, "> ") == 0 ? prompts : &rest)->push_back(l);
        return rest;
    };
    std::vector<std::string> want_prompts, got_prompts;
    const std::vector<std::string> want = split(e.expected, &want_prompts);
    const std::vector<std::string> got = split(lines_of(printed), &got_prompts);
    EXPECT_EQ(want_prompts, got_prompts);
    EXPECT_TRUE(matches(want, 0, got, 0)) << "the manual shows:\n"
                                                << [&] {
                                                       std::string s;
                                                       for (const auto &l : e.expected) s += l + "\n";
                                                       return s;
                                                   }()
                                                << "it prints:\n"
                                                << printed;
}

INSTANTIATE_TEST_SUITE_P(Examples, ReadmeExec, ::testing::ValuesIn(examples()),
                         [](const ::testing::TestParamInfo<Example> &info) {
                             std::string name = std::to_string(info.index);
                             for (const char c : info.param.command)
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name.substr(0, 60);
                         });

std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The steps of "Adding a test case to the route table": every file a step
// names exists, and every code name it quotes is in one of its files.
TEST(ReadmeSteps, NameFilesThatExistAndHoldWhatTheStepsSay) {
    const std::string readme = file_text(std::string(AET_SOURCE_DIR) + "/CONTRIBUTING.md");
    const size_t start = readme.find("## Adding a test case to the route table");
    ASSERT_NE(std::string::npos, start);
    const size_t end = readme.find("\n## ", start + 1);
    const std::string section = readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::vector<std::string> steps;
    for (const std::string &line : lines_of(section)) {
        if (std::regex_match(line, std::regex("[0-9]+\\. .*"))) steps.emplace_back();
        if (!steps.empty()) steps.back() += line + "\n";
    }
    ASSERT_FALSE(steps.empty());
    const std::regex quoted("`([^`]+)`");
    const std::regex file("[A-Za-z0-9_./]+/[A-Za-z0-9_]+\\.(cpp|h|c|md|bp|json|txt)");
    const std::regex name("[A-Za-z_][A-Za-z0-9_]*(\\(\\))?");
    for (const std::string &step : steps) {
        std::vector<std::string> files, names;
        for (auto it = std::sregex_iterator(step.begin(), step.end(), quoted); it != std::sregex_iterator(); ++it) {
            const std::string q = (*it)[1];
            if (std::regex_match(q, file)) files.push_back(q);
            else if (std::regex_match(q, name)) names.push_back(q);
        }
        std::string texts;
        for (const std::string &f : files) {
            const std::string text = file_text(std::string(AET_SOURCE_DIR) + "/" + f);
            EXPECT_FALSE(text.empty()) << f << " (named by the step: " << step << ")";
            texts += text;
        }
        if (files.empty()) continue;
        for (const std::string &n : names)
            EXPECT_NE(std::string::npos, texts.find(n)) << n << " is in none of the files of the step:\n" << step;
    }
}

}  // namespace
