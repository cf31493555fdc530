// Command line and script source: switches, usage, the -e file, @INC, the -S search, opening
// the script (directly, from stdin or through sed and cpp), -x extraction, -s switches.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "data/array.h"
#include "data/stab.h"
#include "data/str.h"
#include "driver/message.h"
#include "driver/tarn.h"
#include "platform/directory.h"
#include "platform/process.h"

// The input record separator chosen by -0, with its length and its one-character form. -l copies
// it when no digits follow.
char* new_rs = const_cast<char*>("\n");
size_t new_rs_len = 1;
int16_t new_rs_char = '\n';

// Collects the -I switches to pass on to cpp under -P. open_script frees it.
Str* cpp_flags = nullptr;

// make_version writes the patch level over the "###".
char revision_text[] =
    "$RCSfile: tarn,v $$Revision: 4.0.1.8 $$Date: 1993/02/05 19:39:30 $\nPatch level: ###\n";
// Five characters and the terminating NUL.
char version_string[6];

// The version is three characters starting at the first '4' of revision_text, then PATCH_LEVEL as
// two digits with a leading zero: a level of 3 gives "03".
void make_version() {
    const char* four = std::strchr(revision_text, '4');
    std::snprintf(version_string, sizeof version_string, "%3.3s%2.2d", four, PATCH_LEVEL);
    char* hashes = std::strchr(revision_text, '#');
    // The write is bounded by the space left after the first '#', and it ends the text with "\n"
    // and a NUL.
    std::snprintf(hashes, sizeof revision_text - static_cast<std::size_t>(hashes - revision_text),
                  "%d\n", PATCH_LEVEL);
}
// Set by the -e file through close_e_file or by the command line. search_path makes it "-" when it
// is unset.
char* script_name = nullptr;

static const char usage_text_1[] =
    "\nUsage: %s [-acdnpsSvw] [-Dnumber] [-i[extension]] [-Idirectory]\n"
    "            [-e \"command\"] [-x[directory]] [filename] [arguments]\n";
static const char usage_text_2[] =
    "\n  -a  autosplit mode with -n or -p\n  -c  syntaxcheck only\n"
    "  -d  run scripts under debugger\n"
    "  -n  assume 'while (<>) { ...script... }' loop arround your script\n"
    "  -p  assume loop like -n but print line also like sed\n"
    "  -s  enable some switch parsing for switches after script name\n"
    "  -S  look for the script using PATH environment variable";
static const char usage_text_3[] =
    "\n  -v  print version number and patchlevel of tarn\n"
    "  -w  turn warnings on for compilation of your script\n\n"
    "  -Dnumber        set debugging flags\n"
    "  -i[extension]   edit <> files in place (make backup if extension supplied)\n"
    "  -Idirectory     specify include directory in conjunction with -P\n"
    "  -e command      one line of script, multiple -e options are allowed\n"
    "                  [filename] can be ommitted, when -e is used\n"
    "  -x[directory]   strip off text before #!tarn line and perhaps cd to directory\n";

// The program path of the usage text, kept by the main routine.
static const char* program_path = "tarn";

// The name drops everything up to the last '/', then the last '\\', then the last ':'. For example
// "C:\\bin\\tarn" prints as "tarn".
void print_usage(const char* path) {
    const char* name = path;
    if (const char* p = std::strrchr(name, '/')) name = p + 1;
    if (const char* p = std::strrchr(name, '\\')) name = p + 1;
    if (const char* p = std::strrchr(name, ':')) name = p + 1;
    std::printf(usage_text_1, name);
    std::fputs(usage_text_2, stdout);
    std::fputs(usage_text_3, stdout);
}

[[noreturn]] static void print_help() {
    print_usage(program_path);
    std::fflush(stdout);
    std::exit(0);
}

[[noreturn]] static void print_version() {
    std::printf("\nThis is tarn, version 4.0B.3\n\n%s\n", revision_text);
    std::fputs("Copyright (c) the tarn authors.\n\n"
               "Tarn may be copied only under the terms of the licence that comes with its\n"
               "sources.\n",
               stdout);
    print_usage(program_path);
    std::fflush(stdout);
    std::exit(0);
}

// Entries are appended, and open_along_inc searches @INC from the front, so earlier pushes win.
static void inc_push(const char* dir) {
    array_push(stab_array(inc_symbol), str_from_text(dir, static_cast<int>(std::strlen(dir))));
}

// Any character of separators splits the text, and runs of separators give no empty entries:
// "a::b;" pushes "a" and "b". Null text does nothing.
void add_inc_path_list(const char* text, const char* separators) {
    if (!text) return;
    while (*text) {
        while (*text && std::strchr(separators, *text))
            ++text;
        if (!*text) break;
        const char* end = text + std::strcspn(text, separators);
        std::string dir(text, static_cast<std::size_t>(end - text));
        inc_push(dir.c_str());
        text = end;
    }
}

static bool is_decimal(char c) {
    return c >= '0' && c <= '9';
}

// Returns a pointer past the switch, so bundled letters can follow, or null when the switch took
// the rest of its argument or hit whitespace. The command line and the #! line both use it.
char* parse_switch(char* s) {
    switch (*s) {
    case '0': {
        int len = 0;
        // len counts the leading '0' too. "-0" gives one NUL byte, "-00" gives the two-newline
        // separator, "-012" gives "\n", and "-0777" (511, above 255) gives an empty separator.
        uint32_t value = scan_octal(s, 4, &len);
        new_rs_char = static_cast<int16_t>(value);
        if (value > 255) {
            new_rs_len = 0;
            new_rs = save_text("");
        } else if (value == 0 && len >= 2) {
            new_rs_len = 2;
            new_rs = save_text("\n\n");
            new_rs_char = '\n';
        } else {
            // A single byte, also after an earlier -00 or -0777 (the length must match).
            char byte = static_cast<char>(value & 0xFF);
            new_rs = save_bytes(&byte, 1);
            new_rs_len = 1;
        }
        return s + len;
    }
    // -D only warns, then skips its digits.
    case 'D':
        warning("Recompile tarn with -DDEBUGGING to use -D switch\n");
        ++s;
        while (is_decimal(*s))
            ++s;
        return s;
    // Reached from the #! line. On the command line -I is handled by parse_command_line, which
    // also accepts a separate argument.
    case 'I':
        if (s[1]) {
            inc_push(s + 1);
            return nullptr;
        }
        fatal_error("No space allowed after -I");
    // Whitespace ends the group of switches in an argument or on a #! line.
    case ' ':
    case '\t':
    case '\n':
        return nullptr;
    case 'U':
        opt_U = 1;
        return s + 1;
    case 'a':
        opt_a = 1;
        return s + 1;
    case 'c':
        opt_c = 1;
        return s + 1;
    case 'd':
        opt_d = 1;
        return s + 1;
    // The extension runs up to the first ASCII whitespace and may be empty. Whatever follows it is
    // not parsed as switches.
    case 'i': {
        const char* end = s + 1;
        while (*end && !(static_cast<unsigned char>(*end) < 128 && std::isspace(*end)))
            ++end;
        std::free(opt_i);
        opt_i = save_bytes(s + 1, static_cast<int>(end - (s + 1)));
        return nullptr;
    }
    case 'l':
        opt_l = 1;
        if (is_decimal(s[1])) {
            int len = 0;
            // A leading '0' allows up to four digits, any other digit up to three. "-l012" makes
            // the output separator "\n" and returns past the digits.
            uint32_t value = scan_octal(s + 1, s[1] == '0' ? 4 : 3, &len);
            char byte = static_cast<char>(value & 0xFF);
            ors = save_bytes(&byte, 1);
            ors_len = 1;
            return s + 1 + len;
        }
        // Without digits -l copies the current input separator, so "-0 -l" and "-l -0" give
        // different results.
        ors = save_bytes(new_rs, new_rs_len);
        ors_len = new_rs_len;
        return s + 1;
    case 'n':
        opt_n = 1;
        return s + 1;
    case 'p':
        opt_p = 1;
        return s + 1;
    case 'u':
        opt_u = 1;
        return s + 1;
    case 'v':
        print_version();
    case 'w':
        opt_w = 1;
        return s + 1;
    // Unknown letters reach this point only from a #! line, since the command line filters them
    // first.
    default:
        fatal_error("Switch meaningless after -x: -%s", s);
    }
}

// The -e file: created at the first -e, one line per -e.
static void e_line(const char* line) {
    if (!e_file) {
        char path[4096];
        // Creation failure is fatal before anything has been written.
        int fd = temp_file_create("tn", path, sizeof path);
        if (fd < 0) fatal_error("Can't mktemp()");
        e_name = save_text(path);
        e_file = fdopen(fd, "w");
        if (!e_file) {
            // The descriptor is closed here because no FILE took it over.
            close(fd);
            fatal_error("Cannot open temporary file");
        }
    }
    // A trailing -e with no argument still adds an empty line.
    if (line) std::fputs(line, e_file);
    std::fputc('\n', e_file);
}

int parse_command_line(int argc, char** argv) {
    program_path = argv[0] ? argv[0] : "tarn";
    int i = 1;
    // Switches end at the first argument that does not start with '-' and at a lone "-", which is
    // left for the script name.
    while (i < argc && argv[i][0] == '-' && argv[i][1]) {
        char* s = argv[i] + 1;
        bool done = false;
        while (!done) {
            switch (*s) {
            case '0':
            case 'D':
            case 'U':
            case 'a':
            case 'c':
            case 'd':
            case 'i':
            case 'l':
            case 'n':
            case 'p':
            case 'u':
            case 'v':
            case 'w':
                s = parse_switch(s);
                if (!s) done = true;
                break;
            case 'e':
                // -e takes the next argument whole as one line of script. Letters after the 'e' in
                // the same argument are ignored.
                if (i + 1 < argc)
                    e_line(argv[++i]);
                else
                    e_line(nullptr);
                done = true;
                break;
            case 'I':
                // The switch is recorded for cpp as it was written: "-Ifoo" adds "-Ifoo ", and "-I
                // foo" adds "-I " and then "foo ".
                str_append_text(cpp_flags, "-");
                str_append_text(cpp_flags, s);
                str_append_text(cpp_flags, " ");
                if (s[1]) {
                    inc_push(s + 1);
                } else if (i + 1 < argc) {
                    ++i;
                    inc_push(argv[i]);
                    str_append_text(cpp_flags, argv[i]);
                    str_append_text(cpp_flags, " ");
                }
                done = true;
                break;
            case 'P':
                opt_P = 1;
                ++s;
                break;
            case 's':
                opt_s = 1;
                ++s;
                break;
            case 'S':
                opt_S = 1;
                ++s;
                break;
            case 'x':
                opt_x = 1;
                if (s[1]) extract_dir = save_text(s + 1);
                done = true;
                break;
            // Any other "--" argument ends the switches. The index returned points past it.
            case '-':
                if (std::strcmp(s, "-help") == 0) print_help();
                if (std::strcmp(s, "-version") == 0) print_version();
                return i + 1;
            case 'h':
                print_help();
            // Reached when every bundled letter of the argument has been read.
            case '\0':
                done = true;
                break;
            default:
                fatal_error("Unrecognized switch: -%s", s);
            }
        }
        ++i;
    }
    return i;
}

int close_e_file(int argi) {
    if (!e_file) return argi;
    // Any flush, stream or close error is reported with the current errno.
    bool bad = std::fflush(e_file) != 0 || std::ferror(e_file);
    if (std::fclose(e_file) != 0) bad = true;
    e_file = nullptr;
    if (bad) fatal_error("Can't write to temp file for -e: %s", std::strerror(errno));
    script_name = e_name;
    return argi - 1;
}

void build_inc() {
    // Entries from TARNLIB are split at ';' or ':' and come first, then the library directory,
    // then ".".
    add_inc_path_list(std::getenv("TARNLIB"), ";:");
    inc_push(library_dir());
    inc_push(".");
}

void search_path() {
    // With no script named, "-" stands for standard input.
    if (!script_name) script_name = const_cast<char*>("-");
    const char* path = std::getenv("PATH");
    // The search runs only under -S, for a name without '/', and when PATH is set.
    if (!opt_S || std::strchr(script_name, '/') || !path) return;
    // "." is always searched last. With PATH "/bin:/usr/bin" the candidates are "/bin/x",
    // "/usr/bin/x" and "./x", and an empty piece tries the bare name.
    std::string pieces = std::string(path) + ":.";
    std::string first_rejected;
    std::string candidate;
    bool found = false;
    std::size_t pos = 0;
    while (pos <= pieces.size()) {
        std::size_t end = pieces.find(':', pos);
        if (end == std::string::npos) end = pieces.size();
        candidate.assign(pieces, pos, end - pos);
        pos = end + 1;
        if (!candidate.empty() && candidate.back() != '/') candidate += '/';
        candidate += script_name;
        struct stat st;
        if (stat(candidate.c_str(), &st) < 0) continue;
        // A regular file with both mode bits tested set is accepted. The first file that exists
        // but fails this test is named in the error.
        if (S_ISREG(st.st_mode) && (st.st_mode & 0x100) && (st.st_mode & 0x40)) {
            found = true;
            break;
        }
        if (first_rejected.empty()) first_rejected = candidate;
    }
    if (!found)
        fatal_error("Can't execute %s",
                    first_rejected.empty() ? script_name : first_rejected.c_str());
    script_name = save_text(candidate.c_str());
}

// sed prints unchanged the lines not starting with '#' and the cpp directive lines, empties every
// other '#' line, then pipes into cpp with -C. The slots are an extra sed script, the file, the
// cpp command, its flags and a trailing piece.
static const char sed_cpp_format[] =
    "sed %s -e \"/^[^#]/b\"  -e \"/^#[      ]*include[      ]/b\"  "
    "-e \"/^#[      ]*define[       ]/b\"  -e \"/^#[      ]*if[   ]/b\"  "
    "-e \"/^#[      ]*ifdef[        ]/b\"  -e \"/^#[      ]*ifndef[       ]/b\"  "
    "-e \"/^#[      ]*else/b\"  -e \"/^#[      ]*elif[         ]/b\"  "
    "-e \"/^#[      ]*undef[        ]/b\"  -e \"/^#[      ]*endif/b\"  "
    "-e \"s/^#.*//\"  %s | %s -C %s %s";

std::string preprocessor_command(const char* name) {
    str_append_text(cpp_flags, "-I");
    str_append_text(cpp_flags, library_dir());
    // A hosted cpp pre-includes the C library's predefines, comments and all (-C keeps
    // them): they are no script text.
    const char* args[5] = {opt_x ? "-e \"1,/^#/d\n\"" : "", name, "cpp -ffreestanding ",
                           str_get(cpp_flags), ""};
    // The first call only measures. The second writes into a string of exactly that size, and the
    // extra byte lets the NUL land in the string's own terminator.
    int n = std::snprintf(nullptr, 0, sed_cpp_format, args[0], args[1], args[2], args[3], args[4]);
    std::string command(static_cast<std::size_t>(n), '\0');
    std::snprintf(command.data(), command.size() + 1, sed_cpp_format, args[0], args[1], args[2],
                  args[3], args[4]);
    return command;
}

std::FILE* open_script() {
    script_file = save_text(script_name);
    // "-" becomes the empty name, which means standard input, or sed reading its standard input
    // under -P.
    const char* name = std::strcmp(script_file, "-") == 0 ? "" : script_file;
    std::FILE* stream = nullptr;
    if (opt_P) {
        std::string command = preprocessor_command(name);
        // The sed stage already does the -x extraction, so extract_script has nothing left to do.
        opt_x = 0;
        stream = pipe_open(command.c_str(), "r");
    } else if (!*name) {
        stream = stdin;
    } else {
        stream = std::fopen(name, "r");
        // A directory opens for reading here but holds no script.
        struct stat st;
        if (stream && fstat(fileno(stream), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::fclose(stream);
            stream = nullptr;
            errno = EISDIR;
        }
    }
    if (!stream)
        fatal_error("Can't open tarn script \"%s\": %s\n", script_file, std::strerror(errno));
    // The cpp flags are used up once the script is open.
    str_free(cpp_flags);
    cpp_flags = nullptr;
    return stream;
}

void extract_script(Str* line, std::FILE* stream) {
    while (opt_x) {
        // Lines are skipped until a "#!" line that mentions "tarn". Reaching end of input first is
        // fatal.
        if (!str_read_line(line, stream, 0)) fatal_error("No Tarn script found in input\n");
        char* text = line->ptr;
        if (line->len < 2 || text[0] != '#' || text[1] != '!' || !find_text(text, "tarn")) continue;
        // The newline pushed back means the next read from the stream yields an empty line.
        std::ungetc('\n', stream);
        opt_x = 0;
        if (const char* at = find_text(text, "tarn -")) {
            // s points just past the '-' of "tarn -". parse_switch then runs until it returns null
            // at the whitespace or newline that ends the group.
            char* s = text + (at - text) + 6;
            while (s)
                s = parse_switch(s);
        }
        // The directory change happens only once the script has been found.
        if (extract_dir && chdir(extract_dir) < 0) fatal_error("Can't chdir to %s", extract_dir);
    }
}

// Under -s, "-name" sets $name to 1 and "-name=value" sets it to "value". A "--" argument ends the
// scan and is skipped. The index returned is that of the first argument left for the script.
int script_switches(int argi, int argc, char** argv) {
    for (; opt_s && argi < argc && argv[argi][0] == '-'; ++argi) {
        char* arg = argv[argi];
        if (arg[1] == '-') return argi + 1;
        if (char* eq = std::strchr(arg, '=')) {
            std::string name(arg + 1, static_cast<std::size_t>(eq - (arg + 1)));
            str_set_text(stab_val(stab_lookup(name.c_str(), STAB_ADD)), eq + 1);
        } else {
            str_set_num(stab_val(stab_lookup(arg + 1, STAB_ADD)), 1);
        }
    }
    return argi;
}

int prescan_b_switches(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // Any argument starting "-b" or "-B" is removed whole. -B also sets env_writeback.
        if (argv[i][0] != '-' || (argv[i][1] != 'b' && argv[i][1] != 'B')) continue;
        if (argv[i][1] == 'B') env_writeback = 1;
        // The shift includes argv[argc], so the list stays null-terminated after each removal.
        for (int j = i; j < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
    }
    return argc;
}
