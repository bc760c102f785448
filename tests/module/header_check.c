/* Compiles the public header as C: a C host must be able to include it. */
#include "zvdice.h"

typedef void (*ZVdiceFunction)(const char*, const void*, const void*, const void*, const char*,
                               const char*, char*);

/* The declaration's type is what a host resolves by name. */
static const ZVdiceFunction zvdice_export_type_check = &ZVdice;
static char zvdice_reply_buffer_check[ZVDICE_REPLY_CAPACITY];

const void* zvdice_header_check_anchor(void) {
    (void)zvdice_reply_buffer_check;
    return (const void*)&zvdice_export_type_check;
}
