// Parsing of the front end's commands, its refusals and its result texts.
#include "aet/commands.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <tinyalsa/asoundlib.h>

#include "audio_engineer_test.h"

namespace {

// "3_aplay_en_40": the case's index and its line, as a test name.
template <typename Param>
std::string line_name(const ::testing::TestParamInfo<Param> &info) {
    // gtest takes only letters, digits and underscores in a test name and needs each name to be
    // unique within its suite. The index keeps rows apart whose lines turn into the same text;
    // "aplay_en 40" at index 7 becomes "7_aplay_en_40".
    std::string name = std::to_string(info.index) + "_";
    // The cast matters because isalnum is undefined for a negative char. Param must have a
    // null-terminated member called line.
    for (const char *c = info.param.line; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

// One accepted line with the parse expected of it. The test compares kind and the trimmed line for
// each row, but values only where function is set.
struct GoodLine {
    const char *line;
    Command::Kind kind;
    const char *function;  // null for the front end's own commands
    // The words after the function name, with quotes removed and numbers still as typed text.
    std::vector<std::string> values;
    // Aligned with the parameters by position, so a text parameter takes a filler 0: a path
    // followed by 0 0 2048 2 is written {0, 0, 0, 2048, 2}. An empty list skips the number check.
    std::vector<long long> integers;
};

// gtest finds this overload by argument-dependent lookup and shows the line in failure output,
// instead of a byte dump of the struct.
void PrintTo(const GoodLine &g, std::ostream *os) { *os << '"' << g.line << '"'; }

class CommandParsing : public ::testing::TestWithParam<GoodLine> {};

TEST_P(CommandParsing, GivesTheFunctionAndItsValues) {
    const GoodLine &p = GetParam();
    Command c;
    std::string error;
    ASSERT_TRUE(parse_command(p.line, &c, &error)) << error;
    EXPECT_EQ(p.kind, c.kind);
    // The parsed command must keep its line without the outer blanks but with inner blanks and
    // quotes untouched: "  echoTest\thsmic_spk  " becomes "echoTest\thsmic_spk", tab included.
    std::string trimmed = p.line;
    trimmed.erase(0, trimmed.find_first_not_of(" \t"));
    trimmed.erase(trimmed.find_last_not_of(" \t") + 1);
    EXPECT_EQ(trimmed, c.line);
    if (p.function) {
        // An ASSERT, because the next line dereferences the pointer.
        ASSERT_NE(nullptr, c.function);
        EXPECT_STREQ(p.function, c.function->name);
        EXPECT_EQ(p.values, c.values);
    }
    // The row's list sets how many entries are checked, so extra entries in the command's own list
    // go unnoticed.
    for (size_t i = 0; i < p.integers.size(); ++i) {
        // Stops the test before the indexing below could run past the end of the parsed list.
        ASSERT_LT(i, c.integers.size());
        // Parameters lettered S or P have only a filler in the row and are passed over. p.function
        // is tested first since the wait commands have no function whose params could be read.
        if (p.function && (c.function->params[i] == 'S' || c.function->params[i] == 'P')) continue;
        EXPECT_EQ(p.integers[i], c.integers[i]) << "parameter " << i;
    }
}

using K = Command::Kind;
// Numeric rows sit on the edges of their types: -2147483648, 4294967295 and 9223372036854775807
// must all come through unchanged. Quoted rows show that '' counts as one empty value, not as
// none, and that blanks inside quotes don't split a word. A new row needs its integers laid out by
// parameter position.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandParsing,
    ::testing::Values(
        GoodLine{"micTest main", K::call, "micTest", {"main"}, {}},
        GoodLine{"  echoTest\thsmic_spk  ", K::call, "echoTest", {"hsmic_spk"}, {}},
        GoodLine{"echoTest \"two words\"", K::call, "echoTest", {"two words"}, {}},
        GoodLine{"echoTest ''", K::call, "echoTest", {""}, {}},
        GoodLine{"micTest MicSealTest=DualMic", K::call, "micTest", {"MicSealTest=DualMic"}, {}},
        GoodLine{"micSealTestStartRecord 3", K::call, "micSealTestStartRecord", {"3"}, {3}},
        GoodLine{"micSealTestStartRecord -2147483648", K::call, "micSealTestStartRecord",
                 {"-2147483648"}, {-2147483648LL}},
        GoodLine{"aplay_en 40", K::call, "aplay_en", {"40"}, {40}},
        GoodLine{"arec_en 4294967295", K::call, "arec_en", {"4294967295"}, {4294967295LL}},
        GoodLine{"getMaxAmplitude", K::call, "getMaxAmplitude", {}, {}},
        GoodLine{"wave_playback_start /tmp/a.wav 0 0 2048 2", K::call, "wave_playback_start",
                 {"/tmp/a.wav", "0", "0", "2048", "2"}, {0, 0, 0, 2048, 2}},
        GoodLine{"wave_capture_start /tmp/b.wav 0 0 48000 2 0", K::call, "wave_capture_start",
                 {"/tmp/b.wav", "0", "0", "48000", "2", "0"}, {0, 0, 0, 48000, 2, 0}},
        // The format by tinyalsa's name: PCM_FORMAT_S24_3LE is 4, PCM_FORMAT_S32_LE 1.
        GoodLine{"wave_capture_start /tmp/b.wav 0 0 48000 2 S24_3LE", K::call, "wave_capture_start",
                 {"/tmp/b.wav", "0", "0", "48000", "2", "S24_3LE"}, {0, 0, 0, 48000, 2, PCM_FORMAT_S24_3LE}},
        GoodLine{"wave_capture_start /tmp/b.wav 0 0 48000 2 S32_LE", K::call, "wave_capture_start",
                 {"/tmp/b.wav", "0", "0", "48000", "2", "S32_LE"}, {0, 0, 0, 48000, 2, PCM_FORMAT_S32_LE}},
        GoodLine{"wave_playback_stop -1 30", K::call, "wave_playback_stop", {"-1", "30"}, {-1, 30}},
        GoodLine{"setFd /tmp/c.raw -4096 9223372036854775807", K::call, "setFd",
                 {"/tmp/c.raw", "-4096", "9223372036854775807"}, {0, -4096, 9223372036854775807LL}},
        GoodLine{"wait 250", K::wait_ms, nullptr, {}, {250}},
        GoodLine{"wait writes 0 12", K::wait_writes, nullptr, {}, {0, 12}},
        GoodLine{"wait reads 0 3", K::wait_reads, nullptr, {}, {0, 3}}),
    line_name<GoodLine>);

// Whatever a word holds, quoted it splits back into that one word.
TEST(QuoteWord, SplitsBackIntoTheSameWord) {
    // The words include an empty one, both kinds of quote alone and the two mixed, so wrapping in
    // one fixed quote character isn't enough to pass.
    for (const std::string word : {"plain", "", "two words", "/out/a\"b/c.wav", "it's",
                                   "\"'\"", "tab\there"}) {
        std::vector<std::string> words;
        std::string error;
        // The neighbours on both sides catch a quoted word that swallows the next one or vanishes:
        // an empty word that was lost would leave two words, not three.
        EXPECT_TRUE(split_words("wave_capture_start " + quote_word(word) + " 0", &words, &error))
            << word << ": " << error;
        // The extra parentheses keep the commas inside the braces from being read as separators of
        // macro arguments.
        EXPECT_EQ((std::vector<std::string>{"wave_capture_start", word, "0"}), words) << word;
    }
}

// A plain TEST may share the fixture's name, because the parameterized cases are registered under
// the prefixed name Lines/CommandParsing.
TEST(CommandParsing, ReadsTheVolumeOfSetWaveParameterAsANumber) {
    Command c;
    std::string error;
    ASSERT_TRUE(parse_command("setWaveParameter 48000 1000 0.2", &c, &error)) << error;
    EXPECT_EQ(48000, c.integers[0]);
    EXPECT_EQ(1000, c.integers[1]);
    // The fractional value arrives in number, apart from the integers, and is compared with a
    // tolerance of a few float steps, as 0.2 has no exact binary form.
    EXPECT_FLOAT_EQ(0.2f, c.number);
}

// One rejected line with the complete message it must produce.
struct BadLine {
    const char *line;
    const char *error;
};

void PrintTo(const BadLine &b, std::ostream *os) { *os << '"' << b.line << '"'; }

class CommandErrors : public ::testing::TestWithParam<BadLine> {};

TEST_P(CommandErrors, SayWhatIsWrong) {
    Command c;
    std::string error;
    EXPECT_FALSE(parse_command(GetParam().line, &c, &error));
    // The whole text is compared, so rewording a message, a usage string or the list of format
    // names means changing the rows below as well.
    EXPECT_EQ(GetParam().error, error);
}

// Range rows go one past a limit: 4294967296 for an unsigned parameter, 2147483648 for a signed
// one, 65536 for a 16-bit one. Others pin finer rules: format names are case-sensitive, a number
// may have no trailing characters ("31x"), and of several parameters the first one absent is
// named, as PERIOD_COUNT is when four of five values are given. An unterminated quote is reported
// with the entire line in front, not the function name.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandErrors,
    ::testing::Values(
        BadLine{"", "empty command"},
        BadLine{"   ", "empty command"},
        BadLine{"micTest_main", "unknown function \"micTest_main\" (aet list names them)"},
        BadLine{"mixer_en main 1", "unknown function \"mixer_en\" (aet list names them)"},
        BadLine{"echoTest", "echoTest: missing VALUE (usage: echoTest VALUE)"},
        BadLine{"echoTest main sec",
                "echoTest: too many values (usage: echoTest VALUE; quote a value that holds blanks)"},
        BadLine{"get_result 1", "get_result: too many values (usage: get_result)"},
        BadLine{"echoTest \"main", "echoTest \"main: unterminated \" quote"},
        BadLine{"aplay_en", "aplay_en: missing DEVICE (usage: aplay_en DEVICE)"},
        BadLine{"wave_capture_start /tmp/b.wav 0 0 48000 2 s16_le",
                "wave_capture_start: FORMAT must be a whole number from 0 to 4294967295 or a format name "
                "(S16_LE S32_LE S8 S24_LE S24_3LE), not \"s16_le\" (usage: wave_capture_start PATH CARD "
                "DEVICE RATE CHANNELS FORMAT)"},
        BadLine{"aplay_en -1",
                "aplay_en: DEVICE must be a whole number from 0 to 4294967295, not \"-1\" (usage: "
                "aplay_en DEVICE)"},
        BadLine{"aplay_en 4294967296",
                "aplay_en: DEVICE must be a whole number from 0 to 4294967295, not \"4294967296\" "
                "(usage: aplay_en DEVICE)"},
        BadLine{"arec_en 31x",
                "arec_en: DEVICE must be a whole number from 0 to 4294967295, not \"31x\" (usage: "
                "arec_en DEVICE)"},
        BadLine{"micSealTestStartRecord 2147483648",
                "micSealTestStartRecord: NUM_MIC must be a whole number from -2147483648 to "
                "2147483647, not \"2147483648\" (usage: micSealTestStartRecord NUM_MIC)"},
        BadLine{"wave_playback_start /tmp/a.wav 0 0 2048",
                "wave_playback_start: missing PERIOD_COUNT (usage: wave_playback_start PATH CARD "
                "DEVICE PERIOD_SIZE PERIOD_COUNT)"},
        BadLine{"setWaveParameter 65536 1000 0.2",
                "setWaveParameter: SAMPLE_RATE must be a whole number from 0 to 65535, not "
                "\"65536\" (usage: setWaveParameter SAMPLE_RATE FREQUENCY VOLUME)"},
        BadLine{"setWaveParameter 48000 1000 loud",
                "setWaveParameter: VOLUME must be a number, not \"loud\" (usage: setWaveParameter "
                "SAMPLE_RATE FREQUENCY VOLUME)"},
        BadLine{"setFd /tmp/c.raw 0",
                "setFd: missing LENGTH (usage: setFd PATH OFFSET LENGTH)"},
        BadLine{"wait", "wait: missing MS (usage: wait MS | wait writes DEVICE N | wait reads DEVICE N)"},
        BadLine{"wait -5",
                "wait: MS must not be negative (usage: wait MS | wait writes DEVICE N | wait reads "
                "DEVICE N)"},
        BadLine{"wait writes 0",
                "wait: bad arguments (usage: wait MS | wait writes DEVICE N | wait reads DEVICE N)"},
        BadLine{"wait reads zero 3",
                "wait: DEVICE must be a whole number from 0 to 4294967295, not \"zero\" (usage: wait "
                "MS | wait writes DEVICE N | wait reads DEVICE N)"}),
    line_name<BadLine>);

// Three values are given, yet the answer is the refusal and not a complaint about their number or
// type.
TEST(RefusedFunctions, SetWidgetsIsRefusedWithItsReason) {
    Command c;
    std::string error;
    EXPECT_FALSE(parse_command("set_widgets 0 0 0", &c, &error));
    EXPECT_EQ("set_widgets takes an open mixer handle and an array of widgets: it cannot be called "
              "from a command line",
              error);
}

class RefusedNames : public ::testing::TestWithParam<const char *> {};

TEST_P(RefusedNames, AreRefusedWhateverTheirValues) {
    const std::string name = GetParam();
    // With no value, one or three, the answer must have the same form, so a refusal can't depend
    // on how many values follow the name.
    for (const std::string &line : {name, name + " 1", name + " x y z"}) {
        Command c;
        std::string error;
        EXPECT_FALSE(parse_command(line, &c, &error)) << line;
        // Position 0 means the message opens with the name, and the added blank rules out a longer
        // name that merely starts the same way.
        EXPECT_EQ(0u, error.find(name + " ")) << error;
        const std::string tail = ": it cannot be called from a command line";
        // Guards the unsigned subtraction below: with a shorter error it would wrap round, and
        // substr would throw on the huge position.
        ASSERT_GT(error.size(), tail.size());
        EXPECT_EQ(tail, error.substr(error.size() - tail.size())) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(BuffersHandlesAndThreadBodies, RefusedNames,
                         ::testing::Values("set_widgets", "getWaveSamples", "trackMaxAmplitude",
                                           "play_sample", "capture_sample"));
// A second instantiation of the same suite; its prefix keeps these cases apart from the group
// above in test names and filters.
INSTANTIATE_TEST_SUITE_P(Variables, RefusedNames,
                         ::testing::Values("all_test", "mFd", "mOffset", "mLength",
                                           "useTonegGenerator", "threadPlayback", "mMaxAmplitude",
                                           "threadCapture"));

// Every name the library exports is either callable or refused, and the
// command line knows no name the library does not export.
TEST(FunctionTable, CoversExactlyTheLibrarysExports) {
    // AET_SOURCE_DIR has to be a string literal for this concatenation to compile. The map is read
    // when the test runs, so the source tree must be there then too.
    std::ifstream map(AET_SOURCE_DIR "/libaudio_engineer_test.map");
    ASSERT_TRUE(map.good());
    std::stringstream text;
    text << map.rdbuf();
    const std::string all = text.str();
    // The slice begins at the word "global:" itself, which does no harm, since the pattern below
    // accepts only identifiers followed by a semicolon.
    const std::string global = all.substr(all.find("global:"), all.find("local:") - all.find("global:"));
    std::set<std::string> exported;
    const std::regex name("([A-Za-z_][A-Za-z0-9_]*);");
    // The iterator refers to global and name without copying them, so both have to outlive the
    // loop. Group 1 is the identifier without its semicolon.
    for (auto it = std::sregex_iterator(global.begin(), global.end(), name); it != std::sregex_iterator(); ++it)
        exported.insert((*it)[1]);
    // A fixed count keeps the loops below from passing on an empty or half-read list. It has to
    // change whenever an export is added or removed.
    ASSERT_EQ(38u, exported.size());
    std::set<std::string> known;
    for (const Function &f : functions()) known.insert(f.name);
    for (const std::string &n : exported)
        EXPECT_TRUE(known.count(n) || refusal(n)) << n << " is neither callable nor refused";
    for (const std::string &n : known) EXPECT_TRUE(exported.count(n)) << n << " is not exported";
}

// Stand-ins for the library's functions, each of the type its header
// declares: a call records what reached it.
std::string g_called;

// Builds the call as text through stream output, so record("aplay_en", 40u) leaves "aplay_en(40)".
// Strings are copied into the text during the call, so the caller's pointers need not stay valid
// afterwards.
template <typename... A>
void record(const char *name, A... args) {
    std::ostringstream text;
    text << name << "(";
    // Empty before the first argument and ", " from then on. With no arguments the fold expands to
    // nothing and leaves the variable unused, hence the attribute.
    [[maybe_unused]] const char *sep = "";
    ((text << sep << args, sep = ", "), ...);
    // Assignment, not appending: only the latest call is remembered.
    g_called = text.str() + ")";
}

// One line to run, with the function that receives it and the two outcomes to compare.
struct Invocation {
    const char *line;
    void *stand_in;
    const char *called;  // what the stand-in saw
    long long value;     // what call_function gives back
};

void PrintTo(const Invocation &i, std::ostream *os) { *os << '"' << i.line << '"'; }

// Takes a function pointer, not a lambda object; the unary plus in the table makes that
// conversion. Holding code addresses in void * is what POSIX relies on for dlsym.
template <typename F>
void *stand_in(F f) {
    return reinterpret_cast<void *>(f);
}

// Values are picked to expose a wrong type on the way: 4000000000 doesn't fit a signed int, -1
// would print as 4294967295 if passed as unsigned, and 65535 is the top of uint16_t. Negative
// returns such as -16 must come back with their sign.
const Invocation kInvocations[] = {
    {"get_snd_card_num", stand_in(+[]() noexcept { record("get_snd_card_num"); return 3; }), "get_snd_card_num()", 3},
    {"aplay_en 40", stand_in(+[](unsigned d) noexcept { record("aplay_en", d); return -16; }), "aplay_en(40)", -16},
    {"arec_dis", stand_in(+[]() noexcept { record("arec_dis"); return -5; }), "arec_dis()", -5},
    {"micTest main", stand_in(+[](const char *v) noexcept { record("micTest", v); }), "micTest(main)", 0},
    {"speakerTest speaker_test", stand_in(+[](const char *v) noexcept { record("speakerTest", v); }),
     "speakerTest(speaker_test)", 0},
    {"micSealTestStartRecord -3", stand_in(+[](int n) noexcept { record("micSealTestStartRecord", n); }),
     "micSealTestStartRecord(-3)", 0},
    {"ultraMicTestStopRecord", stand_in(+[]() noexcept { record("ultraMicTestStopRecord"); }),
     "ultraMicTestStopRecord()", 0},
    {"setWaveParameter 65535 1000 0.25",
     stand_in(+[](uint16_t rate, uint16_t hz, float volume) noexcept { record("setWaveParameter", rate, hz, volume); }),
     "setWaveParameter(65535, 1000, 0.25)", 0},
    {"getMaxAmplitude", stand_in(+[]() noexcept { record("getMaxAmplitude"); return int32_t{6553}; }),
     "getMaxAmplitude()", 6553},
    {"wave_playback_start a.wav -1 4000000000 512 3",
     stand_in(+[](const char *p, int c, unsigned d, unsigned size, unsigned count) noexcept {
         record("wave_playback_start", p, c, d, size, count);
         return 1;
     }),
     "wave_playback_start(a.wav, -1, 4000000000, 512, 3)", 1},
    {"wave_playback_wait_end b.wav 0 40 1024 2",
     stand_in(+[](const char *p, int c, unsigned d, unsigned size, unsigned count) noexcept {
         record("wave_playback_wait_end", p, c, d, size, count);
         return 2;
     }),
     "wave_playback_wait_end(b.wav, 0, 40, 1024, 2)", 2},
    {"wave_playback_stop 1 30", stand_in(+[](int c, unsigned d) noexcept { record("wave_playback_stop", c, d); }),
     "wave_playback_stop(1, 30)", 0},
    {"wave_capture_start c.wav 0 31 96000 3 S24_LE",
     stand_in(+[](const char *p, int c, unsigned d, const wave_capture_config *config) noexcept {
         // The last three values of the line arrive together behind one pointer, which is read
         // here while the call is running. S24_LE is printed as its enum value 3, next to the
         // channel count that is also 3.
         record("wave_capture_start", p, c, d, config->rate, config->channels, config->format);
         return 0;
     }),
     "wave_capture_start(c.wav, 0, 31, 96000, 3, 3)", 0},
    {"wave_capture_stop 0 31", stand_in(+[](int c, unsigned d) noexcept { record("wave_capture_stop", c, d); }),
     "wave_capture_stop(0, 31)", 0},
};

class FunctionCalls : public ::testing::TestWithParam<Invocation> {};

// Each function is called as the type its header declares, with the
// values its line gave, and its result comes back.
TEST_P(FunctionCalls, ReachTheFunctionWithItsValues) {
    const Invocation &p = GetParam();
    Command c;
    std::string error;
    ASSERT_TRUE(parse_command(p.line, &c, &error)) << error;
    // Puts the recorder where the library's function would be, so the call needs no audio
    // hardware. It follows parsing because c has to describe the function first.
    c.symbol = p.stand_in;
    // The text is shared by all cases; without clearing it, a call that never happened could be
    // compared with what an earlier case left.
    g_called.clear();
    // Starts at a value no row expects, so a function without a result passes only if
    // call_function really writes 0.
    long long value = -1;
    ASSERT_TRUE(call_function(c, &value, &error)) << error;
    EXPECT_EQ(p.called, g_called);
    EXPECT_EQ(p.value, value);
}

INSTANTIATE_TEST_SUITE_P(Table, FunctionCalls, ::testing::ValuesIn(kInvocations), line_name<Invocation>);

TEST(ResultText, ShowsStatusCodesByName) {
    // The text depends on the function as well as the number. The pointer is dereferenced at once,
    // so the name must be in the function table.
    const Function &status = *find_function("aplay_en");
    EXPECT_EQ("= 0", result_text(status, 0));
    EXPECT_EQ("= -5 (EIO)", result_text(status, -5));
    EXPECT_EQ("= -12 (ENOMEM)", result_text(status, -12));
    EXPECT_EQ("= -16 (EBUSY)", result_text(status, -16));
    EXPECT_EQ("= -22 (EINVAL)", result_text(status, -22));
    // A negative status outside the named codes is shown as the bare number.
    EXPECT_EQ("= -7", result_text(status, -7));
}

TEST(ResultText, ShowsAPeakWithItsLevel) {
    const Function &peak = *find_function("getMaxAmplitude");
    // 6553 of 32768 full scale: 20·log10(6553/32768) = -13.98 dB.
    EXPECT_EQ("= 6553 (-14.0 dBFS)", result_text(peak, 6553));
    // 20·log10(32767/32768) is about -0.0003 dB. Rounded to one decimal it must read 0.0, without
    // the minus sign that plain formatting would leave.
    EXPECT_EQ("= 32767 (0.0 dBFS)", result_text(peak, 32767));
    // Silence has no finite level, as the logarithm of 0 is minus infinity, so the text is fixed
    // as -inf.
    EXPECT_EQ("= 0 (-inf dBFS)", result_text(peak, 0));
}

// The same 0 gives two texts: nothing for micTest, whose 0 only fills in for a missing result, and
// "= 0" for get_result, which does return one. The function decides, not the value.
TEST(ResultText, IsEmptyForFunctionsWithoutAResult) {
    EXPECT_EQ("", result_text(*find_function("micTest"), 0));
    EXPECT_EQ("= 0", result_text(*find_function("get_result"), 0));
}

}  // namespace
