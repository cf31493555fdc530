// DBM files: a key/value file on disk (the GNU dbm compatibility library) that a hash can be
// bound to, so that every store, fetch, delete and walk of the hash goes to the file.
#ifndef TARN_PLATFORM_DBM_H
#define TARN_PLATFORM_DBM_H

#include <cstddef>
#include <string>

struct DbmFile;

// Opens (or with mode >= 0 creates) the DBM file NAME; read-only when it cannot be written.
// Null with errno set on failure; a name that is a directory gives EISDIR.
DbmFile* dbm_file_open(const char* name, int mode);
// Closes the file: everything written is on disk.
void dbm_file_close(DbmFile* db);
// Closes every file still open; runs at exit in the process that opened them.
void dbm_file_close_all();

bool dbm_file_fetch(DbmFile* db, const char* key, size_t len, std::string& value);
bool dbm_file_store(DbmFile* db, const char* key, size_t len, const char* value, size_t vlen);
bool dbm_file_delete(DbmFile* db, const char* key, size_t len);
// Walks the keys: first = true starts over. False at the end.
bool dbm_file_key(DbmFile* db, bool first, std::string& key);

#endif
