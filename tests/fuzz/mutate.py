"""Mutations of the script tests: lines moved, dropped and spliced, numbers pushed to their
limits, operators and variables swapped, generated statements inserted."""
import glob
import os
import re

import gen

# Texts that could reach outside the scratch directory, start commands or stall a run.
UNSAFE = re.compile(
    r"\b(system|exec|fork|kill|dump|syscall|chdir|chroot|alarm|sleep|socket|socketpair|connect|"
    r"bind|listen|accept|pipe|setpgrp|setpriority|umask|wait|waitpid|msg\w+|sem\w+|shm\w+|"
    r"require|qx|int386\w*|Reg\w+|ioctl|fcntl)\b"
    r"|`|\$[<>()]\s*=|^.*\bopen\b.*\||\.\./|['\"]\s*[<>+]*\s*[/~]|\bdo\s*['\"$]|^#!.*-\w*[iSx]", re.M)


def safe(text):
    return not UNSAFE.search(text)


def corpus(root):
    """The script tests that are safe to run in a scratch directory, as texts."""
    texts = []
    for path in sorted(glob.glob(os.path.join(root, "tests", "scripts", "**", "*.tn"), recursive=True)):
        try:
            with open(path, encoding="latin-1") as f:
                text = f.read()
        except OSError:
            continue
        if safe(text) and len(text) < 20000:
            texts.append(text)
    return texts


NUM = re.compile(r"(?<![\w$@%.])\d+(\.\d+)?")
OPS = ["+", "-", "*", "/", "%", "**", ".", " x ", "==", "!=", "<", ">", "<=", ">=", "<=>",
       " eq ", " ne ", " lt ", " cmp ", "&", "|", "^", "<<", ">>", "&&", "||", "..", "=~", "!~"]
OP_RE = re.compile("|".join(re.escape(o) for o in sorted(OPS, key=len, reverse=True)))
VAR = re.compile(r"[$@%][a-zA-Z_]\w*")
STR = re.compile(r"\"[^\"\n]*\"|'[^'\n]*'")


def mutate(rng, texts):
    text = rng.choice(texts)
    lines = text.split("\n")
    g = gen.Gen(rng)
    for _ in range(rng.randint(1, 4)):
        k = rng.randint(0, 12)
        n = len(lines)
        i = rng.randrange(n) if n else 0
        if k == 0 and n > 1:
            del lines[i]
        elif k == 1 and n:
            lines.insert(i, lines[i])
        elif k == 2 and n > 1:
            j = rng.randrange(n)
            lines[i], lines[j] = lines[j], lines[i]
        elif k == 3:
            other = rng.choice(texts).split("\n")
            at = rng.randrange(len(other))
            lines[i:i] = other[at:at + rng.randint(1, 4)]
        elif k == 4 and n:
            lines[i] = NUM.sub(lambda m: g.number() if rng.random() < 0.5 else m.group(0), lines[i])
        elif k == 5 and n:
            lines[i] = OP_RE.sub(lambda m: rng.choice(OPS) if rng.random() < 0.4 else m.group(0), lines[i])
        elif k == 6:
            lines.insert(i, g.flush_line(g.statement()))
        elif k == 7 and n:
            names = VAR.findall(text)
            if names:
                lines[i] = VAR.sub(lambda m: rng.choice(names) if rng.random() < 0.3 else m.group(0), lines[i])
        elif k == 8 and n:
            wrap = rng.choice(["eval '%s';", "{ %s }", "sub w { %s } &w;", "for $q (1,2) { %s }",
                               "do { %s } while ($z++ < 1);", "{ local($a, $_); %s }", "eval { %s };"])
            body = lines[i]
            if "eval '" in wrap:
                body = body.replace("\\", "\\\\").replace("'", "\\'")
            lines[i] = wrap % body
        elif k == 9 and n:
            cut = rng.randrange(len(lines[i]) + 1)
            lines[i] = lines[i][:cut]
            if rng.random() < 0.3:
                del lines[i + 1:]
        elif k == 10 and n:
            s = lines[i]
            at = rng.randrange(len(s) + 1)
            lines[i] = s[:at] + rng.choice(["(", ")", "{", "}", "[", "]", ";", "$", "@", "\\", "'", '"',
                                            "#", "/", ",", "=", "<<", "?", ":", "\0", "\x80"]) + s[at:]
        elif k == 11 and n:
            lines[i] = STR.sub(lambda m: m.group(0)[0] + rng.choice(["", "x" * 3000, "a\\0b", "$a@b", "%s%n",
                                                                     "\\", "@<<< @>>>"]) + m.group(0)[-1]
                               if rng.random() < 0.5 else m.group(0), lines[i])
        elif k == 12 and n:
            lines[i] = lines[i] + " " + g.pick(["if", "unless", "while", "until", "foreach"]) + " " + g.cond() + ";"
    out = "\n".join(lines)
    return out if safe(out) else None
