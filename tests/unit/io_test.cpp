// File handles, pipes and commands.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "data/array.h"
#include "data/hash.h"
#include "data/stab.h"
#include "data/str.h"
#include "driver/tarn.h"
#include "exec/eval.h"
#include "lib/io.h"
#include "tree/arg.h"
#include "platform/directory.h"
#include "platform/process.h"

namespace {

// Reads the whole file in binary mode, so the checks compare exact bytes; a file that exists but
// is empty comes back as "".
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates or truncates the file, and writes in binary mode so the embedded NUL in the "bin" sample
// reaches the disk.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Reads one byte at a time until EOF; on a read pipe that means until the command closes its
// output, so the result holds everything the command printed.
std::string read_all(FILE* fp) {
    std::string s;
    int c;
    while ((c = getc(fp)) != EOF)
        s += static_cast<char>(c);
    return s;
}

// Each test runs in a fresh directory that is also $TMPDIR.
class IoTest : public ::testing::Test {
  protected:
    // The mkdtemp directory that each test works in; TearDown removes it with everything the test
    // left there.
    std::string dir;
    // Restored in TearDown before the directory is removed, so the removal never targets the
    // current directory.
    std::string old_cwd;
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/io_test.XXXXXX";
        dir = mkdtemp(tmpl);
        char buf[4096];
        old_cwd = getcwd(buf, sizeof buf);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // temp_file_create places its files under TMPDIR, which is how TempFilesUseThePrefix can
        // expect names inside dir.
        setenv("TMPDIR", dir.c_str(), 1);
        // Some tests set COMSPEC to a shell that does not exist to force failures; clearing it
        // here keeps such a value from reaching the next test.
        unsetenv("COMSPEC");
        // The table is made only by the first test and then shared, so symbols such as F or ARGV
        // keep their handles from one test to the next within one process.
        if (!main_table) {
            main_table = hash_new(0);
            cur_package = main_table;
        }
        opt_w = 0;
    }
    void TearDown() override {
        ASSERT_EQ(chdir(old_cwd.c_str()), 0);
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    Stab* handle(const char* name) { return stab_lookup(name, 1); }
    // Passes an explicit length, so specs with surrounding spaces such as "  out  " or ">> out "
    // reach do_open unchanged.
    bool open(Stab* stab, const std::string& spec) {
        return do_open(stab, spec.data(), static_cast<int>(spec.size()));
    }
    // A null result from str_read_line is turned into "<eof>", so end of input can be compared as
    // a string; the text is copied out before the Str is freed.
    std::string line(Stab* stab) {
        Str* s = str_new(0);
        char* got = str_read_line(s, stab_handle(stab)->in_fp, 0);
        std::string r = got ? std::string(s->ptr, s->len) : "<eof>";
        str_free(s);
        return r;
    }
};

TEST(BackupName, WholeNameThenTheValue) {
    // The value is always appended to the whole name, even when it equals the extension: "foo.txt"
    // with ".txt" gives "foo.txt.txt".
    EXPECT_EQ(backup_name("a.txt", ".bak"), "a.txt.bak");
    EXPECT_EQ(backup_name("a.csv", ".bak"), "a.csv.bak");
    EXPECT_EQ(backup_name("dir.d/longname.txt", "~"), "dir.d/longname.txt~");
    EXPECT_EQ(backup_name("foo.txt", ".txt"), "foo.txt.txt");
}

// Both echoes arrive, so the compound command runs as one unit; pipe_is_open reports false for the
// same pointer once it is closed.
TEST_F(IoTest, ReadPipeCapturesCompoundCommandWhole) {
    FILE* fp = pipe_open("echo a; echo b", "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_TRUE(pipe_is_open(fp));
    EXPECT_EQ(read_all(fp), "a\nb\n");
    EXPECT_EQ(pipe_close(fp), 0);
    EXPECT_FALSE(pipe_is_open(fp));
}

// For a read pipe the command's exit status 3 does not make pipe_close fail, unlike the write
// pipes in the next tests.
TEST_F(IoTest, ReadPipeOfFailingCommandStillGivesItsOutput) {
    FILE* fp = pipe_open("echo partial; exit 3", "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(read_all(fp), "partial\n");
    EXPECT_EQ(pipe_close(fp), 0);
}

// If pipe_open collected all output before returning, the first fgets would never return, because
// "go" is only written after it.
TEST_F(IoTest, ReadPipeStreamsWhileTheCommandRuns) {
    // The command waits for a file that only exists after we read its first line.
    FILE* fp = pipe_open("echo first; while [ ! -e go ]; do sleep 0.01; done; echo second", "r");
    ASSERT_NE(fp, nullptr);
    char line[64];
    ASSERT_NE(fgets(line, sizeof line, fp), nullptr);
    EXPECT_STREQ(line, "first\n");
    write_file("go", "");
    ASSERT_NE(fgets(line, sizeof line, fp), nullptr);
    EXPECT_STREQ(line, "second\n");
    EXPECT_EQ(pipe_close(fp), 0);
}

// "sorted" is read right after pipe_close, so the close must wait until sort has exited and
// written its file.
TEST_F(IoTest, WritePipeFeedsTheCommandAndCloseWaits) {
    FILE* fp = pipe_open("sort > sorted", "w");
    ASSERT_NE(fp, nullptr);
    fputs("b\nc\na\n", fp);
    EXPECT_EQ(pipe_close(fp), 0);
    EXPECT_EQ(read_file("sorted"), "a\nb\nc\n");
    // A failing command makes the close fail, also when it went away before its input.
    fp = pipe_open("cat >/dev/null; exit 1", "w");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(pipe_close(fp), -1);
    // The pause gives the shell time to exit, so the buffered line can no longer be delivered; the
    // close returns -1 even though the exit status was 0.
    fp = pipe_open("exit 0", "w");
    ASSERT_NE(fp, nullptr);
    usleep(100000);
    fputs("nobody reads this\n", fp);
    EXPECT_EQ(pipe_close(fp), -1);
}

TEST_F(IoTest, PipeRefusals) {
    // Only "r" and "w" are accepted as modes; "a" gives no stream.
    EXPECT_EQ(pipe_open("echo x", "a"), nullptr);
    FILE* plain = fopen("plain", "w");
    // A stream that pipe_open did not make is refused and left open, which the successful fclose
    // after it confirms.
    EXPECT_EQ(pipe_close(plain), -1); // not a pipe: untouched
    EXPECT_EQ(fclose(plain), 0);
    EXPECT_EQ(pipe_close(nullptr), -1);
    // COMSPEC chooses the interpreter, so pointing it at a missing file makes pipe_open return
    // null.
    setenv("COMSPEC", "/nonexistent/shell", 1);
    EXPECT_EQ(pipe_open("echo x", "r"), nullptr);
    unsetenv("COMSPEC");
}

// Twenty open and close cycles must all succeed; afterwards cleanup_registered must be set.
TEST_F(IoTest, ManyPipesInTurn) {
    for (int i = 0; i < 20; i++) {
        FILE* fp = pipe_open("echo x", "r");
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(read_all(fp), "x\n");
        EXPECT_EQ(pipe_close(fp), 0);
    }
    EXPECT_TRUE(cleanup_registered);
}

TEST_F(IoTest, SpawnDirectOrThroughInterpreter) {
    // Empty or blank commands return 0 without running anything; otherwise the command's exit
    // status comes back, so false gives 1.
    EXPECT_EQ(do_spawn(""), 0);
    EXPECT_EQ(do_spawn("  \t "), 0);
    EXPECT_EQ(do_spawn("true"), 0);
    EXPECT_EQ(do_spawn("false"), 1);
    EXPECT_EQ(do_spawn("echo hi > out"), 0);
    EXPECT_EQ(read_file("out"), "hi\n");
    // Words go to the program as they are, without the interpreter's quoting.
    EXPECT_EQ(do_spawn("touch #x"), 0);
    EXPECT_TRUE(file_exists("#x"));
    // A program that cannot be started falls back to the interpreter.
    EXPECT_EQ(do_spawn("no_such_program_here"), 127);
    setenv("COMSPEC", "/nonexistent/shell", 1);
    EXPECT_EQ(do_spawn("no_such_program_here"), -1);
}

// A leading NAME= assignment needs the shell but a=b as a later argument does not; one trailing
// newline is ignored while an embedded newline needs the shell.
TEST(NeedsShell, ShellCharactersAndLeadingAssignment) {
    struct Case {
        const char* command;
        bool shell;
    } cases[] = {
        {"echo plain", false}, {"echo a; echo b", true}, {"echo *.txt", true},
        {"echo $HOME", true},  {"a && b", true},         {"echo ~", true},
        {"X=1 sh", true},      {"MY_VAR2=x prog", true}, {"prog a=b", false},
        {"echo hi\n", false},  {"echo a\necho b", true}, {"", false},
    };
    // Streaming the command into the assertion names the failing case in the report.
    for (const Case& c : cases)
        EXPECT_EQ(needs_shell(c.command), c.shell) << c.command;
}

TEST(ShellQuote, KeepsEveryByte) {
    // Single quotes protect every byte; an embedded quote becomes '\'' (close, escaped quote,
    // reopen), so "it's" turns into 'it' then \' then 's'.
    EXPECT_EQ(shell_quote("a b", 3), "'a b'");
    EXPECT_EQ(shell_quote("it's", 4), "'it'\\''s'");
    // The pattern is quoted the same way, and the command ends in " |", the read-pipe form that
    // do_open accepts, as PipeHandles shows.
    std::string cmd = glob_command("*.c", 3);
    EXPECT_NE(cmd.find("glob386' -z '*.c' |"), std::string::npos) << cmd;
}

TEST_F(IoTest, TempFilesUseThePrefix) {
    char name[256];
    int fd = temp_file_create("pp", name, sizeof name);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(std::string(name).rfind(dir + "/pp", 0), 0u) << name;
    // The name is dir, a slash, then 8 characters: the prefix "pp" plus 6 more.
    EXPECT_EQ(strlen(name), dir.size() + 1 + 8);
}

TEST_F(IoTest, WriteAppendAndReadBack) {
    Stab* f = handle("F");
    // A leading ">" truncates and records kind '>'; ">>" with spaces around the name appends and
    // records kind 'a'.
    ASSERT_TRUE(open(f, ">out"));
    EXPECT_EQ(stab_handle(f)->kind, '>');
    Str* v = str_from_text("one\n", 0);
    EXPECT_TRUE(do_print(v, stab_handle(f)->out_fp));
    EXPECT_TRUE(do_close(f, true));
    ASSERT_TRUE(open(f, ">> out "));
    EXPECT_EQ(stab_handle(f)->kind, 'a');
    str_set_text(v, "two\n");
    EXPECT_TRUE(do_print(v, stab_handle(f)->out_fp));
    EXPECT_TRUE(do_close(f, true));
    EXPECT_EQ(read_file("out"), "one\ntwo\n");

    // A bare name, spaces trimmed, opens for reading only: kind '<' and no output stream.
    ASSERT_TRUE(open(f, "  out  "));
    EXPECT_EQ(stab_handle(f)->kind, '<');
    EXPECT_EQ(stab_handle(f)->out_fp, nullptr);
    EXPECT_FALSE(do_eof(f));
    EXPECT_EQ(line(f), "one\n");
    // "one\n" is 4 bytes, so after the first line the position is 4.
    EXPECT_EQ(do_tell(f), 4);
    EXPECT_EQ(line(f), "two\n");
    EXPECT_TRUE(do_eof(f));
    EXPECT_TRUE(do_seek(f, 0, SEEK_SET));
    EXPECT_EQ(line(f), "one\n");
    // The file is 8 bytes, so 4 back from the end lands on the start of "two\n".
    EXPECT_TRUE(do_seek(f, -4, SEEK_END));
    EXPECT_EQ(line(f), "two\n");
    EXPECT_TRUE(do_close(f, true));
    // A closed handle's kind becomes a space.
    EXPECT_EQ(stab_handle(f)->kind, ' ');
    str_free(v);
}

TEST_F(IoTest, ReadWritePlusMode) {
    write_file("rw", "abc\n");
    Stab* f = handle("RW");
    // "+<" opens the existing file for both reading and writing, so out_fp is set.
    ASSERT_TRUE(open(f, "+<rw"));
    Handle* h = stab_handle(f);
    ASSERT_NE(h->out_fp, nullptr);
    EXPECT_EQ(line(f), "abc\n");
    // The seek moves the write to after "abc\n"; C streams also need a positioning call between a
    // read and a write on the same stream.
    fseek(h->out_fp, 0, SEEK_END);
    Str* v = str_from_text("def\n", 0);
    EXPECT_TRUE(do_print(v, h->out_fp));
    EXPECT_TRUE(do_close(f, true));
    EXPECT_EQ(read_file("rw"), "abc\ndef\n");
    str_free(v);
}

TEST_F(IoTest, ClosedAndFailedHandles) {
    Stab* f = handle("G");
    errno = 0;
    // A failed open leaves errno from the system (ENOENT) and no input stream.
    EXPECT_FALSE(open(f, "no/such/file"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(stab_handle(f)->in_fp, nullptr);
    // On a handle without a stream, close fails, eof is true, and tell, seek and print fail with
    // EBADF.
    EXPECT_FALSE(do_close(f, true));
    EXPECT_TRUE(do_eof(f));
    EXPECT_EQ(do_tell(f), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(do_seek(f, 0, SEEK_SET));
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(do_print(str_no, nullptr));
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(do_close(handle("NEVER_OPENED"), true));
    // A failed reopen leaves a closed handle closed, not pointing at a freed stream.
    write_file("in", "x\n");
    ASSERT_TRUE(open(f, "in"));
    EXPECT_FALSE(open(f, "<missing"));
    EXPECT_EQ(stab_handle(f)->in_fp, nullptr);
    EXPECT_TRUE(do_eof(f));
    // A standard stream given by "-" was never closed, so it comes back.
    ASSERT_TRUE(open(f, "-"));
    EXPECT_EQ(stab_handle(f)->kind, '-');
    EXPECT_FALSE(open(f, "<missing"));
    EXPECT_EQ(stab_handle(f)->in_fp, stdin);
    EXPECT_EQ(stab_handle(f)->kind, '-');
    // The close reports success, yet descriptor 0 must still be valid, which fcntl F_GETFD checks.
    EXPECT_TRUE(do_close(f, true)); // not really closed
    EXPECT_NE(fcntl(0, F_GETFD), -1);
}

TEST_F(IoTest, PipeHandles) {
    Stab* p = handle("P");
    // A trailing "|" reads the command's output; after both lines the third read reaches end of
    // input.
    ASSERT_TRUE(open(p, "echo a; echo b |"));
    EXPECT_EQ(stab_handle(p)->kind, '|');
    EXPECT_EQ(line(p), "a\n");
    EXPECT_EQ(line(p), "b\n");
    EXPECT_EQ(line(p), "<eof>");
    EXPECT_TRUE(do_close(p, true));
    EXPECT_EQ(child_status, 0);

    // A leading "|" sends printed text to the command's input.
    ASSERT_TRUE(open(p, "| cat > piped"));
    EXPECT_EQ(stab_handle(p)->kind, '|');
    Str* v = str_from_text("via pipe\n", 0);
    EXPECT_TRUE(do_print(v, stab_handle(p)->out_fp));
    EXPECT_TRUE(do_close(p, true));
    EXPECT_EQ(read_file("piped"), "via pipe\n");

    ASSERT_TRUE(open(p, "|exit 2"));
    EXPECT_FALSE(do_close(p, true));
    // -1 kept in 16 bits reads as 0xFFFF.
    EXPECT_EQ(child_status, 0xFFFF); // the pipe close's -1
    str_free(v);
}

TEST_F(IoTest, DuplicateDescriptors) {
    Stab* f = handle("OUT");
    ASSERT_TRUE(open(f, ">dup"));
    Stab* d = handle("DUP");
    // ">&OUT" gives a new descriptor on OUT's file, so the two numbers differ but the write lands
    // in "dup".
    ASSERT_TRUE(open(d, ">&OUT"));
    EXPECT_NE(fileno(stab_handle(d)->out_fp), fileno(stab_handle(f)->out_fp));
    Str* v = str_from_text("x", 0);
    EXPECT_TRUE(do_print(v, stab_handle(d)->out_fp));
    EXPECT_TRUE(do_close(d, true));
    EXPECT_TRUE(do_close(f, true));
    EXPECT_EQ(read_file("dup"), "x");
    errno = 0;
    // Naming a handle that has no open stream fails with EINVAL.
    EXPECT_FALSE(open(d, ">&NO_HANDLE_HERE"));
    EXPECT_EQ(errno, EINVAL);
    str_free(v);
}

TEST_F(IoTest, ReopenOfSystemDescriptorKeepsIt) {
    // A handle on descriptor 2's duplicate stream: reopening it keeps descriptor 2.
    int saved = dup(2);
    Stab* e = handle("ERRH");
    Handle* h = stab_handle_make(e);
    h->in_fp = h->out_fp = stderr;
    h->kind = '>';
    // Reopening keeps the same FILE pointer and descriptor 2, so later writes to stderr go into
    // errfile.
    ASSERT_TRUE(open(e, ">errfile"));
    EXPECT_EQ(h->in_fp, stderr);
    EXPECT_EQ(fileno(h->out_fp), 2);
    fputs("to file\n", stderr);
    fflush(stderr);
    EXPECT_EQ(read_file("errfile"), "to file\n");
    dup2(saved, 2);
    close(saved);
    // The shared ERRH handle is left without streams so it no longer refers to stderr.
    h->in_fp = h->out_fp = nullptr;
}

TEST_F(IoTest, LooksLikeNumber) {
    struct Case {
        const char* text;
        bool number;
    } cases[] = {
        {"12", true}, {" -3.5e+2 ", true}, {"+.5", true},  {".5", true},
        {"1.", true}, {"", false},         {"   ", false}, {"12abc", false},
        {"1e", true}, {"abc", false},      {"e5", false},
    };
    for (const Case& c : cases) {
        // strlen gives the length, so "" is passed with length 0.
        Str* s = str_from_text(c.text, static_cast<int>(strlen(c.text)));
        EXPECT_EQ(looks_like_number(s), c.number) << '"' << c.text << '"';
        str_free(s);
    }
    // A value made from a number also counts as a number.
    Str* n = str_from_num(3);
    EXPECT_TRUE(looks_like_number(n));
    str_free(n);
}

TEST_F(IoTest, PrintUsesNumberFormatOnlyWhenSafe) {
    FILE* fp = fopen("fmt", "w");
    Str* n = str_from_num(2.5);
    Str* s = str_from_text("7", 0);
    Str* z = str_from_num(0);
    // With "%.3f", 2.5 prints as 2.500 and the numeric text "7" as 7.000, while the zero value
    // prints as plain 0.
    io_state.ofmt = strdup("%.3f");
    EXPECT_TRUE(do_print(n, fp));
    fputc(' ', fp);
    EXPECT_TRUE(do_print(s, fp));
    fputc(' ', fp);
    EXPECT_TRUE(do_print(z, fp));
    free(io_state.ofmt);
    // A format needing two string arguments is not used; 2.5 then prints plainly, which gives the
    // last piece of "2.500 7.000 0 2.5".
    io_state.ofmt = strdup("%s%s"); // would read arguments that are not there
    fputc(' ', fp);
    EXPECT_TRUE(do_print(n, fp));
    free(io_state.ofmt);
    io_state.ofmt = nullptr;
    fclose(fp);
    EXPECT_EQ(read_file("fmt"), "2.500 7.000 0 2.5");
    str_free(n);
    str_free(s);
    str_free(z);
}

// The ARGV symbol with @ARGV set to `names`.
Stab* argv_with(const std::vector<std::string>& names) {
    // Clears @ARGV and fills it with fresh strings made from names; the ARGV symbol's handle is
    // the one next_argv opens.
    Stab* av = stab_lookup("ARGV", 1);
    Array* a = stab_array(av);
    array_clear(a);
    for (const std::string& n : names)
        array_push(a, str_from_text(n.data(), static_cast<int>(n.size())));
    return av;
}

TEST_F(IoTest, ArgvWalkSkipsFilesThatCannotBeOpened) {
    write_file("a", "1\n");
    write_file("b", "2\n");
    Stab* av = argv_with({"a", "missing", "b"});
    // next_argv opens the first name and puts the current name in the symbol's value.
    ASSERT_NE(next_argv(av), nullptr);
    EXPECT_STREQ(str_get(stab_val(av)), "a");
    EXPECT_EQ(line(av), "1\n");
    testing::internal::CaptureStderr();
    // "missing" cannot be opened: the call warns on stderr and moves on to "b" in the same call.
    ASSERT_NE(next_argv(av), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Can't open missing: No such file or directory\n");
    EXPECT_STREQ(str_get(stab_val(av)), "b");
    EXPECT_EQ(line(av), "2\n");
    // After the last name it returns null and leaves the array empty, with fill at -1.
    EXPECT_EQ(next_argv(av), nullptr);
    EXPECT_EQ(stab_array(av)->fill, -1);
    do_close(av, false);
}

TEST_F(IoTest, InPlaceEditKeepsBackupAndMode) {
    write_file("foo.txt", "hello\n");
    chmod("foo.txt", 0640);
    // Both point at the STDOUT symbol, so the later restore can be checked by equality.
    io_state.stdout_stab = io_state.default_out = stab_lookup("STDOUT", 1);
    opt_i = strdup(".bak");
    Stab* av = argv_with({"foo.txt"});
    ASSERT_NE(next_argv(av), nullptr);
    // While a file is being edited, default output goes to argv_out, which writes the file's new
    // text.
    EXPECT_EQ(io_state.default_out, io_state.argv_out);
    EXPECT_EQ(line(av), "hello\n");
    Str* v = str_from_text("HELLO\n", 0);
    EXPECT_TRUE(do_print(v, stab_handle(io_state.argv_out)->out_fp));
    // Finishing the walk restores default output to stdout_stab and closes argv_out; the backup
    // holds the old text and mode 0640 is kept.
    EXPECT_EQ(next_argv(av), nullptr);
    EXPECT_EQ(io_state.default_out, io_state.stdout_stab);
    EXPECT_EQ(stab_handle(io_state.argv_out)->out_fp, nullptr);
    EXPECT_EQ(read_file("foo.txt"), "HELLO\n");
    EXPECT_EQ(read_file("foo.txt.bak"), "hello\n");
    struct stat st;
    ASSERT_EQ(stat("foo.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    do_close(av, false);

    // Not a regular file: warned and skipped; a directory is not even opened.
    mkdir("sub", 0755);
    // The flag is reset so it shows whether this walk alone failed.
    argv_walk.failed = false;
    av = argv_with({"/dev/null", "sub"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(next_argv(av), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Can't do inplace edit: /dev/null is not a regular file.\n"
              "Can't open sub: Is a directory\n");
    EXPECT_TRUE(argv_walk.failed);
    argv_walk.failed = false;

    // A one-character value follows the whole name.
    free(opt_i);
    // The value is appended to the whole name, giving longname.txt~; nothing is printed, so the
    // edited file ends empty.
    opt_i = strdup("~");
    write_file("longname.txt", "x\n");
    av = argv_with({"longname.txt"});
    ASSERT_NE(next_argv(av), nullptr);
    EXPECT_EQ(next_argv(av), nullptr);
    EXPECT_TRUE(file_exists("longname.txt~"));
    EXPECT_EQ(read_file("longname.txt"), "");
    do_close(av, false);

    // No value: no backup; the original is replaced, mode kept, once its text is complete.
    free(opt_i);
    // An empty value makes no backup; after a flush "f" still holds the old text, so the new text
    // is only put in its place when next_argv moves on.
    opt_i = strdup("");
    write_file("f", "old\n");
    chmod("f", 0604);
    av = argv_with({"f"});
    ASSERT_NE(next_argv(av), nullptr);
    str_set_text(v, "new\n");
    EXPECT_TRUE(do_print(v, stab_handle(io_state.argv_out)->out_fp));
    fflush(stab_handle(io_state.argv_out)->out_fp);
    EXPECT_EQ(read_file("f"), "old\n");
    EXPECT_EQ(next_argv(av), nullptr);
    EXPECT_EQ(read_file("f"), "new\n");
    ASSERT_EQ(stat("f", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    // The directory must hold exactly foo.txt, foo.txt.bak, sub, longname.txt, longname.txt~ and
    // f, six entries; ls -A also counts hidden names.
    EXPECT_EQ(system("test $(ls -A | wc -l) = 6"), 0); // no temporary file left
    do_close(av, false);
    free(opt_i);
    opt_i = nullptr;
    str_free(v);
}

// A one-operand file-test node on a name value.
struct TestNode {
    // Slot 0 holds the operator with one operand and slot 1 holds that operand's type; zero
    // initialization leaves the other fields, such as stab, null.
    Arg slots[2]{};
    explicit TestNode(int op, int type = A_STAB) {
        slots[0].op = static_cast<uint16_t>(op);
        slots[0].count = 1;
        slots[1].type = static_cast<uint16_t>(type);
    }
};

TEST_F(IoTest, StatCacheAndTextOrBinary) {
    write_file("text", "plain text\nwith lines\t\n");
    std::string bin = "abc";
    bin += '\0';
    bin += "def";
    write_file("bin", bin);
    write_file("empty", "");
    mkdir("d", 0755);
    Str* name = str_new(0);
    TestNode t(OP_FTTEXT), b(OP_FTBINARY);
    struct Case {
        const char* file;
        Str *text, *binary;
    } cases[] = {
        {"text", str_yes, str_no},
        {"bin", str_no, str_yes},
        {"empty", str_yes, str_yes},
        {"d", str_no, str_yes},
    };
    // A NUL makes a file binary; an empty file is both text and binary; a directory is binary
    // only.
    for (const Case& c : cases) {
        str_set_text(name, c.file);
        EXPECT_EQ(text_or_binary(t.slots, name), c.text) << c.file;
        EXPECT_EQ(text_or_binary(b.slots, name), c.binary) << c.file;
    }
    // A file that does not exist gives neither answer, only null.
    str_set_text(name, "nothing");
    EXPECT_EQ(text_or_binary(t.slots, name), nullptr);

    // Mostly high bytes: binary; a few: still text.
    write_file("high", std::string(20, '\xe9') + std::string(80, 'a'));
    str_set_text(name, "high");
    EXPECT_EQ(text_or_binary(b.slots, name), str_yes);
    write_file("few", std::string(5, '\xe9') + std::string(95, 'a'));
    str_set_text(name, "few");
    EXPECT_EQ(text_or_binary(t.slots, name), str_yes);

    // The stat cache serves the handle _.
    TestNode s(OP_FTSIZE);
    str_set_text(name, "text");
    EXPECT_EQ(cached_stat(s.slots, name), 0);
    // "plain text\n" is 11 bytes and "with lines\t\n" is 12, so 23.
    EXPECT_EQ(stat_buf.st_size, 23);
    EXPECT_STREQ(str_get(stat_name), "text");
    // A_NOEVAL with the symbol "_" reuses the last stat and ignores the name, so "ignored" still
    // shows 23.
    TestNode under(OP_FTSIZE, A_STAB | A_NOEVAL);
    under.slots[1].stab = stab_lookup("_", 1);
    str_set_text(name, "ignored");
    EXPECT_EQ(cached_stat(under.slots, name), 0);
    EXPECT_EQ(stat_buf.st_size, 23);
    str_set_text(name, "missing");
    EXPECT_EQ(cached_stat(s.slots, name), -1);
    // After a failed stat, "_" fails too: the cache keeps the failure, not the older result.
    EXPECT_EQ(cached_stat(under.slots, name), -1);
    // -l _ needs an lstat before it.
    TestNode link(OP_FTLINK, A_STAB | A_NOEVAL);
    link.slots[1].stab = stab_lookup("_", 1);
    // "-l _" is only allowed when the cached result came from an lstat; -l on a handle such as
    // STDIN is fatal.
    EXPECT_DEATH(cached_lstat(link.slots, name), "The stat preceding -l _ wasn't an lstat");
    link.slots[1].stab = stab_lookup("STDIN", 1);
    EXPECT_DEATH(cached_lstat(link.slots, name), "You can't use -l on a filehandle");
    // -T on an open handle is refused.
    Stab* f = handle("TFILE");
    ASSERT_TRUE(open(f, "text"));
    TestNode th(OP_FTTEXT, A_STAB | A_NOEVAL);
    th.slots[1].stab = f;
    // -T and -B only work on names; on an open handle they end the process.
    EXPECT_DEATH(text_or_binary(th.slots, name), "-T and -B not implemented on filehandles");
    do_close(f, true);
    str_free(name);
}

TEST_F(IoTest, StatListControlAndDirectoryPositions) {
    if (!value_stack) {
        value_stack = array_new(nullptr);
        value_stack->flags &= ~ARRAY_REAL;
    }
    write_file("seven", "1234567");
    Str* name = str_from_text("seven", 0);
    TestNode st(OP_STAT, A_LITERAL);
    // The operand sits at slot 11 and results are written from slot 11 up; the return value is the
    // new top of the stack.
    int arglast[8] = {10, 11, 11};
    stack_room(11);
    value_stack->items[11] = name;
    int top = do_stat(name, st.slots, CX_LIST, arglast);
    // In list context the 13 stat fields fill slots 11 to 23: the eighth is the size 7 of
    // "1234567", and the thirteenth is empty.
    ASSERT_EQ(top, 10 + 13);
    EXPECT_EQ(str_num(value_stack->items[11 + 7]), 7);
    EXPECT_EQ(str_length(value_stack->items[11 + 12]), 0);
    // In scalar context only a true value is left at slot 11.
    top = do_stat(name, st.slots, CX_SCALAR, arglast);
    EXPECT_EQ(top, 11);
    EXPECT_EQ(value_stack->items[11], str_yes);
    str_set_text(name, "absent");
    // A missing file pushes nothing, so the top stays at 10.
    EXPECT_EQ(do_stat(name, st.slots, CX_LIST, arglast), 10);

    Stab* f = handle("CTL");
    ASSERT_TRUE(open(f, "seven"));
    Str* arg = str_from_num(0);
    // With 1 as the function the call returns the descriptor flags, which are never negative.
    EXPECT_GE(do_ctl(OP_FCNTL, f, 1, arg), 0); // F_GETFD: the descriptor flags
    // A handle without a stream fails with -1 and EBADF.
    EXPECT_EQ(do_ctl(OP_SYSIOCTL, handle("NOT_OPEN"), 1, arg), -1);
    EXPECT_EQ(errno, EBADF);
    Stab* d = handle("DIRH");
    // The directory name "." goes in slot 12; opendir leaves its true result at slot 11.
    int dir_args[8] = {10, 11, 12};
    stack_room(12);
    value_stack->items[12] = str_from_text(".", 0);
    EXPECT_EQ(do_dirop(OP_OPENDIR, d, CX_SCALAR, dir_args), 11);
    EXPECT_EQ(value_stack->items[11], str_yes);
    EXPECT_EQ(do_dirop(OP_TELLDIR, d, CX_SCALAR, arglast), 11);
    EXPECT_NE(value_stack->items[11], str_undef);
    EXPECT_EQ(do_dirop(OP_CLOSEDIR, d, CX_SCALAR, arglast), 11);
    // After closedir, readdir gives undef instead of a name.
    EXPECT_EQ(do_dirop(OP_READDIR, d, CX_SCALAR, arglast), 11);
    EXPECT_EQ(value_stack->items[11], str_undef);
    do_close(f, true);
    str_free(value_stack->items[12]);
    str_free(arg);
    str_free(name);
}

} // namespace
