// tze_client_location.cpp: the location server functions started on a stream through the plug-in "placesvc": the
// first input chooses the function, the LocatorInfo text and the function's own inputs follow.
#include <string>
#include <vector>

#include "tze/tze_client.h"
#include "tze/tze_client_location.h"
#include "tze/tze_errors.h"
#include "tze_client_text.h"

namespace {

// Turns each location call into a list of typed inputs and starts it on the caller's stream as a
// function of one library. An entry point checks its pointers and count, fills an Inputs object in
// the order the function expects, and refuses the call on the stream if any text failed to
// convert. Inputs::invoke then passes the descriptions and the value pointers together.
// TZ_locator_manage also executes the stream and fetches to the end; the other calls return once
// the function is invoked.
constexpr const char* kLibrary = "placesvc";

// The inputs of one call: the subfunction, then integers, small integers, texts and a shape, in the given order.
class Inputs {
 public:
  // Adding the number in the constructor guarantees it the first place, whatever is added later.
  explicit Inputs(int32_t subfunction) { add_long(subfunction); }
  void add_long(int32_t v) {
    longs_.push_back(v);
    // The slot stores an index and not an address, since a later push_back may move the vector's
    // elements.
    add(2, 4, nullptr, longs_.size() - 1, 'l');
  }
  void add_short(int16_t v) {
    shorts_.push_back(v);
    add(1, 2, nullptr, shorts_.size() - 1, 's');
  }
  // A null text is sent as an empty one. A text that fails to convert is still added, so callers
  // can go on adding and test the combined result once.
  bool add_text(const char* s) {
    bool ok = true;
    texts_.push_back(tz_u16(s != nullptr ? s : "", &ok));
    // The size counts UTF-16 units without the closing zero: "abc" gives 3.
    add(5, int32_t(texts_.back().size()), nullptr, texts_.size() - 1, 't');
    return ok;
  }
  // Only the pointer is kept, so the shape must stay alive until invoke has returned.
  void add_shape(const HxShape* shape) { add(8, 0, shape, 0, 'p'); }
  int invoke(TZ_STREAM* stream) {
    // Values are pointed at once every input is in place (the vectors no longer grow).
    std::vector<const void*> values;
    for (const Slot& s : slots_) {
      switch (s.kind) {
        case 'l': values.push_back(&longs_[s.index]); break;
        case 's': values.push_back(&shorts_[s.index]); break;
        // A short string may keep its characters inside the string object, so this pointer too
        // would go stale if texts_ grew.
        case 't': values.push_back(texts_[s.index].c_str()); break;
        default: values.push_back(s.shape); break;
      }
    }
    // desc_ and values have equal length and order, because add extends desc_ and slots_ together.
    // Locating an address with two fields gives four entries: number, locator text and the two
    // fields.
    return TZ_stream_invoke_ssa(stream, 1, int16_t(desc_.size()), desc_.data(), values.data(), kLibrary);
  }

 private:
  // For kinds l, s and t the index points into the matching vector; for p the shape pointer is
  // used and the index is ignored.
  struct Slot {
    char kind;
    size_t index;
    const void* shape;
  };
  void add(int32_t type, int32_t size, const void* shape, size_t index, char kind) {
    desc_.push_back({type, size});
    slots_.push_back({kind, index, shape});
  }
  std::vector<_TZ_ParamInfo> desc_;
  std::vector<Slot> slots_;
  std::vector<int32_t> longs_;
  std::vector<int16_t> shorts_;
  std::vector<std::u16string> texts_;
};

bool usable(TZ_STREAM* stream, const char* locator_info) { return stream != nullptr && locator_info != nullptr; }

}  // namespace

extern "C" {

int TZ_locate_address(TZ_STREAM* stream, const char* locator_info, int16_t num_fields, const char* const* fields) {
  if (!usable(stream, locator_info) || (num_fields > 0 && fields == nullptr)) return TZE_INVALID_POINTER;
  // A negative count passes the pointer test above even with null fields, and is caught here. A
  // count of 0 is accepted and sends the locator text alone.
  if (num_fields < 0) return TZE_INVALID_PARAM_VALUE;
  Inputs in(1);
  bool ok = in.add_text(locator_info);
  // add_text stands to the left of && so that it runs for each field even after a failure, while
  // ok stays false once one has failed.
  for (int i = 0; i < num_fields; ++i) ok = in.add_text(fields[i]) && ok;
  if (!ok) return tz_stream_refuse_bad_text(stream);
  return in.invoke(stream);
}

int TZ_locator_describe_inputs(TZ_STREAM* stream, const char* locator_info) {
  if (!usable(stream, locator_info)) return TZE_INVALID_POINTER;
  Inputs in(3);
  if (!in.add_text(locator_info)) return tz_stream_refuse_bad_text(stream);
  return in.invoke(stream);
}

int TZ_locator_describe_shape(TZ_STREAM* stream, const char* locator_info) {
  if (!usable(stream, locator_info)) return TZE_INVALID_POINTER;
  Inputs in(4);
  if (!in.add_text(locator_info)) return tz_stream_refuse_bad_text(stream);
  return in.invoke(stream);
}

int TZ_locator_manage(TZ_STREAM* stream, const char* locator_info, int32_t operation, const char* info) {
  if (!usable(stream, locator_info)) return TZE_INVALID_POINTER;
  Inputs in(5);
  bool ok = in.add_text(locator_info);
  in.add_long(operation);
  // A null info is left out entirely, not sent as an empty text, so the function gets three inputs
  // instead of four.
  if (info != nullptr) ok = in.add_text(info) && ok;
  if (!ok) return tz_stream_refuse_bad_text(stream);
  int rc = in.invoke(stream);
  if (rc == 0) rc = TZ_stream_execute_ssa(stream);
  // The function gives no rows: its end is the answer.
  while (rc == 0) rc = TZ_stream_fetch(stream);
  // TZE_FINISHED is the normal end of the loop and becomes 0; any other code from invoking,
  // executing or fetching reaches the caller unchanged.
  return rc == TZE_FINISHED ? 0 : rc;
}

int TZ_reverse_locate(TZ_STREAM* stream, const char* locator_info, const HxShape* shape, int16_t intersections) {
  if (!usable(stream, locator_info) || shape == nullptr) return TZE_INVALID_POINTER;
  Inputs in(6);
  if (!in.add_text(locator_info)) return tz_stream_refuse_bad_text(stream);
  // The shape must be added before the number, as inputs are passed in the order they are added.
  in.add_shape(shape);
  in.add_short(intersections);
  return in.invoke(stream);
}

int TZ_evaluate_expressions(TZ_STREAM* stream, const char* locator_info, int16_t count,
                            const char* const* expressions) {
  if (!usable(stream, locator_info) || (count > 0 && expressions == nullptr)) return TZE_INVALID_POINTER;
  if (count < 0) return TZE_INVALID_PARAM_VALUE;
  Inputs in(7);
  bool ok = in.add_text(locator_info);
  for (int i = 0; i < count; ++i) ok = in.add_text(expressions[i]) && ok;
  if (!ok) return tz_stream_refuse_bad_text(stream);
  return in.invoke(stream);
}

}  // extern "C"
