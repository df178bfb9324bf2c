// message_file.cpp: reading and splitting message files, the release record and the build identification.
// The table points into one allocation of the whole file; nothing is copied per message.

#include "svrsys/message_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tze/tze_errors.h"
#include "tze/tze_release.h"
#include "tze/tze_string.h"

extern "C" const char molv_qfeid_text[] = TZE_QFE_TEXT;

namespace {

constexpr int kErrorStep = 500;
constexpr int kWarningStep = 20;
constexpr size_t kMarkerSpan = 80;
constexpr char kMarker[] = "WARNING MESSAGE";

// One growing array of line pointers.
struct line_array {
  char** lines = nullptr;
  int count = 0;
  int room = 0;
  int step = 0;

  bool push(char* line) {
    if (count == room) {
      char** grown = static_cast<char**>(realloc(lines, sizeof(char*) * static_cast<size_t>(room + step)));
      if (!grown) return false;
      lines = grown;
      room += step;
    }
    lines[count++] = line;
    return true;
  }
  // The end pointer closes the array without counting as a message.
  bool close(char* end) {
    if (!push(end)) return false;
    --count;
    return true;
  }
};

bool is_marker_line(const char* line, size_t length) {
  size_t span = length < kMarkerSpan ? length : kMarkerSpan;
  return memmem(line, span, kMarker, sizeof kMarker - 1) != nullptr;
}

// Client-supplied language and file names must not lead out of the message folder.
bool plain_name(const char* name) { return name && !strchr(name, '/'); }

int read_whole_file(const char* path, char** text, TZ_ERRLOG* log) {
  struct stat st;
  if (stat(path, &st) != 0) {
    // A language without a catalogue is no error: the session serves it without one. Any other failure to
    // examine the file is.
    if (errno != ENOENT) TZS_print_tzeerr(log, 0, "Error getting file information %s", path);
    return TZE_MESSAGE_FILE_ERROR;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    TZS_print_tzeerr(log, 0, "Error opening file %s", path);
    return TZE_MESSAGE_FILE_ERROR;
  }
  size_t size = static_cast<size_t>(st.st_size);
  char* buffer = static_cast<char*>(calloc(size + 1, 1));
  if (!buffer) {
    close(fd);
    return TZE_OUT_OF_SVMEM;
  }
  size_t total = 0;
  while (total < size) {
    ssize_t got = read(fd, buffer + total, size - total);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  close(fd);
  // An empty file counts as unreadable: it holds no message at all.
  if (total == 0 || total < size) {
    free(buffer);
    TZS_print_tzeerr(log, 0, "error reading file %s\n", path);
    return TZE_MESSAGE_FILE_ERROR;
  }
  buffer[size] = '\0';
  *text = buffer;
  return 0;
}

}  // namespace

extern "C" {

int S_ParseMsg(char* text, _SVR_MessageTable* table) {
  if (!table) return TZE_INVALID_POINTER;
  memset(table, 0, sizeof *table);
  if (!text) return 0;
  size_t length = strlen(text);
  if (length == 0) {
    table->text = text;
    return 0;
  }
  line_array errors{nullptr, 0, 0, kErrorStep};
  line_array warnings{nullptr, 0, 0, kWarningStep};
  bool ok = errors.push(nullptr) && warnings.push(nullptr);  // both arrays exist for a non-empty text
  errors.count = warnings.count = 0;
  line_array* current = &errors;
  char* end = text + length;
  for (char* line = text; ok && line < end;) {
    char* feed = static_cast<char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    char* next = feed ? feed + 1 : end;
    size_t line_length = static_cast<size_t>((feed ? feed : end) - line);
    if (line[0] == '#') {
      if (current == &errors && is_marker_line(line, line_length)) {
        ok = errors.close(line);
        current = &warnings;
      }
    } else if (line[0] != '\n' && line[0] != '+' && line[0] != ' ') {
      ok = current->push(line);
    }
    line = next;
  }
  if (ok) ok = current->close(end);
  // Without a marker the warning array still ends with an end pointer, so readers may index it alike.
  if (ok && current == &errors) ok = warnings.close(end);
  if (!ok) {
    free(errors.lines);
    free(warnings.lines);
    return TZE_OUT_OF_SVMEM;
  }
  table->text = text;
  table->error_lines = errors.lines;
  table->warning_lines = warnings.lines;
  table->error_count = errors.count;
  table->warning_count = warnings.count;
  table->error_room = errors.room;
  table->warning_room = warnings.room;
  return 0;
}

int read_message(const char* home, const char* file_name, const char* language, _SVR_MessageTable* table,
                 TZ_ERRLOG* log) {
  if (!table) return TZE_INVALID_POINTER;
  memset(table, 0, sizeof *table);
  if (!home || !file_name || !language) return TZE_MESSAGE_FILE_ERROR;
  if (!plain_name(file_name) || !plain_name(language) || !strcmp(language, ".") || !strcmp(language, "..")) {
    TZS_print_tzeerr(log, 0, "Invalid message file name %s", file_name);
    return TZE_MESSAGE_FILE_ERROR;
  }
  char* path = nullptr;
  if (asprintf(&path, "%s%clocale%cmsg%c%s%c%s_error.msg", home, '/', '/', '/', language, '/', file_name) < 0)
    return TZE_OUT_OF_SVMEM;
  char* text = nullptr;
  int rc = read_whole_file(path, &text, log);
  free(path);
  if (rc != 0) return rc;
  rc = S_ParseMsg(text, table);
  if (rc != 0) free(text);
  return rc;
}

void svr_free_message_table(_SVR_MessageTable* table) {
  if (!table) return;
  free(table->error_lines);
  free(table->warning_lines);
  free(table->text);
  memset(table, 0, sizeof *table);
}

int TZS_get_release(_TZ_ReleaseInfo* release) {
  if (!release) return TZE_INVALID_POINTER;
  release->major = TZE_RELEASE_MAJOR;
  release->minor = TZE_RELEASE_MINOR;
  release->release = TZE_RELEASE_NUMBER;
  TZS_utf8_to_wstr(release->description, sizeof release->description / sizeof release->description[0],
                   TZE_RELEASE_TEXT " " TZE_BUILD_TEXT " " PELMAR_BUILD_DATE);
  return 0;
}

void molv_qfeid(void) {
  fputs(molv_qfeid_text, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}
}
