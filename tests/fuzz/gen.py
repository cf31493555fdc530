"""Random tarn programs: mostly valid, touching every statement form and operator.

Every file the programs name is a relative name inside the directory they run in; they never
start commands, open pipes or leave that directory.
"""
import random
import re

SCALARS = ["$a", "$b", "$c", "$x", "$y", "$s", "$n", "$_", "$i"]
ARRAYS = ["@a", "@b", "@l", "@_", "@F"]
HASHES = ["%h", "%g", "%ENV"]
FILES = ["f1.txt", "f2.txt", "d1/f3", "out.dat"]
HANDLES = ["F", "G", "OUT", "IN"]
SUBS = ["f", "g", "rec", "cmpf"]
SPECIALS = ["$/", "$\\", "$,", "$\"", "$;", "$*", "$=", "$-", "$%", "$~", "$^", "$|",
            "$[", "$.", "$@", "$!", "$0", "$&", "$`", "$'", "$+", "$1", "$2", "$9", "$^L",
            "$#", "$^T", "$^W", "$:", "$?", "$ARGV"]
NUMBERS = ["0", "1", "2", "3", "-1", "7", "10", "255", "256", "32767", "32768", "65535",
           "65536", "2147483647", "2147483648", "-2147483649", "4294967296", "1e10", "1e308",
           "-1e308", "0.5", "3.14159", "1_000", "0x1F", "0777", "077", "1e-320", ".5", "9" * 25]
WORDS = ["", "a", "abc", "foo bar", "x:y:z", "  lead", "tail\\n", "A1b2", "\\t\\001",
         "%s%d", "@<<", "...", "a,b,,c", "\\x41\\x00z", "1 2 3", "0", "00", "0.0", "e5",
         "\\\\", "\\$x", "\\@a", "~~", "=~"]
BINOPS = ["+", "-", "*", "/", "%", "**", ".", "x", "==", "!=", "<", ">", "<=", ">=",
          "<=>", "eq", "ne", "lt", "gt", "le", "ge", "cmp", "&", "|", "^", "<<", ">>",
          "&&", "||", "..", "..."]
ASSIGNOPS = ["=", "+=", "-=", "*=", "/=", "%=", "**=", ".=", "x=", "&=", "|=", "^=",
             "<<=", ">>="]
FILETESTS = ["-e", "-f", "-d", "-s", "-z", "-r", "-w", "-x", "-l", "-M", "-A", "-T", "-B"]
# name: (minimum, maximum) operand counts for simple builtins taking scalar operands
SCALAR_FUNCS = {
    "length": (0, 1), "int": (0, 1), "hex": (0, 1), "oct": (0, 1), "ord": (0, 1),
    "sqrt": (1, 1), "sin": (0, 1), "cos": (0, 1), "exp": (0, 1), "log": (1, 1),
    "defined": (1, 1), "index": (2, 3), "rindex": (2, 3), "substr": (2, 3), "crypt": (2, 2),
    "rand": (0, 1), "srand": (0, 1), "chop": (0, 1), "study": (0, 1), "localtime": (0, 1),
    "gmtime": (0, 1), "time": (0, 0), "times": (0, 0), "vec": (3, 3), "atan2": (2, 2),
    "undef": (0, 1), "scalar": (1, 1), "wantarray": (0, 0), "caller": (0, 1),
    "getppid": (0, 0), "getpgrp": (0, 1), "umask": (0, 0), "sprintf": (1, 4),
    "join": (1, 4), "reverse": (0, 3), "pack": (1, 4), "uc": (1, 1),
}
PICTURE_FIELDS = ["@<<<", "@>>>>", "@|||", "@##.##", "@###", "^<<<<", "^>>>", "^|||", "@*",
                  "@", "@<", "^*", "@#.#"]
PACK_LETTERS = "AaCcSsNnLlIiVvuxXfdpPh@H"
SPRINTF_CONV = ["%s", "%d", "%5s", "%-5s", "%05.2f", "%e", "%g", "%x", "%X", "%o", "%c",
                "%%", "%u", "%ld", "%D", "%10.3s", "%*d", "%.0f", "%#x", "%+d", "% d",
                "%s%s%s", "%.100f", "%300d", "%n", "%b", "%lld", "%hd", "%-*s"]
RX_ATOMS = ["a", "b", "ab", ".", "\\w", "\\W", "\\s", "\\S", "\\d", "\\D", "\\b", "\\B",
            "[a-z]", "[^a-c]", "[]a]", "[\\d\\s]", "[-x]", "[a-]", "\\n", "\\t", "\\.",
            "\\1", "\\2", "x", "\\000", "\\377", "[\\w.]", "\\$", "$x", "@a", "\\x41"]
RX_BAD_ATOMS = ["[z-a]", "\\", "(", ")", "[", "{", "*", "a**"]
RX_QUANT = ["", "", "", "", "", "*", "+", "?", "{2}", "{1,3}", "{0,}", "{,2}", "{1,32767}"]
RX_BAD_QUANT = ["{3,1}", "{70000}", "*?", "{2,40000}", "{1,2}{3}"]


class Gen:
    def __init__(self, rng):
        self.r = rng
        self.depth = 0
        self.heredocs = {}   # here-document bodies by tag, waiting for the end of their line

    def pick(self, seq):
        return self.r.choice(seq)

    def chance(self, p):
        return self.r.random() < p

    # ---- terms -------------------------------------------------------------------------
    def number(self):
        return self.pick(NUMBERS) if self.chance(0.6) else str(self.r.randint(-5, 20))

    def sq(self, text):
        return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"

    def string(self):
        k = self.r.randint(0, 9)
        w = self.pick(WORDS)
        if k < 3:
            return '"' + w + self.interp() + '"'
        if k < 5:
            return "'" + w.replace("'", "") + "'"
        if k == 5:
            d = self.pick(["()", "{}", "[]", "//", "||", "##", "<>"])
            return "q" + self.pick(["", "q"]) + d[0] + w.replace(d[0], "").replace(d[1], "") + d[1]
        if k == 6:
            return '"' + "x" * self.pick([1, 2, 100, 300, 5000 if self.chance(0.2) else 3]) + '"'
        if k == 7:
            return self.heredoc()
        return '"' + w + '"'

    def interp(self):
        if not self.chance(0.6):
            return ""
        return self.pick([" $a", "$b[1]", " @a ", "$h{'k'}", "${x}y", "@a[0,1]", "$h{$a}",
                          "$x[$#a]", " $1", "$&", "@{b}", "$a$b", "\\$", "\\u$s", "\\L$s\\E",
                          "@h{'a','b'}", "${y}[0]", "$a{", "@", "$", "$;", "$-[0]"])

    def heredoc(self):
        # The body is placed after the line that holds the marker when the statement is
        # finished (flush_line), so alternatives built but not chosen leave nothing behind.
        tag = "H%d" % len(self.heredocs)
        quote = self.pick(["", '"', "'"])
        body = "\n".join(self.pick(["line $a", "@a here", "plain", "", "\\t tab ${b}",
                                    "$h{k} end", tag + "X", " " + tag])
                          for _ in range(self.r.randint(0, 3)))
        self.heredocs[tag] = (body + "\n" if body else "") + tag
        return "<<" + quote + tag + quote

    def scalar(self):
        k = self.r.randint(0, 10)
        if k < 5:
            return self.pick(SCALARS)
        if k < 7:
            return self.pick(["$a", "$b", "$l", "$_"]) + "[" + self.index() + "]"
        if k < 9:
            return self.pick(["$h", "$g", "$ENV"]) + "{" + self.key() + "}"
        if k == 9:
            return self.pick(SPECIALS)
        return "$#" + self.pick(["a", "b", "l", "_"])

    def index(self):
        return self.pick(["0", "1", "2", "-1", "$i", "$#a", "$n", "-3", "100", "$i+1"])

    def key(self):
        return self.pick(["'k'", "k", "$a", "1", "'a','b'", "\"$x\"", "$_", "''"])

    def array(self):
        k = self.r.randint(0, 5)
        if k < 3:
            return self.pick(ARRAYS)
        if k == 3:
            return self.pick(["@a", "@b"]) + "[" + self.index() + "," + self.index() + "]"
        if k == 4:
            return "@h{" + self.key() + "}"
        return "@" + self.pick(["a", "b"]) + "[0.." + self.index() + "]"

    def lvalue(self):
        k = self.r.randint(0, 12)
        if k < 7:
            return self.scalar()
        if k == 7:
            return "substr(" + self.pick(SCALARS[:6]) + ", " + self.small() + ", " + self.small() + ")"
        if k == 8:
            return "vec(" + self.pick(SCALARS[:6]) + ", " + self.small() + ", " + self.pick(["1", "2", "4", "8", "16", "32", "3"]) + ")"
        if k == 9:
            return "(" + ", ".join(self.lvalue_simple() for _ in range(self.r.randint(1, 3))) + ")"
        if k == 10:
            return "local(" + ", ".join(self.lvalue_simple() for _ in range(self.r.randint(1, 3))) + ")"
        if k == 11:
            return self.array()
        return self.pick(HASHES[:2])

    def lvalue_simple(self):
        return self.pick([self.scalar(), self.pick(ARRAYS[:3]), self.pick(HASHES[:2]),
                          "substr($s, 1, 1)", "vec($v, 0, 8)"])

    def small(self):
        return self.pick(["0", "1", "2", "-1", "3", "$n", "$i", "100", "-100"])

    def pattern(self):
        parts = []
        for _ in range(self.r.randint(1, 5)):
            a = self.pick(RX_BAD_ATOMS if self.chance(0.02) else RX_ATOMS)
            if self.chance(0.2):
                a = "(" + "|".join(self.pick(RX_ATOMS) for _ in range(self.r.randint(1, 3))) + ")"
            q = self.pick(RX_BAD_QUANT if self.chance(0.02) else RX_QUANT)
            parts.append(a + ("" if a in ("\\b", "\\B") and not self.chance(0.05) else q))
        text = "".join(parts)
        if self.chance(0.15):
            text = "^" + text
        if self.chance(0.15):
            text += "$"
        return text

    def match(self):
        pat = self.pattern()
        k = self.r.randint(0, 8)
        flags = "".join(self.pick(["", "i", "g", "o"]) for _ in range(2))
        if k < 3:
            return "/" + pat.replace("/", "\\/") + "/" + flags
        if k == 3:
            return "m!" + pat.replace("!", "") + "!" + flags
        if k == 4:
            return "?" + pat.replace("?", "") + "?"
        if k < 7:
            repl = self.pick(["x", "$1", "$&", "\\u$1", "@a", "$a", "[$2]", "", "\\n",
                              "${1}z", "$b[0]"])
            if self.chance(0.2):
                return "s/" + pat.replace("/", "\\/") + "/" + self.expr().replace("/", "") + "/e" + flags.replace("o", "")
            if self.chance(0.2):
                return "s{" + pat.replace("}", "") + "}{" + repl + "}" + flags
            return "s/" + pat.replace("/", "\\/") + "/" + repl + "/" + flags
        return self.pick(["tr", "y"]) + "/" + self.pick(["a-z", "a-c", "\\0-\\377", "abc", "", "a-", "\\n"]) + "/" + \
            self.pick(["A-Z", "x", "", "a-a", "\\n", "b-z"]) + "/" + self.pick(["", "c", "d", "s", "cd", "ds"])

    def call(self):
        return "&" + self.pick(SUBS) + ("(" + self.list_(3) + ")" if self.chance(0.8) else "")

    def sprintf_template(self):
        return '"' + "".join(self.pick(SPRINTF_CONV + ["x", " ", "-"]) for _ in range(self.r.randint(1, 4))) + '"'

    def pack_template(self):
        t = ""
        for _ in range(self.r.randint(1, 5)):
            t += self.pick(PACK_LETTERS) + self.pick(["", "", "2", "*", "10", "0", "300"])
        return '"' + t + '"'

    def func(self):
        k = self.r.randint(0, 28)
        e = self.expr
        if k == 0:
            return "sprintf(" + self.sprintf_template() + ", " + self.list_(4) + ")"
        if k == 1:
            return "pack(" + self.pack_template() + ", " + self.list_(4) + ")"
        if k == 2:
            return "unpack(" + self.pack_template() + ", " + e() + ")"
        if k == 3:
            return "join(" + e() + ", " + self.list_(4) + ")"
        if k == 4:
            return "split(" + self.pick(["/,/", "/ /", "' '", "//", "/(,)/", "/\\s*/", "/x/i", "$a", "/^/"]) + \
                ((", " + e()) if self.chance(0.7) else "") + ((", " + self.small()) if self.chance(0.3) else "") + ")"
        if k == 5:
            return "sort " + self.pick(["", "{ $a <=> $b } ", "{ $b cmp $a } ", "cmpf ",
                                        "{ &cmpf; } ", "{ $x++; $a - $b } ", "{ return 0; } ",
                                        "{ @a = (); $a cmp $b } "]) + self.arrayish()
        if k == 6:
            return "grep(" + self.pick([self.match(), e()]) + ", " + self.arrayish() + ")"
        if k == 7:
            return "reverse(" + self.list_(3) + ")"
        if k == 8:
            return self.pick(["keys", "values", "each"]) + "(" + self.pick(HASHES) + ")"
        if k == 9:
            return "delete $" + self.pick(["h", "g"]) + "{" + self.key() + "}"
        if k == 10:
            return self.pick(["push", "unshift"]) + "(" + self.pick(ARRAYS[:4]) + ", " + self.list_(3) + ")"
        if k == 11:
            return self.pick(["pop", "shift"]) + "(" + self.pick(ARRAYS[:4]) + ")"
        if k == 12:
            return "splice(" + self.pick(ARRAYS[:3]) + ", " + self.small() + \
                (", " + self.small() if self.chance(0.7) else "") + \
                (", " + self.list_(2) if self.chance(0.5) else "") + ")"
        if k == 13:
            return "eval " + self.eval_text()
        if k == 14:
            return "eval { " + self.block_body() + " }"
        if k == 15:
            return "do { " + self.block_body() + " }"
        if k == 16:
            return self.call()
        if k == 17:
            return self.pick(FILETESTS) + " " + self.pick(['"' + f + '"' for f in FILES] + ["$a", "_", "F"])
        if k == 18:
            return self.pick(["stat", "lstat"]) + "(" + self.pick(['"f1.txt"', '"."', "F", "$x"]) + ")"
        if k == 19:
            return "<" + self.pick(["F", "IN", "STDIN", "G"]) + ">"
        if k == 20:
            return self.pick(["eof", "eof()", "eof(F)", "tell(F)", "getc(F)", "fileno(F)", "tell"])
        if k == 21:
            return "wantarray ? " + e() + " : " + e()
        if k == 22:
            return "(" + self.list_(4) + ")[" + self.index() + "]"
        if k == 23:
            return "local(" + self.lvalue_simple() + ")" + (" = " + e() if self.chance(0.6) else "")
        if k == 24:
            return "reset " + self.pick(["", "'a'", "'a-z'", "'X'"])
        if k == 25:
            return "read(F, $buf, " + self.small() + (", " + self.small() if self.chance(0.4) else "") + ")"
        if k == 26:
            return "index(" + e() + ", " + e() + ")"
        if k == 27:
            return "(" + self.pick(ARRAYS) + " = " + self.list_(4) + ")"
        name = self.pick(list(SCALAR_FUNCS))
        lo, hi = SCALAR_FUNCS[name]
        if name == "uc":
            return "\"\\U\" . " + e()
        if name == "undef" and self.chance(0.7):
            return "undef " + self.lvalue_simple()
        if name == "sprintf":
            return "sprintf(" + self.sprintf_template() + ", " + self.list_(3) + ")"
        if name == "pack":
            return "pack(" + self.pack_template() + ", " + self.list_(3) + ")"
        if name in ("chop", "study") and self.chance(0.5):
            return name + "(" + self.lvalue_simple() + ")"
        n = self.r.randint(lo, hi)
        args = ", ".join(e() for _ in range(n))
        if n == 1 and self.chance(0.3):
            return name + " " + args
        return name + "(" + args + ")"

    def arrayish(self):
        return self.pick([self.array(), "(" + self.list_(5) + ")", "(1..10)", "(" + self.small() + ".." + self.small() + ")",
                          "keys(%h)", "split(//, $s)", "&f(1)", "@a, @b"])

    def list_(self, most):
        return ", ".join(self.expr() for _ in range(self.r.randint(0, most))) or "()"

    def term(self):
        if self.depth > 4:
            return self.pick([self.number(), self.scalar(), '"s"', "$a"])
        k = self.r.randint(0, 20)
        if k < 3:
            return self.number()
        if k < 6:
            return self.string()
        if k < 9:
            return self.scalar()
        if k < 13:
            return self.func()
        if k == 13:
            return "(" + self.expr() + ")"
        if k == 14:
            return self.pick(["!", "-", "~", "++", "--", "\\"]) + self.pick(["$a", "$x", "$h{k}", "$a[1]", "(" + self.expr() + ")"])[:80]
        if k == 15:
            return self.lvalue_simple() + self.pick(["++", "--"])
        if k == 16:
            return self.pick(["$s", "$_", "$x", "$a[0]"]) + " " + self.pick(["=~", "!~"]) + " " + self.match()
        if k == 17:
            return self.match()
        if k == 18:
            return self.array()
        if k == 19:
            return self.pick(["$a[$#a]", "$#{a}", "@a + 0", "scalar(@a)", "defined(@a)",
                              "defined(&f)", "defined $h{k}", "&f", "do f(1)", "$x{1,2}",
                              "$a ? $b : $c", "'abc' x -1", "__FILE__", "__LINE__"])
        return self.string()

    def expr(self):
        self.depth += 1
        try:
            k = self.r.randint(0, 9)
            if k < 4 or self.depth > 4:
                return self.term()
            if k < 7:
                return self.term() + " " + self.pick(BINOPS) + " " + self.term()
            if k == 7:
                return self.lvalue() + " " + self.pick(ASSIGNOPS) + " " + self.term()
            if k == 8:
                return self.term() + " ? " + self.term() + " : " + self.term()
            return self.term() + " " + self.pick(BINOPS) + " " + self.expr()
        finally:
            self.depth -= 1

    def eval_text(self):
        inner = Gen(self.r)
        inner.depth = self.depth + 1
        body = inner.block_body() if self.chance(0.85) else self.pick(["{", "sub", "1 +", "}", "s/(/", "'", "$a[", "format STDOUT =\n@<<\n"])
        body = inner.flush_line(body)
        if self.chance(0.3):
            return '"' + body.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$").replace("@", "\\@") + '"'
        return self.sq(body)

    # ---- statements --------------------------------------------------------------------
    def block_body(self):
        self.depth += 1
        try:
            return " ".join(self.simple_statement() + ";" for _ in range(self.r.randint(0, 3)))
        finally:
            self.depth -= 1

    def simple_statement(self):
        k = self.r.randint(0, 14)
        if k < 6:
            s = self.expr()
        elif k == 6:
            s = "print " + self.pick(["", "STDOUT ", "STDERR ", "OUT ", "F "]) + self.list_(3)
        elif k == 7:
            s = "printf " + self.pick(["", "STDOUT ", "OUT "]) + self.sprintf_template() + ", " + self.list_(3)
        elif k == 8:
            s = self.lvalue() + " = " + self.expr()
        elif k == 9:
            s = self.pick(["next", "last", "redo", "return " + self.term(), "die " + self.term(),
                           "warn " + self.term(), "next L1", "last L1", "return", "die",
                           "goto L1", "exit 0" if self.chance(0.05) else "1"])
        elif k == 10:
            s = self.pick(ARRAYS[:3]) + " = " + self.pick(["sort", "reverse", "grep(/a/,", "split(/,/,"]) + " " + self.arrayish() + (")" if "(/" in "" else "")
            if "grep(/a/," in s or "split(/,/," in s:
                s += ")"
        elif k == 11:
            s = self.pick(HASHES[:2]) + " = " + "(" + self.list_(6) + ")"
        elif k == 12:
            s = self.io_statement()
        elif k == 13:
            s = "write" + self.pick(["", "(OUT)", "(STDOUT)"])
        else:
            s = self.pick(["$~ = 'FMT'", "$^ = 'TOP'", "$= = " + self.number(), "$- = 0",
                           "$/ = " + self.pick(['""', '"\\n"', "undef", '"x"', '"ab"']),
                           "$, = '-'", "$\\ = \"\\n\"", "$[ = " + self.small(), "$* = 1",
                           "$| = 1", "$\" = ':'", "$; = '|'", "select(OUT)", "select(STDOUT)",
                           "$0 = 'x'", "$^L = ''", "$: = ' '", "$% = " + self.small()])
        if self.depth <= 2 and self.chance(0.15):
            if self.chance(0.7):
                s += " " + self.pick(["if", "unless"]) + " " + self.cond()
            else:
                s += " " + self.pick(["while $j++ < 3", "until $j++ > 2", "while --$m > -2"])
        return s

    def cond(self):
        return self.pick([self.expr(), "$i++ < 3", "$s =~ " + self.match(), "defined($x)",
                          "!$h{k}++", "$x eq 1", "@a", "--$n > 0", "<F>", "$_ = <IN>"])

    def io_statement(self):
        f = self.pick(FILES)
        h = self.pick(HANDLES)
        return self.pick([
            "open(" + h + ", " + self.pick(['"', '">', '">>', '"<', '"+<', '"+>']).replace('"', '"') + f + '")',
            "open(" + h + ", '" + f + "') || ($err = $!)",
            "close(" + h + ")", "close " + h,
            "print " + h + " " + self.list_(2),
            "seek(" + h + ", " + self.small() + ", " + self.pick(["0", "1", "2"]) + ")",
            "binmode(" + h + ")", "eof(" + h + ")",
            "@lines = <" + h + ">", "$line = <" + h + ">",
            "mkdir('d1', 0755)", "rmdir('d1')", "unlink('" + f + "')",
            "rename('f1.txt', 'f2.txt')", "truncate('" + f + "', " + self.small() + ")",
            "opendir(D, '.'); @ents = readdir(D); closedir(D)", "chmod(0644, '" + f + "')",
            "utime(1, 2, '" + f + "')", "select(" + h + "); $| = 1; select(STDOUT)",
            "syswrite(" + h + ", $s, " + self.small() + ")", "sysread(" + h + ", $buf, 10)",
            "@g = <*.txt>", "symlink('f1.txt', 'l1')", "link('f1.txt', 'l2')",
            "readlink('l1')", "dbmopen(%d, 'db1', 0644); $d{'a'} = 1; dbmclose(%d)",
            "flock(" + h + ", 2)",
        ])

    def compound(self):
        k = self.r.randint(0, 12)
        b = self.block
        if k == 0:
            s = "if (" + self.cond() + ") " + b()
            for _ in range(self.r.randint(0, 2)):
                s += " elsif (" + self.cond() + ") " + b()
            if self.chance(0.5):
                s += " else " + b()
            return s
        if k == 1:
            return "unless (" + self.cond() + ") " + b() + (" else " + b() if self.chance(0.4) else "")
        if k == 2:
            return self.label() + "while (" + self.pick(["$i++ < 3", "$n-- > 0", "<F>", "($k, $v) = each %h", "$s =~ /./g", "@a && $i++ < 5"]) + ") " + b() + (" continue " + b() if self.chance(0.3) else "")
        if k == 3:
            return self.label() + "until (" + self.pick(["$i++ > 3", "!@a", "$n++ >= 2"]) + ") " + b()
        if k == 4:
            return self.label() + "for ($i = 0; $i < " + self.pick(["3", "$n", "@a", "5"]) + "; $i++) " + b()
        if k == 5:
            return self.label() + self.pick(["foreach", "for"]) + " " + self.pick(["$e ", "$_ ", "$a[0] ", "", "$x "]) + self.arrayish_paren() + " " + b()
        if k == 6:
            return self.label() + b()
        if k == 7:
            return "sub " + self.pick(SUBS) + " " + self.sub_body()
        if k == 8:
            return self.format_decl()
        if k == 9:
            return "package " + self.pick(["P", "Q", "main"]) + "; " + self.simple_statement() + "; package main;"
        if k == 10:
            return "if " + b() + " " + b()
        if k == 11:
            return "do " + b() + " " + self.pick(["while", "until"]) + " " + self.pick(["$i++ < 2", "$n++ > 1"]) + ";"
        return "while (" + self.pick(["$i++ < 3", "0"]) + ") { }"

    def arrayish_paren(self):
        a = self.arrayish()
        return a if a.startswith("(") else "(" + a + ")"

    def label(self):
        return "L1: " if self.chance(0.3) else ""

    def block(self):
        self.depth += 1
        try:
            return "{ " + " ".join(self.statement() for _ in range(self.r.randint(0, 3))) + " }"
        finally:
            self.depth -= 1

    def sub_body(self):
        return "{ " + self.pick(["local($p, $q) = @_; ", "local($d) = @_; return 'q' if $d <= 0; @r = &rec($d - 1); ", "", "$_[0] = 1; ", "shift; ", "local(@x) = reverse @_; ", "return $a <=> $b; "]) + \
            " ".join(self.statement() for _ in range(self.r.randint(0, 3))) + " " + self.pick(["@_", "$_[0]", "wantarray", "1", "return (1, 2);", ""]) + " }"

    def format_decl(self):
        name = self.pick(["STDOUT", "FMT", "TOP", "OUT", "STDOUT_TOP", ""])
        lines = []
        for _ in range(self.r.randint(0, 4)):
            pic = " ".join(self.pick(PICTURE_FIELDS + ["text", "~", "~~", "|"]) for _ in range(self.r.randint(0, 4)))
            lines.append(pic)
            if "@" in pic or "^" in pic:
                n = pic.count("@") + pic.count("^")
                if self.chance(0.1):
                    lines.append("")
                else:
                    lines.append(", ".join(self.pick(["$a", "$s", "$x", "@a", "$h{k}", "$n", "'lit'", "3.5", "$b[1]", "&f"]) for _ in range(n)))
        return "format " + name + " =\n" + "\n".join(lines) + "\n.\n"

    def statement(self):
        if self.depth < 3 and self.chance(0.3):
            return self.compound()
        return self.simple_statement() + ";"

    def flush_line(self, text):
        out = []
        for line in text.split("\n"):
            out.append(line)
            for tag in re.findall(r"<<[\"']?(H\d+)\b", line):
                if tag in self.heredocs:
                    out.append(self.heredocs.pop(tag))
        self.heredocs = {}
        return "\n".join(out)

    def program(self):
        out = []
        if self.chance(0.7):
            out.append("@a = (1, 'two', 3.5, '', 'x,y'); %h = ('k', 'v', 'a', 1); $s = 'hello world'; $n = 3;")
        if self.chance(0.4):
            out.append('open(F, ">f1.txt"); print F "one\\ntwo,2\\n\\nthree"; close(F); open(F, "f1.txt"); open(IN, "f1.txt");')
        if self.chance(0.3):
            out.append("open(OUT, \">out.dat\");")
        for name in SUBS:
            if self.chance(0.7):
                out.append(self.flush_line("sub " + name + " " + self.sub_body()))
        # Run-time errors end a program early; statements inside eval go on after them.
        guard = self.chance(0.5)
        for _ in range(self.r.randint(1, 12)):
            st = self.statement()
            if guard and self.chance(0.6) and not st.startswith(("sub ", "format ", "package ")):
                st = "eval { " + st + " };"
            out.append(self.flush_line(st))
        if self.chance(0.3):
            out.append(self.flush_line(self.format_decl()))
        if self.chance(0.5):
            out.append('print "end $a $s @a\\n";')
        return "\n".join(out) + "\n"


# Lines of hostile input for the -n/-p filters.
def hostile_data(rng):
    parts = []
    for _ in range(rng.randint(1, 8)):
        k = rng.randint(0, 9)
        if k == 0:
            parts.append(b"x" * rng.choice([1000, 70000, 1 << 20]) + b"\n")
        elif k == 1:
            parts.append(b"a\0b\0\0c\n")
        elif k == 2:
            parts.append(bytes(rng.randrange(256) for _ in range(rng.randint(1, 300))))
        elif k == 3:
            parts.append(b"\n" * rng.randint(1, 50))
        elif k == 4:
            parts.append(b"one two  three\tfour:five,six\r\n")
        elif k == 5:
            parts.append(b"\r\r\r")
        elif k == 6:
            parts.append(b"field:" * 2000 + b"\n")
        elif k == 7:
            parts.append(b"\xff\xfe\x00\x80")
        elif k == 8:
            parts.append(b"12 34 5e308 -0 0x10 inf nan\n")
        else:
            parts.append(b" " * rng.randint(0, 100) + b"\n")
    data = b"".join(parts)
    if data.endswith(b"\n") and rng.random() < 0.5:
        data = data.rstrip(b"\n")
    return data


FILTER_BODIES = [
    "print if /a/;", "s/(\\w+)/<$1>/g;", "tr/a-z/A-Z/;", "chop; print length($_), \"\\n\";",
    "@w = split; print $w[1], \"\\n\";", "print $F[0], \"\\n\";", "$n += length; END: ;",
    "print scalar(reverse($_));", "$_ x= 2;", "s/\\0/NUL/g;", "print join('|', split(/:/)), \"\\n\";",
    "print \"$.:$_\";", "$c{$_}++; print sort keys %c if eof;", "print unpack('A3 n', $_), \"\\n\";",
    "printf(\"%-10s|%5d\\n\", $_, length);", "study; print if /\\bfour\\b/;", "s/^\\s+//; s/\\s+$//;",
    "$/ = undef;", "print if 1 .. /^$/;", "next unless /\\S/; print;", "y/\\0-\\377//cd;",
]
FILTER_SWITCHES = ["-n", "-p", "-na", "-pa", "-nl", "-pl", "-n0", "-p00", "-nF:", "-naF,",
                   "-p -i.bak", "-n -l012", "-n -0777", "-pi"]


def filter_case(rng):
    g = Gen(rng)
    body = rng.choice(FILTER_BODIES)
    if rng.random() < 0.5:
        body += "\n" + g.flush_line(g.simple_statement() + ";")
    return body + "\n", rng.choice(FILTER_SWITCHES), hostile_data(rng)


def program(rng):
    return Gen(rng).program()


if __name__ == "__main__":
    import sys
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    sys.stdout.write(program(random.Random(seed)))
