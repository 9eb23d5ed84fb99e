/*
 * Builds one property key from separator-joined parts and formats its value, then hands both to
 * the context's callback.
 */
#include "lib/toolbox_wren/property.h"

#include <cstdarg>

#include "lib/kesu/core/check.h"

void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned int nparts, ...) {
    kesu_check(ctx != nullptr);
    va_list args;
    va_start(args, nparts);
    kesu_string_reset(ctx->key);
    for (unsigned int i = 0; i < nparts; ++i) {
        // The key parts are read from the variable arguments first, so the list is left pointing
        // at the value arguments when it reaches the formatting call below.
        kesu_string_cat_str(ctx->key, va_arg(args, const char*));
        // The separator goes only between parts. Parts "bat" and "volt" with '.' give "bat.volt".
        if (i + 1 < nparts) {
            kesu_string_push_back(ctx->key, ctx->sep);
        }
    }
    const char* value = nullptr;
    if (fmt != nullptr) {
        kesu_string_vprintf(ctx->value, fmt, args);
        value = kesu_string_get_cstr(ctx->value);
    } else {
        value = va_arg(args, const char*);
    }
    va_end(args);
    ctx->out(kesu_string_get_cstr(ctx->key), value, ctx->last, ctx->context);
}
