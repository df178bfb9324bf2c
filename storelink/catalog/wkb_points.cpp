// wkb_points.cpp: a bounded walk over WKB values that finds the offset of every point's x and y.
#include "catalog/wkb_points.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

// The host is little-endian (x86-64).
double decode(const unsigned char* p, bool big_endian) {
  // A coordinate can start at any offset (5 in a plain point), so the bytes are copied out instead
  // of being read in place as an unaligned double.
  unsigned char b[8];
  std::memcpy(b, p, 8);
  if (big_endian)
    for (int i = 0; i < 4; ++i) std::swap(b[i], b[7 - i]);
  double v;
  std::memcpy(&v, b, 8);
  return v;
}

// A cursor over one value. Each read checks the bytes left before it moves pos, so pos never
// passes size and size - pos cannot wrap round.
struct Reader {
  const unsigned char* data;
  size_t size;
  size_t pos = 0;
  std::vector<DB_WkbPoint>* points;

  bool u32(bool big, uint32_t* v) {
    if (size - pos < 4) return false;
    const unsigned char* p = data + pos;
    *v = big ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
             : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
    pos += 4;
    return true;
  }
  // count points of `dims` doubles each, after checking they are all there.
  bool run(bool big, uint32_t count, int dims) {
    size_t bytes = size_t(8) * dims;
    // Dividing the bytes left cannot overflow as a product might. A claimed count of 0x7fffffff
    // with 16 bytes left and 2 dimensions is compared with 1 and refused before the loop.
    if (count > (size - pos) / bytes) return false;
    for (uint32_t i = 0; i < count; ++i, pos += bytes) {
      // WKB writes an empty point as NaN coordinates; it gives no entry, but its bytes are still
      // stepped over.
      if (!std::isnan(decode(data + pos, big))) points->push_back({pos, big});
    }
    return true;
  }
  bool geometry(int depth) {
    // The depth limit bounds the recursion, as a nested collection costs the input only 9 bytes a
    // level.
    if (depth > 32 || size - pos < 1) return false;
    unsigned char order = data[pos++];
    if (order > 1) return false;
    // Each nested geometry has its own order byte, so the order is kept with every point and not
    // once for the value.
    bool big = order == 0;
    uint32_t type;
    if (!u32(big, &type)) return false;
    int dims = 2;
    // Extended WKB flags Z and M in the two top bits; each adds one double per point.
    if (type & 0x80000000u) ++dims;
    if (type & 0x40000000u) ++dims;
    if (type & 0x20000000u) {  // extended WKB with an srid
      uint32_t srid;
      if (!u32(big, &srid)) return false;
    }
    type &= 0x0fffffffu;
    if (type >= 1000 && type < 4000) {
      // ISO types carry the dimension in the thousands: 1001 is a point with Z, 2001 with M, 3001
      // with both, so 3001 gives 2 + 2 = 4 doubles.
      dims += type / 1000 == 3 ? 2 : 1;
      type %= 1000;
    }
    uint32_t n;
    switch (type) {
      case 1: return run(big, 1, dims);
      case 2: return u32(big, &n) && run(big, n, dims);
      case 3:
        // A ring takes at least the 4 bytes of its count, so a larger n cannot be true.
        if (!u32(big, &n) || n > (size - pos) / 4) return false;
        for (uint32_t i = 0; i < n; ++i) {
          uint32_t k;
          if (!u32(big, &k) || !run(big, k, dims)) return false;
        }
        return true;
      case 4: case 5: case 6: case 7:
        // A member takes at least 5 bytes, its order byte and its type.
        if (!u32(big, &n) || n > (size - pos) / 5) return false;
        for (uint32_t i = 0; i < n; ++i)
          if (!geometry(depth + 1)) return false;
        return true;
      default: return false;
    }
  }
};

}  // namespace

int db_wkb_points(const unsigned char* wkb, size_t size, std::vector<DB_WkbPoint>* points) {
  if (wkb == nullptr || points == nullptr) return -1;
  Reader r{wkb, size, 0, points};
  // Bytes left over also make the value invalid. On -1, points may already hold entries found
  // before the fault.
  return r.geometry(0) && r.pos == size ? 0 : -1;
}

// The offset must leave eight bytes in the value, as the offsets from db_wkb_points do, and
// big_endian must be that point's own flag. The y of a point lies at its offset + 8.
double db_wkb_get(const std::string& wkb, size_t offset, bool big_endian) {
  return decode(reinterpret_cast<const unsigned char*>(wkb.data()) + offset, big_endian);
}

void db_wkb_set(std::string& wkb, size_t offset, bool big_endian, double value) {
  unsigned char b[8];
  std::memcpy(b, &value, 8);
  if (big_endian)
    for (int i = 0; i < 4; ++i) std::swap(b[i], b[7 - i]);
  std::memcpy(wkb.data() + offset, b, 8);
}
