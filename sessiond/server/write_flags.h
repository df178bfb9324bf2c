// write_flags.h: the registration flags and access bits the write workers (inserts, updates, deletes and the
// versioned edits they share) test on a stream's registration copy.
#pragma once

// Registration flags and access bits the write workers test.
enum {
  SV_REG_LAYER = 0x4,
  SV_REG_MULTIVERSION = 0x8,
  SV_REG_ROW_LOCKING = 0x20,
  SV_REG_RASTER = 0x40,
  SV_REG_VIEW = 0x80,
  SV_REG_XML = 0x2000,
  SV_RIGHT_SELECT = 0x2,
  SV_RIGHT_UPDATE = 0x4,
  SV_RIGHT_INSERT = 0x8,
  SV_RIGHT_DELETE = 0x10,
  SV_OPERATION_WRITE = 1024,  // the operation bit of writes reserved to a table's application
};
