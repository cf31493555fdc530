// Stream buffers of our own size for files and pipes. A large buffer turns many short writes
// into few system calls; a terminal keeps the library's line buffering so that prompts and
// output interleave as the user expects. The buffers are freed when their stream is closed.
#include "platform/stream.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

// The buffers given to open streams; released when the stream is closed.
static std::vector<std::pair<FILE*, char*>> stream_buffers;

void stream_buffer(FILE* fp) {
    struct stat st;
    if (!fp || fstat(fileno(fp), &st) != 0) return;
    if (S_ISCHR(st.st_mode) && isatty(fileno(fp))) return;
    char* buf = static_cast<char*>(std::malloc(STREAM_BUFFER));
    if (!buf) return;
    if (setvbuf(fp, buf, _IOFBF, STREAM_BUFFER) != 0) {
        std::free(buf);
        return;
    }
    stream_buffers.emplace_back(fp, buf);
}

int stream_close(FILE* fp) {
    int rc = std::fclose(fp);
    // Every buffer recorded for this address is free now, also one of a stream closed
    // elsewhere whose address came back.
    for (std::size_t i = stream_buffers.size(); i-- > 0;)
        if (stream_buffers[i].first == fp) {
            std::free(stream_buffers[i].second);
            stream_buffers.erase(stream_buffers.begin() + static_cast<long>(i));
        }
    return rc;
}
