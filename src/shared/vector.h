// void_vector: the growable byte vector behind the device layer's registries
// and lists. Element sizes are given in bytes; the typed wrappers below pass
// sizeof of the element type.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tg_assert.h"

typedef struct void_vector {
    int32_t len;   // bytes in use
    int32_t size;  // bytes allocated
    char* data;    // null while empty and never grown
} void_vector;

static inline void* void_vector_ref(void_vector* vec, int64_t i)
{
    TG_ASSERT(i < vec->len);
    return vec->data + i;
}

static inline void* void_vector_back(void_vector* vec, int32_t len)
{
    TG_ASSERT(len <= vec->len);
    return vec->data + (vec->len - len);
}

static inline void void_vector_push_back(void_vector* vec, const void* data, int32_t len)
{
    // The byte count must stay representable in 32 bits: refuse rather than
    // wrap and write past the block.
    TG_ASSERT((int64_t)vec->len + len <= INT32_MAX);
    int64_t need = (int64_t)vec->len + len;
    if (vec->size < need) {
        int64_t size = vec->size == 0 ? len : vec->size;
        while (size < need)
            size *= 2;
        if (size > INT32_MAX)
            size = INT32_MAX;
        char* grown = (char*)realloc(vec->data, (size_t)size);
        TG_ASSERT(grown != NULL);
        vec->data = grown;
        vec->size = (int32_t)size;
    }
    memcpy(vec->data + vec->len, data, (size_t)len);
    vec->len += len;
}

static inline void void_vector_pop_back(void_vector* vec, int32_t len)
{
    vec->len -= len;
    TG_ASSERT(vec->len >= 0);
}

static inline int32_t void_vector_len(const void_vector* vec, int32_t elem_len)
{
    return vec->len / elem_len;
}

static inline void vector_clear(void_vector* vec)
{
    vec->len = 0;
}

// Releases the storage; the vector is empty and never grown afterwards.
static inline void vector_free(void_vector* vec)
{
    free(vec->data);
    vec->data = NULL;
    vec->len = 0;
    vec->size = 0;
}

// Typed wrappers: element index instead of byte offset.
#define vector_ref(T, vec, i) ((T*)void_vector_ref((vec), (int64_t)(i) * (int64_t)sizeof(T)))
#define vector_back(T, vec) ((T*)void_vector_back((vec), (int32_t)sizeof(T)))
#define vector_push_back(T, vec, value)                                   \
    do {                                                                  \
        T vector_push_tmp_ = (value);                                     \
        void_vector_push_back((vec), &vector_push_tmp_, (int32_t)sizeof(T)); \
    } while (0)
#define vector_pop_back(T, vec) void_vector_pop_back((vec), (int32_t)sizeof(T))
#define vector_len(T, vec) void_vector_len((vec), (int32_t)sizeof(T))
