// tze_raster_codec.cpp: the raster tile codec over libdeflate (zlib streams), libjpeg-turbo and OpenJPEG.
// Every length of an encoded stream is checked against the tile's own sizes before anything is copied.
#include "tze/tze_raster_codec.h"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <libdeflate.h>
#include <openjpeg.h>
#include <memory>
#include <string>
#include <vector>

#include "tze/tze_errors.h"
#include "tze/tze_raster_records.h"

namespace {

using Bytes = std::vector<uint8_t>;

// First header byte of a tile that encode writes for a non-zero compression code; decode refuses
// the tile if it differs.
constexpr uint8_t kMagic = 0xA5;
constexpr uint8_t kVersion = 1;
// Four single bytes (magic, version, method, flags), then three little-endian 32-bit words at
// offsets 4, 8 and 12.
constexpr int32_t kHeaderBytes = 16;
constexpr uint8_t kFlagMask = 1;
// Valid only together with kFlagMask: decode refuses a tile that claims a deflated mask but no
// mask.
constexpr uint8_t kFlagMaskDeflated = 2;

// These values are written into header byte 2, so renumbering them makes stored tiles unreadable.
// encode casts compression codes 2 and 6 straight to a method, so kJpeg and kJpeg444 must stay
// equal to those codes.
enum Method : uint8_t { kRaw = 0, kDeflate = 1, kJpeg = 2, kJ2k = 3, kShuffle = 4, kDeflateFast = 5, kJpeg444 = 6 };

// What the band_types word says of a tile's samples.
struct Layout {
  int32_t code;          // compression code
  int32_t pixel_type;    // pixel type code
  int32_t sample_bits;   // 1, 4, 8, 16, 32, 64
  int32_t samples;       // 3 for a pixel-interleaved band, else 1
  bool is_signed;
  bool is_float;
};

Layout layout_of(int32_t band_types) {
  Layout l{};
  l.code = raster_types_compression(band_types);
  l.pixel_type = raster_types_pixel_type(band_types);
  // The pixel type code carries the sample width above its low three bits: a 16-bit type has a
  // code from 128 to 135, and 128 >> 3 is 16.
  l.sample_bits = l.pixel_type >> 3;
  l.samples = raster_types_interleave(band_types) == 1 ? 3 : 1;
  l.is_signed = l.pixel_type == RASTER_PIXEL_INT8 || l.pixel_type == RASTER_PIXEL_INT16 ||
                l.pixel_type == RASTER_PIXEL_INT32;
  l.is_float = l.pixel_type == RASTER_PIXEL_FLOAT32 || l.pixel_type == RASTER_PIXEL_FLOAT64;
  return l;
}

// Writing byte by byte gives the same header on a host of either byte order and needs no alignment
// of p.
void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// One compressor per level and one decompressor per thread, made at the thread's first tile and kept: a tile
// costs no allocation of the deflate state. The streams are zlib streams, as any reader inflates them.
struct ThreadDeflaters {
  // Indexed directly by compression level, 0 to 12, and filled on first use. Slots that were never
  // used stay null, which the libdeflate free functions accept.
  libdeflate_compressor* compressors[13] = {};
  libdeflate_decompressor* decompressor = nullptr;
  ~ThreadDeflaters() {
    for (libdeflate_compressor* c : compressors) libdeflate_free_compressor(c);
    libdeflate_free_decompressor(decompressor);
  }
};
thread_local ThreadDeflaters deflaters;

// Compresses into out, replacing what it held. On false, out may be untouched or hold meaningless
// bytes, so the caller must overwrite it before using it. The level is not checked against the
// table and must be 0 to 12.
bool deflate_bytes(const uint8_t* in, size_t n, int level, Bytes& out) {
  // A reference to the slot, so that the compressor allocated below is kept for the thread's next
  // tile.
  libdeflate_compressor*& c = deflaters.compressors[level];
  // Without memory for a compressor the tile is stored as it is.
  if (c == nullptr && (c = libdeflate_alloc_compressor(level)) == nullptr) return false;
  const size_t bound = libdeflate_zlib_compress_bound(c, n);
  out.resize(bound);
  const size_t got = libdeflate_zlib_compress(c, in, n, out.data(), bound);
  if (got == 0) return false;
  out.resize(got);
  return true;
}

// Inflates exactly `expect` bytes from exactly `n` bytes of input; anything else is corruption.
bool inflate_exact(const uint8_t* in, size_t n, uint8_t* out, size_t expect) {
  libdeflate_decompressor*& d = deflaters.decompressor;
  // Throwing keeps lack of memory apart from corruption: decode turns it into TZE_OUT_OF_SVMEM,
  // while false would be reported as a corrupt tile.
  if (d == nullptr && (d = libdeflate_alloc_decompressor()) == nullptr) throw std::bad_alloc();
  size_t used = 0, made = 0;
  const libdeflate_result r = libdeflate_zlib_decompress_ex(d, in, n, out, expect, &used, &made);
  // Because made is passed in, libdeflate also reports success for a stream that ends early, so
  // the length has to be compared here. Comparing used refuses extra bytes after the stream.
  return r == LIBDEFLATE_SUCCESS && made == expect && used == n;
}

// Byte planes of `size`-byte samples, then a running difference along each plane: smooth 16-64-bit
// data turn into long runs of small bytes that deflate well.
void shuffle_delta(const uint8_t* in, size_t n, int size, uint8_t* out) {
  // With n = 7 and size = 2 there are 3 whole samples; the odd byte left over is copied unchanged
  // after the planes.
  size_t count = n / size_t(size);
  for (int b = 0; b < size; ++b) {
    uint8_t prev = 0;
    uint8_t* plane = out + size_t(b) * count;
    for (size_t i = 0; i < count; ++i) {
      uint8_t v = in[i * size_t(size) + size_t(b)];
      // The difference wraps modulo 256, and unshuffle_delta wraps the same way when adding. The
      // little-endian 16-bit samples 0x0100, 0x0101, 0x0102 give the low plane 00 01 02, stored as
      // 00 01 01, and the high plane 01 01 01, stored as 01 00 00.
      plane[i] = uint8_t(v - prev);
      prev = v;
    }
  }
  std::memcpy(out + count * size_t(size), in + count * size_t(size), n - count * size_t(size));
}
// Inverse of shuffle_delta; it must be given the same size, or the planes are cut at the wrong
// places. The buffers must not overlap, since each plane is scattered over the whole output.
void unshuffle_delta(const uint8_t* in, size_t n, int size, uint8_t* out) {
  size_t count = n / size_t(size);
  for (int b = 0; b < size; ++b) {
    uint8_t prev = 0;
    const uint8_t* plane = in + size_t(b) * count;
    for (size_t i = 0; i < count; ++i) {
      // The running sum restores the original byte: 00 01 01 becomes 00 01 02.
      prev = uint8_t(prev + plane[i]);
      out[i * size_t(size) + size_t(b)] = prev;
    }
  }
  std::memcpy(out + count * size_t(size), in + count * size_t(size), n - count * size_t(size));
}

// ---- JPEG -------------------------------------------------------------------------------------------
// libjpeg reports errors by calling error_exit, which must not return: it jumps back to the entry.
// Everything that must survive the jump lives in this heap record.
struct JpegState {
  // Must stay the first member: libjpeg hands the callbacks only a pointer to this error manager,
  // and they cast it back to the whole JpegState.
  jpeg_error_mgr err{};
  jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  bool warned = false;
  unsigned char* mem = nullptr;
  unsigned long mem_len = 0;
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* st = reinterpret_cast<JpegState*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, st->message);
  // Makes the setjmp in jpeg_encode or jpeg_decode return 1, which runs its cleanup branch. No
  // destructors run for frames jumped over.
  longjmp(st->jump, 1);
}
void jpeg_note(j_common_ptr cinfo, int level) {
  // Level -1 is a warning about the data (a truncated or damaged stream); treat it as corruption.
  if (level < 0) {
    auto* st = reinterpret_cast<JpegState*>(cinfo->err);
    // Only the first warning's text is kept; later ones do not replace it. Levels of 0 and above
    // are trace messages and are dropped.
    if (!st->warned) (*cinfo->err->format_message)(cinfo, st->message);
    st->warned = true;
  }
}

// The state's error manager with the library's failures sent to jpeg_fail and its warnings to jpeg_note.
jpeg_error_mgr* jpeg_errors(JpegState& st) {
  // jpeg_std_error fills in every handler, so the two replacements have to come after it.
  jpeg_error_mgr* err = jpeg_std_error(&st.err);
  err->error_exit = jpeg_fail;
  err->emit_message = jpeg_note;
  return err;
}

bool jpeg_encode(const uint8_t* data, int width, int height, int comps, int quality, bool subsample, Bytes& out,
                 std::string& error) {
  auto st = std::make_unique<JpegState>();
  auto cinfo = std::make_unique<jpeg_compress_struct>();
  cinfo->err = jpeg_errors(*st);
  // Has to be set before the first libjpeg call that can fail. make_unique zeroed the struct, so
  // if creation itself fails, the destroy call finds no memory manager and frees nothing.
  if (setjmp(st->jump)) {
    jpeg_destroy_compress(cinfo.get());
    std::free(st->mem);
    error = st->message;
    return false;
  }
  jpeg_create_compress(cinfo.get());
  // With a null buffer and zero length, libjpeg allocates the output with malloc and enlarges it
  // as needed.
  jpeg_mem_dest(cinfo.get(), &st->mem, &st->mem_len);
  cinfo->image_width = JDIMENSION(width);
  cinfo->image_height = JDIMENSION(height);
  cinfo->input_components = comps;
  cinfo->in_color_space = comps == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(cinfo.get());
  jpeg_set_quality(cinfo.get(), quality, TRUE);
  // For colour, jpeg_set_defaults chooses halved chroma in both directions. Sampling factors of 1
  // for every component keep chroma at full resolution, and they must be set after the defaults
  // and before compression starts.
  if (comps == 3 && !subsample)
    for (int c = 0; c < cinfo->num_components; ++c) cinfo->comp_info[c].h_samp_factor = cinfo->comp_info[c].v_samp_factor = 1;
  jpeg_start_compress(cinfo.get(), TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    // Rows are packed without padding: at width 256 with 3 components, row 2 starts at byte 1536.
    // The cast is needed because libjpeg's row type is not const, though the compressor only reads
    // the row.
    JSAMPROW row = const_cast<JSAMPROW>(data + size_t(cinfo->next_scanline) * size_t(width) * size_t(comps));
    jpeg_write_scanlines(cinfo.get(), &row, 1);
  }
  jpeg_finish_compress(cinfo.get());
  // mem and mem_len are final only after jpeg_finish_compress has flushed the last bytes, so the
  // copy cannot be taken earlier.
  out.assign(st->mem, st->mem + st->mem_len);
  jpeg_destroy_compress(cinfo.get());
  std::free(st->mem);
  return true;
}

// Decodes into exactly width x height x comps bytes; any other geometry is corruption.
bool jpeg_decode(const uint8_t* in, size_t n, int comps, int32_t width, int32_t height, uint8_t* out,
                 std::string& error) {
  auto st = std::make_unique<JpegState>();
  auto dinfo = std::make_unique<jpeg_decompress_struct>();
  dinfo->err = jpeg_errors(*st);
  if (setjmp(st->jump)) {
    jpeg_destroy_decompress(dinfo.get());
    error = st->message;
    return false;
  }
  jpeg_create_decompress(dinfo.get());
  jpeg_mem_src(dinfo.get(), in, static_cast<unsigned long>(n));
  jpeg_read_header(dinfo.get(), TRUE);
  // The output buffer is sized for the tile, not for what the stream claims, so the header must
  // match before any row is written.
  if (dinfo->num_components != comps || int64_t(dinfo->image_width) != width ||
      int64_t(dinfo->image_height) != height) {
    jpeg_destroy_decompress(dinfo.get());
    error = "JPEG geometry does not match the tile";
    return false;
  }
  // jpeg_read_header picks a default output colour space, so this has to come after it and before
  // jpeg_start_decompress.
  dinfo->out_color_space = comps == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_start_decompress(dinfo.get());
  const size_t stride = size_t(dinfo->output_width) * size_t(comps);
  // A damaged stream only raises warnings while libjpeg fills in made-up pixels, so decoding stops
  // at the first one.
  while (!st->warned && dinfo->output_scanline < dinfo->output_height) {
    JSAMPROW row = out + size_t(dinfo->output_scanline) * stride;
    jpeg_read_scanlines(dinfo.get(), &row, 1);
  }
  // Finishing before all rows are read is itself an error in libjpeg, so it is skipped after a
  // warning; the destroy call releases everything either way. A warning raised while finishing
  // still makes the result false.
  if (!st->warned) jpeg_finish_decompress(dinfo.get());
  jpeg_destroy_decompress(dinfo.get());
  if (st->warned) error = st->message;
  return !st->warned;
}

// ---- JPEG 2000 --------------------------------------------------------------------------------------
struct J2kStream {
  const uint8_t* in = nullptr;
  size_t in_size = 0;
  Bytes* out = nullptr;
  size_t pos = 0;
};

OPJ_SIZE_T j2k_read(void* buf, OPJ_SIZE_T n, void* user) {
  auto* s = static_cast<J2kStream*>(user);
  // OpenJPEG expects (OPJ_SIZE_T)-1 at the end of the data; a short count is fine before that.
  if (s->pos >= s->in_size) return OPJ_SIZE_T(-1);
  size_t take = std::min(size_t(n), s->in_size - s->pos);
  std::memcpy(buf, s->in + s->pos, take);
  s->pos += take;
  return take;
}
OPJ_SIZE_T j2k_write(void* buf, OPJ_SIZE_T n, void* user) {
  auto* s = static_cast<J2kStream*>(user);
  // Grows the buffer only when writing past its end. After a seek backwards, the bytes already
  // there are overwritten in place.
  if (s->out->size() < s->pos + n) s->out->resize(s->pos + n);
  std::memcpy(s->out->data() + s->pos, buf, n);
  s->pos += n;
  return n;
}
OPJ_OFF_T j2k_skip(OPJ_OFF_T n, void* user) {
  auto* s = static_cast<J2kStream*>(user);
  // A reader may not skip past its input, and a refused skip leaves pos where it was. A writer may
  // go forward, and the gap is filled with zeros by the resize below.
  size_t limit = s->out ? SIZE_MAX / 2 : s->in_size;
  if (n < 0 || s->pos + size_t(n) > limit) return -1;
  s->pos += size_t(n);
  if (s->out && s->out->size() < s->pos) s->out->resize(s->pos);
  return n;
}
OPJ_BOOL j2k_seek(OPJ_OFF_T n, void* user) {
  auto* s = static_cast<J2kStream*>(user);
  // Seeking a reader to exactly in_size is allowed; the next j2k_read then reports the end.
  if (n < 0 || (!s->out && size_t(n) > s->in_size)) return OPJ_FALSE;
  s->pos = size_t(n);
  if (s->out && s->out->size() < s->pos) s->out->resize(s->pos);
  return OPJ_TRUE;
}
// Library messages are dropped; failures reach the callers through the return values of the
// OpenJPEG calls.
void j2k_quiet(const char*, void*) {}

opj_stream_t* j2k_stream(J2kStream* s, bool input) {
  opj_stream_t* st = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, input ? OPJ_TRUE : OPJ_FALSE);
  if (!st) return nullptr;
  // The null free function leaves s with the caller, so s must live as long as the stream is used.
  opj_stream_set_user_data(st, s, nullptr);
  // The library needs the total length to know how many bytes remain in the input.
  if (input) opj_stream_set_user_data_length(st, s->in_size);
  opj_stream_set_read_function(st, j2k_read);
  opj_stream_set_write_function(st, j2k_write);
  opj_stream_set_skip_function(st, j2k_skip);
  opj_stream_set_seek_function(st, j2k_seek);
  return st;
}

void quiet_codec(opj_codec_t* codec) {
  opj_set_info_handler(codec, j2k_quiet, nullptr);
  opj_set_warning_handler(codec, j2k_quiet, nullptr);
  opj_set_error_handler(codec, j2k_quiet, nullptr);
}

// Owns the OpenJPEG objects, so every early return in j2k_encode and j2k_decode releases whatever
// had been created by then.
struct J2kHandles {
  opj_codec_t* codec = nullptr;
  opj_stream_t* stream = nullptr;
  opj_image_t* image = nullptr;
  ~J2kHandles() {
    if (stream) opj_stream_destroy(stream);
    if (codec) opj_destroy_codec(codec);
    if (image) opj_image_destroy(image);
  }
};

// Sample i (of pixels x samples) as an integer; 1- and 4-bit pixels are unpacked, most significant first.
int32_t sample_at(const uint8_t* data, const Layout& l, size_t i) {
  switch (l.sample_bits) {
    // Sample 10 is in byte 1, bit 5 counted from the low end.
    case 1: return (data[i >> 3] >> (7 - (i & 7))) & 1;
    case 4: return (i & 1) ? (data[i >> 1] & 0x0F) : (data[i >> 1] >> 4);
    case 8: return l.is_signed ? int32_t(int8_t(data[i])) : int32_t(data[i]);
    // Reached for 16-bit samples, as j2k_fits keeps wider ones out. memcpy avoids an unaligned
    // read.
    default: {
      uint16_t v;
      std::memcpy(&v, data + 2 * i, 2);
      return l.is_signed ? int32_t(int16_t(v)) : int32_t(v);
    }
  }
}
void set_sample(uint8_t* data, const Layout& l, size_t i, int32_t v) {
  // Lossy decoding can overshoot the range. Without the clamp an 8-bit 256 would wrap to 0, and a
  // 4-bit 16 would spill into the neighbouring pixel. The limits are 0 to 15 for unsigned 4-bit
  // and -128 to 127 for signed 8-bit.
  int32_t lo = l.is_signed ? -(1 << (l.sample_bits - 1)) : 0;
  int32_t hi = l.is_signed ? (1 << (l.sample_bits - 1)) - 1 : (1 << l.sample_bits) - 1;
  v = std::clamp(v, lo, hi);
  switch (l.sample_bits) {
    case 1: {
      auto bit = uint8_t(0x80 >> (i & 7));
      data[i >> 3] = v ? uint8_t(data[i >> 3] | bit) : uint8_t(data[i >> 3] & ~bit);
      break;
    }
    case 4:
      // Only this sample's half of the byte changes; the other half belongs to its neighbour.
      data[i >> 1] = (i & 1) ? uint8_t((data[i >> 1] & 0xF0) | v) : uint8_t((data[i >> 1] & 0x0F) | (v << 4));
      break;
    case 8: data[i] = uint8_t(v); break;
    default: {
      auto u = uint16_t(v);
      std::memcpy(data + 2 * i, &u, 2);
    }
  }
}

bool j2k_encode(const uint8_t* data, const Layout& l, int width, int height, int quality, Bytes& out) {
  const int comps = l.samples;
  opj_cparameters_t params;
  opj_set_default_encoder_parameters(&params);
  // Quality 0 selects the reversible transform, and with the rate of 0 below nothing is discarded,
  // so the tile is lossless.
  params.tcp_numlayers = 1;
  params.cp_disto_alloc = 1;
  params.irreversible = quality > 0 ? 1 : 0;
  // Quality 100 keeps nearly everything (ratio 1.25); each step down raises the ratio by a quarter.
  params.tcp_rates[0] = quality > 0 ? 1.0f + float(101 - std::min(quality, 100)) / 4.0f : 0.0f;
  params.tcp_mct = comps == 3 ? 1 : 0;
  // Each further resolution halves the image, so the count is limited by the shorter side: 20
  // pixels give 5 (16 fits, 32 does not), 256 pixels reach the cap of 6, and a side of 1 gives 1.
  int resolutions = 1;
  while (resolutions < 6 && (1 << resolutions) <= std::min(width, height)) ++resolutions;
  params.numresolution = resolutions;
  opj_image_cmptparm_t cmpt[3];
  std::memset(cmpt, 0, sizeof(cmpt));
  for (int c = 0; c < comps; ++c) {
    cmpt[c].dx = cmpt[c].dy = 1;
    cmpt[c].w = OPJ_UINT32(width);
    cmpt[c].h = OPJ_UINT32(height);
    cmpt[c].prec = OPJ_UINT32(l.sample_bits);
    cmpt[c].sgnd = l.is_signed ? 1 : 0;
  }
  J2kHandles h;
  h.image = opj_image_create(OPJ_UINT32(comps), cmpt, comps == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
  if (!h.image) return false;
  // opj_image_create does not set the image extent, and the encoder takes its size from it; x0 and
  // y0 stay 0.
  h.image->x1 = OPJ_UINT32(width);
  h.image->y1 = OPJ_UINT32(height);
  // OpenJPEG keeps one plane per component while the tile interleaves them: component 2 of pixel 4
  // in a 3-sample tile is sample 14.
  const size_t pixels = size_t(width) * size_t(height);
  for (int c = 0; c < comps; ++c)
    for (size_t i = 0; i < pixels; ++i) h.image->comps[c].data[i] = sample_at(data, l, i * size_t(comps) + size_t(c));
  // A bare codestream without the JP2 file wrapper, so it ends in the FF D9 marker that j2k_decode
  // looks for.
  h.codec = opj_create_compress(OPJ_CODEC_J2K);
  if (!h.codec) return false;
  quiet_codec(h.codec);
  if (!opj_setup_encoder(h.codec, &params, h.image)) return false;
  J2kStream s;
  s.out = &out;
  out.clear();
  h.stream = j2k_stream(&s, false);
  if (!h.stream) return false;
  // A failure part way can leave a partial stream in out; encode then replaces it.
  return opj_start_compress(h.codec, h.image, h.stream) && opj_encode(h.codec, h.stream) &&
         opj_end_compress(h.codec, h.stream);
}

bool j2k_decode(const uint8_t* in, size_t n, const Layout& l, int32_t width, int32_t height, uint8_t* out,
                size_t data_bytes) {
  const int64_t pixels = int64_t(width) * height;
  // A codestream decodes in part when cut short; a stored tile must be whole, up to its end marker.
  if (n < 2 || in[n - 2] != 0xFF || in[n - 1] != 0xD9) return false;
  J2kHandles h;
  h.codec = opj_create_decompress(OPJ_CODEC_J2K);
  if (!h.codec) return false;
  quiet_codec(h.codec);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  if (!opj_setup_decoder(h.codec, &params)) return false;
  J2kStream s;
  s.in = in;
  s.in_size = n;
  h.stream = j2k_stream(&s, true);
  if (!h.stream) return false;
  if (!opj_read_header(h.stream, h.codec, &h.image) || !h.image) return false;
  if (int(h.image->numcomps) != l.samples) return false;
  // Every component is compared with the tile before decoding, so a header naming another size is
  // refused before its samples are unpacked.
  for (int c = 0; c < l.samples; ++c) {
    const opj_image_comp_t& comp = h.image->comps[c];
    if (int64_t(comp.w) != width || int64_t(comp.h) != height || comp.prec != OPJ_UINT32(l.sample_bits) ||
        comp.dx != 1 || comp.dy != 1)
      return false;
  }
  if (!opj_decode(h.codec, h.stream, h.image) || !opj_end_decompress(h.codec, h.stream)) return false;
  // set_sample changes only its own bits for 1- and 4-bit samples, so spare bits in the last byte
  // would otherwise keep whatever the caller's buffer held.
  std::memset(out, 0, data_bytes);
  for (int c = 0; c < l.samples; ++c) {
    const opj_image_comp_t& comp = h.image->comps[c];
    if (!comp.data || int64_t(comp.w) != width || int64_t(comp.h) != height) return false;
    for (size_t i = 0; i < size_t(pixels); ++i)
      set_sample(out, l, i * size_t(l.samples) + size_t(c), comp.data[i]);
  }
  return true;
}

// The checks every call starts with: its pointers, then a compression code it knows. 0 with *l the band types'
// layout; -65 for a null pointer; -316 for an unknown code.
int open_call(const char* out, const char* in, const int32_t* length, int32_t band_types, Layout* l) {
  // The pointers are tested first because both callers read *length straight after this returns 0.
  if (!out || !in || !length) return TZE_INVALID_POINTER;
  *l = layout_of(band_types);
  return l->code > 6 ? TZE_INVALID_COMPRESSION_TYPE : 0;
}

bool jpeg_fits(const Layout& l) { return l.sample_bits == 8 && (l.pixel_type == RASTER_PIXEL_UINT8 || l.pixel_type == RASTER_PIXEL_INT8); }
// Floating-point and wider integer tiles do not fit; encode then falls back to plain deflate
// without logging.
bool j2k_fits(const Layout& l) { return !l.is_float && l.sample_bits <= 16; }

}  // namespace

// The output size encode may fill for n input bytes. For n = 1000 it is 1013 + 20 = 1033, while
// storing the tile raw takes 1000 + 16, so the raw fallback has room.
int32_t RasterCodec::slotSize(int32_t n) { return int32_t(double(n) * 1.001 + 12.5) + 20; }

// Tries the method the band types ask for, then plain deflate, then raw storage, and records in
// the header which one was used. *length is the input size on entry, with or without the mask, and
// the encoded size on success; it is unchanged on an error.
int RasterCodec::encode(char* out, const char* in, int32_t* length, int32_t pixels, int32_t data_bytes,
                        int32_t band_types, int32_t width, int32_t height, int32_t quality, char* /*work*/,
                        int32_t /*work_size*/) {
  Layout l{};
  if (int rc = open_call(out, in, length, band_types, &l)) return rc;
  const int32_t in_len = *length;
  // One bit per pixel, rounded up to whole bytes: 100 pixels need 13.
  const int32_t mask_bytes = (pixels + 7) >> 3;
  if (pixels < 0 || data_bytes < 0 || (in_len != data_bytes && in_len != data_bytes + mask_bytes))
    return TZE_INVALID_PARAM_VALUE;
  // Code 0 copies the tile with no header, so decode must be given the same band types to know
  // that none is there.
  if (l.code == 0) {
    std::memcpy(out, in, size_t(in_len));
    return TZE_SUCCESS;
  }
  const auto* src = reinterpret_cast<const uint8_t*>(in);
  const bool has_mask = in_len > data_bytes;
  const bool geometry = width > 0 && height > 0 && int64_t(width) * height == pixels;
  // 0 for 1- and 4-bit samples, which keeps them out of the shuffle case below.
  const int32_t sample_bytes = l.sample_bits / 8;
  uint8_t method = kDeflate;
  // Work areas of the thread, kept from tile to tile.
  thread_local Bytes part, mask_part, shuffled;
  // The buffers still hold the thread's previous tile, and a case that does not fit leaves part
  // unwritten.
  part.clear();
  mask_part.clear();
  bool ok = false;
  std::string error;
  try {
    switch (l.code) {
      case 2:
      case 6:
        if (jpeg_fits(l) && geometry && int64_t(pixels) * l.samples == data_bytes) {
          method = uint8_t(l.code);
          // Quality 0 or less means 75 here, while for JPEG 2000 it means lossless.
          int q = quality <= 0 ? 75 : std::min(quality, 100);
          // Signed bytes are biased by 128 so that values around 0 do not wrap from 255 to 0.
          Bytes biased;
          if (l.is_signed) {
            biased.assign(src, src + data_bytes);
            // -1, 0 and 1 (FF, 00, 01) become 7F, 80, 81, which are neighbours again. decode
            // applies the same XOR to undo it.
            for (uint8_t& b : biased) b ^= 0x80;
          }
          ok = jpeg_encode(l.is_signed ? biased.data() : src, width, height, l.samples, q, l.code == 2, part, error);
        }
        break;
      case 3:
        // Samples are packed across row ends: a 10 x 10 tile of 1-bit pixels is 100 bits, or 13
        // bytes. A tile padded per row does not match and is deflated instead.
        if (j2k_fits(l) && geometry && (int64_t(pixels) * l.samples * l.sample_bits + 7) / 8 == data_bytes) {
          method = kJ2k;
          ok = j2k_encode(src, l, width, height, std::max(quality, 0), part);
          if (!ok) error = "JPEG 2000 encoding failed";
        }
        break;
      case 4:
        if (sample_bytes >= 2) {
          method = kShuffle;
          shuffled.resize(static_cast<size_t>(data_bytes));
          shuffle_delta(src, size_t(data_bytes), sample_bytes, shuffled.data());
          ok = deflate_bytes(shuffled.data(), shuffled.size(), 6, part);
        }
        break;
      case 5:
        method = kDeflateFast;
        ok = deflate_bytes(src, size_t(data_bytes), 1, part);
        break;
      default:
        break;
    }
    // An unsuitable tile arrives here with error empty and is deflated silently; only a failed
    // codec leaves text to log.
    if (!ok) {
      if (!error.empty()) TZS_print_tzeerr(errlog_, 0, "RasterCodec::encode: %s; tile kept lossless\n", error.c_str());
      // The fallback compresses the original bytes, so the method must be reset too, or decode
      // would unshuffle or image-decode a plain deflate stream.
      method = l.code == 5 ? kDeflateFast : kDeflate;
      ok = deflate_bytes(src, size_t(data_bytes), l.code == 5 ? 1 : 6, part);
    }
  } catch (const std::bad_alloc&) {
    return TZE_OUT_OF_SVMEM;
  }
  uint8_t flags = has_mask ? kFlagMask : 0;
  // The mask is compressed apart from the samples, so a lossy method never touches it, and the
  // deflated form is kept only if it is smaller.
  if (has_mask && deflate_bytes(src + data_bytes, size_t(mask_bytes), 6, mask_part) &&
      mask_part.size() < size_t(mask_bytes)) {
    flags |= kFlagMaskDeflated;
  } else if (has_mask) {
    mask_part.assign(src + data_bytes, src + data_bytes + mask_bytes);
  }
  const int64_t slot = slotSize(in_len);
  // Sized from the input length: 1000 bytes allow 1033 in all, so data and mask together may take
  // 1017 after the header.
  if (!ok || kHeaderBytes + int64_t(part.size()) + int64_t(mask_part.size()) > slot) {
    method = kRaw;
    part.assign(src, src + data_bytes);
    // Clears kFlagMaskDeflated as well, because the next line stores the mask uncompressed.
    // Without a mask that range is empty.
    flags = has_mask ? kFlagMask : 0;
    mask_part.assign(src + data_bytes, src + in_len);
  }
  auto* dst = reinterpret_cast<uint8_t*>(out);
  dst[0] = kMagic;
  dst[1] = kVersion;
  dst[2] = method;
  dst[3] = flags;
  put_le32(dst + 4, uint32_t(in_len));
  put_le32(dst + 8, uint32_t(part.size()));
  put_le32(dst + 12, uint32_t(mask_part.size()));
  // An empty vector may return a null pointer, which memcpy must not be given even for zero bytes.
  if (!part.empty()) std::memcpy(dst + kHeaderBytes, part.data(), part.size());
  if (!mask_part.empty()) std::memcpy(dst + kHeaderBytes + part.size(), mask_part.data(), mask_part.size());
  *length = int32_t(kHeaderBytes + part.size() + mask_part.size());
  return TZE_SUCCESS;
}

// Checks the header against the caller's sizes, restores the samples, then puts the mask right
// behind them at data_bytes. *length is the encoded size on entry and the decoded size on success.
// After an error it is unchanged, but out may already be partly written.
int RasterCodec::decode(char* out, const char* in, int32_t* length, int32_t pixels, int32_t total_bytes,
                        int32_t data_bytes, int32_t band_types, int32_t width, int32_t height, char* /*work*/,
                        int32_t /*work_size*/) {
  Layout l{};
  if (int rc = open_call(out, in, length, band_types, &l)) return rc;
  const int32_t in_len = *length;
  const int32_t mask_bytes = (pixels + 7) >> 3;
  // The geometry has to match for every method here, while encode needs it only for the two image
  // formats.
  if (pixels < 0 || data_bytes < 0 || int64_t(data_bytes) + mask_bytes != total_bytes || width <= 0 ||
      height <= 0 || int64_t(width) * height != pixels)
    return TZE_INVALID_PARAM_VALUE;
  if (l.code == 0) {
    if (in_len != data_bytes && in_len != total_bytes) return TZE_INVALID_RASTER_DATA;
    std::memcpy(out, in, size_t(in_len));
    return TZE_SUCCESS;
  }
  const auto* src = reinterpret_cast<const uint8_t*>(in);
  // The length test comes first so that the header bytes exist before they are read. Any flag bit
  // other than the two known ones is refused.
  if (in_len < kHeaderBytes || src[0] != kMagic || src[1] != kVersion || src[2] > kJpeg444 || (src[3] & ~3) != 0)
    return TZE_INVALID_RASTER_DATA;
  const uint8_t method = src[2];
  const bool has_mask = (src[3] & kFlagMask) != 0;
  const bool mask_deflated = (src[3] & kFlagMaskDeflated) != 0;
  // Held in 64 bits so the sum below cannot wrap: parts of 0xFFFFFFFF and 17 bytes plus the header
  // would come to 32 in 32-bit arithmetic and pass for a short tile.
  const uint64_t decoded = get_le32(src + 4);
  const uint64_t dpart = get_le32(src + 8);
  const uint64_t mpart = get_le32(src + 12);
  // After this the two parts fill the input exactly, so data_in and mask_in stay inside it, and an
  // undeflated mask has its full length.
  if (decoded != uint64_t(has_mask ? total_bytes : data_bytes) || kHeaderBytes + dpart + mpart != uint64_t(in_len) ||
      (!has_mask && (mpart != 0 || mask_deflated)) || (has_mask && !mask_deflated && mpart != uint64_t(mask_bytes)))
    return TZE_INVALID_RASTER_DATA;
  const uint8_t* data_in = src + kHeaderBytes;
  const uint8_t* mask_in = data_in + dpart;
  auto* dst = reinterpret_cast<uint8_t*>(out);
  bool ok = false;
  std::string error;
  try {
    // Follows the method in the tile, not the compression code, since encode may have fallen back
    // to another one.
    switch (method) {
      case kRaw:
        ok = dpart == uint64_t(data_bytes);
        if (ok) std::memcpy(dst, data_in, size_t(data_bytes));
        break;
      case kDeflate:
      case kDeflateFast:
        ok = inflate_exact(data_in, size_t(dpart), dst, size_t(data_bytes));
        break;
      case kShuffle: {
        // The sample size is not stored in the tile; it comes from the band types. Testing for at
        // least 2 also keeps unshuffle_delta from dividing by 0.
        int32_t size = l.sample_bits / 8;
        Bytes shuffled(static_cast<size_t>(data_bytes));
        ok = size >= 2 && inflate_exact(data_in, size_t(dpart), shuffled.data(), shuffled.size());
        if (ok) unshuffle_delta(shuffled.data(), shuffled.size(), size, dst);
        break;
      }
      case kJpeg:
      case kJpeg444:
        // The checks run left to right, so jpeg_decode writes to dst only once its output is known
        // to be exactly data_bytes long.
        ok = jpeg_fits(l) && int64_t(pixels) * l.samples == data_bytes &&
             jpeg_decode(data_in, size_t(dpart), l.samples, width, height, dst, error);
        if (ok && l.is_signed)
          for (int32_t i = 0; i < data_bytes; ++i) dst[i] ^= 0x80;
        break;
      case kJ2k:
        ok = j2k_fits(l) && (int64_t(pixels) * l.samples * l.sample_bits + 7) / 8 == data_bytes &&
             j2k_decode(data_in, size_t(dpart), l, width, height, dst, size_t(data_bytes));
        break;
    }
    if (ok && has_mask) {
      if (mask_deflated)
        ok = inflate_exact(mask_in, size_t(mpart), dst + data_bytes, size_t(mask_bytes));
      else
        std::memcpy(dst + data_bytes, mask_in, size_t(mask_bytes));
    }
  } catch (const std::bad_alloc&) {
    return TZE_OUT_OF_SVMEM;
  }
  // Every failed method or mask ends here with one log line; the codec's own text is added only
  // when there is some, which is for JPEG.
  if (!ok) {
    TZS_print_tzeerr(errlog_, 0, "RasterCodec::decode: corrupt tile (method %d, %d bytes)%s%s\n", int(method),
                     int(in_len), error.empty() ? "" : ": ", error.c_str());
    return TZE_INVALID_RASTER_DATA;
  }
  *length = has_mask ? total_bytes : data_bytes;
  return TZE_SUCCESS;
}
