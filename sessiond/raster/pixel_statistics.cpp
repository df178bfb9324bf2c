// pixel_statistics.cpp: the statistics accumulator and its serialized band object.
#include "raster/pixel_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "tze/tze_raster.h"

TzeStatistics::~TzeStatistics() {
  std::free(histogram);
  std::free(serialized);
}

void TzeStatistics::add(double value) {
  // A NaN or an infinity has no place in a sum, a mean or a bin between the bounds.
  if (!counts(value)) return;
  if (count == 0) {
    minimum = maximum = value;
  } else {
    if (value < minimum) minimum = value;
    if (value > maximum) maximum = value;
  }
  count += 1;
  sum += value;
  sum_of_squares += value * value;
}

void TzeStatistics::add(int32_t value) { add(double(value)); }

void TzeStatistics::clear() {
  count = 0;
  sum = sum_of_squares = minimum = maximum = 0.0;
}

double* TzeStatistics::histogramAlloc(int32_t n) {
  std::free(histogram);
  histogram = nullptr;
  bin_count = n;
  if (n < 0) return nullptr;
  histogram = static_cast<double*>(std::calloc(size_t(n > 0 ? n : 1), sizeof(double)));
  return histogram;
}

double TzeStatistics::getMean() const { return count == 0 ? 0.0 : sum / double(count); }

double TzeStatistics::getStdDev() const {
  if (count < 2) return 0.0;
  // Rounding can take the numerator of equal values just below zero: never a NaN.
  double numerator = std::max(0.0, sum_of_squares - sum * sum / double(count));
  return std::sqrt(numerator / double(count - 1));
}

void TzeStatistics::getSerializedObject(char** buffer, int32_t* length) {
  TZ_RASTERBAND_STATS record{};
  record.min = minimum;
  record.max = maximum;
  record.mean = getMean();
  record.stddev = getStdDev();
  record.histogram_kind = histogram_kind;
  record.bins = histogram ? bin_count : 0;
  record.histogram = histogram;
  // Unit steps start at the histogram's own origin; the other kinds' limits follow from the range.
  std::vector<double> breaks;
  if (histogram_kind == 2 && record.bins > 0) {
    const double origin = std::isnan(histogram_origin) ? minimum : histogram_origin;
    for (int32_t i = 0; i <= record.bins; ++i) breaks.push_back(origin + i);
    record.breaks = breaks.data();
  } else if (histogram_kind == 5 && record.bins > 0 && break_values.size() == size_t(record.bins) + 1) {
    record.breaks = break_values.data();
  }
  std::free(serialized);
  serialized = nullptr;
  int32_t len = 0;
  int rc = TZS_rasterband_stats_serialize(&record, &serialized, &len);
  if (rc != 0) throw rc;
  if (buffer) *buffer = serialized;
  if (length) *length = len;
}
