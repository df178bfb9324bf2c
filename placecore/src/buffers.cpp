// buffers.cpp: the growable text Buffer (256 bytes at first, doubled on demand, terminated when read) and the
// growable byte block MemBuf (a power of two).
#include <cstdlib>
#include <cstring>

#include "placecore/le_text.h"

namespace {

// Moves the text to a block twice as large, or to 256 bytes the first time; after a failure the
// buffer is as it was. One step is enough because Buffer_add_char asks for room one character at a
// time.
int grow(Buffer* b) {
  // Doubling 1 << 30 would overflow int.
  if (b->capacity >= (1 << 30)) return LE_FAIL(LE_OUT_OF_MEMORY, "buffer->capacity < 1 GiB");
  const int capacity = b->capacity == 0 ? 256 : b->capacity * 2;
  char* bigger = static_cast<char*>(std::realloc(b->Buffer, static_cast<size_t>(capacity)));
  if (bigger == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "realloc(buffer->Buffer)");
  b->Buffer = bigger;
  b->capacity = capacity;
  return 0;
}

// Replaces the -1 that Buffer_get_for_mod leaves with the real length, so it has to run before
// length is used.
void settle(Buffer* b) {
  if (b->length == -1) b->length = b->Buffer != nullptr ? static_cast<int>(std::strlen(b->Buffer)) : 0;
}

}  // namespace

extern "C" {

void Buffer_init(Buffer* buffer) {
  buffer->Buffer = nullptr;
  buffer->capacity = 0;
  buffer->length = 0;
}

int Buffer_create(Buffer** buffer) {
  if (buffer == nullptr) return LE_FAIL(LE_INVALID_POINTER, "buffer != NULL");
  *buffer = static_cast<Buffer*>(std::malloc(sizeof(Buffer)));
  if (*buffer == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "malloc(Buffer)");
  Buffer_init(*buffer);
  return 0;
}

int Buffer_add_char(Buffer* buffer, char c) {
  settle(buffer);
  // One byte stays free for the NUL that Buffer_get writes: with 255 characters in 256 bytes, the
  // next one first grows the block to 512.
  if (buffer->length + 1 >= buffer->capacity) {
    if (int rc = grow(buffer)) return rc;
  }
  buffer->Buffer[buffer->length++] = c;
  return 0;
}

// A failure midway keeps the characters already added. The span must not lie in this buffer, whose
// memory may move while it is read.
int Buffer_add_span(Buffer* buffer, const char* first, const char* end) {
  for (const char* p = first; p != nullptr && p < end; ++p) {
    if (int rc = Buffer_add_char(buffer, *p)) return rc;
  }
  return 0;
}

int Buffer_add(Buffer* buffer, const char* text) {
  if (text == nullptr) return 0;
  return Buffer_add_span(buffer, text, text + std::strlen(text));
}

// The space depends on the buffer alone: an empty one gets none, and a null text after earlier
// text still adds it.
int Buffer_add_w_sep(Buffer* buffer, const char* text) {
  if (Buffer_get_len(buffer) > 0) {
    if (int rc = Buffer_add_char(buffer, ' ')) return rc;
  }
  return Buffer_add(buffer, text);
}

const char* Buffer_get(Buffer* buffer) {
  if (buffer->Buffer == nullptr) return "";
  settle(buffer);
  buffer->Buffer[buffer->length] = 0;
  return buffer->Buffer;
}

int Buffer_get_for_mod(Buffer* buffer, char** text) {
  if (text == nullptr) return LE_FAIL(LE_INVALID_POINTER, "text != NULL");
  if (buffer->Buffer == nullptr) {
    if (int rc = grow(buffer)) return rc;
    buffer->length = 0;
  }
  settle(buffer);
  buffer->Buffer[buffer->length] = 0;
  // The caller may now change the text, so its length is unknown; the edit must stay within
  // capacity and leave a NUL for strlen to find.
  buffer->length = -1;
  *text = buffer->Buffer;
  return 0;
}

int Buffer_get_len(Buffer* buffer) {
  settle(buffer);
  return buffer->length;
}

// Keeps the memory for the next text.
void Buffer_reset(Buffer* buffer) { buffer->length = 0; }

void Buffer_done(Buffer* buffer) {
  std::free(buffer->Buffer);
  Buffer_init(buffer);
}

void Buffer_free(Buffer* buffer) {
  if (buffer == nullptr) return;
  Buffer_done(buffer);
  std::free(buffer);
}

int MemBuf_create(MemBuf** membuf) {
  if (membuf == nullptr) return LE_FAIL(LE_INVALID_POINTER, "membuf != NULL");
  *membuf = static_cast<MemBuf*>(std::malloc(sizeof(MemBuf)));
  if (*membuf == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "malloc(MemBuf)");
  MemBuf_init(*membuf);
  return 0;
}

// A first request for 300 bytes allocates 512; a later one for 200 returns the same block, as
// nothing shrinks here. After a failure the old block is still held.
int MemBuf_set_size(MemBuf* membuf, int size, void** memory) {
  if (memory == nullptr) return LE_FAIL(LE_INVALID_POINTER, "memory != NULL");
  if (size > membuf->size) {
    // Wider than int, so a size above 1 GiB reaches 2^31 and is refused instead of overflowing.
    long long want = 1;
    while (want < size) want *= 2;
    if (want > 0x40000000LL) return LE_FAIL(LE_OUT_OF_MEMORY, "size <= 1 GiB");
    void* bigger = std::realloc(membuf->memory, static_cast<size_t>(want));
    if (bigger == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "realloc(membuf->memory)");
    membuf->memory = bigger;
    membuf->size = static_cast<int>(want);
  }
  *memory = membuf->memory;
  return 0;
}

void MemBuf_init(MemBuf* membuf) {
  membuf->memory = nullptr;
  membuf->size = 0;
}

void MemBuf_done(MemBuf* membuf) {
  std::free(membuf->memory);
  MemBuf_init(membuf);
}

void MemBuf_free(MemBuf* membuf) {
  if (membuf == nullptr) return;
  MemBuf_done(membuf);
  std::free(membuf);
}

}  // extern "C"
