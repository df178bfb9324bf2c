// unbuilt_functions.cpp: the function table of a server function this build does not hold. Each table here is a
// weak definition that the function's own source replaces; until then a call of the function is refused at its
// init with LE_NOT_IMPLEMENTED, recorded with the function's name.
#include "ssa_plugin.h"

namespace {

template <const char* Name>
int refuse_init(void**, TZ_CONNECTION*, LE_INSTANCE*, int, const LE_INPUT_DESC*, void**, int, const TZ_COLUMN_DEF*,
                HxCoordRef*) {
  return LE_FAIL_INFO(LE_NOT_IMPLEMENTED, "server function", Name);
}
int no_describe(void*, TZ_CONNECTION*, int16_t*, TZ_COLUMN_DEF**) { return LE_NOT_IMPLEMENTED; }
int no_rows(void*, TZ_CONNECTION*, void**, int16_t*) { return LE_NOT_IMPLEMENTED; }
int no_free(TZ_COLUMN_DEF*) { return 0; }
int no_close(void*, TZ_CONNECTION*, int) { return 0; }
int no_error(char*) { return 0; }

constexpr char kSingleLocate[] = "single locate";
constexpr char kLocateTable[] = "locate table";
constexpr char kLocatorInputs[] = "locator inputs";
constexpr char kLocatorShape[] = "locator shape";
constexpr char kLocatorManager[] = "locator manager";
constexpr char kReverseLocate[] = "reverse locate";
constexpr char kExprEvaluate[] = "expression evaluation";
constexpr char kFilter[] = "stream filter";

}  // namespace

extern "C" {
#define UNBUILT(table, name) \
  __attribute__((weak)) extern const SSAPluginTable table = {refuse_init<name>, no_describe, no_rows, no_rows, \
                                                             no_free,          no_close,    no_error}
UNBUILT(SingleLocateSSA_functions, kSingleLocate);
UNBUILT(LocatorInputsSSA_functions, kLocatorInputs);
UNBUILT(LocatorShapeSSA_functions, kLocatorShape);
UNBUILT(LocMgrSSA_functions, kLocatorManager);
UNBUILT(ReverseLocateSSA_functions, kReverseLocate);
UNBUILT(ExprEvaluateSSA_functions, kExprEvaluate);
__attribute__((weak)) extern const SSAPluginTable LocateTableSSA_functions = {
    refuse_init<kLocateTable>, no_describe, no_rows, no_rows, no_free, no_close, no_error};
__attribute__((weak)) extern const SSAPluginTable SSAFilter_functions = {
    refuse_init<kFilter>, no_describe, no_rows, no_rows, no_free, no_close, no_error};
}
