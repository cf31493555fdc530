// The handle slot of a symbol and the process-wide I/O state. Only the record lives here:
// opening, reading and closing streams is the I/O module's, which installs handle_free_hook
// so that discarding a symbol can close what its handle holds.
#include "data/handle.h"

#include "data/stab.h"
#include "data/str.h"

IoState io_state;

void (*handle_free_hook)(Handle* h);

Handle* stab_io_new() {
    Handle* h = static_cast<Handle*>(heap_zalloc(sizeof(Handle)));
    h->page_len = 60;
    return h;
}

Handle* stab_handle_make(Stab* stab) {
    StabBody* body = stab_body(stab);
    if (!body->io) body->io = stab_io_new();
    return body->io;
}
