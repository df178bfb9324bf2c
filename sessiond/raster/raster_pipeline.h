// raster_pipeline.h: the raster operations of a stream and their threads: the bounded tile queue between pipeline
// threads, the operation base (attribute record, band list, the client's raster exchange and how a failure
// answers it, band creation and pyramid levels), and the insert with its tile-writer thread and pyramid pipeline
// (decoders, encoders or pyramid builders sized to the machine, the writer, fed through a hand-over buffer).
//
// Failures are thrown as int codes (TZ_ERROR_CODES); the C entry points (raster_bridges) catch them. Threads live
// only between a start and its stop; every path that starts them stops and joins them before it returns or
// throws. Database calls of every pipeline thread pass the session's gate (server/db_gate.h).
//
// Lock order: an encoder holding the writer buffer's lock may take the hand-over buffer's; no other lock is taken
// while one is held; the database gate is taken with no buffer lock held (the writer copies a load out under the
// hand-over lock and stores it after letting the lock go).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hx/hx.h"
#include "raster/pyramid_tiles.h"
#include "raster/raster_band.h"
#include "raster/raster_tile.h"
#include "tze/tze_raster.h"
#include "tze/tze_raster_records.h"
#include "tze/tze_raster_threads.h"

struct _SV_StreamRecord;
struct _DB_StreamRecord;
struct srvr_info;
struct TZ_CHANNEL;
class SvDbGate;

// A bounded first-in-first-out queue of tile copies in fixed slots. Every operation and every read or write of
// error and ended happens with the mutex held. Condition 1: a slot became free; 3: a tile was added, or the end
// or an error was marked.
class RasterTileBuffer : public TzeThreadedBufferAccess {
 public:
  RasterTileBuffer() = default;
  ~RasterTileBuffer() override;
  // Slots of slot_size bytes, capacity of them, all free. Throws -12.
  void initialize(int32_t slot_size, int32_t capacity);
  bool initialized() const { return nodes_ != nullptr; }
  // Copies the record and its bytes into the first free slot and appends it (a free slot must exist).
  void putTile(const _TZ_RasterTileRecord* tile);
  // Removes the first tile; its record and bytes stay valid until the mutex is let go.
  _TZ_RasterTileRecord* getTile();
  bool empty() const { return head_ == nullptr; }
  bool hasRoom() const { return free_ != nullptr; }
  // While no slot is free and the error word is 0.
  void waitToAddData() override;
  // While the queue is empty, the end is not marked and the error word is 0.
  void waitToRemoveData() override;

  int32_t capacity = 0;
  int32_t slotBytes = 0;
  int32_t error = 0;
  bool ended = false;

 private:
  struct Node {
    _TZ_RasterTileRecord tile;
    Node* next;
  };
  TzeMemBuffer memory_;
  Node* nodes_ = nullptr;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  Node* free_ = nullptr;
};

// What the raster client expects next during a raster exchange.
enum class RasterChannelState { Idle = 0, AttrRead = 1, BandsSent = 2, BufferInHand = 3, BufferRequested = 4 };

class RasterOperation {
 public:
  RasterOperation(_SV_StreamRecord* stream, bool threaded);
  virtual void alterBands();
  virtual ~RasterOperation();
  virtual void run();
  virtual void rollback() {}
  virtual void commit() {}
  RasterOperation(const RasterOperation&) = delete;
  RasterOperation& operator=(const RasterOperation&) = delete;

  // The raster column id and attribute record (and colormap) from the channel, then the column. -10, or the
  // catalogue's code.
  void readRasterAttr();
  void writeRasterBandList();
  // Answers the client as channelState requires after a failure `code`.
  void close(int code);
  bool isRasterValueNull();
  void setRasterValue(int index);
  void setBands(_TZ_RasterAttrRecord* value);
  bool isVersioned();
  // Decodes the stored tile of the envelope (one tile) at `level` into data (length 0 when there is none).
  void fetchTile(TzeRasterBand& band, nodax::TzeRasterTile& tile, const TzeEnvelope& env, int level,
                 TzeTileData& data);
  // 0 when a tile of the envelope exists at level, -4 when none, or the query's code.
  long fetchTile(TzeRasterBand& band, nodax::TzeRasterTile& tile, const TzeEnvelope& env, int level);
  long flushTileBuffer(bool throw_error);
  [[noreturn]] void throwExtendedError(int code, const char* message);
  [[noreturn]] void throwExtendedError(int code, const std::u16string& message);
  // Keeps the words of a client's refused tile and answers -295 for the caller to throw. Any thread of the
  // operation may call it (a pipeline thread under the lock that hands its code on); the words are said once no
  // pipeline thread runs (sayRefusedTile).
  int refuseTile(std::string words);
  // Puts the kept words of a refused tile into the stream's error when code is that refusal's.
  // Requires: no pipeline thread of the operation runs.
  void sayRefusedTile(int code);

  // Bands and pyramid levels.
  void createBands(int32_t raster_id);
  void setCompression(_TZ_RasterBandRecord& band, int32_t code);
  void savePyramid(const _TZ_RasterBandRecord& existing, const _TZ_RasterBandRecord& replacing);
  void savePartialPyramid(const _TZ_RasterBandRecord& existing, const _TZ_RasterBandRecord& replacing,
                          const HxShapeEnvelope& area);
  bool skipBuildingPyramid();
  // Whether no pyramid is built for a raster whose first band is b, whatever its levels (GeoRaster storage, a
  // fixed origin, one pixel with a valid extent).
  bool pyramidSkipped(const _TZ_RasterBandRecord& b) const;
  // The pyramid the attribute record asks for a raster of width x height pixels, before anything is written:
  // -66 (thrown, with its text) for max_level below -1 (-1: automatic) or above the level at which the raster is
  // one pixel, a resampling kind other than nearest, bilinear and bicubic (0, none, only with max_level 0), a
  // colormap with another kind than nearest, and skip-level-1 with one level.
  void checkPyramidSettings(int64_t width, int64_t height, bool colormap);
  // The size of the raster a load makes, or an update grows one to (grown_by: what grows it, as the client named
  // it), before anything is written: -66 (thrown, with its text) for a side outside 1 to 2^31 - 1 pixels; then
  // the pyramid it asks for at that size (checkPyramidSettings).
  void checkRasterSize(int64_t width, int64_t height, bool colormap, const char* grown_by = nullptr);
  static long getLevel(long pixels);
  static long getMaxLevel(long width, long height, bool skip_level1);
  static bool isBigEndian();
  static double getCellWidth(const HxShapeEnvelope& extent, double cells) { return (extent.maxx - extent.minx) / cells; }
  static double getCellHeight(const HxShapeEnvelope& extent, double cells) { return (extent.maxy - extent.miny) / cells; }
  static double getNewCellWidth(double distance, double cell) { return distance / int(distance / cell + 0.5); }
  static double getNewCellHeight(double distance, double cell) { return distance / int(distance / cell + 0.5); }

  // The session's gate of the database connection (server/db_gate.h), or the operation's own when the stream's
  // session has none.
  SvDbGate* gate() const { return gate_; }
  HxShapeEnvelope attrExtent() const { return HxShapeEnvelope{attr.extent[0], attr.extent[1], attr.extent[2], attr.extent[3]}; }

  TzeMemBuffer scratch;
  _SV_StreamRecord* stream;
  TZ_CHANNEL* channel;
  TzeRasterBuffer* rasterBuffer;
  TzeRasterBuffer* sourceBuffer;
  TzeRasterBuffer* writerBuffer = nullptr;
  _TZ_RasterAttrRecord attr{};
  RasterChannelState channelState = RasterChannelState::Idle;
  _TZ_RasterColumnRecord column{};
  HxCoordRef* columnCoordref = nullptr;  // storage of the column's spatial-reference part (owned)
  int32_t rastercolumnId = 0;            // as the client named it
  _TZ_RasterBandRecord* bandList = nullptr;
  _TZ_RasterBandRecord* existingBands = nullptr;
  bool threaded;
  bool geoRaster = false;
  int32_t bandCount = 0;
  int32_t existingBandCount = 0;
  int32_t rasterValueIndex = -1;
  int32_t quality = 0;
  int32_t rasterId = 0;
  int32_t buildFromLevel = 0;
  int32_t savedFromLevel = 0, savedToLevel = 0;
  int32_t partialFromLevel = 0, partialToLevel = 0;

 protected:
  srvr_info* server_;
  _DB_StreamRecord* dbStream_;
  SvDbGate* gate_;
  std::unique_ptr<SvDbGate> ownGate_;
  // The stream's error (and the database stream's copy): code and words.
  void keepExtendedError(int code, const std::u16string& message);
  std::string tileRefusal_;  // refuseTile's words; guarded as its code is (the hand-over's lock, or a join)
};

// Why a client's tile may not be stored, in words naming the tile as the client sent it and what it breaks, or
// empty when it may: a band of the raster (own_band), level 0, min_length to max_length bytes, inside window
// (named `window_name`).
std::string client_tile_refusal(const _TZ_RasterTileRecord& tile, bool own_band, const TzeEnvelope& window,
                                const char* window_name, int32_t min_length, int32_t max_length);

// The threads a pipeline sizes itself by (the pyramid's builders and encoders): 0, the default, the machine's
// processors (at most 16); 1 walks the pyramid on the request thread with one decoder and one encoder, the form the
// tests compare the threaded build with. Read when an operation starts; any thread may set it.
void raster_pipeline_set_threads(int32_t threads);
int32_t raster_pipeline_threads();

// A new raster from the client's tile buffers, with its pyramid, whose tiles it reads and stores (PyramidTiles).
// RasterUpdate derives from it and reuses the members below and the pipeline's start, stop, fetch and insert calls.
class RasterInsert : public RasterOperation, public PyramidTiles {
 public:
  RasterInsert(_SV_StreamRecord* stream, bool threaded);
  ~RasterInsert() override;
  void run() override;
  void rollback() override;

  // The client's tile loads into the raster's bands, by the reader chosen at construction.
  void receiveTiles() { (this->*readTiles)(bandList[0]); }
  // The client's first load into the raster buffer (false: it is empty and the last, nothing to store; empty and
  // not the last: -295); then, each time, the acknowledgement of the load in hand and the next one. channelState
  // follows (BufferRequested while a load comes, BufferInHand once it is in); a load that does not come whole sets
  // it Idle and is thrown.
  bool receiveFirstLoad();
  void requestNextLoad();
  void check();
  void checkVirtualOrigin();
  void createRaster();
  void readTilesRegular(const _TZ_RasterBandRecord& band);
  void readTilesThreaded(const _TZ_RasterBandRecord& band);
  unsigned char* tileDataInit(_TZ_RasterTileRecord& tile, int32_t slot_size);
  // Whether the band id is one of this raster's bands (the only bands a client's tiles may go to).
  bool ownsBand(int32_t band_id) const;
  // Why a client's tile of at most max_length bytes may not be stored (client_tile_refusal), or empty: a band of this
  // raster, level 0, inside the band's tile range (or the narrower range limitClientTiles set).
  std::string clientTileRefusal(const _TZ_RasterTileRecord& tile, int32_t max_length);
  // The level-0 tile range (absolute positions) a client's tiles must lie in from now on, in place of the band's:
  // the window an update declared.
  void limitClientTiles(const ENVELOPE& range) {
    clientTiles_ = range;
    clientTilesName_ = "the update window";
  }
  static void* ThreadMainWriteTiles(void* op);
  void writeTilesThreaded();

  // The pyramid pipeline.
  void startWriter();
  void stopWriter();
  void startDecoders();
  void stopDecoders();
  // Stops every thread that runs, after a failure of the calling thread: no error of theirs is thrown.
  void abortThreads();
  // With the session's database gate let go: the writer, encoders and decoders started, work done on this thread,
  // all of them stopped and joined, after a failure too (which is thrown on).
  void withPipeline(const std::function<void()>& work);
  void insertTile(const TzeTileData& data, TzeRasterBand& band, int32_t row, int32_t col, int32_t level,
                  int32_t band_id) override;
  void fetchPyramidSources(TzeRasterBand& band, nodax::TzeRasterTile& tile, const TzeEnvelope& env, int level,
                           TzeTileData* array) override {
    (this->*fetchTileArray)(band, tile, env, level, array);
  }
  void fetchPyramidTile(TzeRasterBand& band, nodax::TzeRasterTile& tile, const TzeEnvelope& env, int level,
                        TzeTileData& data) override {
    fetchTile(band, tile, env, level, data);
  }
  // The pyramid of the raster's bands as this operation builds it.
  PyramidSetting pyramidSetting();
  void fetchTileArrayThreaded(TzeRasterBand& band, nodax::TzeRasterTile& tile, const TzeEnvelope& env, int level,
                              TzeTileData* array);
  void fetchTileArrayRegular(TzeRasterBand& band, nodax::TzeRasterTile& tile, const TzeEnvelope& env, int level,
                             TzeTileData* array);
  void buildPyramid();
  void buildPartialPyramid();
  int32_t getInterleave() const;
  // The threads that build the pyramid (1: the walk on the request thread).
  int32_t pyramidThreads() const { return pyramidThreads_; }
  static void* ThreadMainDecoder(void* pair);
  static void* ThreadMainEncoder(void* pair);
  void decoderThreaded(RasterCodecThreaded& worker);
  void encoderThreaded(RasterCodecThreaded& worker);

  int32_t tilePixels = 0;
  int32_t tileDataBytes = 0;
  int32_t tileWidth = 0, tileHeight = 0;
  TzeMemBuffer tileMemory;
  TzeRasterBufferLocal handOver;
  _TZ_RasterTileRecord writerTile{};
  int32_t slotSize = 0;
  int32_t encoderCount = 2;
  int32_t decoderCount = 4;
  RasterTileBuffer encodeQueue, decodeInQueue, decodeOutQueue;
  int32_t decodeError = 0;  // first failure of a decoder (under decodeOutQueue's lock)
  RasterCodecThreaded* encoders = nullptr;
  RasterCodecThreaded* decoders = nullptr;
  struct WorkerArg {
    RasterInsert* op;
    RasterCodecThreaded* worker;
  };
  WorkerArg* encoderArgs = nullptr;
  WorkerArg* decoderArgs = nullptr;
  TzeThread writerThread;
  bool writerRunning = false, encodersRunning = false, decodersRunning = false;
  void (RasterInsert::*readTiles)(const _TZ_RasterBandRecord&);
  void (RasterInsert::*fetchTileArray)(TzeRasterBand&, nodax::TzeRasterTile&, const TzeEnvelope&, int,
                                       TzeTileData*) = &RasterInsert::fetchTileArrayThreaded;

 private:
  struct WriterBatch;
  void receiveLoad();
  // Copies the tiles of the load the hand-over holds into the writer's batch (the caller holds its lock), checking
  // a client's tiles. 0 or -295.
  int takeHeldTiles(WriterBatch& batch);
  // Stores the batch's tiles and empties it. 0 or the database layer's code.
  int storeBatch(WriterBatch& batch);
  std::unique_ptr<WriterBatch> writerBatch_;  // the writer thread's copy of the load it stores
  // Starts the threads, builds the pyramid (full from `level`, or partial up to it) band by band, stops them.
  void drivePyramid(bool partial, int32_t level);
  int32_t pyramidThreads_ = 1;
  ENVELOPE clientTiles_{0, 0, -1, -1};  // the level-0 tile range a client's tiles must lie in
  const char* clientTilesName_ = "the raster's tiles";  // that range as a refusal names it
  bool clientTilesOnly_ = false;        // the writer stores a client's loads (checked tile by tile)
  TzeMemBuffer fetchMemory_;            // the blocks of one tile array, copied out of the database stream
  _TZ_RasterTileRecord fetchedTiles_[4]{};

 protected:
  // Hands writerBuffer's load to the writer (the caller holds writerBuffer's lock). False when the writer ended
  // with an error (its code in *error).
  bool handOverWriterBuffer(int32_t* error);
};
