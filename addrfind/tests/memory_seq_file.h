// memory_seq_file.h: a file object of the tests (ISequentialFile with IRandomAccessFile) over a text in memory, for
// the rule-file sources that read through file objects.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "placecore/le_com.h"
#include "placecore/le_interfaces.h"

namespace addrfind_test {

struct MemorySeqFile {
  ISequentialFile seq;
  IRandomAccessFile ra;
  int refs = 1;
  std::string data;
  size_t pos = 0;

  static MemorySeqFile* of(ISequentialFile* f) {
    return reinterpret_cast<MemorySeqFile*>(reinterpret_cast<char*>(f) - offsetof(MemorySeqFile, seq));
  }
  static MemorySeqFile* of(IRandomAccessFile* f) {
    return reinterpret_cast<MemorySeqFile*>(reinterpret_cast<char*>(f) - offsetof(MemorySeqFile, ra));
  }
  static int qi(MemorySeqFile* m, const GUID* iid, void** out) {
    if (CO_guid_equal(iid, &IID_ISequentialFile) || CO_guid_equal(iid, &IID_IUnknown)) {
      *out = &m->seq;
    } else if (CO_guid_equal(iid, &IID_IRandomAccessFile)) {
      *out = &m->ra;
    } else {
      *out = nullptr;
      return -1;
    }
    ++m->refs;
    return 0;
  }
  static int release(MemorySeqFile* m) {
    int left = --m->refs;
    if (left == 0) delete m;
    return left;
  }
  static const ISequentialFileVtbl* seq_vtbl() {
    static const ISequentialFileVtbl v = {
        nullptr,
        nullptr,
        [](ISequentialFile* s, const GUID* iid, void** out) { return qi(of(s), iid, out); },
        [](ISequentialFile* s) { return ++of(s)->refs; },
        [](ISequentialFile* s) { return release(of(s)); },
        [](ISequentialFile*, const char*, const char*) { return 0; },
        [](ISequentialFile* s, void* buffer, int32_t size, int32_t count) {
          MemorySeqFile* m = of(s);
          size_t n = static_cast<size_t>(size) * static_cast<size_t>(count);
          if (m->pos + n > m->data.size()) return -1;
          std::memcpy(buffer, m->data.data() + m->pos, n);
          m->pos += n;
          return 0;
        },
        [](ISequentialFile* s, const void* buffer, int32_t size, int32_t count) {
          MemorySeqFile* m = of(s);
          size_t n = static_cast<size_t>(size) * static_cast<size_t>(count);
          if (m->data.size() < m->pos + n) m->data.resize(m->pos + n);
          std::memcpy(m->data.data() + m->pos, buffer, n);
          m->pos += n;
          return 0;
        },
        [](ISequentialFile* s, unsigned char* byte) {
          MemorySeqFile* m = of(s);
          if (m->pos >= m->data.size()) return -1;
          *byte = static_cast<unsigned char>(m->data[m->pos++]);
          return 0;
        },
        [](ISequentialFile* s, FSIZE* size) {
          *size = static_cast<FSIZE>(of(s)->data.size());
          return 0;
        },
        [](ISequentialFile*) { return 0; },
        [](ISequentialFile*, int32_t* size) {
          *size = 4096;
          return 0;
        },
        [](ISequentialFile* s, FSIZE* position) {
          *position = static_cast<FSIZE>(of(s)->pos);
          return 0;
        },
        [](ISequentialFile*) { return 0; },
    };
    return &v;
  }
  static const IRandomAccessFileVtbl* ra_vtbl() {
    static const IRandomAccessFileVtbl v = {
        nullptr,
        nullptr,
        [](IRandomAccessFile* s, const GUID* iid, void** out) { return qi(of(s), iid, out); },
        [](IRandomAccessFile* s) { return ++of(s)->refs; },
        [](IRandomAccessFile* s) { return release(of(s)); },
        [](IRandomAccessFile* s, FSIZE position, int32_t origin) {
          MemorySeqFile* m = of(s);
          FSIZE base = origin == SEEK_CUR ? static_cast<FSIZE>(m->pos)
                                          : origin == SEEK_END ? static_cast<FSIZE>(m->data.size()) : 0;
          FSIZE target = base + position;
          if (target < 0 || target > static_cast<FSIZE>(m->data.size())) return -1;
          m->pos = static_cast<size_t>(target);
          return 0;
        },
    };
    return &v;
  }
  // A new file holding text, with one reference.
  static ISequentialFile* make(const std::string& text) {
    MemorySeqFile* m = new MemorySeqFile;
    m->seq.vtbl = seq_vtbl();
    m->ra.vtbl = ra_vtbl();
    m->data = text;
    return &m->seq;
  }
};

}  // namespace addrfind_test
