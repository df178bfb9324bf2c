// pixel_statistics.h: TzeStatistics, the running count, sum, sum of squares, minimum and maximum of a band's
// pixels with an optional histogram. The tile feeds it its pixels; the band passes drive it over a band.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

class TzeStatistics {
 public:
  TzeStatistics() = default;
  ~TzeStatistics();
  TzeStatistics(const TzeStatistics&) = delete;
  TzeStatistics& operator=(const TzeStatistics&) = delete;

  // Adds a value; NaN and the infinities are left out (no count, no sum, no bound), as counts() says.
  void add(double value);
  void add(int32_t value);
  // Whether a value takes part in statistics and histograms: finite values only.
  static bool counts(double value) { return std::isfinite(value); }
  // Empties the accumulators; the histogram, its kind and bin count stay.
  void clear();
  // Replaces the histogram by n zeroed bins and returns it; null when memory cannot be had or n < 0.
  double* histogramAlloc(int32_t n);
  double getMean() const;
  // Sample standard deviation; 0.0 below two values.
  double getStdDev() const;
  // Serializes into a buffer the object keeps (replaced by the next call, freed with the object); either
  // out-parameter may be null. Throws the serializer's code.
  void getSerializedObject(char** buffer, int32_t* length);

  int64_t count = 0;
  double sum = 0.0;
  double sum_of_squares = 0.0;
  double minimum = 0.0;
  double maximum = 0.0;
  int32_t histogram_kind = 0;
  int32_t bin_count = 0;
  double* histogram = nullptr;
  char* serialized = nullptr;
  // The bin_count + 1 limits of a histogram bounded by given break values (kind 5), serialized with it.
  std::vector<double> break_values;
  // The value of bin 0 of a unit-step histogram (kind 2): the minimum unless the bins are the pixel values
  // themselves (1-, 4- and 8-bit bands: 0, or -128 for signed bytes). NaN: the minimum.
  double histogram_origin = NAN;
};
