// zolkmt.h: libzolkmt, the address-matching engine: standardises address text into a match key by the rules of an
// STN file and scores candidate records by the rules of a MAT file (rule languages in platform/zolkmt/README.md).
//
// Shared rules:
// - Results: 0 success (aseOK, mkeOK, mteOK), a positive ZOLK_* code otherwise; ZOLK_LibInit alone answers
//   non-zero for success. A failure keeps a text on the library ("<file> line <n>: <reason>" for a rule file),
//   read with ZOLK_LibGetErrorText.
// - Handles are opaque. A library and everything made from it belong to one thread at a time; separate libraries
//   share nothing, so several threads may each drive their own at once.
// - Call order: ZOLK_LibInit, ZOLK_cbSet, ZOLK_mkInit, ZOLK_asStanComp, ZOLK_mtInit, ZOLK_mtLoad; per input
//   ZOLK_asProcStan, ZOLK_mkSet, ZOLK_mtNewList, ZOLK_mtNewCand..., ZOLK_mtMatch, ZOLK_mtGetCand...,
//   ZOLK_mtEndMatch, ZOLK_mtFreeCands; release in reverse.
// - Rule files are opened by name through callback slot 3, once per compile or load (INCLUDEd tables too), and
//   read with the fgets (10), feof (6) and fclose (4) slots only. Numbers in them are read the same way in every
//   locale.
// - A key is named by its STN file name up to the first '.'; field values are stored upper-case and cut to the
//   field's size.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

typedef struct ZOLK_LIB ZOLK_LIB;          // one engine: callbacks, client data, last error
typedef struct ZOLK_MKEY ZOLK_MKEY;        // a set of match keys, each named by its key name
typedef struct ZOLK_STAN ZOLK_STAN;        // a standardiser compiled from an STN file for one key
typedef struct ZOLK_MATCHER ZOLK_MATCHER;  // a matcher over one match-key set
typedef struct ZOLK_RULES ZOLK_RULES;      // match rules loaded from a MAT file for one key
typedef struct ZOLK_CANDLIST ZOLK_CANDLIST;  // candidate records of one match
typedef struct ZOLK_RESULT ZOLK_RESULT;      // the scored, ranked candidates of one match

enum ZOLK_CODES {
  ZOLK_OK = 0,
  ZOLK_BAD_HANDLE = 1,      // a null or foreign handle
  ZOLK_NO_MEMORY = 2,
  ZOLK_BAD_ARGUMENT = 3,    // a null text or buffer, a size out of range, a record shorter than the rules read
  ZOLK_NO_CANDIDATE = 4,    // mtMatch of an empty list; mtGetCand of a rank past the list
  ZOLK_UNKNOWN_KEY = 5,     // no key of that name in the set
  ZOLK_UNKNOWN_FIELD = 6,   // no field of that name (or index) in the key
  ZOLK_KEY_EXISTS = 7,      // asStanComp of a key name the set already holds
  ZOLK_FILE_OPEN = 8,       // a rule file did not open (its name in the error text)
  ZOLK_FILE_READ = 9,       // a rule file could not be read to its end
  ZOLK_SYNTAX = 10,         // a rule file line the engine refuses (file and line in the error text)
  ZOLK_RULES_KEY = 11,      // rules loaded for another key than the one matched
  ZOLK_WARNING = 12,        // scored (mtMatch) or filled (mtGetCand), but a MATCH line found no key value
  ZOLK_NO_CALLBACK = 13,    // a file or memory slot without a function
  ZOLK_MAX_CANDIDATES = 28, // mteMAX_CANDIDATES: the list holds ZOLK_LIST_CAPACITY records
};

enum {
  ZOLK_LIST_CAPACITY = 1000,   // candidates one list takes
  ZOLK_MAX_FIELDS = 64,        // fields of one key
  ZOLK_FIELD_NAME_SIZE = 16,   // field names: at most 15 characters
  ZOLK_MAX_FIELD_SIZE = 255,   // bytes of one field value
  ZOLK_MAX_LINE = 511,         // characters of one rule-file line
  ZOLK_MAX_INCLUDE_DEPTH = 8,  // nested INCLUDE lines
  ZOLK_ERROR_TEXT_SIZE = 512,
  ZOLK_MAX_COMPARE = 255,      // characters a string comparison looks at
};

// Callback slots (ZOLK_cbSet). Every callback gets the library first.
enum ZOLK_SLOTS {
  ZOLK_CB_MALLOC = 0,
  ZOLK_CB_REALLOC = 1,
  ZOLK_CB_FREE = 2,
  ZOLK_CB_FOPEN = 3,
  ZOLK_CB_FCLOSE = 4,
  ZOLK_CB_FFLUSH = 5,
  ZOLK_CB_FEOF = 6,
  ZOLK_CB_FSEEK = 7,
  ZOLK_CB_REWIND = 8,
  ZOLK_CB_FGETC = 9,
  ZOLK_CB_FGETS = 10,
  ZOLK_CB_FREAD = 11,
  ZOLK_CB_FWRITE = 12,
  ZOLK_CB_COUNT = 13,
};
typedef void* (*ZOLK_MALLOC_FN)(ZOLK_LIB* lib, size_t size);
typedef void* (*ZOLK_REALLOC_FN)(ZOLK_LIB* lib, void* p, size_t size);
typedef void (*ZOLK_FREE_FN)(ZOLK_LIB* lib, void* p);
typedef void* (*ZOLK_FOPEN_FN)(ZOLK_LIB* lib, const char* name, const char* mode);  // a file handle or null
typedef int (*ZOLK_FCLOSE_FN)(ZOLK_LIB* lib, void* f);
typedef int (*ZOLK_FFLUSH_FN)(ZOLK_LIB* lib, void* f);
typedef int (*ZOLK_FEOF_FN)(ZOLK_LIB* lib, void* f);  // non-zero at the end of the file
typedef int (*ZOLK_FSEEK_FN)(ZOLK_LIB* lib, void* f, long offset, int whence);
typedef void (*ZOLK_REWIND_FN)(ZOLK_LIB* lib, void* f);
typedef int (*ZOLK_FGETC_FN)(ZOLK_LIB* lib, void* f);
typedef char* (*ZOLK_FGETS_FN)(ZOLK_LIB* lib, char* buffer, int n, void* f);
typedef size_t (*ZOLK_FREAD_FN)(ZOLK_LIB* lib, void* p, size_t size, size_t count, void* f);
typedef size_t (*ZOLK_FWRITE_FN)(ZOLK_LIB* lib, const void* p, size_t size, size_t count, void* f);

// ---- Library ----

// A new library in *lib with the C library's memory and stdio functions in every slot and no client data.
// Non-zero on success; 0 (with *lib null) without memory or for a null lib.
int ZOLK_LibInit(ZOLK_LIB** lib);
// Frees the library; the key sets, standardisers and matchers made from it must be released before. Null allowed.
int ZOLK_LibExit(ZOLK_LIB* lib);
// One pointer kept for the callbacks (not owned).
int ZOLK_LibSetClientData(ZOLK_LIB* lib, void* data);
void* ZOLK_LibGetClientData(ZOLK_LIB* lib);
// Installs fn in slot (0..12); a null fn puts the built-in function back. ZOLK_BAD_ARGUMENT for another slot.
int ZOLK_cbSet(ZOLK_LIB* lib, int slot, void* fn);
// The function in slot, null for another slot.
void* ZOLK_cbGet(ZOLK_LIB* lib, int slot);
// The code and text of the library's last failure into text (at most size - 1 characters); 0 and "" when none.
int ZOLK_LibGetErrorText(ZOLK_LIB* lib, char* text, int size);

// ---- Match keys ----

// A new empty key set of lib in *mk.
int ZOLK_mkInit(ZOLK_LIB* lib, ZOLK_MKEY** mk);
// Drops the key of that name (its standardiser must be closed before).
int ZOLK_mkFree(ZOLK_MKEY* mk, const char* key);
// Frees the set and every key still in it. Null allowed.
int ZOLK_mkClose(ZOLK_MKEY* mk);
// Stores value upper-cased, cut to the field's size (leading and trailing blanks dropped).
int ZOLK_mkSet(ZOLK_MKEY* mk, const char* key, const char* field, const char* value);
// The value into buffer, which must hold the field's size + 1 bytes.
int ZOLK_mkGet(ZOLK_MKEY* mk, const char* key, const char* field, char* buffer);
// The value into buffer of size bytes (at most size - 1 characters; size >= 1).
int ZOLK_mkGetBuf(ZOLK_MKEY* mk, const char* key, const char* field, char* buffer, int16_t size);
// Empties every value of the key.
int ZOLK_mkClear(ZOLK_MKEY* mk, const char* key);
// Every value, blank-padded to its field's size, in key order into buffer (key length bytes and a NUL).
int ZOLK_mkCopy(ZOLK_MKEY* mk, const char* key, char* buffer);
// The values back from such a buffer (key length bytes; a shorter text leaves the rest empty).
int ZOLK_mkCopyFromString(ZOLK_MKEY* mk, const char* key, const char* buffer);
int ZOLK_mkGetNumFields(ZOLK_MKEY* mk, const char* key, int16_t* count);
// Field index (from 1): name (ZOLK_FIELD_NAME_SIZE bytes), type 'C' or 'N', start (from 0) and size in the key.
int ZOLK_mkGetFieldDef(ZOLK_MKEY* mk, const char* key, int16_t index, char* name, uint8_t* type, int16_t* start,
                       int16_t* size);

// ---- Standardiser ----

// Compiles the STN file (and the tables it includes) into *stan and defines its key (named after the file) in mk;
// *key_length = the key's length in bytes. ZOLK_FILE_OPEN, ZOLK_FILE_READ, ZOLK_SYNTAX (file and line in the error
// text), ZOLK_KEY_EXISTS.
int ZOLK_asStanComp(const char* stn_file, ZOLK_STAN** stan, ZOLK_MKEY* mk, int16_t* key_length);
// Accepted for the call order; the formats are always the current ones.
int ZOLK_asSetNewFormats(ZOLK_STAN* stan);
// Standardises text into the key: every field of the key is set (empty where the text has nothing for it).
// work_in receives the text as split into words (upper-cased, one blank between words), work_out the class of
// each word (one letter per word); both hold 256 bytes. *flags: 1 on the way in; on return 1, or 3 when words were
// left that no field took (they are dropped). original is the caller's untouched text (may equal text).
int ZOLK_asProcStan(ZOLK_STAN* stan, const char* text, char* work_in, char* work_out, int16_t* flags,
                    const char* original);
int ZOLK_asCloseStan(ZOLK_STAN* stan);

// ---- Matcher ----

int ZOLK_mtInit(ZOLK_MATCHER** mt, ZOLK_MKEY* mk);
// Loads the MAT file for key into *rules. flags must be 0. ZOLK_FILE_OPEN, ZOLK_FILE_READ, ZOLK_SYNTAX,
// ZOLK_UNKNOWN_KEY, ZOLK_UNKNOWN_FIELD (a MATCH line naming a key field the key lacks; file and line in the text).
int ZOLK_mtLoad(ZOLK_MATCHER* mt, const char* mat_file, const char* key, int flags, ZOLK_RULES** rules);
// A new empty list of records of length bytes.
int ZOLK_mtNewList(ZOLK_MATCHER* mt, int16_t length, ZOLK_CANDLIST** list);
// Appends a copy of the list's length bytes of buffer. ZOLK_MAX_CANDIDATES when the list is full.
int ZOLK_mtNewCand(ZOLK_MATCHER* mt, ZOLK_CANDLIST* list, const char* buffer);
// Scores every record against the key's current values and ranks them (best first; equal scores keep list order).
// 0 or ZOLK_WARNING (scored); ZOLK_NO_CANDIDATE for an empty list; ZOLK_BAD_ARGUMENT when a VAR of the rules lies
// past the records' length.
int ZOLK_mtMatch(ZOLK_MATCHER* mt, ZOLK_RULES* rules, ZOLK_CANDLIST* list, ZOLK_RESULT** result);
// The record of rank -rank (rank = -1 the best) into buffer (the list's length bytes and a NUL), its raw score
// (hundredths of log2 likelihood ratios: what it earned over the agreements of the lines that count for it, lines
// blank in the key and the record left out, times the rules' whole maximum; rounded, clipped to int16), its side ('L', 'R' or 0) and its percent along the
// matched range (0..100; -1 when no D_INT line placed it). 0 or ZOLK_WARNING (filled); ZOLK_NO_CANDIDATE past the
// list.
int ZOLK_mtGetCand(ZOLK_MATCHER* mt, ZOLK_RESULT* result, int16_t rank, char* buffer, int16_t* raw_score, char* side,
                   float* percent);
// Free the result and the list of one match and clear the handles. Null handles allowed.
int ZOLK_mtEndMatch(ZOLK_MATCHER* mt, ZOLK_RESULT** result);
int ZOLK_mtFreeCands(ZOLK_MATCHER* mt, ZOLK_CANDLIST** list);
int ZOLK_mtFreeRules(ZOLK_RULES** rules);
int ZOLK_mtClose(ZOLK_MATCHER* mt);

// ---- Text comparison ----

// Similarity of two texts on 0..900 (900: equal, letter case aside): 900 times the Jaro similarity with a window of
// 2 (longer text up to 10 characters), 3 (11..15) or 4 (16 and over). Texts are compared on their first
// ZOLK_MAX_COMPARE characters, each UTF-8 character one (an accented letter is one letter, upper-cased by Unicode's
// rules), a byte that begins no character one of its own. Allocates nothing.
int ZOLK_strSimilarity(const char* a, const char* b);
// The characters ZOLK_strSimilarity compares of a text, as it reads them, into out (room for ZOLK_MAX_COMPARE): the
// first ZOLK_MAX_COMPARE, ASCII letters upper-cased, other characters by Unicode's simple upper case, a byte that
// begins no character as 0x200000 | byte. The count.
int ZOLK_strCompareCharacters(const char* text, uint32_t* out);

// Upper case of UTF-8 text by Unicode's rules ("élysée" is "ÉLYSÉE", "straße" "STRASSE"), into out of size bytes,
// cut at a whole character; bytes that are not UTF-8 stay as they are. The length written. Keys, standardised text
// and the records compared with them are upper-cased this one way.
int ZOLK_strUpper(const char* text, char* out, int size);

}  // extern "C"
