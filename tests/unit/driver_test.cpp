// Messages, the fatal-exit status, loop frames and the command-line switches.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "data/stab.h"
#include "data/str.h"
#include "driver/message.h"
#include "driver/tarn.h"
#include "exec/exec.h"
#include "base/frame.h"
#include "lib/io.h"
#include "tree/cmd.h"

namespace {

// A symbol record made by hand: its scalar, its name and its handle.
struct FakeStab {
    // The symbol as the code under test sees it: its ptr points at body and its link at name, both
    // set by the constructor.
    Str stab{};
    Str name{};
    StabBody body{};
    Handle io{};

    // Fields point into this same object (body.io at io, stab.ptr at body, stab.link at name), so
    // a copy or move would leave the copy's pointers aimed at the original; the value's length is
    // taken with strlen.
    FakeStab(const char* symbol_name, const char* value) {
        body.val = str_from_text(value, static_cast<int>(std::strlen(value)));
        body.io = &io;
        name.ptr = const_cast<char*>(symbol_name);
        stab.ptr = reinterpret_cast<char*>(&body);
        stab.link = &name;
    }
};

// Puts the interpreter at line `line` of `file`, with `handle` read `lines` times.
struct Place {
    FakeStab file;
    FakeStab handle;
    Cmd cmd{};

    // The file symbol is named "_<x" and carries the file name as its value; the handle symbol's
    // value is empty and only its name and io.lines matter to the messages.
    Place(const char* file_name, int line, const char* handle_name, int lines)
        : file("_<x", file_name), handle(handle_name, "") {
        cmd.file = &file.stab;
        cmd.line = static_cast<uint16_t>(line);
        handle.io.lines = lines;
        // The previous statement and handle are kept here and put back by the destructor, so each
        // Place undoes itself at scope end.
        saved_cmd = cur_cmd;
        saved_handle = io_state.last_read_handle;
        // cur_cmd now points into this object, which must therefore outlive every message composed
        // while it is in force.
        cur_cmd = &cmd;
        // A negative count stands for no handle read yet; a count of 0 still installs the handle,
        // and the cases in SuffixRules expect no handle part for it either.
        io_state.last_read_handle = lines >= 0 ? &handle.stab : nullptr;
    }
    ~Place() {
        cur_cmd = saved_cmd;
        io_state.last_read_handle = saved_handle;
    }

    Cmd* saved_cmd;
    Stab* saved_handle;
};

// Puts the switches back as they were, so that other tests see the defaults.
struct SwitchesKept {
    // Default member initializers read every switch global when the object is constructed, so a
    // declaration at the top of a test captures the values before the test changes them.
    uint8_t a = opt_a, c = opt_c, l = opt_l, n = opt_n, p = opt_p, w = opt_w;
    uint8_t P = opt_P, s = opt_s, S = opt_S, x = opt_x;
    char* dir = extract_dir;
    char* name = script_name;
    Str* flags = cpp_flags;
    Stab* inc = inc_symbol;
    Hash* package = cur_package;
    uint8_t writeback = env_writeback;
    char* in_place = opt_i;
    char* rs = new_rs;
    uint16_t rs_len = new_rs_len;
    int16_t rs_char = new_rs_char;
    char* out_rs = ors;
    uint16_t out_rs_len = ors_len;

    // The destructor writes each captured value back, record separators and output separators
    // included.
    ~SwitchesKept() {
        opt_a = a, opt_c = c, opt_l = l, opt_n = n, opt_p = p, opt_w = w;
        opt_P = P, opt_s = s, opt_S = S, opt_x = x;
        extract_dir = dir;
        script_name = name;
        cpp_flags = flags;
        inc_symbol = inc;
        cur_package = package;
        env_writeback = writeback;
        opt_i = in_place;
        new_rs = rs, new_rs_len = rs_len, new_rs_char = rs_char;
        ors = out_rs, ors_len = out_rs_len;
    }
};

// For messages without a place, whatever other tests left behind.
void no_place() {
    // Both globals are cleared so that a message gets neither an "at" part nor a handle part.
    cur_cmd = nullptr;
    io_state.last_read_handle = nullptr;
}

} // namespace

// The expected texts trace the suffix rule: " at FILE line N" when the line is non-zero, ",
// <HANDLE> line K" when a handle has been read K > 0 times, ARGV shown as "<>", then ".\n"; a text
// already ending in a newline gets nothing added.
TEST(Message, SuffixRules) {
    struct Case {
        const char* format;
        const char* text;
        const char* file;
        int line;
        const char* handle;
        int lines; // -1: no handle read yet
        const char* expect;
    } cases[] = {
        {"%s", "Oops", "t.tn", 7, "STDIN", -1, "Oops at t.tn line 7.\n"},
        {"%s", "Oops", "t.tn", 7, "STDIN", 3, "Oops at t.tn line 7, <STDIN> line 3.\n"},
        {"%s", "Oops", "t.tn", 7, "ARGV", 2, "Oops at t.tn line 7, <> line 2.\n"},
        {"%s", "Oops", "t.tn", 7, "STDIN", 0, "Oops at t.tn line 7.\n"},
        {"%s", "Oops", "t.tn", 0, "STDIN", -1, "Oops.\n"},
        {"%s", "Oops", "t.tn", 0, "FH", 4, "Oops, <FH> line 4.\n"},
        {"%s", "Oops\n", "t.tn", 7, "STDIN", 3, "Oops\n"},
        {"%s", "", "t.tn", 7, "STDIN", -1, " at t.tn line 7.\n"},
        {"Can't open %s", "x", "(eval)", 2, "STDIN", -1, "Can't open x at (eval) line 2.\n"},
        {"No Tarn script found in input\n%s", "", "t.tn", 9, "STDIN", 5,
         "No Tarn script found in input\n"},
    };
    // Each case builds its own Place inside the loop body, so the globals are restored before the
    // next case.
    for (const Case& c : cases) {
        Place place(c.file, c.line, c.handle, c.lines);
        const char* text = compose_message(c.format, c.text);
        EXPECT_STREQ(c.expect, text) << c.format << " / " << c.text;
    }
}

// The first result is checked after the second call, so the test fails if the second message
// overwrote the first; the two pointers must also differ.
TEST(Message, UserMessageLivesInTemporaryNotBuffer) {
    Place place("t.tn", 3, "STDIN", -1);
    std::string long_text(5000, 'x');
    const char* user = compose_message("%s", long_text.c_str());
    const char* internal = compose_message("second %s", "message");
    EXPECT_EQ(long_text + " at t.tn line 3.\n", user);
    EXPECT_STREQ("second message at t.tn line 3.\n", internal);
    EXPECT_NE(user, internal);
    // Releases the temporaries that hold the user message.
    free_temps();
}

// 3000 characters plus the format exceed any small fixed buffer, so the message buffer has to grow
// to hold the whole text.
TEST(Message, LongInternalMessageGrowsBuffer) {
    Place place("t.tn", 12, "STDIN", -1);
    std::string name(3000, 'n');
    const char* text = compose_message("Can't chdir to %s", name.c_str());
    EXPECT_EQ("Can't chdir to " + name + " at t.tn line 12.\n", text);
    // An argument that points into the previous message is still read correctly (and the
    // result ends in its newline, so no place is added).
    std::string previous = text;
    text = compose_message("again: %s", msg_buf);
    EXPECT_EQ("again: " + previous, text);
}

// The cases follow one order: errno counts when its low byte is non-zero (256 has an empty low
// byte, so it falls through); next, the high byte of the child status (0x1200 gives 0x12);
// otherwise 255.
TEST(Message, ExitStatusRule) {
    struct Case {
        int err;
        uint16_t child;
        int status;
    } cases[] = {
        {0, 0, 255},                       // nothing known
        {2, 0, 2},                         // errno wins
        {2, 0x0300, 2},    {0, 0x0300, 3}, // child's exit code
        {0, 0x00FF, 255},                  // no exit code in the child status
        {256, 0, 255},                     // errno with an empty low byte does not count
        {0, 0x1200, 0x12},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.status, fatal_exit_status(c.err, c.child)) << c.err << " " << c.child;
}

// Each block runs in a child process; errno is set first because it becomes the exit status, 0
// giving 255 and ENOENT giving ENOENT.
TEST(MessageDeathTest, FatalErrorOutsideEvalPrintsAndExits) {
    EXPECT_EXIT(
        {
            Place place("t.tn", 4, "STDIN", -1);
            errno = 0;
            fatal_error("Bad thing %d", 42);
        },
        testing::ExitedWithCode(255), "^Bad thing 42 at t.tn line 4\\.\n$");
    // The format ends in a newline, so no place is appended even though the message is fatal.
    EXPECT_EXIT(
        {
            no_place();
            errno = ENOENT;
            fatal_error("Can't open tarn script \"%s\": %s\n", "x", "gone");
        },
        testing::ExitedWithCode(ENOENT), "^Can't open tarn script \"x\": gone\n$");
}

// The file is created here so the child can name it in e_name; fatal_error has to remove it before
// exiting, which the parent checks afterwards.
TEST(MessageDeathTest, FatalErrorRemovesEFile) {
    char path[] = "/tmp/tnXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the name is needed, so the descriptor is closed at once.
    close(fd);
    EXPECT_EXIT(
        {
            e_name = save_text(path);
            no_place();
            errno = 0;
            fatal_error("stop");
        },
        testing::ExitedWithCode(255), "stop");
    EXPECT_NE(0, access(path, F_OK));
    // Cleans up in case the child left the file behind.
    unlink(path);
}

// 300 pushes force several growth steps; frame i records i as its stack pointer and only frame 5
// is labelled.
TEST(Frames, PushGrowsAndFindPopsToLabel) {
    loop_frames_init();
    for (int i = 0; i < 300; ++i)
        loop_frame_push(i == 5 ? "_EVAL_" : nullptr, i);
    EXPECT_EQ(299, loop_top);
    EXPECT_GE(loop_max, 300);
    EXPECT_EQ(0, loop_max % LOOP_FRAME_STEP);
    // Finding a label pops the frames above it and leaves the labelled frame on top, returning its
    // index.
    EXPECT_EQ(5, loop_frame_find("_EVAL_"));
    EXPECT_EQ(5, loop_top);
    EXPECT_EQ(5, loop_frames[5].frame_sp);
    // A label that is not found pops every frame, leaving loop_top at -1, and the result is -1.
    EXPECT_EQ(-1, loop_frame_find("OUTER"));
    EXPECT_EQ(-1, loop_top);
}

// A resume reaches the activation that pushed the target frame; the ones in between only
// let it pass.
static int run_loop(int depth, int target_depth, int* seen) {
    int frame = loop_frame_push(nullptr, depth);
    try {
        // Depth 3 throws, which is what ends the recursion; the code 113 travels in the
        // FrameResume object.
        if (depth == 3) frame_resume(target_depth, 113);
        return run_loop(depth + 1, target_depth, seen);
    } catch (const FrameResume& r) {
        if (r.frame != frame) throw;
        *seen = depth;
        return r.code;
    }
}

TEST(Frames, ResumeArrivesAtPushingActivation) {
    loop_frames_init();
    int seen = -1;
    EXPECT_EQ(113, run_loop(0, 1, &seen));
    EXPECT_EQ(1, seen);
    EXPECT_EQ(1, loop_top);
}

// The symbol table is created in the child because $@ is looked up after the error; eval_depth 1
// makes fatal_error throw to the "_EVAL_" frame instead of exiting.
TEST(FramesDeathTest, FatalErrorInEvalResumesEvalFrame) {
    EXPECT_EXIT(
        {
            main_table = hash_new(0);
            cur_package = main_table;
            loop_frames_init();
            int frame = loop_frame_push("_EVAL_", 0);
            loop_frame_push("LOOP", 1);
            loop_frame_push(nullptr, 2);
            eval_depth = 1;
            no_place();
            int code = 0;
            try {
                // With no place set, the text stored in $@ should be "died here.\n", and nothing
                // should reach stderr, as the empty pattern requires.
                fatal_error("died here");
            } catch (const FrameResume& r) {
                if (r.frame == frame) code = r.code;
            }
            Stab* at = stab_lookup("@", 0);
            bool text_ok = at && std::strcmp(str_get(stab_val(at)), "died here.\n") == 0;
            std::exit(code == 1 && loop_top == frame && text_ok ? 7 : 8);
        },
        testing::ExitedWithCode(7), "^$");
}

// eval_depth says an eval is running but no "_EVAL_" frame exists, so the search fails and the
// process exits with the bad-label message.
TEST(FramesDeathTest, FatalErrorInEvalWithoutEvalFrameEndsProcess) {
    EXPECT_EXIT(
        {
            main_table = hash_new(0);
            cur_package = main_table;
            loop_frames_init();
            loop_frame_push("LOOP", 0);
            eval_depth = 2;
            no_place();
            errno = 0;
            fatal_error("lost");
        },
        testing::ExitedWithCode(255), "^Bad label: _EVAL_\\.\n$");
}

// The cases show octal digits read starting from the switch's own 0, at most four: "012" is 10,
// i.e. "\n", while a zero value written with two or more digits ("00", "0000") gives paragraph
// mode "\n\n" and 0777 gives a length of 0.
TEST(Switches, RecordSeparators) {
    SwitchesKept kept;
    struct Case {
        const char* text;
        const char* rs;
        int rs_len;
        int rs_char;
        int used; // characters parse_switch consumed
    } cases[] = {
        {"0", "\0", 1, 0, 1},    {"00", "\n\n", 2, 10, 2},    {"0777", "", 0, 511, 4},
        {"012", "\n", 1, 10, 3}, {"00000", "\n\n", 2, 10, 4}, // four digits at most
    };
    for (const Case& c : cases) {
        // Each case starts from a one-byte separator, since paragraph mode and 0777 leave other
        // lengths behind.
        new_rs_len = 1;
        std::string text = c.text;
        char* next = parse_switch(text.data());
        EXPECT_EQ(c.used, next - text.data()) << c.text;
        EXPECT_EQ(c.rs_len, new_rs_len) << c.text;
        EXPECT_EQ(c.rs_char, new_rs_char) << c.text;
        // Only new_rs_len bytes are compared, so for 0777 nothing is compared.
        EXPECT_EQ(0, std::memcmp(c.rs, new_rs, static_cast<std::size_t>(new_rs_len))) << c.text;
    }
    // A single byte after paragraph mode is one byte long again.
    std::string para = "00", nul = "0";
    // Paragraph mode and then a plain "-0" must leave the length back at 1.
    parse_switch(para.data());
    parse_switch(nul.data());
    EXPECT_EQ(1, new_rs_len);
}

// A bare "-l" copies the current input separator to the output separator, whatever its length.
TEST(Switches, LineEndings) {
    SwitchesKept kept;
    std::string text = "00";
    parse_switch(text.data());
    text = "l";
    // The switch consumes only the letter, so the returned pointer is just past "l".
    EXPECT_EQ(text.data() + 1, parse_switch(text.data()));
    EXPECT_EQ(std::string("\n\n"), std::string(ors, ors_len));
    text = "0";
    new_rs_len = 1;
    text = "012";
    parse_switch(text.data());
    text = "l";
    parse_switch(text.data());
    EXPECT_EQ(std::string("\n"), std::string(ors, ors_len));
    // Octal 015 is 13, a carriage return; the pointer stops at the first non-digit.
    text = "l015n";
    char* next = parse_switch(text.data());
    EXPECT_EQ('n', *next);
    EXPECT_EQ(std::string("\r"), std::string(ors, ors_len));
    // 0123 octal is 83, the letter S; with a leading 0 all four digits are read.
    text = "l0123"; // up to four digits when the first is 0
    parse_switch(text.data());
    EXPECT_EQ(std::string("S"), std::string(ors, ors_len));
    // Without a leading 0 only "123" (also 83) is read, so '4' is left unparsed.
    text = "l1234"; // else up to three
    next = parse_switch(text.data());
    EXPECT_EQ('4', *next);
    EXPECT_EQ(std::string("S"), std::string(ors, ors_len));
    EXPECT_EQ(1, opt_l);
}

TEST(Switches, FlagsAndInPlace) {
    SwitchesKept kept;
    std::string text = "nacw";
    char* s = text.data();
    // Clustered letters are handled one per call; the loop ends on a null return or at the end of
    // the text.
    while (s && *s)
        s = parse_switch(s);
    EXPECT_EQ(1, opt_n);
    EXPECT_EQ(1, opt_a);
    EXPECT_EQ(1, opt_c);
    EXPECT_EQ(1, opt_w);
    text = "i.bak -p";
    // The -i extension runs up to the space, and the call then returns null, so the " -p" after it
    // is not parsed.
    EXPECT_EQ(nullptr, parse_switch(text.data()));
    EXPECT_STREQ(".bak", opt_i);
    text = "i";
    EXPECT_EQ(nullptr, parse_switch(text.data()));
    EXPECT_STREQ("", opt_i);
    // A space where a switch letter is expected also makes the call return null.
    text = " w";
    EXPECT_EQ(nullptr, parse_switch(text.data()));
}

TEST(SwitchesDeathTest, MeaninglessAndMisplaced) {
    Place place("t.tn", 0, "STDIN", -1);
    errno = 0;
    std::string e = "e 'x'";
    EXPECT_EXIT(parse_switch(e.data()), testing::ExitedWithCode(255),
                "^Switch meaningless after -x: -e 'x'\\.\n$");
    std::string inc = "I";
    EXPECT_EXIT(parse_switch(inc.data()), testing::ExitedWithCode(255),
                "^No space allowed after -I\\.\n$");
    std::string debug = "D12w";
    // -D is not fatal here: it prints a notice ending in a newline, skips its digits and returns a
    // pointer to the next letter, which exit code 3 confirms.
    EXPECT_EXIT(
        {
            char* next = parse_switch(debug.data());
            std::exit(*next == 'w' ? 3 : 4);
        },
        testing::ExitedWithCode(3), "^Recompile tarn with -DDEBUGGING to use -D switch\n$");
}

// Arguments beginning with -b, and a bare -B, are removed and the later ones shift down; the
// argument that lands in a freed slot is skipped, which is why "-Bx" stays.
TEST(Switches, PrescanRemovesBArguments) {
    SwitchesKept kept;
    std::vector<std::string> words = {"tarn", "-bfoo", "-Bx", "s.tn", "-b", "-Q", "-B"};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    env_writeback = 0;
    int argc = prescan_b_switches(static_cast<int>(words.size()), argv.data());
    // "-Bx" moved into the place of "-bfoo" and is not examined.
    std::vector<std::string> left(argv.begin(), argv.begin() + argc);
    EXPECT_EQ((std::vector<std::string>{"tarn", "-Bx", "s.tn", "-Q"}), left);
    // The shortened vector stays null-terminated at its new count.
    EXPECT_EQ(nullptr, argv[static_cast<std::size_t>(argc)]);
    EXPECT_EQ(1, env_writeback);
}

// The list is split on semicolons; empty pieces are dropped, spaces inside a piece are kept, and a
// null or empty list adds nothing.
TEST(Switches, IncPathListSkipsEmptyPieces) {
    if (!main_table) main_table = hash_new(0);
    Hash* package = cur_package;
    cur_package = main_table;
    Stab* inc = inc_symbol;
    // A private symbol takes the place of the real include list, so the test's additions touch
    // nothing else.
    inc_symbol = stab_lookup("_driver_test_INC", STAB_ADD_MULTI);
    add_inc_path_list(";;a;b c;;/d/e;");
    add_inc_path_list(nullptr);
    add_inc_path_list("");
    Array* a = stab_array(inc_symbol);
    std::vector<std::string> dirs;
    // fill is the index of the last item, so the bound is inclusive and an empty array has fill
    // -1.
    for (int i = 0; i <= a->fill; ++i)
        dirs.push_back(str_get(a->items[i]));
    // The globals are put back before the check.
    inc_symbol = inc;
    cur_package = package;
    EXPECT_EQ((std::vector<std::string>{"a", "b c", "/d/e"}), dirs);
}

// Runs the switch loop over `words` (after the program name) with a private @INC.
struct CommandLine {
    // Declared first so it captures the switches before the constructor changes cur_package,
    // inc_symbol and cpp_flags, and is destroyed last.
    SwitchesKept kept;
    std::vector<std::string> words;
    std::vector<char*> argv;
    int argi;

    // The private include array is cleared so that directories from an earlier CommandLine do not
    // carry over; argv points into words' buffers, so words must not change afterwards.
    explicit CommandLine(std::vector<std::string> args) : words(std::move(args)) {
        if (!main_table) main_table = hash_new(0);
        cur_package = main_table;
        inc_symbol = stab_lookup("_driver_test_INC2", STAB_ADD_MULTI);
        array_clear(stab_array(inc_symbol));
        cpp_flags = str_from_text("", 0);
        words.insert(words.begin(), "tarn");
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        // argi is the index of the first argument that the switch loop did not consume.
        argi = parse_command_line(static_cast<int>(words.size()), argv.data());
    }
    const char* arg(int i) const { return argv[static_cast<std::size_t>(i)]; }
    std::vector<std::string> inc() const {
        Array* a = stab_array(inc_symbol);
        std::vector<std::string> dirs;
        for (int i = 0; i <= a->fill; ++i)
            dirs.push_back(str_get(a->items[i]));
        return dirs;
    }
};

TEST(CommandLineLoop, IncludeDirectoriesAndCppFlags) {
    // "-I" takes the next word when nothing follows it; once "script" is reached the loop stops,
    // so the later "-I arg" is not taken as a switch.
    CommandLine cl({"-I", "second", "-Ifirst", "-sS", "script", "-I", "arg"});
    EXPECT_EQ((std::vector<std::string>{"second", "first"}), cl.inc());
    // Each include switch is recorded with a trailing space, in its original form.
    EXPECT_STREQ("-I second -Ifirst ", str_get(cpp_flags));
    EXPECT_EQ(1, opt_s);
    EXPECT_EQ(1, opt_S);
    EXPECT_STREQ("script", cl.arg(cl.argi));
}

// "--" ends the switches and the word after it is the script even if it starts with '-'; a lone
// "-" is itself the script; with no words left argi equals the word count, "tarn" included.
TEST(CommandLineLoop, EndOfSwitches) {
    struct Case {
        std::vector<std::string> args;
        const char* script; // null: none left
    } cases[] = {
        {{"-w", "--", "-n", "x"}, "-n"},
        {{"-", "x"}, "-"},
        {{"-w"}, nullptr},
        {{"-xsub/dir", "s.tn"}, "s.tn"},
    };
    for (const Case& c : cases) {
        CommandLine cl(c.args);
        if (c.script)
            EXPECT_STREQ(c.script, cl.arg(cl.argi));
        else
            EXPECT_EQ(static_cast<int>(cl.words.size()), cl.argi);
    }
    CommandLine x({"-xsub/dir", "s.tn"});
    EXPECT_EQ(1, opt_x);
    EXPECT_STREQ("sub/dir", extract_dir);
}

static std::string read_file(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CommandLineLoop, ELinesMakeTheScript) {
    {
        // "-nle" is a cluster whose last letter takes the next word as a script line; each -e line
        // is written to a temporary file followed by a newline.
        CommandLine cl({"-nle", "print 1;", "-e", "print 2;", "arg1", "-e"});
        // "-e" after the first non-switch argument belongs to the script.
        int argi = close_e_file(cl.argi);
        ASSERT_NE(nullptr, e_name);
        EXPECT_STREQ(e_name, script_name);
        EXPECT_STREQ("arg1", cl.arg(argi + 1));
        EXPECT_EQ("print 1;\nprint 2;\n", read_file(e_name));
        const char* tmp = std::getenv("TMPDIR");
        // The file is created under $TMPDIR when that is set and non-empty, else under /tmp, with
        // the prefix "tn".
        std::string prefix = std::string(tmp && *tmp ? tmp : "/tmp") + "/tn";
        EXPECT_EQ(0, std::strncmp(e_name, prefix.c_str(), prefix.size()));
        remove_e_file();
    }
    {
        // A trailing -e with no word after it still contributes one empty line.
        CommandLine cl({"-e"});
        close_e_file(cl.argi);
        ASSERT_NE(nullptr, e_name);
        EXPECT_EQ("\n", read_file(e_name));
        std::string name = e_name;
        // remove_e_file deletes the file and clears e_name.
        remove_e_file();
        EXPECT_EQ(nullptr, e_name);
        EXPECT_NE(0, access(name.c_str(), F_OK));
    }
}

TEST(CommandLineLoop, SearchPathTriesEachPieceThenDot) {
    SwitchesKept kept;
    char base[] = "/tmp/tnsearchXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(base));
    std::string one = std::string(base) + "/one", two = std::string(base) + "/two";
    mkdir(one.c_str(), 0755);
    mkdir(two.c_str(), 0755);
    // Both directories hold a prog, but only the one in two is made executable, so the search has
    // to pass over the first.
    std::string plain = one + "/prog", runnable = two + "/prog";
    std::ofstream(plain) << "1;\n";
    std::ofstream(runnable) << "1;\n";
    chmod(runnable.c_str(), 0755);
    const char* old_path = std::getenv("PATH");
    std::string saved_path = old_path ? old_path : "";

    // The first PATH piece ends in a slash, and the expected name below has no doubled slash
    // ("one/prog").
    setenv("PATH", (one + "/:" + two).c_str(), 1);
    opt_S = 1;
    script_name = const_cast<char*>("prog");
    search_path();
    EXPECT_EQ(runnable, script_name);

    // Names with a slash are taken as they are.
    script_name = const_cast<char*>("./prog");
    search_path();
    EXPECT_STREQ("./prog", script_name);

    // Only the non-executable copy can be found now, so the search fails; the message names it
    // while the status comes from the final candidate.
    setenv("PATH", (one + "/").c_str(), 1);
    script_name = const_cast<char*>("prog");
    // The status is errno: the last candidate, ./prog, does not exist.
    EXPECT_EXIT(
        {
            no_place();
            search_path();
        },
        testing::ExitedWithCode(ENOENT), "^Can't execute " + plain + "\\.\n$");

    // The environment and the temporary tree are restored, whatever the results.
    setenv("PATH", saved_path.c_str(), 1);
    unlink(plain.c_str());
    unlink(runnable.c_str());
    rmdir(one.c_str());
    rmdir(two.c_str());
    rmdir(base);
}
