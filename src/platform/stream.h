// Stream buffers: files and pipes get large buffers of their own, and output appends to
// the buffer without the stream lock. Errors stay on the stream's error flag, as with
// fwrite: a failed flush is seen by ferror and by the close.
#ifndef TARN_PLATFORM_STREAM_H
#define TARN_PLATFORM_STREAM_H

#include <cstddef>
#include <cstdio>
#include <cstring>

constexpr std::size_t STREAM_BUFFER = 64 * 1024;

// Gives a new stream (no I/O done on it yet) a buffer of STREAM_BUFFER bytes unless it is
// on a terminal, which keeps the library's buffering (line by line).
void stream_buffer(FILE* fp);
// fclose, and the release of the buffer stream_buffer gave the stream.
int stream_close(FILE* fp);

// Writes len bytes; false when the write failed (the error flag is set then).
inline bool stream_write(FILE* fp, const char* p, std::size_t len) {
    // A fully buffered stream that is writing has room up to _IO_write_end; a line-buffered
    // or unbuffered one keeps _IO_write_end at or below _IO_write_ptr, so the library call
    // sees every byte and flushes as it should.
    if (fp->_IO_write_end - fp->_IO_write_ptr >= static_cast<std::ptrdiff_t>(len)) {
        if (len) std::memcpy(fp->_IO_write_ptr, p, len);
        fp->_IO_write_ptr += len;
        return true;
    }
    return fwrite_unlocked(p, 1, len, fp) == len;
}

inline bool stream_put(FILE* fp, char c) {
    return putc_unlocked(c, fp) != EOF;
}

#endif
