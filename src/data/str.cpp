// Scalar values: allocation, conversion, assignment, splicing, comparison, increment and the
// record reader. Every value is one record with separately valid string and number parts,
// recycled through a free list; temporaries are released at statement boundaries, so an op
// may hand back a fresh value without its caller having to free it.
#include "data/str.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>
#include <sys/mman.h>

#include "data/stab.h"
#include "base/message.h"
#include "base/options.h"

static Str undef_record;
Str* const str_undef = &undef_record;
Str* str_no;
Str* str_yes;

Str* free_strs;

Str** temps;
int temps_top = -1;
int temps_floor = -1;
int temps_max = -1;

const char* rs = "\n";
size_t rs_len = 1;
int16_t rs_char = '\n';
uint8_t rs_para;
char* ors = nullptr;
size_t ors_len = 0;

void (*magic_write_hook)(Str* desc, Str* value);
void (*str_parts_free_hook)(Arg* parts);
Str* study_last = nullptr;

// A user message ("%s" messages: die texts) is kept in a temporary value, so it survives
// later messages until the statement ends.
static const char* keep_message(const char* text, const char* suffix, size_t n) {
    Str* user = str_temp_copy(str_undef);
    str_set_text(user, text);
    str_append_bytes(user, suffix, static_cast<int>(n));
    return user->ptr;
}
static struct MessageKeepInstaller {
    MessageKeepInstaller() { message_keep_hook = keep_message; }
} message_keep_installer;

constexpr int TEMPS_STEP = 128;
constexpr int KEEP_BUFFER_BELOW = 128; // a released record keeps a smaller buffer
constexpr int NUMBER_TEXT_SIZE = 30;
constexpr int LINE_CHUNK = 8189;           // bytes read per chunk by str_read_line
constexpr size_t APPEND_SLACK_FROM = 4096; // appends past this size leave room for more

// A search string keeps rare_offset in the state byte, so only without SF_FBM does the
// state tell of a dropped front (such strings are never dropped).
static bool is_dropped(Str* s) {
    return s->state == SS_DROPPED && !(s->flags & SF_FBM);
}

// Gives a dropped front back without keeping the text (the string is about to change).
static void forget_front(Str* s) {
    if (is_dropped(s)) {
        s->ptr -= s->offset;
        s->size += s->offset;
        s->offset = 0;
        s->state = SS_NORMAL;
    }
}

// Moves the string (with its NUL) back to the true buffer start.
static void restore_front(Str* s) {
    if (!is_dropped(s)) return;
    char* start = s->ptr - s->offset;
    memmove(start, s->ptr, s->len + 1);
    s->ptr = start;
    s->size += s->offset;
    s->offset = 0;
    s->state = SS_NORMAL;
}

// True when `p` points into the buffer of `s`, including a dropped front.
static bool points_into(Str* s, const char* p) {
    if (!s->ptr || !p) return false;
    const char* start = s->ptr - (is_dropped(s) ? s->offset : 0);
    return p >= start && p < s->ptr + s->size;
}

char* str_grow(Str* s, size_t n) {
    if (n >= STR_MAX_ALLOC) heap_too_large(n);
    size_t request = n;
    if (is_dropped(s)) {
        restore_front(s);
        if (s->size < n) {
            request = n + 10 * (n - s->len);
            if (request >= STR_MAX_ALLOC) // the slack stays inside the string limit
                request = STR_MAX_ALLOC - 1;
        }
    }
    if (s->size < request) {
        // A string buffer the allocator refuses is a request too large, like one past the limit.
        void* p = realloc(s->size ? s->ptr : nullptr, request);
        if (!p) heap_too_large(request);
        s->ptr = static_cast<char*>(p);
        s->size = request;
    }
    return s->ptr;
}

// Blocks from the heap grow from 4 KiB to 64 KiB, and a piece is cleared when it is carved: a
// short run touches (and clears) no more memory than it uses.
constexpr size_t CARVE_FIRST = 4096;
constexpr size_t CARVE_BLOCK = 65536;
// Once this much has been carved, blocks are huge pages: a page fault brings 2 MB at once, and a
// large table's pieces share a few address translations.
constexpr size_t CARVE_HUGE_FROM = 1 << 20;
constexpr size_t CARVE_HUGE = 2 << 20;
static char* carve_next;
static char* carve_end;
static size_t carved;
static size_t carve_size; // of the last block from the heap

// A zeroed block of CARVE_HUGE bytes on a huge-page boundary, asked to be backed by huge pages;
// null when the system gives no such mapping.
static char* huge_block() {
    size_t span = 2 * CARVE_HUGE;
    void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(p);
    uintptr_t aligned = (start + CARVE_HUGE - 1) & ~(uintptr_t{CARVE_HUGE} - 1);
    if (aligned > start) munmap(p, aligned - start);
    if (aligned + CARVE_HUGE < start + span)
        munmap(reinterpret_cast<void*>(aligned + CARVE_HUGE), start + span - aligned - CARVE_HUGE);
    char* block = reinterpret_cast<char*>(aligned);
    madvise(block, CARVE_HUGE, MADV_HUGEPAGE);
    return block;
}

void* str_carve(size_t n) {
    n = (n + 15) & ~size_t{15};
    if (static_cast<size_t>(carve_end - carve_next) < n) {
        char* block = carved >= CARVE_HUGE_FROM ? huge_block() : nullptr;
        size_t size = CARVE_HUGE;
        if (!block) {
            carve_size = carve_size ? std::min(carve_size * 2, CARVE_BLOCK) : CARVE_FIRST;
            size = carve_size;
            block = static_cast<char*>(heap_realloc(nullptr, size));
        }
        carve_next = block;
        carve_end = block + size;
        carved += size;
    }
    void* p = carve_next;
    carve_next += n;
    memset(p, 0, n);
    return p;
}

static Str* new_record() {
    if (!STR_CARVING) return static_cast<Str*>(heap_zalloc(sizeof(Str)));
    return static_cast<Str*>(str_carve(sizeof(Str)));
}

Str* str_new_carved() {
    return STR_CARVING ? new_record() : str_new(0);
}

// A record that str_take_over emptied goes back where records come from.
static void release_record(Str* s) {
    if (!STR_CARVING) return free(s);
    *s = Str();
    s->state = SS_FREE;
    s->link = free_strs;
    free_strs = s;
}

Str* str_new(int n) {
    Str* s = free_strs;
    if (s) {
        free_strs = s->link;
        s->link = nullptr;
        s->state = SS_NORMAL;
        s->tag = 0;
        s->owner.stab = nullptr;
        s->owner.table = nullptr;
    } else {
        s = new_record();
    }
    if (n > 0) str_grow(s, static_cast<size_t>(n) + 1);
    return s;
}

static std::vector<LentSlot> lent;
LentSlot* lent_slots;
uint16_t lent_buckets[256];

namespace {
inline void lent_set(LentSlot& e, Str* value) {
    if (e.value) --lent_bucket(e.value);
    if (value) ++lent_bucket(value);
    e.value = value;
}
} // namespace

int lent_top = -1;

int str_lend() {
    lent.push_back({nullptr, false, false});
    lent_slots = lent.data();
    return lent_top = static_cast<int>(lent.size()) - 1;
}

int str_lend_values(Str** values, int n) {
    int first = -1;
    for (int i = 0; i < n; ++i) {
        if (!values[i] || values[i] == str_undef) continue;
        ++lent_bucket(values[i]);
        lent.push_back({values[i], false, true});
        lent_slots = lent.data();
        lent_top = static_cast<int>(lent.size()) - 1;
        if (first < 0) first = lent_top;
    }
    return first;
}

// Lets go of the value in `slot`, releasing it now when that was asked while it was lent.
static void let_go(int slot) {
    LentSlot& e = lent[static_cast<size_t>(slot)];
    Str* v = e.value;
    bool released = e.released;
    bool as_temp = e.as_temp;
    lent_set(e, nullptr);
    e.released = false;
    if (!released) return;
    for (int i = slot - 1; i >= 0; --i) {
        if (lent[static_cast<size_t>(i)].value == v) { // still lent further out
            lent[static_cast<size_t>(i)].released = true;
            return;
        }
    }
    if (as_temp)
        str_make_temp(v);
    else
        str_free(v);
}

void str_relend_released(int slot, Str* s) {
    let_go(slot);
    lent_set(lent[static_cast<size_t>(slot)], s);
}

int str_lent_slot(Str* s) {
    for (int i = lent_top; i >= 0; --i)
        if (lent[static_cast<size_t>(i)].value == s) return i;
    return -1;
}

void str_unlend(int slot) {
    while (lent_top >= slot && lent_top >= 0) {
        int top = lent_top;
        let_go(top);
        lent.pop_back();
        lent_top = top - 1;
    }
}

namespace {
struct Pin {
    int count;
    bool released;
};
std::unordered_map<Str*, Pin> pins;
} // namespace

void str_pin(Str* s) {
    if (!s || s == str_undef) return;
    pins[s].count++;
}

void str_unpin(Str* s) {
    auto it = pins.find(s);
    if (it == pins.end()) return;
    if (--it->second.count > 0) return;
    bool released = it->second.released;
    pins.erase(it);
    if (released) str_free(s);
}

bool str_aliases_open() {
    return lent_top >= 0 || !pins.empty();
}

// True when `s` is pinned: the release is noted and happens at the last unpin.
static bool release_pinned(Str* s) {
    auto it = pins.find(s);
    if (it == pins.end()) return false;
    it->second.released = true;
    return true;
}

// True when `s` is lent: the release is noted and happens when the slot lets go.
static bool release_later(Str* s) {
    if (lent_bucket(s) == 0) return false;
    for (int i = lent_top; i >= 0; --i) {
        if (lent[static_cast<size_t>(i)].value == s) {
            lent[static_cast<size_t>(i)].released = true;
            return true;
        }
    }
    return false;
}

void str_free(Str* s) {
    if (!s || s == str_undef || s->state == SS_FREE) return;
    if (lent_top >= 0 && release_later(s)) return;
    if (!pins.empty() && release_pinned(s)) return;
    if (s == study_last) study_last = nullptr; // the study tables describe nothing now
    forget_front(s);
    if (s->link) str_free(s->link);
    s->link = free_strs;
    if (s->ptr) {
        if (s->size >= KEEP_BUFFER_BELOW) {
            free(s->ptr);
            s->ptr = nullptr;
            s->size = 0;
        } else {
            s->ptr[0] = '\0';
        }
    }
    if ((s->flags & SF_PARTS) && s->parts && str_parts_free_hook) str_parts_free_hook(s->parts);
    s->len = 0;
    s->num_ok = 0;
    s->flags = 0;
    s->state = SS_FREE;
    free_strs = s;
}

Str* str_from_text(const char* text, int n) {
    if (n == 0) n = static_cast<int>(strlen(text));
    Str* s = str_new(n);
    str_set_bytes(s, text, n);
    return s;
}

Str* str_from_num(double x) {
    Str* s = str_new(0);
    str_set_num(s, x);
    return s;
}

Str* str_dup(Str* s) {
    if (!s) return nullptr;
    if (s->state == SS_FREE) {
        warning("semi-panic: attempt to dup freed string");
        return nullptr;
    }
    restore_front(s);
    Str* d = str_new(0);
    free(d->ptr);
    *d = *s;
    if (s->ptr) {
        d->ptr = static_cast<char*>(heap_realloc(nullptr, s->size + 1u));
        memcpy(d->ptr, s->ptr, s->size);
        d->ptr[s->size] = '\0';
    }
    d->flags &= ~SF_TEMP;
    return d;
}

static void temps_push(Str* s) {
    ++temps_top;
    if (temps_top > temps_max) {
        temps_max = temps_top;
        if (temps_max % TEMPS_STEP == 0)
            temps =
                static_cast<Str**>(heap_realloc(temps, (temps_max + TEMPS_STEP) * sizeof(Str*)));
    }
    temps[temps_top] = s;
}

Str* str_temp_copy(Str* s) {
    Str* t = str_new(0);
    str_copy(t, s);
    temps_push(t);
    if (t->flags & SF_VALID) t->flags |= SF_TEMP;
    return t;
}

Str* str_make_temp(Str* s) {
    if (!s || s == str_undef) return s;
    temps_push(s);
    if (s->flags & SF_VALID) s->flags |= SF_TEMP;
    return s;
}

// temps[fresh_from .. fresh_to] are fresh while fresh_to is temps_top (-1: none).
static int fresh_from = -1;
static int fresh_to = -1;

void str_mark_fresh_temps(int first) {
    fresh_from = first;
    fresh_to = temps_top;
}

bool str_keep_fresh_temps(Str** values, int n) {
    if (n <= 0 || fresh_from < 0 || fresh_to != temps_top) return false;
    int first = temps_top - n + 1;
    if (first < fresh_from || first <= temps_floor) return false;
    for (int i = 0; i < n; ++i) {
        Str* v = values[i];
        if (v != temps[first + i]) return false;
        if (lent_bucket(v) && str_lent_slot(v) >= 0) return false;
        if (!pins.empty() && pins.count(v)) return false;
    }
    for (int i = 0; i < n; ++i) {
        values[i]->flags &= ~SF_TEMP;
        temps[first + i] = nullptr;
    }
    temps_top = first - 1;
    fresh_to = first > fresh_from ? temps_top : -1;
    if (fresh_to < 0) fresh_from = -1;
    return true;
}

void free_temps() {
    if (temps_top > temps_floor) fresh_from = fresh_to = -1;
    while (temps_top > temps_floor) {
        str_free(temps[temps_top]);
        temps[temps_top] = nullptr;
        --temps_top;
    }
}

// dst's buffer is released and replaced by src's (pointer, size, length, state).
static void adopt_buffer(Str* dst, Str* src) {
    forget_front(dst);
    free(dst->ptr);
    dst->ptr = src->ptr;
    dst->size = src->size;
    dst->len = src->len;
    dst->state = src->state;
}

void str_take_over(Str* dst, Str* src) {
    if (dst != str_undef) {
        adopt_buffer(dst, src);
        dst->flags = src->flags;
        dst->num_ok = src->num_ok;
        dst->owner = src->owner; // the whole numeric field, a drop offset included
    } else {
        free(src->ptr);
    }
    str_free(src->link);
    if (src == study_last) study_last = nullptr;
    release_record(src);
}

// What "%.20g" gives for a whole number below 2**63 (fewer than 20 digits, so never an
// exponent), without the C library's general float formatter; -1 for anything else (a
// fraction, a larger magnitude, negative zero, NaN).
static int format_integral(char* out, double x) {
    if (!(x > -9.2e18 && x < 9.2e18)) return -1;
    long long i = static_cast<long long>(x);
    if (static_cast<double>(i) != x || (i == 0 && std::signbit(x))) return -1;
    unsigned long long u = i < 0 ? 0ULL - static_cast<unsigned long long>(i) : i;
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    int len = 0;
    if (i < 0) out[len++] = '-';
    while (n)
        out[len++] = digits[--n];
    out[len] = '\0';
    return len;
}

char* str_text(Str* s) {
    static char empty[1];
    if (!s) return empty;
    if (s->flags) return s->ptr;
    if (s->num_ok) {
        str_grow(s, NUMBER_TEXT_SIZE);
        int n = format_integral(s->ptr, s->num);
        if (n < 0) {
            int saved = errno;
            n = snprintf(s->ptr, NUMBER_TEXT_SIZE, "%.20g", s->num);
            errno = saved;
        }
        s->len = static_cast<size_t>(n);
    } else {
        if (s == str_undef) {
            empty[0] = '\0';
            return empty;
        }
        if (opt_w) warning("Use of uninitialized variable");
        str_grow(s, NUMBER_TEXT_SIZE);
        s->ptr[0] = '\0';
        s->len = 0;
    }
    s->flags = SF_VALID;
    return s->ptr;
}

static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

static bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The plain decimal text from `start` to `end`, through strtod (which reads exactly it).
[[gnu::noinline]] static double decimal_atof(const char* start, const char* end) {
    size_t n = end - start;
    char small[64];
    std::string big;
    char* copy = small;
    if (n >= sizeof small) {
        big.assign(start, n);
        copy = big.data();
    } else {
        memcpy(small, start, n);
        small[n] = '\0';
    }
    return strtod(copy, nullptr);
}

double str_atof(const char* text) {
    const char* p = text;
    while (is_space(*p))
        ++p;
    const char* start = p;
    if (*p == '+' || *p == '-') ++p;
    // The digits summed as they are read, the point skipped: with at most 15 of them the sum
    // is exact (it wraps harmlessly past 19, when it is not used).
    const char* digits = p;
    uint64_t sum = 0;
    while (is_digit(*p))
        sum = sum * 10 + static_cast<uint64_t>(*p++ - '0');
    bool any = p > digits;
    if (any && p - digits <= 15 && *p != '.' && !(*p == 'e' || *p == 'E')) {
        // A short integer is exact in a double: what strtod gives.
        double x = static_cast<double>(sum);
        return *start == '-' ? -x : x;
    }
    if (*p == '.') {
        const char* frac = ++p;
        while (is_digit(*p))
            sum = sum * 10 + static_cast<uint64_t>(*p++ - '0');
        any = any || p > frac;
        if (any && (frac - 1 - digits) + (p - frac) <= 15 && !(*p == 'e' || *p == 'E')) {
            // At most 15 digits are exact as a whole number, and so is 10 to the power of
            // the fraction's length: one correctly rounded division gives what strtod gives.
            static constexpr double tens[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
            double x = static_cast<double>(sum) / tens[p - frac];
            return *start == '-' ? -x : x;
        }
    }
    if (!any) return 0.0;
    if (*p == 'e' || *p == 'E') {
        const char* e = p + 1;
        if (*e == '+' || *e == '-') ++e;
        if (is_digit(*e)) {
            while (is_digit(*e))
                ++e;
            p = e;
        }
    }
    return decimal_atof(start, p);
}

double str_number(Str* s) {
    if (!s) return 0.0;
    if (s->flags & (SF_FBM | SF_PARTS)) // the numeric field is taken: convert, keep nothing
        return str_atof(s->ptr);
    restore_front(s);
    if (s->size && (s->flags & SF_VALID)) {
        s->num = str_atof(s->ptr);
        s->num_ok = 1;
    } else if (s == str_undef) {
        return 0.0;
    } else {
        if (opt_w) warning("Use of uninitialized variable");
        s->num = 0.0;
        s->num_ok = 1;
    }
    return s->num;
}

size_t str_length(Str* s) {
    if (!s) return 0;
    if (!s->flags) str_text(s);
    return s->ptr ? s->len : 0;
}

static bool empty_operand(Str* s) {
    return !s || s == str_undef;
}

int str_equal(Str* a, Str* b) {
    if (empty_operand(a)) return empty_operand(b) || b->len == 0;
    if (empty_operand(b)) return a->len == 0;
    const char* pa = str_get(a);
    const char* pb = str_get(b);
    return a->len == b->len && memcmp(pa, pb, a->len) == 0;
}

int str_compare(Str* a, Str* b) {
    if (empty_operand(a)) return empty_operand(b) || b->len == 0 ? 0 : -1;
    if (empty_operand(b)) return a->len ? 1 : 0;
    const char* pa = str_get(a);
    const char* pb = str_get(b);
    size_t n = a->len < b->len ? a->len : b->len;
    int r = memcmp(pa, pb, n); // memcmp orders bytes as unsigned
    if (r) return r < 0 ? -1 : 1;
    return a->len < b->len ? -1 : a->len > b->len ? 1 : 0;
}

void str_set_num(Str* s, double x) {
    if (s == str_undef) return;
    forget_front(s);
    s->num = x;
    s->num_ok = 1;
    s->flags = 0;
    s->state = SS_NORMAL;
}

void str_set_bytes(Str* s, const char* p, int n) {
    if (s == str_undef) return;
    char* d = s->ptr;
    if (p && s->state == SS_NORMAL && s->size > static_cast<size_t>(n) &&
        (p < d || p >= d + s->size)) {
        // The common case: the buffer is big enough and the bytes come from elsewhere.
        copy_bytes(d, p, static_cast<size_t>(n));
    } else if (p && points_into(s, p)) {
        // A piece of its own text: no growth is needed, only a move to the front.
        memmove(s->ptr, p, n);
    } else {
        str_grow(s, static_cast<size_t>(n) + 1);
        if (p) memcpy(s->ptr, p, n);
    }
    s->len = static_cast<size_t>(n);
    s->ptr[n] = '\0';
    s->flags = SF_VALID;
    s->num_ok = 0;
}

void str_set_text(Str* s, const char* t) {
    if (!t) t = "";
    str_set_bytes(s, t, static_cast<int>(strlen(t)));
}

static bool is_glob_body(Str* s) {
    return s->len == STAB_BODY_LEN && memcmp(s->ptr, "StB", 4) == 0;
}

bool str_is_glob(Str* s) {
    return s && (s->flags & SF_VALID) && is_glob_body(s);
}

void str_copy(Str* dst, Str* src) {
    if (dst == src || dst == str_undef) return;
    if (!src) {
        dst->flags = 0;
        dst->num_ok = 0;
        return;
    }
    if (src->flags & SF_VALID) {
        if (src->flags & SF_TEMP) {
            adopt_buffer(dst, src);
            dst->flags = src->flags & ~SF_TEMP;
            src->ptr = nullptr;
            src->size = 0;
            src->len = 0;
            src->flags = 0;
            src->state = SS_NORMAL;
        } else {
            str_set_bytes(dst, src->ptr, src->len);
        }
        dst->num_ok = src->num_ok;
        if (dst->num_ok) {
            dst->num = src->num;
            return;
        }
        dst->owner = src->owner; // the raw field: a drop offset moves with a taken buffer
        if (is_glob_body(dst)) {
            stab_share_slots(reinterpret_cast<const StabBody*>(dst->ptr));
            if (dst->link && dst->link->tag == 'X') {
                str_free(dst->link);
                dst->link = nullptr;
            }
            if (!dst->link) {
                dst->link = str_dup(src->link);
                if (dst->link) dst->link->tag = 'X';
            }
        }
    } else if (src->num_ok) {
        str_set_num(dst, src->num);
    } else {
        forget_front(dst);
        dst->owner = src->owner;
        dst->num_ok = 0;
        dst->flags = 0;
    }
}

void str_append_bytes(Str* s, const char* p, int n) {
    if (s == str_undef) return;
    if (!(s->flags & SF_VALID)) str_text(s);
    if (!s->ptr) str_grow(s, 1);
    size_t need = s->len + static_cast<size_t>(n) + 1;
    if (is_dropped(s) || s->size < need) {
        // The source may lie in the buffer that grows or moves (e.g. a string appended to
        // itself). With room enough and no dropped front the buffer stays where it is.
        ptrdiff_t inside = points_into(s, p) ? p - s->ptr : -1;
        // A string built by appends grows by an eighth more than it needs, so a long run of
        // appends copies it a bounded number of times.
        if (need >= APPEND_SLACK_FROM && need < STR_MAX_ALLOC)
            need = std::min(need + need / 8, STR_MAX_ALLOC - 1);
        str_grow(s, need);
        if (inside >= 0) p = s->ptr + inside;
    }
    if (n > 0) memmove(s->ptr + s->len, p, n);
    s->len += static_cast<size_t>(n);
    s->ptr[s->len] = '\0';
    s->flags = SF_VALID;
    s->num_ok = 0;
}

void str_append_text(Str* s, const char* t) {
    if (t) str_append_bytes(s, t, static_cast<int>(strlen(t)));
}

void str_append_str(Str* s, Str* t) {
    if (!t) return;
    const char* p = str_get(t);
    str_append_bytes(s, p, t == str_undef ? 0 : t->len);
}

void str_drop_front(Str* s, char* p) {
    if (!p || !(s->flags & SF_VALID)) return;
    size_t delta = static_cast<size_t>(p - s->ptr);
    if (delta == 0) return;
    s->ptr = p;
    s->size -= delta;
    s->len -= delta;
    s->num_ok = 0;           // the numeric field now holds the offset
    s->flags &= ~SF_STUDIED; // the study tables give the old positions
    if (s->state == SS_DROPPED) {
        s->offset += delta;
    } else {
        s->offset = delta;
        s->state = SS_DROPPED;
    }
}

void str_magic_set(Str* s) {
    // A freed record's link is the free list, not a magic descriptor; a value that is still
    // reached through an alias after its array let it go may be written like this.
    if (s->link && s->state != SS_FREE && magic_write_hook) magic_write_hook(s->link, s);
}

void str_insert(Str* s, int offset, int n, const char* p, int m) {
    if (s == str_undef) return;
    if (!(s->flags & SF_VALID)) str_text(s);
    if (offset < 0 || n < 0 || static_cast<size_t>(offset) + n > s->len)
        fatal_error("panic: str_insert");
    if (m <= 0) { // nothing to put in: callers may pass no text at all
        m = 0;
        p = "";
    }
    std::string own;
    if (points_into(s, p)) { // the new bytes come from the string being changed
        own.assign(p, m);
        p = own.data();
    }
    s->flags = SF_VALID;
    s->num_ok = 0;
    int d = m - n;
    if (d > 0) {
        str_grow(s, s->len + static_cast<size_t>(d) + 1);
        char* mid = s->ptr + offset;
        memmove(mid + m, mid + n, s->len - (offset + n) + 1);
        memcpy(mid, p, m);
        s->len += static_cast<size_t>(d);
    } else if (d == 0) {
        memcpy(s->ptr + offset, p, m);
    } else {
        size_t mid = static_cast<size_t>(offset);
        size_t midend = mid + static_cast<size_t>(n);
        size_t end = s->len;
        if (mid > end - midend) {
            // The head is longer: close the gap by moving the tail down.
            memcpy(s->ptr + mid, p, m);
            memmove(s->ptr + mid + m, s->ptr + midend, end - midend);
            s->len = mid + static_cast<size_t>(m) + end - midend;
            s->ptr[s->len] = '\0';
        } else {
            // The head is shorter: move it right and drop the freed bytes at the front.
            size_t newstart = midend - static_cast<size_t>(m);
            if (mid) memmove(s->ptr + newstart - mid, s->ptr, mid);
            memcpy(s->ptr + newstart, p, m);
            str_drop_front(s, s->ptr + newstart - mid);
        }
    }
    str_magic_set(s);
}

void str_attach_magic(Str* s, Stab* stab, int kind, const char* key, int keylen) {
    if (s->link) return;
    Str* d = str_new(keylen);
    d->owner.stab = stab;
    d->tag = static_cast<uint8_t>(kind);
    if (key) str_set_bytes(d, key, keylen);
    s->link = d;
}

static bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void str_increment(Str* s) {
    if (!s || s == str_undef) return;
    if (s->num_ok) {
        s->num += 1;
        s->flags = 0;
        return;
    }
    if (!(s->flags & SF_VALID) || s->len == 0) {
        str_set_num(s, 1);
        return;
    }
    const char* p = s->ptr;
    const char* end = p + s->len;
    while (p < end && is_letter(*p))
        ++p;
    while (p < end && is_digit(*p))
        ++p;
    if (p != end) {
        str_set_num(s, str_atof(s->ptr) + 1);
        return;
    }
    s->flags &= ~SF_STUDIED; // the bytes change in place
    for (char* d = s->ptr + s->len - 1; d >= s->ptr; --d) {
        if (is_digit(*d)) {
            if (++*d <= '9') return;
            *d = '0';
        } else {
            ++*d;
            if (is_letter(*d)) return;
            *d -= 26;
        }
    }
    // The carry ran past the first character: grow by one in front.
    str_grow(s, s->len + 2);
    memmove(s->ptr + 1, s->ptr, s->len + 1);
    s->ptr[0] = is_digit(s->ptr[1]) ? '1' : s->ptr[1];
    ++s->len;
}

void str_decrement(Str* s) {
    if (!s || s == str_undef) return;
    if (s->num_ok) {
        s->num -= 1;
        s->flags = 0;
    } else if (s->flags & SF_VALID) {
        str_set_num(s, str_atof(s->ptr) - 1);
    } else {
        str_set_num(s, -1);
    }
}

static void skip_separators(FILE* stream) {
    int c;
    while ((c = getc_unlocked(stream)) != EOF && c == rs_char) {
    }
    if (c != EOF) ungetc(c, stream);
}

static char* read_line_chunks(Str* s, FILE* stream, int append);

char* str_read_line(Str* s, FILE* stream, int append) {
    // The common read: a whole line already in the stream's buffer, ended by a one-byte
    // separator. What the chunked read below does for it.
    if (!append && !rs_para && rs_len <= 1 && rs_char <= 255 && s != str_undef) {
        char* p = stream->_IO_read_ptr;
        ptrdiff_t n = stream->_IO_read_end - p;
        if (n > LINE_CHUNK) n = LINE_CHUNK;
        if (const void* q = n > 0 ? memchr(p, rs_char, static_cast<size_t>(n)) : nullptr) {
            int len = static_cast<int>(static_cast<const char*>(q) - p) + 1;
            str_set_bytes(s, p, len);
            stream->_IO_read_ptr += len;
            return s->ptr;
        }
    }
    return read_line_chunks(s, stream, append);
}

[[gnu::noinline]] static char* read_line_chunks(Str* s, FILE* stream, int append) {
    static char buf[8192];
    if (s == str_undef) return nullptr;
    const int asked = append;
    if (rs_para) skip_separators(stream);
    for (;;) {
        char* bp = buf;
        char* const be = buf + LINE_CHUNK;
        bool at_end = false;
        bool hit = false;
        if (rs_char <= 255) {
            // Up to and including the separator's last character, found by a byte search
            // over the stream's own buffer, at most a chunk at a time: an endless stream
            // without a separator meets the size limit instead of filling the memory.
            if (stream->_IO_read_ptr >= stream->_IO_read_end) {
                int c = getc_unlocked(stream); // refills the buffer
                if (c == EOF)
                    at_end = true;
                else
                    ungetc(c, stream);
            }
            const char* p = at_end ? "" : stream->_IO_read_ptr;
            int n = at_end ? 0 : static_cast<int>(stream->_IO_read_end - p);
            if (n > LINE_CHUNK) n = LINE_CHUNK;
            if (const void* q = n > 0 ? memchr(p, rs_char, static_cast<size_t>(n)) : nullptr) {
                n = static_cast<int>(static_cast<const char*>(q) - p) + 1;
                hit = true;
            }
            if (append)
                str_append_bytes(s, p, n);
            else
                str_set_bytes(s, p, n);
            stream->_IO_read_ptr += n;
            if (at_end) break;
            if (hit && (rs_len <= 1 ||
                        (s->len >= rs_len && memcmp(s->ptr + s->len - rs_len, rs, rs_len) == 0)))
                break;
            append = -1;
            continue;
        }
        while (bp < be) {
            int c = getc_unlocked(stream);
            if (c == EOF) {
                at_end = true;
                break;
            }
            *bp++ = static_cast<char>(c);
            if (c == rs_char) {
                hit = true;
                break;
            }
        }
        int got = static_cast<int>(bp - buf);
        if (append)
            str_append_bytes(s, buf, got);
        else
            str_set_bytes(s, buf, got);
        if (at_end) break;
        if (hit && (rs_len <= 1 ||
                    (s->len >= rs_len && memcmp(s->ptr + s->len - rs_len, rs, rs_len) == 0)))
            break;
        append = -1;
    }
    if (rs_para) skip_separators(stream);
    return s->len == static_cast<size_t>(asked) ? nullptr : s->ptr;
}

const char* str_copy_until(Str* s, const char* from, const char* to, int delim, const char* keep) {
    if (from > to) // a delimiter at the very end leaves nothing to copy
        from = to;
    if (!(s->flags & SF_VALID)) {
        forget_front(s);
        s->len = 0;
    }
    str_grow(s, s->len + static_cast<size_t>(to - from) + 1);
    char* t = s->ptr + s->len;
    for (; from < to; ++from) {
        if (*from == '\\' && from + 1 < to && delim != '\\') {
            char next = from[1];
            if (keep) {
                if (next && strchr(keep, next)) *t++ = '\\';
            } else if (next != delim && next != '\\') {
                *t++ = '\\';
            }
            *t++ = *++from;
            continue;
        }
        if (*from == delim) break;
        *t++ = *from;
    }
    *t = '\0';
    s->len = static_cast<size_t>(t - s->ptr);
    s->flags = SF_VALID;
    s->num_ok = 0;
    return from;
}

bool looks_like_number(Str* str) {
    if (!str->flags) return true;
    const char* s = str->ptr;
    const char* end = s + str->len;
    while (s < end && isspace(static_cast<unsigned char>(*s)))
        s++;
    if (s >= end) return false;
    if (*s == '+' || *s == '-') s++;
    bool digits = false;
    while (s < end && isdigit(static_cast<unsigned char>(*s))) {
        s++;
        digits = true;
    }
    if (s == end) return true;
    if (*s == '.') {
        s++;
        while (s < end && isdigit(static_cast<unsigned char>(*s)))
            s++;
    } else if (!digits) {
        // Neither digits nor a point: "e5" or "-x" is no number.
        return false;
    }
    if (s < end && (*s == 'e' || *s == 'E')) {
        s++;
        if (s < end && (*s == '+' || *s == '-')) s++;
        while (s < end && isdigit(static_cast<unsigned char>(*s)))
            s++;
    }
    while (s < end && isspace(static_cast<unsigned char>(*s)))
        s++;
    return s >= end;
}
