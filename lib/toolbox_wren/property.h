// Hierarchical key/value output for information reports: keys are built
// from parts joined by a separator, values formatted or given as text.
#pragma once

#include "lib/kesu/core/string.h"

typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);

typedef struct {
    KesuString* key;    // built by property_value_out
    KesuString* value;  // scratch for formatted values
    PropertyValueCallback out;
    char sep;   // placed between key parts
    bool last;  // handed to `out` unchanged
    void* context;
} PropertyValueContext;

// Arguments after `nparts`: the `nparts` key parts (const char*), then either
// the values `fmt` formats, or (fmt null) the value text itself. Calls
// ctx->out once. A null context is a check failure.
void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned int nparts, ...);
