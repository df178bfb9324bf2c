// le_text.h: the containers and text routines all location libraries share: List (a growable array of element
// pointers with free and compare callbacks) and its string form StrList, character classes and case folding that
// do not depend on the locale, the tokenizer, trimming and unquoting, bounded copies, environment lookups and
// expansion, search-path file opening, and the growable text Buffer and byte MemBuf.
//
// Characters: below 128 the engine's ASCII tables decide ('_' is a letter; '.' and ':' a class of their own);
// from 128 on a byte never folds (it may be part of a UTF-8 character) and the classes answer 0, the same on every
// host and in every locale. Growth failures of lists answer 1; Buffer and MemBuf failures
// -65 / -12, recorded on the engine instance.
#pragma once

#include <stdio.h>
#include <sys/stat.h>

#include "placecore/le_base.h"

extern "C" {

typedef void (*LIST_FREE_FUNC)(void* element, int index);
// Called with the address of an element and the address of another element or key; 0 means equal; also the sort
// order.
typedef int (*LIST_COMPARE_FUNC)(const void* a, const void* b);

typedef struct List {
  int position;  // read position of ListGetNext
  int capacity;  // slots allocated (16 at first; after every add count < capacity)
  int count;
  void** elements;
  LIST_FREE_FUNC free_func;  // called for non-null elements only
  LIST_COMPARE_FUNC compare_func;
} List;

// A new empty list (null without memory); ListBasicNew with the two callbacks.
List* ListNew(void);
List* ListBasicNew(LIST_FREE_FUNC free_func, LIST_COMPARE_FUNC compare_func);
// Appends; 1 when growing failed (the element is then kept only if it fitted), else 0.
int ListAdd(List* list, void* element);
int ListCheckRealloc(List* list);
// Allocates size bytes filled with fill, appends and returns them (null without memory).
void* ListAddNew(List* list, int size, int fill);
int ListGetCount(const List* list);
void* ListGet(const List* list, int index);
void ListReset(List* list);
void* ListGetNext(List* list);
void** ListGetList(const List* list);
// -1 outside 0..count-1; frees element index through the callback when free_flag is set, closes the gap; 0.
int ListRemove(List* list, int index, int free_flag);
// Frees element index and leaves a null slot; -1 outside the list.
int ListFreeElt(List* list, int index);
void ListPurgeFreed(List* list);
void ListRemoveAll(List* list);
// Frees every element and the list; null allowed.
void ListDelete(List* list);
// Linear search with the compare callback from the front by step; *index = the first equal element's index or -1.
// No compare callback: null, *index untouched.
void* ListFind(const List* list, const void* key, int step, int* index);
int ListRemoveByVal(List* list, const void* key, int free_flag);
void ListSort(List* list);
// Sorts the list in place and returns a new string list holding the first of each run of equal texts (null without
// memory).
List* ListReturnUniques(List* list);
void* ListPop(List* list);

// Lists of owned text copies, compared with strcmp (case_sensitive) or STRICMP.
List* StrListNew(int case_sensitive);
int StrListAdd(List* list, const char* text);
int StrListRemove(List* list, const char* text);
// A new array of count copies of the texts (null without memory); each copy and the array are freed with free().
char** StrListReturnList(const List* list);
void StrListFreeFunc(void* element, int index);
int str_list_sort_func_case_sens(const void* a, const void* b);
int str_list_sort_func_case_insens(const void* a, const void* b);

// ---- Characters ----
extern const int32_t ASCII_UPPER[128];
extern const int32_t ASCII_LOWER[128];
extern const int32_t g_alphanumdot[256];
int TOUPPER(int c);
int TOLOWER(int c);
// Compares after upper-casing each byte (unsigned), stopping at the first difference or the end of a; the
// difference of the two upper-cased bytes there.
int STRICMP(const char* a, const char* b);
int ISSPACE(int c);
int ISALPHA(int c);
int ISALNUM(int c);
int ISDIGIT(int c);

// ---- Strings ----

// Splits the writable text in place into at most max tokens (see the engine's description: separator, quotes that
// protect separators and are removed, an escape that takes the next character, a terminator that ends the text, pad
// characters trimmed from each token; a 0 argument leaves that role unused). *count = tokens found. 0, or -1 for an
// unclosed quote, a dangling escape, or text left after the max-th token.
int Tokenize(char* text, char** tokens, int max, int* count, char separator, char open_quote, char close_quote,
             char escape, char terminator, char pad);
char* Trim(char* text);
char* Unquote(char* text, char quote);
char* estrcpy(char* dst, const char* src);
// n = 0 writes nothing and returns dst; else at most n - 1 characters and a NUL; returns the NUL's address.
char* estrncpy(char* dst, const char* src, int n);
// -66 null name or size <= 0; -65 null dst; set: 0 (cut to size - 1); unset: "" and -1.
int get_environment_variable(const char* name, char* dst, int size);
// $NAME and ${NAME} replaced by their values (unset: nothing); result cut to 255 characters and to size - 1;
// backslashes become '/'. -66 null text or size < 1, -65 null dst.
int expand_environment_variables(const char* text, char* dst, int size);
int _expand_environment_variables(const char* text, char marker, char open, char close, int backslash_flag, char* dst,
                                  int size);
// Appends '/' unless the path already ends with one (the empty path becomes "/"); the new length. path must have
// room for one more character.
int add_path_separator(char* path);
int is_absolute_pathname(const char* path);
// The name as given when the search list is empty or the name absolute; else each ';'-separated entry + '/' + name
// in order (entry and name within 1023 characters); the first that opens, or null.
FILE* fopen_with_search_path(const char* name, const char* mode, const char* search_list);
// The status (stat) of the file fopen_with_search_path would open for reading: the first readable one found the
// same way. 0, or -1 when there is none.
int stat_with_search_path(const char* name, const char* search_list, struct stat* st);

// ---- Buffers ----

typedef struct Buffer {
  char* Buffer;  // null until the first append
  int capacity;  // 0, then 256, doubled on demand
  int length;    // -1: counted again before the next use
} Buffer;

void Buffer_init(Buffer* buffer);
int Buffer_create(Buffer** buffer);
int Buffer_add(Buffer* buffer, const char* text);
int Buffer_add_char(Buffer* buffer, char c);
int Buffer_add_w_sep(Buffer* buffer, const char* text);
int Buffer_add_span(Buffer* buffer, const char* first, const char* end);
// The terminated text ("" for a buffer that never held memory).
const char* Buffer_get(Buffer* buffer);
// A writable terminated text (256 bytes for an empty buffer); the next operation counts its length again.
int Buffer_get_for_mod(Buffer* buffer, char** text);
int Buffer_get_len(Buffer* buffer);
void Buffer_reset(Buffer* buffer);
void Buffer_done(Buffer* buffer);
void Buffer_free(Buffer* buffer);

typedef struct MemBuf {
  void* memory;
  int size;  // bytes; a power of two once allocated
} MemBuf;

int MemBuf_create(MemBuf** membuf);
// Grows to the smallest power of two not below size (contents kept); *memory = the memory. -65, -12.
int MemBuf_set_size(MemBuf* membuf, int size, void** memory);
void MemBuf_init(MemBuf* membuf);
void MemBuf_done(MemBuf* membuf);
void MemBuf_free(MemBuf* membuf);

}  // extern "C"
