// rule_table_files.h: rule files of the database's geocoding rule table held whole in memory (TblFile), with
// stdio-like operations the matching engine calls through its file callbacks 3 to 12 in rule-table mode. A file is
// exported through the connection of the calling thread's engine instance (attribute LE_ENV_CONNECTION).
//
// The operations keep C stdio's results (fread and fwrite answer element counts, fseek with SEEK_END goes to size +
// offset, fgetc answers a byte as 0..255 and -1 only at the end). A TblFile belongs to the engine that opened it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zolkmt/zolkmt.h"

extern "C" {

enum { TBLFILE_INITIAL_CAPACITY = 1024, TBLFILE_NAME_UNITS = 512, TBLFILE_DIGEST_SIZE = 33 };

typedef struct TblFile {
  char tag[4];  // "%-\" and a NUL, never read
  int32_t pos;
  int32_t size;
  int32_t capacity;
  char* buf;
} TblFile;

// The rule file of that name from the rule table; null (the failure recorded) when it cannot be had: no engine
// instance or connection, no memory, the export failing, or a name the table does not hold (the error stack then
// holds only LE_GCDRULE_NOT_FOUND with the name). The mode is not used.
TblFile* tbl_fopen(const char* name, const char* mode);
int tbl_fclose(TblFile* f);  // 0, -1 for null
int tbl_fflush(TblFile* f);  // 0
int tbl_feof(TblFile* f);    // 1 when pos >= size
void tbl_rewind(TblFile* f);
// Target: offset (SEEK_SET), pos + offset (SEEK_CUR), size + offset (SEEK_END); 0, or -1 for a target outside
// 0..size (pos unchanged) or another whence.
int tbl_fseek(TblFile* f, long offset, int whence);
int tbl_fgetc(TblFile* f);  // the next byte 0..255, -1 at the end
// The next line (through its line feed) cut to n - 1 bytes, the rest of a longer line skipped; CR LF ends as LF.
char* tbl_fgets(char* buffer, int n, TblFile* f);
size_t tbl_fread(void* destination, size_t size, size_t count, TblFile* f);   // whole elements read
size_t tbl_fwrite(const void* source, size_t size, size_t count, TblFile* f);  // count, or 0 when it cannot grow
int tbl_fprintf(int x);                                                       // x
// The MD5 digest of the file's bytes (0..size) in 32 lower-case hexadecimal digits and a NUL, as the database's
// md5() writes it; an empty text when it cannot be made. What a kept locator compares with the rule table's rows.
void tbl_file_digest(const TblFile* f, char digest[TBLFILE_DIGEST_SIZE]);
// TZS_wastrcpy with the default code page.
char16_t* wastrcpy_with_default_cpg(char16_t* destination, const char* source);

// The engine's callbacks 3 to 12: the library handle first, then the operation above.
void* _tbl_fopen(ZOLK_LIB* lib, const char* name, const char* mode);
int _tbl_fclose(ZOLK_LIB* lib, void* f);
int _tbl_fflush(ZOLK_LIB* lib, void* f);
int _tbl_feof(ZOLK_LIB* lib, void* f);
int _tbl_fseek(ZOLK_LIB* lib, void* f, long offset, int whence);
void _tbl_rewind(ZOLK_LIB* lib, void* f);
int _tbl_fgetc(ZOLK_LIB* lib, void* f);
char* _tbl_fgets(ZOLK_LIB* lib, char* buffer, int n, void* f);
size_t _tbl_fread(ZOLK_LIB* lib, void* p, size_t size, size_t count, void* f);
size_t _tbl_fwrite(ZOLK_LIB* lib, const void* p, size_t size, size_t count, void* f);

}  // extern "C"
