#include "KHI_Frame.h"

#include <cstring>

#include "helpers.h"

uint16_t KHI_Frame_length(const KHI_Frame *f) { return get_le16(f->length); }

uint16_t KHI_Frame_aux(const KHI_Frame *f) { return get_le16(f->aux); }

void KHI_Frame_setLength(KHI_Frame *f, uint16_t length) { put_le16(f->length, length); }

void KHI_Frame_init(KHI_Frame *f, uint8_t service, uint16_t aux)
{
    // The payload is left as it was: only `length` says what is in use.
    f->service = service;
    f->reserved = 0;
    put_le16(f->aux, aux);
    put_le16(f->length, 0);
}

// Room for n more bytes? A length already past the payload (only possible
// in a record filled from outside) leaves no room at all.
static bool fits(const KHI_Frame *f, size_t n)
{
    size_t used = KHI_Frame_length(f);
    return used <= KHI_MAX_PAYLOAD && n <= KHI_MAX_PAYLOAD - used;
}

void KHI_Frame_add(KHI_Frame *f, const void *src, size_t n)
{
    if (n == 0 || !fits(f, n))
        return;
    uint16_t used = KHI_Frame_length(f);
    std::memcpy(f->payload + used, src, n);
    KHI_Frame_setLength(f, static_cast<uint16_t>(used + n));
}

void KHI_Frame_add_Byte(KHI_Frame *f, uint8_t value)
{
    KHI_Frame_add(f, &value, 1);
}

void KHI_Frame_add_LE_U16(KHI_Frame *f, uint16_t value)
{
    uint8_t b[2];
    put_le16(b, value);
    KHI_Frame_add(f, b, sizeof b);
}

void KHI_Frame_add_LE_U32(KHI_Frame *f, uint32_t value)
{
    uint8_t b[4];
    put_le32(b, value);
    KHI_Frame_add(f, b, sizeof b);
}
