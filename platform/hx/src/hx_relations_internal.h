// hx_relations_internal.h: the work buffer that the exact stage keeps in word 1 of a feature spec.
// Only the relation code and its tests include it.
#pragma once

#include <geos_c.h>

#include <cstdint>

#include "hx/hx_relations.h"

namespace hx {

struct SpecWork {
  const HxShape* shape = nullptr;                  // the filter shape geom was built from
  GEOSGeometry* geom = nullptr;                    // the filter in system units
  const GEOSPreparedGeometry* prepared = nullptr;  // over geom
  int dimension = -1;                              // of geom: 0 points, 1 lines, 2 areas
  bool empty = false;
  bool rectangle = false;                          // one hole-free polygon equal to its envelope
  uint64_t prepared_builds = 0;                    // times a prepared geometry was made for this spec
};

// The filter record's work buffer, made on first use, with the filter's (prepared) geometry current for word 0.
// 0, or -2018 (no memory), or the error of building the geometry.
int spec_work(HxFeatureSpec* spec, GEOSContextHandle_t ctx, SpecWork** out);

// Destroys the GEOS objects of a work buffer (the buffer itself stays).
void release_spec_work(GEOSContextHandle_t ctx, SpecWork* w);

}  // namespace hx
