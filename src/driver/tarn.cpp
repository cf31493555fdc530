// The interpreter's main routine: global state, command line, compilation, the run-time
// environment (special variables, standard handles, @ARGV, %ENV, $$) and the run.
#include "driver/tarn.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "data/array.h"
#include "data/hash.h"
#include "exec/magic.h"
#include "data/stab.h"
#include "data/str.h"
#include "driver/eval.h"
#include "driver/message.h"
#include "exec/eval.h"
#include "exec/op_match.h"
#include "exec/exec.h"
#include "base/frame.h"
#include "exec/save.h"
#include "front/lexer.h"
#include "front/parse.h"
#include "lib/io.h"
#include "lib/ops.h"
#include "platform/stream.h"
#include "tree/cmd.h"
#include "tree/define.h"

extern char** environ;

// The names whose scalars the special-variable module serves, in start-up order.
static const char* const magic_names[] = {
    "!", "#", "?",  "^", "~", "=", "-", "%", ".", "+",    "&",    "*",    "(",    ")",    "<",
    ">", ",", "\\", "/", "[", "|", "`", "'", ":", "\004", "\011", "\020", "\024", "\027", "\006",
};

// The symbol `name`, created only when the script may name symbols at run time.
static Stab* existing(const char* name) {
    // With all_symbols unset the lookup adds nothing, so a name the compiled script never created
    // gives null and its start-up setup is skipped.
    return stab_lookup(name, all_symbols ? STAB_ADD : 0);
}

static void make_multi(Stab* stab) {
    stab->flags |= SF_MULTI;
}

static void make_magic(Stab* stab) {
    // Flags the body so that readers such as start_value and variable_length go through the
    // scalar's link, then attaches that link back to the symbol itself.
    stab_body(stab)->body_flags |= SB_VMAGIC;
    str_attach_magic(stab_val(stab), stab, 0, nullptr, 0);
}

// The symbol is looked up in whatever package is current at the call, so debugger_symbols hangs
// "_DB" in main before it switches to DB.
static Hash* new_package(const char* name, const char* symbol) {
    Hash* table = hash_new(0);
    table->name = save_text(name);
    Stab* stab = stab_lookup(symbol, STAB_ADD_MULTI);
    stab_body(stab)->hash = table;
    return table;
}

// cur_package is set to main before the first lookup here, so INC and "_main" are created in main.
static void initial_state(int argc, char** argv, char** env) {
    make_version();
    orig_argc = argc;
    orig_argv = argv;
    orig_env = env;

    cur_cmd = &compiling_cmd;
    line_buffer = str_new(80);
    str_set_text(line_buffer, "");
    cpp_flags = str_new(0);
    str_set_text(cpp_flags, "");
    main_table = hash_new(0);
    main_table->name = save_text("main");
    cur_package = main_table;
    stab_body(stab_lookup("_main", STAB_ADD_MULTI))->hash = main_table;
    cur_package_name = str_from_text("main", 4);
    inc_symbol = stab_lookup("INC", STAB_ADD_MULTI);
    make_multi(inc_symbol);
    // Creates both the array and the hash of INC, so build_inc and later code find them in place.
    stab_array(inc_symbol);
    stab_hash(inc_symbol);
}

static void debugger_symbols() {
    debug_table = new_package("DB", "_DB");
    // Every lookup until the reset below lands in the DB package; cur_package goes back to main so
    // the rest of start-up works in main.
    cur_package = debug_table;
    db_args = stab_lookup("args", STAB_ADD_MULTI);
    stab_array(db_args)->flags &= static_cast<uint8_t>(~ARRAY_REAL);
    db_stab = stab_lookup("DB", STAB_ADD_MULTI);
    db_line = stab_lookup("dbline", STAB_ADD_MULTI);
    db_sub = stab_lookup("sub", STAB_ADD_MULTI);
    stab_hash(db_sub);
    db_single = stab_val(stab_lookup("single", STAB_ADD_MULTI));
    db_trace = stab_val(stab_lookup("trace", STAB_ADD_MULTI));
    db_signal = stab_val(stab_lookup("signal", STAB_ADD_MULTI));
    cur_package = main_table;
}

static Array* new_stack(bool real) {
    Array* a = array_new(nullptr);
    if (!real) a->flags &= static_cast<uint8_t>(~ARRAY_REAL);
    // Raising the fill to 63 and dropping it to -1 leaves the stack empty, with its item storage
    // already sized by the first call.
    array_set_fill(a, 63);
    array_set_fill(a, -1);
    return a;
}

static void compile_script() {
    error_count = 0;
    preamble_pending = 1;
    // Either a nonzero parse result or any counted error stops the run; under -c the message says
    // only that compilation failed.
    if (parse() != 0 || error_count != 0) {
        if (opt_c) fatal_error("%s had compilation errors.\n", script_file);
        fatal_error("Execution of %s aborted due to compilation errors.\n", script_file);
    }
}

static void magic_variables() {
    // %SIG is prepared and recorded in sig_symbol only when the script names it or all_symbols is
    // set.
    if (Stab* sig = existing("SIG")) {
        make_multi(sig);
        stab_hash(sig);
        sig_symbol = sig;
    }
    for (const char* name : magic_names)
        if (Stab* stab = existing(name)) make_magic(stab);
}

// A variable's scalar for a start value, or null when the script does not name it.
static Str* start_value(const char* name) {
    Stab* stab = existing(name);
    if (!stab) return nullptr;
    Str* value = stab_val(stab);
    if (stab_body(stab)->body_flags & SB_VMAGIC) magic_read(value->link);
    return value;
}

static void start_values() {
    // These lookups add nothing, so the flag is true only if the compiled script mentions at least
    // one of these three names.
    match_options.match_vars_used =
        stab_lookup("&", 0) || stab_lookup("`", 0) || stab_lookup("'", 0);
    if (Str* colon = start_value(":")) str_set_text(colon, " \n-");
    // File-age tests measure from the start time whether or not the script names $^T.
    base_time = static_cast<int32_t>(std::time(nullptr));
    if (Str* ff = start_value("\014")) {
        str_set_text(ff, "\f");
        form_feed = ff;
    }
    if (Str* subsep = start_value(";")) str_set_bytes(subsep, "\034", 1);
    // The text comes from revision_text while the number is parsed from version_string and marked
    // valid, so numeric use of the variable gets that number and not a parse of the text.
    if (Str* version = start_value("]")) {
        str_set_text(version, revision_text);
        version->num = str_atof(version_string);
        version->num_ok = 1;
    }
    // Unlike the variables above, this one is created with STAB_ADD whether or not the script
    // names it.
    str_set_text(stab_val(stab_lookup("\"", STAB_ADD)), " ");
}

static Stab* standard_handle(const char* name, const char* alias, std::FILE* in, std::FILE* out) {
    Stab* stab = stab_lookup(name, STAB_ADD_MULTI);
    make_multi(stab);
    // Both names share this one Handle, so an open or close through either name is seen by the
    // other; STDIN has no output stream.
    Handle* h = stab_handle_make(stab);
    h->in_fp = in;
    h->out_fp = out;
    h->kind = 0; // opened by the runtime: a reopen keeps the descriptor
    Stab* other = stab_lookup(alias, STAB_ADD_MULTI);
    make_multi(other);
    stab_body(other)->io = h;
    return stab;
}

static void standard_handles() {
    io_state.stdin_stab = standard_handle("STDIN", "stdin", stdin, nullptr);
    io_state.stdout_stab = standard_handle("STDOUT", "stdout", stdout, stdout);
    io_state.default_out = io_state.stdout_stab;
    standard_handle("STDERR", "stderr", stderr, stderr);
    io_state.cur_out = io_state.default_out;
    stat_name = str_new(0);
    str_set_text(stat_name, "");
}

static void record_separator() {
    rs = new_rs;
    rs_len = new_rs_len;
    rs_char = new_rs_char;
    // Paragraph mode is chosen exactly when the staged separator is two bytes long; $/ gets the
    // same bytes.
    rs_para = new_rs_len == 2;
    str_set_bytes(stab_val(stab_lookup("/", STAB_ADD)), new_rs, new_rs_len);
}

static void script_arguments(int argi, int argc, char** argv) {
    // The -s switches start just after the script name; the returned index is the first argument
    // that goes into @ARGV.
    argi = script_switches(argi + 1, argc, argv);
    if (Stab* zero = existing("0")) {
        str_set_text(stab_val(zero), script_file);
        make_magic(zero);
    }
    if (Stab* args = existing("ARGV")) {
        make_multi(args);
        Array* a = stab_array(args);
        array_clear(a);
        for (; argi < argc; ++argi)
            array_push(a, str_from_text(argv[argi], static_cast<int>(std::strlen(argv[argi]))));
        argv_symbol = args;
    }
}

static void environment(char** env) {
    Stab* envs = existing("ENV");
    if (!envs) return;
    make_multi(envs);
    Hash* h = stab_hash(envs);
    hash_clear(h);
    env_symbol = envs;
    // When the caller's env is not the process's own environ, the process environment is emptied
    // before %ENV is filled.
    if (env != environ) clearenv();
    for (char** e = env; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        // For "PATH=/bin" this gives name_len 4 and the value "/bin"; the magic and the hash key
        // both use those four bytes of the entry, and entries without '=' are skipped.
        int name_len = static_cast<int>(eq - *e);
        Str* value = str_from_text(eq + 1, static_cast<int>(std::strlen(eq + 1)));
        str_attach_magic(value, envs, 'E', *e, name_len);
        hash_store(h, *e, name_len, value, 0);
    }
}

void tarn_start(int argc, char** argv, char** env) {
    stack_floor_init();
    // The library's op families must be in the op table before anything is evaluated, since
    // evaluate's shape choice and run_frame read that table.
    lib_install_ops();
    // Standard output on a file or a pipe is written in large blocks; on a terminal it stays
    // line by line. Standard input keeps its size: what a command started later reads from
    // a shared input depends on how far we read ahead.
    stream_buffer(stdout);
    initial_state(argc, argv, env);

    int argi = parse_command_line(argc, argv);
    script_name = argi < argc ? argv[argi] : nullptr;
    argi = close_e_file(argi);
    build_inc();
    // These are the false and true values that a wantarray operand pushes.
    str_no = str_from_text("", 0);
    str_yes = str_from_text("1", 1);
    search_path();
    std::FILE* stream = open_script();
    compiling_cmd.file = stab_file(script_file);
    source_file = stream;

    // Under -x the input is skipped up to the #! line; the buffer is then emptied so the lexer
    // starts on a clean line.
    extract_script(line_buffer, stream);
    str_set_text(line_buffer, "");

    default_symbol = stab_lookup("_", STAB_ADD_MULTI);
    sub_name = str_from_text("main", 4);
    // Under -d the DB symbols exist before compiling, so the compiled code can refer to them.
    if (opt_d) debugger_symbols();

    lex_reset_positions();
    // Both stacks must exist before compiling; only the save stack keeps ARRAY_REAL.
    save_stack = new_stack(true);
    value_stack = new_stack(false);

    compile_script();

    loop_frames_init();
    // Package statements met during compilation may have moved cur_package, so it is reset before
    // the run-time lookups below.
    cur_package = main_table;
    opt_P = 0;
    remove_e_file();

    // These steps run after compiling so that existing() can tell which names the script actually
    // uses.
    magic_variables();
    start_values();
    standard_handles();
    record_separator();
    // Under -u the process aborts once compilation and this much setup are done, before @ARGV,
    // %ENV and $$ are set.
    if (opt_u) std::abort();
    script_arguments(argi, argc, argv);
    environment(env);
    // $$ is set to the process id only when the script names it.
    if (Stab* pid = existing("$")) str_set_num(stab_val(pid), static_cast<double>(getpid()));
    if (opt_w) {
        stab_typo_check('A', 'Z');
        stab_typo_check('a', 'z');
    }
}

void tarn_main(int argc, char** argv, char** env) {
    tarn_start(argc, argv, env);

    // A script-level goto comes back here and runs the main list again in label search.
    for (;;) {
        try {
            if (opt_c) {
                std::fprintf(stderr, "%s syntax OK\n", script_file);
                std::exit(0);
            }
            // Runs the main command list in scalar context; a normal finish leaves the loop.
            cmd_exec(main_root, CX_SCALAR, -1);
            break;
        } catch (const FrameResume& resume) {
            // Only a resume aimed at the top level is handled here; loop_top is cleared before the
            // main list runs again.
            if (resume.frame != RESUME_TOP)
                fatal_error("panic: no frame for resume %d", resume.frame);
            loop_top = -1;
        }
    }
    // A label still pending after the main list finishes was never found.
    if (exec_state.goto_label)
        fatal_error("Can't find label \"%s\"--aborting", exec_state.goto_label);
    // A file of the argument list that could not be read or edited is a failure.
    int status = argv_walk.failed ? 2 : 0;
    debugger_end(status);
    // The debugger is closed first, and io_exit then ends the process with status 2 or 0.
    io_exit(status, true);
}
