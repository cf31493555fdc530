// DBM files through the GNU dbm compatibility interface (ndbm). This is the only file that
// knows the library; the hashes bound to a file reach it through hash_dbm_ops, which are
// filled here, and every file still open is closed at exit so that what was stored is kept.
#include "platform/dbm.h"

#include "data/hash.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
extern "C" {
#include <ndbm.h>
}
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

struct DbmFile {
    DBM* db;
    pid_t owner; // the process that opened it; a forked child leaves it alone at exit
};

static std::vector<DbmFile*> open_files;

static void close_at_exit() {
    dbm_file_close_all();
}

DbmFile* dbm_file_open(const char* name, int mode) {
    struct stat st;
    if (stat(name, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return nullptr;
    }
    int flags = mode >= 0 ? O_RDWR | O_CREAT : O_RDWR;
    DBM* db = dbm_open(const_cast<char*>(name), flags, mode >= 0 ? mode : 0);
    if (!db && (errno == EACCES || errno == EROFS))
        db = dbm_open(const_cast<char*>(name), O_RDONLY, 0);
    if (!db) {
        if (!errno) errno = EINVAL;
        return nullptr;
    }
    static bool registered = false;
    if (!registered) {
        atexit(close_at_exit);
        registered = true;
    }
    DbmFile* f = new DbmFile{db, getpid()};
    open_files.push_back(f);
    return f;
}

void dbm_file_close(DbmFile* f) {
    if (!f) return;
    for (size_t i = 0; i < open_files.size(); i++)
        if (open_files[i] == f) open_files.erase(open_files.begin() + static_cast<long>(i));
    if (f->owner == getpid()) dbm_close(f->db);
    delete f;
}

void dbm_file_close_all() {
    while (!open_files.empty())
        dbm_file_close(open_files.back());
}

static datum make_datum(const char* p, size_t len) {
    datum d;
    d.dptr = const_cast<char*>(p);
    d.dsize = static_cast<int>(len);
    return d;
}

bool dbm_file_fetch(DbmFile* f, const char* key, size_t len, std::string& value) {
    datum d = dbm_fetch(f->db, make_datum(key, len));
    if (!d.dptr) return false;
    value.assign(d.dptr, static_cast<size_t>(d.dsize));
    return true;
}

bool dbm_file_store(DbmFile* f, const char* key, size_t len, const char* value, size_t vlen) {
    return dbm_store(f->db, make_datum(key, len), make_datum(value, vlen), DBM_REPLACE) == 0;
}

bool dbm_file_delete(DbmFile* f, const char* key, size_t len) {
    return dbm_delete(f->db, make_datum(key, len)) == 0;
}

bool dbm_file_key(DbmFile* f, bool first, std::string& key) {
    datum d = first ? dbm_firstkey(f->db) : dbm_nextkey(f->db);
    if (!d.dptr) return false;
    key.assign(d.dptr, static_cast<size_t>(d.dsize));
    return true;
}

// A hash bound to a file reaches it through these.
static struct HashDbmInstaller {
    HashDbmInstaller() {
        hash_dbm_ops = {dbm_file_fetch, dbm_file_delete, dbm_file_key, dbm_file_close};
    }
} hash_dbm_installer;
